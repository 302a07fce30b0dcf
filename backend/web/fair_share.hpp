// Who may hold what of a bound the server keeps (bodies in memory, uploads
// in flight, WebSocket read buffers, Engine.IO sessions and handshakes,
// connections), and who makes way when the bound is full.
//
// A bound protects the venue's memory, so it must not turn the venue away:
// a party with no password must not be able to fill it and then see the
// referees refused. So what a holder may take is shared out by who it is,
// and when a pool is full the holder that proves the least, or holds the
// most, makes way for the one that asks, never a live client:
//
//   - A holder without credentials draws on a pool of its own
//     (`Shares::anonymous`) and a small share per address; it can never take
//     the room that signed-in users and device tokens need.
//   - A holder with credentials (a login session, a device's token) is
//     bounded per sender and per account, and per address only as a whole
//     venue behind one address (a NAT, one laptop) would never reach.
//   - Past its own share the asker is refused: it is the greedy one. Of its
//     own sender's or account's share, a holder of its own that shows less
//     of itself (a body too slow for its size) makes way for it first.
//   - A holder past a short size never takes the floor of the anonymous pool
//     kept for short ones (`Shares::short_floor`): a login finds room beside
//     bodies held while they are handled.
//   - When a pool is full, holders of a lower standing make way for the
//     asker; of the same standing, an unproven one (it has shown nothing
//     yet) or one holding more than the asker would. `live` holders never
//     make way. When several pools are full, a holder that frees them all
//     goes first (one of the asker's own address frees both its address's
//     share and the total), so one newcomer ends no more holders than it must.
//   - An address's count alone is no test of greed: a venue behind one
//     address is the largest honest holder. But when no holder may make way
//     by its standing, an address holding more than its fair part
//     (`Shares::greedy_above`) and at least twice what the asker's address
//     holds gives up its weakest holder (never a live one, nor a
//     credentialed one for an asker without credentials).
//   - Otherwise the asker is refused.
//
// The type only decides and counts. Its owners keep it in a FairPool (below):
// they decide under the pool's lock, and the holders that made way are ended
// after it is let go.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace web::detail {

// What a holder has shown of itself, weakest first: the order in which
// holders make way.
enum class Standing : std::uint8_t {
  unproven,      // nothing yet: a connection that sent nothing, a handshake never used, a body trickled in
  idle,          // shown itself once, using nothing now: a kept-alive connection between requests
  anonymous,     // in use, without credentials: a login, a public route, a public display
  credentialed,  // credentials that passed: a login session, a device's token, a secret
  live,          // proven alive and in use: never made to make way for a newcomer
};

// Who holds, as far as the bounds care. `sender` and `account` are digests
// or names, never credentials.
struct Party {
  std::string address;  // the socket's peer address
  std::string sender;   // a login session or a device's token; empty: none
  std::string account;  // the account behind the sender; empty: none
};

// A holder as the order of making way sees it: weakest standing first; of
// one standing, the one holding the most, then the one idle longest, then
// the oldest, then the first to come (ids only grow). Every bound ranks its
// holders so (the connection table too, see ConnectionLimiter).
struct Rank {
  Standing standing = Standing::unproven;
  std::uint64_t amount = 0;
  std::chrono::steady_clock::time_point last_active{};
  std::chrono::steady_clock::time_point since{};
  std::uint64_t id = 0;
};
bool makes_way_before(const Rank& a, const Rank& b);

class FairShare {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = std::uint64_t;
  static constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();
  static constexpr Id kNoId = 0;  // no holder has it

  // Caps on what holders may hold together, in the bound's unit (bytes,
  // places, sessions, connections).
  struct Shares {
    std::uint64_t total = kUnlimited;                  // every holder
    std::uint64_t anonymous = kUnlimited;              // holders without a sender
    std::uint64_t anonymous_per_address = kUnlimited;  // one address's holders without a sender
    std::uint64_t per_address = kUnlimited;            // one address's holders, credentialed included
    std::uint64_t per_sender = kUnlimited;
    std::uint64_t per_account = kUnlimited;
    // A holder that has progressed slower than this (units a second, from
    // its start) once `grace` has passed ranks as unproven: a body trickled
    // in to hold its room. 0: none is slow.
    std::uint64_t min_rate = 0;
    Clock::duration grace{};
    // An address's fair part: one holding more is greedy when the total is
    // full and no holder may make way by its standing (see above).
    // kUnlimited: no address is.
    std::uint64_t greedy_above = kUnlimited;
    // Of `anonymous`, room that only a holder of at most `short_amount` (a
    // login, a join request) takes.
    std::uint64_t short_floor = 0;
    std::uint64_t short_amount = kUnlimited;
  };

  enum class Refusal {
    none,
    own_share,  // past a share of the asker's own: its address, sender or account
    full,       // a pool is full of holders that may not make way for it
  };
  struct Verdict {
    bool taken = false;
    Refusal refusal = Refusal::none;
    // Holders that made way, already out of the counts: the owner ends them.
    std::vector<Id> shed;
  };

  explicit FairShare(Shares shares) : shares_(shares) {}

