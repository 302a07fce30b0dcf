/*
 * Caches built JSON documents by key and lets callers share a running build. Each value belongs to
 * a generation; invalidating raises it, so a build begun earlier is returned to its caller but not
 * stored. A lookup loops until it can return a fresh value, confirm an expired one, or build, and
 * it looks again after each wait. Builders and checks run without the cache mutex. Replaced values
 * are mostly gathered in a retired list, so that freeing large documents happens after the mutex
 * is released.
 */
#include "core/model/read_model_cache.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>

#include <nlohmann/json.hpp>

#include "util/time.hpp"

namespace core {

// The one-shot event of a build: set once when the build ends, whatever its outcome.
struct ReadModelCache::BuildSignal {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::size_t waiting = 0;  // guarded by the cache's mutex

  void set() {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    cv.notify_all();
  }
  // Tests the flag first, so a caller that arrives after the build has ended passes straight
  // through.
  void wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return done; });
  }
};

// The list position stays valid when the key is moved within the list, so a use needs no search
// and no update here.
struct ReadModelCache::Entry {
  std::uint64_t generation = 0;
  std::chrono::steady_clock::time_point expiry;
  Value value;
  std::list<std::string>::iterator lru_pos;
};

struct ReadModelCache::InFlight {
  std::uint64_t generation = 0;
  std::shared_ptr<BuildSignal> signal;
};

// At least one entry is kept; with a limit of 0 each value would be evicted by the very store that
// added it.
ReadModelCache::ReadModelCache(std::size_t max_entries) : max_entries_(std::max<std::size_t>(1, max_entries)) {}

ReadModelCache::~ReadModelCache() = default;

