/*
 * Drops the tuples of inner operands that lie on a cycle of the join but close none, before the
 * enumeration. cyclicCore finds the operands of the cycle by Graham's reduction, and
 * planCycleCheck builds a pruning tree for one of them by planning the operands as if it came
 * first and a neighbour second. checkOperand runs a CycleChecker over a sample of the operand's
 * alive tuples, and only when few close a cycle does it check them all on several threads and
 * replace the alive list. dropCycleDeadTuples takes the core's operands largest first and runs the
 * reduction again after each one that lost tuples.
 */
#include "join/cycle_check.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "join/level_states.h"
#include "join/reduce.h"
#include "join/threads.h"

namespace natjoin {
namespace {

// Operands with fewer alive tuples are not checked: walking their cycles
// again costs little.
constexpr std::size_t kMinChecked = 16;
// Tuples checked per thread, at least.
constexpr std::size_t kPerThread = 4096;

// Keeps of the alive tuples of operand `operandIdx` those closing a cycle
// along `pruning`, where a sample tells that few do. Returns whether it
// dropped any.
bool checkOperand(EncodedJoin& encoded, std::uint32_t operandIdx, const Pruning& pruning,
                  unsigned threads, JoinStats& stats) {
  EncodedOperand& operand = encoded.operands[operandIdx];
  const std::size_t count = operand.aliveCount();
  IndexCache indexes(encoded, threads);
  const EncodedView view{OperandsView(encoded, encoded.operands[0])};
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> used;
  indexesUsed(pruning, encoded, used);
  // Every index the pruning reads is asked for here, once, before any checker runs, so the
  // checkers on all threads share the same IndexCache.
  for (const auto& [usedOperand, slots] : used) indexes.get(usedOperand, slots);
  {
    CycleChecker checker(pruning, view, indexes, operandIdx, encoded.operands.size());
    // With 10000 alive tuples and a sample of 4096 the stride is 2 and 5000 are sampled; below
    // 4096 the stride is 1 and every tuple is sampled.
    const std::size_t stride = std::max<std::size_t>(1, count / kCycleSample);
    std::size_t sampled = 0;
    std::size_t kept = 0;
    for (std::size_t rank = 0; rank < count; rank += stride) {
      ++sampled;
      if (checker.closes(operand.aliveAt(rank), stats)) ++kept;
    }
    // With 4096 sampled, 512 kept gives 4096, not more, so all are checked; 513 kept gives 4104,
    // and the operand is left as it is.
    if (kept * kCycleKeptShare > sampled) return false;
  }
  // One part per 4096 tuples, at least 1 and at most the thread count: 20000 tuples on 8 threads
  // give 4 parts, 1000 tuples give 1.
  const auto parts =
      static_cast<unsigned>(std::clamp<std::size_t>(count / kPerThread, 1, std::max(1u, threads)));
  std::vector<std::vector<std::uint32_t>> kept(parts);
  std::vector<JoinStats> partStats(parts);
  runOnThreads(
      parts, Unstarted::kDoHere,
      [&](unsigned part) {
        CycleChecker checker(pruning, view, indexes, operandIdx, encoded.operands.size());
        // Parts take consecutive rank ranges, so joining their kept lists in part order keeps the
        // alive list ascending.
        const std::size_t end = count * (part + 1) / parts;
        for (std::size_t rank = count * part / parts; rank < end; ++rank) {
          const std::uint32_t tuple = operand.aliveAt(rank);
          if (checker.closes(tuple, partStats[part])) kept[part].push_back(tuple);
        }
      },
      [] {});
  SmallArray alive;
  for (std::size_t part = 0; part < parts; ++part) {
    for (const std::uint32_t tuple : kept[part]) alive.push_back(tuple);
    stats.reduceSteps += partStats[part].reduceSteps;
    stats.candidateSteps += partStats[part].candidateSteps;
    stats.carriedKeys += partStats[part].carriedKeys;
  }
  // Each tuple checked also counts as one step of reduction, besides the steps the checkers
  // counted.
  stats.reduceSteps += count;
  stats.cycleChecked += count;
  stats.cycleDropped += count - alive.size();
  const bool dropped = alive.size() < count;
  operand.alive = std::move(alive);
  return dropped;
}

// The pruning that checks the tuples of `checked`: the tree of the other
// operands, rooted at `neighbour` and anchored on `checked`'s variables, as
// the second level would be pruned were the operands listed with `checked`
// first and `neighbour` second. None where it has no such tree, or where
// the tree holds the outermost operand, whose tuples are not held.
std::optional<Pruning> planCheck(const JoinClasses& classes, std::uint32_t checked,
                                 std::uint32_t neighbour) {
  // Positions 0 and 1 of the new order are `checked` and `neighbour`; the rest follow in their own
  // order, and `order[at]` maps each position back to its operand.
  std::vector<std::uint32_t> order{checked, neighbour};
  for (std::uint32_t operandIdx = 0; operandIdx < classes.operands.size(); ++operandIdx) {
    if (operandIdx != checked && operandIdx != neighbour) order.push_back(operandIdx);
  }
  JoinClasses reordered;
  reordered.varCount = classes.varCount;
  reordered.firstOperandOf.assign(classes.varCount, UINT32_MAX);
  for (std::uint32_t at = 0; at < order.size(); ++at) {
    const OperandVars& vars = classes.operands[order[at]];
    reordered.operands.push_back(vars);
    for (const std::uint32_t var : vars.vars) {
      // A variable's first operand is the lowest position holding it, as planLevels expects.
      reordered.firstOperandOf[var] = std::min(reordered.firstOperandOf[var], at);
    }
  }
  const JoinPlan plan = planLevels(reordered);
  const Pruning* second = plan.pruningOf(plan.levels[1]);
  if (second == nullptr) return std::nullopt;
  Pruning pruning;
  pruning.nodes = second->nodes;
  for (PruneNode& node : pruning.nodes) {
    node.operand = order[node.operand];
    // Operand 0 is the outermost one, whose tuples are split chunk by chunk and not held, so no
    // tree through it can be walked.
    if (node.operand == 0) return std::nullopt;
    for (KeySource& source : node.anchorSources) source.operand = order[source.operand];
  }
  return pruning;
}

// The first operand of `core` other than `operandIdx` that shares a
// variable with it; UINT32_MAX where none does.
std::uint32_t neighbourIn(const std::vector<std::uint32_t>& core, const JoinClasses& classes,
                          std::uint32_t operandIdx) {
  for (const std::uint32_t other : core) {
    if (other != operandIdx && sharesAVariable(classes, operandIdx, other)) return other;
  }
  return UINT32_MAX;
}

}  // namespace

bool sharesAVariable(const JoinClasses& classes, std::uint32_t a, std::uint32_t b) {
  const SmallArray& theirs = classes.operands[b].vars;
  for (const std::uint32_t var : classes.operands[a].vars) {
    if (std::binary_search(theirs.begin(), theirs.end(), var)) return true;
  }
  return false;
}

// Each checker keeps its own states, cache and chosen tuples, so threads share only the pruning,
// the view and the indexes.
CycleChecker::CycleChecker(const Pruning& pruning, const EncodedView& view, IndexCache& indexes,
                           std::uint32_t operandIdx, std::size_t operandCount)
    : pruning_(pruning),
      view_(view),
      indexes_(indexes),
      operandIdx_(operandIdx),
      states_(JoinPlan()),
      cache_(LevelStates::makeCache(&pruning)),
      chosen_(operandCount, 0) {}

bool CycleChecker::closes(std::uint32_t tuple, JoinStats& stats) {
  // Only the checked operand's entry is set; the pruning is anchored on it.
  chosen_[operandIdx_] = tuple;
  prune(pruning_, *cache_, states_, view_, indexes_, chosen_, stats);
  // The root node keeps survivors only where the tree holds partners for this tuple, that is,
  // where the tuple closes a cycle.
  return !cache_->nodes[0].survivors.empty();
}

std::vector<std::uint32_t> cyclicCore(const JoinClasses& classes) {
  const std::size_t count = classes.operands.size();
  if (count > kMaxCoreOperands) return {};
  std::size_t slots = 0;
  for (const OperandVars& operand : classes.operands) slots += operand.vars.size();
  if (slots > kMaxCoreSlots) return {};
  std::vector<std::vector<std::uint32_t>> vars(count);
  for (std::size_t operandIdx = 0; operandIdx < count; ++operandIdx) {
    const SmallArray& own = classes.operands[operandIdx].vars;
    vars[operandIdx].assign(own.begin(), own.end());
  }
  std::vector<bool> gone(count, false);
  std::vector<std::uint32_t> holders;
  for (bool changed = true; changed;) {
    changed = false;
    // Holders are counted again on each pass over the operands still there, as removals change
    // them.
    holders.assign(classes.varCount, 0);
    for (std::size_t operandIdx = 0; operandIdx < count; ++operandIdx) {
      if (gone[operandIdx]) continue;
      for (const std::uint32_t var : vars[operandIdx]) ++holders[var];
    }
    for (std::size_t operandIdx = 0; operandIdx < count; ++operandIdx) {
      if (gone[operandIdx]) continue;
      // A variable held by one operand alone can close no cycle, so it is taken out; erasing keeps
      // the list sorted.
      changed = std::erase_if(vars[operandIdx],
                              [&](std::uint32_t var) { return holders[var] < 2; }) > 0 ||
                changed;
    }
    for (std::size_t operandIdx = 0; operandIdx < count; ++operandIdx) {
      if (gone[operandIdx]) continue;
      for (std::size_t other = 0; other < count && !gone[operandIdx]; ++other) {
        if (other == operandIdx || gone[other]) continue;
        // An operand whose variables, sorted, are all held by another is taken away. Where two
        // operands hold the same variables, the lower index goes first, and the other stays, since
        // gone operands are skipped.
        if (std::includes(vars[other].begin(), vars[other].end(), vars[operandIdx].begin(),
                          vars[operandIdx].end())) {
          gone[operandIdx] = true;
          changed = true;
        }
      }
    }
  }
  std::vector<std::uint32_t> core;
  for (std::uint32_t operandIdx = 0; operandIdx < count; ++operandIdx) {
    if (!gone[operandIdx]) core.push_back(operandIdx);
  }
  // One operand left, its variables all taken out: no cycle.
  if (core.size() < 2) core.clear();
  return core;
}

std::optional<Pruning> planCycleCheck(const JoinClasses& classes,
                                      const std::vector<std::uint32_t>& core,
                                      std::uint32_t checked) {
  const std::uint32_t neighbour = neighbourIn(core, classes, checked);
  if (neighbour == UINT32_MAX) return std::nullopt;
  return planCheck(classes, checked, neighbour);
}

bool dropCycleDeadTuples(EncodedJoin& encoded, const JoinClasses& classes, const JoinForest& forest,
                         unsigned threads, JoinStats& stats) {
  const std::vector<std::uint32_t> core = cyclicCore(classes);
  // The core comes out ascending, so a front of 0 means the outermost operand is in it.
  if (core.empty() || (core.front() == 0 && sharesAVariable(classes, 0, 1))) return true;
  // The largest first: once its tuples closing no cycle are dropped and
  // the reduction done again, the others' samples show what is left.
  std::vector<std::uint32_t> order = core;
  // A stable sort keeps operands with equal counts in ascending index order.
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return encoded.operands[a].aliveCount() > encoded.operands[b].aliveCount();
  });
  for (const std::uint32_t operandIdx : order) {
    if (operandIdx == 0 || encoded.operands[operandIdx].aliveCount() < kMinChecked) continue;
    const std::optional<Pruning> pruning = planCycleCheck(classes, core, operandIdx);
    if (!pruning) continue;
    // The reduction runs again only where tuples were dropped; it returning false means some
    // operand has no tuple left, so the join has no row.
    if (checkOperand(encoded, operandIdx, *pruning, threads, stats) &&
        !reduceOperands(encoded, classes, forest, stats, threads)) {
      return false;
    }
  }
  return true;
}

}  // namespace natjoin
