// Removal of dangling tuples: tuples that can be in no row of the join.
//
// Semi-joins along a join forest of all operands, from the leaves up and
// back down, leave of an acyclic join exactly the tuples that are in some
// row. For a cyclic join no sequence of semi-joins can promise that; the
// passes then repeat, together with a filter per variable (a value survives
// only if every operand having the variable still holds it), until nothing
// changes or a few rounds have passed. Removing less than possible never
// changes the result, only the work.
#ifndef NATJOIN_JOIN_REDUCE_H_
#define NATJOIN_JOIN_REDUCE_H_

#include <cstdint>
#include <span>
#include <vector>

#include "join/classes.h"
#include "join/columns.h"
#include "join/join_tree.h"
#include "join/key_table.h"

namespace natjoin {

struct JoinStats;

// Keys of several ids as places in a bitmap over every combination of the
// ids, where the combinations are few beside the tuples the keys come from:
// a bit test then stands for hashing a key into a table, and the bitmap
// costs less memory than the table would.
class KeyPlaces {
 public:
  // At most this many bits per tuple the keys come from.
  static constexpr std::uint64_t kBitsPerTuple = 64;

  KeyPlaces() = default;
  // Places for keys whose ids have the domain sizes `domains`, in this
  // order; none (empty()) where there are more than `most` combinations.
  KeyPlaces(std::span<const std::uint32_t> domains, std::uint64_t most);

  bool empty() const { return strides_.empty(); }
  std::uint64_t combinations() const { return combinations_; }
  // The place of the key whose ids are in `slots` of `row`.
  std::uint64_t of(const std::uint32_t* row, std::span<const std::uint32_t> slots) const {
    std::uint64_t place = 0;
    for (std::size_t keyIdx = 0; keyIdx < strides_.size(); ++keyIdx) {
      place += row[slots[keyIdx]] * strides_[keyIdx];
    }
    return place;
  }

 private:
  std::vector<std::uint64_t> strides_;  // per id of a key
  std::uint64_t combinations_ = 0;
};

// Shrinks the alive lists of `encoded`, but for the outermost operand's,
// which `encoded` does not hold (see OuterFilter). `forest` is over all operands, as
// buildJoinForest makes it with every variable usable. Returns false when
// some operand has no alive tuple left: then the join has no row. Large
// semi-joins are shared by two threads where `threads` allows; the tuples
// kept are the same.
bool reduceOperands(EncodedJoin& encoded, const JoinClasses& classes, const JoinForest& forest,
                    JoinStats& stats, unsigned threads = 1);

// What a tuple of the outermost operand must match to be in some row, as
// far as the reduction tells: checked on each chunk as it is split. Per
// slot of a variable that later operands have, the ids that all of them
// still hold; per edge of the join forest to an operand sharing several
// variables, the keys that operand still holds. For an acyclic join this
// leaves exactly the tuples that are in some row, but for those an edge
// of many keys lets through by their hash; the enumeration finds no
// partner for such a tuple at the next level.
struct OuterFilter {
  // Bits per key of an edge whose keys are kept by their hashes: a key not
  // held passes about one time in sixteen, where a table of the keys would
  // cost some 48 bytes each.
  static constexpr std::size_t kHashBitsPerKey = 16;

  struct SlotBits {
    std::uint32_t slot = 0;
    std::vector<std::uint64_t> bits;  // per id of the slot's variable
  };
  struct Edge {
    std::vector<std::uint32_t> slots;  // of the outermost operand
    // The keys, as places in a bitmap: over all combinations of ids where
    // those are few, else by their hashes (`hashMask` + 1 bits).
    KeyPlaces places;
    std::uint64_t hashMask = 0;
    std::vector<std::uint64_t> bits;
    // The place of the key whose ids are in `keySlots` of `row` (`slots`
    // for the outermost operand's); `key` is scratch.
    std::uint64_t placeOf(const std::uint32_t* row, std::span<const std::uint32_t> keySlots,
                          std::vector<std::uint32_t>& key) const;
  };
  std::vector<SlotBits> slotBits;
  std::vector<Edge> edges;
  // Per tuple of the outermost operand, as bits, whether it has partners
  // along the second level's tree, where those were found first
  // (findOuterSurvivors); else empty.
  std::vector<std::uint64_t> survivors;

  bool admits(const std::uint32_t* row, std::vector<std::uint32_t>& key) const;
  // Keeps of `chunk.alive` the tuples admitted; `key` is scratch.
  void apply(EncodedOperand& chunk, std::vector<std::uint32_t>& key) const;
};

// The filter of the outermost operand, after reduceOperands.
OuterFilter filterForOuter(const EncodedJoin& encoded, const JoinClasses& classes,
                           const JoinForest& forest);

}  // namespace natjoin

#endif  // NATJOIN_JOIN_REDUCE_H_
