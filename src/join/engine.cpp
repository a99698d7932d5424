/*
 * Runs a natural join from start to finish: each operand is encoded; with more than two operands
 * they are reduced over a join forest, and cycle-dead tuples are dropped where the forest is
 * cyclic; then operands are compacted, indexes, level plan and suffix plan are built, and the rows
 * are enumerated. Every way out before enumeration still goes through ResultStart, so the header
 * is written even when no row can exist. The three writeJoinResult overloads differ only in the
 * classes, hidden columns, thread count, enumeration, read-ahead and readiness check they hand to
 * runJoin.
 */
#include "join/engine.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <new>
#include <span>
#include <string>
#include <string_view>

#include "join/classes.h"
#include "join/columns.h"
#include "join/cycle_check.h"
#include "join/enumerate.h"
#include "join/join_tree.h"
#include "join/level_states.h"
#include "join/outer_survivors.h"
#include "join/reduce.h"
#include "join/rows.h"
#include "join/suffix.h"

namespace natjoin {
namespace {

// Writes the header, once the join is prepared and the output is free; says
// whether the rows may follow.
class ResultStart {
 public:
  ResultStart(OutputWriter& out, const Operands& operands, const HiddenColumns& hiddenColumns,
              const OutputReady& outputReady)
      : out_(out), operands_(operands), hiddenColumns_(hiddenColumns), outputReady_(outputReady) {}

  bool operator()() const {
    // An empty outputReady (the overloads pass nullptr) means no waiting; a false answer leaves
    // out both the header and the rows.
    if (outputReady_ && !outputReady_()) return false;
    writeHeader(out_, operands_, hiddenColumns_);
    // Flushing here makes a failed write visible before any row is enumerated.
    out_.flush();
    return !out_.failed();
  }

 private:
  OutputWriter& out_;
  const Operands& operands_;
  const HiddenColumns& hiddenColumns_;
  const OutputReady& outputReady_;
};

void runJoin(OutputWriter& out, const Operands& operands, const JoinClasses& classes,
             const HiddenColumns& hiddenColumns, JoinStats& stats, unsigned threads,
             Enumeration enumeration, ReadAhead readAhead, const OutputReady& outputReady) {
  const ResultStart start(out, operands, hiddenColumns, outputReady);
  const std::size_t count = operands.size();
  // With no operands only the header is written.
  if (count == 0) {
    start();
    return;
  }
  for (const Relation* operand : operands) {
    if (operand->tupleCount() == 0) {
      start();
      return;
    }
    // Tuples are numbered in 32 bits; more would not fit in memory anyway.
    if (operand->tupleCount() >= UINT32_MAX) throw std::bad_alloc();
  }
  // Zero asks threadCount(), which takes NATJOIN_THREADS when it is 1 to 1024, else the hardware's
  // count.
  if (threads == 0) threads = threadCount();
  EncodedJoin encoded = encodeOperands(operands, classes, hiddenColumns, hashText, threads);
  // Operand 0 is encoded chunk by chunk during enumeration, so only the later operands can be seen
  // empty here.
  for (std::size_t operandIdx = 1; operandIdx < count; ++operandIdx) {
    if (encoded.operands[operandIdx].alive.empty()) {
      start();
      return;
    }
  }
  // With two operands each tuple of the first probes the second once, so
  // the enumeration alone costs input plus output.
  OuterFilter outerFilter;
  bool exactlyReduced = true;  // only tuples in some row are alive
  if (count > 2) {
    std::vector<std::uint32_t> all(count);
    for (std::uint32_t operandIdx = 0; operandIdx < count; ++operandIdx) {
      all[operandIdx] = operandIdx;
    }
    const JoinForest forest = buildJoinForest(all, classes, [](std::uint32_t) { return true; });
    // dropCycleDeadTuples runs only when the reduction left rows possible and the forest has a
    // cycle; either one failing means the result has no rows.
    if (!reduceOperands(encoded, classes, forest, stats, threads) ||
        (!forest.acyclic && !dropCycleDeadTuples(encoded, classes, forest, threads, stats))) {
      start();
      return;
    }
    outerFilter = filterForOuter(encoded, classes, forest);
    // A cyclic forest may leave alive tuples that are in no row, which turns on early checks and
    // the outer survivors below.
    exactlyReduced = forest.acyclic;
  }

  // No tuple is removed from here on.
  for (std::size_t operandIdx = 1; operandIdx < count; ++operandIdx) {
    compactOperand(encoded.operands[operandIdx]);
  }
  // Indexes exist before carryPruningKeys and carrySuffixKeys add keys to them.
  IndexCache indexes(encoded, threads);
  const JoinPlan plan = planLevels(classes);
  carryPruningKeys(plan, indexes);
  const SuffixPlan suffix = enumeration == Enumeration::kSuffixes
                                ? planSuffix(classes, encoded, exactlyReduced)
                                : SuffixPlan();
  carrySuffixKeys(suffix, indexes);
  // PreparedJoin holds references to these locals, so it must not outlive this call.
  const PreparedJoin join{operands,
                          classes,
                          hiddenColumns,
                          encoded,
                          outerFilter,
                          indexes,
                          plan,
                          suffix,
                          readAhead == ReadAhead::kAlways,
                          exactlyReduced ? std::vector<std::vector<std::uint32_t>>()
                                         : planEarlyChecks(plan, suffix.level)};
  // Where the reduction left tuples in no row, those of the outermost
  // operand a cycle through it leaves without candidates are found first.
  if (!exactlyReduced) outerFilter.survivors = findOuterSurvivors(join, threads, stats);
  // The header waits until preparation is done; a refused or failed start ends the join with no
  // rows.
  if (!start()) return;
  enumerateRows(out, join, threads, stats);
}

}  // namespace

void writeJoinResult(OutputWriter& out, const Operands& operands,
                     const std::vector<JoinCondition>& /*conditions*/,
                     const HiddenColumns& hiddenColumns) {
  JoinStats stats;
  // Hidden columns come from the caller here, while the classes are found from the operands.
  runJoin(out, operands, findClasses(operands), hiddenColumns, stats, 0, Enumeration::kSuffixes,
          ReadAhead::kWhereLarge, nullptr);
}

void writeJoinResult(OutputWriter& out, const Operands& operands, const OutputReady& outputReady) {
  const JoinClasses classes = findClasses(operands);
  const HiddenColumns hiddenColumns = hiddenColumnsOf(operands, classes);
  JoinStats stats;
  runJoin(out, operands, classes, hiddenColumns, stats, 0, Enumeration::kSuffixes,
          ReadAhead::kWhereLarge, outputReady);
}

void writeJoinResult(OutputWriter& out, const Operands& operands, JoinStats* stats,
                     unsigned threads, Enumeration enumeration, ReadAhead readAhead) {
  const JoinClasses classes = findClasses(operands);
  const HiddenColumns hiddenColumns = hiddenColumnsOf(operands, classes);
  // Counters go to a local when the caller passes no stats.
  JoinStats local;
  runJoin(out, operands, classes, hiddenColumns, stats != nullptr ? *stats : local, threads,
          enumeration, readAhead, nullptr);
}

}  // namespace natjoin
