#include "core/store/refusal_journal.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/store/event_journal.hpp"
#include "util/time.hpp"
#include "web/app.hpp"
#include "web/http.hpp"

namespace core {
namespace {

using Clock = std::chrono::steady_clock;
using Row = ApiMutationRow;

constexpr const char* kExtensionKey = "core.refusal_journal";

// An address as a key: a forwarded one is the client's text, so it is cut.
constexpr std::size_t kAddressBytes = 64;
// Rows of their own waiting for the worker; past it, refusals fold.
constexpr std::size_t kMaxQueuedRows = 4096;
// Folds across addresses by status alone, once those by endpoint are all taken.
constexpr std::size_t kStatusFolds = 16;
// Addresses told apart in a fold across addresses; past it each fold merged
// in counts as one more.
constexpr std::size_t kCountedAddresses = 256;

// `text` cut to at most `bytes`, never inside a UTF-8 sequence.
std::string cut_text(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return std::string(text);
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

std::string fold_key(std::string_view address, std::string_view endpoint, std::string_view method, int status) {
  std::string key;
  key.reserve(address.size() + endpoint.size() + method.size() + 8);
  key.append(address).push_back('\x1f');
  key.append(endpoint).push_back('\x1f');
  key.append(method).push_back('\x1f');
  key += std::to_string(status);
  return key;
}

// A fixed-size table kept in the order of use: the front is the most recent.
template <class Value>
class LruTable {
 public:
  struct Entry {
    std::string key;
    Value value;
  };
  using List = std::list<Entry>;

  explicit LruTable(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

  Entry* find(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &*it->second;
  }
  bool full() const { return order_.size() >= capacity_; }
  // The least recently used entry; the table must not be empty.
  Entry& oldest() { return order_.back(); }
  Entry& add(std::string key, Value value) {
    order_.push_front(Entry{key, std::move(value)});
    index_.emplace(std::move(key), order_.begin());
    return order_.front();
  }
  void erase(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return;
    order_.erase(it->second);
    index_.erase(it);
  }
  std::size_t size() const { return order_.size(); }

 private:
  std::size_t capacity_;
  List order_;
  std::unordered_map<std::string, typename List::iterator> index_;
};

}  // namespace

struct RefusalJournal::Impl {
  // The rows of their own an address has had in the window `epoch`.
  struct AddressWindow {
    std::uint64_t epoch = 0;
    std::size_t rows = 0;
  };
  // Refusals folded into one row, stored at `due`.
  struct Fold {
    Row row;  // its path the first one folded, cut
    Clock::time_point due;
    bool shared = false;  // across addresses
    std::unordered_set<std::size_t> addresses;  // shared: those told apart (by their hash)
    std::uint64_t more_addresses = 0;           // shared: folds merged past kCountedAddresses
  };
  // The window every address's rows of their own are counted in.
  struct Window {
    std::uint64_t epoch = 0;
    Clock::time_point opened;
    Clock::duration length{};
    std::size_t rows = 0;
    bool folded = false;
  };

  RefusalJournalOptions options;
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable stored;
  std::deque<Row> queue;  // rows of their own, and folds whose time has come
  LruTable<AddressWindow> address_windows;
  LruTable<Fold> folds;                           // by address, endpoint, method and status
  std::unordered_map<std::string, Fold> shared;   // across addresses
  std::set<std::pair<Clock::time_point, Fold*>> due;  // every fold above, by the time it is stored
  Window window;
  bool stopping = false;
  std::uint64_t flush_asked = 0;  // flushes asked for
  std::uint64_t flush_done = 0;   // flushes the worker has finished
  std::size_t in_hand = 0;        // rows the worker is storing
  Counts counts;
  std::thread worker;

  explicit Impl(RefusalJournalOptions given)
      : options(given), address_windows(given.addresses), folds(given.fold_keys) {
    window.opened = util::clock().monotonic();
    window.length = options.window;
    worker = std::thread([this] { run(); });
  }

  // Under `mutex`: opens a new window once the current one has passed. One
  // that folded, followed by more refusals within a window, doubles.
  void roll_window(Clock::time_point now) {
    if (now - window.opened < window.length) return;
    const bool went_on = window.folded && now - window.opened < 2 * window.length;
    const Clock::duration longest = std::max<Clock::duration>(options.longest_window, options.window);
    window.length = went_on ? std::min<Clock::duration>(2 * window.length, longest) : Clock::duration(options.window);
    window.opened = now;
    window.rows = 0;
    window.folded = false;
    ++window.epoch;
  }

  // Under `mutex`: whether the row may be stored as its own.
  bool room_of_its_own(const std::string& address) {
    auto* entry = address_windows.find(address);
    if (entry == nullptr) {
      if (address_windows.full()) address_windows.erase(address_windows.oldest().key);
      entry = &address_windows.add(address, AddressWindow{window.epoch, 0});
    }
    AddressWindow& own = entry->value;
    if (own.epoch != window.epoch) own = AddressWindow{window.epoch, 0};
    if (own.rows >= options.rows_per_address || window.rows >= options.rows_in_all) return false;
    if (queue.size() >= kMaxQueuedRows) return false;
    ++own.rows;
    ++window.rows;
    return true;
  }

  // Under `mutex`: the fold across addresses that takes refusals of this
  // endpoint, method and status; past the table, one per status, then one.
  Fold& shared_fold(const Row& like, Clock::time_point now) {
    std::string key = fold_key("", like.endpoint, like.method, like.status);
    if (auto it = shared.find(key); it != shared.end()) return it->second;
    Row row;
    row.endpoint = like.endpoint;
    row.method = like.method;
    row.status = like.status;
    row.path = like.path;
    row.actor = like.actor;
    if (shared.size() >= options.shared_folds) {
      key = fold_key("", "*", "*", like.status);
      row.endpoint = row.method = "*";
      if (shared.size() >= options.shared_folds + kStatusFolds) {
        key = fold_key("", "*", "*", 0);
        row.status = 0;
      }
      if (auto it = shared.find(key); it != shared.end()) return it->second;
    }
    Fold& fold = shared.emplace(key, Fold{std::move(row), now + window.length, true, {}, 0}).first->second;
    due.emplace(fold.due, &fold);
    return fold;
  }

  // Under `mutex`: the least recently used fold by address makes way; its
  // refusals join the fold across addresses of its kind.
  void make_way(Clock::time_point now) {
    auto& oldest = folds.oldest();
    Fold& from = oldest.value;
    Fold& into = shared_fold(from.row, now);
    into.row.count += from.row.count;
    const std::size_t address = std::hash<std::string>{}(from.row.remote_addr);
    if (into.addresses.size() < kCountedAddresses) {
      into.addresses.insert(address);
    } else if (into.addresses.count(address) == 0) {
      ++into.more_addresses;
    }
    due.erase({from.due, &from});
    folds.erase(oldest.key);
  }

  void fold(Row row, Clock::time_point now) {
    window.folded = true;
    ++counts.folded;
    std::string key = fold_key(row.remote_addr, row.endpoint, row.method, row.status);
    if (auto* entry = folds.find(key)) {
      ++entry->value.row.count;
      return;
    }
    if (folds.full()) make_way(now);
    row.count = 1;
    auto& entry = folds.add(std::move(key), Fold{std::move(row), now + window.length, false, {}, 0});
    due.emplace(entry.value.due, &entry.value);
    wake.notify_one();  // the worker may wait for a later time
  }

  void note(Row row) {
    const Clock::time_point now = util::clock().monotonic();
    row.path = cut_text(row.path, options.path_bytes);
    row.remote_addr = cut_text(row.remote_addr, kAddressBytes);
    row.payload = util::JsonBox();  // a flood's rows stay small whatever it sends
    row.count = 0;
    row.addresses = 0;
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      ++counts.refusals;
      roll_window(now);
      if (!room_of_its_own(row.remote_addr)) return fold(std::move(row), now);
      queue.push_back(std::move(row));
    }
    wake.notify_one();
  }

  // Under `mutex`: the row a fold stores.
  static Row row_of(Fold& fold) {
    Row row = std::move(fold.row);
    if (fold.shared) {
      row.remote_addr.clear();
      row.addresses = std::max<std::uint64_t>(1, fold.addresses.size() + fold.more_addresses);
    }
    return row;
  }

  // Under `mutex`: the rows to store now (every fold when `everything`),
  // taken out of the queue and the tables.
  std::vector<Row> take_rows(Clock::time_point now, bool everything) {
    std::vector<Row> rows(std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
    queue.clear();
    while (!due.empty() && (everything || due.begin()->first <= now)) {
      Fold* fold = due.begin()->second;
      due.erase(due.begin());
      if (fold->shared) {
        const std::string key = fold_key("", fold->row.endpoint, fold->row.method, fold->row.status);
        rows.push_back(row_of(*fold));
        shared.erase(key);
      } else {
        const std::string key =
            fold_key(fold->row.remote_addr, fold->row.endpoint, fold->row.method, fold->row.status);
        rows.push_back(row_of(*fold));
        folds.erase(key);
      }
    }
    return rows;
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      const bool flushing = flush_done < flush_asked;
      const std::uint64_t asked = flush_asked;
      std::vector<Row> rows = take_rows(util::clock().monotonic(), flushing || stopping);
      if (!rows.empty()) {
        in_hand = rows.size();
        lock.unlock();
        append_refusal_rows(rows);  // one write; no state lock
        lock.lock();
        in_hand = 0;
        counts.rows += rows.size();
        stored.notify_all();
        continue;
      }
      if (flushing) {
        flush_done = asked;
        stored.notify_all();
        continue;
      }
      if (stopping) return;
      if (due.empty()) {
        wake.wait(lock);
      } else {
        wake.wait_for(lock, due.begin()->first - util::clock().monotonic());
      }
    }
  }
};

RefusalJournal::RefusalJournal(RefusalJournalOptions options) : impl_(std::make_unique<Impl>(options)) {}

RefusalJournal::~RefusalJournal() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_one();
  if (impl_->worker.joinable()) impl_->worker.join();
}

void RefusalJournal::stop(std::chrono::milliseconds wait) {
  std::vector<Row> rows;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return;
    impl_->stopping = true;
    rows = impl_->take_rows(util::clock().monotonic(), /*everything=*/true);
  }
  impl_->wake.notify_one();
  append_refusal_rows(rows);
  std::unique_lock lock(impl_->mutex);
  impl_->counts.rows += rows.size();
  impl_->stored.wait_for(lock, wait, [&] { return impl_->in_hand == 0; });
}

