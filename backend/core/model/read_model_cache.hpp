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
  // Whether a value still holds what it would be built from now.
  using Check = std::function<bool(const Value&)>;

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
  //
  // `serve_previous`: while another caller builds the key, answer the value
  // stored last for it instead of waiting, provided no change after the one
  // it was built on has been published (see publish). The key's values are
  // then kept across invalidations until a newer one is stored.
  //
  // `unchanged`: a value of this generation whose age has passed is asked
  // first; true keeps it for another maximum age instead of a build. For a
  // value that reads from outside the competition (files, other stores):
  // every change of the competition still starts a new generation. Runs
  // without the cache's lock; a value invalidated meanwhile is not kept.
  Value get_or_build(const std::string& key, const Builder& builder, double max_age_seconds,
                     bool wait_for_other_builds = true, bool serve_previous = false, const Check& unchanged = {});

  // Starts a new generation and drops every entry.
  void invalidate();

  // Drops the entry of `key` (and its kept previous value) while it still
  // holds `value`: for a value found out of date by what the cache cannot
  // see (a file that changed outside the competition). The next caller builds.
  void forget(const std::string& key, const Value& value);

  // Marks every change made so far (every invalidation) as possibly seen
  // outside: called before a change is answered, pushed or acknowledged.
  // A value built before such a change is never served again.
  void publish();

  std::size_t size() const;
  std::uint64_t generation() const;
  // The generation at the last publish: every change up to it may have been seen.
  std::uint64_t published() const;
  bool contains(const std::string& key) const;  // an entry of the current generation, any age
  // Callers waiting now for the build of `key` that is under way.
  std::size_t waiting_callers(const std::string& key) const;

  // Frees the values dropped by invalidation and eviction now, on this
  // thread, instead of leaving them to the next reader.
  void free_retired();

 private:
  struct BuildSignal;
  struct Entry;
  struct InFlight;
  struct Previous {
    std::uint64_t generation = 0;  // the state it was built from
    Value value;
  };

  void store_locked(const std::string& key, std::uint64_t generation, double max_age_seconds, const Value& value,
                    bool keep_previous);

  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;
  std::uint64_t published_ = 0;  // generation at the last publish
  std::size_t max_entries_;
  std::list<std::string> lru_;  // least recently used first
  std::unordered_map<std::string, Entry> entries_;
  std::unordered_map<std::string, InFlight> in_flight_;
  // The last value stored of each key asked with `serve_previous`, kept
  // across invalidations (dropped with the key's LRU eviction).
  std::unordered_map<std::string, Previous> previous_;
  // Values dropped by invalidation or eviction. Freeing a large payload takes
  // milliseconds, and invalidation runs inside every save under the state
  // lock; so they are freed outside every lock, by free_retired after saves
  // or by the next reader.
  std::vector<Value> retired_;
};

// The server's one cache.
ReadModelCache& read_model_cache();

// Empties the server's cache. Called by save_state and load_state, by
// emit_competitors_update, by every start, pause, adjustment and stop of the
// attempt clock and every change of the declaration windows.
void invalidate_read_models();

// Values a subsystem keeps for one state of the meet (facts, row bases) are
// replaced by the first reader of a newer state, who would also pay for
// freeing the old ones. A subsystem registers here what drops its values of
// an older state; release_stale_read_models runs every such release and frees
// what the cache itself dropped. The store calls it after saves, once they
// are answered, on the thread that mirrors them, holding no lock. A release
// may take STATE_IO_LOCK and its own locks, never wait for a save or the
// mirror, and frees what it drops after letting its locks go.
void on_release_stale_read_models(std::function<void()> release);
void release_stale_read_models();

// publish of the server's cache: every change so far may now be seen outside
// (a save made durable, a push, the answer to a mutating request).
void publish_read_model_changes();

// get_or_build of the server's cache (2 s default age).
ReadModelCache::Value cached_read_model(const std::string& key, const ReadModelCache::Builder& builder,
                                        double max_age_seconds = 2.0);

// A key made of a name and its parts ("api_competitors", "0", "1"); parts
// are joined with a separator that cannot occur in the texts used here.
std::string read_model_key(std::string_view name, std::initializer_list<std::string_view> parts);

}  // namespace core