namespace {

std::chrono::steady_clock::duration age_duration(double seconds) {
  // Written as a negation so that NaN ends here too, along with zero and negative ages.
  if (!(seconds > 0.0)) return std::chrono::steady_clock::duration::zero();
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

ReadModelCache::Value ReadModelCache::get_or_build(const std::string& key, const Builder& builder,
                                                   double max_age_seconds, bool wait_for_other_builds,
                                                   bool serve_previous, const Check& unchanged) {
  std::vector<Value> to_free;  // freed on return, after the lock is released
  {
    std::lock_guard lock(mutex_);
    to_free.swap(retired_);
  }
  Value changed;  // asked already and found changed: built again
  for (;;) {
    std::uint64_t generation = 0;
    std::shared_ptr<BuildSignal> wait_on;
    std::shared_ptr<BuildSignal> own_slot;
    Value to_ask;
    {
      std::lock_guard lock(mutex_);
      // Remembered for the whole turn and compared again under the lock later, to notice an
      // invalidation that came in between.
      generation = generation_;
      auto found = entries_.find(key);
      if (found != entries_.end()) {
        Entry& entry = found->second;
        if (entry.generation == generation && util::clock().monotonic() <= entry.expiry) {
          lru_.splice(lru_.end(), lru_, entry.lru_pos);
          return entry.value;
        }
        // Expired but of the current generation: the caller's check may extend it. The pointer
        // comparison keeps a value already found changed from being asked about again.
        if (entry.generation == generation && unchanged && entry.value != changed) {
          to_ask = entry.value;
        } else {
          // The list position and the value are taken out before the erase destroys the entry that
          // holds them.
          lru_.erase(entry.lru_pos);
          to_free.push_back(std::move(entry.value));
          entries_.erase(found);
        }
      }
      auto flight = in_flight_.find(key);
      if (to_ask) {
        // Asked below, without the lock.
      } else if (flight != in_flight_.end() && flight->second.generation == generation) {
        if (serve_previous && wait_for_other_builds) {
          // Built on a state that holds every change anyone may have seen:
          // as good an answer as one that had waited for the running build
          // (which may wait for the state lock behind the next change).
          auto previous = previous_.find(key);
          // With published_ at 7 and a build running for generation 9, a previous value of
          // generation 7 is served at once; one of generation 6 is not, and the caller waits.
          if (previous != previous_.end() && previous->second.generation >= published_) {
            return previous->second.value;
          }
        }
        // A caller that does not wait gets neither a signal nor a slot and builds alongside the
        // running build.
        if (wait_for_other_builds) {
          wait_on = flight->second.signal;
          ++wait_on->waiting;
        }
      } else {
        own_slot = std::make_shared<BuildSignal>();
        // Replaces a slot left by a build of an older generation; that build's waiters still hold
        // its signal and are woken by it.
        in_flight_[key] = InFlight{generation, own_slot};
      }
    }
    if (to_ask) {
      const bool same = unchanged(to_ask);
      std::lock_guard lock(mutex_);
      auto found = entries_.find(key);
      // While the check ran unlocked, the entry may have been replaced or invalidated. The expiry
      // is extended only when the same value is still there in the same generation.
      if (same && generation_ == generation && found != entries_.end() && found->second.value == to_ask) {
        found->second.expiry = util::clock().monotonic() + age_duration(max_age_seconds);
        lru_.splice(lru_.end(), lru_, found->second.lru_pos);
        return to_ask;
      }
      // Remembered, so the next turn drops the entry and builds. If the value was the same but the
      // cache moved on, the next turn simply looks afresh.
      if (!same) changed = std::move(to_ask);
      continue;
    }
    if (wait_on) {
      wait_on->wait();
      std::lock_guard lock(mutex_);
      --wait_on->waiting;
      // The signal carries no value; looking again also covers a failed build and an invalidation
      // during the wait.
      continue;
    }

    // Ends the build whatever happens: frees the slot when it is still ours
    // and wakes the waiters, who look again (and build again after a failure).
    struct SlotRelease {
      ReadModelCache& cache;
      const std::string& key;
      std::shared_ptr<BuildSignal>& slot;
      ~SlotRelease() {
        if (!slot) return;
        {
          std::lock_guard lock(cache.mutex_);
          auto flight = cache.in_flight_.find(key);
          // After an invalidation a newer build may own this key, so the signal is compared before
          // erasing. The slot goes before the wake-up, or woken callers could find the finished
          // build again.
          if (flight != cache.in_flight_.end() && flight->second.signal == slot) cache.in_flight_.erase(flight);
        }
        slot->set();
      }
    } release{*this, key, own_slot};

    // If the builder throws, the release object above still ends the build and the exception goes
    // on to the caller.
    Value value = std::make_shared<const nlohmann::ordered_json>(builder());
    {
      std::lock_guard lock(mutex_);
      // The store comes before the release object runs, so woken waiters find the value.
      if (generation_ == generation) store_locked(key, generation, max_age_seconds, value, serve_previous);
    }
    return value;
  }
}

// The caller must hold mutex_.
void ReadModelCache::store_locked(const std::string& key, std::uint64_t generation, double max_age_seconds,
                                  const Value& value, bool keep_previous) {
  const auto expiry = util::clock().monotonic() + age_duration(max_age_seconds);
  auto found = entries_.find(key);
  if (found != entries_.end()) {
    found->second.generation = generation;
    found->second.expiry = expiry;
    found->second.value = value;
    lru_.splice(lru_.end(), lru_, found->second.lru_pos);
  } else {
    lru_.push_back(key);
    entries_.emplace(key, Entry{generation, expiry, value, std::prev(lru_.end())});
  }
  // Kept apart from the entries because invalidation clears those, while this copy can still
  // answer during the next build.
  if (keep_previous) {
    Previous& previous = previous_[key];
    if (previous.value) retired_.push_back(std::move(previous.value));
    previous = Previous{generation, value};
  }
  // The key just stored sits at the back, so others go first: with a limit of 2, storing a, b and
  // then c evicts a together with its previous value.
  while (entries_.size() > max_entries_) {
    auto oldest = entries_.find(lru_.front());
    retired_.push_back(std::move(oldest->second.value));
    if (auto previous = previous_.find(oldest->first); previous != previous_.end()) {
      retired_.push_back(std::move(previous->second.value));
      previous_.erase(previous);
    }
    entries_.erase(oldest);
    lru_.pop_front();
  }
}

// Previous values and running builds are left in place: the former may still be served, and the
// latter notice the new generation when they finish.
void ReadModelCache::invalidate() {
  std::lock_guard lock(mutex_);
  ++generation_;
  for (auto& [key, entry] : entries_) retired_.push_back(std::move(entry.value));
  entries_.clear();
  lru_.clear();
}

// Compares by pointer, so a newer value stored under the same key in the meantime stays.
void ReadModelCache::forget(const std::string& key, const Value& value) {
  std::lock_guard lock(mutex_);
  if (auto found = entries_.find(key); found != entries_.end() && found->second.value == value) {
    lru_.erase(found->second.lru_pos);
    retired_.push_back(std::move(found->second.value));
    entries_.erase(found);
  }
  if (auto previous = previous_.find(key); previous != previous_.end() && previous->second.value == value) {
    retired_.push_back(std::move(previous->second.value));
    previous_.erase(previous);
  }
}

// From here on, previous values of an older generation are no longer served while a build runs.
void ReadModelCache::publish() {
  std::lock_guard lock(mutex_);
  published_ = generation_;
}

std::size_t ReadModelCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::uint64_t ReadModelCache::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

std::uint64_t ReadModelCache::published() const {
  std::lock_guard lock(mutex_);
  return published_;
}

// Ignores the expiry, so an entry that has aged out still counts until a lookup removes it.
bool ReadModelCache::contains(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(key);
  return found != entries_.end() && found->second.generation == generation_;
}

std::size_t ReadModelCache::waiting_callers(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto flight = in_flight_.find(key);
  return flight == in_flight_.end() ? 0 : flight->second.signal->waiting;
}

void ReadModelCache::free_retired() {
  std::vector<Value> to_free;  // freed after the lock is released
  {
    std::lock_guard lock(mutex_);
    to_free.swap(retired_);
  }
}

ReadModelCache& read_model_cache() {
  static ReadModelCache cache;
  return cache;
}

void invalidate_read_models() { read_model_cache().invalidate(); }

namespace {

struct StaleReleases {
  std::mutex lock;
  std::vector<std::function<void()>> releases;  // guarded by lock
};

StaleReleases& stale_releases() {
  static StaleReleases releases;
  return releases;
}

}  // namespace

// Functions are not removed again, so whatever they capture must stay valid as long as releases
// may run.
void on_release_stale_read_models(std::function<void()> release) {
  StaleReleases& registry = stale_releases();
  std::lock_guard lock(registry.lock);
  registry.releases.push_back(std::move(release));
}

void release_stale_read_models() {
  read_model_cache().free_retired();
  std::vector<std::function<void()>> releases;
  {
    StaleReleases& registry = stale_releases();
    std::lock_guard lock(registry.lock);
    // Copied so that the functions run without the registry lock and may register others, which
    // then run from the next call on.
    releases = registry.releases;
  }
  for (const auto& release : releases) release();
}

void publish_read_model_changes() { read_model_cache().publish(); }

ReadModelCache::Value cached_read_model(const std::string& key, const ReadModelCache::Builder& builder,
                                        double max_age_seconds) {
  return read_model_cache().get_or_build(key, builder, max_age_seconds);
}

std::string read_model_key(std::string_view name, std::initializer_list<std::string_view> parts) {
  std::string key(name);
  for (auto part : parts) {
    // The separator keeps parts apart: {"ab", "c"} and {"a", "bc"} give different keys, as long as
    // no part contains this character.
    key += '\x1f';
    key += part;
  }
  return key;
}

}  // namespace core
