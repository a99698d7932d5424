// How the keys a pruning node offers its parent are found: from a leaf's
// anchored tuples, through the keys of an only child where an index
// carries them, or through the parent's tuples where those are few.
#include <algorithm>

#include "join/pruner.h"
#include "join/sorted_groups.h"

namespace natjoin {

// Clears seenKeys on every call and fills it again, so the returned reference holds only the keys
// of the latest call for this leaf.
const KeySet& Pruner::leafKeys(std::uint32_t leafIdx) {
  const PruneNode& leaf = nodes_[leafIdx];
  NodeState& state = states_[leafIdx];
  state.seenKeys.clear();
  const IdIndex& probe = probeIndex(leafIdx);
  // The probe index leads with the anchor slots and lists the remaining ids after them in sorted
  // order, so equal keys lie side by side: rests 3,3,5 of width 1 insert only 3 and 5.
  if (sortsAnchored(probe, leaf)) {
    // Sorted by those keys already: each is the first of a run.
    const IdIndex::SortedGroup group = probe.sortedGroup(state.anchorKey.data());
    const std::size_t width = probe.restWidth();
    stats_.candidateSteps += group.size;
    for (std::uint32_t at = 0; at < group.size; ++at) {
      const std::uint32_t* key = group.rest + std::size_t{at} * width;
      if (at == 0 || compareIds<0>(key - width, key, width) != 0) state.seenKeys.insert(key);
    }
    return state.seenKeys;
  }
  // Otherwise each anchored tuple's row is read, and its ids at the leaf's own shared slots (each
  // pair's first) make the key; the KeySet is relied on to keep one copy of each.
  std::vector<std::uint32_t>& key = childKey_;
  key.resize(leaf.sharedWithParent.size());
  const std::span<const std::uint32_t> tuples = state.anchored;
  stats_.candidateSteps += tuples.size();
  const EncodedOperand& operand = encoded_.operands[leaf.operand];
  for (std::size_t at = 0; at < tuples.size(); ++at) {
    prefetchRow(operand, tuples, at);
    const std::uint32_t* row = operand.row(tuples[at]);
    for (std::size_t keyIdx = 0; keyIdx < key.size(); ++keyIdx) {
      key[keyIdx] = row[leaf.sharedWithParent[keyIdx].first];
    }
    state.seenKeys.insert(key.data());
  }
  return state.seenKeys;
}

bool Pruner::keysFromChild(std::size_t nodeIdx) {
  const PruneNode& node = nodes_[nodeIdx];
  NodeState& state = states_[nodeIdx];
  // Only an inner node with exactly one child qualifies: the root needs its surviving tuples, not
  // keys, and a second child could still reject a tuple found through the first.
  if (node.parent == UINT32_MAX || node.children.size() != 1) return false;
  const IdIndex& index = childIndex(nodeIdx, 0);
  // carriedAt is set by the childIndex() call just above, so this test must come after it; an
  // empty carriedAt is taken to mean the index does not carry the slots shared with the parent.
  if (state.carriedAt.empty()) return false;
  const PruneNode& child = nodes_[node.children[0]];
  NodeState& childState = states_[node.children[0]];
  const std::size_t width = child.sharedWithParent.size();
  // The child's keys, each once.
  const KeySet& keys = child.children.empty() ? leafKeys(node.children[0]) : childState.sharedKeys;
  // The keys are read as one block, entry e starting at e * width ids.
  const std::uint32_t* childKeys = keys.key(0);
  const std::size_t childKeyCount = keys.size();
  // The groups of the node's tuples, then their carried ids: the groups
  // lie at random places, so all are asked for before any is read.
  std::vector<std::uint32_t>& lookupKey = lookupKey_;
  lookupKey.assign(state.anchorKey.begin(), state.anchorKey.end());
  lookupKey.resize(state.anchorKey.size() + width);
  groups_.clear();
  // Each child key is written after the anchors in lookupKey; keys with no group are dropped
  // before the second pass.
  for (std::size_t entry = 0; entry < childKeyCount; ++entry) {
    std::copy_n(childKeys + entry * width, width,
                lookupKey.begin() + static_cast<std::ptrdiff_t>(state.anchorKey.size()));
    const auto found = index.lookup(lookupKey.data());
    stats_.candidateSteps += 1 + found.size();
    if (found.empty()) continue;
    __builtin_prefetch(index.carried(found));
    groups_.push_back(found);
  }
  // Each group's carried block holds carriedWidth ids per tuple, and carriedAt picks the ones
  // shared with the parent: with carriedWidth 3 and carriedAt {2}, the key is each tuple's third
  // carried id.
  const std::size_t carriedWidth = index.carriedSlots().size();
  state.sharedKeys.clear();
  std::vector<std::uint32_t>& key = key_;
  key.resize(state.carriedAt.size());
  for (const std::span<const std::uint32_t> found : groups_) {
    stats_.candidateSteps += found.size();
    stats_.carriedKeys += found.size();
    const std::uint32_t* carried = index.carried(found);
    for (std::size_t at = 0; at < found.size(); ++at, carried += carriedWidth) {
      for (std::size_t keyIdx = 0; keyIdx < key.size(); ++keyIdx) {
        key[keyIdx] = carried[state.carriedAt[keyIdx]];
      }
      state.sharedKeys.insert(key.data());
    }
  }
  return true;
}

// lookupKey holds the node's anchors and then the ids the parent tuple has at the shared slots
// (each pair's second); key points at that tail, so the sets store only the shared part while
// offersKey gets the whole key.
void Pruner::keysFromParent(std::size_t nodeIdx) {
  const PruneNode& node = nodes_[nodeIdx];
  NodeState& state = states_[nodeIdx];
  const std::span<const std::uint32_t> tuples = states_[node.parent].anchored;
  const EncodedOperand& parentOperand = encoded_.operands[nodes_[node.parent].operand];
  const std::size_t anchors = state.anchorKey.size();
  const std::size_t width = node.sharedWithParent.size();
  std::vector<std::uint32_t>& lookupKey = lookupKey_;
  lookupKey.assign(state.anchorKey.begin(), state.anchorKey.end());
  lookupKey.resize(anchors + width);
  const std::uint32_t* key = lookupKey.data() + anchors;
  state.seenKeys.clear();
  state.sharedKeys.clear();
  stats_.candidateSteps += tuples.size();
  for (std::size_t at = 0; at < tuples.size(); ++at) {
    prefetchRow(parentOperand, tuples, at);
    const std::uint32_t* row = parentOperand.row(tuples[at]);
    for (std::size_t keyIdx = 0; keyIdx < width; ++keyIdx) {
      lookupKey[anchors + keyIdx] = row[node.sharedWithParent[keyIdx].second];
    }
    // insert's result is read as whether the key is new, so a key met in several parent tuples is
    // checked by offersKey only once.
    if (state.seenKeys.insert(key) && offersKey(nodeIdx, lookupKey.data())) {
      state.sharedKeys.insert(key);
    }
  }
}

bool Pruner::offersKey(std::size_t nodeIdx, const std::uint32_t* key) {
  const PruneNode& node = nodes_[nodeIdx];
  NodeState& state = states_[nodeIdx];
  // The index is chosen on the first call and kept in the node's state for the later ones.
  if (state.parentIndex == nullptr) {
    const EncodedOperand& operand = encoded_.operands[node.operand];
    std::vector<std::uint32_t> slots = node.probeSlots;
    // With one child, the slots the child shares with this node follow the probe slots.
    if (node.children.size() == 1) {
      for (const auto& pair : nodes_[node.children[0]].sharedWithParent) {
        slots.push_back(pair.second);
      }
    }
    if (slots.size() > node.probeSlots.size() &&
        IdIndex::leadingFor(operand, slots) == node.probeSlots.size()) {
      state.parentIndex = &indexes_.get(node.operand, slots);
      state.parentSorted = true;
    } else {
      state.parentIndex = &probeIndex(static_cast<std::uint32_t>(nodeIdx));
      state.parentSorted = false;
    }
  }
  if (state.parentSorted) {
    const IdIndex::SortedGroup group = state.parentIndex->sortedGroup(key);
    const std::size_t width = state.parentIndex->restWidth();
    const std::uint32_t childNode = node.children[0];
    const bool leaf = nodes_[childNode].children.empty();
    NodeState& childState = states_[childNode];
    stats_.candidateSteps += 1;
    for (std::uint32_t at = 0; at < group.size; ++at) {
      const std::uint32_t* rest = group.rest + std::size_t{at} * width;
      // Equal rests are adjacent, so only the first of each run is checked, and the first partner
      // ends the search.
      if (at > 0 && compareIds<0>(rest - width, rest, width) == 0) continue;
      ++stats_.candidateSteps;
      if (leaf) {
        // For a leaf, the child's anchors followed by the rest make its probe key; this overwrites
        // key_.
        key_ = childState.anchorKey;
        key_.insert(key_.end(), rest, rest + width);
        if (!probeIndex(childNode).lookup(key_.data()).empty()) return true;
      } else if (childState.sharedKeys.contains(rest)) {
        return true;
      }
    }
    return false;
  }
  // Otherwise every tuple with the key is checked against all children, stopping at the first that
  // survives.
  const auto found = state.parentIndex->lookup(key);
  const EncodedOperand& operand = encoded_.operands[node.operand];
  stats_.candidateSteps += 1;
  for (std::size_t at = 0; at < found.size(); ++at) {
    prefetchRow(operand, found, at);
    ++stats_.candidateSteps;
    if (survives(node, found[at], UINT32_MAX)) return true;
  }
  return false;
}

}  // namespace natjoin
