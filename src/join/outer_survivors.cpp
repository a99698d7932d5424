#include "join/outer_survivors.h"

#include <algorithm>
#include <bit>
#include <memory>
#include <utility>

#include "join/cycle_check.h"
#include "join/threads.h"

namespace natjoin {
namespace {

// The fewest outermost tuples per value of the reused slots, about, for
// which finding the survivors first pays: each value's walk then serves
// that many tuples, where the enumeration would walk it for each.
constexpr std::size_t kMinTuplesPerValue = 4;
// What the outermost operand's ids and order may cost, per tuple of the
// other operands.
constexpr std::size_t kBytesPerInnerTuple = 8;
// How many tuples ahead in their order the outermost tuples' ids are
// fetched.
constexpr std::size_t kRowsAhead = 8;
// Outermost tuples split at a time.
constexpr std::uint32_t kStretch = 1 << 16;

// The part of `nodes`, a tree of the second level, below the root and of
// two nodes or more, that has anchors (all read from the outermost
// operand, the only one before that level): the slots they are read from
// and its nodes, of the largest such part; none where there is none.
struct ReusedPart {
  std::vector<std::uint32_t> slots;
  std::size_t size = 0;
};
ReusedPart largestReusedPart(const std::vector<PruneNode>& nodes) {
  // Per node, from the leaves up (children come after their parents): the
  // nodes of its subtree and the slots their anchors are read from.
  std::vector<std::size_t> size(nodes.size(), 1);
  std::vector<std::vector<std::uint32_t>> slots(nodes.size());
  for (std::size_t nodeIdx = nodes.size(); nodeIdx-- > 0;) {
    for (const KeySource& source : nodes[nodeIdx].anchorSources) {
      slots[nodeIdx].push_back(source.slot);
    }
    for (const std::uint32_t child : nodes[nodeIdx].children) {
      size[nodeIdx] += size[child];
      slots[nodeIdx].insert(slots[nodeIdx].end(), slots[child].begin(), slots[child].end());
    }
    std::sort(slots[nodeIdx].begin(), slots[nodeIdx].end());
    slots[nodeIdx].erase(std::unique(slots[nodeIdx].begin(), slots[nodeIdx].end()),
                         slots[nodeIdx].end());
  }
  ReusedPart best;
  for (std::size_t nodeIdx = 1; nodeIdx < nodes.size(); ++nodeIdx) {
    if (!slots[nodeIdx].empty() && size[nodeIdx] > 1 && size[nodeIdx] > best.size) {
      best = {slots[nodeIdx], size[nodeIdx]};
    }
  }
  return best;
}

// Where no part of the second level's tree is reused, the outermost
// operand is in a cycle and the second shares no variable with it: the
// check of its tuples around their cycles (planCycleCheck), taken in file
// order, where a sample of its first tuples finds at most one in
// kCycleKeptShare closing one. The enumeration finds the second level's
// candidates for every outermost tuple before the later levels around
// the cycle tell that the tuple closes none (join(T, R, U, V, S) of
// the triangle T(c, d), U(d, e), V(e, c) and the chain R(a, b), S(b, c):
// R's candidates through S, then U's through V), and those candidates
// are as many for a tuple closing no cycle as for one closing some. Where
// the second level shares a variable with the outermost one, its
// candidates already depend on the tuple, and those closing no cycle
// mostly have none: a check first would walk the same trees again.
std::optional<SurvivorCheck> planOuterCycleCheck(const PreparedJoin& join, JoinStats& stats) {
  if (sharesAVariable(join.classes, 0, 1)) return std::nullopt;
  const std::vector<std::uint32_t> core = cyclicCore(join.classes);
  if (core.empty() || core.front() != 0) return std::nullopt;
  std::optional<Pruning> pruning = planCycleCheck(join.classes, core, 0);
  if (!pruning) return std::nullopt;
  // Where the second level's tree holds every operand around the cycle
  // (the clique of four, the cycle of five), its pruning already checks
  // each outermost tuple around it.
  const Pruning* second = join.plan.pruningOf(join.plan.levels[1]);
  auto inSecond = [&](std::uint32_t operand) {
    return second != nullptr &&
           std::any_of(second->nodes.begin(), second->nodes.end(),
                       [&](const PruneNode& node) { return node.operand == operand; });
  };
  if (std::all_of(pruning->nodes.begin(), pruning->nodes.end(),
                  [&](const PruneNode& node) { return inSecond(node.operand); })) {
    return std::nullopt;
  }
  const Relation& relation = *join.operands[0];
  const auto sampled =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(relation.tupleCount(), kCycleSample));
  EncodedOperand chunk;
  TupleCursor cursor(relation, 0);
  encodeChunk(relation, join.classes.operands[0], join.hiddenColumns[0], join.encoded, cursor,
              sampled, chunk);
  std::vector<std::uint32_t> key;
  join.outerFilter.apply(chunk, key);
  CycleChecker checker(*pruning, EncodedView{OperandsView(join.encoded, chunk)}, join.indexes, 0,
                       join.operands.size());
  std::size_t kept = 0;
  for (const std::uint32_t tuple : chunk.alive) {
    if (checker.closes(tuple, stats)) ++kept;
  }
  if (kept * kCycleKeptShare > sampled) return std::nullopt;
  SurvivorCheck check;
  check.pruning = std::move(*pruning);
  check.aroundCycle = true;
  return check;
}

}  // namespace

