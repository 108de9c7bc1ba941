#include "vosket/interactions.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>

#include "vosket/detail/flat_map.hpp"
#include "vosket/internal.hpp"

namespace vosket {

Sequences from_interactions(std::vector<InteractionRow> rows, Interner& interner) {
  // String keys are views of the rows' own strings, which outlive the maps.
  detail::FlatMap<std::int64_t, std::size_t, detail::IntHash> int_users;
  detail::FlatMap<std::string_view, std::size_t, detail::StringHash> str_users;
  std::vector<std::vector<std::pair<std::int64_t, ItemId>>> lists;
  for (const InteractionRow& row : rows) {
    const ItemId id = interner.intern(row.item);
    auto make = [&] {
      lists.emplace_back();
      return lists.size() - 1;
    };
    const std::size_t pos = row.user.is_int()
                                ? *int_users.find_or_insert(row.user.as_int(), make).first
                                : *str_users.find_or_insert(row.user.as_str(), make).first;
    lists[pos].emplace_back(row.timestamp, id);
  }
  std::vector<ItemId> items;
  items.reserve(rows.size());
  std::vector<std::size_t> offsets;
  offsets.reserve(lists.size() + 1);
  offsets.push_back(0);
  for (auto& list : lists) {
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& entry : list) items.push_back(entry.second);
    offsets.push_back(items.size());
  }
  return Sequences(std::move(items), std::move(offsets));
}

VosketError unsupported(std::string_view column, const arrow::Column& array) {
  return error_kind::UnsupportedColumnType{std::string(column), arrow::render_type(array.schema())};
}

namespace {

using arrow::load_i64;
using arrow::TypeId;

constexpr std::size_t kPollRows = std::size_t{1} << 20;

enum class Role { kUser, kItem, kTimestamp };

bool accepted(Role role, const arrow::Column& c) {
  if (c.is_dictionary()) return false;
  const TypeId id = c.format().id;
  switch (role) {
    case Role::kUser:
      return id == TypeId::kInt64 || id == TypeId::kUtf8;
    case Role::kItem:
      return id == TypeId::kInt64;
    case Role::kTimestamp:
      return id == TypeId::kInt64 || id == TypeId::kTimestamp;
  }
  return false;
}

/// The three columns of one batch, checked and ready to read.
struct BatchColumns {
  std::size_t rows = 0;
  bool user_is_str = false;
  const unsigned char* user_ints = nullptr;
  arrow::Column::Utf8 user_strs{nullptr, nullptr};
  const unsigned char* items = nullptr;
  const unsigned char* timestamps = nullptr;
};

class Poller {
 public:
  explicit Poller(const arrow::Poll* poll) : poll_(poll) {}
  /// Counts `n` units of work, polling about every kPollRows.
  void add(std::size_t n) {
    done_ += n;
    if (done_ >= kPollRows) {
      done_ = 0;
      if (poll_ != nullptr) (*poll_)();
    }
  }

 private:
  const arrow::Poll* poll_;
  std::size_t done_ = 0;
};

/// Finds and checks one column: missing, then nulls, then type.
std::optional<VosketError> find_column(const arrow::RecordBatch& batch, std::string_view name,
                                       Role role, std::optional<arrow::Column>& out) {
  const std::optional<std::size_t> index = batch.find(name);
  if (!index) return VosketError(error_kind::MissingColumn{std::string(name)});
  arrow::Column column = batch.column(*index);
  if (column.has_nulls()) return VosketError(error_kind::NullValues{std::string(name)});
  if (!accepted(role, column)) return unsupported(name, column);
  out.emplace(column);
  return std::nullopt;
}

/// Sorts items[begin, end) by timestamps, stably, moving both arrays.
void sort_range(std::int64_t* ts, ItemId* items, std::size_t n,
                std::vector<std::pair<std::int64_t, ItemId>>& scratch) {
  if (std::is_sorted(ts, ts + n)) return;
  if (n <= 24) {
    for (std::size_t i = 1; i < n; ++i) {
      const std::int64_t t = ts[i];
      const ItemId v = items[i];
      std::size_t j = i;
      while (j > 0 && ts[j - 1] > t) {
        ts[j] = ts[j - 1];
        items[j] = items[j - 1];
        --j;
      }
      ts[j] = t;
      items[j] = v;
    }
    return;
  }
  scratch.clear();
  for (std::size_t i = 0; i < n; ++i) scratch.emplace_back(ts[i], items[i]);
  std::stable_sort(scratch.begin(), scratch.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < n; ++i) items[i] = scratch[i].second;
}

/// The user key of one row: an integer (data == nullptr) or a text.
struct KeyRef {
  const char* data;     // nullptr for an integer key
  std::uint64_t value;  // the integer's bits, or the text's length

