#include "join/split_plan.h"

#include <algorithm>

namespace natjoin {
namespace {

// The fewest tuples an operand is split in two halves for: below, a thread
// costs more than half the work saves.
constexpr std::size_t kMinHalvedTuples = std::size_t{1} << 15;
// How many values each distinct one must come in, about, for the second
// half's values to be few enough to intern again.
constexpr std::size_t kHalvedRepeats = 4;

// An operand with at most this share of the values of one of its variables
// that the other operands hold fills its variables' dictionaries first.
constexpr std::size_t kSmallOperand = 8;

// The work of splitting `tuples` tuples looking up `lookups` values each,
// in units of scanning a tuple: a lookup costs about two.
std::size_t splitWork(std::size_t tuples, std::size_t lookups) {
  return tuples * (1 + 2 * lookups);
}

// How many values of `operand` are looked up: the columns of variables.
std::size_t lookupsOf(const OperandVars& vars) {
  return static_cast<std::size_t>(
      std::count_if(vars.slotOfPosition.begin(), vars.slotOfPosition.end(),
                    [](std::uint32_t slot) { return slot != kNoSlot; }));
}

// Per operand after the first, the earlier one after the first whose
// encoding it shares, or itself. A relation listed twice has the same
// variables in the same places both times (each of its names is in both),
// so where the same columns are shown it splits into the same ids, tuples
// alive and starts: it is split once and copied (a self-join).
std::vector<std::uint32_t> sameEncodingAs(const Operands& operands,
                                          const HiddenColumns& hiddenColumns) {
  std::vector<std::uint32_t> same(operands.size());
  for (std::uint32_t operandIdx = 1; operandIdx < operands.size(); ++operandIdx) {
    same[operandIdx] = operandIdx;
    for (std::uint32_t earlier = 1; earlier < operandIdx; ++earlier) {
      if (same[earlier] == earlier && operands[earlier] == operands[operandIdx] &&
          hiddenColumns[earlier] == hiddenColumns[operandIdx]) {
        same[operandIdx] = earlier;
        break;
      }
    }
  }
  return same;
}

}  // namespace

SplitPlan planSplit(const Operands& operands, const JoinClasses& classes,
                    const HiddenColumns& hiddenColumns, const std::vector<std::size_t>& valueCount,
                    const std::vector<std::uint32_t>& narrowed) {
  SplitPlan plan;
  plan.sameAs = sameEncodingAs(operands, hiddenColumns);
  // An operand small next to the values of its variables the others hold
  // fills those variables' dictionaries before the others are split, which
  // then only find them: a tuple whose value it lacks is dead, and where
  // that is most tuples, their other values are never interned either.
  plan.splitFirst.assign(operands.size(), 0);
  // valueCount leaves out the outermost operand's values: they count here.
  std::vector<std::size_t> allValues = valueCount;
  for (const std::uint32_t slot : classes.operands[0].slotOfPosition) {
    if (slot != kNoSlot) allValues[classes.operands[0].vars[slot]] += operands[0]->tupleCount();
  }
  std::vector<std::size_t> own;  // per slot, the operand's own values
  for (std::uint32_t operandIdx = 0; operandIdx < operands.size(); ++operandIdx) {
    if (operandIdx != 0 && plan.sameAs[operandIdx] != operandIdx) continue;
    const OperandVars& vars = classes.operands[operandIdx];
    const std::size_t tuples = operands[operandIdx]->tupleCount();
    own.assign(vars.vars.size(), 0);
    for (const std::uint32_t slot : vars.slotOfPosition) {
      if (slot != kNoSlot) own[slot] += tuples;
    }
    std::size_t others = 0;
    for (std::size_t slot = 0; slot < vars.vars.size(); ++slot) {
      others = std::max(others, allValues[vars.vars[slot]] - own[slot]);
    }
    if (!vars.vars.empty() && tuples * kSmallOperand <= others) {
      plan.splitFirst[operandIdx] = 1;
      plan.first.push_back(operandIdx);
    }
  }
  for (const std::uint32_t operandIdx : narrowed) {
    if (plan.splitFirst[operandIdx] == 0) {
      plan.splitFirst[operandIdx] = 1;
      plan.first.push_back(operandIdx);
    }
  }
  // Per operand and slot, how its values get ids: only the first operand
  // having a variable, in the order they are split, interns its values.
  plan.firstSlot.resize(operands.size());
  std::size_t slots = 0;
  for (std::uint32_t operandIdx = 0; operandIdx < operands.size(); ++operandIdx) {
    plan.firstSlot[operandIdx] = static_cast<std::uint32_t>(slots);
    slots += classes.operands[operandIdx].vars.size();
  }
  plan.modes.assign(slots, SlotMode::kInterned);
  std::vector<std::uint32_t>& filler = plan.filler;
  filler.assign(classes.varCount, UINT32_MAX);
  std::vector<std::uint8_t> filledFirst(classes.varCount, 0);
  auto assign = [&](std::uint32_t operandIdx) {
    const OperandVars& vars = classes.operands[operandIdx];
    SlotMode* modes = plan.modes.data() + plan.firstSlot[operandIdx];
    for (std::size_t slot = 0; slot < vars.vars.size(); ++slot) {
      const std::uint32_t var = vars.vars[slot];
      if (filledFirst[var] != 0) {
        modes[slot] = SlotMode::kFoundFirst;
      } else if (filler[var] != UINT32_MAX) {
        modes[slot] = SlotMode::kFound;
      } else {
        filler[var] = operandIdx;
        modes[slot] = SlotMode::kInterned;
      }
    }
  };
  for (const std::uint32_t operandIdx : plan.first) {
    assign(operandIdx);
    for (const std::uint32_t var : classes.operands[operandIdx].vars) filledFirst[var] = 1;
  }
  for (std::uint32_t operandIdx = 1; operandIdx < operands.size(); ++operandIdx) {
    if (plan.sameAs[operandIdx] == operandIdx && plan.splitFirst[operandIdx] == 0) {
      assign(operandIdx);
    }
  }
  if (plan.splitFirst[0] == 0) {
    const OperandVars& vars = classes.operands[0];
    SlotMode* modes = plan.modes.data();
    for (std::size_t slot = 0; slot < vars.vars.size(); ++slot) {
      modes[slot] = filledFirst[vars.vars[slot]] != 0 ? SlotMode::kFoundFirst : SlotMode::kFound;
    }
  }
  // The values each dictionary is filled with, for the sketches: none where
  // the outermost operand fills it, or an operand split first whose tuples
  // may be mostly dead before they are interned.
  std::vector<std::size_t>& fillCount = plan.fillCount;
  fillCount.assign(classes.varCount, 0);
  plan.filtered.assign(classes.varCount, 0);
  for (std::uint32_t operandIdx = 1; operandIdx < operands.size(); ++operandIdx) {
    const OperandVars& vars = classes.operands[operandIdx];
    const SlotMode* modes = plan.modesOf(operandIdx);
    const bool filtered = std::find(modes, modes + vars.vars.size(), SlotMode::kFoundFirst) !=
                          modes + vars.vars.size();
    if (filtered && plan.splitFirst[operandIdx] != 0) continue;
    for (const std::uint32_t slot : vars.slotOfPosition) {
      if (slot == kNoSlot || filler[vars.vars[slot]] != operandIdx) continue;
      fillCount[vars.vars[slot]] += operands[operandIdx]->tupleCount();
      plan.filtered[vars.vars[slot]] = filtered ? 1 : 0;
    }
  }
  return plan;
}

std::vector<std::uint32_t> narrowingCandidates(const SplitPlan& plan, const JoinClasses& classes) {
  std::vector<std::uint32_t> candidates;
  for (std::uint32_t operandIdx = 0; operandIdx < plan.splitFirst.size() && !plan.first.empty();
       ++operandIdx) {
    if (plan.splitFirst[operandIdx] != 0 || plan.sameAs[operandIdx] != operandIdx) continue;
    const SlotMode* modes = plan.modesOf(operandIdx);
    const SlotMode* end = modes + classes.operands[operandIdx].vars.size();
    const auto narrowedBy = std::count(modes, end, SlotMode::kFoundFirst);
    if (narrowedBy > 0 && narrowedBy < end - modes) candidates.push_back(operandIdx);
  }
  return candidates;
}

bool splitsInHalves(const Relation& relation, const OperandVars& vars, const SlotMode* modes,
                    const std::vector<std::size_t>& distinct,
                    const std::vector<std::uint8_t>& mostlyRepeats) {
  const std::size_t tuples = relation.tupleCount();
  if (tuples < kMinHalvedTuples || vars.vars.empty()) return false;
  for (std::size_t slot = 0; slot < vars.vars.size(); ++slot) {
    const std::uint32_t var = vars.vars[slot];
    if (modes[slot] != SlotMode::kInterned || mostlyRepeats[var] != 0) continue;
    if (distinct[var] == 0 || distinct[var] * kHalvedRepeats > tuples) return false;
  }
  return true;
}

std::vector<std::uint32_t> ownersOfVars(const Operands& operands, const JoinClasses& classes,
                                        const SplitPlan& plan,
                                        const std::vector<std::size_t>& valueCount,
                                        const std::vector<std::size_t>& distinct,
                                        const std::vector<std::uint8_t>& mostlyRepeats,
                                        unsigned threads) {
  std::vector<std::uint32_t> vars;
  for (std::uint32_t var = 0; var < classes.varCount; ++var) {
    if (valueCount[var] != 0) vars.push_back(var);
  }
  std::size_t tuples = 0;
  for (std::size_t operandIdx = 1; operandIdx < operands.size(); ++operandIdx) {
    tuples += operands[operandIdx]->tupleCount();
  }
  if (threads < 2 || vars.size() < 2 || tuples < kMinHalvedTuples) return {};
  std::stable_sort(vars.begin(), vars.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return valueCount[a] > valueCount[b]; });
  const auto parts = static_cast<std::uint32_t>(std::min<std::size_t>(threads, vars.size()));
  std::vector<std::size_t> load(parts, 0);
  std::vector<std::uint32_t> owner(classes.varCount, 0);
  for (const std::uint32_t var : vars) {
    const auto least =
        static_cast<std::uint32_t>(std::min_element(load.begin(), load.end()) - load.begin());
    owner[var] = least;
    load[least] += valueCount[var];
  }
  std::size_t oneByOne = 0;
  std::vector<std::size_t> byVars(parts, 0);
  std::vector<std::size_t> owned(parts);
  for (std::size_t operandIdx = 1; operandIdx < operands.size(); ++operandIdx) {
    if (plan.splitFirst[operandIdx] != 0 || plan.sameAs[operandIdx] != operandIdx) continue;
    const OperandVars& operandVars = classes.operands[operandIdx];
    const Relation& relation = *operands[operandIdx];
    const std::size_t work = splitWork(relation.tupleCount(), lookupsOf(operandVars));
    oneByOne +=
        splitsInHalves(relation, operandVars, plan.modesOf(operandIdx), distinct, mostlyRepeats)
            ? work / 2
            : work;
    std::fill(owned.begin(), owned.end(), 0);
    for (const std::uint32_t slot : operandVars.slotOfPosition) {
      if (slot != kNoSlot) ++owned[owner[operandVars.vars[slot]]];
    }
    for (unsigned part = 0; part < parts; ++part) {
      if (owned[part] != 0) byVars[part] += splitWork(relation.tupleCount(), owned[part]);
    }
  }
  if (*std::max_element(byVars.begin(), byVars.end()) >= oneByOne) return {};
  return owner;
}

}  // namespace natjoin
