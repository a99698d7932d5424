// The machinery behind splitting tuples into values, a block of tuples at
// a time: a block's values are found and hashed first, then looked up in
// the dictionaries together, so that the cache misses of a large
// dictionary overlap. Shared by split.cpp, which splits an operand on one
// thread, and split_parallel.cpp, which splits one on two threads, in
// halves or by variables.
#ifndef NATJOIN_JOIN_SPLIT_BLOCK_H_
#define NATJOIN_JOIN_SPLIT_BLOCK_H_

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "join/split.h"

namespace natjoin {

// How many values ahead a lookup's dictionary slot is fetched, so that the
// cache misses of a large dictionary overlap instead of coming one at a
// time.
inline constexpr std::size_t kSplitPrefetchAhead = 8;
// Tuples per block: its values stay in the cache until they are looked up.
inline constexpr std::uint32_t kSplitBlock = 256;

// The values of a block of tuples, found and hashed but not yet looked up.
// About 32 bytes per value of a variable, for the block only.
struct SplitBlock {
  struct Found {
    std::string_view value;
    std::uint64_t hash;
    std::uint32_t held;  // the tuple's place in the operand's encoding
    std::uint32_t position;
  };
  std::uint32_t begin = 0;  // tuples held [begin, end)
  std::uint32_t end = 0;
  // Per SlotMode, the values of slots in it (all in the first, where the
  // layout gives no modes).
  std::vector<Found> found[3];
  std::vector<std::uint8_t> dead;  // per tuple of the block: can be in no row
  // Per tuple of the block: its values are not interned (see SlotMode).
  std::vector<std::uint8_t> skip;
};

// Splits the tuples held [begin, end), read from `cursor`, into `block`,
// and sets their starts in `encoded` (whose text begins `textBegin` bytes
// into the relation's). A tuple without the values its conditions name is
// dead. Neither step is inlined into the loop over blocks: measured, the
// loop then ran 5 to 10% slower.
void splitBlock(const SplitLayout& layout, TextHashFn hash, TupleCursor& cursor,
                std::uint64_t textBegin, std::uint32_t begin, std::uint32_t end,
                EncodedOperand& encoded, SplitBlock& block);

// Where a part of an operand split on a thread of its own writes the
// numbers of its alive tuples: into room made for them beforehand.
struct AliveWriter {
  std::uint32_t* at;
  void push_back(std::uint32_t tuple) { *at++ = tuple; }
};

// Where a thread's share of an operand split by variables records its
// alive tuples: as bits.
struct AliveBits {
  std::vector<std::uint64_t>* bits;
  void push_back(std::uint32_t tuple) { (*bits)[tuple / 64] |= std::uint64_t{1} << (tuple % 64); }
};

// Looks up the values of `block` whose slots are in `kMode` (all, where
// the layout gives no modes) in `dictionaries`, passing over the tuples
// `skip` marks. A tuple is left dead where a value found is missing or its
// repeated names hold two values.
template <SlotMode kMode, typename Dictionaries>
void lookUpSlots(const SplitLayout& layout, Dictionaries& dictionaries, SplitBlock& block,
                 EncodedOperand& encoded, const std::vector<std::uint8_t>& skip) {
  const OperandVars& vars = *layout.vars;
  const auto& found = block.found[layout.modes == nullptr ? 0 : static_cast<std::size_t>(kMode)];
  for (std::size_t at = 0; at < found.size(); ++at) {
    if (at + kSplitPrefetchAhead < found.size()) {
      const SplitBlock::Found& ahead = found[at + kSplitPrefetchAhead];
      dictionaries[vars.vars[vars.slotOfPosition[ahead.position]]].prefetch(ahead.hash);
    }
    const SplitBlock::Found& value = found[at];
    if (skip[value.held - block.begin]) continue;
    std::uint8_t& dead = block.dead[value.held - block.begin];
    const std::uint32_t slot = vars.slotOfPosition[value.position];
    std::uint32_t id = 0;
    if constexpr (kMode == SlotMode::kInterned) {
      id = dictionaries[vars.vars[slot]].intern(value.value, value.hash);
    } else {
      id = dictionaries[vars.vars[slot]].find(value.value, value.hash);
      if (id == Dictionary::kMissing) {
        dead = 1;  // no other operand has the value
        continue;
      }
    }
    std::uint32_t& stored = encoded.ids[std::size_t{value.held} * encoded.width + slot];
    if (layout.firstPosition[slot] == value.position) {
      stored = id;
    } else if (stored != id) {
      dead = 1;  // one name, two values
    }
  }
}

// Looks up the values of `block` and adds its alive tuples to `alive`
// (`encoded.alive`, or an AliveWriter). Values only found are found in
// `filled`, the others interned in `dictionaries`.
template <bool kIntern, typename Alive>
[[gnu::noinline]] void lookUpBlock(const SplitLayout& layout,
                                   std::conditional_t<kIntern, std::vector<Dictionary>,
                                                      const std::vector<Dictionary>>& dictionaries,
                                   const std::vector<Dictionary>& filled, SplitBlock& block,
                                   EncodedOperand& encoded, Alive& alive) {
  if constexpr (kIntern) {
    if (layout.modes == nullptr) {
      lookUpSlots<SlotMode::kInterned>(layout, dictionaries, block, encoded, block.dead);
    } else {
      // Values found in a dictionary filled before any operand go first:
      // a tuple missing one has none of its values interned. Then those
      // interned, each tuple as those told it, not as its own interned
      // values do, so that a thread interning only some of them does the
      // same. Then those found in dictionaries that earlier operands filled.
      if (layout.findsFirst) {
        lookUpSlots<SlotMode::kFoundFirst>(layout, filled, block, encoded, block.dead);
      }
      if (layout.interns) {
        block.skip = block.dead;
        lookUpSlots<SlotMode::kInterned>(layout, dictionaries, block, encoded, block.skip);
      }
      if (layout.finds) lookUpSlots<SlotMode::kFound>(layout, filled, block, encoded, block.dead);
    }
  } else {
    lookUpSlots<SlotMode::kFound>(layout, dictionaries, block, encoded, block.dead);
  }
  for (std::uint32_t held = block.begin; held < block.end; ++held) {
    if (!block.dead[held - block.begin]) alive.push_back(encoded.base + held);
  }
}

// Splits the tuples held [begin, end), read from `cursor`, a block at a
// time, adding the alive ones to `alive`.
template <bool kIntern, typename Alive>
void splitRange(const SplitLayout& layout,
                std::conditional_t<kIntern, std::vector<Dictionary>, const std::vector<Dictionary>>&
                    dictionaries,
                const std::vector<Dictionary>& filled, TextHashFn hash, TupleCursor& cursor,
                std::uint64_t textBegin, std::uint32_t begin, std::uint32_t end,
                EncodedOperand& encoded, Alive& alive) {
  SplitBlock block;
  for (std::uint32_t at = begin; at < end; at += kSplitBlock) {
    splitBlock(layout, hash, cursor, textBegin, at, std::min(end, at + kSplitBlock), encoded,
               block);
    lookUpBlock<kIntern>(layout, dictionaries, filled, block, encoded, alive);
  }
}

}  // namespace natjoin

#endif  // NATJOIN_JOIN_SPLIT_BLOCK_H_