  bool operator==(const KeyRef& o) const noexcept {
    if (value != o.value || (data == nullptr) != (o.data == nullptr)) return false;
    return data == nullptr || detail::same_text(data, o.data, value);
  }
};

// Empty texts point here, so that a text key never has a null pointer.
constexpr char kEmptyText[1] = {0};

inline KeyRef key_at(const BatchColumns& c, std::size_t i) noexcept {
  if (!c.user_is_str) return {nullptr, static_cast<std::uint64_t>(load_i64(c.user_ints, i))};
  const auto b = static_cast<std::size_t>(arrow::load_i32(c.user_strs.offsets, i));
  const auto e = static_cast<std::size_t>(arrow::load_i32(c.user_strs.offsets, i + 1));
  return {e == b ? kEmptyText : c.user_strs.data + b, e - b};
}

inline std::uint64_t hash_of(const KeyRef& k) noexcept {
  return k.data == nullptr ? detail::IntHash{}(k.value)
                           : detail::StringHash{}(std::string_view(k.data, k.value));
}

/// Calls f(row, key hash) for every row in order, hashing a key only when it
/// differs from the previous row's (tables sorted by user repeat keys).
template <class F>
void for_each_user_hash(std::span<const BatchColumns> plan, Poller& poller, F&& f) {
  std::size_t r = 0;
  for (const BatchColumns& cols : plan) {
    KeyRef last{nullptr, 0};
    std::uint64_t last_hash = 0;
    bool have_last = false;
    for (std::size_t i = 0; i < cols.rows; ++i, ++r) {
      const KeyRef key = key_at(cols, i);
      if (!have_last || !(key == last)) {
        last = key;
        last_hash = hash_of(key);
        have_last = true;
      }
      f(cols, r, i, last_hash);
      if ((r & (kPollRows - 1)) == kPollRows - 1) poller.add(kPollRows);
    }
  }
}

/// The batch of each row, for row numbers that never decrease.
class RowLocator {
 public:
  RowLocator(std::span<const BatchColumns> plan, std::span<const std::size_t> starts) noexcept
      : plan_(plan), starts_(starts) {}
  /// The batch of `row` and the row's index in it.
  std::pair<const BatchColumns*, std::size_t> operator()(std::size_t row) noexcept {
    while (row >= starts_[b_ + 1]) ++b_;
    return {&plan_[b_], row - starts_[b_]};
  }

 private:
  std::span<const BatchColumns> plan_;
  std::span<const std::size_t> starts_;
  std::size_t b_ = 0;
};

// Rows of a partition are read in ascending but scattered order: their
// loads are issued this many rows ahead.
constexpr std::size_t kAhead = 16;

/// Asks for the cache line holding the user key (a text's offsets) of a row.
inline void prefetch_key(std::pair<const BatchColumns*, std::size_t> at) noexcept {
  const BatchColumns& c = *at.first;
  __builtin_prefetch(c.user_is_str ? c.user_strs.offsets + 4 * at.second : c.user_ints + 8 * at.second);
}

/// Asks for the first bytes of a text key, once its offsets are at hand.
inline void prefetch_text(std::pair<const BatchColumns*, std::size_t> at) noexcept {
  const BatchColumns& c = *at.first;
  if (c.user_is_str) __builtin_prefetch(c.user_strs.data + arrow::load_i32(c.user_strs.offsets, at.second));
}

/// An uninitialised array of T for the large temporary arrays of the
/// grouping (every element is written before it is read).
template <class T>
class ScratchArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  explicit ScratchArray(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
    void* p = std::malloc(std::max<std::size_t>(n * sizeof(T), 1));
    if (p == nullptr) throw std::bad_alloc();
    data_.reset(static_cast<T*>(p));
  }
  T& operator[](std::size_t i) noexcept { return data_[i]; }
  const T& operator[](std::size_t i) const noexcept { return data_[i]; }
  T* data() noexcept { return data_.get(); }
  void reset() noexcept { data_.reset(); }

