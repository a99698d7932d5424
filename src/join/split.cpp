#include "join/split.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "join/split_block.h"

namespace natjoin {
namespace {

// Tuples from which an operand split on one thread has its arrays faulted
// in by another (some 12 MiB of them at one id per tuple).
constexpr std::uint32_t kFaultAheadFrom = std::uint32_t{1} << 20;
// Tuples whose arrays' pages that thread faults in at a time.
constexpr std::size_t kFaultAheadStep = std::size_t{1} << 19;

// Faults in the pages of an operand's ids, starts and alive list, front to
// back, on a thread of its own while the split writes them on another. The
// kernel clears every page it gives, which on a virtual machine's fresh
// memory runs at well under 1 GB/s (2 million keys given their ids: the
// encoding's median 163 to 146 ms). The whole alive list is faulted in,
// also the part that tuples found dead leave unused: 4 bytes each at most.
// Nothing where no thread can be had; the split then faults the pages in
// itself, as without this.
class FaultAhead {
 public:
  FaultAhead(const EncodedOperand& encoded, std::uint32_t count) {
    try {
      thread_ = std::thread([this, &encoded, count] { run(encoded, count); });
    } catch (const std::system_error&) {
    }
  }
  FaultAhead(const FaultAhead&) = delete;
  FaultAhead& operator=(const FaultAhead&) = delete;
  ~FaultAhead() {
    done_.store(true, std::memory_order_relaxed);
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run(const EncodedOperand& encoded, std::uint32_t count) const {
    const std::size_t width = encoded.width;
    for (std::size_t from = 0; from < count && !done_.load(std::memory_order_relaxed);
         from += kFaultAheadStep) {
      const std::size_t to = std::min<std::size_t>(count, from + kFaultAheadStep);
      encoded.ids.populate(from * width, to * width);
      encoded.starts.populate(from, to);
      encoded.alive.populate(from, to);
    }
  }

  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace

[[gnu::noinline]] void splitBlock(const SplitLayout& layout, TextHashFn hash, TupleCursor& cursor,
                                  std::uint64_t textBegin, std::uint32_t begin, std::uint32_t end,
                                  EncodedOperand& encoded, SplitBlock& block) {
  const OperandVars& vars = *layout.vars;
  block.begin = begin;
  block.end = end;
  for (std::vector<SplitBlock::Found>& list : block.found) list.clear();
  block.dead.assign(end - begin, 0);
  for (std::uint32_t held = begin; held < end; ++held) {
    const std::uint64_t start = cursor.offset() - textBegin;
    const TupleView view = cursor.next();
    const std::uint32_t tuple = encoded.base + held;
    if (!view.hasValues() ||
        (layout.passing != nullptr && ((layout.passing[tuple / 64] >> (tuple % 64)) & 1) == 0)) {
      block.dead[held - begin] = 1;
      continue;
    }
    if (layout.hiddenPrefix == 0 && layout.keepsStarts) encoded.starts.set(held, start);
    std::string_view rest = view.text();
    for (std::uint32_t position = 0;; ++position) {
      const std::size_t comma = rest.find(',');
      const std::uint32_t slot = vars.slotOfPosition[position];
      if (slot != kNoSlot && (layout.ownedSlots == nullptr || layout.ownedSlots[slot] != 0)) {
        const std::string_view value = rest.substr(0, comma);
        const std::size_t list =
            layout.modes == nullptr ? 0 : static_cast<std::size_t>(layout.modes[slot]);
        block.found[list].push_back({value, hash(value), held, position});
      }
      if (position + 1 == layout.hiddenPrefix && comma != std::string_view::npos &&
          layout.keepsStarts) {
        encoded.starts.set(
            held, start + static_cast<std::uint64_t>(rest.data() - view.text().data()) + comma + 1);
      }
      if (position == layout.lastPosition) break;
      if (comma == std::string_view::npos) {
        block.dead[held - begin] = 1;  // too short: a condition names a value it lacks
        break;
      }
      rest.remove_prefix(comma + 1);
    }
  }
}

SplitLayout::SplitLayout(const OperandVars& operandVars, const ColumnBits& hidden)
    : vars(&operandVars), hiddenPrefix(hiddenPrefixOf(hidden)) {
  for (std::uint32_t position = 0; position < vars->slotOfPosition.size(); ++position) {
    if (vars->slotOfPosition[position] != kNoSlot) lastPosition = position;
  }
  firstPosition.assign(vars->vars.size(), UINT32_MAX);
  for (std::uint32_t position = 0; position <= lastPosition && !firstPosition.empty(); ++position) {
    const std::uint32_t slot = vars->slotOfPosition[position];
    if (slot != kNoSlot && firstPosition[slot] == UINT32_MAX) firstPosition[slot] = position;
  }
}

void SplitLayout::setModes(const SlotMode* slotModes) {
  modes = slotModes;
  findsFirst = interns = finds = false;
  for (std::size_t slot = 0; slot < vars->vars.size() && modes != nullptr; ++slot) {
    findsFirst = findsFirst || modes[slot] == SlotMode::kFoundFirst;
    interns = interns || modes[slot] == SlotMode::kInterned;
    finds = finds || modes[slot] == SlotMode::kFound;
  }
}

template <bool kIntern>
void splitTuples(const OperandVars& vars, const ColumnBits& hidden,
                 std::conditional_t<kIntern, std::vector<Dictionary>,
                                    const std::vector<Dictionary>>& dictionaries,
                 TextHashFn hash, TupleCursor& cursor, std::uint32_t end, EncodedOperand& encoded,
                 const SlotMode* modes, const std::uint64_t* passing, bool faultAhead) {
  const std::uint64_t textBegin = cursor.offset();
  const std::uint32_t count = end - static_cast<std::uint32_t>(cursor.index());
  encoded.base = static_cast<std::uint32_t>(cursor.index());
  encoded.width = static_cast<std::uint32_t>(vars.vars.size());
  encoded.ids.assign(std::size_t{count} * encoded.width, 0);
  encoded.alive.clear();
  encoded.starts.reset(count, cursor.textSize() - textBegin);
  if (vars.vars.empty()) {
    // No variable: every tuple is alive, and only where it begins is kept.
    encoded.alive.resize(count);
    for (std::uint32_t held = 0; held < count; ++held) {
      const std::uint64_t start = cursor.offset() - textBegin;
      if (cursor.next().hasValues()) encoded.starts.set(held, start);
      encoded.alive[held] = encoded.base + held;
    }
    return;
  }
  if (kIntern) encoded.alive.reserve(count);
  std::optional<FaultAhead> ahead;
  if (faultAhead && count >= kFaultAheadFrom) ahead.emplace(encoded, count);
  SplitLayout layout(vars, hidden);
  if (kIntern) layout.setModes(modes);
  layout.passing = passing;
  splitRange<kIntern>(layout, dictionaries, dictionaries, hash, cursor, textBegin, 0, count,
                      encoded, encoded.alive);
}

double shareFoundFirst(const OperandVars& vars, const ColumnBits& hidden, const SlotMode* modes,
                       const std::vector<Dictionary>& dictionaries, TextHashFn hash,
                       const Relation& relation, std::uint32_t sample) {
  const auto count =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(relation.tupleCount(), sample));
  if (count == 0) return 1;
  std::vector<std::uint8_t> looked(vars.vars.size(), 0);
  for (std::size_t slot = 0; slot < vars.vars.size(); ++slot) {
    looked[slot] = modes[slot] == SlotMode::kFoundFirst ? 1 : 0;
  }
  // Only those values are split out, and all of them found.
  SplitLayout layout(vars, hidden);
  layout.ownedSlots = looked.data();
  layout.keepsStarts = false;
  EncodedOperand scratch;
  scratch.width = static_cast<std::uint32_t>(vars.vars.size());
  scratch.ids.assign(std::size_t{count} * scratch.width, 0);
  std::vector<std::uint64_t> alive((std::size_t{count} + 63) / 64, 0);
  AliveBits bits{&alive};
  TupleCursor cursor(relation, 0);
  splitRange<false>(layout, dictionaries, dictionaries, hash, cursor, cursor.offset(), 0, count,
                    scratch, bits);
  std::size_t passing = 0;
  for (const std::uint64_t word : alive) passing += static_cast<std::size_t>(std::popcount(word));
  return static_cast<double>(passing) / count;
}

template void splitTuples<true>(const OperandVars&, const ColumnBits&, std::vector<Dictionary>&,
                                TextHashFn, TupleCursor&, std::uint32_t, EncodedOperand&,
                                const SlotMode*, const std::uint64_t*, bool);
template void splitTuples<false>(const OperandVars&, const ColumnBits&,
                                 const std::vector<Dictionary>&, TextHashFn, TupleCursor&,
                                 std::uint32_t, EncodedOperand&, const SlotMode*,
                                 const std::uint64_t*, bool);

}  // namespace natjoin
