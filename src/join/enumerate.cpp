#include "join/enumerate.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>

#include "join/chunk_output.h"
#include "join/enumerate_outer.h"
#include "join/threads.h"

namespace natjoin {
namespace {

// Chunks per thread: enough that uneven chunks even out.
constexpr std::size_t kChunksPerThread = 64;
// Chunks a thread may be ahead of the frontier, per thread.
constexpr std::size_t kMaxAheadPerThread = 2;

// Outer tuples per thread below which each is enumerated in parts.
constexpr std::size_t kFewOuterPerThread = 4;

void enumerateParallel(OutputWriter& out, const PreparedJoin& join, unsigned threads,
                       JoinStats& stats) {
  const std::size_t total = join.operands[0]->tupleCount();
  const std::size_t wanted = std::size_t{threads} * kChunksPerThread;
  const std::size_t chunkSize = std::max<std::size_t>(1, total / wanted);
  // Parts per outer tuple (see Slice), where there are only a few.
  const std::uint32_t parts =
      join.operands.size() > 1 && total < std::size_t{threads} * kFewOuterPerThread
          ? static_cast<std::uint32_t>((wanted + total - 1) / total)
          : 1;
  std::vector<WalkVerdict> verdicts(parts > 1 ? total : 0);
  const std::size_t chunkCount = parts > 1 ? total * parts : (total + chunkSize - 1) / chunkSize;
  // A thread beyond the chunks would find nothing to claim.
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, chunkCount));
  // Parts of an outer tuple are often empty (its second level's
  // candidates fewer than its parts): they may run ahead as far as the
  // rows held allow.
  const std::size_t maxAhead = std::size_t{threads} * kMaxAheadPerThread;
  Coordinator coordinator(out, chunkCount, parts > 1 ? maxAhead * parts : maxAhead,
                          parts > 1 ? maxAhead * kMaxCollected : SIZE_MAX);
  std::vector<JoinStats> threadStats(threads);
  // The indexes every thread will need are built first, side by side.
  // Levels that a walked suffix stands for need theirs only if a prefix
  // has too many rows to walk.
  auto used = indexesUsed(join.plan, join.encoded, join.suffix.level);
  for (const SuffixMember& member : join.suffix.members) {
    used.emplace_back(member.operand, member.slots);
  }
  std::atomic<std::size_t> nextIndex{0};

  auto work = [&](unsigned threadIdx) {
    for (std::size_t at = nextIndex++; at < used.size(); at = nextIndex++) {
      join.indexes.get(used[at].first, used[at].second);
    }
    LevelStates levels(join.plan);
    ChunkSink sink(coordinator);
    OutputWriter chunkOut(sink);
    sink.attach(chunkOut);
    OuterPass pass(chunkOut, join);
    while (const std::optional<std::size_t> chunk = coordinator.claim()) {
      sink.begin(*chunk);
      const Slice slice{static_cast<std::uint32_t>(*chunk % parts), parts,
                        parts > 1 ? &verdicts[*chunk / parts] : nullptr};
      const std::size_t begin = parts > 1 ? *chunk / parts : *chunk * chunkSize;
      const std::size_t end = std::min(total, parts > 1 ? begin + 1 : begin + chunkSize);
      enumerateOuter(
          chunkOut, join, levels, pass, static_cast<std::uint32_t>(begin),
          static_cast<std::uint32_t>(end), threadStats[threadIdx],
          [&](std::size_t done) {
            chunkOut.poll();
            sink.poll();
            if (sink.direct()) out.setOuterProgress(begin + done, total);
            // Another thread's failed write stops this one too.
            return !coordinator.failed();
          },
          slice);
      chunkOut.flush();
      if (chunkOut.failed() || coordinator.failed()) {
        coordinator.fail();
        return;
      }
      auto [text, rows] = sink.take();
      coordinator.finish(*chunk, std::move(text), rows);
    }
  };
  // What a thread throws (running out of memory) stops the others. Chunks
  // are claimed as threads come free, so fewer threads than asked for
  // (where the system has no more to give) do the same work.
  runOnThreads(threads, Unstarted::kSkip, work, [&] { coordinator.fail(); });
  for (const JoinStats& part : threadStats) {
    stats.reduceSteps += part.reduceSteps;
    stats.candidateSteps += part.candidateSteps;
    stats.candidateVisits += part.candidateVisits;
    stats.rows += part.rows;
    stats.carriedKeys += part.carriedKeys;
  }
}

}  // namespace

unsigned threadCount() {
  if (const char* text = std::getenv("NATJOIN_THREADS")) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && value > 0 && value <= 1024) {
      return static_cast<unsigned>(value);
    }
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

void enumerateRows(OutputWriter& out, const PreparedJoin& join, unsigned threads,
                   JoinStats& stats) {
  const std::size_t total = join.operands[0]->tupleCount();
  if (threads > 1 && total > 1) {
    enumerateParallel(out, join, threads, stats);
    return;
  }
  OuterPass pass(out, join);
  LevelStates levels(join.plan);
  enumerateOuter(out, join, levels, pass, 0, static_cast<std::uint32_t>(total), stats,
                 [&](std::size_t done) {
                   out.setOuterProgress(done, total);
                   out.poll();
                   return true;
                 });
}

}  // namespace natjoin