 private:
  struct Free {
    void operator()(T* p) const noexcept { std::free(p); }
  };
  std::unique_ptr<T[], Free> data_;
};

/// The users found so far, in partition order: first row and row count.
struct UserTable {
  std::vector<std::uint32_t> first_row;
  std::vector<std::uint32_t> count;
};

/// Finds the users of one partition's rows (`rows`, ascending; `tags`, the
/// low 32 bits of each row's key hash), appending new users to `users` and
/// replacing each tag with its user's index in `users`.
void find_users(std::span<const std::uint32_t> rows, std::span<std::uint32_t> tags,
                std::span<const BatchColumns> plan, std::span<const std::size_t> starts, UserTable& users,
                std::vector<KeyRef>& keys, std::vector<std::uint64_t>& slots) {
  // Open addressing over the key hashes, at most half full. A slot is
  // hash << 32 | (local index + 1); 0 is empty.
  std::size_t capacity = std::min<std::size_t>(std::bit_ceil(2 * rows.size() + 16), std::size_t{1} << 16);
  if (slots.size() < capacity) slots.resize(capacity);
  std::fill_n(slots.begin(), capacity, 0);
  std::size_t mask = capacity - 1;
  keys.clear();
  const std::size_t base = users.first_row.size();
  RowLocator at(plan, starts), near(plan, starts), far(plan, starts);
  const std::size_t n = rows.size();
  for (std::size_t j = 0; j < n; ++j) {
    if (j + 2 * kAhead < n) prefetch_key(far(rows[j + 2 * kAhead]));
    if (j + kAhead < n) prefetch_text(near(rows[j + kAhead]));
    const auto [cols, index] = at(rows[j]);
    const KeyRef key = key_at(*cols, index);
    const std::uint32_t h = tags[j];
    std::size_t i = h & mask;
    std::size_t local;
    for (;;) {
      const std::uint64_t slot = slots[i];
      if (slot == 0) {
        local = keys.size();
        keys.push_back(key);
        users.first_row.push_back(rows[j]);
        users.count.push_back(0);
        slots[i] = std::uint64_t{h} << 32 | (local + 1);
        if (2 * keys.size() > capacity) {
          // Grow from the stored hashes; keys are not read again.
          std::vector<std::uint64_t> old(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(capacity));
          capacity *= 2;
          mask = capacity - 1;
          if (slots.size() < capacity) slots.resize(capacity);
          std::fill_n(slots.begin(), capacity, 0);
          for (const std::uint64_t o : old) {
            if (o == 0) continue;
            std::size_t k = (o >> 32) & mask;
            while (slots[k] != 0) k = (k + 1) & mask;
            slots[k] = o;
          }
        }
        break;
      }
      if ((slot >> 32) == h && keys[(slot & 0xFFFFFFFFu) - 1] == key) {
        local = (slot & 0xFFFFFFFFu) - 1;
        break;
      }
      i = (i + 1) & mask;
    }
    ++users.count[base + local];
    tags[j] = static_cast<std::uint32_t>(base + local);
  }
}

