// Splitting the operands by variables, each thread the values of the
// variables it owns in every operand having them (see ownersOfVars).
#include <algorithm>
#include <atomic>
#include <bit>

#include "join/split_plan.h"
#include "join/threads.h"

namespace natjoin {

// Before the threads start, every operand split here gets its ids zeroed and its starts reset, so
// that each thread writes only the ids of its own slots into shared arrays. Afterwards an
// operand's alive tuples are those that every thread which looked at it found alive. Operand 0 is
// not split here.
void splitByVars(const Operands& operands, const JoinClasses& classes,
                 const HiddenColumns& hiddenColumns, const SplitPlan& plan,
                 const std::vector<std::uint32_t>& owners,
                 const std::vector<std::uint32_t>& lastHolder, EncodedJoin& encoded) {
  // Copies and operands split first are not split here.
  auto splitHere = [&](std::size_t operandIdx) {
    return plan.sameAs[operandIdx] == operandIdx && plan.splitFirst[operandIdx] == 0;
  };
  // One thread per owner number: owners {0, 1, 0} gives two threads.
  const unsigned parts = *std::max_element(owners.begin(), owners.end()) + 1;
  // Per operand and thread, its alive tuples as bits; none where the
  // thread owns none of the operand's variables.
  std::vector<std::vector<std::vector<std::uint64_t>>> alive(operands.size());
  for (std::size_t operandIdx = 1; operandIdx < operands.size(); ++operandIdx) {
    if (!splitHere(operandIdx)) continue;
    const Relation& relation = *operands[operandIdx];
    EncodedOperand& operand = encoded.operands[operandIdx];
    const OperandVars& vars = classes.operands[operandIdx];
    operand.text = relation.tupleText();
    operand.base = 0;
    operand.width = static_cast<std::uint32_t>(vars.vars.size());
    alive[operandIdx].resize(parts);
    // An operand without variables gets no ids or starts here; thread 0 splits it whole below.
    if (vars.vars.empty()) continue;
    operand.ids.assign(relation.tupleCount() * operand.width, 0);
    TupleCursor cursor(relation, 0);
    operand.starts.reset(relation.tupleCount(), cursor.textSize() - cursor.offset());
  }
  std::atomic<bool> stopped{false};
  runOnThreads(
      parts, Unstarted::kDoHere,
      [&](unsigned part) {
        std::vector<std::uint8_t> owned;
        // Threads check `stopped` before each operand, so once the last callback sets it, no
        // further operand is started.
        for (std::uint32_t operandIdx = 1; operandIdx < operands.size() && !stopped; ++operandIdx) {
          if (!splitHere(operandIdx)) continue;
          const Relation& relation = *operands[operandIdx];
          const OperandVars& vars = classes.operands[operandIdx];
          EncodedOperand& operand = encoded.operands[operandIdx];
          if (vars.vars.empty()) {
            if (part == 0) {
              TupleCursor cursor(relation, 0);
              splitTuples<true>(vars, hiddenColumns[operandIdx], encoded.dictionaries, encoded.hash,
                                cursor, static_cast<std::uint32_t>(relation.tupleCount()), operand);
            }
            continue;
          }
          const SlotMode* slotModes = plan.modesOf(operandIdx);
          owned.assign(vars.vars.size(), 0);
          bool any = false;
          bool interns = false;
          for (std::size_t slot = 0; slot < vars.vars.size(); ++slot) {
            if (owners[vars.vars[slot]] != part) continue;
            owned[slot] = 1;
            any = true;
            if (slotModes[slot] == SlotMode::kInterned) {
              interns = true;
              encoded.dictionaries[vars.vars[slot]].fillSoon();
            }
          }
          // A thread owning none of the operand's variables leaves its bit vector empty, and the
          // merge below drops it.
          if (!any) continue;
          // A thread interning values looks up those that decide whether a
          // tuple's values are interned too, whoever owns them.
          for (std::size_t slot = 0; slot < vars.vars.size() && interns; ++slot) {
            if (slotModes[slot] == SlotMode::kFoundFirst) owned[slot] = 1;
          }
          // Only the owner of the first slot's variable keeps the starts, so exactly one thread
          // writes them.
          splitOwnedSlots(vars, hiddenColumns[operandIdx], owned.data(), slotModes,
                          owners[vars.vars[0]] == part, encoded.dictionaries, encoded.hash,
                          relation, operand, alive[operandIdx][part]);
          // Once the operand named by lastHolder is split, the owning thread records the
          // variable's domain size and replaces its dictionary with an empty one. No other thread
          // touches that dictionary.
          for (const std::uint32_t var : vars.vars) {
            if (owners[var] != part || lastHolder[var] != operandIdx) continue;
            encoded.domainSize[var] = encoded.dictionaries[var].size();
            encoded.dictionaries[var] = Dictionary(encoded.hash);
          }
        }
      },
      [&] { stopped = true; });
  for (std::size_t operandIdx = 1; operandIdx < operands.size(); ++operandIdx) {
    if (classes.operands[operandIdx].vars.empty() || !splitHere(operandIdx)) continue;
    const auto count = static_cast<std::uint32_t>(operands[operandIdx]->tupleCount());
    std::vector<std::vector<std::uint64_t>>& bits = alive[operandIdx];
    // Empty vectors come from threads that owned nothing here; kept, they would index past their
    // end in the AND below.
    std::erase_if(bits, [](const std::vector<std::uint64_t>& part) { return part.empty(); });
    SmallArray& list = encoded.operands[operandIdx].alive;
    list.clear();
    // For example, count 130 walks words 0, 1 and 2. Bits past count stay zero because only tuples
    // below count are ever set.
    for (std::uint32_t word = 0; word * 64 < count; ++word) {
      std::uint64_t both = ~std::uint64_t{0};
      for (const auto& part : bits) both &= part[word];
      // `both &= both - 1` clears the lowest set bit, and countr_zero names it. With both = 0b1010
      // in word 1, the loop pushes 65, then 67.
      for (; both != 0; both &= both - 1) {
        list.push_back(word * 64 + static_cast<std::uint32_t>(std::countr_zero(both)));
      }
    }
    // The bits are not needed after the merge, so their memory is released.
    bits.clear();
    bits.shrink_to_fit();
  }
}

}  // namespace natjoin
