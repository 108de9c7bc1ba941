#include "vosket/recommender.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vosket/internal.hpp"

namespace vosket {
namespace {

// The ranking order as one unsigned 64-bit sort key per position: the high
// half grows as the score key falls, the low half is the position. Sorting
// these keys ascending is exactly (score key descending, position
// ascending), a total order, so any correct sort or selection agrees with
// the stable sort of the pairs.
constexpr std::uint32_t descending_half(float score) noexcept {
  const auto bits = std::bit_cast<std::uint32_t>(score);
  // Sign set: the bits themselves; sign clear: bits with the 31 low bits
  // flipped. Both equal ~(key ^ 0x80000000) for the signed key.
  const std::uint32_t sign_clear_mask = (bits >> 31) - 1u;
  return bits ^ (sign_clear_mask & 0x7FFFFFFFu);
}

void check_catalogue_size(std::size_t n) {
  if (n > kMaxItems)
    throw CapacityError("too many items to rank: at most 4294967296 are supported");
}

}  // namespace

std::vector<ItemId> top_k_of_scores(std::span<const float> scores, std::size_t k) {
  const std::size_t n = scores.size();
  check_catalogue_size(n);
  const std::size_t take = std::min(k, n);
  std::vector<ItemId> out;
  if (take == 0) return out;

  if (take <= 64 && take * 16 <= n) {
    // A max-heap of the best `take` keys seen so far, in one pass. A later
    // position can only displace the worst kept key with a strictly
    // smaller high half, since its low half (the position) is larger.
    std::vector<std::uint64_t> heap(take);
    for (std::size_t i = 0; i < take; ++i)
      heap[i] = (std::uint64_t{descending_half(scores[i])} << 32) | std::uint64_t{i};
    std::make_heap(heap.begin(), heap.end());
    auto worst = static_cast<std::uint32_t>(heap.front() >> 32);
    // Blocks whose best key cannot enter are skipped after a vectorisable
    // minimum; the others are walked one by one.
    constexpr std::size_t kBlock = 32;
    for (std::size_t begin = take; begin < n; begin += kBlock) {
      const std::size_t end = std::min(n, begin + kBlock);
      std::uint32_t best = 0xFFFFFFFFu;
      for (std::size_t i = begin; i < end; ++i) best = std::min(best, descending_half(scores[i]));
      if (best >= worst) continue;
      for (std::size_t i = begin; i < end; ++i) {
        const std::uint32_t h = descending_half(scores[i]);
        if (h >= worst) continue;
        std::pop_heap(heap.begin(), heap.end());
        heap.back() = (std::uint64_t{h} << 32) | std::uint64_t{i};
        std::push_heap(heap.begin(), heap.end());
        worst = static_cast<std::uint32_t>(heap.front() >> 32);
      }
    }
    std::sort_heap(heap.begin(), heap.end());
    out.resize(take);
    for (std::size_t i = 0; i < take; ++i) out[i] = static_cast<ItemId>(heap[i] & 0xFFFFFFFFu);
    return out;
  }

  std::vector<std::uint64_t> keys(n);
  for (std::size_t i = 0; i < n; ++i)
    keys[i] = (std::uint64_t{descending_half(scores[i])} << 32) | std::uint64_t{i};

  if (take < n) {
    const auto cut = keys.begin() + static_cast<std::ptrdiff_t>(take);
    std::nth_element(keys.begin(), cut - 1, keys.end());
    std::sort(keys.begin(), cut - 1);
  } else {
    std::sort(keys.begin(), keys.end());
  }

  out.resize(take);
  for (std::size_t i = 0; i < take; ++i) out[i] = static_cast<ItemId>(keys[i] & 0xFFFFFFFFu);
  return out;
}

std::vector<ItemId> ranking_order(std::span<const float> scores) {
  return top_k_of_scores(scores, scores.size());
}

std::size_t rank_of(std::span<const float> scores, std::size_t target) noexcept {
  const std::uint32_t t = descending_half(scores[target]);
  // Before the target, an equal key also ranks first (lower position);
  // after it only a strictly better key does. Counted in 32 bits: at most
  // kMaxItems - 1 positions precede the target.
  std::uint32_t before = 0;
  for (std::size_t i = 0; i < target; ++i) before += descending_half(scores[i]) <= t ? 1u : 0u;
  for (std::size_t i = target + 1; i < scores.size(); ++i)
    before += descending_half(scores[i]) < t ? 1u : 0u;
  return std::size_t{before} + 1;
}

namespace {

/// The descending half of the score of every unscored item (+0.0).
constexpr std::uint32_t kUnscoredHalf = 0x7FFFFFFFu;

void check_sparse(const SparseScores& scores, std::size_t num_items) {
  if (scores.use_dense) {
    VOSKET_CHECK(scores.dense.size() == num_items, "score list length differs from the catalogue");
    return;
  }
  VOSKET_CHECK(scores.items.size() == scores.values.size(), "sparse scores without their values");
  VOSKET_CHECK(scores.items.size() <= num_items, "more scored items than the catalogue holds");
}

}  // namespace

std::vector<float> to_dense(const SparseScores& scores, std::size_t num_items) {
  check_sparse(scores, num_items);
  if (scores.use_dense) return {scores.dense.begin(), scores.dense.end()};
  std::vector<float> out(num_items, 0.0f);
  for (std::size_t i = 0; i < scores.items.size(); ++i) {
    VOSKET_CHECK(scores.items[i] < num_items, "scored item outside the catalogue");
    out[scores.items[i]] = scores.values[i];
  }
  return out;
}

std::vector<ItemId> top_k_of_scores(const SparseScores& scores, std::size_t num_items,
                                    std::size_t k) {
  check_sparse(scores, num_items);
  if (scores.use_dense) return top_k_of_scores(scores.dense, k);
  check_catalogue_size(num_items);
  static_assert(descending_half(0.0f) == kUnscoredHalf);
  const std::size_t take = std::min(k, num_items);
  std::vector<ItemId> out;
  if (take == 0) return out;

  // The scored items in ranking order, as far as the first `take` of them.
  const std::size_t num_scored = scores.items.size();
  std::vector<std::uint64_t> keys(num_scored);
  for (std::size_t i = 0; i < num_scored; ++i) {
    VOSKET_CHECK(scores.items[i] < num_items, "scored item outside the catalogue");
    keys[i] = (std::uint64_t{descending_half(scores.values[i])} << 32) | scores.items[i];
  }
  const std::size_t selected = std::min(take, num_scored);
  if (selected < num_scored)
    std::nth_element(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(selected - 1),
                     keys.end());
  std::sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(selected));