std::vector<PruneNode> rerootPruning(const std::vector<PruneNode>& nodes, std::uint32_t root) {
  std::vector<PruneNode> rerooted;
  rerooted.reserve(nodes.size());
  std::vector<std::uint32_t> newOf(nodes.size(), UINT32_MAX);
  std::vector<std::uint32_t> queue{root};
  auto add = [&](std::uint32_t old, std::uint32_t parent, SlotPairs shared) {
    newOf[old] = static_cast<std::uint32_t>(rerooted.size());
    PruneNode& node = rerooted.emplace_back();
    node.operand = nodes[old].operand;
    node.parent = parent;
    node.anchorSlots = nodes[old].anchorSlots;
    node.anchorSources = nodes[old].anchorSources;
    node.sharedWithParent = std::move(shared);
    if (parent != UINT32_MAX) rerooted[parent].children.push_back(newOf[old]);
  };
  add(root, UINT32_MAX, {});
  for (std::size_t at = 0; at < queue.size(); ++at) {
    const std::uint32_t old = queue[at];
    const std::uint32_t parent = nodes[old].parent;
    if (parent != UINT32_MAX && newOf[parent] == UINT32_MAX) {
      // The edge up, turned: the former parent's slots first.
      SlotPairs shared;
      for (const auto& [own, theirs] : nodes[old].sharedWithParent)
        shared.emplace_back(theirs, own);
      add(parent, newOf[old], std::move(shared));
      queue.push_back(parent);
    }
    for (const std::uint32_t child : nodes[old].children) {
      if (newOf[child] != UINT32_MAX) continue;
      add(child, newOf[old], nodes[child].sharedWithParent);
      queue.push_back(child);
    }
  }
  for (PruneNode& node : rerooted) {
    node.probeSlots = node.anchorSlots;
    for (const auto& pair : node.sharedWithParent) node.probeSlots.push_back(pair.first);
    for (const std::uint32_t child : node.children) {
      std::vector<std::uint32_t>& slots = node.childSlots.emplace_back(node.anchorSlots);
      for (const auto& pair : rerooted[child].sharedWithParent) slots.push_back(pair.second);
    }
  }
  return rerooted;
}

std::optional<SurvivorCheck> planSurvivorCheck(const Pruning& pruning,
                                               const std::vector<std::uint32_t>& slotValues) {
  std::optional<SurvivorCheck> best;
  std::size_t bestSize = 0;
  for (std::uint32_t root = 0; root < pruning.nodes.size(); ++root) {
    if (pruning.nodes[root].anchorSlots.empty()) continue;
    std::vector<PruneNode> nodes = rerootPruning(pruning.nodes, root);
    ReusedPart part = largestReusedPart(nodes);
    if (part.size == 0) continue;
    double values = 1;
    for (const std::uint32_t slot : part.slots) {
      values *= std::max<double>(1, slotValues[slot]);
    }
    if (best && (part.size < bestSize || (part.size == bestSize && values >= best->values))) {
      continue;
    }
    best.emplace();
    best->pruning.nodes = std::move(nodes);
    best->slots = std::move(part.slots);
    best->values = values;
    bestSize = part.size;
  }
  return best;
}

