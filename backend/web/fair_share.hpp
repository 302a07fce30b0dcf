// Who may hold what of a bound the server keeps (bodies in memory, uploads
// in flight, WebSocket read buffers, Engine.IO sessions, connections), and
// who makes way when the bound is full.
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
//   - Past its own share the asker is refused: it is the greedy one.
//   - When a pool is full, holders of a lower standing make way for the
//     asker; of the same standing, an unproven one (it has shown nothing
//     yet) or one holding more than the asker would. `live` holders never
//     make way; when only they are in the way the asker is refused.
//
// The type only decides and counts. Its owner locks around it, maps the ids
// it returns to the connections or requests to end, and ends them after it
// has let go of its lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

namespace web::detail {

// What a holder has shown of itself, weakest first: the order in which
// holders make way.
enum class Standing : std::uint8_t {
  unproven,      // nothing yet: a connection that sent nothing, a handshake never used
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

class FairShare {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = std::uint64_t;
  static constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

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

  // A new holder `id` asking for `amount`. Taken or not, as the verdict says;
  // a holder refused is not counted.
  Verdict enter(Id id, const Party& party, Standing standing, std::uint64_t amount, Clock::time_point now);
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
  std::size_t holders() const { return holdings_.size(); }
  const Shares& shares() const { return shares_; }

 private:
  struct Holding {
    Party party;
    Standing standing = Standing::unproven;
    std::uint64_t amount = 0;
    std::uint64_t progress = 0;
    Clock::time_point since;
    Clock::time_point last_active;
  };
  // What a pool counts, so that a choice can be tried before it is made.
  struct Tally {
    std::uint64_t total = 0;
    std::uint64_t anonymous = 0;
    std::uint64_t address_all = 0;
    std::uint64_t address_anonymous = 0;
  };

  Verdict ask(Id id, const Holding& asker, std::uint64_t more, Clock::time_point now);
  Standing standing_now(const Holding& holding, Clock::time_point now) const;
  // Whether `holding` makes way before `other` does.
  bool makes_way_before(const Holding& holding, const Holding& other, Clock::time_point now) const;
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

}  // namespace web::detail
