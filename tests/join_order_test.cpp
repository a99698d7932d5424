// The join in every listed order: the engine against the nested loop on
// generated chains, stars, trees and cycles listed in random orders, and the
// work it does, counted, on the shapes where the nested loop order would be
// ruinous.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "join/engine.h"
#include "join/enumerate.h"
#include "join/planning.h"
#include "join/suffix.h"
#include "join/threads.h"
#include "output/writer.h"
#include "reference_join.h"
#include "string_sink.h"
#include "test_util.h"

namespace natjoin {
namespace {

// Rows found level by level, and where the operands after some level
// qualify, all rows of a prefix at once: the bounds on work hold for both.
constexpr Enumeration kBothWays[] = {Enumeration::kLevels, Enumeration::kSuffixes};

const char* nameOf(Enumeration enumeration) {
  return enumeration == Enumeration::kLevels ? "level by level" : "suffixes at once";
}

using test::numbered;
using test::Rng;
using test::sameText;
using test::Tuple;

// The attribute lists of one join shape over attributes a0, a1, ...
std::vector<std::vector<std::string>> shapeAttributes(Rng& rng) {
  auto a = [](std::size_t index) { return numbered("a", index); };
  std::vector<std::vector<std::string>> shape;
  const std::size_t size = 2 + rng.below(4);
  switch (rng.below(6)) {
    case 0:  // chain
      for (std::size_t at = 0; at < size; ++at) shape.push_back({a(at), a(at + 1)});
      break;
    case 1:  // star: a fact and its dimensions
      shape.emplace_back();
      for (std::size_t at = 0; at < size; ++at) {
        shape[0].push_back(a(at));
        shape.push_back({a(at), numbered("x", at)});
      }
      break;
    case 2:  // cycle
      for (std::size_t at = 0; at <= size; ++at) shape.push_back({a(at), a((at + 1) % (size + 1))});
      break;
    case 3:  // a chain whose end closes a cycle
      for (std::size_t at = 0; at < size + 2; ++at) shape.push_back({a(at), a(at + 1)});
      shape.push_back({a(size + 2), a(size)});
      break;
    case 4:  // a tree: each relation hangs off an earlier one
      shape.push_back({a(0), a(1)});
      for (std::size_t at = 1; at <= size; ++at) {
        const std::size_t parent = rng.below(at);
        shape.push_back({shape[parent][rng.below(shape[parent].size())], a(at + 1)});
      }
      break;
    default:  // anything: few names, so that they meet in many ways
      for (std::size_t at = 0; at <= size; ++at) {
        std::vector<std::string> attributes;
        const std::size_t width = 1 + rng.below(3);
        for (std::size_t col = 0; col < width; ++col) attributes.push_back(a(rng.below(4)));
        shape.push_back(attributes);
      }
  }
  return shape;
}

struct Generated {
  test::RelationMaker maker;  // first: the relations refer into it
  JoinList joinList;
  Relations relations;
};

Generated generateShaped(Rng& rng, std::size_t maxTuples) {
  Generated db;
  auto shape = shapeAttributes(rng);
  if (rng.below(3) == 0) shape.push_back({"y"});  // an unconnected relation
  const std::size_t domain = 2 + rng.below(3);
  for (std::size_t relIdx = 0; relIdx < shape.size(); ++relIdx) {
    std::vector<Tuple> tuples(rng.below(16) == 0 ? 0 : 1 + rng.below(maxTuples));
    for (Tuple& tuple : tuples) {
      std::size_t length = shape[relIdx].size();
      const std::size_t odd = rng.below(12);
      if (odd == 0 && length > 0) length -= 1;  // short: a condition on it fails
      if (odd == 1) length += 1;                // long: the extra value is written
      for (std::size_t v = 0; v < length; ++v) tuple.push_back(numbered("v", rng.below(domain)));
    }
    db.maker.add(db.relations, numbered("R", relIdx), shape[relIdx], tuples);
  }
  // A random order, with some relations listed twice.
  std::vector<std::string> names;
  for (const auto& relation : db.relations) names.emplace_back(relation.name());
  for (std::size_t at = names.size(); at > 1; --at) std::swap(names[at - 1], names[rng.below(at)]);
  for (const auto& name : names) {
    db.joinList.push_back(name);
    if (rng.below(8) == 0) db.joinList.push_back(names[rng.below(names.size())]);
  }
  return db;
}

std::string engineResult(const Operands& operands, JoinStats* stats = nullptr, unsigned threads = 1,
                         Enumeration enumeration = Enumeration::kSuffixes) {
  test::StringSink sink;
  OutputWriter out(sink);
  // Reading ahead always: the inputs of tests are too small for it to run
  // otherwise.
  writeJoinResult(out, operands, stats, threads, enumeration, ReadAhead::kAlways);
  out.flush();
  return sink.text();
}

constexpr int kRandomOrderDatabases = test::kInstrumented ? 1200 : 4000;

TEST(JoinOrder, MatchesNestedLoopOnShapesInRandomOrders) {
  Rng rng(42);
  int compared = 0;
  std::size_t rowsSeen = 0;
  while (compared < kRandomOrderDatabases) {
    const Generated db = generateShaped(rng, 6);
    Operands operands;
    selectOperands(db.joinList, db.relations, operands);
    std::size_t product = 1;
    for (const Relation* operand : operands) {
      product *= std::max<std::size_t>(operand->tupleCount(), 1);
      if (product > 300000) break;
    }
    if (product > 300000) continue;
    const std::string expected = test::referenceJoinResult(operands);
    // The same bytes at any number of threads, more threads than cores too,
    // and both ways of finding rows.
    for (const unsigned threads : {1u, 2u, 7u}) {
      if (threads > 1 && compared % 4 != 0) continue;
      for (const Enumeration enumeration : kBothWays) {
        ASSERT_TRUE(sameText(engineResult(operands, nullptr, threads, enumeration), expected))
            << threads << " threads, " << nameOf(enumeration) << ", database " << compared << ":\n"
            << test::describe(db.joinList, db.relations);
      }
    }
    rowsSeen += static_cast<std::size_t>(std::count(expected.begin(), expected.end(), '\n')) - 2;
    ++compared;
  }
  EXPECT_GT(rowsSeen, std::size_t{kRandomOrderDatabases});
}

TEST(JoinOrder, LargeResultIsTheSameAtAnyNumberOfThreads) {
  // Three outer tuples of 100,000 rows of some 100 bytes each: the chunks
  // after the first collect more than they may keep and must wait for their
  // turn.
  Generated db;
  std::vector<Tuple> r, s;
  const std::string padding(96, 'p');
  for (std::size_t at = 0; at < 3; ++at) r.push_back({"k", numbered("x", at)});
  for (std::size_t at = 0; at < 100000; ++at) s.push_back({"k", numbered("y", at) + padding});
  db.maker.add(db.relations, "R", {"a", "b"}, r);
  db.maker.add(db.relations, "S", {"a", "c"}, s);
  Operands operands;
  selectOperands({"R", "S"}, db.relations, operands);
  JoinStats stats;
  const std::string one = engineResult(operands, &stats, 1);
  EXPECT_EQ(stats.rows, 300000u);
  EXPECT_TRUE(sameText(engineResult(operands, nullptr, 2), one));
  EXPECT_TRUE(sameText(engineResult(operands, nullptr, 3), one));
}

TEST(JoinOrder, ALargeOperandSplitOnOneThreadIsTheSameWhileAnotherFaultsItsArraysIn) {
  // S gives its 1.1 million keys their ids, one after the other, on one
  // thread; with two, the other faults the pages of S's arrays in ahead of
  // it. Only every 1,000th key of R is in S.
  constexpr std::size_t kTuples = 1'100'000;
  std::string rText, sText;
  std::vector<std::uint64_t> rEnds, sEnds;
  for (std::size_t at = 0; at < kTuples; ++at) {
    ((rText += numbered("k", at * 1000)) += ',') += numbered("a", at) + '\n';
    rEnds.push_back(rText.size());
    ((sText += numbered("k", at)) += ',') += numbered("b", at) + '\n';
    sEnds.push_back(sText.size());
  }
  Generated db;
  test::setTupleText(db.maker.add(db.relations, "R", {"k", "a"}), rText, rEnds);
  test::setTupleText(db.maker.add(db.relations, "S", {"k", "b"}), sText, sEnds);
  Operands operands;
  selectOperands({"R", "S"}, db.relations, operands);
  JoinStats stats;
  const std::string one = engineResult(operands, &stats, 1);
  EXPECT_EQ(stats.rows, kTuples / 1000);
  EXPECT_TRUE(sameText(engineResult(operands, nullptr, 2), one));
}

TEST(JoinOrder, FewOuterTuplesAreEnumeratedInParts) {
  // Two outer tuples: P's a0 leads to 9,000 rows, too many to walk at
  // once, a1 to 40, which are walked. Q shares nothing with P and is
  // pruned through X; with threads, each outer tuple's Q candidates are
  // shared out in parts. Every part must write exactly its share, the
  // walked rows once, and a thread must not prune Q again for each part.
  Generated db;
  std::vector<Tuple> p, q, x;
  p.push_back({"a0", "p0"});
  p.push_back({"a1", "p1"});
  for (std::size_t at = 0; at < 9000; ++at) {
    q.push_back({numbered("d", at), numbered("q", at)});
    x.push_back({"a0", numbered("d", at), numbered("x", at)});
    if (at % 225 == 0) x.push_back({"a1", numbered("d", at), numbered("y", at)});
  }
  db.maker.add(db.relations, "P", {"a", "pv"}, p);
  db.maker.add(db.relations, "Q", {"d", "qv"}, q);
  db.maker.add(db.relations, "X", {"a", "d", "xv"}, x);
  for (const JoinList& joinList : {JoinList{"P", "Q", "X"}, JoinList{"P", "X", "Q"}}) {
    Operands operands;
    selectOperands(joinList, db.relations, operands);
    JoinStats one;
    const std::string expected = engineResult(operands, &one, 1);
    ASSERT_EQ(one.rows, 9040u) << joinList[1];
    for (const unsigned threads : {2u, 7u}) {
      JoinStats stats;
      EXPECT_TRUE(sameText(engineResult(operands, &stats, threads), expected))
          << joinList[1] << " second, " << threads << " threads";
      // 64 parts per outer tuple at 2 threads, 224 at 7: pruned again for
      // each, Q would cost that many times the steps.
      EXPECT_LE(stats.candidateSteps, threads * one.candidateSteps + 100)
          << joinList[1] << " second, " << threads << " threads";
    }
  }
}

TEST(JoinOrder, LongOutermostOperandIsSplitAChunkAtATime) {
  // The outermost operand is split a few thousand tuples at a time, and
  // with threads from tuple numbers found through checkpoints: tuples
  // without values, too short, with a value no other operand has, or with
  // a repeated name's values differing fall out wherever they are.
  Generated db;
  std::vector<Tuple> f, g, s, t;
  for (std::size_t at = 0; at < 20000; ++at) {
    if (at % 13 == 0) {
      f.emplace_back();
    } else if (at % 11 == 0) {
      f.push_back({numbered("x", at)});
    } else {
      const std::string key = numbered("k", at % 70);
      f.push_back({numbered("x", at), key, numbered("m", at % 7), at % 17 == 0 ? "other" : key});
    }
    g.push_back(at % 9 == 0 ? Tuple{} : Tuple{numbered("q", at)});
  }
  for (std::size_t at = 0; at < 60; ++at) {
    s.push_back({numbered("k", at), numbered("m", at % 5), numbered("n", at)});
  }
  for (std::size_t at = 0; at < 12; ++at) t.push_back({numbered("m", at % 4), numbered("z", at)});
  db.maker.add(db.relations, "F", {"x", "k", "m", "k"}, f);
  db.maker.add(db.relations, "G", {"q"}, g);
  db.maker.add(db.relations, "S", {"k", "m", "n"}, s);
  db.maker.add(db.relations, "T", {"m", "z"}, t);
  // F shares two variables with S and one with T; G shares none with S.
  for (const JoinList& joinList :
       {JoinList{"F", "S", "T"}, JoinList{"F", "S"}, JoinList{"G", "T"}}) {
    Operands operands;
    selectOperands(joinList, db.relations, operands);
    const std::string expected = test::referenceJoinResult(operands);
    ASSERT_GT(std::count(expected.begin(), expected.end(), '\n'), 2000);
    for (const unsigned threads : {1u, 2u, 7u}) {
      EXPECT_TRUE(sameText(engineResult(operands, nullptr, threads), expected))
          << joinList.front() << " first, " << threads << " threads";
    }
  }
}

TEST(JoinOrder, ThreadCountComesFromTheEnvironment) {
  test::ScopedEnv threads("NATJOIN_THREADS", nullptr);
  const unsigned cores = threadCount();
  EXPECT_GE(cores, 1u);
  threads.set("3");
  EXPECT_EQ(threadCount(), 3u);
  for (const char* ignored : {"0", "-2", "two", "4x", ""}) {
    threads.set(ignored);
    EXPECT_EQ(threadCount(), cores) << '"' << ignored << '"';
  }
}

TEST(JoinOrder, WorkThatThrowsOnAThreadStopsTheOthersAndIsThrownAfter) {
  // Thread 2 runs out of memory: every share still ends (the others see
  // the stop), and the failure reaches the caller once all are done.
  for (const Unstarted unstarted : {Unstarted::kDoHere, Unstarted::kSkip}) {
    std::atomic<bool> stopped = false;
    std::atomic<unsigned> ended = 0;
    auto work = [&](unsigned threadIdx) {
      if (threadIdx == 2) throw std::bad_alloc();
      while (!stopped) std::this_thread::yield();
      ++ended;
    };
    EXPECT_THROW(runOnThreads(4, unstarted, work, [&] { stopped = true; }), std::bad_alloc);
    EXPECT_EQ(ended, 3u);
  }
}

TEST(JoinOrder, FailedWriteStopsEveryThread) {
  Generated db;
  std::vector<Tuple> r;
  for (std::size_t at = 0; at < 3000; ++at) r.push_back({numbered("x", at)});
  db.maker.add(db.relations, "R", {"a"}, r);
  db.maker.add(db.relations, "S", {"b"}, r);
  Operands operands;
  selectOperands({"R", "S"}, db.relations, operands);
  for (const unsigned threads : {1u, 2u, 7u}) {
    test::StringSink sink(1 << 16);
    OutputWriter out(sink, 1 << 12);
    JoinStats stats;
    writeJoinResult(out, operands, &stats, threads);
    EXPECT_TRUE(out.failed());
    // 9 million rows in all, in chunks of 18,000 to 70,000 rows: a stop
    // within about a millisecond of the failed write leaves nearly all of
    // them unmade.
    EXPECT_LT(stats.rows, 1000000u) << threads << " threads";
  }
}

// ---- work bounds ----

struct Built {
  test::RelationMaker maker;  // first: the relations refer into it
  Relations relations;
  Operands operands;
  std::size_t inputTuples = 0;
};

// A relation `name` with the given attributes and tuples of numbered values.
void add(Built& built, const std::string& name, const std::vector<std::string>& attributes,
         const std::vector<std::vector<std::size_t>>& tuples) {
  built.maker.add(built.relations, name, attributes, test::numberedTuples(tuples));
}

void select(Built& built, const JoinList& joinList) {
  selectOperands(joinList, built.relations, built.operands);
  for (const Relation* operand : built.operands) built.inputTuples += operand->tupleCount();
}

Built chain(std::size_t size, const JoinList& order, std::uint64_t seed) {
  Rng rng(seed);
  Built built;
  std::vector<std::vector<std::size_t>> r, s, t;
  for (std::size_t at = 0; at < size; ++at) {
    r.push_back({at, rng.below(size)});
    s.push_back({rng.below(size), rng.below(size)});
    t.push_back({rng.below(size), at});
  }
  add(built, "R", {"a", "b"}, r);
  add(built, "S", {"b", "c"}, s);
  add(built, "T", {"c", "d"}, t);
  select(built, order);
  return built;
}

TEST(JoinOrder, ChainCostsAboutInputPlusOutputInEveryOrder) {
  // Listed R, T, S the nested loop walks all of R × T: 10^8 pairs here.
  for (const JoinList& order : std::vector<JoinList>{
           {"R", "S", "T"}, {"R", "T", "S"}, {"T", "R", "S"}, {"S", "T", "R"}, {"T", "S", "R"}}) {
    const Built built = chain(10000, order, 5);
    for (const Enumeration enumeration : kBothWays) {
      JoinStats stats;
      engineResult(built.operands, &stats, 1, enumeration);
      EXPECT_GT(stats.rows, 5000u);
      EXPECT_LT(stats.total(), 12 * (built.inputTuples + stats.rows))
          << order[0] << order[1] << order[2] << ", " << nameOf(enumeration);
    }
  }
}

TEST(JoinOrder, FactListedLastCostsAboutInputPlusOutput) {
  // The dimensions first form a 50^3 cross product that the fact prunes.
  Rng rng(9);
  Built built;
  std::vector<std::vector<std::size_t>> fact, dimension;
  for (std::size_t at = 0; at < 2000; ++at) {
    fact.push_back({rng.below(50), rng.below(50), rng.below(50), at});
  }
  for (std::size_t at = 0; at < 50; ++at) dimension.push_back({at, at});
  add(built, "F", {"k1", "k2", "k3", "m"}, fact);
  add(built, "D1", {"k1", "x1"}, dimension);
  add(built, "D2", {"k2", "x2"}, dimension);
  add(built, "D3", {"k3", "x3"}, dimension);
  select(built, {"D1", "D2", "D3", "F"});
  for (const Enumeration enumeration : kBothWays) {
    JoinStats stats;
    engineResult(built.operands, &stats, 1, enumeration);
    EXPECT_EQ(stats.rows, 2000u);
    EXPECT_LT(stats.total(), 12 * (built.inputTuples + stats.rows)) << nameOf(enumeration);
  }
}

TEST(JoinOrder, HeavyValueTriangleIteratesTheSmallerSide) {
  // R(a,b) and S(b,c) meet on one heavy b: for each R tuple the S side has
  // n/2 tuples and the T side one, so taking the smaller side costs O(1)
  // per R tuple where the larger costs n/2.
  const std::size_t n = 4000;
  Built built;
  std::vector<std::vector<std::size_t>> r, s, t;
  for (std::size_t at = 0; at < n / 2; ++at) {
    r.push_back({at, 0});
    s.push_back({0, at});
    t.push_back({at, (at * 7) % (n / 2)});
  }
  for (std::size_t at = n / 2; at < n; ++at) {
    r.push_back({at, at});
    s.push_back({at, at});
    t.push_back({at, at});
  }
  add(built, "R", {"a", "b"}, r);
  add(built, "S", {"b", "c"}, s);
  add(built, "T", {"c", "a"}, t);
  select(built, {"R", "S", "T"});
  for (const Enumeration enumeration : kBothWays) {
    JoinStats stats;
    engineResult(built.operands, &stats, 1, enumeration);
    EXPECT_EQ(stats.rows, n);
    EXPECT_LT(stats.total(), 12 * (built.inputTuples + stats.rows)) << nameOf(enumeration);
  }
}

TEST(JoinOrder, FourCycleTakesInnerKeysFromBesideTheIndexedTuples) {
  // join(R, S, T, U) closes a = a: S's candidates are pruned through T,
  // reached from U's tuples anchored on a, and T passes on only its c. T's
  // index on d carries c, so T's rows are not read. The walk through T and
  // U depends on R's a alone, and R has four tuples per value of a: R's
  // tuples are taken in the order of a before the enumeration, so that
  // each value of a leads to about 16 T tuples once, whose keys all come
  // from the index, and the enumeration takes only the R tuples left with
  // candidates.
  const std::size_t n = 2000;
  const std::size_t keys = 500;
  Rng rng(7);
  Built built;
  std::vector<std::vector<std::size_t>> r, s, t, u;
  for (std::size_t at = 0; at < n; ++at) {
    r.push_back({rng.below(keys), rng.below(keys)});
    s.push_back({rng.below(keys), rng.below(keys)});
    t.push_back({rng.below(keys), rng.below(keys)});
    u.push_back({rng.below(keys), rng.below(keys)});
  }
  add(built, "R", {"a", "b"}, r);
  add(built, "S", {"b", "c"}, s);
  add(built, "T", {"c", "d"}, t);
  add(built, "U", {"d", "a"}, u);
  select(built, {"R", "S", "T", "U"});
  // The rows, counted through the pairs (c, a) that T and U close.
  std::map<std::pair<std::size_t, std::size_t>, std::size_t> closing;
  for (const auto& tTuple : t) {
    for (const auto& uTuple : u) {
      if (tTuple[1] == uTuple[0]) ++closing[{tTuple[0], uTuple[1]}];
    }
  }
  std::size_t rows = 0;
  for (const auto& rTuple : r) {
    for (const auto& sTuple : s) {
      if (rTuple[1] != sTuple[0]) continue;
      const auto found = closing.find({sTuple[1], rTuple[0]});
      if (found != closing.end()) rows += found->second;
    }
  }
  JoinStats stats;
  engineResult(built.operands, &stats);
  EXPECT_EQ(stats.rows, rows);
  EXPECT_GT(rows, 0u);
  EXPECT_GT(stats.carriedKeys, 12 * keys);
  EXPECT_LT(stats.carriedKeys, 8 * n);
  // Fewer than R's tuples, and those of S, T and U about once per row:
  // each R tuple meets some four S tuples, and one in twenty closes a row.
  EXPECT_LE(stats.candidateVisits, n + 3 * rows);
  EXPECT_LT(stats.candidateVisits, n);

  // Listed R, T, S, U, T is pruned through S and U, each anchored on one
  // of R's values: walked from T, it is the same walk for no two R tuples.
  // Checked from S, anchored on b, through T to U, anchored on a, it is
  // again one walk per value of a: the same rows, the same work about.
  Operands opposite;
  selectOperands({"R", "T", "S", "U"}, built.relations, opposite);
  JoinStats oppositeStats;
  engineResult(opposite, &oppositeStats);
  EXPECT_EQ(oppositeStats.rows, rows);
  EXPECT_LT(oppositeStats.candidateVisits, n);
  EXPECT_LT(oppositeStats.candidateSteps, 2 * stats.candidateSteps);
}

// Relations with many values per name, whose indexes sort each group by
// its ids after the leading ones, in every listed order: each relation has
// a name of its own holding its tuple numbers, so that the rows written
// show which tuples they join, checked against the nested loop's order.
TEST(JoinOrder, RowsComeInNestedLoopOrderWhereIndexesSortGroupsByOtherIds) {
  struct Shape {
    std::vector<std::vector<std::string>> attributes;  // of R0, R1, ...
    std::string small;                                 // names of 8 values
  };
  const Shape shapes[] = {
      {{{"a", "b"}, {"b", "c"}, {"c", "a"}}, ""},
      {{{"a", "b"}, {"b", "c"}, {"c", "d"}, {"d", "a"}}, ""},
      {{{"a", "b"}, {"b", "c", "d"}, {"c", "d", "a"}}, "cd"},
      // R1 pruned through two leaves, R2 and R3, both anchored on b.
      {{{"a", "b"}, {"a", "c", "d"}, {"c", "b"}, {"d", "b"}}, "b"},
  };
  // Two names of 60 values each have more combinations than 200 tuples
  // number directly.
  const std::size_t tuples = 200;
  const std::size_t domain = 60;
  Rng rng(23);
  int orders = 0;
  for (const Shape& shape : shapes) {
    const std::size_t count = shape.attributes.size();
    std::vector<std::vector<std::vector<std::size_t>>> values(count);
    Built built;
    JoinList order;
    for (std::size_t relIdx = 0; relIdx < count; ++relIdx) {
      std::vector<std::string> attributes = shape.attributes[relIdx];
      attributes.push_back(numbered("id", relIdx));
      std::vector<std::vector<std::size_t>> rows;
      for (std::size_t tuple = 0; tuple < tuples; ++tuple) {
        std::vector<std::size_t>& row = values[relIdx].emplace_back();
        for (std::size_t col = 0; col + 1 < attributes.size(); ++col) {
          const bool small = shape.small.find(attributes[col]) != std::string::npos;
          row.push_back(rng.below(small ? 8 : domain));
        }
        rows.push_back(row);
        rows.back().push_back(tuple);
      }
      add(built, numbered("R", relIdx), attributes, rows);
      order.push_back(numbered("R", relIdx));
    }
    // Every combination of one tuple per relation that agrees on every
    // name, found relation by relation in the order above, where each
    // shares a name with one before it.
    std::vector<std::vector<std::size_t>> joined;
    std::vector<std::size_t> chosen;
    std::map<std::string, std::size_t> bound;
    auto loop = [&](auto& self, std::size_t relIdx) -> void {
      if (relIdx == count) {
        joined.push_back(chosen);
        return;
      }
      const std::vector<std::string>& names = shape.attributes[relIdx];
      for (std::size_t tuple = 0; tuple < tuples; ++tuple) {
        std::vector<std::string> added;
        bool agrees = true;
        for (std::size_t col = 0; col < names.size() && agrees; ++col) {
          const auto [at, isNew] = bound.emplace(names[col], values[relIdx][tuple][col]);
          if (isNew) added.push_back(names[col]);
          agrees = isNew || at->second == values[relIdx][tuple][col];
        }
        if (agrees) {
          chosen.push_back(tuple);
          self(self, relIdx + 1);
          chosen.pop_back();
        }
        for (const std::string& name : added) bound.erase(name);
      }
    };
    loop(loop, 0);
    std::sort(order.begin(), order.end());
    do {
      // The nested loop's rows: the combinations in ascending order of
      // their tuple numbers taken in the listed order.
      std::vector<std::vector<std::size_t>> expected;
      for (const auto& combination : joined) {
        std::vector<std::size_t>& listed = expected.emplace_back();
        for (const std::string& name : order) {
          listed.push_back(combination[static_cast<std::size_t>(std::stoul(name.substr(1)))]);
        }
      }
      std::sort(expected.begin(), expected.end());
      Operands operands;
      selectOperands(order, built.relations, operands);
      for (const Enumeration enumeration : kBothWays) {
        const std::string result = engineResult(operands, nullptr, 1, enumeration);
        // "\nresult(names)\n" then one line per row, values "v<number>".
        std::vector<std::vector<std::string>> lines;
        std::size_t at = 1;
        while (at < result.size()) {
          const std::size_t end = result.find('\n', at);
          std::string line = result.substr(at, end - at);
          if (lines.empty()) line = line.substr(7, line.size() - 8);  // the names
          std::vector<std::string>& fields = lines.emplace_back();
          std::size_t from = 0;
          for (std::size_t comma; (comma = line.find(',', from)) != std::string::npos;
               from = comma + 1) {
            fields.push_back(line.substr(from, comma - from));
          }
          fields.push_back(line.substr(from));
          at = end + 1;
        }
        std::vector<std::vector<std::size_t>> found;
        for (std::size_t row = 1; row < lines.size(); ++row) {
          std::vector<std::size_t>& numbers = found.emplace_back();
          for (const std::string& name : order) {
            const auto column = std::find(lines[0].begin(), lines[0].end(), "id" + name.substr(1));
            numbers.push_back(static_cast<std::size_t>(std::stoul(
                lines[row][static_cast<std::size_t>(column - lines[0].begin())].substr(1))));
          }
        }
        EXPECT_EQ(found, expected) << test::describe(order, built.relations) << nameOf(enumeration);
      }
      EXPECT_GT(expected.size(), 20u);
      ++orders;
    } while (std::next_permutation(order.begin(), order.end()));
  }
  EXPECT_EQ(orders, 6 + 24 + 6 + 24);
}

// A relation of `count` random tuples, value i drawn from [0, domains[i]).
std::vector<std::vector<std::size_t>> randomTuples(Rng& rng, std::size_t count,
                                                   const std::vector<std::size_t>& domains) {
  std::vector<std::vector<std::size_t>> tuples(count);
  for (auto& tuple : tuples) {
    for (const std::size_t domain : domains) tuple.push_back(rng.below(domain));
  }
  return tuples;
}

TEST(JoinOrder, TriangleVisitsOnlyCandidatesThatCloseIt) {
  // join(R, S, T) with T closing the cycle on a: S's candidates for an R
  // tuple are only those whose keys T holds with its a, so S is visited
  // once per row, not once per pair of R ⋈ S. Where indexes sort both S's
  // and T's tuples by what they share, the two lists are merged; where
  // T's few key combinations are looked up directly, S's keys are checked
  // one by one. S and T share one name, or two.
  struct Shape {
    const char* name;
    std::vector<std::string> s, t;
    std::size_t sTuples, tTuples;
    std::vector<std::size_t> rDomains, sDomains, tDomains;
  };
  const Shape shapes[] = {
      {"one name, both sorted", {"b", "c"}, {"c", "a"}, 300, 300, {75, 75}, {75, 75}, {75, 75}},
      {"two names, both sorted",
       {"b", "c", "d"},
       {"c", "d", "a"},
       300,
       300,
       {75, 75},
       {75, 8, 8},
       {8, 8, 75}},
      {"T's keys looked up", {"b", "c"}, {"c", "a"}, 150, 300, {20, 75}, {75, 40}, {40, 20}},
  };
  Rng rng(11);
  for (const Shape& shape : shapes) {
    const auto r = randomTuples(rng, 300, shape.rDomains);
    const auto s = randomTuples(rng, shape.sTuples, shape.sDomains);
    const auto t = randomTuples(rng, shape.tTuples, shape.tDomains);
    Built built;
    add(built, "R", {"a", "b"}, r);
    add(built, "S", shape.s, s);
    add(built, "T", shape.t, t);
    select(built, {"R", "S", "T"});
    // S's values after b are T's before a.
    std::size_t pairs = 0;  // of R ⋈ S
    std::size_t rows = 0;
    for (const auto& rTuple : r) {
      for (const auto& sTuple : s) {
        if (rTuple[1] != sTuple[0]) continue;
        ++pairs;
        for (const auto& tTuple : t) {
          rows += tTuple.back() == rTuple[0] &&
                          std::equal(sTuple.begin() + 1, sTuple.end(), tTuple.begin())
                      ? 1
                      : 0;
        }
      }
    }
    for (const Enumeration enumeration : kBothWays) {
      JoinStats stats;
      engineResult(built.operands, &stats, 1, enumeration);
      EXPECT_EQ(stats.rows, rows) << shape.name;
      // R's tuples once each, and S's and T's once per row; without the
      // pruning, S's once per pair.
      EXPECT_GT(pairs, 2 * rows) << shape.name;
      EXPECT_LE(stats.candidateVisits, r.size() + 2 * rows)
          << shape.name << ", " << nameOf(enumeration);
    }
  }
}

TEST(JoinOrder, CandidatesFoundThroughOneLeafAreCheckedAgainstTheOthers) {
  // join(R, F, X, Y): F's candidates for an R tuple are those with a
  // partner in X and one in Y, both anchored on R's b. F's tuples sorted by
  // c are checked against X first, then each survivor against Y; so every
  // F tuple visited leads to a row.
  Rng rng(5);
  const auto r = randomTuples(rng, 200, {60, 8});
  const auto f = randomTuples(rng, 200, {60, 60, 60});
  const auto x = randomTuples(rng, 200, {60, 8});
  const auto y = randomTuples(rng, 200, {60, 8});
  Built built;
  add(built, "R", {"a", "b"}, r);
  add(built, "F", {"a", "c", "d"}, f);
  add(built, "X", {"c", "b"}, x);
  add(built, "Y", {"d", "b"}, y);
  select(built, {"R", "F", "X", "Y"});
  std::size_t pairs = 0;  // of R ⋈ F
  for (const auto& rTuple : r) {
    for (const auto& fTuple : f) pairs += rTuple[0] == fTuple[0] ? 1 : 0;
  }
  for (const Enumeration enumeration : kBothWays) {
    JoinStats stats;
    engineResult(built.operands, &stats, 1, enumeration);
    EXPECT_GT(stats.rows, 20u);
    EXPECT_GT(pairs, 2 * stats.rows);
    EXPECT_LE(stats.candidateVisits, r.size() + 3 * stats.rows) << nameOf(enumeration);
  }
}

// The engine's rows against the nested loop's for `built`'s relations
// listed in `orders`.
void expectNestedLoopRows(const Built& built, const std::vector<JoinList>& orders) {
  for (const JoinList& order : orders) {
    Operands operands;
    selectOperands(order, built.relations, operands);
    const std::string expected = test::referenceJoinResult(operands);
    for (const Enumeration enumeration : kBothWays) {
      EXPECT_TRUE(sameText(engineResult(operands, nullptr, 1, enumeration), expected))
          << nameOf(enumeration) << ":\n"
          << test::describe(order, built.relations);
    }
  }
}

// `count` random orders of `names`, the listed one first.
std::vector<JoinList> someOrders(Rng& rng, JoinList names, std::size_t count) {
  std::vector<JoinList> orders{names};
  while (orders.size() < count) {
    for (std::size_t at = names.size(); at > 1; --at) {
      std::swap(names[at - 1], names[rng.below(at)]);
    }
    orders.push_back(names);
  }
  return orders;
}

TEST(JoinOrder, CliqueOfFourAsksChildrenMeetingOnTheSameNamesOncePerKey) {
  // join(R, S, T, U, V, W) over the six pairs of a, b, c, d. S's candidates
  // for an R tuple are pruned through W(c, d), reached from T's d (anchored
  // on a) and checked against V's d (anchored on b): V is asked once per d,
  // before W's tuples with it are looked at, not once per W tuple. Each
  // value has some 15 partners per relation: asking per W tuple costs
  // 15 * 15 steps per R tuple.
  const std::size_t n = 1500;
  const std::size_t values = 100;
  Rng rng(31);
  const char* names[] = {"R", "S", "T", "U", "V", "W"};
  const std::vector<std::string> attributes[] = {{"a", "b"}, {"a", "c"}, {"a", "d"},
                                                 {"b", "c"}, {"b", "d"}, {"c", "d"}};
  std::vector<std::vector<std::vector<std::size_t>>> tuples;
  Built built;
  for (std::size_t relIdx = 0; relIdx < 6; ++relIdx) {
    tuples.push_back(randomTuples(rng, n, {values, values}));
    add(built, names[relIdx], attributes[relIdx], tuples.back());
  }
  select(built, {"R", "S", "T", "U", "V", "W"});
  // Each pair relation as a set, to count the cliques.
  std::vector<std::set<std::pair<std::size_t, std::size_t>>> pairs(6);
  for (std::size_t relIdx = 0; relIdx < 6; ++relIdx) {
    for (const auto& tuple : tuples[relIdx]) pairs[relIdx].insert({tuple[0], tuple[1]});
  }
  auto times = [&](std::size_t relIdx, std::size_t x, std::size_t y) {
    return static_cast<std::size_t>(
        std::count(tuples[relIdx].begin(), tuples[relIdx].end(), std::vector<std::size_t>{x, y}));
  };
  std::size_t rows = 0;
  for (const auto& [a, b] : pairs[0]) {
    for (const auto& [a2, c] : pairs[1]) {
      if (a2 != a || pairs[3].count({b, c}) == 0) continue;
      for (const auto& [a3, d] : pairs[2]) {
        if (a3 != a || pairs[4].count({b, d}) == 0 || pairs[5].count({c, d}) == 0) continue;
        rows += times(0, a, b) * times(1, a, c) * times(2, a, d) * times(3, b, c) * times(4, b, d) *
                times(5, c, d);
      }
    }
  }
  for (const Enumeration enumeration : kBothWays) {
    JoinStats stats;
    engineResult(built.operands, &stats, 1, enumeration);
    EXPECT_EQ(stats.rows, rows);
    // Asked once per W tuple instead, the steps are some 425 per R tuple.
    EXPECT_LT(stats.candidateSteps, 300 * n) << nameOf(enumeration);
  }

  // Smaller, in other orders too, against the nested loop.
  Built small;
  for (std::size_t relIdx = 0; relIdx < 6; ++relIdx) {
    add(small, names[relIdx], attributes[relIdx], randomTuples(rng, 12, {3, 3}));
  }
  expectNestedLoopRows(small, someOrders(rng, {"R", "S", "T", "U", "V", "W"}, 12));
}

TEST(JoinOrder, CycleListedAcrossFromTheChainIsPrunedOnBothItsSides) {
  // The chain R(a,b), S(b,c) into the cycle T(c,d), U(d,e), V(e,c), listed
  // R, U, T, V, S. U's candidates for an R tuple are pruned through S,
  // anchored on b; a join tree of U's part of the cycle reaches S through
  // V on e or through T on d, not both. Through one side only, some ten U
  // tuples per R tuple pass and nearly all of them end in a dead end at T
  // or V.
  const std::size_t n = 4000;
  const std::size_t cycleValues = n / 10;
  Rng rng(41);
  const auto r = randomTuples(rng, n, {n, n});
  const auto s = randomTuples(rng, n, {n, cycleValues});
  const auto t = randomTuples(rng, n, {cycleValues, cycleValues});
  const auto u = randomTuples(rng, n, {cycleValues, cycleValues});
  const auto v = randomTuples(rng, n, {cycleValues, cycleValues});
  Built built;
  add(built, "R", {"a", "b"}, r);
  add(built, "S", {"b", "c"}, s);
  add(built, "T", {"c", "d"}, t);
  add(built, "U", {"d", "e"}, u);
  add(built, "V", {"e", "c"}, v);

  // The rows: paths a-b-c through R and S times cycles c-d-e-c.
  std::map<std::size_t, std::size_t> rPerB;
  for (const auto& tuple : r) ++rPerB[tuple[1]];
  std::map<std::size_t, std::size_t> pathsTo;  // per c
  for (const auto& tuple : s) pathsTo[tuple[1]] += rPerB[tuple[0]];
  std::map<std::size_t, std::vector<std::size_t>> eOfD;
  for (const auto& tuple : u) eOfD[tuple[0]].push_back(tuple[1]);
  std::map<std::pair<std::size_t, std::size_t>, std::size_t> vCount;  // (e, c)
  for (const auto& tuple : v) ++vCount[{tuple[0], tuple[1]}];
  std::size_t rows = 0;
  for (const auto& tuple : t) {
    for (const std::size_t e : eOfD[tuple[1]]) {
      const auto found = vCount.find({e, tuple[0]});
      if (found != vCount.end()) rows += pathsTo[tuple[0]] * found->second;
    }
  }
  EXPECT_GT(rows, 20u);
  for (const JoinList& order :
       {JoinList{"R", "U", "T", "V", "S"}, JoinList{"V", "R", "S", "U", "T"}}) {
    built.operands.clear();
    select(built, order);
    JoinStats stats;
    engineResult(built.operands, &stats, 1);
    EXPECT_EQ(stats.rows, rows) << order[0];
    // Pruned on one side only, the levels take some 100 candidates per R
    // tuple; on both, about 12 (there are some 2.3 rows per R tuple).
    // Listed V, R, S first, U's candidates depend on V's tuple alone: a V
    // tuple that leaves U none is passed over at once (about 10 candidates
    // per V tuple), not after its R and S tuples (25).
    EXPECT_LT(stats.candidateVisits, 5 * (n + rows)) << order[0];
  }
}

TEST(JoinOrder, FiveCycleIsWalkedFromBothEndsOfThePrefix) {
  // join(R, S, T, U, V) closes a five-cycle on a. S's candidates for an R
  // tuple (a, b) are pruned through T, U and V, with V anchored on a: U
  // offers T some 64 values of d. S's own tuples with b, some 8, offer T
  // their c instead: T's tuples are found through those and checked
  // against U's d, about 64 steps per R tuple, where those found through
  // U's d were some 512. T's candidates, once R and S are chosen, are
  // pruned through U and V, which depend on a only: those are walked once
  // per R tuple, not again for each S tuple.
  const std::size_t n = 1000;
  const std::size_t values = 125;
  Rng rng(37);
  const char* names[] = {"R", "S", "T", "U", "V"};
  const std::vector<std::string> attributes[] = {
      {"a", "b"}, {"b", "c"}, {"c", "d"}, {"d", "e"}, {"e", "a"}};
  std::vector<std::vector<std::vector<std::size_t>>> tuples;
  Built built;
  for (std::size_t relIdx = 0; relIdx < 5; ++relIdx) {
    tuples.push_back(randomTuples(rng, n, {values, values}));
    add(built, names[relIdx], attributes[relIdx], tuples.back());
  }
  select(built, {"R", "S", "T", "U", "V"});
  // The rows, counted as paths a-b-c-d through R, S, T times paths d-e-a
  // through U, V.
  std::map<std::size_t, std::vector<std::size_t>> byFirst[5];
  for (std::size_t relIdx = 0; relIdx < 5; ++relIdx) {
    for (const auto& tuple : tuples[relIdx]) byFirst[relIdx][tuple[0]].push_back(tuple[1]);
  }
  std::map<std::pair<std::size_t, std::size_t>, std::size_t> closing;  // (d, a)
  for (const auto& [d, es] : byFirst[3]) {
    for (const std::size_t e : es) {
      for (const std::size_t a : byFirst[4][e]) ++closing[{d, a}];
    }
  }
  std::size_t rows = 0;
  for (const auto& rTuple : tuples[0]) {
    for (const std::size_t c : byFirst[1][rTuple[1]]) {
      for (const std::size_t d : byFirst[2][c]) {
        const auto found = closing.find({d, rTuple[0]});
        if (found != closing.end()) rows += found->second;
      }
    }
  }
  for (const Enumeration enumeration : kBothWays) {
    JoinStats stats;
    engineResult(built.operands, &stats, 1, enumeration);
    EXPECT_EQ(stats.rows, rows);
    EXPECT_GT(rows, 100u);
    // Found through U's d and walked again per S tuple, the steps are some
    // 2,000 per R tuple.
    EXPECT_LT(stats.candidateSteps, 750 * n) << nameOf(enumeration);
  }

  Built small;
  for (std::size_t relIdx = 0; relIdx < 5; ++relIdx) {
    add(small, names[relIdx], attributes[relIdx], randomTuples(rng, 20, {4, 4}));
  }
  expectNestedLoopRows(small, someOrders(rng, {"R", "S", "T", "U", "V"}, 12));
}

TEST(JoinOrder, FactBetweenItsDimensionsIsFoundOncePerOuterValue) {
  // join(G, D, F, H), a snowflake: F(j, k, m) is anchored on D's k and
  // pruned through H(j, g), anchored on G's g. For each g, every prefix
  // (g, d) takes the F tuples whose j H pairs with g: those are found once
  // per g and grouped by k, not again through H's 100 values of j for each
  // of D's 200 tuples (816,000 steps in all, where the bound is 127,000).
  // Listed G, D, H, F, H's candidates for (g, d) are its tuples with g whose
  // j F has with d's k: for each g, H's tuples with it are paired with the
  // values of k their partners in F have, once, instead of being
  // intersected with F's tuples with k for each d (820,000 steps).
  Built built;
  std::vector<std::vector<std::size_t>> g, d, f, h;
  for (std::size_t at = 0; at < 20; ++at) g.push_back({at, at});
  for (std::size_t at = 0; at < 200; ++at) d.push_back({at, at});
  Rng rng(41);
  for (std::size_t at = 0; at < 20000; ++at) f.push_back({rng.below(2000), rng.below(200), at});
  for (std::size_t at = 0; at < 2000; ++at) h.push_back({at, at % 20});
  add(built, "G", {"g", "y"}, g);
  add(built, "D", {"k", "x"}, d);
  add(built, "F", {"j", "k", "m"}, f);
  add(built, "H", {"j", "g"}, h);
  for (const JoinList& order : {JoinList{"G", "D", "F", "H"}, JoinList{"G", "D", "H", "F"}}) {
    built.operands.clear();
    built.inputTuples = 0;
    select(built, order);
    for (const Enumeration enumeration : kBothWays) {
      JoinStats stats;
      engineResult(built.operands, &stats, 1, enumeration);
      EXPECT_EQ(stats.rows, 20000u);
      EXPECT_LT(stats.candidateSteps, 3 * (built.inputTuples + stats.rows))
          << nameOf(enumeration) << ", listed " << order[2] << " third";
    }
  }

  // Small enough for the nested loop, with prefixes enough per value of g
  // that the grouped tuples are found, in every order.
  Built small;
  add(small, "G", {"g", "y"}, randomTuples(rng, 3, {2, 3}));
  add(small, "D", {"k", "x"}, randomTuples(rng, 30, {6, 3}));
  add(small, "F", {"j", "k", "m"}, randomTuples(rng, 30, {8, 6, 3}));
  add(small, "H", {"j", "g"}, randomTuples(rng, 10, {8, 2}));
  expectNestedLoopRows(small, someOrders(rng, {"G", "D", "F", "H"}, 24));
}

TEST(JoinOrder, UnrelatedLevelDoesNotRepeatTheWorkOfLaterOnes) {
  // join(R, X, T, S): T's candidates come through S and depend on R only,
  // so they are found once per R tuple, not again for each of X's tuples.
  Built built;
  std::vector<std::vector<std::size_t>> r, x, s, t;
  for (std::size_t at = 0; at < 20; ++at) r.push_back({at, at});
  for (std::size_t at = 0; at < 50; ++at) x.push_back({at});
  for (std::size_t b = 0; b < 20; ++b) {
    for (std::size_t c = 0; c < 50; ++c) {
      s.push_back({b, b * 1000 + c});
      t.push_back({b * 1000 + c, c});
    }
  }
  add(built, "R", {"a", "b"}, r);
  add(built, "X", {"x"}, x);
  add(built, "S", {"b", "c"}, s);
  add(built, "T", {"c", "d"}, t);
  select(built, {"R", "X", "T", "S"});
  for (const Enumeration enumeration : kBothWays) {
    JoinStats stats;
    engineResult(built.operands, &stats, 1, enumeration);
    EXPECT_EQ(stats.rows, 20u * 50u * 50u);
    EXPECT_LT(stats.candidateSteps, stats.rows / 10) << nameOf(enumeration);
    // Walking the suffix visits each row's three tuples at most.
    EXPECT_LT(stats.candidateVisits, 4 * stats.rows) << nameOf(enumeration);
  }
}

// R ⋈ S, then the cycle T(c,d) ⋈ U(d,e) ⋈ V(e,c): T's candidates depend on
// c only. `prefixes` R ⋈ S rows take the `keys` values of c in turn, and
// each value closes `perKey` cycles. Returns the join's counters.
JoinStats chainIntoCycle(std::size_t prefixes, std::size_t keys, std::size_t perKey) {
  Built built;
  std::vector<std::vector<std::size_t>> r, s, t, u, v;
  for (std::size_t at = 0; at < prefixes; ++at) {
    r.push_back({at, at});
    s.push_back({at, at % keys});
  }
  for (std::size_t c = 0; c < keys; ++c) {
    for (std::size_t k = 0; k < perKey; ++k) {
      const std::size_t d = c * 100 + k;
      t.push_back({c, d});
      u.push_back({d, d});
      v.push_back({d, c});
    }
  }
  add(built, "R", {"a", "b"}, r);
  add(built, "S", {"b", "c"}, s);
  add(built, "T", {"c", "d"}, t);
  add(built, "U", {"d", "e"}, u);
  add(built, "V", {"e", "c"}, v);
  select(built, {"R", "S", "T", "U", "V"});
  JoinStats stats;
  engineResult(built.operands, &stats);
  return stats;
}

TEST(JoinOrder, PrunedCandidatesAreRememberedWhenTheirKeyComesBack) {
  // c takes ten values in turn over 2,000 prefixes.
  const JoinStats stats = chainIntoCycle(2000, 10, 50);
  EXPECT_EQ(stats.rows, 2000u * 50u);
  // U's candidates cost about two steps a row; T's, found anew for every
  // prefix, would cost some 200 steps per prefix on top.
  EXPECT_LT(stats.candidateSteps, 3 * stats.rows);
}

TEST(JoinOrder, PrunedCandidatesAreRememberedWhenTheirKeyComesBackLate) {
  // c runs through 2,000 values before any comes back, eight rounds in
  // all: a memo judged on its first thousand keys would see no key twice
  // and give up the seven rounds where every key comes back.
  const std::size_t keys = 2000;
  const JoinStats stats = chainIntoCycle(8 * keys, keys, 8);
  EXPECT_EQ(stats.rows, 8 * keys * 8);
  // About two steps a row for U, and some 50 per computation of T's: 16,000
  // computations would double that.
  EXPECT_LT(stats.candidateSteps, 4 * stats.rows);
}

TEST(JoinOrder, PrunedCandidatesAgreeWithEveryAnchoredOperand) {
  // T's candidates are found through V, which offers the fewest keys and
  // keeps all 1,000 T tuples. For the 100 A tuples with a = 0, U keeps only
  // ten of them, and the others must be dropped there, not visited to find
  // no partner in U. (The one A tuple with a = 1 keeps the rest of T alive
  // through the reduction.)
  Built built;
  std::vector<std::vector<std::size_t>> a, t, u, v;
  for (std::size_t k = 0; k < 100; ++k) a.push_back({0, k});
  a.push_back({1, 100});
  for (std::size_t at = 0; at < 1000; ++at) {
    t.push_back({at, at % 5});
    u.push_back({at, std::size_t{at < 10 ? 0u : 1u}});
  }
  for (std::size_t y = 0; y < 5; ++y) v.push_back({y, 0});
  add(built, "A", {"a", "k"}, a);
  add(built, "B", {"b"}, {{0}});
  add(built, "T", {"x", "y"}, t);
  add(built, "U", {"x", "a"}, u);
  add(built, "V", {"y", "b"}, v);
  select(built, {"A", "B", "T", "U", "V"});
  for (const Enumeration enumeration : kBothWays) {
    JoinStats stats;
    engineResult(built.operands, &stats, 1, enumeration);
    EXPECT_EQ(stats.rows, 100u * 10u + 990u);
    // Level by level, B's tuple is visited once per A tuple and the others
    // about once per row; walking the suffix, each row's four tuples are.
    EXPECT_LT(stats.candidateVisits, (enumeration == Enumeration::kLevels ? 4 : 5) * stats.rows)
        << nameOf(enumeration);
  }
}

TEST(JoinOrder, DeadEndsAreRemovedBeforeEnumerating) {
  // R and S share one b everywhere (n² pairs), and T matches no S tuple.
  const std::size_t n = 5000;
  Built built;
  std::vector<std::vector<std::size_t>> r, s, t;
  for (std::size_t at = 0; at < n; ++at) {
    r.push_back({at, 0});
    s.push_back({0, at});
    t.push_back({n + at, at});
  }
  add(built, "R", {"a", "b"}, r);
  add(built, "S", {"b", "c"}, s);
  add(built, "T", {"c", "d"}, t);
  select(built, {"R", "S", "T"});
  for (const Enumeration enumeration : kBothWays) {
    JoinStats stats;
    EXPECT_EQ(engineResult(built.operands, &stats, 1, enumeration), "\nresult(a,b,c,d)\n");
    EXPECT_LT(stats.total(), 12 * built.inputTuples) << nameOf(enumeration);
  }
}

TEST(JoinOrder, OutermostTuplesWithoutPartnersAreDroppedBeforeInnerLevels) {
  // X lies between R and S and joins neither. Only 50 of 2,000 R tuples
  // have a partner in S and T, (k, m) = (j, j % 40), although every k and
  // every m alone occurs there. The others must fall out before X is walked
  // for them.
  const std::size_t n = 2000;
  const std::size_t x = 200;
  Built built;
  std::vector<std::vector<std::size_t>> r, xs, s;
  for (std::size_t at = 0; at < n; ++at) r.push_back({at % 50, at / 50 % 40, at});
  for (std::size_t at = 0; at < x; ++at) xs.push_back({at});
  for (std::size_t at = 0; at < 50; ++at) s.push_back({at, at % 40});
  add(built, "R", {"k", "m", "a"}, r);
  add(built, "X", {"u"}, xs);
  add(built, "S", {"k", "m"}, s);
  add(built, "T", {"k", "m"}, s);
  select(built, {"R", "X", "S", "T"});
  for (const Enumeration enumeration : kBothWays) {
    JoinStats stats;
    const std::string result = engineResult(built.operands, &stats, 1, enumeration);
    EXPECT_EQ(static_cast<std::size_t>(std::count(result.begin(), result.end(), '\n')) - 2, 50 * x);
    EXPECT_LT(stats.total(), 12 * (built.inputTuples + 50 * x)) << nameOf(enumeration);
  }

  // One shared variable: the a of every R tuple is in U, but for all but
  // 50 of them only in U tuples that V removes.
  Built single;
  std::vector<std::vector<std::size_t>> u, v;
  for (std::size_t at = 0; at < n; ++at) u.push_back({at, std::size_t{at < 50 ? 0u : 1u}});
  v.push_back({0});
  add(single, "R", {"k", "m", "a"}, r);
  add(single, "X", {"u"}, xs);
  add(single, "U", {"a", "c"}, u);
  add(single, "V", {"c"}, v);
  select(single, {"R", "X", "U", "V"});
  for (const Enumeration enumeration : kBothWays) {
    JoinStats singleStats;
    const std::string singleResult = engineResult(single.operands, &singleStats, 1, enumeration);
    EXPECT_EQ(
        static_cast<std::size_t>(std::count(singleResult.begin(), singleResult.end(), '\n')) - 2,
        50 * x);
    EXPECT_LT(singleStats.total(), 12 * (single.inputTuples + 50 * x)) << nameOf(enumeration);
  }
}

TEST(JoinOrder, RepeatedOperandsAndNamesCostLinearly) {
  {
    // One tuple listed 3,000 times: 4.5 million condition pairs, one row.
    Built built;
    add(built, "R", {"a"}, {{1}});
    select(built, JoinList(3000, "R"));
    for (const Enumeration enumeration : kBothWays) {
      JoinStats stats;
      engineResult(built.operands, &stats, 1, enumeration);
      EXPECT_EQ(stats.rows, 1u);
      EXPECT_LT(stats.total(), 12 * built.inputTuples) << nameOf(enumeration);
    }
  }
  {
    // 200 columns all named a, joined with itself: each tuple meets itself.
    Built built;
    std::vector<std::vector<std::size_t>> tuples;
    for (std::size_t at = 0; at < 200; ++at) tuples.emplace_back(200, at);
    add(built, "R", std::vector<std::string>(200, "a"), tuples);
    select(built, {"R", "R"});
    JoinStats stats;
    engineResult(built.operands, &stats);
    EXPECT_EQ(stats.rows, 200u);
    EXPECT_LT(stats.total(), 12 * (built.inputTuples + stats.rows));
  }
}

// ---- rows of a prefix at once ----

// The result both ways, which must agree; returns the counters of each.
std::pair<JoinStats, JoinStats> bothWays(const Operands& operands) {
  JoinStats levels;
  JoinStats suffixes;
  const std::string expected = engineResult(operands, &levels, 1, Enumeration::kLevels);
  EXPECT_TRUE(sameText(engineResult(operands, &suffixes, 1, Enumeration::kSuffixes), expected));
  EXPECT_TRUE(sameText(engineResult(operands, nullptr, 2, Enumeration::kSuffixes), expected));
  return {levels, suffixes};
}

TEST(JoinOrder, RowsOfAPrefixFoundAtOnceAreSortedIntoNestedLoopOrder) {
  // The fact listed last and reached first: its tuples, found through D1's
  // key, lead to rows in an order the sort must mend. Dimension keys
  // repeat, so a fact tuple has several rows.
  Rng rng(5);
  for (const std::size_t dimensions : {3u, 8u}) {
    // Eight dimensions, each left with some 600 tuples by the reduction,
    // need more than 64 bits to number a row of the suffix: the rows are
    // then sorted as they are, not packed into numbers.
    const std::size_t size = dimensions == 3 ? 50 : 9000;
    Built built;
    std::vector<std::string> factAttributes;
    std::vector<std::vector<std::size_t>> fact;
    for (std::size_t at = 0; at < 300; ++at) {
      std::vector<std::size_t>& tuple = fact.emplace_back();
      for (std::size_t dim = 0; dim < dimensions; ++dim) tuple.push_back(rng.below(size / 2));
    }
    for (std::size_t dim = 0; dim < dimensions; ++dim) {
      factAttributes.push_back(numbered("k", dim));
      std::vector<std::vector<std::size_t>> dimension;
      for (std::size_t at = 0; at < size; ++at) dimension.push_back({(at * 7) % (size / 2), at});
      add(built, numbered("D", dim), {numbered("k", dim), numbered("x", dim)}, dimension);
    }
    add(built, "F", factAttributes, fact);
    JoinList order;
    for (std::size_t dim = 0; dim < dimensions; ++dim) order.push_back(numbered("D", dim));
    order.push_back("F");
    select(built, order);
    const auto [levels, suffixes] = bothWays(built.operands);
    EXPECT_EQ(suffixes.rows, std::size_t{300} << dimensions);
    // Nothing was pruned level by level: the walk found every row.
    EXPECT_EQ(suffixes.candidateSteps, 0u) << dimensions << " dimensions";
    EXPECT_LT(suffixes.candidateVisits, (dimensions + 1) * suffixes.rows + size);
  }
}

TEST(JoinOrder, AWalkAfterTwoLevelsReadsChildKeysFromBesideTheParent) {
  // E binds k2 at the second level, so the walk begins at D2: the fact is
  // found through its index on k1 and k2, and D3 through each fact's k3.
  Rng rng(19);
  Built built;
  std::vector<std::vector<std::size_t>> fact, dimension, pairs;
  for (std::size_t at = 0; at < 2000; ++at) {
    fact.push_back({rng.below(50), rng.below(50), rng.below(50), at});
  }
  for (std::size_t at = 0; at < 50; ++at) dimension.push_back({at, at});
  for (std::size_t k1 = 0; k1 < 50; ++k1) {
    for (std::size_t k2 = 0; k2 < 50; ++k2) pairs.push_back({k1, k2});
  }
  add(built, "F", {"k1", "k2", "k3", "m"}, fact);
  add(built, "D1", {"k1", "x1"}, dimension);
  add(built, "E", {"k1", "k2"}, pairs);
  add(built, "D2", {"k2", "x2"}, dimension);
  add(built, "D3", {"k3", "x3"}, dimension);
  select(built, {"D1", "E", "D2", "D3", "F"});
  const auto [levels, suffixes] = bothWays(built.operands);
  EXPECT_EQ(suffixes.rows, 2000u);
  // Each fact's k3 comes from beside it in the index, not from its row.
  EXPECT_EQ(suffixes.carriedKeys, suffixes.rows);
}

TEST(JoinOrder, APrefixWithTooManyRowsToHoldIsEnumeratedLevelByLevel) {
  // Each A tuple has 400 x 400 rows, more than a prefix's rows held at once.
  Built built;
  std::vector<std::vector<std::size_t>> b, c;
  for (std::size_t at = 0; at < 400; ++at) {
    b.push_back({0, at});
    c.push_back({0, at});
  }
  add(built, "A", {"a"}, {{0}, {0}, {1}});
  add(built, "B", {"a", "b"}, b);
  add(built, "C", {"a", "c"}, c);
  select(built, {"A", "B", "C"});
  const auto [levels, suffixes] = bothWays(built.operands);
  EXPECT_EQ(suffixes.rows, 2u * 400u * 400u);
  // What was walked before giving up is less than the rows of the prefix.
  EXPECT_LT(suffixes.candidateVisits, 2 * levels.candidateVisits);
}

TEST(JoinOrder, RowSorterPutsRowsInOrderOfTheirColumnsFromTheFirstSorted) {
  // Rows of a prefix come in walk order and are sorted by their columns
  // from `from` on; the columns before are the same in every row. Counts on
  // both sides of where numbers are sorted digit by digit, and of where the
  // digits widen; a column of one value and a column that decides only ties.
  Rng rng(23);
  RowSorter sorter;
  for (const std::size_t count : {5u, 200u, 300u, 5000u, 9000u}) {
    for (const std::size_t from : {0u, 1u}) {
      const std::vector<std::uint8_t> bits = {13, 1, 20, 9};  // columns from `from` on
      const std::size_t width = from + bits.size();
      std::vector<std::uint32_t> rows;
      for (std::size_t row = 0; row < count; ++row) {
        if (from == 1) rows.push_back(77);
        rows.push_back(static_cast<std::uint32_t>(rng.below(count / 4 + 1)));  // repeats
        rows.push_back(1);
        rows.push_back(static_cast<std::uint32_t>(rng.below(std::size_t{1} << 20)));
        rows.push_back(static_cast<std::uint32_t>(rng.below(3)));
      }
      std::vector<std::vector<std::uint32_t>> expected;
      for (std::size_t row = 0; row < count; ++row) {
        expected.emplace_back(rows.begin() + static_cast<std::ptrdiff_t>(row * width),
                              rows.begin() + static_cast<std::ptrdiff_t>((row + 1) * width));
      }
      std::sort(expected.begin(), expected.end());
      for (const bool packed : {true, false}) {
        std::vector<std::uint32_t> sorted = rows;
        sorter.sort(sorted, width, from, packed ? bits : std::vector<std::uint8_t>());
        for (std::size_t row = 0; row < count; ++row) {
          const std::vector<std::uint32_t> got(
              sorted.begin() + static_cast<std::ptrdiff_t>(row * width),
              sorted.begin() + static_cast<std::ptrdiff_t>((row + 1) * width));
          ASSERT_EQ(got, expected[row])
              << count << " rows, from " << from << ", row " << row << (packed ? ", packed" : "");
        }
      }
    }
  }
}

}  // namespace
}  // namespace natjoin