void RefusalJournal::note(ApiMutationRow row) {
  try {
    impl_->note(std::move(row));
  } catch (...) {
    // Journaling never changes the answer.
  }
}

void RefusalJournal::note(const web::Request& request, const web::Response& answer) {
  try {
    if (!request_is_audited(request.method, request.path, request.endpoint)) return;
    if (mutation_audit_suppressed(request)) return;
    ApiMutationRow row = api_mutation_row(request, answer.status);
    if (request_proves_sender(request)) {
      append_refusal_rows({row});
    } else {
      impl_->note(std::move(row));
    }
  } catch (...) {
    // Journaling never changes the answer.
  }
}

void RefusalJournal::flush() {
  std::unique_lock lock(impl_->mutex);
  if (impl_->stopping) return;
  const std::uint64_t ticket = ++impl_->flush_asked;
  impl_->wake.notify_one();
  impl_->stored.wait(lock, [&] { return impl_->flush_done >= ticket; });
}

RefusalJournal::Counts RefusalJournal::counts() const {
  std::lock_guard lock(impl_->mutex);
  Counts counts = impl_->counts;
  counts.addresses_held = impl_->address_windows.size();
  counts.folds_held = impl_->folds.size();
  counts.shared_folds_held = impl_->shared.size();
  counts.window = std::chrono::duration_cast<std::chrono::milliseconds>(impl_->window.length);
  return counts;
}

void register_refusal_journal(web::App& app, RefusalJournalOptions options) {
  auto journal = std::make_shared<RefusalJournal>(options);
  app.extensions()[kExtensionKey] = journal;
  std::weak_ptr<RefusalJournal> weak = journal;
  app.header_answer_hook([weak](web::Request& request, web::Response& answer) {
    if (auto held = weak.lock()) held->note(request, answer);
  });
  // Rows are stamped with the competition loaded by now.
  refresh_refusal_journal_target();
}

RefusalJournal* refusal_journal(web::App& app) {
  auto it = app.extensions().find(kExtensionKey);
  return it == app.extensions().end() ? nullptr : static_cast<RefusalJournal*>(it->second.get());
}

}  // namespace core
