#pragma once
/// The interface every next-item model implements, and the shared top-k.

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vosket/interner.hpp"

namespace vosket {

/// A model scores its whole catalogue for a query (oldest item first).
/// Both operations are pure: same model and query, same result.
template <class M>
concept SequentialRecommender = requires(const M& m, std::span<const ItemId> query) {
  { m.num_items() } -> std::convertible_to<std::size_t>;
  { m.score_all_items(query) } -> std::same_as<std::vector<float>>;
};

/// Signed key of the IEEE 754 totalOrder on 32-bit floats: larger key
/// ranks first. The bit pattern read as a signed integer, with the 31 low
/// bits flipped when the sign bit is set.
constexpr std::int32_t score_key(float score) noexcept {
  const auto bits = std::bit_cast<std::int32_t>(score);
  return bits < 0 ? bits ^ std::int32_t{0x7FFFFFFF} : bits;
}

/// The first min(k, n) positions of `scores` in ranking order (key
/// descending, ties to the lower position). Equal to the first min(k, n)
/// entries of a stable sort of all positions by descending key. Throws
/// CapacityError when `scores` holds more than kMaxItems entries.
std::vector<ItemId> top_k_of_scores(std::span<const float> scores, std::size_t k);

/// Every position of `scores` in ranking order.
std::vector<ItemId> ranking_order(std::span<const float> scores);

/// 1-based rank of `target` in the ranking order of `scores`: one plus the
/// number of positions that rank strictly before it. Requires
/// target < scores.size().
std::size_t rank_of(std::span<const float> scores, std::size_t target) noexcept;

/// A score list held by the items that were scored: every item outside
/// `items` scores +0.0. When `use_dense` is set, `dense` is the whole list
/// instead (it must outlive the value; a model points it at its own data).
struct SparseScores {
  std::vector<ItemId> items;  ///< distinct ids, in any order
  std::vector<float> values;  ///< values[i] is the score of items[i]
  bool use_dense = false;
  std::span<const float> dense;
};

/// A model that can say which items it scored, so that ranking costs what
/// it touched rather than a pass over the catalogue. Its sparse result must
/// densify to exactly score_all_items.
template <class M>
concept SparseRecommender =
    SequentialRecommender<M> && requires(const M& m, std::span<const ItemId> query) {
      { m.sparse_scores(query) } -> std::same_as<SparseScores>;
    };

/// The whole score list of `scores` over a catalogue of `num_items`.
std::vector<float> to_dense(const SparseScores& scores, std::size_t num_items);

/// top_k_of_scores(to_dense(scores, num_items), k), without building the
/// dense list: the scored items are selected and merged with the unscored
/// ones (+0.0, ascending ids) as far as the first k need.
std::vector<ItemId> top_k_of_scores(const SparseScores& scores, std::size_t num_items,
                                    std::size_t k);

/// rank_of(to_dense(scores, num_items), target), counted over the scored
/// items only. Requires target < num_items.
std::size_t rank_of(const SparseScores& scores, std::size_t num_items, std::size_t target);

/// At most k ItemIds of the model's catalogue, best first.
template <SequentialRecommender M>
std::vector<ItemId> recommend_top_k(const M& model, std::span<const ItemId> query, std::size_t k) {
  if constexpr (SparseRecommender<M>) {
    return top_k_of_scores(model.sparse_scores(query), model.num_items(), k);
  } else {
    const std::vector<float> scores = model.score_all_items(query);
    return top_k_of_scores(scores, k);
  }
}

}  // namespace vosket
