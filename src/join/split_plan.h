// How the operands after the first are split into ids: which values each
// operand interns and which it only finds, and which threads split what.
//
// Only the first operand having a variable (in the order they are split)
// fills its dictionary; a later one finds its values there, and a tuple
// holding a value missing from it is dead at once, since the value can be
// in no row. Operands small next to the others (the outermost one too)
// fill their variables' dictionaries before any other is split, so that
// tuples lacking their values are dead and never intern their other values.
// So do operands few of whose tuples have the values the small ones fill
// (narrowed ones): the tuples of the others lacking the values of those
// few are then dead as well.
//
// The split runs one operand after the other, a large operand in two
// halves on two threads where that pays (splitsInHalves), or by variables,
// each thread splitting the operands having its variables (ownersOfVars),
// whichever leaves less work to the busiest thread.
#ifndef NATJOIN_JOIN_SPLIT_PLAN_H_
#define NATJOIN_JOIN_SPLIT_PLAN_H_

#include <cstdint>
#include <vector>

#include "join/classes.h"
#include "join/columns.h"
#include "join/split.h"

namespace natjoin {

struct SplitPlan {
  // The operands split before the others, in order: the small ones, then
  // the narrowed ones (the outermost one only into the dictionaries); and
  // per operand whether it is one.
  std::vector<std::uint32_t> first;
  std::vector<std::uint8_t> splitFirst;
  // Per operand after the first, the earlier one whose encoding it shares
  // (a relation listed again, its same columns shown), or itself.
  std::vector<std::uint32_t> sameAs;
  // Per slot of every operand, how its values get ids (the outermost
  // operand, where split as the enumeration goes, finds all; its modes
  // tell which variables the operands split first fill), in one array so
  // that a join of many tiny operands costs little per operand; firstSlot:
  // per operand, where its slots begin there.
  std::vector<SlotMode> modes;
  std::vector<std::uint32_t> firstSlot;
  const SlotMode* modesOf(std::size_t operandIdx) const {
    return modes.data() + firstSlot[operandIdx];
  }
  // Per variable, the operand that interns its values, or UINT32_MAX.
  std::vector<std::uint32_t> filler;
  // Per variable, the values its filler brings, for sketching how many are
  // distinct: 0 where the outermost operand fills it, or an operand split
  // first whose tuples may be mostly dead before they are interned.
  std::vector<std::size_t> fillCount;
  // Per variable, whether its filler is split after the others and has
  // values only found in dictionaries those filled (SlotMode::kFoundFirst):
  // its distinct values are then those of the tuples that have all those.
  std::vector<std::uint8_t> filtered;
};

// `valueCount`: per variable, the values of it the operands after the
// first hold. `narrowed`: operands split first too, after the small ones,
// in that order.
SplitPlan planSplit(const Operands& operands, const JoinClasses& classes,
                    const HiddenColumns& hiddenColumns, const std::vector<std::size_t>& valueCount,
                    const std::vector<std::uint32_t>& narrowed = {});

// The operands that splitting first may narrow the others by: not split
// first, not a copy, with a variable the operands split first fill and one
// they do not. Whether few enough of their tuples have all the values of
// the first is for the caller to sample (shareFoundFirst), with the modes
// `plan` gives them.
std::vector<std::uint32_t> narrowingCandidates(const SplitPlan& plan, const JoinClasses& classes);

// Whether splitting `relation` in two halves pays: it is large, and each of
// the variables whose values it interns (`modes`) is known to have few
// distinct values against its tuples (`distinct` and `mostlyRepeats` as
// estimateDistinct gives them), or it interns none.
bool splitsInHalves(const Relation& relation, const OperandVars& vars, const SlotMode* modes,
                    const std::vector<std::size_t>& distinct,
                    const std::vector<std::uint8_t>& mostlyRepeats);

// The thread that splits each variable's values, where the operands after
// the first are split by variables on `threads` threads: each thread
// splits the operands having its variables, all their tuples but only
// those variables' values. The variables are shared out by their values,
// the most first, each to the thread with the fewest so far. Empty where
// that does not pay: fewer than two variables have values, the operands
// are small, or splitting them one after the other, large ones in halves,
// costs less work on the busiest thread.
std::vector<std::uint32_t> ownersOfVars(const Operands& operands, const JoinClasses& classes,
                                        const SplitPlan& plan,
                                        const std::vector<std::size_t>& valueCount,
                                        const std::vector<std::size_t>& distinct,
                                        const std::vector<std::uint8_t>& mostlyRepeats,
                                        unsigned threads);

// Splits the operands after the first by variables, on a thread per owner
// `owners` names (see ownersOfVars), giving back each dictionary once its
// last holder (`lastHolder`) is split. A tuple is alive where every thread
// splitting its operand found it so. The ids are those of splitting the
// operands one after the other: each variable's values come to its
// dictionary in the same order, operand by operand, tuple by tuple.
void splitByVars(const Operands& operands, const JoinClasses& classes,
                 const HiddenColumns& hiddenColumns, const SplitPlan& plan,
                 const std::vector<std::uint32_t>& owners,
                 const std::vector<std::uint32_t>& lastHolder, EncodedJoin& encoded);

}  // namespace natjoin

#endif  // NATJOIN_JOIN_SPLIT_PLAN_H_