std::vector<std::uint64_t> findOuterSurvivors(const PreparedJoin& join, unsigned threads,
                                              JoinStats& stats) {
  const JoinPlan& plan = join.plan;
  if (plan.levels.size() < 3) return {};
  const Pruning* levelPruning = plan.pruningOf(plan.levels[1]);
  const OperandVars& outerVars = join.classes.operands[0];
  // The values of a slot are at most its variable's ids.
  std::vector<std::uint32_t> slotValues;
  for (const std::uint32_t var : outerVars.vars) slotValues.push_back(join.encoded.domainSize[var]);
  const Relation& relation = *join.operands[0];
  const auto count = static_cast<std::uint32_t>(relation.tupleCount());
  // A reused part where its values come in enough tuples each, else the
  // check around a cycle.
  const std::optional<SurvivorCheck> check = [&]() -> std::optional<SurvivorCheck> {
    if (levelPruning != nullptr) {
      std::optional<SurvivorCheck> reused = planSurvivorCheck(*levelPruning, slotValues);
      if (reused && static_cast<double>(count) >= kMinTuplesPerValue * reused->values) {
        return reused;
      }
    }
    return planOuterCycleCheck(join, stats);
  }();
  if (!check) return {};
  const Pruning& pruning = check->pruning;
  const std::vector<std::uint32_t>& keySlots = check->slots;
  const double values = check->values;
  // The outermost operand is otherwise never held: its ids and order here
  // must cost no more than a share of what the others' tuples may.
  std::size_t innerTuples = 0;
  for (std::size_t operandIdx = 1; operandIdx < join.operands.size(); ++operandIdx) {
    innerTuples += join.encoded.operands[operandIdx].aliveCount();
  }
  const std::size_t bytesPerTuple = sizeof(std::uint32_t) * (outerVars.vars.size() + 1);
  if (std::size_t{count} * bytesPerTuple > kBytesPerInnerTuple * innerTuples) return {};

  // The alive tuples' ids, and those tuples in the order of their values
  // in those slots: counted per value as the operand is split a stretch at
  // a time, then placed.
  const auto width = static_cast<std::uint32_t>(outerVars.vars.size());
  std::vector<std::size_t> scale(keySlots.size(), 1);
  for (std::size_t keyIdx = keySlots.size(); keyIdx-- > 1;) {
    scale[keyIdx - 1] = scale[keyIdx] * std::max<std::size_t>(1, slotValues[keySlots[keyIdx]]);
  }
  auto valueOf = [&](const std::uint32_t* row) {
    std::size_t value = 0;
    for (std::size_t keyIdx = 0; keyIdx < keySlots.size(); ++keyIdx) {
      value += row[keySlots[keyIdx]] * scale[keyIdx];
    }
    return value;
  };
  EncodedOperand whole;
  whole.width = width;
  whole.domain = join.encoded.operands[0].domain;
  whole.ids.assign(std::size_t{count} * width, 0);
  std::vector<std::uint64_t> alive((std::size_t{count} + 63) / 64, 0);
  // Split on every thread, each a range of whole 64-tuple words, counting
  // its own tuples per value.
  const auto encoders =
      static_cast<unsigned>(std::clamp<std::size_t>(count / kStretch, 1, std::max(1u, threads)));
  std::vector<std::vector<std::uint32_t>> counts(encoders);
  runOnThreads(
      encoders, Unstarted::kDoHere,
      [&](unsigned part) {
        std::vector<std::uint32_t>& place = counts[part];
        place.assign(static_cast<std::size_t>(values) + 1, 0);
        const std::size_t words = alive.size();
        const auto begin =
            static_cast<std::uint32_t>(std::min<std::size_t>(count, words * part / encoders * 64));
        const auto end = static_cast<std::uint32_t>(
            std::min<std::size_t>(count, words * (part + 1) / encoders * 64));
        EncodedOperand stretch;
        std::vector<std::uint32_t> key;
        TupleCursor cursor(relation, begin);
        while (cursor.index() < end) {
          const auto stretchEnd =
              static_cast<std::uint32_t>(std::min<std::size_t>(end, cursor.index() + kStretch));
          encodeChunk(relation, outerVars, join.hiddenColumns[0], join.encoded, cursor, stretchEnd,
                      stretch);
          join.outerFilter.apply(stretch, key);
          for (const std::uint32_t tuple : stretch.alive) {
            const std::uint32_t* row = stretch.row(tuple);
            std::copy(row, row + width, whole.ids.data() + std::size_t{tuple} * width);
            alive[tuple / 64] |= std::uint64_t{1} << (tuple % 64);
            ++place[valueOf(row) + 1];
          }
        }
      },
      [] {});
  std::vector<std::uint32_t>& place = counts[0];
  for (std::size_t part = 1; part < encoders; ++part) {
    for (std::size_t value = 0; value < place.size(); ++value) place[value] += counts[part][value];
    counts[part] = std::vector<std::uint32_t>();
  }
  stats.reduceSteps += count;
  for (std::size_t value = 1; value < place.size(); ++value) place[value] += place[value - 1];
  std::vector<std::uint32_t> order(place.back());
  for (std::uint32_t word = 0; word < alive.size(); ++word) {
    for (std::uint64_t bits = alive[word]; bits != 0; bits &= bits - 1) {
      const std::uint32_t tuple = word * 64 + static_cast<std::uint32_t>(std::countr_zero(bits));
      order[place[valueOf(whole.row(tuple))]++] = tuple;
    }
  }
  place = std::vector<std::uint32_t>();

  const auto parts =
      static_cast<unsigned>(std::clamp<std::size_t>(order.size() / 4096, 1, std::max(1u, threads)));
  std::vector<std::vector<std::uint32_t>> kept(parts);
  std::vector<JoinStats> partStats(parts);
  const EncodedView view{OperandsView(join.encoded, whole)};
  // The indexes the pruning reads, each built on every thread first.
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> used;
  indexesUsed(pruning, join.encoded, used);
  for (const auto& [operand, slots] : used) join.indexes.get(operand, slots);
  runOnThreads(
      parts, Unstarted::kDoHere,
      [&](unsigned part) {
        LevelStates states(plan);
        const std::unique_ptr<LevelCache> cache = LevelStates::makeCache(&pruning);
        std::vector<std::uint32_t> chosen(join.operands.size(), 0);
        const std::size_t begin = order.size() * part / parts;
        const std::size_t end = order.size() * (part + 1) / parts;
        for (std::size_t at = begin; at < end; ++at) {
          // The rows lie at random places: fetched some tuples ahead.
          if (at + kRowsAhead < end) __builtin_prefetch(whole.row(order[at + kRowsAhead]));
          chosen[0] = order[at];
          prune(pruning, *cache, states, view, join.indexes, chosen, partStats[part]);
          if (!cache->nodes[0].survivors.empty()) {
            kept[part].push_back(order[at]);
          }
        }
      },
      [] {});
  std::vector<std::uint64_t>& survivors = alive;
  std::fill(survivors.begin(), survivors.end(), 0);
  std::size_t keptCount = 0;
  for (std::size_t part = 0; part < parts; ++part) {
    for (const std::uint32_t tuple : kept[part]) {
      survivors[tuple / 64] |= std::uint64_t{1} << (tuple % 64);
    }
    keptCount += kept[part].size();
    stats.reduceSteps += partStats[part].reduceSteps;
    stats.candidateSteps += partStats[part].candidateSteps;
    stats.carriedKeys += partStats[part].carriedKeys;
  }
  if (check->aroundCycle) {
    stats.cycleChecked += order.size();
    stats.cycleDropped += order.size() - keptCount;
  }
  return survivors;
}

}  // namespace natjoin
