// Splitting an operand on two threads: in halves, each interning its own
// half's values, or by variables, each thread the values of those it owns.
#include <string_view>
#include <vector>

#include "join/split_block.h"
#include "join/threads.h"

namespace natjoin {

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

}  // namespace natjoin
