/*
 * Splits a pruning at a late anchor, an anchor read from a higher operand level than the others.
 * splitPruning first tries splitAtRoot, which removes such anchors from the root, and then
 * splitAtLeaf, which drops a leaf child of the root that holds the latest anchor. On success the
 * late anchor's slot and source are recorded in the given pruning, and the returned copy's cache
 * key is rebuilt with cacheSourcesOf.
 */
#include "join/pruning_split.h"

#include <algorithm>

namespace natjoin {
namespace {

// Orders sources by operand, then by slot.
bool sourceBefore(const KeySource& a, const KeySource& b) {
  return a.operand != b.operand ? a.operand < b.operand : a.slot < b.slot;
}

// The pruning of `pruning`'s level without the root's anchors read from
// levels after all the other nodes' anchors, if it has such anchors (see
// Pruning::split); records them in `pruning`.
std::optional<Pruning> splitAtRoot(Pruning& pruning) {
  // The latest level any non-root node reads an anchor from; root anchors above it count as late.
  std::uint32_t outerLevel = 0;
  bool outer = false;
  for (std::size_t nodeIdx = 1; nodeIdx < pruning.nodes.size(); ++nodeIdx) {
    for (const KeySource& source : pruning.nodes[nodeIdx].anchorSources) {
      outerLevel = std::max(outerLevel, source.operand);
      outer = true;
    }
  }
  if (!outer) return std::nullopt;
  Pruning split;
  split.nodes = pruning.nodes;
  PruneNode& root = split.nodes[0];
  root.anchorSlots.clear();
  root.anchorSources.clear();
  const PruneNode& whole = pruning.nodes[0];
  std::size_t lateCount = 0;
  for (std::size_t anchorIdx = 0; anchorIdx < whole.anchorSlots.size(); ++anchorIdx) {
    if (whole.anchorSources[anchorIdx].operand > outerLevel) {
      ++lateCount;
      // Written for each late anchor, so with several, the last one stays recorded even though
      // nullopt follows.
      pruning.lateSlot = whole.anchorSlots[anchorIdx];
      pruning.lateSource = whole.anchorSources[anchorIdx];
    } else {
      root.anchorSlots.push_back(whole.anchorSlots[anchorIdx]);
      root.anchorSources.push_back(whole.anchorSources[anchorIdx]);
    }
  }
  // Candidates are grouped by one late id.
  if (lateCount != 1) return std::nullopt;
  // The root now probes and keys its children only by the anchors it keeps, each child's list
  // followed by the child's side of the slots it shares with the root.
  root.probeSlots = root.anchorSlots;
  root.childSlots.clear();
  for (const std::uint32_t child : root.children) {
    root.childSlots.push_back(
        slotsThenPairs(root.anchorSlots, split.nodes[child].sharedWithParent, true));
  }
  split.cacheSources = cacheSourcesOf(split.nodes);
  return split;
}

// The same where the late anchor is a leaf child's of the root, its only
// one: the pruning without that leaf.
std::optional<Pruning> splitAtLeaf(Pruning& pruning) {
  const std::vector<PruneNode>& nodes = pruning.nodes;
  std::uint32_t latest = 0;
  for (const PruneNode& node : nodes) {
    for (const KeySource& source : node.anchorSources) latest = std::max(latest, source.operand);
  }
  // Exactly one node may read from the latest level; the root is excluded because it cannot be
  // dropped.
  std::uint32_t leaf = UINT32_MAX;
  std::uint32_t holders = 0;
  for (std::uint32_t nodeIdx = 0; nodeIdx < nodes.size(); ++nodeIdx) {
    const auto& sources = nodes[nodeIdx].anchorSources;
    if (std::any_of(sources.begin(), sources.end(),
                    [&](const KeySource& source) { return source.operand == latest; })) {
      ++holders;
      leaf = nodeIdx;
    }
  }
  if (holders != 1 || leaf == 0) return std::nullopt;
  const PruneNode& late = nodes[leaf];
  // Only a childless child of the root with a single anchor qualifies, so removing it changes only
  // the root's child lists.
  if (late.parent != 0 || !late.children.empty() || late.anchorSlots.size() != 1) {
    return std::nullopt;
  }
  Pruning split;
  for (std::uint32_t nodeIdx = 0; nodeIdx < nodes.size(); ++nodeIdx) {
    if (nodeIdx == leaf) continue;
    PruneNode node = nodes[nodeIdx];
    // Shifts indices above the removed leaf down by one. With leaf 2, node 3 becomes 2 and node 4
    // becomes 3.
    auto renumber = [&](std::uint32_t idx) { return idx > leaf ? idx - 1 : idx; };
    if (node.parent != UINT32_MAX) node.parent = renumber(node.parent);
    if (nodeIdx == 0) {
      const auto at = std::find(node.children.begin(), node.children.end(), leaf);
      // childSlots runs parallel to children, so the leaf's entry is erased at the same position
      // before children itself.
      node.childSlots.erase(node.childSlots.begin() + (at - node.children.begin()));
      node.children.erase(at);
    }
    for (std::uint32_t& child : node.children) child = renumber(child);
    split.nodes.push_back(std::move(node));
  }
  split.cacheSources = cacheSourcesOf(split.nodes);
  // A remainder with no anchors leaves nothing to cache, so no split is made.
  if (split.cacheSources.empty()) return std::nullopt;
  pruning.lateNode = leaf;
  pruning.lateSlot = late.anchorSlots[0];
  pruning.lateSource = late.anchorSources[0];
  return split;
}

}  // namespace

std::vector<KeySource> cacheSourcesOf(const std::vector<PruneNode>& nodes) {
  std::vector<KeySource> sources;
  for (const PruneNode& node : nodes) {
    sources.insert(sources.end(), node.anchorSources.begin(), node.anchorSources.end());
  }
  // Nodes anchored on one variable read it from one place.
  std::sort(sources.begin(), sources.end(), sourceBefore);
  sources.erase(std::unique(sources.begin(), sources.end(),
                            [](const KeySource& a, const KeySource& b) {
                              // Equal means neither source sorts before the other: the same
                              // operand and the same slot.
                              return !sourceBefore(a, b) && !sourceBefore(b, a);
                            }),
                sources.end());
  return sources;
}

std::optional<Pruning> splitPruning(Pruning& pruning) {
  // The root split is tried first; the leaf split is the fallback.
  if (std::optional<Pruning> split = splitAtRoot(pruning)) return split;
  return splitAtLeaf(pruning);
}

}  // namespace natjoin
