// Planning the levels of the enumeration: per level, the slots its
// candidates are found by, and where later operands restrict them, the
// join tree of those operands its candidates are pruned through; which
// later levels are checked early.
#include <algorithm>
#include <optional>

#include "join/join_tree.h"
#include "join/levels.h"
#include "join/pruning_split.h"

namespace natjoin {
namespace {

constexpr std::uint32_t kNone = UINT32_MAX;

std::uint32_t slotOf(const OperandVars& operand, std::uint32_t var) {
  return static_cast<std::uint32_t>(
      std::lower_bound(operand.vars.begin(), operand.vars.end(), var) - operand.vars.begin());
}

struct Holders {
  std::vector<std::vector<std::uint32_t>> ofVar;    // operands having each variable
  std::vector<std::vector<std::uint32_t>> firstAt;  // variables by their earliest operand
  std::vector<std::uint32_t> earliestBound;         // per operand, min earliest of its vars
};

Holders findHolders(const JoinClasses& classes) {
  Holders holders;
  const std::size_t count = classes.operands.size();
  holders.ofVar.resize(classes.varCount);
  holders.firstAt.resize(count);
  holders.earliestBound.assign(count, kNone);
  for (std::uint32_t operandIdx = 0; operandIdx < count; ++operandIdx) {
    for (const std::uint32_t var : classes.operands[operandIdx].vars) {
      holders.ofVar[var].push_back(operandIdx);
      holders.earliestBound[operandIdx] =
          std::min(holders.earliestBound[operandIdx], classes.firstOperandOf[var]);
    }
  }
  for (std::uint32_t var = 0; var < classes.varCount; ++var) {
    holders.firstAt[classes.firstOperandOf[var]].push_back(var);
  }
  return holders;
}

// Per level, whether a later operand of its component also has a bound
// variable, so that the level's candidates must be pruned. Components grow
// as the level moves to the front (more operands, fewer bound variables), so
// one sweep from the back with union-find answers every level in about
// linear time.
std::vector<bool> findRestrictedLevels(const JoinClasses& classes, const Holders& holders) {
  const std::size_t count = classes.operands.size();
  std::vector<std::uint32_t> parent(count);
  std::vector<std::uint32_t> minEarliest(holders.earliestBound);
  for (std::uint32_t operandIdx = 0; operandIdx < count; ++operandIdx)
    parent[operandIdx] = operandIdx;
  auto find = [&](std::uint32_t node) {
    while (parent[node] != node) node = parent[node] = parent[parent[node]];
    return node;
  };
  std::vector<bool> restricted(count, false);
  for (std::uint32_t level = static_cast<std::uint32_t>(count); level-- > 0;) {
    std::uint32_t earliest = kNone;
    for (const std::uint32_t var : holders.firstAt[level]) {
      for (const std::uint32_t operand : holders.ofVar[var]) {
        if (operand != level) earliest = std::min(earliest, minEarliest[find(operand)]);
      }
    }
    restricted[level] = earliest < level;
    for (const std::uint32_t var : holders.firstAt[level]) {
      for (const std::uint32_t operand : holders.ofVar[var]) {
        const std::uint32_t a = find(operand);
        const std::uint32_t b = find(level);
        if (a == b) continue;
        parent[a] = b;
        minEarliest[b] = std::min(minEarliest[b], minEarliest[a]);
      }
    }
  }
  return restricted;
}

// The usable variables two operands share, as (slot in `own`, slot in
// `parent`) pairs.
SlotPairs sharedUsable(const JoinClasses& classes, std::uint32_t own, std::uint32_t parent,
                       std::uint32_t level) {
  SlotPairs shared;
  const OperandVars& ownVars = classes.operands[own];
  const OperandVars& parentVars = classes.operands[parent];
  for (std::uint32_t slot = 0; slot < ownVars.vars.size(); ++slot) {
    const std::uint32_t var = ownVars.vars[slot];
    if (classes.firstOperandOf[var] < level) continue;
    const std::uint32_t parentSlot = slotOf(parentVars, var);
    if (parentSlot < parentVars.vars.size() && parentVars.vars[parentSlot] == var) {
      shared.emplace_back(slot, parentSlot);
    }
  }
  return shared;
}

// A join tree of a cyclic component leaves out some condition of each
// cycle. Where one it leaves out is on a variable of the root (the chain
// R(a,b), S(b,c) into the cycle T(c,d), U(d,e), V(e,c) listed R, U, ...:
// the tree prunes U through V and S, on e, and leaves out T's d), the
// root's candidates would be checked on that variable only at the level
// that binds it, after a dead end each. For each such variable, the
// shortest path from a member having it to an anchored member is added
// below the root as a branch of its own, its members taken again where the
// tree has them. A branch only adds necessary conditions: a tuple in some
// row has partners along it as along the tree.
void addBranchesForDroppedVars(const JoinClasses& classes, const Holders& holders,
                               std::uint32_t level, std::vector<PruneNode>& nodes) {
  const OperandVars& rootVars = classes.operands[level];
  std::vector<bool> covered(rootVars.vars.size(), false);
  for (const std::uint32_t child : nodes[0].children) {
    for (const auto& pair : nodes[child].sharedWithParent) covered[pair.second] = true;
  }
  const std::size_t count = classes.operands.size();
  for (std::uint32_t slot = 0; slot < rootVars.vars.size(); ++slot) {
    const std::uint32_t var = rootVars.vars[slot];
    if (covered[slot] || classes.firstOperandOf[var] < level) continue;
    // Breadth first from the members having the variable, through usable
    // variables, not through the root, to the nearest anchored member.
    std::vector<std::uint32_t> from(count, kNone);
    std::vector<std::uint32_t> queue;
    for (const std::uint32_t holder : holders.ofVar[var]) {
      if (holder == level) continue;
      from[holder] = holder;
      queue.push_back(holder);
    }
    std::uint32_t anchored = kNone;
    for (std::size_t at = 0; at < queue.size() && anchored == kNone; ++at) {
      const std::uint32_t member = queue[at];
      if (holders.earliestBound[member] < level) {
        anchored = member;
        break;
      }
      for (const std::uint32_t next : classes.operands[member].vars) {
        if (classes.firstOperandOf[next] < level) continue;
        for (const std::uint32_t holder : holders.ofVar[next]) {
          if (holder == level || from[holder] != kNone) continue;
          from[holder] = member;
          queue.push_back(holder);
        }
      }
    }
    if (anchored == kNone) continue;
    std::vector<std::uint32_t> path;  // from the root's side to the anchored member
    for (std::uint32_t member = anchored;; member = from[member]) {
      path.push_back(member);
      if (from[member] == member) break;
    }
    std::reverse(path.begin(), path.end());
    std::uint32_t parent = 0;
    for (const std::uint32_t member : path) {
      const auto nodeIdx = static_cast<std::uint32_t>(nodes.size());
      PruneNode& node = nodes.emplace_back();
      node.operand = member;
      node.parent = parent;
      node.sharedWithParent = sharedUsable(classes, member, nodes[parent].operand, level);
      boundSlotsOf(classes, member, level, node.anchorSlots, node.anchorSources);
      nodes[parent].children.push_back(nodeIdx);
      parent = nodeIdx;
    }
    for (const auto& pair : nodes[nodes[0].children.back()].sharedWithParent) {
      covered[pair.second] = true;
    }
  }
}

// The join tree of `level`'s component, cut down to the paths from the root
// to the anchored members, with branches for the root's conditions it
// leaves out.
std::vector<PruneNode> planPruning(const JoinClasses& classes, const Holders& holders,
                                   std::uint32_t level) {
  auto usable = [&](std::uint32_t var) { return classes.firstOperandOf[var] >= level; };
  std::vector<std::uint32_t> members{level};
  std::vector<bool> memberSeen(classes.operands.size(), false);
  std::vector<bool> varSeen(classes.varCount, false);
  memberSeen[level] = true;
  for (std::size_t at = 0; at < members.size(); ++at) {
    for (const std::uint32_t var : classes.operands[members[at]].vars) {
      if (!usable(var) || varSeen[var]) continue;
      varSeen[var] = true;
      for (const std::uint32_t operand : holders.ofVar[var]) {
        if (!memberSeen[operand]) {
          memberSeen[operand] = true;
          members.push_back(operand);
        }
      }
    }
  }
  const JoinForest forest = buildJoinForest(members, classes, usable);
  std::vector<bool> keep(members.size(), false);
  keep[0] = true;
  for (std::size_t at = forest.order.size(); at-- > 0;) {
    const std::uint32_t member = forest.order[at];
    if (holders.earliestBound[members[member]] < level) keep[member] = true;
    if (keep[member] && forest.parent[member] != kNoParent) keep[forest.parent[member]] = true;
  }
  std::vector<PruneNode> nodes;
  std::vector<std::uint32_t> nodeOf(members.size(), kNone);
  for (const std::uint32_t member : forest.order) {
    if (!keep[member] || (member != 0 && forest.parent[member] == kNoParent)) continue;
    nodeOf[member] = static_cast<std::uint32_t>(nodes.size());
    PruneNode& node = nodes.emplace_back();
    node.operand = members[member];
    boundSlotsOf(classes, node.operand, level, node.anchorSlots, node.anchorSources);
    if (member != 0) {
      node.parent = nodeOf[forest.parent[member]];
      const auto shared = forest.sharedWithParent(member);
      node.sharedWithParent.assign(shared.begin(), shared.end());
      nodes[node.parent].children.push_back(nodeOf[member]);
    }
  }
  if (nodes.size() > 1) addBranchesForDroppedVars(classes, holders, level, nodes);
  if (nodes.size() == 1) nodes.clear();
  for (PruneNode& node : nodes) {
    node.probeSlots = slotsThenPairs(node.anchorSlots, node.sharedWithParent, false);
    for (const std::uint32_t child : node.children) {
      node.childSlots.push_back(
          slotsThenPairs(node.anchorSlots, nodes[child].sharedWithParent, true));
    }
  }
  return nodes;
}

}  // namespace

void boundSlotsOf(const JoinClasses& classes, std::uint32_t operand, std::uint32_t level,
                  std::vector<std::uint32_t>& slots, std::vector<KeySource>& sources) {
  const auto& vars = classes.operands[operand].vars;
  for (std::uint32_t slot = 0; slot < vars.size(); ++slot) {
    const std::uint32_t first = classes.firstOperandOf[vars[slot]];
    if (first >= level) continue;
    slots.push_back(slot);
    sources.push_back({first, slotOf(classes.operands[first], vars[slot])});
  }
}

std::vector<std::vector<std::uint32_t>> planEarlyChecks(const JoinPlan& plan,
                                                        std::uint32_t before) {
  std::vector<std::vector<std::uint32_t>> checks(plan.levels.size());
  const auto end = std::min<std::size_t>(before, plan.levels.size());
  for (std::uint32_t levelIdx = 2; levelIdx < end; ++levelIdx) {
    const Level& level = plan.levels[levelIdx];
    if (level.inheritLevel != UINT32_MAX) continue;
    const Pruning* pruning = plan.pruningOf(level);
    const std::span<const KeySource> sources =
        pruning != nullptr ? std::span<const KeySource>(pruning->cacheSources)
                           : plan.boundSources(level);
    if (sources.empty()) continue;
    std::uint32_t ready = 0;
    for (const KeySource& source : sources) ready = std::max(ready, source.operand);
    if (ready + 1 < levelIdx) checks[ready].push_back(levelIdx);
  }
  return checks;
}

JoinPlan planLevels(const JoinClasses& classes) {
  const Holders holders = findHolders(classes);
  const std::vector<bool> restricted = findRestrictedLevels(classes, holders);
  JoinPlan plan;
  plan.levels.resize(classes.operands.size());
  for (std::uint32_t levelIdx = 0; levelIdx < plan.levels.size(); ++levelIdx) {
    Level& level = plan.levels[levelIdx];
    level.operand = levelIdx;
    level.boundBegin = static_cast<std::uint32_t>(plan.slots.size());
    boundSlotsOf(classes, levelIdx, levelIdx, plan.slots, plan.sources);
    level.boundCount = static_cast<std::uint32_t>(plan.slots.size()) - level.boundBegin;
    if (!restricted[levelIdx]) continue;
    std::vector<PruneNode> nodes = planPruning(classes, holders, levelIdx);
    if (nodes.empty()) continue;
    Pruning pruning;
    pruning.cacheSources = cacheSourcesOf(nodes);
    pruning.nodes = std::move(nodes);
    std::optional<Pruning> split = splitPruning(pruning);
    level.pruning = static_cast<std::uint32_t>(plan.prunings.size());
    plan.prunings.push_back(std::move(pruning));
    if (split) {
      plan.prunings.back().split = static_cast<std::uint32_t>(plan.prunings.size());
      plan.prunings.push_back(std::move(*split));
    }
  }
  // The latest earlier level that prunes through each unpruned operand.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> latest(plan.levels.size(), {UINT32_MAX, 0});
  for (std::uint32_t levelIdx = 0; levelIdx < plan.levels.size(); ++levelIdx) {
    Level& level = plan.levels[levelIdx];
    const auto [inheritLevel, inheritNode] = latest[levelIdx];
    if (level.pruning == Level::kNoPruning && inheritLevel != UINT32_MAX && level.boundCount != 0) {
      const PruneNode& node = plan.pruningOf(plan.levels[inheritLevel])->nodes[inheritNode];
      level.inheritLevel = inheritLevel;
      level.inheritNode = inheritNode;
      plan.prunings[plan.levels[inheritLevel].pruning].inherited = true;
      level.filterBegin = static_cast<std::uint32_t>(plan.slots.size());
      for (std::uint32_t boundIdx = 0; boundIdx < level.boundCount; ++boundIdx) {
        const std::uint32_t slot = plan.slots[level.boundBegin + boundIdx];
        if (std::find(node.anchorSlots.begin(), node.anchorSlots.end(), slot) !=
            node.anchorSlots.end()) {
          continue;
        }
        const KeySource source = plan.sources[level.boundBegin + boundIdx];
        plan.slots.push_back(slot);
        plan.sources.push_back(source);
      }
      level.filterCount = static_cast<std::uint32_t>(plan.slots.size()) - level.filterBegin;
    }
    const Pruning* pruning = plan.pruningOf(level);
    if (pruning == nullptr) continue;
    const auto& nodes = pruning->nodes;
    for (std::uint32_t nodeIdx = 1; nodeIdx < nodes.size(); ++nodeIdx) {
      latest[nodes[nodeIdx].operand] = {levelIdx, nodeIdx};
    }
  }
  plan.slots.shrink_to_fit();
  plan.sources.shrink_to_fit();
  return plan;
}

}  // namespace natjoin
