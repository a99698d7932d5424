// Output of the chunks of the outermost operand, written in chunk order
// while several threads enumerate them.
//
// The chunk whose rows are due next (the frontier) writes straight to the
// output; a chunk ahead of it collects its rows in memory, up to
// kMaxCollected bytes, and its thread then waits until its chunk becomes
// the frontier. When the frontier chunk ends, the collected rows of the
// chunks after it are written in order. A failed write stops every thread.
#ifndef NATJOIN_JOIN_CHUNK_OUTPUT_H_
#define NATJOIN_JOIN_CHUNK_OUTPUT_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "output/writer.h"

namespace natjoin {

// Bytes a chunk ahead of the frontier may collect before its thread waits.
inline constexpr std::size_t kMaxCollected = std::size_t{8} << 20;

// Hands the output from chunk to chunk in order. All members but `failed`
// and `frontierSeen` are guarded by `mutex`; `out` is used only by the
// thread of the frontier chunk, or under the mutex.
//
// A chunk is claimed at most `maxAhead` chunks after the frontier, and
// while the rows held by ended chunks waiting for their turn come to less
// than `maxHeld` bytes: where many chunks have no rows, a wide window of
// chunks then keeps every thread busy, and the bytes bound the memory.
class Coordinator {
 public:
  Coordinator(OutputWriter& out, std::size_t chunkCount, std::size_t maxAhead,
              std::size_t maxHeld = SIZE_MAX)
      : out_(out), collected_(chunkCount), maxAhead_(maxAhead), maxHeld_(maxHeld) {}

  OutputWriter& out() { return out_; }
  bool failed() const { return failed_.load(std::memory_order_relaxed); }
  bool isFrontier(std::size_t chunk) const {
    return frontierSeen_.load(std::memory_order_acquire) == chunk;
  }

  // The next chunk to work on, or nullopt when there is none left.
  std::optional<std::size_t> claim() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock,
                  [&] { return (next_ < frontier_ + maxAhead_ && held_ < maxHeld_) || failed(); });
    if (failed() || next_ >= collected_.size()) return std::nullopt;
    return next_++;
  }

  // Writes `text`, `rows` rows, to the output once `chunk` is the
  // frontier; returns false if the output failed.
  bool takeOver(std::size_t chunk, std::string& text, std::uint64_t rows, bool wait) {
    std::unique_lock lock(mutex_);
    if (wait) changed_.wait(lock, [&] { return frontier_ == chunk || failed(); });
    if (frontier_ != chunk || failed()) return false;
    writeLocked(text, rows);
    text.clear();
    return true;
  }

  // Direct writes of the frontier chunk's thread: `rows` rows, and where
  // a row is longer than its thread's buffer, a part of one.
  void write(const char* data, std::size_t size, std::uint64_t rows) {
    if (size > 0 && data[size - 1] == '\n') {
      out_.writeRows({data, size}, rows);
    } else {
      out_.write({data, size});
    }
    noteFailure();
  }

  // `chunk` has ended; `text` holds the `rows` rows it collected (none if
  // it wrote directly). Writes the collected rows of every chunk now due.
  void finish(std::size_t chunk, std::string&& text, std::uint64_t rows) {
    std::lock_guard lock(mutex_);
    held_ += text.size();
    collected_[chunk] = Collected{std::move(text), rows};
    while (frontier_ < collected_.size() && collected_[frontier_].has_value()) {
      Collected& due = *collected_[frontier_];
      held_ -= due.text.size();
      writeLocked(due.text, due.rows);
      due.text.clear();
      spare_.push_back(std::move(due.text));
      collected_[frontier_].reset();
      ++frontier_;
    }
    frontierSeen_.store(frontier_, std::memory_order_release);
    changed_.notify_all();
  }

  // A buffer for collecting rows, with room from earlier use where there is
  // one: fresh memory costs a page fault per page.
  std::string spare() {
    std::lock_guard lock(mutex_);
    if (spare_.empty()) return {};
    std::string text = std::move(spare_.back());
    spare_.pop_back();
    return text;
  }

  void fail() {
    failed_.store(true);
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  }

 private:
  struct Collected {
    std::string text;
    std::uint64_t rows;
  };

  void writeLocked(const std::string& text, std::uint64_t rows) {
    if (text.empty() || failed()) return;
    out_.writeRows(text, rows);
    out_.poll();
    noteFailure();
  }
  void noteFailure() {
    if (out_.failed() && !failed()) {
      failed_.store(true);
      changed_.notify_all();
    }
  }

  OutputWriter& out_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::optional<Collected>> collected_;
  std::vector<std::string> spare_;
  std::size_t frontier_ = 0;
  std::size_t next_ = 0;
  std::size_t maxAhead_;
  std::size_t maxHeld_;
  std::size_t held_ = 0;  // bytes of the ended chunks after the frontier
  std::atomic<std::size_t> frontierSeen_{0};
  std::atomic<bool> failed_{false};
};

// What one thread's writer writes into: the real output while its chunk is
// the frontier, else memory. The rows in each write are those the writer
// counted since the one before, as it writes only whole rows but for a
// row longer than its buffer.
class ChunkSink : public Sink {
 public:
  explicit ChunkSink(Coordinator& coordinator) : coordinator_(coordinator) {}

  // The writer that writes into this sink; before the first write.
  void attach(const OutputWriter& writer) { writer_ = &writer; }

  void begin(std::size_t chunk) {
    chunk_ = chunk;
    direct_ = false;
    if (taken_) collected_ = coordinator_.spare();
    taken_ = false;
    collected_.clear();
    collectedRows_ = 0;
  }
  bool direct() const { return direct_; }
  // The rows collected, and how many.
  std::pair<std::string, std::uint64_t> take() {
    taken_ = true;
    return {std::move(collected_), std::exchange(collectedRows_, 0)};
  }

  // Takes over the output if the chunk has become the frontier.
  void poll() {
    if (!direct_ && coordinator_.isFrontier(chunk_)) takeOver(false);
    if (direct_) coordinator_.out().poll();
  }

  bool write(const char* data, std::size_t size) override {
    if (coordinator_.failed()) return false;
    const std::uint64_t rows = writer_->rows() - reported_;
    reported_ = writer_->rows();
    if (!direct_ && coordinator_.isFrontier(chunk_)) takeOver(false);
    if (direct_) {
      coordinator_.write(data, size, rows);
      return !coordinator_.failed();
    }
    collected_.append(data, size);
    collectedRows_ += rows;
    if (collected_.size() >= kMaxCollected) {
      takeOver(true);
      if (!direct_) return false;
    }
    return true;
  }

 private:
  void takeOver(bool wait) {
    direct_ = coordinator_.takeOver(chunk_, collected_, collectedRows_, wait);
    if (direct_) collectedRows_ = 0;
  }

  Coordinator& coordinator_;
  const OutputWriter* writer_ = nullptr;
  std::uint64_t reported_ = 0;  // the writer's rows in earlier writes
  std::size_t chunk_ = 0;
  bool direct_ = false;
  bool taken_ = false;
  std::string collected_;
  std::uint64_t collectedRows_ = 0;
};

}  // namespace natjoin

#endif  // NATJOIN_JOIN_CHUNK_OUTPUT_H_
