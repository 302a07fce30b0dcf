// Cache of ready read-only payloads (competitor lists, flow status, display
// payloads) for screens that poll several times a second. Entries live for a
// short maximum age and are all dropped by every change of the competition
// (`invalidate_read_models`: save, load, competitor broadcast, clock and
// declaration changes).
//
// One build per key at a time: concurrent callers of a key that is being
// built wait for that build. A value built while an invalidation happened is
// returned to its caller but not kept. Ages run on the monotonic clock of
// util::clock(), so tests drive them with a manual clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace core {

class ReadModelCache {
 public:
  // Values are shared and immutable: callers must not change them.
  using Value = std::shared_ptr<const nlohmann::ordered_json>;
  using Builder = std::function<nlohmann::ordered_json()>;

  static constexpr std::size_t kDefaultMaxEntries = 128;

  explicit ReadModelCache(std::size_t max_entries = kDefaultMaxEntries);  // at least 1
  ~ReadModelCache();
  ReadModelCache(const ReadModelCache&) = delete;
  ReadModelCache& operator=(const ReadModelCache&) = delete;

  // The cached value of `key` when it was built since the last invalidation
  // and its age has not passed `max_age_seconds` (negative counts as 0);
  // otherwise the value of one build. The builder runs without the cache's
  // lock; its exception reaches its caller, and the next caller builds again.
  //
  // `wait_for_other_builds` false is for a caller that holds a lock the
  // running builder may need (STATE_IO_LOCK): instead of waiting it builds
  // on its own.
  Value get_or_build(const std::string& key, const Builder& builder, double max_age_seconds,
                     bool wait_for_other_builds = true);

  // Starts a new generation and drops every entry.
  void invalidate();

  std::size_t size() const;
  std::uint64_t generation() const;
  bool contains(const std::string& key) const;  // an entry of the current generation, any age
  // Callers waiting now for the build of `key` that is under way.
  std::size_t waiting_callers(const std::string& key) const;

 private:
  struct BuildSignal;
  struct Entry;
  struct InFlight;

  void store_locked(const std::string& key, std::uint64_t generation, double max_age_seconds, const Value& value);

  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;
  std::size_t max_entries_;
  std::list<std::string> lru_;  // least recently used first
  std::unordered_map<std::string, Entry> entries_;
  std::unordered_map<std::string, InFlight> in_flight_;
  // Values dropped by invalidation or eviction. Freeing a large payload takes
  // milliseconds, and invalidation runs inside every save under the state
  // lock; so the next reader frees them, outside every lock.
  std::vector<Value> retired_;
};

// The server's one cache.
ReadModelCache& read_model_cache();

// Empties the server's cache. Called by save_state and load_state, by
// emit_competitors_update, by every start, pause, adjustment and stop of the
// attempt clock and every change of the declaration windows.
void invalidate_read_models();

// get_or_build of the server's cache (2 s default age).
ReadModelCache::Value cached_read_model(const std::string& key, const ReadModelCache::Builder& builder,
                                        double max_age_seconds = 2.0);

// A key made of a name and its parts ("api_competitors", "0", "1"); parts
// are joined with a separator that cannot occur in the texts used here.
std::string read_model_key(std::string_view name, std::initializer_list<std::string_view> parts);

}  // namespace core
