// The tuples of the outermost operand that have partners along the second
// level's tree, found before the enumeration where a cycle runs through the
// outermost operand.
//
// The enumeration takes the outermost tuples in the order of the file, and
// a pruning remembers only what it found for the last values of its
// anchors, which there change from one tuple to the next. In
// join(R, S, T, U) of R(a, b), S(b, c), T(c, d), U(d, a), S is pruned
// through T and U, and the walk through them depends on R's a alone, yet is
// done again for every tuple of R. Taken in the order of a, each value's
// walk serves all its tuples; the tuples then left without candidates are
// in no row, and the chunks leave them out as they are split. Of a cycle's
// outer tuples mostly none has a row, so the enumeration that follows
// prunes again for the few that do.
#ifndef NATJOIN_JOIN_OUTER_SURVIVORS_H_
#define NATJOIN_JOIN_OUTER_SURVIVORS_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "join/enumerate.h"
#include "join/level_states.h"

namespace natjoin {

// `nodes`, a pruning's tree, with node `root` at the top: the same nodes
// and edges, those on the way up from `root` turned.
std::vector<PruneNode> rerootPruning(const std::vector<PruneNode>& nodes, std::uint32_t root);

// How the outermost tuples are checked first: the second level's pruning
// with another node at the top where that is better, and the outermost
// operand's slots they are taken in the order of. Any node of the tree
// may be at the top: a tuple in some row has partners along the tree,
// whichever node is its root. The one chosen has anchors and a part below
// it, of two nodes or more, whose anchors are all read from the outermost
// operand: the largest such part, of the fewest values at its anchors
// (`slotValues`, per slot of the outermost operand, bounds them). A leaf
// alone is not worth it: its keys cost about as much to find again as the
// check against them that follows anyway. None where no node has such a
// part.
struct SurvivorCheck {
  Pruning pruning;
  std::vector<std::uint32_t> slots;
  double values = 1;         // the product of `slotValues` at `slots`
  bool aroundCycle = false;  // the tree of the operands around a cycle
};
std::optional<SurvivorCheck> planSurvivorCheck(const Pruning& pruning,
                                               const std::vector<std::uint32_t>& slotValues);

// Per tuple of the outermost operand, as bits, whether it is admitted by
// `join.outerFilter` and has partners along the second level's tree (then
// it has candidates there). Where no check is planned (planSurvivorCheck),
// or the values of its slots come in too few tuples each, and the
// outermost operand is in a cycle: whether it has partners along the tree
// of the other operands around it (planCycleCheck), where a sample of its
// first tuples finds few that do. Empty where that is not worth finding
// first, or the outermost operand's ids would take too much memory. Uses
// `threads` threads.
std::vector<std::uint64_t> findOuterSurvivors(const PreparedJoin& join, unsigned threads,
                                              JoinStats& stats);

}  // namespace natjoin

#endif  // NATJOIN_JOIN_OUTER_SURVIVORS_H_
