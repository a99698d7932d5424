// What each thread keeps of the levels from one prefix to the next (the
// candidates found, memos, the pruning nodes' survivors and scratch), and
// the operations on a level that use it: finding its candidates, pruning
// them, and fetching ahead what the next prefixes will read.
#ifndef NATJOIN_JOIN_LEVEL_STATES_H_
#define NATJOIN_JOIN_LEVEL_STATES_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "join/key_table.h"
#include "join/levels.h"
#include "join/list_memo.h"
#include "join/stats.h"

namespace natjoin {

// What one thread keeps of a pruning node from one prefix to the next.
struct NodeState {
  // Lazily found indexes: the one that finds the anchored tuples, either on
  // anchorSlots or on sortedSlots(); on probeSlots; on childSlots.
  const IdIndex* anchorIndex = nullptr;
  bool anchorSorted = false;  // whether anchorIndex is on sortedSlots()
  const IdIndex* probeIndex = nullptr;
  std::vector<const IdIndex*> childIndex;
  // Where an inner node's one child's index carries the slots the node
  // shares with its parent: their places among its carried ids.
  std::vector<std::uint32_t> carriedAt;
  std::vector<std::uint32_t> anchorKey;  // the anchor values of the current prefix
  // The tuples agreeing with anchorKey: ascending, unless anchorSorted.
  std::span<const std::uint32_t> anchored;
  // Scratch, kept between computations: the node's surviving tuples and,
  // for an inner node, the keys they share with the parent.
  std::vector<std::uint32_t> survivors;
  KeySet sharedKeys;
  KeySet seenKeys;
  // Whether a leaf's seenKeys hold the keys it offers for the current
  // step, so that a partner is found in them rather than in its index.
  bool keysSeen = false;
  // Per child, whether a key of the child the node's tuples are found
  // through decides it (see Pruner::markDecided).
  std::vector<std::uint8_t> decided;
  // The anchor values the node's survivors and keys were last computed
  // for; whether the last computation found its subtree's anchors changed.
  std::vector<std::uint32_t> computedFor;
  bool computed = false;
  bool renewed = false;
  bool fromParent = false;  // whether found through the parent's tuples
  // The index the node's tuples are found by through its parent's, found
  // on first use: on probeSlots, or sorted by what it shares with its one
  // child after them.
  const IdIndex* parentIndex = nullptr;
  bool parentSorted = false;
};

struct LevelCache;

// A pruned level's candidates for every value of its late anchor at once
// (Pruning::split), found for the other values in `outerKey`: the tuples
// grouped by the late anchor's ids, ascending within a group.
// They are found at once for new outer values where they paid for the
// last ones (the prefixes they served would have cost more steps to prune
// one by one, on average, than finding them did), else once the prefixes
// agreeing on `outerKey` have cost more pruning steps than finding them did
// the last time: prefixes that seldom repeat the other values then cost
// no more than about twice what they did. 8 bytes per tuple held (once per
// late id): at most the operand's tuples, or where a leaf's ids group them,
// a few per tuple of the operand and the leaf (beyond that they are given
// up for the run).
struct SplitCandidates {
  std::vector<std::uint32_t> outerKey;
  std::vector<std::uint32_t> key;  // scratch for the next prefix's
  bool ready = false;
  bool eager = false;            // whether to find them at once for new outer values
  std::uint64_t outerSteps = 0;  // pruning steps spent since outerKey changed
  std::uint64_t lastCost = 0;    // steps the last finding took
  std::uint64_t served = 0;      // prefixes served since they were found
  // All prefixes pruned one by one so far, and their steps.
  std::uint64_t prunedPrefixes = 0;
  std::uint64_t prunedSteps = 0;
  bool abandoned = false;              // whether they outgrew their limit once
  const IdIndex* leafIndex = nullptr;  // a late leaf's, on what it shares with the root
  std::vector<std::uint64_t> grouped;  // late id << 32 | tuple, ascending
  std::unique_ptr<LevelCache> cache;   // the split pruning's state
};

// What a level keeps from one prefix to the next: candidates, the memo and
// scratch. Each thread has its own, made on first use, so that levels that
// never need one (most, in a join of thousands of operands) cost nothing.
struct LevelCache {
  std::vector<std::uint32_t> key;  // the values the candidates were found for
  bool valid = false;
  std::vector<std::uint32_t> candidates;  // ascending
  // Pruned candidates already found, by the values they depend on. Capped:
  // at most kMemoPerTuple ids per tuple of the operand, plus keys.
  std::optional<ListMemo> memo;
  std::vector<NodeState> nodes;            // parallel to the pruning's nodes
  std::unique_ptr<SplitCandidates> split;  // made on first use
};

// One thread's state of the levels: 8 bytes per level, and 8 more per
// level once some level needs a cache, plus the caches made.
class LevelStates {
 public:
  explicit LevelStates(const JoinPlan& plan) : indexes_(plan.levels.size(), nullptr) {}

