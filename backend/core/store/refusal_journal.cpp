#include "core/store/refusal_journal.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/store/event_journal.hpp"
#include "web/app.hpp"
#include "web/http.hpp"

namespace core {
namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr const char* kExtensionKey = "core.refusal_journal";

using Row = ApiMutationRow;

}  // namespace

struct RefusalJournal::Impl {
  using FoldKey = std::tuple<std::string, std::string, std::string, int>;  // address, method, path, status
  struct Folded {
    Row row;
    Clock::time_point opened;
  };
  struct Window {
    Clock::time_point opened;
    std::size_t rows = 0;
  };

  RefusalJournalOptions options;
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable stored;
  std::deque<Row> queue;
  std::map<FoldKey, Folded> folded;
  std::unordered_map<std::string, Window> windows;
  Window all;
  bool stopping = false;
  std::uint64_t flush_asked = 0;  // flushes asked for
  std::uint64_t flush_done = 0;   // flushes the worker has finished
  std::size_t in_hand = 0;        // rows the worker is storing
  Counts counts;
  std::thread worker;

  explicit Impl(RefusalJournalOptions given) : options(given) {
    worker = std::thread([this] { run(); });
  }

  // Under `mutex`: whether the address, and every address together, may have
  // another row of its own in the current window.
  bool room_for(const std::string& address, Clock::time_point now) {
    auto fresh = [&](Window& window) {
      if (now - window.opened >= options.window) window = Window{now, 0};
    };
    fresh(all);
    // Addresses seen in a past window are forgotten, so the table stays small.
    if (windows.size() > 4096) {
      std::erase_if(windows, [&](const auto& entry) { return now - entry.second.opened >= options.window; });
    }
    Window& own = windows.try_emplace(address, Window{now, 0}).first->second;
    fresh(own);
    if (own.rows >= options.rows_per_address || all.rows >= options.rows_in_all) return false;
    ++own.rows;
    ++all.rows;
    return true;
  }

  void note(Row row) {
    const Clock::time_point now = Clock::now();
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      ++counts.refusals;
      if (room_for(row.remote_addr, now)) {
        queue.push_back(std::move(row));
      } else {
        ++counts.folded;
        FoldKey key{row.remote_addr, row.method, row.path, row.status};
        auto [it, added] = folded.try_emplace(std::move(key), Folded{std::move(row), now});
        ++it->second.row.count;
        if (!added) return;  // the worker already waits for this one's window
      }
    }
    wake.notify_one();
  }

  // Under `mutex`: the folded rows whose window has passed (all of them
  // when `everything`), taken out.
  std::vector<Row> take_folded(Clock::time_point now, bool everything) {
    std::vector<Row> due;
    for (auto it = folded.begin(); it != folded.end();) {
      if (everything || now - it->second.opened >= options.window) {
        due.push_back(std::move(it->second.row));
        it = folded.erase(it);
      } else {
        ++it;
      }
    }
    return due;
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      const Clock::time_point now = Clock::now();
      const bool flushing = flush_done < flush_asked;
      const bool everything = flushing || stopping;
      std::vector<Row> rows(std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
      queue.clear();
      for (Row& row : take_folded(now, everything)) rows.push_back(std::move(row));
      if (!rows.empty()) {
        const std::uint64_t asked = flush_asked;
        in_hand = rows.size();
        lock.unlock();
        // Storing takes the state lock, one row at a time, so a meet's
        // change waits for one line at most.
        for (const Row& row : rows) {
          try {
            append_api_mutation_row(row);
          } catch (...) {
            // A lost line is not the refused request's concern.
          }
        }
        lock.lock();
        in_hand = 0;
        counts.rows += rows.size();
        stored.notify_all();
        if (queue.empty() && asked > flush_done) {
          flush_done = asked;
          stored.notify_all();
        }
        continue;
      }
      if (flushing) {
        flush_done = flush_asked;
        stored.notify_all();
        continue;
      }
      if (stopping) return;
      Clock::time_point next = Clock::time_point::max();
      for (const auto& [key, entry] : folded) next = std::min(next, entry.opened + options.window);
      if (next == Clock::time_point::max()) {
        wake.wait(lock);
      } else {
        wake.wait_until(lock, next);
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
    rows.assign(std::make_move_iterator(impl_->queue.begin()), std::make_move_iterator(impl_->queue.end()));
    impl_->queue.clear();
    for (Row& row : impl_->take_folded(Clock::now(), /*everything=*/true)) rows.push_back(std::move(row));
  }
  impl_->wake.notify_one();
  for (const Row& row : rows) {
    try {
      append_api_mutation_row(row);
    } catch (...) {
    }
  }
  std::unique_lock lock(impl_->mutex);
  impl_->counts.rows += rows.size();
  impl_->stored.wait_for(lock, wait, [&] { return impl_->in_hand == 0; });
}

void RefusalJournal::note(const web::Request& request, const web::Response& answer) {
  try {
    if (!request_is_audited(request.method, request.path, request.endpoint)) return;
    impl_->note(api_mutation_row(request, answer.status));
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
  return impl_->counts;
}

void register_refusal_journal(web::App& app, RefusalJournalOptions options) {
  auto journal = std::make_shared<RefusalJournal>(options);
  app.extensions()[kExtensionKey] = journal;
  std::weak_ptr<RefusalJournal> weak = journal;
  app.header_answer_hook([weak](web::Request& request, web::Response& answer) {
    if (auto held = weak.lock()) held->note(request, answer);
  });
}

RefusalJournal* refusal_journal(web::App& app) {
  auto it = app.extensions().find(kExtensionKey);
  return it == app.extensions().end() ? nullptr : static_cast<RefusalJournal*>(it->second.get());
}

}  // namespace core
