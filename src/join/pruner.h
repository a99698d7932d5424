// The walk that prunes a level's candidates through later operands: the
// join tree of the level's component, from the anchored leaves to the
// root, each node keeping the tuples that have partners in all its
// children and offering their keys to its parent. Shared by the two files
// that define its steps: prune.cpp, how a node's survivors are found, and
// prune_keys.cpp, how the keys a node offers its parent are found.
#ifndef NATJOIN_JOIN_PRUNER_H_
#define NATJOIN_JOIN_PRUNER_H_

#include <cstdint>
#include <span>
#include <vector>

#include "join/level_states.h"

namespace natjoin {

// The tuples a pruning step reads lie at random places in their operand:
// fetching the ids of the tuple kPruneRowAhead places further on while
// one is looked at hides most cache misses.
inline constexpr std::size_t kPruneRowAhead = 4;
// The same for a run of tuples checked one after the other, each check
// costing little more than the read.
inline constexpr std::size_t kPruneRunAhead = 12;

inline void prefetchRow(const EncodedOperand& operand, std::span<const std::uint32_t> tuples,
                        std::size_t at) {
  if (at + kPruneRowAhead < tuples.size()) {
    __builtin_prefetch(operand.row(tuples[at + kPruneRowAhead]));
  }
}

// Whether `index`, on a node's anchor slots and then others, finds the
// node's anchored tuples as one group sorted by those others.
inline bool sortsAnchored(const IdIndex& index, const PruneNode& node) {
  return index.restWidth() > 0 && index.leadingWidth() == node.anchorSlots.size();
}

// Computes the survivors of one node from its children's results. Runs on
// the nodes from the last to the first, so children are done first.
class Pruner {
 public:
  Pruner(const Pruning& pruning, LevelCache& cache, LevelStates& states, const EncodedView& encoded,
         IndexCache& indexes, JoinStats& stats)
      : nodes_(pruning.nodes),
        states_(cache.nodes),
        encoded_(encoded),
        indexes_(indexes),
        stats_(stats),
        key_(states.key()),
        lookupKey_(states.lookupKey()),
        childKey_(states.childKey()),
        groups_(states.groups()),
        tuples_(states.tuples()) {}

  // Finds the survivors of the nodes for the prefix `chosen`, each node
  // only where what it depends on changed: the root's are the level's
  // candidates.
  void run(const std::vector<std::uint32_t>& chosen);

  // Finds each node's tuples that agree with its anchors; later levels may
  // filter these (Level::inheritLevel), so they are kept current even where
  // the candidates come from the memo.
  void locate(const std::vector<std::uint32_t>& chosen);

 private:
  // How many keys a child offers its parent.
  std::size_t offered(std::uint32_t childIdx) const {
    return nodes_[childIdx].children.empty() ? states_[childIdx].anchored.size()
                                             : states_[childIdx].sharedKeys.size();
  }

  // Whether `tuple` of `node` has a partner in node `childIdx`.
  bool hasPartner(const PruneNode& node, std::uint32_t tuple, std::uint32_t childIdx) {
    const PruneNode& child = nodes_[childIdx];
    NodeState& state = states_[childIdx];
    const std::uint32_t* row = encoded_.operands[node.operand].row(tuple);
    if (!child.children.empty()) {
      key_.resize(child.sharedWithParent.size());
      for (std::size_t keyIdx = 0; keyIdx < key_.size(); ++keyIdx) {
        key_[keyIdx] = row[child.sharedWithParent[keyIdx].second];
      }
      return state.sharedKeys.contains(key_.data());
    }
    if (state.keysSeen) {
      key_.resize(child.sharedWithParent.size());
      for (std::size_t keyIdx = 0; keyIdx < key_.size(); ++keyIdx) {
        key_[keyIdx] = row[child.sharedWithParent[keyIdx].second];
      }
      return state.seenKeys.contains(key_.data());
    }
    key_ = state.anchorKey;
    for (const auto& pair : child.sharedWithParent) key_.push_back(row[pair.second]);
    return !probeIndex(childIdx).lookup(key_.data()).empty();
  }

  // The index leaf `leafIdx` is probed through, found on first use.
  const IdIndex& probeIndex(std::uint32_t leafIdx) {
    NodeState& state = states_[leafIdx];
    if (state.probeIndex == nullptr) {
      state.probeIndex = &indexes_.get(nodes_[leafIdx].operand, nodes_[leafIdx].probeSlots);
    }
    return *state.probeIndex;
  }

  // Finds the node's tuples that share ids with child `childIdx` from the
  // node's anchored tuples sorted by those ids, where an index sorts them
  // so: no tuple's row is read, where the other ways read one at a random
  // place per tuple. A leaf's tuples sorted the same way are merged with
  // them; otherwise, where the node has fewer tuples than the child offers
  // keys (`ownFewer`), each key of the node is checked once. Returns false
  // where neither applies.
  bool fromSortedOwn(std::size_t nodeIdx, std::uint32_t childIdx, bool ownFewer);

