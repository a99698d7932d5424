// The tuples of the outermost operand that have candidates at the second
// level, found before the enumeration where a cycle runs through the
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
#include <vector>

#include "join/enumerate.h"

namespace natjoin {

// The outermost operand's slots whose values alone a part of `pruning`
// below its root depends on: the largest part, of two nodes or more, whose
// anchors are all read from the outermost operand. Empty where none is. A
// leaf alone is not worth it: its keys cost about as much to find again as
// the check of the root's tuples against them that follows anyway.
std::vector<std::uint32_t> reusedOuterSlots(const Pruning& pruning);

// Per tuple of the outermost operand, as bits, whether it is admitted by
// `join.outerFilter` and has candidates at the second level; empty where
// that is not worth finding first: the second level is not pruned through
// a part that depends on the outermost operand alone, or the values that
// part depends on come in too few tuples each. Uses `threads` threads.
std::vector<std::uint64_t> findOuterSurvivors(const PreparedJoin& join, unsigned threads,
                                              JoinStats& stats);

}  // namespace natjoin

#endif  // NATJOIN_JOIN_OUTER_SURVIVORS_H_
