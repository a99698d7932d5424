#include "join/reduce.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <vector>

#include "join/key_table.h"
#include "join/stats.h"
#include "join/threads.h"

namespace natjoin {
namespace {

// How many rounds of passes a cyclic join gets. Each round costs about the
// input; later rounds rarely remove much.
constexpr int kMaxCyclicRounds = 6;
// Source tuples between two checks whether a semi-join's bitmap holds every
// key (see semiJoin), at least.
constexpr std::size_t kFullCheckTuples = 4096;
// Tuples a semi-join reads on one thread before it shares the rest (and
// each thread's least share of the target).
constexpr std::size_t kParallelFrom = std::size_t{1} << 16;
// The largest bitmap a second thread sets for itself (1 MiB): a larger one
// would cost more in fresh pages than the thread saves.
constexpr std::size_t kMostSecondWords = std::size_t{1} << 17;

using SharedSlots = std::span<const std::pair<std::uint32_t, std::uint32_t>>;

// The bits set in the first `words` words of `bits`.
std::uint64_t countSet(const std::uint64_t* bits, std::size_t words) {
  std::uint64_t set = 0;
  for (std::size_t word = 0; word < words; ++word) {
    set += static_cast<std::uint64_t>(std::popcount(bits[word]));
  }
  return set;
}

// Scratch for semi-joins: a bitmap over the ids of a variable for keys of
// one id, or over their combinations for keys of several (see KeyPlaces),
// cleared after each use, so that a semi-join costs its tuples, not the
// bitmap's size; a key table for keys of too many combinations.
struct SemiJoinScratch {
  KeyTable keys;
  std::vector<std::uint64_t> bits;
};

// Keeps of `target` the tuples whose ids in the first slots of `shared`
// occur in some tuple of `source` in the second slots. Returns whether
// anything was removed.
bool semiJoin(EncodedOperand& target, const EncodedOperand& source, SharedSlots shared,
              bool targetIsFirst, SemiJoinScratch& scratch, unsigned threads, JoinStats& stats) {
  std::vector<std::uint32_t> targetSlots;
  std::vector<std::uint32_t> sourceSlots;
  std::vector<std::uint32_t> domains;
  for (const auto& [first, second] : shared) {
    targetSlots.push_back(targetIsFirst ? first : second);
    sourceSlots.push_back(targetIsFirst ? second : first);
    domains.push_back(source.domain[sourceSlots.back()]);
  }
  std::size_t kept = 0;
  // A key of one id is always a bit: the bitmap is one per variable.
  KeyPlaces places(
      domains, shared.size() == 1 ? UINT64_MAX : KeyPlaces::kBitsPerTuple * source.alive.size());
  if (!places.empty()) {
    auto& bits = scratch.bits;
    const std::uint64_t combinations = places.combinations();
    const std::size_t words = (combinations + 63) / 64;
    if (bits.size() < words) bits.resize(words, 0);
    // Two threads share a large semi-join where the second's own bitmap
    // costs little beside the tuples.
    const bool parallel = threads > 1 &&
                          std::max(source.alive.size(), target.alive.size()) >= 2 * kParallelFrom &&
                          words <= std::min(source.alive.size() / 8, kMostSecondWords);
    auto filter = [&](auto sourcePlace, auto targetPlace) {
      // Once the source holds every key there can be, the target keeps
      // every tuple: a large source with few keys (a fact table under a
      // dimension) is then read only until all of them have been seen, and
      // the target not at all. Counting the bits costs a pass over the
      // bitmap, made only after at least as many source tuples. A large
      // source is read by two threads, the second into a bitmap of its
      // own; either holding every key stops both.
      const std::span<const std::uint32_t> sources(source.alive.data(), source.alive.size());
      const std::size_t checkEvery = std::max(kFullCheckTuples, words);
      std::atomic<bool> full{false};
      std::size_t partRead[2] = {0, 0};
      std::vector<std::uint64_t> second;
      // Counts the tuples read into `readOut` once done: the threads' counts
      // share a cache line.
      auto setFrom = [&](std::span<const std::uint32_t> tuples, std::uint64_t* into,
                         std::size_t& readOut) {
        std::size_t read = 0;
        for (const std::uint32_t tuple : tuples) {
          const std::uint64_t place = sourcePlace(source.row(tuple));
          into[place / 64] |= std::uint64_t{1} << (place % 64);
          if (++read % checkEvery != 0) continue;
          if (full.load(std::memory_order_relaxed)) break;
          if (countSet(into, words) == combinations) {
            full.store(true, std::memory_order_relaxed);
            break;
          }
        }
        readOut = read;
      };
      if (parallel && sources.size() >= 2 * kParallelFrom) {
        second.assign(words, 0);
        const std::size_t half = sources.size() / 2;
        runOnThreads(
            2, Unstarted::kDoHere,
            [&](unsigned part) {
              if (part == 0) {
                setFrom(sources.first(half), bits.data(), partRead[0]);
              } else {
                setFrom(sources.subspan(half), second.data(), partRead[1]);
              }
            },
            [] {});
        if (!full) {
          for (std::size_t word = 0; word < words; ++word) bits[word] |= second[word];
        }
      } else {
        setFrom(sources, bits.data(), partRead[0]);
      }
      const std::size_t read = partRead[0] + partRead[1];
      if (!full && read >= words && countSet(bits.data(), words) == combinations) full = true;
      stats.reduceSteps += read;
      if (full) {
        kept = target.alive.size();
      } else {
        // Each part keeps its tuples at its own front; the second's are
        // then moved down after the first's.
        std::uint32_t* const alive = target.alive.data();
        const std::size_t count = target.alive.size();
        const unsigned parts = parallel && count >= kParallelFrom ? 2 : 1;
        std::size_t partKept[2] = {0, 0};
        auto keep = [&](unsigned part) {
          const std::size_t begin = count * part / parts;
          const std::size_t end = count * (part + 1) / parts;
          std::size_t at = begin;
          for (std::size_t rank = begin; rank < end; ++rank) {
            const std::uint32_t tuple = alive[rank];
            const std::uint64_t place = targetPlace(target.row(tuple));
            if ((bits[place / 64] >> (place % 64)) & 1) alive[at++] = tuple;
          }
          partKept[part] = at - begin;
        };
        if (parts == 1) {
          keep(0);
        } else {
          runOnThreads(parts, Unstarted::kDoHere, keep, [] {});
          std::memmove(alive + partKept[0], alive + count / 2, partKept[1] * sizeof *alive);
        }
        kept = partKept[0] + partKept[1];
        stats.reduceSteps += count;
      }
      // Cleared for the next semi-join at the cost of the smaller of the
      // bitmap and the tuples that set it.
      if (words <= read || partRead[1] != 0) {
        std::fill(bits.begin(), bits.begin() + static_cast<std::ptrdiff_t>(words), 0);
      } else {
        for (const std::uint32_t tuple : sources.first(read)) {
          bits[sourcePlace(source.row(tuple)) / 64] = 0;
        }
      }
    };
    if (shared.size() == 1) {
      const std::uint32_t from = sourceSlots[0];
      const std::uint32_t to = targetSlots[0];
      filter([from](const std::uint32_t* row) { return std::uint64_t{row[from]}; },
             [to](const std::uint32_t* row) { return std::uint64_t{row[to]}; });
    } else {
      filter([&](const std::uint32_t* row) { return places.of(row, sourceSlots); },
             [&](const std::uint32_t* row) { return places.of(row, targetSlots); });
    }
  } else {
    stats.reduceSteps += source.alive.size() + target.alive.size();
    KeyTable& keys = scratch.keys;
    keys = KeyTable(shared.size());
    std::vector<std::uint32_t> key(shared.size());
    for (const std::uint32_t tuple : source.alive) {
      const std::uint32_t* row = source.row(tuple);
      for (std::size_t keyIdx = 0; keyIdx < shared.size(); ++keyIdx) {
        key[keyIdx] = row[sourceSlots[keyIdx]];
      }
      keys.insert(key.data());
    }
    for (const std::uint32_t tuple : target.alive) {
      const std::uint32_t* row = target.row(tuple);
      for (std::size_t keyIdx = 0; keyIdx < shared.size(); ++keyIdx) {
        key[keyIdx] = row[targetSlots[keyIdx]];
      }
      if (keys.contains(key.data())) target.alive[kept++] = tuple;
    }
  }
  const bool removed = kept != target.alive.size();
  target.alive.resize(kept);
  return removed;
}

// Keeps, for each variable, only the values that every operand having it
// still holds.
bool filterByVariable(EncodedJoin& encoded, const JoinClasses& classes, JoinStats& stats) {
  struct Has {
    std::uint32_t operand;
    std::uint32_t slot;
  };
  std::vector<std::vector<Has>> holders(classes.varCount);
  for (std::uint32_t operandIdx = 1; operandIdx < classes.operands.size(); ++operandIdx) {
    const auto& vars = classes.operands[operandIdx].vars;
    for (std::uint32_t slot = 0; slot < vars.size(); ++slot) {
      holders[vars[slot]].push_back({operandIdx, slot});
    }
  }
  bool removed = false;
  std::vector<std::uint32_t> count;  // per id, how many holders so far have it
  for (std::uint32_t var = 0; var < classes.varCount; ++var) {
    const auto& varHolders = holders[var];
    count.assign(encoded.domainSize[var], 0);
    // The ids every holder so far has. Once a holder has shown all of
    // those, the rest of its tuples can change nothing, and where every id
    // is in every holder, no tuple is removed.
    std::size_t inAll = count.size();
    for (std::uint32_t holderIdx = 0; holderIdx < varHolders.size() && inAll != 0; ++holderIdx) {
      const EncodedOperand& operand = encoded.operands[varHolders[holderIdx].operand];
      std::size_t reached = 0;
      std::size_t read = 0;
      for (const std::uint32_t tuple : operand.alive) {
        ++read;
        std::uint32_t& held = count[operand.id(tuple, varHolders[holderIdx].slot)];
        if (held == holderIdx) {
          held = holderIdx + 1;
          if (++reached == inAll) break;
        }
      }
      stats.reduceSteps += read;
      inAll = reached;
    }
    if (inAll == count.size()) continue;
    for (const Has& holder : varHolders) {
      EncodedOperand& operand = encoded.operands[holder.operand];
      std::size_t kept = 0;
      for (const std::uint32_t tuple : operand.alive) {
        if (count[operand.id(tuple, holder.slot)] == varHolders.size()) {
          operand.alive[kept++] = tuple;
        }
      }
      stats.reduceSteps += operand.alive.size();
      removed |= kept != operand.alive.size();
      operand.alive.resize(kept);
    }
  }
  return removed;
}

}  // namespace

KeyPlaces::KeyPlaces(std::span<const std::uint32_t> domains, std::uint64_t most) {
  std::uint64_t combinations = 1;
  for (const std::uint32_t domain : domains) {
    if (domain != 0 && combinations > most / domain) {
      strides_.clear();
      return;
    }
    strides_.push_back(combinations);
    combinations *= domain;
  }
  combinations_ = combinations;
}

bool OuterFilter::admits(const std::uint32_t* row, std::vector<std::uint32_t>& key) const {
  for (const SlotBits& check : slotBits) {
    const std::uint32_t id = row[check.slot];
    if (((check.bits[id / 64] >> (id % 64)) & 1) == 0) return false;
  }
  for (const Edge& edge : edges) {
    const std::uint64_t place = edge.placeOf(row, edge.slots, key);
    if (((edge.bits[place / 64] >> (place % 64)) & 1) == 0) return false;
  }
  return true;
}

std::uint64_t OuterFilter::Edge::placeOf(const std::uint32_t* row,
                                         std::span<const std::uint32_t> keySlots,
                                         std::vector<std::uint32_t>& key) const {
  if (!places.empty()) return places.of(row, keySlots);
  key.resize(keySlots.size());
  for (std::size_t keyIdx = 0; keyIdx < keySlots.size(); ++keyIdx) {
    key[keyIdx] = row[keySlots[keyIdx]];
  }
  return hashIds(key.data(), key.size()) & hashMask;
}

void OuterFilter::apply(EncodedOperand& chunk, std::vector<std::uint32_t>& key) const {
  if (slotBits.empty() && edges.empty() && survivors.empty()) return;
  std::size_t kept = 0;
  for (const std::uint32_t tuple : chunk.alive) {
    if (!survivors.empty() && ((survivors[tuple / 64] >> (tuple % 64)) & 1) == 0) continue;
    if (admits(chunk.row(tuple), key)) chunk.alive[kept++] = tuple;
  }
  chunk.alive.resize(kept);
}

OuterFilter filterForOuter(const EncodedJoin& encoded, const JoinClasses& classes,
                           const JoinForest& forest) {
  OuterFilter filter;
  const auto& outerVars = classes.operands[0].vars;
  // Per variable of the outermost operand, the ids every other operand
  // having it still holds.
  for (std::uint32_t slot = 0; slot < outerVars.size(); ++slot) {
    const std::uint32_t var = outerVars[slot];
    std::vector<std::uint32_t> count(encoded.domainSize[var], 0);
    std::uint32_t holders = 0;
    // The ids every holder so far has: once a holder has shown all of them,
    // the rest of its tuples can change nothing.
    std::size_t inAll = count.size();
    for (std::uint32_t operandIdx = 1; operandIdx < classes.operands.size(); ++operandIdx) {
      const auto& vars = classes.operands[operandIdx].vars;
      const auto at = std::lower_bound(vars.begin(), vars.end(), var);
      if (at == vars.end() || *at != var) continue;
      const auto holderSlot = static_cast<std::uint32_t>(at - vars.begin());
      const EncodedOperand& operand = encoded.operands[operandIdx];
      ++holders;
      std::size_t reached = 0;
      for (const std::uint32_t tuple : operand.alive) {
        if (reached == inAll) break;
        std::uint32_t& held = count[operand.id(tuple, holderSlot)];
        if (held + 1 == holders) {
          held = holders;
          ++reached;
        }
      }
      inAll = reached;
    }
    if (holders == 0) continue;
    OuterFilter::SlotBits& check = filter.slotBits.emplace_back();
    check.slot = slot;
    check.bits.assign((count.size() + 63) / 64, 0);
    for (std::uint32_t id = 0; id < count.size(); ++id) {
      if (count[id] == holders) check.bits[id / 64] |= std::uint64_t{1} << (id % 64);
    }
  }
  // Per edge of the forest sharing several variables, the keys held at its
  // other end.
  for (std::uint32_t operandIdx = 1; operandIdx < classes.operands.size(); ++operandIdx) {
    const bool child = forest.parent[operandIdx] == 0;
    const bool parent = forest.parent[0] == operandIdx;
    if (!child && !parent) continue;
    const SharedSlots shared = forest.sharedWithParent(child ? operandIdx : 0);
    if (shared.size() < 2) continue;
    OuterFilter::Edge& edge = filter.edges.emplace_back();
    std::vector<std::uint32_t> otherSlots;
    std::vector<std::uint32_t> domains;
    const EncodedOperand& operand = encoded.operands[operandIdx];
    for (const auto& [childSlot, parentSlot] : shared) {
      edge.slots.push_back(child ? parentSlot : childSlot);
      otherSlots.push_back(child ? childSlot : parentSlot);
      domains.push_back(operand.domain[otherSlots.back()]);
    }
    edge.places = KeyPlaces(domains, KeyPlaces::kBitsPerTuple * operand.alive.size());
    std::uint64_t bitCount = edge.places.combinations();
    if (edge.places.empty()) {
      bitCount = 64;
      while (bitCount < OuterFilter::kHashBitsPerKey * operand.alive.size()) bitCount *= 2;
      edge.hashMask = bitCount - 1;
    }
    edge.bits.assign((bitCount + 63) / 64, 0);
    std::vector<std::uint32_t> key;
    for (const std::uint32_t tuple : operand.alive) {
      const std::uint64_t place = edge.placeOf(operand.row(tuple), otherSlots, key);
      edge.bits[place / 64] |= std::uint64_t{1} << (place % 64);
    }
  }
  return filter;
}

bool reduceOperands(EncodedJoin& encoded, const JoinClasses& classes, const JoinForest& forest,
                    JoinStats& stats, unsigned threads) {
  auto& operands = encoded.operands;
  SemiJoinScratch scratch;
  for (int round = 0; round < kMaxCyclicRounds; ++round) {
    bool removed = false;
    for (std::size_t at = forest.order.size(); at-- > 0;) {
      const std::uint32_t child = forest.order[at];
      const std::uint32_t parent = forest.parent[child];
      if (parent == kNoParent || parent == 0 || child == 0) continue;
      removed |= semiJoin(operands[parent], operands[child], forest.sharedWithParent(child), false,
                          scratch, threads, stats);
      if (operands[parent].alive.empty()) return false;
    }
    for (const std::uint32_t child : forest.order) {
      const std::uint32_t parent = forest.parent[child];
      if (parent == kNoParent || parent == 0 || child == 0) continue;
      removed |= semiJoin(operands[child], operands[parent], forest.sharedWithParent(child), true,
                          scratch, threads, stats);
      if (operands[child].alive.empty()) return false;
    }
    if (forest.acyclic) break;
    removed |= filterByVariable(encoded, classes, stats);
    for (std::size_t operandIdx = 1; operandIdx < operands.size(); ++operandIdx) {
      if (operands[operandIdx].alive.empty()) return false;
    }
    if (!removed) break;
  }
  return true;
}

}  // namespace natjoin
