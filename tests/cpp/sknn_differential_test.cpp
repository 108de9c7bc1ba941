/*
 * Differential tests for the Sknn, VSknn and SSknn models. Each model is fitted under several
 * configurations, and its dense scores must equal the reference scorer bit for bit.
 * recommend_top_k and rank_of, which work from the sparse scores, must match rankings of the
 * reference scores. compare_all drives these checks for one training set and query list. One test
 * feeds compare_all random skewed stores. A parameterised test feeds it CSV files when they are
 * present, and also checks leave_one_out_report metrics against the reference driver.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "reference.hpp"
#include "sknn_reference.hpp"
#include "vosket/models/sknn/baseline.hpp"
#include "vosket/models/sknn/sequential.hpp"
#include "vosket/models/sknn/vector.hpp"

namespace vosket {
namespace {

namespace ref = sknn_reference;

// Sets the four fields the tests vary and leaves every other SknnConfig field at its default.
SknnConfig make_config(std::size_t k, std::optional<std::size_t> sample, std::uint64_t seed,
                       bool backoff) {
  SknnConfig c;
  c.k_neighbors = k;
  c.sample_size = sample;
  c.seed = seed;
  c.popularity_backoff = backoff;
  return c;
}

// Sampling off and on (including caps that bite), small k, backoff on and off.
const SknnConfig kConfigs[] = {
    make_config(100, 1000, 0, true), make_config(100, std::nullopt, 0, true),
    make_config(5, 20, 7, true),     make_config(1, std::nullopt, 3, false),
    make_config(3, 2, 99, false),    make_config(0, 1000, 0, false),
};

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  // Compares raw bytes, so NaN payloads and the sign of zero must match exactly. Plain == would
  // fail on NaN and treat -0.0 as +0.0.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

std::string describe(const std::vector<ItemId>& q, std::size_t config) {
  std::string s = "config " + std::to_string(config) + " query [";
  for (const ItemId t : q) {
    s += std::to_string(t);
    s += ' ';
  }
  s += ']';
  return s;
}

/// Compares every model under every configuration with the reference;
/// returns the number of comparisons.
std::size_t compare_all(const Sequences& sequences, std::size_t num_items,
                        const std::vector<std::vector<ItemId>>& queries) {
  // The reference store is fitted once and shared across configurations, while the three models
  // are refitted for each configuration.
  const ref::Store store = ref::fit(sequences.to_lists(), num_items);
  std::size_t compared = 0;
  for (std::size_t ci = 0; ci < std::size(kConfigs); ++ci) {
    const SknnConfig& config = kConfigs[ci];
    const Sknn sknn = Sknn::fit(sequences, num_items, config);
    const VSknn vsknn = VSknn::fit(sequences, num_items, config);
    const SSknn ssknn = SSknn::fit(sequences, num_items, config);
    for (const auto& q : queries) {
      const auto sknn_scores = ref::score(store, config, ref::Model::Sknn, q);
      const auto vsknn_scores = ref::score(store, config, ref::Model::VSknn, q);
      const auto ssknn_scores = ref::score(store, config, ref::Model::SSknn, q);
      EXPECT_TRUE(same_bits(sknn.score_all_items(q), sknn_scores)) << "Sknn " << describe(q, ci);
      EXPECT_TRUE(same_bits(vsknn.score_all_items(q), vsknn_scores))
          << "VSknn " << describe(q, ci);
      EXPECT_TRUE(same_bits(ssknn.score_all_items(q), ssknn_scores))
          << "SSknn " << describe(q, ci);
      // The ranking and the target ranks come from the sparse scores.
      const std::size_t k = q.size() % 2 == 0 ? 20 : num_items + 1;
      // k alternates between queries. Even-length queries ask for 20, which may be above or below
      // the catalogue size. Odd-length queries ask for num_items+1, which compares the whole
      // ranking.
      EXPECT_EQ(recommend_top_k(sknn, q, k), reference::top_k(sknn_scores, k)) << describe(q, ci);
      EXPECT_EQ(recommend_top_k(vsknn, q, k), reference::top_k(vsknn_scores, k)) << describe(q, ci);
      EXPECT_EQ(recommend_top_k(ssknn, q, k), reference::top_k(ssknn_scores, k)) << describe(q, ci);
      if (num_items > 0) {
        // The target is derived from the query length. For example, length 3 with 40 items gives
        // target 21.
        const std::size_t target = q.size() * 7 % num_items;
        EXPECT_EQ(rank_of(sknn.sparse_scores(q), num_items, target), rank_of(sknn_scores, target));
        EXPECT_EQ(rank_of(ssknn.sparse_scores(q), num_items, target),
                  rank_of(ssknn_scores, target));
      }
      compared += 3;
      // Stops at the first failure anywhere in the test, so one fault does not flood the log. The
      // count so far is returned.
      if (::testing::Test::HasFailure()) return compared;
    }
  }
  return compared;
}

TEST(SknnDifferentialTest, RandomStoresMatchTheReference) {
  std::mt19937_64 rng(20261211);
  for (int round = 0; round < 60; ++round) {
    // num_items is 1..40 and num_sessions is 0..119, so empty training sets occur.
    const std::size_t num_items = 1 + rng() % 40;
    const std::size_t num_sessions = rng() % 120;
    // Squaring a uniform draw skews towards low ids: popular items, long
    // posting lists and many equal similarities.
    auto draw_item = [&](std::size_t bound) {
      const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
      // Since u < 1, the id stays below bound. For example, bound 40 and u = 0.5 give 40 × 0.25 =
      // 10.
      return static_cast<ItemId>(static_cast<double>(bound) * u * u);
    };
    std::vector<std::vector<ItemId>> lists(num_sessions);
    for (auto& l : lists) {
      const std::size_t len = rng() % 14;
      for (std::size_t i = 0; i < len; ++i) l.push_back(draw_item(num_items));
    }
    // The query list starts with the empty query.
    std::vector<std::vector<ItemId>> queries{{}};
    for (int i = 0; i < 25; ++i) {
      std::vector<ItemId> q(rng() % 9);
      for (auto& t : q) t = draw_item(num_items + 3);  // some outside the catalogue
      queries.push_back(std::move(q));
    }
    queries.push_back(std::vector<ItemId>(40, 0));  // long repeats: the hashed dedupe path
    std::vector<ItemId> all;
    // Covers every catalogue id plus two beyond it.
    for (ItemId t = 0; t < num_items + 2; ++t) all.push_back(t);
    queries.push_back(all);
    compare_all(Sequences::from_lists(lists), num_items, queries);
    if (HasFailure()) return;
  }
}

class SknnRealDataTest : public ::testing::TestWithParam<const char*> {};

TEST_P(SknnRealDataTest, MatchesTheReference) {
  const std::string path = ref::data_dir() + "/" + GetParam();
  const auto data = ref::load_csv(path);
  if (!data) GTEST_SKIP() << "missing " << path;
  const Sequences& seqs = data->sequences;
  // Prefixes of every 53rd sequence, short and long, as the queries.
  std::vector<std::vector<ItemId>> queries;
  // Prefix lengths ascend, so the loop breaks at the first length that exceeds the sequence.
  for (std::size_t s = 0; s < seqs.size(); s += 53) {
    const auto seq = seqs[s];
    for (std::size_t len : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{40}}) {
      if (len > seq.size()) break;
      queries.emplace_back(seq.begin(), seq.begin() + static_cast<std::ptrdiff_t>(len));
    }
  }
  // Each query adds 3 comparisons. The threshold fails a file that loads but yields too few
  // queries, as well as any run that stops early on a failure.
  EXPECT_GT(compare_all(seqs, data->num_items, queries), 300u);
}

// The leave-one-out driver ranks targets through the sparse scores; the
// reference ranks the whole dense list with the metric functions.
TEST_P(SknnRealDataTest, LeaveOneOutMatchesTheFullRanking) {
  const std::string path = ref::data_dir() + "/" + GetParam();
  const auto data = ref::load_csv(path);
  if (!data) GTEST_SKIP() << "missing " << path;
  std::vector<std::vector<ItemId>> lists;
  // Every third sequence, up to 300, forms the evaluation set. The models below are fitted on all
  // sequences.
  for (std::size_t s = 0; s < data->sequences.size() && lists.size() < 300; s += 3) {
    const auto seq = data->sequences[s];
    lists.emplace_back(seq.begin(), seq.end());
  }
  const Sequences sample = Sequences::from_lists(lists);
  Interner ids;  // raw id = ItemId, so one interner serves model and data
  // Interns ids 0..num_items-1 in ascending order.
  for (std::size_t t = 0; t < data->num_items; ++t) ids.intern(static_cast<std::int64_t>(t));
  const SknnConfig config = make_config(20, 50, 5, true);
  auto same = [&](const auto& model) {
    // Both drivers use cutoff 10, and the fast driver is given a no-op callback.
    const auto fast = leave_one_out_report(model, ids, sample, ids, 10, [] {});
    const auto plain = reference::leave_one_out_report(model, ids, sample, ids, 10);
    // Both drivers must produce a report before the metrics can be compared.
    ASSERT_TRUE(fast && plain);
    EXPECT_EQ(fast->num_queries, plain->num_queries);
    for (const auto& [a, b] : {std::pair{fast->hit_rate, plain->hit_rate}, {fast->ndcg, plain->ndcg},
                               {fast->mrr, plain->mrr}, {fast->f1, plain->f1},
                               {fast->map, plain->map}, {fast->arhr, plain->arhr}})
      EXPECT_EQ(std::bit_cast<std::uint64_t>(a), std::bit_cast<std::uint64_t>(b));
  };
  same(Sknn::fit(data->sequences, data->num_items, config));
  same(VSknn::fit(data->sequences, data->num_items, config));
  same(SSknn::fit(data->sequences, data->num_items, config));
}

// One instance per data file. Each instance skips itself when its file is absent from data_dir.
INSTANTIATE_TEST_SUITE_P(SharedData, SknnRealDataTest,
                         ::testing::Values("yoochoose_clicks_100k.csv", "ml_latest_small.csv"));

}  // namespace
}  // namespace vosket