  // Whether `tuple` has a partner in every child but `skipChild` and those
  // `decided` marks.
  bool survives(const PruneNode& node, std::uint32_t tuple, std::uint32_t skipChild,
                const std::vector<std::uint8_t>* decided = nullptr) {
    for (std::uint32_t childIdx = 0; childIdx < node.children.size(); ++childIdx) {
      if (childIdx == skipChild || (decided != nullptr && (*decided)[childIdx] != 0)) continue;
      ++stats_.candidateSteps;
      if (!hasPartner(node, tuple, node.children[childIdx])) return false;
    }
    return true;
  }

  // Marks in state.decided the children of the node, other than
  // `keyChild`, that share with it only slots `keyChild` shares too: for
  // the tuples found through one key of `keyChild`, each of those has a
  // partner for all or for none. Returns how many it marked.
  std::size_t markDecided(const PruneNode& node, NodeState& state, std::uint32_t keyChild);

  // Whether child `childIdx` of the node has a partner for the node's
  // tuples whose ids shared with child `keyChild` are `key`, the child
  // being one markDecided() marked.
  bool keyHasPartner(const PruneNode& node, std::uint32_t childIdx, std::uint32_t keyChild,
                     const std::uint32_t* key) {
    const PruneNode& child = nodes_[node.children[childIdx]];
    const SlotPairs& keyShared = nodes_[node.children[keyChild]].sharedWithParent;
    NodeState& state = states_[node.children[childIdx]];
    auto idOf = [&](std::uint32_t parentSlot) {
      std::size_t at = 0;
      while (keyShared[at].second != parentSlot) ++at;
      return key[at];
    };
    if (!child.children.empty()) {
      key_.resize(child.sharedWithParent.size());
      for (std::size_t keyIdx = 0; keyIdx < key_.size(); ++keyIdx) {
        key_[keyIdx] = idOf(child.sharedWithParent[keyIdx].second);
      }
      return state.sharedKeys.contains(key_.data());
    }
    key_ = state.anchorKey;
    for (const auto& pair : child.sharedWithParent) key_.push_back(idOf(pair.second));
    return !probeIndex(node.children[childIdx]).lookup(key_.data()).empty();
  }

  // Finds the survivors of node `nodeIdx`, and where it has a parent, the
  // keys they offer it.
  void computeNode(std::size_t nodeIdx);

  // The keys leaf `leafIdx` offers its parent, from its anchored tuples,
  // each once, in the order first seen.
  const KeySet& leafKeys(std::uint32_t leafIdx);

  // The child's index, found on first use.
  const IdIndex& childIndex(std::size_t nodeIdx, std::uint32_t childIdx) {
    const PruneNode& node = nodes_[nodeIdx];
    NodeState& state = states_[nodeIdx];
    if (state.childIndex[childIdx] == nullptr) {
      const IdIndex& index = indexes_.get(node.operand, node.childSlots[childIdx]);
      state.childIndex[childIdx] = &index;
      // Where the index carries what the node shares with its parent.
      std::vector<std::uint32_t> shared;
      for (const auto& pair : node.sharedWithParent) shared.push_back(pair.first);
      state.carriedAt = index.carriedPlaces(shared);
    }
    return *state.childIndex[childIdx];
  }

  // The keys an inner node with one child offers its parent, found through
  // the keys the child offers, where the index that finds the node's tuples
  // carries them: every tuple found survives, and only its keys are needed,
  // so no tuple's row is read. Returns false where that does not apply.
  bool keysFromChild(std::size_t nodeIdx);

  // The keys an inner node offers its parent, found through the parent's
  // tuples that agree with the parent's anchors: each distinct key they
  // share with the node is offered where some tuple of the node with it
  // has a partner in every child. A cycle whose two ends the prefix binds
  // is then walked from both ends, meeting half way. Keys no such parent
  // tuple has are left out, which changes nothing: the parent's survivors
  // are among those tuples.
  void keysFromParent(std::size_t nodeIdx);

  // Whether some tuple of the node agreeing with `key` (its anchors, then
  // what it shares with its parent) has a partner in every child. Where
  // the node has one child and an index on `key`'s slots and those it
  // shares with the child groups by `key` alone, the tuples come sorted by
  // what they share with the child, beside it: each value is asked once,
  // and no tuple's row is read.
  bool offersKey(std::size_t nodeIdx, const std::uint32_t* key);

  // Finds the node's tuples through the keys child `childIdx` offers: each
  // distinct key leads to its own group of tuples, so no tuple is found
  // twice; the groups are merged into ascending order by a sort.
  void fromChild(std::size_t nodeIdx, std::uint32_t childIdx);

  const std::vector<PruneNode>& nodes_;
  std::vector<NodeState>& states_;
  const EncodedView& encoded_;
  IndexCache& indexes_;
  JoinStats& stats_;
  std::vector<std::uint32_t>& key_;
  std::vector<std::uint32_t>& lookupKey_;
  std::vector<std::uint32_t>& childKey_;
  std::vector<std::span<const std::uint32_t>>& groups_;
  std::vector<std::uint32_t>& tuples_;  // the tuples a step checks one by one
};

}  // namespace natjoin

#endif  // NATJOIN_JOIN_PRUNER_H_
