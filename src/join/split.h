// Splitting an operand's tuples into values, a block at a time, in two
// steps: finding and hashing the values of a block, then looking them up
// in the dictionaries, where a block's lookups overlap their cache misses.
#ifndef NATJOIN_JOIN_SPLIT_H_
#define NATJOIN_JOIN_SPLIT_H_

#include <cstdint>
#include <vector>

#include "join/classes.h"
#include "join/columns.h"

namespace natjoin {

// How the values of one of an operand's slots get their ids. Only the
// first operand having a variable (in the order operands are split) fills
// its dictionary: a value missing from it is in no tuple of that operand,
// so it can be in no row, and a later operand's tuple holding it is dead.
enum class SlotMode : std::uint8_t {
  kInterned,  // new values get new ids
  kFound,     // looked up in a dictionary an earlier operand filled
  // Looked up in a dictionary filled before any operand was split (by a
  // small outermost operand): a tuple missing such a value has none of
  // its other values interned either. That is known the same way on any
  // thread, so the ids stay the same at any number.
  kFoundFirst,
};

// Where one operand's values are, as its columns and conditions tell.
struct SplitLayout {
  SplitLayout(const OperandVars& vars, const ColumnBits& hidden);

  const OperandVars* vars;
  // The last position that is a variable: values after it are not looked at.
  std::uint32_t lastPosition = 0;
  // How many leading columns rows leave out (hiddenPrefixOf). Hidden
  // positions are variables, so an alive tuple has them all.
  std::uint32_t hiddenPrefix = 0;
  // Per slot, its first position, to tell a slot's first value from a
  // repeat that must equal it.
  std::vector<std::uint32_t> firstPosition;
  // Per slot, whether its values are looked up; none: all are.
  const std::uint8_t* ownedSlots = nullptr;
  // Per slot, how its ids are found; none: all interned, or where nothing
  // is interned (splitTuples<false>), all found. Set through setModes.
  const SlotMode* modes = nullptr;
  // Whether some slot has each mode, where modes are given.
  bool findsFirst = false;
  bool interns = false;
  bool finds = false;

  void setModes(const SlotMode* slotModes);
  // Whether where the part of a tuple that rows show begins is kept.
  bool keepsStarts = true;
  // Per tuple number, as bits, whether the tuple may be alive; none: every
  // one may. One that may not is passed over unsplit.
  const std::uint64_t* passing = nullptr;
};

// Splits tuples [cursor.index(), end) of an operand with `vars` and
// `hidden` into `encoded`, whose former contents it replaces, looking their
// values up. Where kIntern, every value gets an id, new or not; else a
// value that has none (no other operand has it) leaves its tuple dead: a
// variable is in two operands at least, so the dictionaries of the others
// hold every value of the outermost operand that can be in a row. A tuple
// is dead too where it lacks a value its conditions name, or its repeated
// names hold two values.
// Where kIntern, `modes` (per slot, or none: all interned) tells which
// values are interned and which only found. Tuples `passing` leaves out
// (see SplitLayout) are dead unsplit. Where `faultAhead`, a thread of its
// own faults the pages of a large operand's arrays in ahead of the split.
template <bool kIntern>
void splitTuples(const OperandVars& vars, const ColumnBits& hidden,
                 std::conditional_t<kIntern, std::vector<Dictionary>,
                                    const std::vector<Dictionary>>& dictionaries,
                 TextHashFn hash, TupleCursor& cursor, std::uint32_t end, EncodedOperand& encoded,
                 const SlotMode* modes = nullptr, const std::uint64_t* passing = nullptr,
                 bool faultAhead = false);

// Where the values of an operand's variables may lie, and how many
// distinct ones each variable is expected to have (0: not known), as the
// shared dictionaries were made for them.
struct DictionaryRoom {
  const char* lowest = nullptr;
  std::uint64_t span = 0;
  const std::vector<std::size_t>& expected;  // per variable
};

// splitTuples<true> of all tuples of `relation`, on two threads: the
// second half's interned values are first numbered by dictionaries of its
// own, then given the shared dictionaries' ids; values only found are
// found in the shared ones. The ids are the same as splitTuples<true>
// gives; it pays where the operand's interned values are mostly repeats,
// so that the second step interns few values, or where none is interned.
void splitTuplesInHalves(const OperandVars& vars, const ColumnBits& hidden, const SlotMode* modes,
                         std::vector<Dictionary>& dictionaries, TextHashFn hash,
                         const Relation& relation, const DictionaryRoom& room,
                         EncodedOperand& encoded);

// The share of the first `sample` tuples of `relation` that have every
// value of the slots `modes` marks SlotMode::kFoundFirst in `dictionaries`:
// about the share of its tuples whose other values are interned.
double shareFoundFirst(const OperandVars& vars, const ColumnBits& hidden, const SlotMode* modes,
                       const std::vector<Dictionary>& dictionaries, TextHashFn hash,
                       const Relation& relation, std::uint32_t sample);

// One thread's share of splitting an operand by variables (see
// encodeOperands): the tuples of `relation` split whole, the values of
// only the slots `ownedSlots` marks looked up (as `modes` tells), into
// their places in `encoded`, which is made for the whole operand
// beforehand. Sets in `alive` (a bit per tuple) the tuples that lack no
// value and whose owned slots agree; keeps the starts where `keepsStarts`.
void splitOwnedSlots(const OperandVars& vars, const ColumnBits& hidden,
                     const std::uint8_t* ownedSlots, const SlotMode* modes, bool keepsStarts,
                     std::vector<Dictionary>& dictionaries, TextHashFn hash,
                     const Relation& relation, EncodedOperand& encoded,
                     std::vector<std::uint64_t>& alive);

}  // namespace natjoin

#endif  // NATJOIN_JOIN_SPLIT_H_
