// What a pruning's cache is keyed by, and the pruning split at a late
// anchor: where one node's anchor is read from a later level than all the
// others', the part without it is computed once for many of that anchor's
// values (see Pruning::split).
#ifndef NATJOIN_JOIN_PRUNING_SPLIT_H_
#define NATJOIN_JOIN_PRUNING_SPLIT_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "join/levels.h"

namespace natjoin {

// `slots`, then of each pair its first slot, or where `second`, its second.
inline std::vector<std::uint32_t> slotsThenPairs(const std::vector<std::uint32_t>& slots,
                                                 const SlotPairs& pairs, bool second) {
  std::vector<std::uint32_t> result(slots);
  for (const auto& pair : pairs) result.push_back(second ? pair.second : pair.first);
  return result;
}

// The values a pruning depends on, each once.
std::vector<KeySource> cacheSourcesOf(const std::vector<PruneNode>& nodes);

// The pruning without its late anchors, if it has them (Pruning::split).
std::optional<Pruning> splitPruning(Pruning& pruning);

}  // namespace natjoin

#endif  // NATJOIN_JOIN_PRUNING_SPLIT_H_
