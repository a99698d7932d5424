// How a pruning node's survivors are found: the walk over the nodes, the
// tuples agreeing with each node's anchors, and per node, its tuples with
// a partner in every child, found from whichever side offers the fewest.
#include <algorithm>

#include "join/pruner.h"
#include "join/sorted_groups.h"

namespace natjoin {

void Pruner::run(const std::vector<std::uint32_t>& chosen) {
  locate(chosen);
  // A subtree whose anchors have the values they had when it was last
  // computed offers its parent the same keys: it is not computed again.
  // The part of a cycle that hangs from a variable bound early is then
  // computed once per value of that variable, not once per prefix.
  for (std::size_t nodeIdx = nodes_.size(); nodeIdx-- > 0;) {
    const PruneNode& node = nodes_[nodeIdx];
    NodeState& state = states_[nodeIdx];
    bool renewed = !state.computed || state.anchorKey != state.computedFor;
    for (const std::uint32_t child : node.children) renewed = renewed || states_[child].renewed;
    // A node found through its parent's tuples depends on the parent's
    // anchors too; the parent's are compared before it records them.
    if (state.fromParent) {
      const NodeState& parent = states_[node.parent];
      renewed = renewed || parent.anchorKey != parent.computedFor;
    }
    if (!node.children.empty() && (renewed || nodeIdx == 0)) computeNode(nodeIdx);
    state.renewed = renewed;
    state.computed = true;
    state.computedFor = state.anchorKey;
  }
}

void Pruner::locate(const std::vector<std::uint32_t>& chosen) {
  for (std::size_t nodeIdx = 0; nodeIdx < nodes_.size(); ++nodeIdx) {
    const PruneNode& node = nodes_[nodeIdx];
    NodeState& state = states_[nodeIdx];
    readKey(node.anchorSources, encoded_, chosen, state.anchorKey);
    if (state.anchorIndex == nullptr) {
      // An index the pruning reads anyway, sorted by other ids, finds the
      // anchored tuples as well as one on the anchors alone would, and
      // saves building that one.
      const auto sorted = sortedSlots(node, encoded_.operands[node.operand]);
      state.anchorSorted = !sorted.empty();
      state.anchorIndex =
          &indexes_.get(node.operand, state.anchorSorted ? sorted : node.anchorSlots);
    }
    if (state.anchorSorted) {
      const IdIndex::SortedGroup group = state.anchorIndex->sortedGroup(state.anchorKey.data());
      state.anchored = {group.members, group.size};
    } else {
      state.anchored = state.anchorIndex->lookup(state.anchorKey.data());
    }
  }
  // The walk reads the rows of the anchored tuples: those of all nodes
  // are asked for at once, so that their cache misses overlap. Tuples
  // found sorted by other ids are merged by those, not read.
  for (std::size_t nodeIdx = 0; nodeIdx < nodes_.size(); ++nodeIdx) {
    if (states_[nodeIdx].anchorSorted) continue;
    const std::span<const std::uint32_t> anchored = states_[nodeIdx].anchored;
    const EncodedOperand& operand = encoded_.operands[nodes_[nodeIdx].operand];
    for (std::size_t at = 0; at < std::min(anchored.size(), kPruneRowAhead); ++at) {
      __builtin_prefetch(operand.row(anchored[at]));
    }
  }
}

bool Pruner::fromSortedOwn(std::size_t nodeIdx, std::uint32_t childIdx, bool ownFewer) {
  const PruneNode& node = nodes_[nodeIdx];
  NodeState& state = states_[nodeIdx];
  const std::uint32_t childNode = node.children[childIdx];
  const bool leaf = nodes_[childNode].children.empty();
  const IdIndex& own = childIndex(nodeIdx, childIdx);
  if (!sortsAnchored(own, node)) return false;
  const IdIndex::SortedGroup mine = own.sortedGroup(state.anchorKey.data());
  const std::size_t width = own.restWidth();
  if (leaf && sortsAnchored(probeIndex(childNode), nodes_[childNode])) {
    const IdIndex::SortedGroup theirs =
        probeIndex(childNode).sortedGroup(states_[childNode].anchorKey.data());
    stats_.candidateSteps += width == 1 ? intersect<1>(mine, theirs, width, state.survivors)
                                        : intersect<0>(mine, theirs, width, state.survivors);
  } else if (ownFewer) {
    NodeState& childState = states_[childNode];
    std::vector<std::uint32_t>& key = key_;
    key = childState.anchorKey;
    key.resize(childState.anchorKey.size() + width);
    stats_.candidateSteps += mine.size;
    for (std::uint32_t at = 0; at < mine.size;) {
      const std::uint32_t* rest = mine.rest + std::size_t{at} * width;
      std::uint32_t end = at + 1;
      while (end < mine.size &&
             compareIds<0>(mine.rest + std::size_t{end} * width, rest, width) == 0) {
        ++end;
      }
      bool partner = false;
      if (leaf) {
        std::copy_n(rest, width, key.end() - static_cast<std::ptrdiff_t>(width));
        partner = !probeIndex(childNode).lookup(key.data()).empty();
      } else {
        partner = childState.sharedKeys.contains(rest);
      }
      if (partner) {
        state.survivors.insert(state.survivors.end(), mine.members + at, mine.members + end);
      }
      at = end;
    }
  } else {
    return false;
  }
  if (node.children.size() > 1) {
    // The other children are asked tuple by tuple.
    const EncodedOperand& operand = encoded_.operands[node.operand];
    std::vector<std::uint32_t>& survivors = state.survivors;
    std::size_t kept = 0;
    for (std::size_t at = 0; at < survivors.size(); ++at) {
      prefetchRow(operand, survivors, at);
      if (survives(node, survivors[at], childIdx)) survivors[kept++] = survivors[at];
    }
    survivors.resize(kept);
  }
  if (node.parent == UINT32_MAX) std::sort(state.survivors.begin(), state.survivors.end());
  return true;
}

std::size_t Pruner::markDecided(const PruneNode& node, NodeState& state, std::uint32_t keyChild) {
  const SlotPairs& keyShared = nodes_[node.children[keyChild]].sharedWithParent;
  state.decided.assign(node.children.size(), 0);
  std::size_t marked = 0;
  for (std::uint32_t childIdx = 0; childIdx < node.children.size(); ++childIdx) {
    if (childIdx == keyChild) continue;
    const SlotPairs& shared = nodes_[node.children[childIdx]].sharedWithParent;
    const bool covered = std::all_of(shared.begin(), shared.end(), [&](const auto& pair) {
      return std::any_of(keyShared.begin(), keyShared.end(),
                         [&](const auto& keyPair) { return keyPair.second == pair.second; });
    });
    if (covered) {
      state.decided[childIdx] = 1;
      ++marked;
    }
  }
  return marked;
}

void Pruner::computeNode(std::size_t nodeIdx) {
  const PruneNode& node = nodes_[nodeIdx];
  NodeState& state = states_[nodeIdx];
  state.survivors.clear();
  // The child offering the fewest keys, against the node's own tuples.
  std::uint32_t best = 0;
  std::size_t bestSize = SIZE_MAX;
  for (std::uint32_t childIdx = 0; childIdx < node.children.size(); ++childIdx) {
    const std::size_t size = offered(node.children[childIdx]);
    if (size < bestSize) {
      best = childIdx;
      bestSize = size;
    }
  }
  const std::span<const std::uint32_t> own = state.anchored;
  const EncodedOperand& operand = encoded_.operands[node.operand];
  const bool ownFewer = own.size() <= bestSize;
  // Through the parent where it offers less than a quarter as many keys
  // as the other ways start from: a tuple found that way is checked
  // against the children, where one found through a child's key mostly
  // is not looked at again.
  state.fromParent = node.parent != UINT32_MAX &&
                     4 * states_[node.parent].anchored.size() < std::min(own.size(), bestSize);
  if (state.fromParent) {
    keysFromParent(nodeIdx);
    return;
  } else if (!ownFewer && keysFromChild(nodeIdx)) {
    return;
  } else if (!fromSortedOwn(nodeIdx, best, ownFewer)) {
    // Not a node whose anchored tuples are sorted by other ids (those
    // have one child, and fromSortedOwn takes them where they are fewer):
    // survivors of its own tuples come out ascending.
    if (ownFewer) {
      stats_.candidateSteps += own.size();
      for (std::size_t at = 0; at < own.size(); ++at) {
        prefetchRow(operand, own, at);
        if (survives(node, own[at], UINT32_MAX)) state.survivors.push_back(own[at]);
      }
    } else {
      fromChild(nodeIdx, best);
    }
  }
  if (node.parent == UINT32_MAX) return;
  state.sharedKeys.clear();
  std::vector<std::uint32_t>& key = key_;
  key.resize(node.sharedWithParent.size());
  for (std::size_t at = 0; at < state.survivors.size(); ++at) {
    prefetchRow(operand, state.survivors, at);
    const std::uint32_t* row = operand.row(state.survivors[at]);
    for (std::size_t keyIdx = 0; keyIdx < key.size(); ++keyIdx) {
      key[keyIdx] = row[node.sharedWithParent[keyIdx].first];
    }
    state.sharedKeys.insert(key.data());
  }
  stats_.candidateSteps += state.survivors.size();
}

void Pruner::fromChild(std::size_t nodeIdx, std::uint32_t childIdx) {
  const PruneNode& node = nodes_[nodeIdx];
  NodeState& state = states_[nodeIdx];
  const PruneNode& child = nodes_[node.children[childIdx]];
  NodeState& childState = states_[node.children[childIdx]];
  const IdIndex& index = childIndex(nodeIdx, childIdx);
  const EncodedOperand& operand = encoded_.operands[node.operand];
  std::vector<std::uint32_t>& lookupKey = lookupKey_;
  lookupKey.assign(state.anchorKey.begin(), state.anchorKey.end());
  const std::size_t width = child.sharedWithParent.size();
  lookupKey.resize(state.anchorKey.size() + width);
  // Children that see no more of a tuple than the key it was found by
  // are asked once per key, not once per tuple: two children meeting
  // the node on the same variables (a cycle closed through it) then
  // cost a lookup per key of one of them.
  const std::size_t decided = markDecided(node, state, childIdx);
  const bool perTuple = node.children.size() > 1 + decided;
  const KeySet& keys =
      child.children.empty() ? leafKeys(node.children[childIdx]) : childState.sharedKeys;
  // Each tuple found is checked against the other children: against a
  // leaf's keys, collected once, where it offers not many more than the
  // keys the tuples are found by. Its index would be probed once per
  // tuple, a cache miss or two each.
  for (std::uint32_t other = 0; perTuple && other < node.children.size(); ++other) {
    const std::uint32_t otherNode = node.children[other];
    if (other == childIdx || state.decided[other] != 0 || !nodes_[otherNode].children.empty() ||
        offered(otherNode) > 2 * keys.size()) {
      continue;
    }
    leafKeys(otherNode);
    states_[otherNode].keysSeen = true;
  }
  // The groups of the keys lie at random places, and so do the tuples'
  // rows: all groups are asked for before any is read, and the tuples
  // are checked in one run, each row fetched a few tuples ahead.
  auto lookupOf = [&](std::uint32_t entry) {
    const std::uint32_t* key = keys.key(entry);
    std::copy(key, key + width,
              lookupKey.begin() + static_cast<std::ptrdiff_t>(state.anchorKey.size()));
    return lookupKey.data();
  };
  for (std::uint32_t entry = 0; entry < keys.size(); ++entry) {
    const std::uint32_t* lookup = lookupOf(entry);
    index.prefetchSlot(lookup);   // a hashed index's
    index.prefetchGroup(lookup);  // one addressed by the ids
  }
  for (std::uint32_t entry = 0; entry < keys.size(); ++entry) {
    index.prefetchMembers(lookupOf(entry));
  }
  tuples_.clear();
  for (std::uint32_t entry = 0; entry < keys.size(); ++entry) {
    const auto found = index.lookup(lookupOf(entry));
    stats_.candidateSteps += 1 + found.size();
    if (found.empty()) continue;
    bool partnered = true;
    for (std::uint32_t other = 0; decided > 0 && partnered && other < node.children.size();
         ++other) {
      if (state.decided[other] == 0) continue;
      ++stats_.candidateSteps;
      partnered = keyHasPartner(node, other, childIdx, keys.key(entry));
    }
    if (!partnered) continue;
    // With no other child to check, every tuple found survives.
    auto& into = perTuple ? tuples_ : state.survivors;
    into.insert(into.end(), found.begin(), found.end());
  }
  for (std::size_t at = 0; at < tuples_.size(); ++at) {
    if (at + kPruneRunAhead < tuples_.size())
      __builtin_prefetch(operand.row(tuples_[at + kPruneRunAhead]));
    if (survives(node, tuples_[at], childIdx, &state.decided)) {
      state.survivors.push_back(tuples_[at]);
    }
  }
  for (const std::uint32_t other : node.children) states_[other].keysSeen = false;
  // The root's survivors are the level's candidates, visited in ascending
  // order; an inner node's only offer their keys to its parent.
  if (node.parent == UINT32_MAX) std::sort(state.survivors.begin(), state.survivors.end());
}

void locateAnchored(const Pruning& pruning, LevelCache& cache, LevelStates& states,
                    const EncodedView& encoded, IndexCache& indexes,
                    const std::vector<std::uint32_t>& chosen, JoinStats& stats) {
  Pruner(pruning, cache, states, encoded, indexes, stats).locate(chosen);
}

void prune(const Pruning& pruning, LevelCache& cache, LevelStates& states,
           const EncodedView& encoded, IndexCache& indexes,
           const std::vector<std::uint32_t>& chosen, JoinStats& stats) {
  Pruner(pruning, cache, states, encoded, indexes, stats).run(chosen);
}

}  // namespace natjoin