/// Rank of every user by first row: the order of first appearance.
std::vector<std::uint32_t> ranks_by_first_row(const UserTable& users, std::size_t total) {
  const std::size_t words = total / 64 + 1;
  std::vector<std::uint64_t> bits(words, 0);
  for (std::uint32_t r : users.first_row) bits[r >> 6] |= std::uint64_t{1} << (r & 63);
  std::vector<std::uint32_t> before(words);
  std::uint32_t acc = 0;
  for (std::size_t w = 0; w < words; ++w) {
    before[w] = acc;
    acc += static_cast<std::uint32_t>(std::popcount(bits[w]));
  }
  std::vector<std::uint32_t> rank(users.first_row.size());
  for (std::size_t u = 0; u < rank.size(); ++u) {
    const std::uint32_t r = users.first_row[u];
    const std::uint64_t below = (std::uint64_t{1} << (r & 63)) - 1;
    rank[u] = before[r >> 6] + static_cast<std::uint32_t>(std::popcount(bits[r >> 6] & below));
  }
  return rank;
}

/// Interns items in row order and groups rows per user: users in order of
/// first appearance, each user's items stable-sorted by timestamp.
///
/// Rows are first distributed into partitions by a hash of their user
/// (carrying their item and timestamp), so that the users of one partition
/// fit in cache while they are looked up and while their rows are sorted
/// and written out. No result depends on the hash or the partitions.
Sequences group_rows(std::span<const BatchColumns> plan, std::span<const std::size_t> starts,
                     std::size_t total, std::size_t rows_per_partition, Interner& work, Poller& poller) {
  std::size_t parts = 1;
  while (parts < 4096 && parts * std::max<std::size_t>(rows_per_partition, 1) < total) parts *= 2;
  const auto part_of = [parts](std::uint64_t hash) {
    return static_cast<std::size_t>(hash >> 40) & (parts - 1);
  };

  // Rows counted per partition.
  std::vector<std::size_t> part_start(parts + 1, 0);
  for_each_user_hash(plan, poller, [&](const BatchColumns&, std::size_t, std::size_t, std::uint64_t h) {
    ++part_start[part_of(h) + 1];
  });
  for (std::size_t p = 0; p < parts; ++p) part_start[p + 1] += part_start[p];

  // Rows per partition, ascending within each, with their key hash, item
  // (interned here, in row order) and timestamp.
  ScratchArray<std::uint32_t> part_row(total), part_tag(total);
  ScratchArray<ItemId> part_item(total);
  ScratchArray<std::int64_t> part_ts(total);
  {
    std::vector<std::size_t> cursor(part_start.begin(), part_start.end() - 1);
    for_each_user_hash(plan, poller, [&](const BatchColumns& cols, std::size_t r, std::size_t i, std::uint64_t h) {
      const std::size_t d = cursor[part_of(h)]++;
      part_row[d] = static_cast<std::uint32_t>(r);
      part_tag[d] = static_cast<std::uint32_t>(h);
      part_item[d] = work.intern(load_i64(cols.items, i));
      part_ts[d] = load_i64(cols.timestamps, i);
    });
  }

  // Users of each partition.
  UserTable users;
  std::vector<std::size_t> user_start(parts + 1, 0);
  {
    std::vector<KeyRef> keys;
    std::vector<std::uint64_t> slots;
    for (std::size_t p = 0; p < parts; ++p) {
      const std::size_t begin = part_start[p], n = part_start[p + 1] - begin;
      find_users({part_row.data() + begin, n}, {part_tag.data() + begin, n}, plan, starts, users, keys, slots);
      user_start[p + 1] = users.first_row.size();
      poller.add(n + 1);
    }
  }
  part_row.reset();

  const std::size_t n_users = users.first_row.size();
  const std::vector<std::uint32_t> rank = ranks_by_first_row(users, total);
  std::vector<std::size_t> offsets(n_users + 1, 0);
  for (std::size_t u = 0; u < n_users; ++u) offsets[rank[u] + 1] = users.count[u];
  for (std::size_t u = 0; u < n_users; ++u) offsets[u + 1] += offsets[u];
  std::vector<std::uint32_t>().swap(users.first_row);

  // Per partition: bring each user's rows together, sort them by timestamp,
  // write the items at the user's place.
  std::vector<ItemId> items(total);
  {
    std::vector<std::int64_t> ts_buf;
    std::vector<ItemId> item_buf;
    std::vector<std::size_t> local_start;
    std::vector<std::pair<std::int64_t, ItemId>> scratch;
    for (std::size_t p = 0; p < parts; ++p) {
      const std::size_t u0 = user_start[p];
      const std::size_t nu = user_start[p + 1] - u0;
      const std::size_t begin = part_start[p], end = part_start[p + 1];
      local_start.assign(nu + 1, 0);
      for (std::size_t l = 0; l < nu; ++l) local_start[l + 1] = local_start[l] + users.count[u0 + l];
      ts_buf.resize(end - begin);
      item_buf.resize(end - begin);
      for (std::size_t j = begin; j < end; ++j) {
        const std::size_t d = local_start[part_tag[j] - u0]++;
        ts_buf[d] = part_ts[j];
        item_buf[d] = part_item[j];
      }
      std::size_t s = 0;
      for (std::size_t l = 0; l < nu; ++l) {
        if (l + kAhead < nu) __builtin_prefetch(items.data() + offsets[rank[u0 + l + kAhead]], 1);
        const std::size_t m = users.count[u0 + l];
        sort_range(ts_buf.data() + s, item_buf.data() + s, m, scratch);
        std::copy_n(item_buf.data() + s, m, items.data() + offsets[rank[u0 + l]]);
        s += m;
      }
      poller.add(end - begin + 1);
    }
  }
  return Sequences(std::move(items), std::move(offsets));
}

}  // namespace

