#include "join/split.h"

#include <algorithm>
#include <bit>
#include <string_view>

#include "join/threads.h"

namespace natjoin {
namespace {

// How many values ahead a lookup's dictionary slot is fetched, so that the
// cache misses of a large dictionary overlap instead of coming one at a
// time.
constexpr std::size_t kPrefetchAhead = 8;
// Tuples per block: its values stay in the cache until they are looked up.
constexpr std::uint32_t kBlock = 256;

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
[[gnu::noinline]] void splitBlock(const SplitLayout& layout, TextHashFn hash, TupleCursor& cursor,
                                  std::uint64_t textBegin, std::uint32_t begin, std::uint32_t end,
                                  EncodedOperand& encoded, SplitBlock& block) {
  const OperandVars& vars = *layout.vars;
  block.begin = begin;
  block.end = end;
  for (std::vector<SplitBlock::Found>& list : block.found) list.clear();
  block.dead.assign(end - begin, 0);
  for (std::uint32_t held = begin; held < end; ++held) {
    const std::uint64_t start = cursor.offset() - textBegin;
    const TupleView view = cursor.next();
    const std::uint32_t tuple = encoded.base + held;
    if (!view.hasValues() ||
        (layout.passing != nullptr && ((layout.passing[tuple / 64] >> (tuple % 64)) & 1) == 0)) {
      block.dead[held - begin] = 1;
      continue;
    }
    if (layout.hiddenPrefix == 0 && layout.keepsStarts) encoded.starts.set(held, start);
    std::string_view rest = view.text();
    for (std::uint32_t position = 0;; ++position) {
      const std::size_t comma = rest.find(',');
      const std::uint32_t slot = vars.slotOfPosition[position];
      if (slot != kNoSlot && (layout.ownedSlots == nullptr || layout.ownedSlots[slot] != 0)) {
        const std::string_view value = rest.substr(0, comma);
        const std::size_t list =
            layout.modes == nullptr ? 0 : static_cast<std::size_t>(layout.modes[slot]);
        block.found[list].push_back({value, hash(value), held, position});
      }
      if (position + 1 == layout.hiddenPrefix && comma != std::string_view::npos &&
          layout.keepsStarts) {
        encoded.starts.set(
            held, start + static_cast<std::uint64_t>(rest.data() - view.text().data()) + comma + 1);
      }
      if (position == layout.lastPosition) break;
      if (comma == std::string_view::npos) {
        block.dead[held - begin] = 1;  // too short: a condition names a value it lacks
        break;
      }
      rest.remove_prefix(comma + 1);
    }
  }
}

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
    if (at + kPrefetchAhead < found.size()) {
      const SplitBlock::Found& ahead = found[at + kPrefetchAhead];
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
  for (std::uint32_t at = begin; at < end; at += kBlock) {
    splitBlock(layout, hash, cursor, textBegin, at, std::min(end, at + kBlock), encoded, block);
    lookUpBlock<kIntern>(layout, dictionaries, filled, block, encoded, alive);
  }
}

}  // namespace

SplitLayout::SplitLayout(const OperandVars& operandVars, const ColumnBits& hidden)
    : vars(&operandVars), hiddenPrefix(hiddenPrefixOf(hidden)) {
  for (std::uint32_t position = 0; position < vars->slotOfPosition.size(); ++position) {
    if (vars->slotOfPosition[position] != kNoSlot) lastPosition = position;
  }
  firstPosition.assign(vars->vars.size(), UINT32_MAX);
  for (std::uint32_t position = 0; position <= lastPosition && !firstPosition.empty(); ++position) {
    const std::uint32_t slot = vars->slotOfPosition[position];
    if (slot != kNoSlot && firstPosition[slot] == UINT32_MAX) firstPosition[slot] = position;
  }
}

void SplitLayout::setModes(const SlotMode* slotModes) {
  modes = slotModes;
  findsFirst = interns = finds = false;
  for (std::size_t slot = 0; slot < vars->vars.size() && modes != nullptr; ++slot) {
    findsFirst = findsFirst || modes[slot] == SlotMode::kFoundFirst;
    interns = interns || modes[slot] == SlotMode::kInterned;
    finds = finds || modes[slot] == SlotMode::kFound;
  }
}

template <bool kIntern>
void splitTuples(const OperandVars& vars, const ColumnBits& hidden,
                 std::conditional_t<kIntern, std::vector<Dictionary>,
                                    const std::vector<Dictionary>>& dictionaries,
                 TextHashFn hash, TupleCursor& cursor, std::uint32_t end, EncodedOperand& encoded,
                 const SlotMode* modes, const std::uint64_t* passing) {
  const std::uint64_t textBegin = cursor.offset();
  const std::uint32_t count = end - static_cast<std::uint32_t>(cursor.index());
  encoded.base = static_cast<std::uint32_t>(cursor.index());
  encoded.width = static_cast<std::uint32_t>(vars.vars.size());
  encoded.ids.assign(std::size_t{count} * encoded.width, 0);
  encoded.alive.clear();
  encoded.starts.reset(count, cursor.textSize() - textBegin);
  if (vars.vars.empty()) {
    // No variable: every tuple is alive, and only where it begins is kept.
    encoded.alive.resize(count);
    for (std::uint32_t held = 0; held < count; ++held) {
      const std::uint64_t start = cursor.offset() - textBegin;
      if (cursor.next().hasValues()) encoded.starts.set(held, start);
      encoded.alive[held] = encoded.base + held;
    }
    return;
  }
  if (kIntern) encoded.alive.reserve(count);
  SplitLayout layout(vars, hidden);
  if (kIntern) layout.setModes(modes);
  layout.passing = passing;
  splitRange<kIntern>(layout, dictionaries, dictionaries, hash, cursor, textBegin, 0, count,
                      encoded, encoded.alive);
}

void splitTuplesInHalves(const OperandVars& vars, const ColumnBits& hidden, const SlotMode* modes,
                         std::vector<Dictionary>& dictionaries, TextHashFn hash,
                         const Relation& relation, const DictionaryRoom& room,
                         EncodedOperand& encoded) {
  const auto count = static_cast<std::uint32_t>(relation.tupleCount());
  const auto half = count / 2;
  TupleCursor first(relation, 0);
  const std::uint64_t textBegin = first.offset();
  encoded.base = 0;
  encoded.width = static_cast<std::uint32_t>(vars.vars.size());
  encoded.ids.assign(std::size_t{count} * encoded.width, 0);
  // Room for every tuple, the first half's from the front, the second's
  // from the middle; the second's are moved down behind the first's after.
  encoded.alive.assign(count, 0);
  encoded.starts.reset(count, first.textSize() - textBegin);
  SplitLayout layout(vars, hidden);
  layout.setModes(modes);
  auto interned = [&](std::size_t slot) {
    return modes == nullptr || modes[slot] == SlotMode::kInterned;
  };

  // The second half's interned values get ids of their own dictionaries,
  // numbered in the order of their first occurrence in that half.
  std::vector<Dictionary> own;
  own.reserve(dictionaries.size());
  for (std::size_t var = 0; var < dictionaries.size(); ++var) own.emplace_back(hash);
  for (std::size_t slot = 0; slot < vars.vars.size(); ++slot) {
    if (!interned(slot)) continue;
    own[vars.vars[slot]].reserve(room.lowest, room.span, room.expected[vars.vars[slot]]);
    own[vars.vars[slot]].fillSoon();
  }
  AliveWriter firstAlive{encoded.alive.data()};
  AliveWriter secondAlive{encoded.alive.data() + half};
  runOnThreads(
      2, Unstarted::kDoHere,
      [&](unsigned part) {
        if (part == 0) {
          splitRange<true>(layout, dictionaries, dictionaries, hash, first, textBegin, 0, half,
                           encoded, firstAlive);
        } else {
          // The dictionaries values are found in are not written meanwhile:
          // earlier operands filled them.
          TupleCursor second(relation, half);
          splitRange<true>(layout, own, dictionaries, hash, second, textBegin, half, count, encoded,
                           secondAlive);
        }
      },
      [] {});

  // Interned in the order of their ids, the second half's values get the
  // ids the shared dictionaries would have given them tuple by tuple: those
  // seen in the first half keep theirs, new ones come next in order of
  // first occurrence.
  std::vector<std::vector<std::uint32_t>> toShared(vars.vars.size());
  std::vector<std::uint32_t> internedSlots;
  for (std::size_t slot = 0; slot < vars.vars.size(); ++slot) {
    if (!interned(slot)) continue;
    internedSlots.push_back(static_cast<std::uint32_t>(slot));
    const std::uint32_t var = vars.vars[slot];
    toShared[slot].resize(own[var].size());
    own[var].forEachValue([&](std::uint32_t id, std::string_view value) {
      toShared[slot][id] = dictionaries[var].intern(value, hash(value));
    });
    own[var] = Dictionary(hash);
  }
  std::uint32_t* const secondBegin = encoded.alive.data() + half;
  std::uint32_t* at = firstAlive.at;
  for (const std::uint32_t* tuple = secondBegin; tuple < secondAlive.at; ++tuple) {
    std::uint32_t* row = encoded.ids.data() + std::size_t{*tuple} * encoded.width;
    for (const std::uint32_t slot : internedSlots) row[slot] = toShared[slot][row[slot]];
    *at++ = *tuple;
  }
  encoded.alive.resize(static_cast<std::size_t>(at - encoded.alive.data()));
}

void splitOwnedSlots(const OperandVars& vars, const ColumnBits& hidden,
                     const std::uint8_t* ownedSlots, const SlotMode* modes, bool keepsStarts,
                     std::vector<Dictionary>& dictionaries, TextHashFn hash,
                     const Relation& relation, EncodedOperand& encoded,
                     std::vector<std::uint64_t>& alive) {
  const auto count = static_cast<std::uint32_t>(relation.tupleCount());
  TupleCursor cursor(relation, 0);
  SplitLayout layout(vars, hidden);
  layout.ownedSlots = ownedSlots;
  layout.setModes(modes);
  layout.keepsStarts = keepsStarts;
  alive.assign((std::size_t{count} + 63) / 64, 0);
  AliveBits bits{&alive};
  splitRange<true>(layout, dictionaries, dictionaries, hash, cursor, cursor.offset(), 0, count,
                   encoded, bits);
}

double shareFoundFirst(const OperandVars& vars, const ColumnBits& hidden, const SlotMode* modes,
                       const std::vector<Dictionary>& dictionaries, TextHashFn hash,
                       const Relation& relation, std::uint32_t sample) {
  const auto count =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(relation.tupleCount(), sample));
  if (count == 0) return 1;
  std::vector<std::uint8_t> looked(vars.vars.size(), 0);
  for (std::size_t slot = 0; slot < vars.vars.size(); ++slot) {
    looked[slot] = modes[slot] == SlotMode::kFoundFirst ? 1 : 0;
  }
  // Only those values are split out, and all of them found.
  SplitLayout layout(vars, hidden);
  layout.ownedSlots = looked.data();
  layout.keepsStarts = false;
  EncodedOperand scratch;
  scratch.width = static_cast<std::uint32_t>(vars.vars.size());
  scratch.ids.assign(std::size_t{count} * scratch.width, 0);
  std::vector<std::uint64_t> alive((std::size_t{count} + 63) / 64, 0);
  AliveBits bits{&alive};
  TupleCursor cursor(relation, 0);
  splitRange<false>(layout, dictionaries, dictionaries, hash, cursor, cursor.offset(), 0, count,
                    scratch, bits);
  std::size_t passing = 0;
  for (const std::uint64_t word : alive) passing += static_cast<std::size_t>(std::popcount(word));
  return static_cast<double>(passing) / count;
}

template void splitTuples<true>(const OperandVars&, const ColumnBits&, std::vector<Dictionary>&,
                                TextHashFn, TupleCursor&, std::uint32_t, EncodedOperand&,
                                const SlotMode*, const std::uint64_t*);
template void splitTuples<false>(const OperandVars&, const ColumnBits&,
                                 const std::vector<Dictionary>&, TextHashFn, TupleCursor&,
                                 std::uint32_t, EncodedOperand&, const SlotMode*,
                                 const std::uint64_t*);

}  // namespace natjoin
