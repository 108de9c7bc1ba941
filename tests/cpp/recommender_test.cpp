/*
 * Tests the ranking layer. score_key must map each float to an int32 key ordered like IEEE 754
 * totalOrder. top_k_of_scores, ranking_order, rank_of and recommend_top_k must agree with a
 * reference stable sort: descending key, ties to the lower id. They are checked on hand-picked and
 * random inputs, for dense score lists and for sparse score sets in which unscored items count as
 * +0.0. FixedScores and SparseFixed wrap fixed scores as models, so recommend_top_k is exercised
 * through both the dense and the sparse concept.
 */
#include "vosket/recommender.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "reference.hpp"
#include "vosket/internal.hpp"

namespace vosket {
namespace {

// Reinterprets raw bits, so the tests can build specific NaN payloads and subnormals that no float
// literal expresses.
float from_bits(std::uint32_t bits) { return std::bit_cast<float>(bits); }

constexpr float kInf = std::numeric_limits<float>::infinity();

// Fixed scores whatever the query.
struct FixedScores {
  std::vector<float> scores;
  std::size_t num_items() const { return scores.size(); }
  // The query is ignored and a copy of scores is returned, so num_items always matches the length
  // of what is scored.
  std::vector<float> score_all_items(std::span<const ItemId>) const { return scores; }
};
// Compile-time check that FixedScores meets the concept recommend_top_k accepts for dense models.
static_assert(SequentialRecommender<FixedScores>);

TEST(ScoreKey, FollowsTotalOrderFromHighestToLowest) {
  // Strictly descending under IEEE 754 totalOrder.
  const std::vector<float> descending = {
      from_bits(0x7FFFFFFF),  // +NaN, largest payload
      from_bits(0x7FC00001),  // +NaN
      from_bits(0x7FC00000),  // +qNaN
      from_bits(0x7F800001),  // +sNaN
      kInf,
      std::numeric_limits<float>::max(),
      1.0f,
      std::numeric_limits<float>::min(),
      from_bits(0x00000001),  // smallest subnormal
      0.0f,
      -0.0f,
      from_bits(0x80000001),  // -smallest subnormal
      -1.0f,
      std::numeric_limits<float>::lowest(),
      -kInf,
      from_bits(0xFF800001),  // -sNaN
      from_bits(0xFFC00000),  // -qNaN
      from_bits(0xFFFFFFFF),  // -NaN, largest payload
  };
  // Each adjacent pair must be strictly ordered and each key must equal the reference key. The
  // last element is covered only by the pair comparison and by the extreme check below.
  for (std::size_t i = 0; i + 1 < descending.size(); ++i) {
    EXPECT_GT(score_key(descending[i]), score_key(descending[i + 1])) << "at " << i;
    EXPECT_EQ(score_key(descending[i]), reference::total_order_key(descending[i]));
  }
  // -0.0 sits directly below +0.0, with keys -1 and 0, so signed zeros never tie.
  EXPECT_EQ(score_key(-0.0f), -1);
  EXPECT_EQ(score_key(0.0f), 0);
  // The NaNs with the largest payloads take the two ends of the int32 range, so every float maps
  // inside it.
  EXPECT_EQ(score_key(from_bits(0xFFFFFFFF)), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(score_key(from_bits(0x7FFFFFFF)), std::numeric_limits<std::int32_t>::max());
}

struct TopKCase {
  const char* name;
  std::vector<float> scores;
  std::size_t k;
  std::vector<ItemId> expected;
};

TEST(TopKOfScores, Cases) {
  // Trace for "+NaN first": id 3 (+qNaN) ranks first, then 4 (+inf), 0 (1.0), 2 (-inf), and
  // finally 1 (-qNaN).
  const std::vector<TopKCase> cases = {
      {"ties go to the lower id", {1.0f, 3.0f, 1.0f, 3.0f}, 4, {1, 3, 0, 2}},
      {"k cuts after ties", {1.0f, 3.0f, 1.0f, 3.0f}, 3, {1, 3, 0}},
      {"+0 ranks above -0", {-0.0f, 0.0f}, 2, {1, 0}},
      {"+NaN first, -NaN last",
       {1.0f, from_bits(0xFFC00000), -kInf, from_bits(0x7FC00000), kInf},
       5,
       {3, 4, 0, 2, 1}},
      {"k = 0", {1.0f, 2.0f}, 0, {}},
      {"k beyond the catalogue", {0.5f, 2.0f, 1.0f}, 10, {1, 2, 0}},
      {"empty catalogue", {}, 3, {}},
      {"k = 1 of all ties", {7.0f, 7.0f, 7.0f}, 1, {0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(top_k_of_scores(c.scores, c.k), c.expected) << c.name;
    // The same cases go through recommend_top_k with an empty query, so the dense-model path must
    // rank exactly like top_k_of_scores.
    EXPECT_EQ(recommend_top_k(FixedScores{c.scores}, {}, c.k), c.expected) << c.name;
  }
}

// Scores drawn from a small pool of awkward values, so that ties, signed
// zeros, infinities and NaNs of both signs and several payloads are common.
std::vector<float> awkward_scores(std::mt19937_64& rng, std::size_t n) {
  static const std::vector<float> pool = {
      0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 2.0f, kInf, -kInf,
      from_bits(0x7FC00000), from_bits(0x7FC00001), from_bits(0x7F800001),
      from_bits(0xFFC00000), from_bits(0xFFC00001), from_bits(0xFF800001),
      from_bits(0x00000001), from_bits(0x80000001), 3.0e38f, -3.0e38f};
  std::vector<float> scores(n);
  std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
  std::uniform_int_distribution<std::uint32_t> any_bits;
  // About one draw in eight is an arbitrary 32-bit pattern, so NaN payloads and subnormals outside
  // the pool also appear.
  for (auto& s : scores) s = (rng() % 8 == 0) ? from_bits(any_bits(rng)) : pool[pick(rng)];
  return scores;
}

TEST(TopKOfScores, MatchesFullStableSortOnAwkwardScores) {
  std::mt19937_64 rng(12345);
  for (int trial = 0; trial < 300; ++trial) {
    // The first 20 trials cover n = 0..19 exactly, including the empty list. Later trials draw n
    // from 1..300.
    const std::size_t n = trial < 20 ? static_cast<std::size_t>(trial) : 1 + rng() % 300;
    const std::vector<float> scores = awkward_scores(rng, n);
    const std::vector<ItemId> full = reference::top_k(scores, n);
    ASSERT_EQ(ranking_order(scores), full);
    // k runs over 0, the values around n, a random value up to n+2, and SIZE_MAX. The last one
    // checks that k is clamped without overflow.
    const std::vector<std::size_t> ks = {0, 1, 2, n / 2, n > 0 ? n - 1 : 0, n, n + 1,
                                         static_cast<std::size_t>(rng() % (n + 3)),
                                         std::numeric_limits<std::size_t>::max()};
    for (const std::size_t k : ks)
      ASSERT_EQ(top_k_of_scores(scores, k), reference::top_k(scores, k)) << "n=" << n << " k=" << k;
    // rank_of is 1-based: the item at position r of the full ranking has rank r+1.
    for (std::size_t r = 0; r < n; ++r)
      ASSERT_EQ(rank_of(scores, full[r]), r + 1) << "n=" << n << " position " << full[r];
  }
}

// Scores held by a random subset of the catalogue, the rest unscored
// (+0.0): ranking them must agree with ranking the dense list, including
// scored items at +0.0, -0.0 and below, which interleave with the unscored
// ones by id.
TEST(SparseScores, RankLikeTheDenseList) {
  std::mt19937_64 rng(777);
  for (int trial = 0; trial < 400; ++trial) {
    const std::size_t n = trial < 10 ? static_cast<std::size_t>(trial) : 1 + rng() % 200;
    std::vector<ItemId> ids(n);
    for (std::size_t i = 0; i < n; ++i) ids[i] = static_cast<ItemId>(i);
    // Shuffling and then taking a prefix picks a random set of distinct ids, neither sorted nor
    // contiguous.
    std::shuffle(ids.begin(), ids.end(), rng);
    const std::size_t num_scored = n == 0 ? 0 : rng() % (n + 1);
    SparseScores sparse;
    sparse.items.assign(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(num_scored));
    sparse.values = awkward_scores(rng, num_scored);
    // Every third trial uses only the integers 0..3, so many scored items tie with unscored +0.0
    // items.
    if (trial % 3 == 0)  // mostly positive, the common case of a model
      for (float& v : sparse.values) v = static_cast<float>(rng() % 4);
    const std::vector<float> dense = to_dense(sparse, n);
    // to_dense must keep each scored value bit for bit, including -0.0 and NaN payloads. The
    // comparison is on uint32 because NaN never compares equal to itself.
    for (std::size_t i = 0; i < num_scored; ++i)
      ASSERT_EQ(std::bit_cast<std::uint32_t>(dense[sparse.items[i]]),
                std::bit_cast<std::uint32_t>(sparse.values[i]));
    // The values of k straddle num_scored, where the top k start to reach into unscored items.
    const std::vector<std::size_t> ks = {0, 1, 3, num_scored, num_scored + 1, n, n + 5,
                                         std::numeric_limits<std::size_t>::max()};
    for (const std::size_t k : ks)
      ASSERT_EQ(top_k_of_scores(sparse, n, k), top_k_of_scores(dense, k))
          << "n=" << n << " scored=" << num_scored << " k=" << k;
    for (std::size_t t = 0; t < n; ++t)
      ASSERT_EQ(rank_of(sparse, n, t), rank_of(dense, t)) << "n=" << n << " target " << t;
  }
}

TEST(SparseScores, DenseListIsRankedAsItIs) {
  const std::vector<float> counts = {1.0f, 3.0f, 1.0f, 3.0f};
  SparseScores scores;
  // With use_dense set, the dense list is ranked as it is, ignoring items and values.
  scores.use_dense = true;
  scores.dense = counts;
  EXPECT_EQ(to_dense(scores, 4), counts);
  EXPECT_EQ(top_k_of_scores(scores, 4, 3), (std::vector<ItemId>{1, 3, 0}));
  // The ranking is 1, 3, 0, 2, so item 2 comes last, at rank 4.
  EXPECT_EQ(rank_of(scores, 4, 2), 4u);
  EXPECT_THROW(top_k_of_scores(scores, 5, 3), InternalFailure);  // length differs
}

// A model that only offers sparse scores is ranked through them.
struct SparseFixed {
  SparseScores scores;
  std::size_t n;
  std::size_t num_items() const { return n; }
  std::vector<float> score_all_items(std::span<const ItemId>) const { return to_dense(scores, n); }
  // Returns the stored sparse set, while score_all_items expands the same set. recommend_top_k
  // must choose this path.
  SparseScores sparse_scores(std::span<const ItemId>) const { return scores; }
};
// Compile-time check that SparseFixed meets the concept for models that offer sparse scores.
static_assert(SparseRecommender<SparseFixed>);

TEST(SparseScores, RecommendTopKUsesThem) {
  SparseFixed model{{{4, 1}, {2.0f, 0.5f}, false, {}}, 6};
  // Items 4 and 1 score 2.0 and 0.5, and the other four items are +0.0. The top 4 is 4, 1, then
  // the unscored 0 and 2 by id.
  EXPECT_EQ(recommend_top_k(model, {}, 4), (std::vector<ItemId>{4, 1, 0, 2}));
  model.scores.values = {-1.0f, 0.0f};  // below and equal to the unscored items
  // Item 1 at +0.0 now ties with the unscored items and takes its place by id. Item 4 at -1.0
  // falls to last place.
  EXPECT_EQ(recommend_top_k(model, {}, 6), (std::vector<ItemId>{0, 1, 2, 3, 5, 4}));
}

}  // namespace
}  // namespace vosket
