// Tuples of inner operands that a cycle leaves in no row, dropped before
// the enumeration.
//
// The reduction along a join tree leaves exactly the tuples in some row
// where the join is acyclic; around a cycle it leaves tuples that agree
// with each neighbour but close no cycle. In join(R, U, T, V, S) of
// R(a, b), S(b, c), T(c, d), U(d, e), V(e, c), T, U and V form a triangle
// on c, d and e, and the chain R, S hangs from it. U's candidates are
// pruned through T and V for every tuple of R: a walk from R's b through
// S's c around the triangle, done again for every tuple of R leading to
// the same c, and mostly ending in no row. Checked once per tuple of T
// whether U and V close its triangle, the tuples of T closing none are in
// no row; without them the reduction drops the tuples of S and R leading
// only to them, and the enumeration walks what is left.
//
// Where the cycle runs through the outermost operand, its tuples are
// checked instead (outer_survivors.h).
#ifndef NATJOIN_JOIN_CYCLE_CHECK_H_
#define NATJOIN_JOIN_CYCLE_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "join/classes.h"
#include "join/columns.h"
#include "join/enumerate.h"
#include "join/join_tree.h"
#include "join/level_states.h"

namespace natjoin {

// The operands in a cycle: those left once, while any is, a variable that
// one operand alone has is taken out of it, and an operand whose variables
// another one has too is taken away (Graham's reduction). None where the
// join is acyclic, or has more than kMaxCoreOperands operands or
// kMaxCoreSlots variables in all its operands (the reduction takes time
// quadratic in the operands, times their variables).
inline constexpr std::size_t kMaxCoreOperands = 64;
inline constexpr std::size_t kMaxCoreSlots = 2048;
std::vector<std::uint32_t> cyclicCore(const JoinClasses& classes);

// Whether operands `a` and `b` share a variable.
bool sharesAVariable(const JoinClasses& classes, std::uint32_t a, std::uint32_t b);

// Tuples sampled to tell whether checking an operand's tuples around its
// cycles pays: it does where at most one in kCycleKeptShare of them close
// one (else the check would cost about what it saves).
inline constexpr std::size_t kCycleSample = 4096;
inline constexpr std::size_t kCycleKeptShare = 8;

// The pruning that checks the tuples of operand `checked` of `core`
// against its cycles: the tree of the other operands, anchored on
// `checked`'s variables and rooted at the first operand of `core` sharing
// one with it, as the second level would be pruned were the operands
// listed with `checked` first and that one second. A tuple of `checked` in
// some row has partners along it. None where there is no such tree, or
// where it holds the outermost operand, whose tuples are not held.
std::optional<Pruning> planCycleCheck(const JoinClasses& classes,
                                      const std::vector<std::uint32_t>& core,
                                      std::uint32_t checked);

// Whether tuples of operand `operandIdx` (of `operandCount`) have partners
// along `pruning`, a tree anchored on them as planCycleCheck makes it: then
// they close a cycle. One per thread.
class CycleChecker {
 public:
  CycleChecker(const Pruning& pruning, const EncodedView& view, IndexCache& indexes,
               std::uint32_t operandIdx, std::size_t operandCount);
  bool closes(std::uint32_t tuple, JoinStats& stats);

 private:
  const Pruning& pruning_;
  const EncodedView view_;
  IndexCache& indexes_;
  const std::uint32_t operandIdx_;
  LevelStates states_;
  std::unique_ptr<LevelCache> cache_;
  std::vector<std::uint32_t> chosen_;
};

// Checks the tuples of every large operand of the cyclic core but the
// outermost where a sample tells that few of them close a cycle: each
// tuple is kept where the operands around it have partners for it along a
// tree of them (a pruning, as for a level right after it), which must not
// hold the outermost operand. Nothing is checked where the outermost
// operand is in the core and the second shares a variable with it: the
// second level's candidates then depend on the outermost tuple, and those
// of an outermost tuple in no row are pruned around its cycle already.
// Where the second shares none (two triangles sharing x, listed with one
// relation of each first), its candidates are the same for every
// outermost tuple, and those closing no cycle of their own meet them all.
// The tuples left out are dropped from `encoded`'s alive lists, and the
// reduction along `forest` is done again. Returns false where some
// operand is left without tuples: the join has no row.
// REQUIRES: `encoded` reduced along `forest`, not compacted.
bool dropCycleDeadTuples(EncodedJoin& encoded, const JoinClasses& classes, const JoinForest& forest,
                         unsigned threads, JoinStats& stats);

}  // namespace natjoin

#endif  // NATJOIN_JOIN_CYCLE_CHECK_H_
