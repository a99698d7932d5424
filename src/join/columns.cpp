#include "join/columns.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string_view>
#include <type_traits>

#include "join/key_table.h"
#include "join/sketch.h"
#include "join/split.h"
#include "join/split_plan.h"
#include "join/threads.h"

namespace natjoin {

std::uint32_t hiddenPrefixOf(const ColumnBits& hidden) {
  std::uint32_t prefix = 0;
  while (prefix < hidden.size() && hidden[prefix]) ++prefix;
  for (std::size_t position = prefix; position < hidden.size(); ++position) {
    if (hidden[position]) return 0;
  }
  return prefix;
}

namespace {

// Tuples sampled to tell how many of an operand's values are interned,
// where a small operand split first leaves some of its tuples dead.
constexpr std::uint32_t kShareSample = 4096;
// An operand at most this share of whose sampled tuples have all the values
// the small operands fill is split right after them (narrowed).
constexpr double kNarrowedShare = 8;
// Rounds of narrowing: each may narrow operands through those the last
// one narrowed, and costs a new plan, so a long chain of such operands is
// followed only so far.
constexpr int kNarrowingRounds = 4;
// Tuples of the outermost operand split at a time where it is split first:
// its ids are not kept.
constexpr std::uint32_t kOuterStretch = 1 << 16;

}  // namespace

EncodedJoin encodeOperands(const Operands& operands, const JoinClasses& classes,
                           const HiddenColumns& hiddenColumns, TextHashFn hash, unsigned threads) {
  EncodedJoin encoded;
  encoded.hash = hash;
  encoded.dictionaries.reserve(classes.varCount);
  for (std::uint32_t var = 0; var < classes.varCount; ++var)
    encoded.dictionaries.emplace_back(hash);
  encoded.operands.resize(operands.size());
  // Every column of a variable in an operand but the first can bring each
  // of its tuples' values into the dictionary.
  std::vector<std::size_t> valueCount(classes.varCount, 0);
  for (std::size_t operandIdx = 1; operandIdx < operands.size(); ++operandIdx) {
    const OperandVars& vars = classes.operands[operandIdx];
    for (const std::uint32_t slot : vars.slotOfPosition) {
      if (slot != kNoSlot) valueCount[vars.vars[slot]] += operands[operandIdx]->tupleCount();
    }
  }
  SplitPlan plan = planSplit(operands, classes, hiddenColumns, valueCount);
  const OperandVars& outerVars = classes.operands[0];
  // Where those operands' texts lie, so that a value's place is kept in 4
  // bytes where they lie within 4 GiB, as in a database read from a file.
  // The outermost one's text counts too where it may be split first.
  const char* lowest = nullptr;
  const char* highest = nullptr;
  for (std::size_t operandIdx = plan.first.empty() ? 1 : 0; operandIdx < operands.size();
       ++operandIdx) {
    const std::string_view text = operands[operandIdx]->tupleText();
    if (lowest == nullptr || std::less<>()(text.data(), lowest)) lowest = text.data();
    if (highest == nullptr || std::less<>()(highest, text.data() + text.size())) {
      highest = text.data() + text.size();
    }
  }
  const auto span = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(highest) -
                                               reinterpret_cast<std::uintptr_t>(lowest));
  std::vector<std::uint8_t> mostlyRepeats;
  const std::vector<std::size_t> distinct = estimateDistinct(
      operands, classes, hiddenColumns, plan.fillCount, hash, threads, &mostlyRepeats, plan.filler);
  for (std::uint32_t var = 0; var < classes.varCount; ++var) {
    if (plan.filtered[var] == 0) encoded.dictionaries[var].reserve(lowest, span, distinct[var]);
  }
  // The operands split first, one after the other on this thread; the
  // outermost one only into the dictionaries, a stretch at a time.
  auto splitFirst = [&](std::uint32_t operandIdx) {
    const Relation& relation = *operands[operandIdx];
    const auto count = static_cast<std::uint32_t>(relation.tupleCount());
    TupleCursor cursor(relation, 0);
    if (operandIdx == 0) {
      EncodedOperand scratch;
      while (cursor.index() < count) {
        const auto end = static_cast<std::uint32_t>(
            std::min<std::size_t>(count, cursor.index() + kOuterStretch));
        splitTuples<true>(outerVars, hiddenColumns[0], encoded.dictionaries, hash, cursor, end,
                          scratch, plan.modesOf(0));
      }
      return;
    }
    encoded.operands[operandIdx].text = relation.tupleText();
    splitTuples<true>(classes.operands[operandIdx], hiddenColumns[operandIdx], encoded.dictionaries,
                      hash, cursor, count, encoded.operands[operandIdx], plan.modesOf(operandIdx));
  };
  for (const std::uint32_t operandIdx : plan.first) splitFirst(operandIdx);
  // Then those few of whose tuples have all the values the operands split
  // so far filled, if a sample tells so: their tuples lacking those values
  // are dead before they intern their others, and the tuples of the rest
  // lacking the values of the few left are dead too. Round after round,
  // an operand sampled again only where more of its variables were filled.
  std::vector<std::uint32_t> narrowed;   // in the order split
  std::vector<std::size_t> sampledWith;  // per operand, once one is sampled
  for (int round = 0; round < kNarrowingRounds; ++round) {
    const std::size_t before = narrowed.size();
    for (const std::uint32_t operandIdx : narrowingCandidates(plan, classes)) {
      const SlotMode* modes = plan.modesOf(operandIdx);
      const auto filled = static_cast<std::size_t>(std::count(
          modes, modes + classes.operands[operandIdx].vars.size(), SlotMode::kFoundFirst));
      if (sampledWith.empty()) sampledWith.assign(operands.size(), 0);
      if (filled <= sampledWith[operandIdx]) continue;
      sampledWith[operandIdx] = filled;
      const double passing =
          shareFoundFirst(classes.operands[operandIdx], hiddenColumns[operandIdx], modes,
                          encoded.dictionaries, hash, *operands[operandIdx], kShareSample);
      if (passing * kNarrowedShare <= 1) narrowed.push_back(operandIdx);
    }
    if (narrowed.size() == before) break;
    // The variables they fill had no values yet.
    const std::size_t done = plan.first.size();
    const std::vector<std::uint32_t> formerFiller = std::move(plan.filler);
    plan = planSplit(operands, classes, hiddenColumns, valueCount, narrowed);
    for (std::uint32_t var = 0; var < classes.varCount; ++var) {
      if (plan.filler[var] == formerFiller[var]) continue;
      encoded.dictionaries[var] = Dictionary(hash);
      encoded.dictionaries[var].reserve(lowest, span);
    }
    for (std::size_t at = done; at < plan.first.size(); ++at) splitFirst(plan.first[at]);
  }
  const std::vector<std::uint32_t>& sameAs = plan.sameAs;
  // A filler whose tuples may die for lacking a value the small operands
  // hold interns the distinct values of those that do not: about the share
  // of a sample of its tuples.
  std::vector<double> share;  // per filler, once sampled
  for (std::uint32_t var = 0; var < classes.varCount; ++var) {
    if (plan.filtered[var] == 0) continue;
    const std::uint32_t operandIdx = plan.filler[var];
    if (share.empty()) share.assign(operands.size(), -1);
    if (distinct[var] != 0 && share[operandIdx] < 0) {
      share[operandIdx] = shareFoundFirst(classes.operands[operandIdx], hiddenColumns[operandIdx],
                                          plan.modesOf(operandIdx), encoded.dictionaries, hash,
                                          *operands[operandIdx], kShareSample);
    }
    const double expected = static_cast<double>(distinct[var]) * std::max(share[operandIdx], 0.0);
    encoded.dictionaries[var].reserve(lowest, span, static_cast<std::size_t>(expected));
  }
  // A dictionary is needed until the last operand having its variable is
  // split, and for the outermost operand's variables, whose chunks are
  // split as the enumeration goes. The others are given back as soon as
  // they are done: their values cost more than the operands' ids where
  // most values are distinct. The dictionaries small operands filled are
  // small, and kept to the end.
  std::vector<std::uint32_t> lastHolder(classes.varCount, 0);
  for (std::uint32_t operandIdx = 1; operandIdx < operands.size(); ++operandIdx) {
    if (sameAs[operandIdx] != operandIdx) continue;
    for (const std::uint32_t var : classes.operands[operandIdx].vars) lastHolder[var] = operandIdx;
  }
  for (const std::uint32_t operandIdx : plan.first) {
    for (const std::uint32_t var : classes.operands[operandIdx].vars) lastHolder[var] = UINT32_MAX;
  }
  for (const std::uint32_t var : classes.operands[0].vars) lastHolder[var] = UINT32_MAX;
  encoded.domainSize.resize(classes.varCount);
  const std::vector<std::uint32_t> owners =
      ownersOfVars(operands, classes, plan, valueCount, distinct, mostlyRepeats, threads);
  if (!owners.empty()) {
    splitByVars(operands, classes, hiddenColumns, plan, owners, lastHolder, encoded);
  }
  for (std::uint32_t operandIdx = 1; operandIdx < operands.size() && owners.empty(); ++operandIdx) {
    if (sameAs[operandIdx] != operandIdx || plan.splitFirst[operandIdx] != 0) continue;
    const Relation& relation = *operands[operandIdx];
    EncodedOperand& operand = encoded.operands[operandIdx];
    operand.text = relation.tupleText();
    const OperandVars& vars = classes.operands[operandIdx];
    const SlotMode* slotModes = plan.modesOf(operandIdx);
    for (std::size_t slot = 0; slot < vars.vars.size(); ++slot) {
      if (slotModes[slot] == SlotMode::kInterned)
        encoded.dictionaries[vars.vars[slot]].fillSoon(threads);
    }
    if (threads > 1 && splitsInHalves(relation, vars, slotModes, distinct, mostlyRepeats)) {
      splitTuplesInHalves(vars, hiddenColumns[operandIdx], slotModes, encoded.dictionaries, hash,
                          relation, {lowest, span, distinct}, operand);
    } else {
      TupleCursor cursor(relation, 0);
      splitTuples<true>(vars, hiddenColumns[operandIdx], encoded.dictionaries, hash, cursor,
                        static_cast<std::uint32_t>(relation.tupleCount()), operand, slotModes,
                        nullptr, threads > 1);
    }
    for (const std::uint32_t var : classes.operands[operandIdx].vars) {
      if (lastHolder[var] != operandIdx) continue;
      encoded.domainSize[var] = encoded.dictionaries[var].size();
      encoded.dictionaries[var] = Dictionary(hash);
    }
  }
  std::vector<std::uint8_t> outerVar(classes.varCount, 0);
  for (const std::uint32_t var : outerVars.vars) outerVar[var] = 1;
  for (std::uint32_t var = 0; var < classes.varCount; ++var) {
    if (lastHolder[var] != UINT32_MAX) continue;
    encoded.domainSize[var] = encoded.dictionaries[var].size();
    if (outerVar[var] == 0) encoded.dictionaries[var] = Dictionary(hash);
  }
  for (std::uint32_t operandIdx = 1; operandIdx < operands.size(); ++operandIdx) {
    if (sameAs[operandIdx] != operandIdx) {
      encoded.operands[operandIdx] = encoded.operands[sameAs[operandIdx]];
    }
  }
  std::size_t slotCount = 0;
  for (const OperandVars& vars : classes.operands) slotCount += vars.vars.size();
  encoded.slotDomains.reserve(slotCount);
  for (std::size_t operandIdx = 0; operandIdx < operands.size(); ++operandIdx) {
    EncodedOperand& operand = encoded.operands[operandIdx];
    operand.width = static_cast<std::uint32_t>(classes.operands[operandIdx].vars.size());
    operand.domain = encoded.slotDomains.data() + encoded.slotDomains.size();
    for (const std::uint32_t var : classes.operands[operandIdx].vars) {
      encoded.slotDomains.push_back(encoded.domainSize[var]);
    }
  }
  return encoded;
}

