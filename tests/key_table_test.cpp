// Keys of value ids: the hash table and the index built on it, also when
// every key hashes alike, so that only the full comparison tells keys apart.
#include "join/key_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "join/classes.h"
#include "join/columns.h"
#include "join/id_index.h"
#include "join/join_tree.h"
#include "join/reduce.h"
#include "join/stats.h"
#include "test_util.h"

namespace natjoin {
namespace {

std::uint64_t collidingHash(const std::uint32_t* key, std::size_t width) {
  return width == 0 ? 0 : key[0] % 3;  // three buckets, same tag
}

TEST(KeyTable, NumbersKeysInOrderOfFirstInsertAndFindsThem) {
  for (const KeyTable::HashFn hash : {&hashIds, &collidingHash}) {
    KeyTable table(2, hash);
    std::vector<std::uint32_t> keys;
    for (std::uint32_t a = 0; a < 40; ++a) {
      for (std::uint32_t b = 0; b < 5; ++b) {
        const std::uint32_t key[] = {a, b};
        EXPECT_EQ(table.insert(key), a * 5 + b);
      }
    }
    EXPECT_EQ(table.size(), 200u);
    for (std::uint32_t a = 0; a < 40; ++a) {
      for (std::uint32_t b = 0; b < 5; ++b) {
        const std::uint32_t key[] = {a, b};
        EXPECT_EQ(table.insert(key), a * 5 + b);  // already there
        EXPECT_EQ(table.find(key), a * 5 + b);
        EXPECT_EQ(table.key(a * 5 + b)[1], b);
      }
    }
    const std::uint32_t missing[] = {3, 7};
    EXPECT_FALSE(table.contains(missing));
    table.clear();
    const std::uint32_t first[] = {0, 0};
    EXPECT_FALSE(table.contains(first));
    EXPECT_EQ(table.insert(missing), 0u);
  }
}

TEST(KeyTable, EmptyKeysAreAllOneKey) {
  KeyTable table(0);
  EXPECT_EQ(table.insert(nullptr), 0u);
  EXPECT_EQ(table.insert(nullptr), 0u);
  EXPECT_EQ(table.size(), 1u);
}

TEST(KeySet, KeepsKeysInOrderAddedAcrossBitmapTableAndClearing) {
  // One-id keys go to the bitmap until an id too large for it comes; keys
  // of two ids always go to the table. Either way the set numbers its keys
  // in the order added and forgets them all when cleared.
  constexpr std::uint32_t kLarge = KeySet::kMaxBitmapIds;
  for (const std::size_t width : {1u, 2u}) {
    KeySet set(width);
    for (int round = 0; round < 3; ++round) {
      std::vector<std::uint32_t> added = {70, 3, 64, 0, 129};
      if (round == 1) added.insert(added.begin() + 2, kLarge + 5);  // to the table mid-way
      std::vector<std::uint32_t> key(width, 9);
      for (const std::uint32_t id : added) {
        key[0] = id;
        EXPECT_TRUE(set.insert(key.data())) << id;
        EXPECT_FALSE(set.insert(key.data())) << id;
      }
      ASSERT_EQ(set.size(), added.size());
      for (std::uint32_t entry = 0; entry < added.size(); ++entry) {
        EXPECT_EQ(set.key(entry)[0], added[entry]);
        key[0] = added[entry];
        EXPECT_TRUE(set.contains(key.data()));
      }
      for (const std::uint32_t absent : {1u, 63u, 65u, 128u, 130u, 100000u, kLarge + 6}) {
        key[0] = absent;
        EXPECT_FALSE(set.contains(key.data())) << absent;
      }
      set.clear();
      EXPECT_EQ(set.size(), 0u);
      for (const std::uint32_t id : added) {
        key[0] = id;
        EXPECT_FALSE(set.contains(key.data())) << "round " << round << ", " << id;
      }
    }
  }
}

TEST(IdIndex, GroupsTuplesByKeyInAscendingOrderDespiteCollisions) {
  // Small domains group keys directly; huge ones hash the first id and sort
  // by the rest; a small first domain with huge others groups the first id
  // directly and sorts by the rest.
  const std::vector<std::vector<std::uint32_t>> domainSets = {
      {4, 3, 2}, {1u << 30, 1u << 30, 1u << 30}, {4, 1u << 30, 1u << 30}};
  for (const auto& domains : domainSets) {
    EncodedOperand operand;
    operand.width = 3;
    operand.domain = domains.data();
    // Tuple t holds (t % 4, t % 3, t % 2), stored in reverse key order so
    // that sorting matters; tuples 5 and 9 are not alive.
    for (std::uint32_t tuple = 0; tuple < 24; ++tuple) {
      operand.ids.push_back(tuple % 4);
      operand.ids.push_back(tuple % 3);
      operand.ids.push_back(tuple % 2);
      if (tuple != 5 && tuple != 9) operand.alive.push_back(tuple);
    }
    auto found = [](const IdIndex& index, std::vector<std::uint32_t> key) {
      const auto tuples = index.lookup(key.data());
      return std::vector<std::uint32_t>(tuples.begin(), tuples.end());
    };
    using Tuples = std::vector<std::uint32_t>;
    const IdIndex three(operand, {0, 1, 2}, &collidingHash);
    EXPECT_EQ(found(three, {1, 2, 1}), Tuples({17}));  // 5 is dead
    EXPECT_EQ(found(three, {0, 0, 0}), Tuples({0, 12}));
    EXPECT_EQ(found(three, {0, 0, 1}), Tuples());
    EXPECT_EQ(found(three, {3, 2, 1}), Tuples({11, 23}));
    const IdIndex two(operand, {1, 0}, &collidingHash);
    EXPECT_EQ(found(two, {1, 1}), Tuples({1, 13}));
    EXPECT_EQ(found(two, {2, 3}), Tuples({11, 23}));
    const IdIndex second(operand, {1}, &collidingHash);
    EXPECT_EQ(found(second, {0}), Tuples({0, 3, 6, 12, 15, 18, 21}));
    EXPECT_EQ(found(second, {7}), Tuples());
    const IdIndex all(operand, {});
    EXPECT_EQ(all.lookup(nullptr).size(), 22u);
    // Ids carried beside the members are those of each member's row.
    const IdIndex carrying(operand, {1}, &collidingHash, {2, 0});
    for (std::uint32_t key = 0; key < 3; ++key) {
      const auto tuples = carrying.lookup(&key);
      const std::size_t alive[] = {7, 8, 7};  // tuples 9 and 5 are dead
      ASSERT_EQ(tuples.size(), alive[key]);
      const std::uint32_t* carried = carrying.carried(tuples);
      for (std::size_t at = 0; at < tuples.size(); ++at) {
        EXPECT_EQ(carried[2 * at], tuples[at] % 2) << key << ", " << at;
        EXPECT_EQ(carried[2 * at + 1], tuples[at] % 4) << key << ", " << at;
      }
    }
    // Every key of ids 0 to 4 (some beyond a slot's values), against the
    // alive tuples that hold it: the ends of each group and the gaps in it.
    for (std::uint32_t key = 0; key < 125; ++key) {
      const std::vector<std::uint32_t> ids = {key % 5, key / 5 % 5, key / 25};
      Tuples expected;
      for (const std::uint32_t tuple : operand.alive) {
        if (tuple % 4 == ids[0] && tuple % 3 == ids[1] && tuple % 2 == ids[2]) {
          expected.push_back(tuple);
        }
      }
      EXPECT_EQ(found(three, ids), expected) << ids[0] << ids[1] << ids[2];
    }
  }
}

TEST(IdIndex, FindsTheRestOfAKeyInGroupsSmallAndLarge) {
  // Keys of two ids from huge domains: grouped by the first, searched by
  // the second, by counting in a small group and by halving in a large one.
  // Group g has 7g members, with second ids repeating and missing.
  const std::vector<std::uint32_t> domains = {1u << 30, 1u << 30};
  EncodedOperand operand;
  operand.width = 2;
  operand.domain = domains.data();
  std::uint32_t tuple = 0;
  for (std::uint32_t round = 0; round < 70; ++round) {
    for (std::uint32_t group = 0; group < 11; ++group) {
      if (round >= 7 * group) continue;
      operand.ids.push_back(group);
      operand.ids.push_back((round * 5 + group) % 13 * 2);  // even ids only
      if (tuple % 17 != 3) operand.alive.push_back(tuple);
      ++tuple;
    }
  }
  const IdIndex index(operand, {0, 1});
  for (std::uint32_t group = 0; group < 12; ++group) {
    for (std::uint32_t second = 0; second < 28; ++second) {
      std::vector<std::uint32_t> expected;
      for (const std::uint32_t alive : operand.alive) {
        if (operand.id(alive, 0) == group && operand.id(alive, 1) == second) {
          expected.push_back(alive);
        }
      }
      const std::uint32_t key[] = {group, second};
      const auto found = index.lookup(key);
      EXPECT_EQ(std::vector<std::uint32_t>(found.begin(), found.end()), expected)
          << group << ", " << second;
    }
  }
}

TEST(IdIndex, IsTheSameBuiltOnAnyNumberOfThreads) {
  // Large enough to be built on several threads, with few groups (slot 0)
  // and with many (slot 3, which the threads build a range of groups each):
  // groups, members, their order, the ids carried beside them and the rest
  // of the key sorted within groups must not depend on how many threads
  // built them.
  const std::vector<std::uint32_t> domains = {5000, 1u << 30, 3, 90'000};
  EncodedOperand operand;
  operand.width = 4;
  operand.domain = domains.data();
  for (std::uint32_t tuple = 0; tuple < 150'000; ++tuple) {
    operand.ids.push_back(tuple * 7919 % 5000);
    operand.ids.push_back(tuple % 13 * 1000);
    operand.ids.push_back(tuple % 3);
    operand.ids.push_back(tuple * 40'503 % 90'000);
    if (tuple % 11 != 4) operand.alive.push_back(tuple);
  }
  // Whether both indexes find the same members and carried ids for the key
  // `tuple` holds, and some.
  auto sameFound = [&](const IdIndex& one, const IdIndex& many, std::uint32_t tuple) {
    std::uint32_t key[2] = {};
    for (std::size_t keyIdx = 0; keyIdx < one.slots().size(); ++keyIdx) {
      key[keyIdx] = operand.id(tuple, one.slots()[keyIdx]);
    }
    const auto expected = one.lookup(key);
    const auto found = many.lookup(key);
    const std::size_t width = one.carriedSlots().size();
    return !expected.empty() &&
           std::equal(found.begin(), found.end(), expected.begin(), expected.end()) &&
           std::equal(many.carried(found), many.carried(found) + found.size() * width,
                      one.carried(expected));
  };
  for (const auto& slots : {std::vector<std::uint32_t>{0}, std::vector<std::uint32_t>{0, 1},
                            std::vector<std::uint32_t>{3}, std::vector<std::uint32_t>{3, 1}}) {
    const IdIndex one(operand, slots, hashIds, {2, 1}, 1);
    for (const unsigned threads : {2u, 7u}) {
      const IdIndex many(operand, slots, hashIds, {2, 1}, threads);
      // Every key of slot 3, whose groups are small: a tuple counted or
      // placed by two ranges is in one group only.
      const std::size_t step = slots.front() == 3 ? 1 : 37;
      for (std::size_t at = 0; at < operand.alive.size(); at += step) {
        const std::uint32_t tuple = operand.alive[at];
        ASSERT_TRUE(sameFound(one, many, tuple))
            << threads << " threads, slots " << slots.front() << " of " << slots.size()
            << ", the key of tuple " << tuple;
      }
    }
  }
  // The members of a group are the alive tuples holding its key, ascending.
  for (const std::uint32_t slot : {0u, 3u}) {
    const IdIndex many(operand, {slot}, hashIds, {}, 2);
    const std::uint32_t key = 1234;
    std::vector<std::uint32_t> expected;
    for (const std::uint32_t tuple : operand.alive) {
      if (operand.id(tuple, slot) == key) expected.push_back(tuple);
    }
    const auto found = many.lookup(&key);
    EXPECT_EQ(std::vector<std::uint32_t>(found.begin(), found.end()), expected) << slot;
  }
}

std::uint64_t collidingTextHash(std::string_view text) { return text.size() % 2; }

// GCC 12 warns wrongly (-Wrestrict) about "literal" + std::string at -O3.
std::string value(int number) {
  std::string text("v");
  text += std::to_string(number);
  return text;
}

TEST(Dictionary, EqualTextsShareAnIdAndOthersDoNotDespiteCollisions) {
  for (const TextHashFn hash : {&hashText, &collidingTextHash}) {
    test::RelationMaker maker;
    Relations relations;
    std::vector<test::Tuple> tTuples, rTuples, sTuples;
    // The outermost operand is split apart: a value no later operand has
    // (i >= 50) kills its tuple, and so do two values of a.
    for (int i = 0; i < 60; ++i) {
      tTuples.push_back({value(i), value(i % 3), i % 7 == 0 ? value(1000 + i) : value(i)});
    }
    for (int i = 0; i < 50; ++i) rTuples.push_back({value(i), value(i % 25)});
    for (int i = 0; i < 50; ++i) sTuples.push_back({value(49 - i)});
    const Relation& t = maker.add(relations, "T", {"a", "b", "a"}, tTuples);
    // A name repeated within R: its values must agree.
    const Relation& r = maker.add(relations, "R", {"a", "a"}, rTuples);
    const Relation& s = maker.add(relations, "S", {"a"}, sTuples);
    const Operands operands{&t, &r, &s};
    const JoinClasses classes = findClasses(operands);
    const HiddenColumns hidden = hiddenColumnsOf(operands, classes);
    const EncodedJoin encoded = encodeOperands(operands, classes, hidden, hash);
    EXPECT_EQ(encoded.domainSize[0], 50u);
    // Tuples 0..24 of R agree with themselves; 25..49 hold two texts.
    EXPECT_EQ(encoded.operands[1].alive.size(), 25u);
    for (std::uint32_t i = 0; i < 50; ++i) {
      EXPECT_EQ(encoded.operands[2].id(i, 0), encoded.operands[1].id(49 - i, 0));
      if (i > 0) {
        EXPECT_NE(encoded.operands[2].id(i, 0), encoded.operands[2].id(i - 1, 0));
      }
    }
    EncodedOperand chunk;
    TupleCursor cursor(t, 0);
    encodeChunk(t, classes.operands[0], hidden[0], encoded, cursor, 60, chunk);
    std::vector<std::uint32_t> alive;
    for (std::uint32_t i = 0; i < 50; ++i) {
      if (i % 7 != 0) alive.push_back(i);
    }
    EXPECT_EQ(std::vector<std::uint32_t>(chunk.alive.begin(), chunk.alive.end()), alive);
    for (const std::uint32_t i : alive) {
      EXPECT_EQ(chunk.id(i, 0), encoded.operands[2].id(49 - i, 0));
    }
  }
}

TEST(Dictionary, GrowingKeepsEveryIdWithTextsKeptAsOffsetsOrAsPointers) {
  // Values as stored tuple text has them: each ended by "," or "\n".
  std::string text;
  std::vector<std::pair<std::size_t, std::size_t>> places;  // (offset, size)
  // Values of up to seven bytes are their own keys; longer ones are read
  // where they lie.
  constexpr int generated = 20000;
  for (int number = 0; number < generated; ++number) {
    std::string v = value(number % 5000) + (number % 3 == 0 ? "x" : "");
    if (number % 4 < 2) v += "-longer";
    places.emplace_back(text.size(), v.size());
    (text += v) += number % 2 == 0 ? ',' : '\n';
  }
  // Every short length, and values differing in one byte only: first,
  // middle or last.
  for (const std::string_view v :
       {"",        "a",       "b",       "ab",       "ba",       "abc",     "axc",
        "abd",     "abcd",    "abce",    "abcde",    "abxde",    "abcdef",  "xbcdef",
        "abcdefg", "abcdefh", "abcxefg", "abcdefgh", "abcdefgi", "bbcdefgh"}) {
    places.emplace_back(text.size(), v.size());
    (text += v) += ',';
  }
  // Eight bytes are their own key unless the last could be read as a
  // short value's length or as the mark of a long value.
  for (const char last : {'\0', '\x07', '\x08', '\xfe', '\xff'}) {
    places.emplace_back(text.size(), 8);
    (text += "abcdefg") += last;
    text += ',';
  }
  // Texts 4 GiB apart or more are kept as pointers: claiming so forces it.
  for (const std::uint64_t span : {std::uint64_t{text.size()}, std::uint64_t{1} << 33}) {
    for (const TextHashFn hash : {&hashText, &collidingTextHash}) {
      if (hash == &collidingTextHash && span == text.size()) continue;  // covered above
      Dictionary dictionary(hash);
      dictionary.reserve(text.data(), span);
      std::map<std::string_view, std::uint32_t> expected;
      for (std::size_t at = 0; at < places.size(); ++at) {
        // Where every value collides, each lookup compares with all before
        // it: a few thousand values grow the table as often.
        if (hash == &collidingTextHash && at >= 3000 && at < std::size_t{generated}) continue;
        const auto [offset, size] = places[at];
        const std::string_view v(text.data() + offset, size);
        const auto [entry, added] =
            expected.emplace(v, static_cast<std::uint32_t>(expected.size()));
        ASSERT_EQ(dictionary.intern(v, hash(v)), entry->second) << v << " span " << span;
      }
      EXPECT_EQ(dictionary.size(), expected.size());
      for (const auto& [v, id] : expected) {
        ASSERT_EQ(dictionary.find(v, hash(v)), id) << v;
      }
      std::vector<std::string> texts;
      dictionary.forEachValue([&](std::uint32_t id, std::string_view v) {
        EXPECT_EQ(id, texts.size());
        texts.emplace_back(v);
      });
      for (const auto& [v, id] : expected) ASSERT_EQ(texts.at(id), v) << id;
      for (const std::string_view missing :
           {"v5000", "v1y", "c", "v", "v12x0", "abcdefi", "abcdefgj", "v1-longe", "v1-longerx",
            "v5000-longer", "abcdefg\x01", "abcdefg\x80"}) {
        EXPECT_EQ(dictionary.find(missing, hash(missing)), Dictionary::kMissing) << missing;
      }
    }
  }
}

TEST(Dictionary, GrowingALargeTableGivesBackOnlyWhatItHasMoved) {
  // Enough values for the table to grow in steps of many pages, each step
  // giving back the old table as it is read.
  constexpr int kValues = 400000;
  std::string text;
  std::vector<std::size_t> offsets;
  for (int number = 0; number < kValues; ++number) {
    offsets.push_back(text.size());
    (text += value(number)) += '\n';
  }
  Dictionary dictionary;
  dictionary.reserve(text.data(), text.size());
  auto at = [&](int number) {
    const std::size_t offset = offsets[static_cast<std::size_t>(number)];
    return std::string_view(text).substr(offset, text.find('\n', offset) - offset);
  };
  for (int number = 0; number < kValues; ++number) {
    ASSERT_EQ(dictionary.intern(at(number), hashText(at(number))),
              static_cast<std::uint32_t>(number));
  }
  for (int number = 0; number < kValues; ++number) {
    ASSERT_EQ(dictionary.find(at(number), hashText(at(number))),
              static_cast<std::uint32_t>(number));
  }
}

TEST(Reduction, KeysOfSeveralIdsLeaveExactlyTheTuplesInSomeRow) {
  // S, T and U have a and b, so their tuples are in some row exactly when
  // their pair of values is in all three. R has both too, and is filtered
  // by the pairs all others hold, or only a, which all of them hold, and
  // the other three are reduced among themselves. Over few values a key is
  // a place in a bitmap of all pairs; over many, an entry of a table (R's
  // filter then keeps the pairs' hashes, and lets a few others through).
  using Pair = std::pair<int, int>;
  for (const bool outerHasB : {true, false}) {
    for (const int values : {12, 3000}) {
      std::mt19937 random(static_cast<unsigned>(values));
      std::uniform_int_distribution<int> pick(0, values - 1);
      std::vector<std::vector<Pair>> pairs(4);
      for (std::vector<Pair>& operand : pairs) {
        for (int at = 0; at < 400; ++at) operand.emplace_back(pick(random), pick(random));
        for (int at = 0; at < 10; ++at) operand.emplace_back(at, (at * 7) % values);  // in all
      }
      if (!outerHasB) {
        pairs[0].clear();
        for (int a = 0; a < values; ++a) pairs[0].emplace_back(a, 0);
      }
      std::set<Pair> inner(pairs[1].begin(), pairs[1].end());
      for (std::size_t operandIdx = 2; operandIdx < 4; ++operandIdx) {
        const std::set<Pair> held(pairs[operandIdx].begin(), pairs[operandIdx].end());
        std::erase_if(inner, [&](const Pair& pair) { return held.count(pair) == 0; });
      }
      test::RelationMaker maker;
      Relations relations;
      Operands operands;
      for (std::size_t operandIdx = 0; operandIdx < 4; ++operandIdx) {
        std::vector<test::Tuple> tuples;
        for (const auto& [a, b] : pairs[operandIdx]) {
          if (operandIdx == 0 && !outerHasB) {
            tuples.push_back({value(a), value(-1)});
          } else {
            tuples.push_back({value(a), value(b), value(-1)});
          }
        }
        const std::string name(1, "RSTU"[operandIdx]);
        const std::vector<std::string> attributes = operandIdx == 0 && !outerHasB
                                                        ? std::vector<std::string>{"a", name}
                                                        : std::vector<std::string>{"a", "b", name};
        operands.push_back(&maker.add(relations, name, attributes, tuples));
      }
      const JoinClasses classes = findClasses(operands);
      const HiddenColumns hidden = hiddenColumnsOf(operands, classes);
      EncodedJoin encoded = encodeOperands(operands, classes, hidden);
      const std::vector<std::uint32_t> all{0, 1, 2, 3};
      const JoinForest forest = buildJoinForest(all, classes, [](std::uint32_t) { return true; });
      ASSERT_TRUE(forest.acyclic);
      JoinStats stats;
      ASSERT_TRUE(reduceOperands(encoded, classes, forest, stats));
      const OuterFilter filter = filterForOuter(encoded, classes, forest);
      EncodedOperand chunk;
      TupleCursor cursor(*operands[0], 0);
      encodeChunk(*operands[0], classes.operands[0], hidden[0], encoded, cursor,
                  static_cast<std::uint32_t>(pairs[0].size()), chunk);
      std::vector<std::uint32_t> key;
      filter.apply(chunk, key);
      const std::size_t first = outerHasB ? 0 : 1;  // the operands checked
      const std::size_t last = outerHasB ? 0 : 3;
      for (std::size_t operandIdx = first; operandIdx <= last; ++operandIdx) {
        const EncodedOperand& operand = operandIdx == 0 ? chunk : encoded.operands[operandIdx];
        std::vector<std::uint32_t> kept;
        for (std::uint32_t tuple = 0; tuple < pairs[operandIdx].size(); ++tuple) {
          const Pair& pair = pairs[operandIdx][tuple];
          if (inner.count(pair) != 0) kept.push_back(tuple);
        }
        const std::vector<std::uint32_t> alive(operand.alive.begin(), operand.alive.end());
        if (operandIdx == 0 && values > 12) {
          // Checked by the pairs' hashes: a few others may pass too.
          EXPECT_TRUE(std::includes(alive.begin(), alive.end(), kept.begin(), kept.end()))
              << values << " values";
          continue;
        }
        EXPECT_EQ(alive, kept) << "operand " << operandIdx << ", " << values << " values";
      }
    }
  }
}

// The operands encoded and reduced, on `threads` threads, along a join
// forest of all of them; `reduced` tells whether every operand kept a tuple.
struct Reduced {
  JoinClasses classes;
  EncodedJoin encoded;
  JoinForest forest;
  JoinStats stats;
  bool reduced = false;

  // The alive tuples of `operandIdx`.
  std::vector<std::uint32_t> alive(std::size_t operandIdx) const {
    const SmallArray& kept = encoded.operands[operandIdx].alive;
    return {kept.begin(), kept.end()};
  }
};

Reduced reduce(const Operands& operands, unsigned threads = 1) {
  Reduced result;
  result.classes = findClasses(operands);
  const HiddenColumns hidden = hiddenColumnsOf(operands, result.classes);
  result.encoded = encodeOperands(operands, result.classes, hidden);
  std::vector<std::uint32_t> all(operands.size());
  for (std::uint32_t operandIdx = 0; operandIdx < all.size(); ++operandIdx) {
    all[operandIdx] = operandIdx;
  }
  result.forest = buildJoinForest(all, result.classes, [](std::uint32_t) { return true; });
  result.reduced =
      reduceOperands(result.encoded, result.classes, result.forest, result.stats, threads);
  return result;
}

TEST(Reduction, ASourceHoldingEveryKeyEndsItsSemiJoinEarly) {
  // The chain O(a), P(a, k), Q(k, m), W(m), 20,000 tuples each but O's,
  // with m = k % 10 in Q. Where W holds every m, every source holds every
  // key of its variable once a few thousand of its tuples are read, and no
  // target needs filtering. Where W lacks m = 3, Q loses the tuples with
  // it, so Q lacks every k ending in 3, and P loses those too.
  constexpr int kTuples = 20000;
  for (const bool lacksOne : {false, true}) {
    std::vector<test::Tuple> o, p, q, w;
    for (int at = 0; at < 5; ++at) o.push_back({value(at)});
    for (int at = 0; at < kTuples; ++at) {
      p.push_back({value(at % 5), value(at % 100)});
      q.push_back({value(at % 100), value(at % 10)});
      w.push_back({value(lacksOne && at % 10 == 3 ? 4 : at % 10)});
    }
    test::RelationMaker maker;
    Relations relations;
    Operands operands{
        &maker.add(relations, "O", {"a"}, o), &maker.add(relations, "P", {"a", "k"}, p),
        &maker.add(relations, "Q", {"k", "m"}, q), &maker.add(relations, "W", {"m"}, w)};
    const Reduced reduced = reduce(operands);
    ASSERT_TRUE(reduced.reduced);
    std::vector<std::uint32_t> pKept, qKept, wKept;
    for (std::uint32_t at = 0; at < kTuples; ++at) {
      if (!lacksOne || at % 10 != 3) pKept.push_back(at);
      if (!lacksOne || at % 10 != 3) qKept.push_back(at);
      wKept.push_back(at);
    }
    EXPECT_EQ(reduced.alive(1), pKept) << lacksOne;
    EXPECT_EQ(reduced.alive(2), qKept) << lacksOne;
    EXPECT_EQ(reduced.alive(3), wKept) << lacksOne;
    // Four semi-joins: each reads 4,096 source tuples where the source
    // holds every key; reading all of both would take 160,000 steps.
    if (!lacksOne) {
      EXPECT_LE(reduced.stats.reduceSteps, 4u * 4096);
    }
  }
}

TEST(Reduction, LargeSemiJoinsKeepTheSameTuplesOnTwoThreads) {
  // The chain O(a), P(a, k), Q(k, m), W(m) of 300,000 tuples each but O's,
  // large enough for two threads to share each semi-join. Over many keys
  // some are missing on every side, so every target loses tuples in both
  // of its halves; over few, each source soon holds every key, and both
  // threads stop reading it.
  constexpr int kTuples = 300000;
  for (const int keys : {250000, 1000}) {
    std::mt19937 random(static_cast<unsigned>(keys));
    std::uniform_int_distribution<int> pick(0, keys - 1);
    std::vector<test::Tuple> o, p, q, w;
    for (int at = 0; at < 5; ++at) o.push_back({value(at)});
    for (int at = 0; at < kTuples; ++at) {
      p.push_back({value(at % 5), value(pick(random))});
      q.push_back({value(pick(random)), value(1000000 + pick(random))});
      w.push_back({value(1000000 + pick(random))});
    }
    test::RelationMaker maker;
    Relations relations;
    Operands operands{
        &maker.add(relations, "O", {"a"}, o), &maker.add(relations, "P", {"a", "k"}, p),
        &maker.add(relations, "Q", {"k", "m"}, q), &maker.add(relations, "W", {"m"}, w)};
    std::vector<std::vector<std::uint32_t>> alive[2];
    JoinStats stats[2];
    for (const unsigned threads : {1u, 2u}) {
      const Reduced reduced = reduce(operands, threads);
      ASSERT_TRUE(reduced.reduced);
      stats[threads - 1] = reduced.stats;
      for (std::size_t operandIdx = 1; operandIdx < 4; ++operandIdx) {
        alive[threads - 1].push_back(reduced.alive(operandIdx));
      }
    }
    EXPECT_EQ(alive[0], alive[1]) << keys << " keys";
    if (keys > 1000) {
      for (const auto& kept : alive[1]) {
        const auto firstHalf =
            std::lower_bound(kept.begin(), kept.end(), kTuples / 2) - kept.begin();
        EXPECT_LT(static_cast<std::size_t>(firstHalf), std::size_t{kTuples / 2});
        EXPECT_LT(kept.size() - static_cast<std::size_t>(firstHalf), std::size_t{kTuples / 2});
      }
    } else {
      // Each of the four sources: a few thousand tuples read per thread.
      EXPECT_LE(stats[1].reduceSteps, 4u * 2 * 16384);
    }
  }
}

TEST(Reduction, ACycleKeepsOnlyTheValuesEveryHolderOfTheirVariableHas) {
  // The triangle S(x, y), T(y, z), U(z, x) beside an outermost O: the
  // semi-joins along its join tree compare S with T on y and T with U on
  // z, but nothing compares S with U on x but the filter per variable.
  // The triangles are i = 0..49; from 50 on U pairs z_i with x_(i+1), so
  // U has every x but x_50, and S's tuple with it is in no row.
  constexpr int kCount = 100;
  std::vector<test::Tuple> o{{value(0)}}, sTuples, tTuples, uTuples;
  for (int at = 0; at < kCount; ++at) {
    sTuples.push_back({value(at), value(1000 + at)});
    tTuples.push_back({value(1000 + at), value(2000 + at)});
    uTuples.push_back({value(2000 + at), value(at < 50 ? at : (at + 1) % kCount)});
  }
  test::RelationMaker maker;
  Relations relations;
  Operands operands{&maker.add(relations, "O", {"o"}, o),
                    &maker.add(relations, "S", {"x", "y"}, sTuples),
                    &maker.add(relations, "T", {"y", "z"}, tTuples),
                    &maker.add(relations, "U", {"z", "x"}, uTuples)};
  const Reduced reduced = reduce(operands);
  ASSERT_FALSE(reduced.forest.acyclic);
  ASSERT_TRUE(reduced.reduced);
  const std::vector<std::uint32_t> alive = reduced.alive(1);
  const std::set<std::uint32_t> sAlive(alive.begin(), alive.end());
  for (std::uint32_t at = 0; at < 50; ++at) EXPECT_EQ(sAlive.count(at), 1u) << at;
  EXPECT_EQ(sAlive.count(50), 0u);
}

TEST(Reduction, ManyKeysOfSeveralIdsFilterTheOutermostOperandByTheirHashes) {
  // S and T hold 2,000 pairs of a and b out of 9 million: too many
  // combinations for a bitmap over them, so R's tuples are checked against
  // the pairs' hashes, 16 bits per pair. Every tuple of R in some row
  // passes; of the others, about one in sixteen.
  constexpr int values = 3000;
  std::mt19937 random(7);
  std::uniform_int_distribution<int> pick(0, values - 1);
  std::vector<std::pair<int, int>> held;
  for (int at = 0; at < 2000; ++at) held.emplace_back(pick(random), pick(random));
  std::vector<test::Tuple> r, st;
  std::set<std::pair<int, int>> inRows;
  for (int at = 0; at < 20000; ++at) {
    const auto pair = at % 10 == 0 ? held[static_cast<std::size_t>(at) % held.size()]
                                   : std::make_pair(pick(random), pick(random));
    r.push_back({value(pair.first), value(pair.second)});
  }
  for (const auto& [a, b] : held) {
    st.push_back({value(a), value(b)});
    inRows.emplace(a, b);
  }
  test::RelationMaker maker;
  Relations relations;
  const Operands operands{&maker.add(relations, "R", {"a", "b"}, r),
                          &maker.add(relations, "S", {"a", "b"}, st),
                          &maker.add(relations, "T", {"a", "b"}, st)};
  const JoinClasses classes = findClasses(operands);
  const HiddenColumns hidden = hiddenColumnsOf(operands, classes);
  EncodedJoin encoded = encodeOperands(operands, classes, hidden);
  const std::vector<std::uint32_t> all{0, 1, 2};
  const JoinForest forest = buildJoinForest(all, classes, [](std::uint32_t) { return true; });
  JoinStats stats;
  ASSERT_TRUE(reduceOperands(encoded, classes, forest, stats));
  const OuterFilter filter = filterForOuter(encoded, classes, forest);
  ASSERT_FALSE(filter.edges.empty());
  EncodedOperand chunk;
  TupleCursor cursor(*operands[0], 0);
  encodeChunk(*operands[0], classes.operands[0], hidden[0], encoded, cursor,
              static_cast<std::uint32_t>(r.size()), chunk);
  std::vector<std::uint32_t> key;
  filter.apply(chunk, key);
  const std::set<std::uint32_t> passed(chunk.alive.begin(), chunk.alive.end());
  std::size_t shouldPass = 0;
  std::size_t extra = 0;
  for (std::uint32_t tuple = 0; tuple < r.size(); ++tuple) {
    const bool inSomeRow =
        inRows.count({std::stoi(r[tuple][0].substr(1)), std::stoi(r[tuple][1].substr(1))}) != 0;
    if (inSomeRow) {
      ++shouldPass;
      EXPECT_EQ(passed.count(tuple), 1u) << tuple;
    } else if (passed.count(tuple) != 0) {
      ++extra;
    }
  }
  EXPECT_GE(shouldPass, 2000u);
  EXPECT_LT(extra, (r.size() - shouldPass) / 8);
}

}  // namespace
}  // namespace natjoin
