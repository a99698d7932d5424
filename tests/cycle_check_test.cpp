// Tuples a cycle leaves in no row, dropped before the enumeration where the
// outermost operand hangs outside the cycle: which operands form a cycle,
// the same rows as the nested loop, and the walks saved, counted.
#include "join/cycle_check.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "join/classes.h"
#include "join/engine.h"
#include "join/planning.h"
#include "output/writer.h"
#include "reference_join.h"
#include "string_sink.h"
#include "test_util.h"

namespace natjoin {
namespace {

using test::numbered;
using test::Rng;
using test::Tuple;

struct Built {
  test::RelationMaker maker;  // first: the relations refer into it
  Relations relations;
};

void add(Built& built, const std::string& name, const std::vector<std::string>& attributes,
         const std::vector<std::vector<std::size_t>>& tuples) {
  built.maker.add(built.relations, name, attributes, test::numberedTuples(tuples));
}

std::string result(const Operands& operands, JoinStats& stats, unsigned threads = 1) {
  test::StringSink sink;
  OutputWriter out(sink);
  writeJoinResult(out, operands, &stats, threads, Enumeration::kSuffixes, ReadAhead::kAlways);
  out.flush();
  return sink.text();
}

// The core of the relations `attributes` lists, in this order, as names.
std::vector<std::string> coreOf(const std::vector<std::vector<std::string>>& attributes) {
  Built built;
  JoinList joinList;
  for (std::size_t at = 0; at < attributes.size(); ++at) {
    built.maker.add(built.relations, numbered("R", at), attributes[at], {});
    joinList.push_back(numbered("R", at));
  }
  Operands operands;
  selectOperands(joinList, built.relations, operands);
  std::vector<std::string> names;
  for (const std::uint32_t operandIdx : cyclicCore(findClasses(operands))) {
    names.push_back(numbered("R", operandIdx));
  }
  return names;
}

// R(a, b) and S(b, c) leading into the triangle T(c, d), U(d, e), V(e, c):
// `n` tuples each, S's c and the triangle's values among `cycleKeys`.
// Keeps the tuples too, to count the rows by hand.
struct ChainIntoTriangle {
  Built built;
  std::vector<std::vector<std::size_t>> r, s, t, u, v;
};
void makeChainIntoTriangle(ChainIntoTriangle& made, std::size_t n, std::size_t cycleKeys,
                           std::uint64_t seed) {
  Rng rng(seed);
  for (std::size_t at = 0; at < n; ++at) {
    made.r.push_back({rng.below(n), rng.below(n)});
    made.s.push_back({rng.below(n), rng.below(cycleKeys)});
    made.t.push_back({rng.below(cycleKeys), rng.below(cycleKeys)});
    made.u.push_back({rng.below(cycleKeys), rng.below(cycleKeys)});
    made.v.push_back({rng.below(cycleKeys), rng.below(cycleKeys)});
  }
  add(made.built, "R", {"a", "b"}, made.r);
  add(made.built, "S", {"b", "c"}, made.s);
  add(made.built, "T", {"c", "d"}, made.t);
  add(made.built, "U", {"d", "e"}, made.u);
  add(made.built, "V", {"e", "c"}, made.v);
}

TEST(CycleCheck, TheCoreIsWhatTakingAwayEarsLeaves) {
  using Names = std::vector<std::string>;
  // A chain, and a star whose fact holds every variable: no cycle.
  EXPECT_EQ(coreOf({{"a", "b"}, {"b", "c"}, {"c", "d"}}), Names{});
  EXPECT_EQ(coreOf({{"a", "b", "c"}, {"a", "x"}, {"b", "c"}, {"c", "a"}}), Names{});
  // A chain into a triangle: the chain falls away.
  EXPECT_EQ(coreOf({{"a", "b"}, {"b", "c"}, {"c", "d"}, {"d", "e"}, {"e", "c"}}),
            (Names{"R2", "R3", "R4"}));
  // Two triangles sharing c: both, and the relation listed twice once.
  EXPECT_EQ(
      coreOf({{"a", "b"}, {"b", "c"}, {"c", "a"}, {"c", "d"}, {"d", "e"}, {"e", "c"}, {"a", "b"}}),
      (Names{"R1", "R2", "R3", "R4", "R5", "R6"}));
  // A cycle of four.
  EXPECT_EQ(coreOf({{"a", "b"}, {"b", "c"}, {"c", "d"}, {"d", "a"}}),
            (Names{"R0", "R1", "R2", "R3"}));
  // Too many operands to look for a core: none.
  std::vector<std::vector<std::string>> ring;
  for (std::size_t at = 0; at <= kMaxCoreOperands; ++at) {
    ring.push_back({numbered("a", at), numbered("a", (at + 1) % (kMaxCoreOperands + 1))});
  }
  EXPECT_EQ(coreOf(ring), Names{});
  // A triangle of relations sharing hundreds of names pair by pair: more
  // variables in all than are looked at, so none either.
  std::vector<std::vector<std::string>> wide(3);
  const char* const prefixes[] = {"a", "b", "c"};
  for (std::size_t at = 0; at <= kMaxCoreSlots / 6; ++at) {
    for (std::size_t relIdx = 0; relIdx < 3; ++relIdx) {
      wide[relIdx].push_back(numbered(prefixes[relIdx], at));
      wide[(relIdx + 1) % 3].push_back(numbered(prefixes[relIdx], at));
    }
  }
  EXPECT_EQ(coreOf(wide), Names{});
}

TEST(CycleCheck, ChainIntoATriangleListedFromItsFarEndWalksEachValueOnce) {
  // R(a, b), S(b, c) lead into the triangle T(c, d), U(d, e), V(e, c), where
  // few tuples of T close a triangle. Listed R, U, T, V, S, U's candidates
  // are pruned through T and V for every tuple of R, from its b through
  // S's c: the same walk around the triangle for every R tuple reaching
  // that c. T's tuples closing no triangle are dropped first; then R's
  // tuples leading to none of the rest are dropped by the reduction.
  const std::size_t n = 3000;
  ChainIntoTriangle made;
  makeChainIntoTriangle(made, n, 1000, 11);
  const Built& built = made.built;
  const auto& [r, s, t, u, v] = std::tie(made.r, made.s, made.t, made.u, made.v);
  // The rows, counted: paths into each c, times the triangles on it.
  std::map<std::size_t, std::size_t> rPerB, pathsTo, triangles;
  for (const auto& tuple : r) ++rPerB[tuple[1]];
  for (const auto& tuple : s) pathsTo[tuple[1]] += rPerB[tuple[0]];
  std::set<std::size_t> closing;  // tuples of T closing a triangle
  for (std::size_t at = 0; at < n; ++at) {
    for (const auto& uTuple : u) {
      if (uTuple[0] != t[at][1]) continue;
      for (const auto& vTuple : v) {
        if (vTuple[0] == uTuple[1] && vTuple[1] == t[at][0]) {
          ++triangles[t[at][0]];
          closing.insert(at);
        }
      }
    }
  }
  std::size_t rows = 0;
  for (const auto& [c, count] : triangles) rows += pathsTo[c] * count;
  ASSERT_GT(rows, 0u);
  ASSERT_LT(closing.size() * 8, n);

  Operands farEnd, cycleFirst;
  selectOperands({"R", "U", "T", "V", "S"}, built.relations, farEnd);
  selectOperands({"T", "U", "R", "V", "S"}, built.relations, cycleFirst);
  JoinStats stats, firstStats;
  const std::string text = result(farEnd, stats, 2);
  result(cycleFirst, firstStats);
  EXPECT_EQ(stats.rows, rows);
  EXPECT_EQ(firstStats.rows, rows);
  // An operand of the triangle is checked whole, and most of its tuples
  // close no triangle; listed from the triangle, the outermost operand is
  // in it and nothing is checked.
  EXPECT_GT(stats.cycleChecked, n / 2);
  EXPECT_GT(4 * stats.cycleDropped, 3 * stats.cycleChecked);
  EXPECT_EQ(firstStats.cycleChecked, 0u);
  // The walks: about one per tuple of T around the triangle, not one per
  // tuple of R, and no more than listed from the triangle. Then the
  // reduction, done again, leaves few tuples of R to enumerate.
  EXPECT_LT(stats.candidateSteps, 2 * firstStats.candidateSteps + 4 * n);
  EXPECT_LT(stats.candidateVisits, n / 4);
  // The same bytes on one thread.
  JoinStats oneThread;
  EXPECT_EQ(result(farEnd, oneThread, 1), text);

  // Listed T, R, U, V, S, R's candidates are pruned through S alone, and
  // U's and V's are what closes T's triangle: the outermost tuples are
  // checked around the triangle first, each once, and few are enumerated.
  Operands acrossFromR;
  selectOperands({"T", "R", "U", "V", "S"}, built.relations, acrossFromR);
  JoinStats acrossStats;
  result(acrossFromR, acrossStats, 2);
  EXPECT_EQ(acrossStats.rows, rows);
  // The tuples of T the reduction left, all but those closing a
  // triangle dropped.
  EXPECT_GT(acrossStats.cycleChecked, n / 2);
  EXPECT_GE(acrossStats.cycleDropped + closing.size(), acrossStats.cycleChecked);
  EXPECT_LT(acrossStats.candidateVisits, n / 4);
}

// Relations of two attributes: `count` pairs of values below `values`
// each, then `copies` of its planted pair.
using PairRelations = std::vector<std::pair<std::string, std::vector<std::string>>>;
void addPairs(Built& built, const PairRelations& relations,
              const std::vector<std::array<std::size_t, 2>>& planted, std::size_t count,
              std::size_t values, std::size_t copies, Rng& rng) {
  for (std::size_t relIdx = 0; relIdx < relations.size(); ++relIdx) {
    std::vector<std::vector<std::size_t>> tuples;
    for (std::size_t at = 0; at < count; ++at) {
      tuples.push_back({rng.below(values), rng.below(values)});
    }
    for (std::size_t copy = 0; copy < copies; ++copy) {
      tuples.push_back({planted[relIdx][0], planted[relIdx][1]});
    }
    add(built, relations[relIdx].first, relations[relIdx].second, tuples);
  }
}

TEST(CycleCheck, BowtieListedFromBothTrianglesChecksTheFarOne) {
  // Two triangles sharing x, A(x, y), B(y, z), C(z, x) and D(x, p),
  // E(p, q), F(q, x), listed B, E, ...: E shares no variable with B, so
  // its candidates are the same for every B tuple, pruned around its own
  // triangle through x that nothing binds yet. Its triangle is checked
  // first, tuple by tuple through D and F, so that only E tuples closing
  // it meet the B tuples.
  const std::size_t n = 2000;
  Rng rng(13);
  Built bowtie;
  // One bowtie planted on x = 5000, beyond the random values.
  addPairs(bowtie,
           {{"A", {"x", "y"}},
            {"B", {"y", "z"}},
            {"C", {"z", "x"}},
            {"D", {"x", "p"}},
            {"E", {"p", "q"}},
            {"F", {"q", "x"}}},
           {{5000, 5001}, {5001, 5002}, {5002, 5000}, {5000, 5003}, {5003, 5004}, {5004, 5000}}, n,
           1000, 1, rng);
  Operands natural, across;
  selectOperands({"A", "B", "C", "D", "E", "F"}, bowtie.relations, natural);
  selectOperands({"B", "E", "A", "D", "C", "F"}, bowtie.relations, across);
  JoinStats naturalStats, acrossStats;
  result(natural, naturalStats);
  result(across, acrossStats);
  EXPECT_GT(naturalStats.rows, 0u);
  EXPECT_EQ(acrossStats.rows, naturalStats.rows);
  EXPECT_GT(acrossStats.cycleChecked, n / 4);
  // Without the check, some 7 times the steps of the natural order.
  EXPECT_LT(acrossStats.candidateSteps, 4 * naturalStats.candidateSteps);
}

TEST(CycleCheck, NothingIsCheckedWhereItWouldNotPay) {
  // The triangle over 40 values of each variable, 600 tuples each: most
  // tuples close one, and dropping the others would not pay for the walks
  // around it; listed from R's far end or from the triangle across from R.
  ChainIntoTriangle made;
  makeChainIntoTriangle(made, 600, 40, 3);
  for (const JoinList& order :
       {JoinList{"R", "U", "T", "V", "S"}, JoinList{"T", "R", "U", "V", "S"}}) {
    Operands operands;
    selectOperands(order, made.built.relations, operands);
    JoinStats stats;
    result(operands, stats, 2);
    EXPECT_GT(stats.rows, 0u);
    EXPECT_EQ(stats.cycleChecked, 0u) << order[0];
  }

  // A clique of four listed U, T, ...: T shares no variable with U, but its
  // tree holds every other relation, each anchored on U's values, so its
  // pruning already checks each U tuple around the clique.
  Rng rng(31);
  Built clique;
  // Few cliques over 300 values, so that a check would be made were it
  // judged by the sample alone; one planted three times, on 1000 to 1003.
  addPairs(clique,
           {{"R", {"a", "b"}},
            {"S", {"a", "c"}},
            {"T", {"a", "d"}},
            {"U", {"b", "c"}},
            {"V", {"b", "d"}},
            {"W", {"c", "d"}}},
           {{1000, 1001}, {1000, 1002}, {1000, 1003}, {1001, 1002}, {1001, 1003}, {1002, 1003}},
           1500, 300, 3, rng);
  Operands listed, across;
  selectOperands({"R", "S", "T", "U", "V", "W"}, clique.relations, listed);
  selectOperands({"U", "T", "R", "S", "V", "W"}, clique.relations, across);
  JoinStats listedStats, acrossStats;
  result(listed, listedStats);
  result(across, acrossStats);
  EXPECT_GT(listedStats.rows, 0u);
  EXPECT_EQ(acrossStats.rows, listedStats.rows);
  EXPECT_EQ(acrossStats.cycleChecked, 0u);
}

TEST(CycleCheck, MatchesNestedLoopOnATriangleWithARelationHangingFromIt) {
  // R(a, c) hangs from the triangle T(c, d), U(d, e), V(e, c), listed
  // first or anywhere, the others in random orders, some listed twice. Values of few
  // ids, a few triangles planted, some tuples short or long.
  Rng rng(5);
  std::size_t checked = 0, dropped = 0, rowsSeen = 0;
  for (int database = 0; database < 300; ++database) {
    Built built;
    const std::size_t domain = 36 + rng.below(12);
    auto pairs = [&](std::size_t count) {
      std::vector<std::vector<std::size_t>> tuples;
      for (std::size_t at = 0; at < count; ++at) {
        tuples.push_back({rng.below(domain), rng.below(domain)});
        if (rng.below(16) == 0) tuples.back().pop_back();
        if (rng.below(16) == 0) tuples.back().push_back(rng.below(domain));
      }
      return tuples;
    };
    std::vector<std::vector<std::size_t>> r = pairs(30), t = pairs(80), u = pairs(80),
                                          v = pairs(80);
    for (std::size_t planted = rng.below(3); planted > 0; --planted) {
      const std::size_t c = rng.below(domain), d = rng.below(domain), e = rng.below(domain);
      t.push_back({c, d});
      u.push_back({d, e});
      v.push_back({e, c});
      r.push_back({rng.below(domain), c});
    }
    add(built, "R", {"a", "c"}, r);
    add(built, "T", {"c", "d"}, t);
    add(built, "U", {"d", "e"}, u);
    add(built, "V", {"e", "c"}, v);
    // R first, or half the time anywhere: a member of the triangle first
    // has its own tuples checked around it.
    JoinList joinList{"T", "U", "V"};
    const bool outside = rng.below(2) == 0;
    if (!outside) joinList.push_back("R");
    for (std::size_t at = joinList.size(); at > 1; --at) {
      std::swap(joinList[at - 1], joinList[rng.below(at)]);
    }
    if (rng.below(4) == 0) joinList.push_back(joinList[rng.below(joinList.size())]);
    if (outside) joinList.insert(joinList.begin(), "R");
    Operands operands;
    selectOperands(joinList, built.relations, operands);
    const std::string expected = test::referenceJoinResult(operands);
    for (const unsigned threads : {1u, 2u, 7u}) {
      JoinStats stats;
      ASSERT_TRUE(test::sameText(result(operands, stats, threads), expected))
          << threads << " threads, database " << database << ":\n"
          << test::describe(joinList, built.relations);
      if (threads == 1 && outside) {
        checked += stats.cycleChecked > 0 ? 1 : 0;
        dropped += stats.cycleDropped;
        rowsSeen += stats.rows;
      }
    }
  }
  // A good share of the databases listed R first have an operand checked
  // (the others' samples find too many tuples closing a triangle), and
  // there are some rows.
  EXPECT_GT(checked, 40u);
  EXPECT_GT(dropped, 1000u);
  EXPECT_GT(rowsSeen, 100u);
}

}  // namespace
}  // namespace natjoin