void compactOperand(EncodedOperand& operand) {
  const std::size_t width = operand.width;
  // The tuples before the first one not alive stay where they are: where
  // all are alive, nothing is copied.
  const std::uint32_t* const alive = operand.alive.data();
  const std::size_t count = operand.alive.size();
  std::size_t unmoved = 0;
  while (unmoved < count && alive[unmoved] == unmoved) ++unmoved;
  // Through plain pointers, and with the common widths fixed, so that the
  // copy of a few ids is a few moves: the arrays' own fields could
  // otherwise change under any id written, as far as the compiler knows.
  std::uint32_t* const ids = operand.ids.data();
  auto move = [&](auto fixedWidth) {
    const std::size_t step = fixedWidth == 0 ? width : fixedWidth;
    for (std::size_t rank = unmoved; rank < count; ++rank) {
      // rank <= alive[rank]: each row moves to the front, never over one
      // still to be moved.
      const std::uint32_t* from = ids + std::size_t{alive[rank]} * step;
      std::copy(from, from + step, ids + rank * step);
    }
  };
  switch (width) {
    case 1:
      move(std::integral_constant<std::size_t, 1>());
      break;
    case 2:
      move(std::integral_constant<std::size_t, 2>());
      break;
    case 3:
      move(std::integral_constant<std::size_t, 3>());
      break;
    case 4:
      move(std::integral_constant<std::size_t, 4>());
      break;
    default:
      move(std::integral_constant<std::size_t, 0>());
      break;
  }
  operand.ids.resize(operand.alive.size() * width);
  operand.ids.shrink_to_fit();
  operand.starts.keepOnly(operand.alive);
  operand.compactCount = static_cast<std::uint32_t>(operand.alive.size());
  operand.compacted = true;
  operand.alive = SmallArray();
}

void encodeChunk(const Relation& relation, const OperandVars& vars, const ColumnBits& hidden,
                 const EncodedJoin& encoded, TupleCursor& cursor, std::uint32_t end,
                 EncodedOperand& chunk, const std::uint64_t* passing) {
  chunk.text = relation.tupleText().substr(cursor.offset());
  chunk.domain = encoded.operands[0].domain;
  splitTuples<false>(vars, hidden, encoded.dictionaries, encoded.hash, cursor, end, chunk, nullptr,
                     passing);
}

}  // namespace natjoin