  // The index on the level's bound slots, once looked up.
  const IdIndex*& index(std::size_t levelIdx) { return indexes_[levelIdx]; }
  LevelCache& cache(const JoinPlan& plan, std::size_t levelIdx);
  // A cache for `pruning`, not a level's own.
  static std::unique_ptr<LevelCache> makeCache(const Pruning* pruning);
  // Scratch for the keys of lookups, which are done with before the next.
  std::vector<std::uint32_t>& key() { return key_; }
  std::vector<std::uint32_t>& lookupKey() { return lookupKey_; }
  std::vector<std::uint32_t>& childKey() { return childKey_; }
  std::vector<std::span<const std::uint32_t>>& groups() { return groups_; }
  std::vector<std::uint32_t>& tuples() { return tuples_; }

 private:
  std::vector<const IdIndex*> indexes_;
  std::vector<std::unique_ptr<LevelCache>> caches_;  // empty until one is made
  std::vector<std::uint32_t> key_;
  std::vector<std::uint32_t> lookupKey_;
  std::vector<std::uint32_t> childKey_;
  std::vector<std::span<const std::uint32_t>> groups_;
  std::vector<std::uint32_t> tuples_;
};

// The candidates of level `levelIdx` of `levels` given the tuples `chosen`
// at the earlier levels.
std::span<const std::uint32_t> findCandidates(const JoinPlan& plan, LevelStates& states,
                                              std::size_t levelIdx, const EncodedView& encoded,
                                              IndexCache& indexes,
                                              const std::vector<std::uint32_t>& chosen,
                                              JoinStats& stats);

// The pruning of a level for the tuples `chosen` at the earlier levels:
// each node's tuples agreeing with its anchors (locateAnchored), and the
// level's candidates, ascending, left in cache.nodes[0].survivors (prune,
// which locates them too).
void locateAnchored(const Pruning& pruning, LevelCache& cache, LevelStates& states,
                    const EncodedView& encoded, IndexCache& indexes,
                    const std::vector<std::uint32_t>& chosen, JoinStats& stats);
void prune(const Pruning& pruning, LevelCache& cache, LevelStates& states,
           const EncodedView& encoded, IndexCache& indexes,
           const std::vector<std::uint32_t>& chosen, JoinStats& stats);
// What finding the candidates of a level for a coming prefix reads, asked
// of the processor ahead of time in stages, each a few prefixes after the
// one before: where the tuples are in an index, the tuples, and the first
// ones' starts and texts. Prefixes mostly lead to a few candidates found at
// random places, so hiding those cache misses is much of the time of a
// join with a large result.
enum class Prefetch { kGroup, kMembers, kStart, kText };

// How many tuples ahead in its candidates a level fetches a tuple's start,
// and its text. The first candidates of a list are fetched by the level
// before it instead (kStart and kText), where that reads an index: the
// starts of the first kStartAhead, the texts of the first kTextAhead.
inline constexpr std::size_t kStartAhead = 8;
inline constexpr std::size_t kTextAhead = 4;

// Prefetches `stage` for level `levelIdx` given the tuples `chosen` at the
// earlier levels. A level pruned through later operands gets only its
// anchors' groups and tuples; one whose candidates are filtered from an
// earlier level's, or are checked one by one, gets nothing.
void prefetchLevel(const JoinPlan& plan, LevelStates& states, std::size_t levelIdx,
                   const EncodedView& encoded, IndexCache& indexes,
                   const std::vector<std::uint32_t>& chosen, Prefetch stage);

}  // namespace natjoin

#endif  // NATJOIN_JOIN_LEVEL_STATES_H_