Result<Sequences> sequences_from_record_batches(std::span<const arrow::RecordBatch> batches,
                                                std::string_view user_col,
                                                std::string_view item_col,
                                                std::string_view timestamp_col,
                                                Interner& interner, const arrow::Poll* poll) {
  return detail::sequences_from_record_batches(batches, user_col, item_col, timestamp_col, interner, poll,
                                               detail::kRowsPerPartition);
}

namespace detail {

Result<Sequences> sequences_from_record_batches(std::span<const arrow::RecordBatch> batches,
                                                std::string_view user_col,
                                                std::string_view item_col,
                                                std::string_view timestamp_col, Interner& interner,
                                                const arrow::Poll* poll, std::size_t rows_per_partition) {
  Poller poller(poll);

  // Every check of every batch runs before anything is interned.
  std::vector<BatchColumns> plan;
  plan.reserve(batches.size());
  std::size_t total = 0;
  for (const arrow::RecordBatch& batch : batches) {
    std::optional<arrow::Column> user, item, timestamp;
    if (auto e = find_column(batch, user_col, Role::kUser, user)) return *std::move(e);
    if (auto e = find_column(batch, item_col, Role::kItem, item)) return *std::move(e);
    if (auto e = find_column(batch, timestamp_col, Role::kTimestamp, timestamp))
      return *std::move(e);
    BatchColumns cols;
    cols.rows = static_cast<std::size_t>(batch.num_rows());
    cols.user_is_str = user->format().id == TypeId::kUtf8;
    if (cols.user_is_str) {
      cols.user_strs = user->utf8_values(poll);
    } else {
      cols.user_ints = user->fixed8_values();
    }
    cols.items = item->fixed8_values();
    cols.timestamps = timestamp->fixed8_values();
    if (cols.rows > std::numeric_limits<std::uint32_t>::max() - total)
      throw CapacityError("too many interaction rows: at most 4294967295 are supported");
    total += cols.rows;
    plan.push_back(cols);
    poller.add(cols.rows);
  }

  // Work on a private interner so that a failure or an interruption below
  // leaves the caller's untouched.
  Interner work = interner.size() == 0 ? Interner() : interner;
  std::vector<std::size_t> starts;
  starts.reserve(plan.size() + 1);
  starts.push_back(0);
  for (const BatchColumns& cols : plan) starts.push_back(starts.back() + cols.rows);
  Sequences result = group_rows(plan, starts, total, rows_per_partition, work, poller);
  interner = std::move(work);
  return result;
}

}  // namespace detail
}  // namespace vosket
