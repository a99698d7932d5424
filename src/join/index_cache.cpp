// The indexes and per-level caches the enumeration and the checks before
// it share: each index built once, on first use by any thread, and which
// indexes a plan will use, so that they can be built side by side first.
#include <algorithm>
#include <exception>
#include <mutex>
#include <new>

#include "join/level_states.h"

namespace natjoin {

IndexCache::Entry& IndexCache::entry(std::uint32_t operand, std::span<const std::uint32_t> slots) {
  std::lock_guard lock(mutex_);
  auto& slot = indexes_[{operand, std::vector<std::uint32_t>(slots.begin(), slots.end())}];
  if (!slot) slot = std::make_unique<Entry>();
  return *slot;
}

void IndexCache::carry(std::uint32_t operand, std::span<const std::uint32_t> slots,
                       std::span<const std::uint32_t> carried) {
  std::vector<std::uint32_t>& all = entry(operand, slots).carried;
  for (const std::uint32_t slot : carried) {
    if (std::find(all.begin(), all.end(), slot) == all.end()) all.push_back(slot);
  }
}

const IdIndex& IndexCache::get(std::uint32_t operand, std::span<const std::uint32_t> slots) {
  Entry& held = entry(operand, slots);
  // Nothing may be thrown through call_once: glibc would then load the
  // unwinder, which may fail where memory just ran out, and abort. What
  // building throws is thrown again after; a thread whose build failed
  // leaves no index, and threads that come later run out of memory too.
  std::exception_ptr error;
  std::call_once(held.built, [&] {
    try {
      held.index = std::make_unique<IdIndex>(encoded_.operands[operand],
                                             std::vector<std::uint32_t>(slots.begin(), slots.end()),
                                             hashIds, held.carried, threads_);
    } catch (...) {
      error = std::current_exception();
    }
  });
  if (error) std::rethrow_exception(error);
  if (!held.index) throw std::bad_alloc();
  return *held.index;
}

LevelCache& LevelStates::cache(const JoinPlan& plan, std::size_t levelIdx) {
  if (caches_.empty()) caches_.resize(indexes_.size());
  std::unique_ptr<LevelCache>& cache = caches_[levelIdx];
  if (!cache) cache = makeCache(plan.pruningOf(plan.levels[levelIdx]));
  return *cache;
}

std::unique_ptr<LevelCache> LevelStates::makeCache(const Pruning* pruning) {
  auto cache = std::make_unique<LevelCache>();
  if (pruning == nullptr) return cache;
  cache->nodes.resize(pruning->nodes.size());
  for (std::size_t nodeIdx = 0; nodeIdx < pruning->nodes.size(); ++nodeIdx) {
    const PruneNode& node = pruning->nodes[nodeIdx];
    NodeState& state = cache->nodes[nodeIdx];
    state.childIndex.assign(node.children.size(), nullptr);
    state.sharedKeys = KeySet(node.sharedWithParent.size());
    state.seenKeys = KeySet(node.sharedWithParent.size());
  }
  return cache;
}

void carryPruningKeys(const JoinPlan& plan, IndexCache& indexes) {
  for (const Pruning& pruning : plan.prunings) {
    for (const PruneNode& node : pruning.nodes) {
      if (node.parent == UINT32_MAX || node.children.size() != 1) continue;
      std::vector<std::uint32_t> shared;
      for (const auto& pair : node.sharedWithParent) shared.push_back(pair.first);
      indexes.carry(node.operand, node.childSlots[0], shared);
    }
  }
}

std::span<const std::uint32_t> sortedSlots(const PruneNode& node, const EncodedOperand& operand) {
  std::span<const std::uint32_t> slots;
  if (node.children.empty()) {
    slots = node.probeSlots;
  } else if (node.children.size() == 1) {
    slots = node.childSlots[0];
  }
  const std::size_t anchors = node.anchorSlots.size();
  if (anchors == 0 || slots.size() <= anchors || IdIndex::leadingFor(operand, slots) != anchors) {
    return {};
  }
  return slots;
}

void indexesUsed(const Pruning& pruning, const EncodedJoin& encoded,
                 std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>& used) {
  for (const PruneNode& node : pruning.nodes) {
    const auto sorted = sortedSlots(node, encoded.operands[node.operand]);
    if (sorted.empty()) {
      used.emplace_back(node.operand, node.anchorSlots);
    } else {
      used.emplace_back(node.operand, std::vector<std::uint32_t>(sorted.begin(), sorted.end()));
    }
  }
}

std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> indexesUsed(
    const JoinPlan& plan, const EncodedJoin& encoded, std::size_t levelCount) {
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> used;
  for (const Level& level :
       std::span(plan.levels).first(std::min(levelCount, plan.levels.size()))) {
    if (const Pruning* pruning = plan.pruningOf(level)) {
      indexesUsed(*pruning, encoded, used);
      continue;
    }
    // A level filtering an earlier one's tuples, or checking a few tuples
    // one by one, may never need its index.
    const auto bound = plan.boundSlots(level);
    if (level.inheritLevel == UINT32_MAX && !bound.empty() &&
        encoded.operands[level.operand].aliveCount() > kMaxScannedTuples) {
      used.emplace_back(level.operand, std::vector<std::uint32_t>(bound.begin(), bound.end()));
    }
  }
  return used;
}

}  // namespace natjoin
