// Enumerating the rows of a run of the outermost operand's tuples on one
// thread, depth first over the levels: the outer tuples are split a chunk
// at a time; where the last levels qualify, a suffix's rows are walked and
// sorted at once, for a batch of outer tuples where the suffix begins
// right after them; the cache misses of the reads a level makes are
// overlapped by fetching them a few tuples ahead. enumerate.cpp runs this
// on every thread, each on chunks of its own.
#ifndef NATJOIN_JOIN_ENUMERATE_OUTER_H_
#define NATJOIN_JOIN_ENUMERATE_OUTER_H_

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "join/enumerate.h"
#include "join/rows.h"
#include "join/suffix_batch.h"

namespace natjoin {

// Whether the rows of an outer tuple enumerated in parts are found by
// walking the suffix that begins right after it: decided once for all its
// parts, by the first to get there, so that either part 0 writes them all
// or every part writes its share found level by level.
struct WalkVerdict {
  std::once_flag decided;
  bool walked = false;
};

// A share of the second level's candidates: part `part` of `parts` equal
// runs of them. Where the outermost operand has only a few tuples (a
// dimension of a handful listed first), each is enumerated in parts, so
// that every core works on its rows. Each thread finds the second level's
// candidates for itself: they are the same for every part, and a thread
// that takes another part of the same outer tuple finds them remembered
// at that level.
struct Slice {
  std::uint32_t part = 0;
  std::uint32_t parts = 1;
  WalkVerdict* verdict = nullptr;  // the outer tuple's, where in parts

  bool whole() const { return parts == 1; }
  std::span<const std::uint32_t> of(std::span<const std::uint32_t> candidates) const {
    const std::size_t begin = candidates.size() * part / parts;
    const std::size_t end = candidates.size() * (part + 1) / parts;
    return candidates.subspan(begin, end - begin);
  }
};

// One thread's state for enumerating outer tuples: the chunk of the
// outermost operand split last, and a row writer that reads it.
struct OuterPass {
  // Outer tuples whose suffix rows are found together at first, and at
  // most (see SuffixBatch).
  static constexpr std::size_t kFirstBatch = 16;
  static constexpr std::size_t kMaxBatch = 4096;

  OuterPass(OutputWriter& out, const PreparedJoin& join);

  EncodedOperand chunk;
  EncodedView view;
  RowWriter rows;
  SuffixRows suffix;
  SuffixBatch batch;
  // Outer tuples in the next batch; 0 once one outer tuple had too many
  // rows for a batch, after which they are enumerated one by one.
  std::size_t batchSize = kFirstBatch;
  std::vector<std::uint8_t> readAhead;  // per level, see readAheadLevels
  std::vector<std::uint32_t> key;
};

// What enumerateOuter calls every so often with the number of outer tuples
// done; false stops it.
using OuterPoll = std::function<bool(std::size_t)>;

// Enumerates the rows of outer tuples [begin, end), splitting them a
// chunk at a time, or where `slice` is not whole, that part of the rows of
// the one outer tuple `begin`. `poll` is called every so often with the
// number of outer tuples done; returns false when the enumeration stopped
// early.
bool enumerateOuter(OutputWriter& out, const PreparedJoin& join, LevelStates& levels,
                    OuterPass& pass, std::uint32_t begin, std::uint32_t end, JoinStats& stats,
                    const OuterPoll& poll, Slice slice = {});

}  // namespace natjoin

#endif  // NATJOIN_JOIN_ENUMERATE_OUTER_H_
