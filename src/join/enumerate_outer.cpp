#include "join/enumerate_outer.h"

#include <algorithm>
#include <array>
#include <utility>

namespace natjoin {
namespace {

// How many enumeration steps pass between two looks at the clock.
constexpr std::uint32_t kPollSteps = 1024;
// How many tuples ahead at a level each stage of the next level's reads is
// fetched, the nearest last.
constexpr std::array<std::pair<std::size_t, Prefetch>, 4> kLevelAhead = {{
    {16, Prefetch::kGroup},
    {12, Prefetch::kMembers},
    {8, Prefetch::kStart},
    {4, Prefetch::kText},
}};
// The same for a suffix's reads (see SuffixRows::Stage): of its roots, and
// where they have children, a step further, to theirs.
constexpr std::array<std::pair<std::size_t, SuffixRows::Stage>, 4> kRootsAhead = {{
    {16, SuffixRows::Stage::kGroup},
    {12, SuffixRows::Stage::kMembers},
    {8, SuffixRows::Stage::kStart},
    {4, SuffixRows::Stage::kText},
}};
constexpr std::array<std::pair<std::size_t, SuffixRows::Stage>, 7> kChildrenAhead = {{
    {28, SuffixRows::Stage::kGroup},
    {24, SuffixRows::Stage::kMembers},
    {20, SuffixRows::Stage::kStart},
    {16, SuffixRows::Stage::kText},
    {12, SuffixRows::Stage::kChildMembers},
    {8, SuffixRows::Stage::kChildStart},
    {4, SuffixRows::Stage::kChildText},
}};
// Reading ahead pays only where what a level reads misses the cache: where
// the operands from the next level on take less memory than this, the
// extra lookups cost more than the misses they hide (a star's small
// dimensions, probed once per fact tuple, ran 1.5 times faster without).
// About a core's second-level cache: the snowflake listed fact first at ten
// times the bench size, whose 100,000-tuple dimension takes some 3.8 MiB,
// ran 8 to 12% faster read ahead than at 4 MiB.
constexpr std::size_t kReadAheadBytes = std::size_t{2} << 20;
// What an index costs per tuple, about, for the estimate of that memory.
constexpr std::size_t kIndexBytesPerTuple = 16;
// Outer tuples split at a time.
constexpr std::uint32_t kOuterChunk = 4096;

// Per level, whether the reads that find its candidates (or a suffix's
// rows, from its level on), and the starts and texts of the rows written
// from its tuples, are worth fetching ahead: whether the operands
// from that level on take more memory than the cache holds, estimated from
// their ids, starts, index entries and share of text; at every level where
// the join asks for that.
std::vector<std::uint8_t> readAheadLevels(const PreparedJoin& join) {
  const std::size_t count = join.operands.size();
  std::vector<std::uint8_t> worth(count, 0);
  std::size_t bytes = 0;
  for (std::size_t level = count; level-- > 1;) {
    const EncodedOperand& operand = join.encoded.operands[level];
    const std::size_t alive = operand.aliveCount();
    const std::size_t tuples = std::max<std::size_t>(1, join.operands[level]->tupleCount());
    bytes += alive * (4 * std::size_t{operand.width} + 4 + kIndexBytesPerTuple) +
             operand.text.size() / tuples * alive;
    worth[level] = join.alwaysReadAhead || bytes > kReadAheadBytes ? 1 : 0;
  }
  return worth;
}

// Writes the rows `suffix` found for the tuples `chosen` at the levels
// before its own. Returns false when a write failed or `poll` returned
// false.
template <typename Rows, typename Poll>
bool writeSuffixRows(OutputWriter& out, const Rows& suffix, std::size_t firstLevel,
                     std::size_t last, const EncodedView& view, bool readAhead, RowWriter& rows,
                     JoinStats& stats, std::uint32_t& steps, Poll&& poll) {
  const std::size_t count = suffix.rowCount();
  for (std::size_t row = 0; row < count; ++row) {
    // The rows' tuples are known ahead: their starts and texts are fetched
    // a few rows before they are written.
    for (std::size_t level = firstLevel; readAhead && level <= last; ++level) {
      if (row + kStartAhead < count) {
        view.operands[level].prefetchStart(suffix.tuple(row + kStartAhead, level));
      }
      if (row + kTextAhead < count) {
        view.operands[level].prefetchShown(suffix.tuple(row + kTextAhead, level));
      }
    }
    for (std::size_t level = firstLevel; level < last; ++level) {
      const std::uint32_t tuple = suffix.tuple(row, level);
      if (row == 0 || tuple != suffix.tuple(row - 1, level)) rows.choose(level, tuple);
    }
    rows.writeRow(suffix.tuple(row, last));
    ++stats.rows;
    if (out.failed()) return false;
    if (++steps == kPollSteps) {
      steps = 0;
      if (!poll()) return false;
    }
  }
  return true;
}

// Finds the rows of the prefix `chosen` by walking `suffix`; for a part of
// an outer tuple, as the outer tuple's verdict says, finding them again for
// part 0 where another part walked them. Returns whether they were found.
bool findSuffixRows(const PreparedJoin& join, const EncodedView& view, SuffixRows& suffix,
                    const std::vector<std::uint32_t>& chosen, JoinStats& stats, Slice slice) {
  if (slice.whole()) return suffix.find(view, join.indexes, chosen, stats);
  bool foundHere = false;
  std::call_once(slice.verdict->decided, [&] {
    foundHere = suffix.active() && suffix.find(view, join.indexes, chosen, stats);
    slice.verdict->walked = foundHere;
  });
  if (!slice.verdict->walked) return false;
  // The walk gives the same rows on every thread, so it fits again.
  if (slice.part == 0 && !foundHere) suffix.find(view, join.indexes, chosen, stats);
  return true;
}

// Enumerates the rows of the outer tuples `outer`, writing them to `out`.
// `poll` is called every so often with the position in `outer`; returns
// false when the enumeration stopped because `poll` returned false or a
// write failed.
template <typename Poll>
bool enumerateSpan(OutputWriter& out, const PreparedJoin& join, const EncodedView& view,
                   LevelStates& levels, SuffixRows& suffix, RowWriter& rows,
                   std::span<const std::uint8_t> readAhead, std::span<const std::uint32_t> outer,
                   JoinStats& stats, Poll&& poll, Slice slice = {}) {
  const std::size_t count = join.operands.size();
  std::vector<std::uint32_t> chosen(count, 0);
  std::vector<std::span<const std::uint32_t>> pending(count);
  pending[0] = outer;
  std::size_t level = 0;
  std::uint32_t steps = 0;
  for (;;) {
    if (++steps == kPollSteps) {
      steps = 0;
      if (!poll(outer.size() - pending[0].size()) || out.failed()) return false;
    }
    if (pending[level].empty()) {
      if (level == 0) return !out.failed();
      --level;
      continue;
    }
    chosen[level] = pending[level].front();
    pending[level] = pending[level].subspan(1);
    ++stats.candidateVisits;
    if (level + 1 == count) {
      const std::span<const std::uint32_t> ahead = pending[level];
      if (readAhead[level] != 0) {
        if (ahead.size() > kStartAhead) view.operands[level].prefetchStart(ahead[kStartAhead]);
        if (ahead.size() > kTextAhead) view.operands[level].prefetchShown(ahead[kTextAhead]);
      }
      rows.writeRow(chosen[level]);
      ++stats.rows;
      if (out.failed()) return false;
      continue;
    }
    // The next level's reads for the tuples coming at this one, and the
    // text of theirs that rows will show: a level whose candidates come
    // from later operands takes tuples at random places too.
    // A part of an outer tuple's rows follows the verdict on the walk, not
    // its own thread's history (see WalkVerdict).
    const bool suffixNext =
        level + 1 == join.suffix.level && (suffix.active() || (level == 0 && !slice.whole()));
    const std::span<const std::uint32_t> ahead = pending[level];
    if (readAhead[level] != 0) {
      if (ahead.size() > kStartAhead) view.operands[level].prefetchStart(ahead[kStartAhead]);
      if (ahead.size() > kTextAhead) view.operands[level].prefetchShown(ahead[kTextAhead]);
    }
    if (readAhead[level + 1] != 0 && ahead.size() > kLevelAhead.back().first) {
      const std::uint32_t current = chosen[level];
      if (suffixNext) {
        const std::span<const std::pair<std::size_t, SuffixRows::Stage>> stages =
            suffix.hasChildren()
                ? std::span<const std::pair<std::size_t, SuffixRows::Stage>>(kChildrenAhead)
                : kRootsAhead;
        for (const auto& [distance, stage] : stages) {
          if (ahead.size() <= distance) continue;
          chosen[level] = ahead[distance];
          suffix.prefetch(view, join.indexes, chosen, stage);
        }
      } else {
        for (const auto& [distance, stage] : kLevelAhead) {
          if (ahead.size() <= distance) continue;
          chosen[level] = ahead[distance];
          prefetchLevel(join.plan, levels, level + 1, view, join.indexes, chosen, stage);
        }
      }
      chosen[level] = current;
    }
    rows.choose(level, chosen[level]);
    ++level;
    if (suffixNext &&
        findSuffixRows(join, view, suffix, chosen, stats, level == 1 ? slice : Slice{})) {
      if (slice.part != 0 && level == 1) {
        --level;  // part 0 writes the rows walked
        continue;
      }
      if (!writeSuffixRows(
              out, suffix, level, count - 1, view, readAhead[level] != 0, rows, stats, steps,
              [&] { return poll(outer.size() - pending[0].size()) && !out.failed(); })) {
        return false;
      }
      --level;
      continue;
    }
    pending[level] = findCandidates(join.plan, levels, level, view, join.indexes, chosen, stats);
    // Where this level has candidates, a later level that depends only on
    // the prefix so far is asked too: a prefix it leaves without any is a
    // dead end, found before this level's candidates are enumerated for it.
    if (!join.earlyChecks.empty() && !pending[level].empty() &&
        std::any_of(join.earlyChecks[level - 1].begin(), join.earlyChecks[level - 1].end(),
                    [&](std::uint32_t later) {
                      return findCandidates(join.plan, levels, later, view, join.indexes, chosen,
                                            stats)
                          .empty();
                    })) {
      pending[level] = {};
    }
    if (level == 1 && !slice.whole()) pending[level] = slice.of(pending[level]);
  }
}

// Enumerates the rows of the outer tuples `outer` where the walked suffix
// begins right after them: a batch of outer tuples at a time, as many as
// have few rows together; the outer tuples of a batch with too many are
// enumerated one by one, and after one outer tuple alone had too many, all
// are (the walk up to the member that gives up costs no more than that
// outer tuple's rows, once). Returns false when the enumeration stopped
// early.
template <typename Poll>
bool enumerateBatches(OutputWriter& out, const PreparedJoin& join, LevelStates& levels,
                      OuterPass& pass, std::span<const std::uint32_t> outer, JoinStats& stats,
                      Poll&& poll) {
  const std::size_t last = join.operands.size() - 1;
  std::uint32_t steps = 0;
  auto keepGoing = [&] { return poll(std::size_t{0}) && !out.failed(); };
  while (!outer.empty()) {
    if (pass.batchSize == 0) {
      return enumerateSpan(out, join, pass.view, levels, pass.suffix, pass.rows, pass.readAhead,
                           outer, stats, poll);
    }
    const std::span<const std::uint32_t> batch =
        outer.first(std::min(pass.batchSize, outer.size()));
    outer = outer.subspan(batch.size());
    if (!pass.batch.find(pass.view, join.indexes, batch, stats)) {
      pass.batchSize /= 2;
      if (!enumerateSpan(out, join, pass.view, levels, pass.suffix, pass.rows, pass.readAhead,
                         batch, stats, poll)) {
        return false;
      }
      continue;
    }
    stats.candidateVisits += batch.size();
    if (!writeSuffixRows(out, pass.batch, 0, last, pass.view, pass.readAhead[1] != 0, pass.rows,
                         stats, steps, keepGoing)) {
      return false;
    }
    if (pass.batch.rowCount() < SuffixBatch::kMaxRows / 4) {
      pass.batchSize = std::min(pass.batchSize * 2, OuterPass::kMaxBatch);
    }
    if (!keepGoing()) return false;
  }
  return true;
}

}  // namespace

OuterPass::OuterPass(OutputWriter& out, const PreparedJoin& join)
    : view{OperandsView(join.encoded, chunk)},
      rows(out, join.operands, join.hiddenColumns, view),
      suffix(join.suffix),
      batch(join.suffix),
      readAhead(readAheadLevels(join)) {}

bool enumerateOuter(OutputWriter& out, const PreparedJoin& join, LevelStates& levels,
                    OuterPass& pass, std::uint32_t begin, std::uint32_t end, JoinStats& stats,
                    const OuterPoll& poll, Slice slice) {
  const Relation& relation = *join.operands[0];
  TupleCursor cursor(relation, begin);
  for (std::uint32_t chunkBegin = begin; chunkBegin < end;) {
    const std::uint32_t chunkEnd = std::min(end, chunkBegin + kOuterChunk);
    // Tuples the survivors leave out are not split at all.
    const std::vector<std::uint64_t>& survivors = join.outerFilter.survivors;
    encodeChunk(relation, join.classes.operands[0], join.hiddenColumns[0], join.encoded, cursor,
                chunkEnd, pass.chunk, survivors.empty() ? nullptr : survivors.data());
    join.outerFilter.apply(pass.chunk, pass.key);
    stats.reduceSteps += chunkEnd - chunkBegin;
    auto pollChunk = [&](std::size_t /*done*/) { return poll(chunkBegin - begin); };
    const std::span<const std::uint32_t> outer = pass.chunk.alive;
    const bool finished = join.suffix.level == 1 && slice.whole()
                              ? enumerateBatches(out, join, levels, pass, outer, stats, pollChunk)
                              : enumerateSpan(out, join, pass.view, levels, pass.suffix, pass.rows,
                                              pass.readAhead, outer, stats, pollChunk, slice);
    if (!finished) return false;
    chunkBegin = chunkEnd;
    if (!poll(chunkBegin - begin)) return false;
  }
  return true;
}

}  // namespace natjoin