  // A new holder `id` (never kNoId) asking for `amount`. Taken or not, as the verdict says;
  // a holder refused is not counted.
  Verdict enter(Id id, const Party& party, Standing standing, std::uint64_t amount, Clock::time_point now);
  // What enter would decide for a newcomer, changing nothing: a check made
  // while a refusal can still say why (a 503 before a WebSocket upgrade), or
  // the first of several measures decided together, the holders `gone`
  // (another measure's choice) taken as having made way already.
  Verdict consider(const Party& party, Standing standing, std::uint64_t amount, Clock::time_point now,
                   const std::vector<Id>& gone = {}) const;
  // Counts a newcomer as decided (consider took it, and the holders it shed
  // have left).
  void take(Id id, const Party& party, Standing standing, std::uint64_t amount, Clock::time_point now);
  // `more` for a holder already counted (a body as it grows). Refused, it
  // keeps what it held.
  Verdict grow(Id id, std::uint64_t more, Clock::time_point now);
  // Gives back `amount` of what `id` holds (never more than it holds).
  void give_back(Id id, std::uint64_t amount);
  // The holder goes, with all it holds. Unknown ids (shed already) are ignored.
  void leave(Id id);

  // What a holder has shown of itself may change (a session answers a ping).
  void set_standing(Id id, Standing standing);
  // Progress (bytes received) and activity: the slow and the idle make way first.
  void note_progress(Id id, std::uint64_t units, Clock::time_point now);
  void note_activity(Id id, Clock::time_point now);

  bool holds(Id id) const { return holdings_.contains(id); }
  std::uint64_t held_by(Id id) const;
  std::uint64_t held() const { return total_; }
  std::uint64_t held_anonymously() const { return anonymous_; }
  std::uint64_t held_by_address(const std::string& address) const { return count_of(per_address_, address); }

 private:
  struct Holding {
    Party party;
    Standing standing = Standing::unproven;
    std::uint64_t amount = 0;
    std::uint64_t progress = 0;
    Clock::time_point since;
    Clock::time_point last_active;
  };

  // The verdict for `asker` (holder `id`, or a newcomer) asking for `more`;
  // changes nothing.
  Verdict decide(Id id, const Holding& asker, std::uint64_t more, Clock::time_point now,
                 const std::vector<Id>& gone) const;
  Standing standing_now(const Holding& holding, Clock::time_point now) const;
  Rank rank_of(Id id, const Holding& holding, Clock::time_point now) const;
  void count(const Holding& holding, std::uint64_t amount);
  void uncount(const Holding& holding, std::uint64_t amount);
  static std::uint64_t count_of(const std::unordered_map<std::string, std::uint64_t>& counts, const std::string& key);

  const Shares shares_;
  std::unordered_map<Id, Holding> holdings_;
  std::uint64_t total_ = 0;
  std::uint64_t anonymous_ = 0;
  std::unordered_map<std::string, std::uint64_t> per_address_;
  std::unordered_map<std::string, std::uint64_t> anonymous_per_address_;
  std::unordered_map<std::string, std::uint64_t> per_sender_;
  std::unordered_map<std::string, std::uint64_t> per_account_;
};

// A bound the server keeps, shared out by FairShare, with the owner of each
// holder (a request to answer, a connection to close): the one pool type of
// bodies, WebSocket reads and Engine.IO sessions. A pool may count several
// measures together (a body's place and its bytes; a session's place and its
// handshake's). Its users decide under its lock (hold()), and the owners of
// the holders that made way are ended once the lock is let go, so that ending
// one never runs under the lock nor meets it again.
template <class Owner>
class FairPool {
 public:
  using Id = FairShare::Id;
  // Ends the owner of a holder that made way; called without the pool's
  // lock, on the thread of the one that asked. What it throws is dropped.
  using End = std::function<void(Owner&)>;

  FairPool(const std::vector<FairShare::Shares>& measures, End end) : end_(std::move(end)) {
    measures_.reserve(measures.size());
    for (const auto& shares : measures) measures_.emplace_back(shares);
  }
  FairPool(const FairPool&) = delete;
  FairPool& operator=(const FairPool&) = delete;

  // An id for a new holder (any thread, no lock).
  Id new_id() { return next_id_.fetch_add(1, std::memory_order_relaxed); }

  // The pool under its lock.
  class Held {
   public:
    explicit Held(FairPool& pool) : pool_(pool), lock_(pool.mutex_) {}
    ~Held() {
      lock_.unlock();
      for (auto& owner : ending_) {
        try {
          pool_.end_(owner);
        } catch (...) {
          // Ending one holder must not keep the others from ending.
        }
      }
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

    FairShare& measure(std::size_t index = 0) { return pool_.measures_[index]; }
    // A holder's owner; null when it has none (it left, or made way).
    Owner* owner(Id id) {
      auto found = pool_.owners_.find(id);
      return found == pool_.owners_.end() ? nullptr : &found->second;
    }
    void add(Id id, Owner owner) { pool_.owners_.insert_or_assign(id, std::move(owner)); }
    // Applies a verdict of one of the measures: the holders it shed leave
    // every measure, and their owners are ended once the lock is let go.
    // Whether the asker was taken.
    bool apply(FairShare::Verdict verdict) {
      for (Id id : verdict.shed) {
        for (auto& measure : pool_.measures_) measure.leave(id);
        auto found = pool_.owners_.find(id);
        if (found == pool_.owners_.end()) continue;
        ending_.push_back(std::move(found->second));
        pool_.owners_.erase(found);
      }
      return verdict.taken;
    }
    // The holder leaves every measure; its owner is forgotten, not ended.
    void remove(Id id) {
      for (auto& measure : pool_.measures_) measure.leave(id);
      pool_.owners_.erase(id);
    }
    std::size_t owners() const { return pool_.owners_.size(); }

   private:
    FairPool& pool_;
    std::unique_lock<std::mutex> lock_;
    std::vector<Owner> ending_;
  };
  Held hold() { return Held(*this); }

 private:
  std::mutex mutex_;
  std::vector<FairShare> measures_;
  std::unordered_map<Id, Owner> owners_;
  const End end_;
  std::atomic<Id> next_id_{1};
};

}  // namespace web::detail