  // Merged with the unscored items, which all score +0.0 and come in
  // ascending id order. A scored item above +0.0 goes first whatever the
  // id, so the unscored ids are only enumerated once they can be reached.
  out.reserve(take);
  std::vector<ItemId> scored_ids;
  bool enumerating = false;
  std::size_t next_scored = 0;  // into the sorted scored_ids
  std::uint64_t unscored = 0;   // the next unscored id, once enumerating
  auto skip_scored = [&] {
    while (next_scored < scored_ids.size() && scored_ids[next_scored] == unscored) {
      ++next_scored;
      ++unscored;
    }
  };
  std::size_t i = 0;
  while (out.size() < take) {
    if (i < selected && static_cast<std::uint32_t>(keys[i] >> 32) < kUnscoredHalf) {
      out.push_back(static_cast<ItemId>(keys[i++] & 0xFFFFFFFFu));
      continue;
    }
    if (!enumerating) {
      enumerating = true;
      scored_ids = scores.items;
      std::sort(scored_ids.begin(), scored_ids.end());
      skip_scored();
    }
    const std::uint64_t unscored_key = (std::uint64_t{kUnscoredHalf} << 32) | unscored;
    if (i < selected && (unscored >= num_items || keys[i] < unscored_key)) {
      out.push_back(static_cast<ItemId>(keys[i++] & 0xFFFFFFFFu));
    } else {
      VOSKET_CHECK(unscored < num_items, "ranking ran out of items");
      out.push_back(static_cast<ItemId>(unscored++));
      skip_scored();
    }
  }
  return out;
}

std::size_t rank_of(const SparseScores& scores, std::size_t num_items, std::size_t target) {
  check_sparse(scores, num_items);
  VOSKET_CHECK(target < num_items, "ranked target outside the catalogue");
  if (scores.use_dense) return rank_of(scores.dense, target);
  const std::size_t num_scored = scores.items.size();
  std::uint32_t target_half = kUnscoredHalf;
  bool target_scored = false;
  for (std::size_t i = 0; i < num_scored; ++i) {
    if (scores.items[i] == target) {
      target_half = descending_half(scores.values[i]);
      target_scored = true;
    }
  }
  // Scored items ranking before the target, and scored ids below it.
  std::size_t before = 0, scored_below = 0;
  for (std::size_t i = 0; i < num_scored; ++i) {
    const ItemId id = scores.items[i];
    if (id == target) continue;
    const std::uint32_t h = descending_half(scores.values[i]);
    before += (h < target_half || (h == target_half && id < target)) ? 1 : 0;
    scored_below += id < target ? 1 : 0;
  }
  // The unscored items other than the target all hold +0.0.
  if (kUnscoredHalf < target_half)
    before += num_items - num_scored - (target_scored ? 0 : 1);
  else if (kUnscoredHalf == target_half)
    before += target - scored_below;
  return before + 1;
}

}  // namespace vosket
