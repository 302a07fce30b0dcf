// Caps on open connections, per socket peer address and in all, and on the
// held connections (WebSockets, long polls) of one address and, without proof
// of their peer, in all; who makes way for a newcomer.
#include <algorithm>

#include "web/server_internal.hpp"

namespace web::detail {

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point at(std::int64_t ticks) { return Clock::time_point(Clock::duration(ticks)); }

}  // namespace

// Waiting times share one integer with the markers 0 and 1, so a clock reading of 0 or 1 is raised
// to 2 and cannot be taken for a marker.
std::int64_t ConnectionSlot::now_ticks() {
  // Above 1 (closing) and 0 (busy).
  return std::max<std::int64_t>(2, Clock::now().time_since_epoch().count());
}

ConnectionSlot::ConnectionSlot(std::shared_ptr<ConnectionLimiter> limiter, std::string address, bool refused)
    : limiter_(std::move(limiter)),
      address_(std::move(address)),
      refused_(refused),
      opened_at_(now_ticks()),
      waiting_since_(opened_at_) {}

// leave takes the limiter's mutex, so a slot must not be destroyed by a thread that holds it. The
// slot's shared pointer keeps the limiter alive until then.
ConnectionSlot::~ConnectionSlot() {
  if (limiter_) limiter_->leave(*this);
}

// Written under the mutex because cut copies owner_ on behalf of another connection. The pointer
// is weak since the session owns its slot; a strong one would keep both alive for good.
void ConnectionSlot::set_owner(std::weak_ptr<Evictable> owner) {
  std::lock_guard lock(limiter_->mutex_);
  owner_ = std::move(owner);
}

// Returns false with nothing counted. A second call on a slot already held changes its kind and
// may raise what its peer has shown, but does not count it again.
bool ConnectionSlot::hold(Hold kind, PeerShown shown) {
  std::pair<std::weak_ptr<Evictable>, bool> victim;
  {
    std::lock_guard lock(limiter_->mutex_);
    if (refused_) return false;
    if (hold_ == Hold::kNone) {
      auto& count = limiter_->per_address_[address_];
      if (count.held >= limiter_->max_held_per_address_) return false;
      const bool anonymous = shown != PeerShown::proven;
      if (anonymous && limiter_->anonymous_held_ >= limiter_->max_anonymous_held_) {
        // Anonymous sockets hold their part of the table: only a greedy
        // address's make way.
        ConnectionSlot* greedy = limiter_->greedy_held(address_);
        if (!greedy) return false;
        victim = limiter_->cut(*greedy);
      }
      ++count.held;
      if (anonymous) ++limiter_->anonymous_held_;
      held_since_ = now_ticks();
      shown_ = shown;
    } else if (shown > shown_) {
      // Going from pushed to proven takes the slot out of the anonymous count; going from nothing
      // to pushed leaves that count as it is.
      if (shown == PeerShown::proven && limiter_->anonymous_held_ > 0) --limiter_->anonymous_held_;
      shown_ = shown;
    }
    hold_ = kind;
    // rank_of looks at hold_ first, so this 0 matters once the hold is released: the slot then
    // ranks as busy, not idle, while its answer is written.
    waiting_since_.store(0, std::memory_order_release);
  }
  ConnectionLimiter::end(victim);
  return true;
}

void ConnectionSlot::show(PeerShown shown) {
  std::lock_guard lock(limiter_->mutex_);
  if (shown <= shown_) return;
  if (hold_ != Hold::kNone && shown == PeerShown::proven && limiter_->anonymous_held_ > 0) {
    --limiter_->anonymous_held_;
  }
  shown_ = shown;
}

void ConnectionSlot::release_hold() {
  std::lock_guard lock(limiter_->mutex_);
  limiter_->unhold(*this);
}

// Undoes the mark and counts of cut when the owner declines to go; a hold that cut dropped is not
// given back. The newcomer is already in, so the table may stand above its limit for a while,
// which kEvictionSlack bounds.
void ConnectionSlot::spared() {
  std::lock_guard lock(limiter_->mutex_);
  if (!evicted_) return;
  evicted_ = false;
  --limiter_->evicted_count_;
  auto found = limiter_->per_address_.find(address_);
  if (found != limiter_->per_address_.end() && found->second.evicted > 0) --found->second.evicted;
}

// The caller holds the mutex. A second call does nothing, so a slot that was cut can still be
// released or leave without being counted down twice.
void ConnectionLimiter::unhold(ConnectionSlot& slot) {
  if (slot.hold_ == ConnectionSlot::Hold::kNone) return;
  slot.hold_ = ConnectionSlot::Hold::kNone;
  if (slot.shown_ != PeerShown::proven && anonymous_held_ > 0) --anonymous_held_;
  slot.shown_ = PeerShown::nothing;
  auto found = per_address_.find(slot.address_);
  if (found != per_address_.end() && found->second.held > 0) --found->second.held;
}

// Gives a slot with a place, a refused slot whose connection can still be told why, or null once
// kRefusalsAnswered refused slots are open.
std::unique_ptr<ConnectionSlot> ConnectionLimiter::admit(const std::string& address) {
  std::pair<std::weak_ptr<Evictable>, bool> victim;
  std::unique_ptr<ConnectionSlot> slot;
  {
    std::lock_guard lock(mutex_);
    auto found = per_address_.find(address);
    const AddressCount none;
    const AddressCount& own = found == per_address_.end() ? none : found->second;
    ConnectionSlot* in_the_way = nullptr;
    // Cut connections stay in slots_ until their slots are destroyed, so this bound counts them
    // too. The limits below leave them out: with a limit of 10, 12 open and 2 of them cut count as
    // 10, and one more must make way.
    bool full = slots_.size() >= max_total_ + kEvictionSlack || own.open >= max_per_address_ + kEvictionSlack;
    // An address at its own limit displaces one of its own connections, not another address's.
    if (!full && own.open - own.evicted >= max_per_address_) {
      in_the_way = first_to_make_way(&address);
      full = !in_the_way;
    } else if (!full && slots_.size() - evicted_count_ >= max_total_) {
      in_the_way = first_to_make_way(nullptr);
      if (!in_the_way) in_the_way = greedy_held(address);
      full = !in_the_way;
    }
    if (full) {
      if (refusals_ >= kRefusalsAnswered) return nullptr;
      ++refusals_;
      return std::unique_ptr<ConnectionSlot>(new ConnectionSlot(shared_from_this(), address, /*refused=*/true));
    }
    if (in_the_way) victim = cut(*in_the_way);
    slot.reset(new ConnectionSlot(shared_from_this(), address));
    slot->position_ = slots_.insert(slots_.end(), slot.get());
    ++per_address_[address].open;
  }
  end(victim);
  return slot;
}

// Marks the victim and takes its hold off the counts, but closes nothing: the caller passes the
// result to end after unlocking. Whether it was held is read before unhold clears it.
std::pair<std::weak_ptr<Evictable>, bool> ConnectionLimiter::cut(ConnectionSlot& victim) {
  victim.evicted_ = true;
  ++evicted_count_;
  ++per_address_[victim.address_].evicted;
  const bool held = victim.hold_ != ConnectionSlot::Hold::kNone;
  unhold(victim);
  return {victim.owner_, held};
}

// Call without the mutex: the locked pointer may be the session's last, and destroying it here
// runs leave, which locks the mutex again.
void ConnectionLimiter::end(const std::pair<std::weak_ptr<Evictable>, bool>& victim) {
  auto owner = victim.first.lock();
  if (!owner) return;
  if (victim.second) {
    owner->evict_held();
  } else {
    owner->evict();
  }
}

// No rank means the slot cannot be chosen: it was cut already or is busy. The hold is tested
// before the waiting time, as a held slot's waiting time is 0 and would read as busy.
std::optional<Rank> ConnectionLimiter::rank_of(const ConnectionSlot& slot) const {
  if (slot.evicted_) return std::nullopt;
  Rank rank;
  const std::int64_t now = ConnectionSlot::now_ticks();
  const auto new_for = std::chrono::duration_cast<Clock::duration>(kNewcomerGrace).count();
  if (slot.hold_ != ConnectionSlot::Hold::kNone) {
    rank.since = rank.last_active = at(slot.held_since_);
    if (slot.hold_ == ConnectionSlot::Hold::kUpgraded && !slot.spoke_.load(std::memory_order_relaxed)) {
      // A WebSocket whose peer never sent a message; in its first moment, as
      // idle as of its upgrade.
      rank.standing = now - slot.held_since_ < new_for ? Standing::idle : Standing::unproven;
    } else if (slot.shown_ == PeerShown::proven) {
      rank.standing = Standing::credentialed;
    } else {
      // In use without proof: one the server pushes nothing to holds its
      // place to no one's use, and goes first.
      rank.standing = Standing::anonymous;
      rank.amount = slot.shown_ == PeerShown::pushed ? 0 : 1;
    }
    return rank;
  }
  const std::int64_t since = slot.waiting_since_.load(std::memory_order_acquire);
  if (since == 0) return std::nullopt;  // busy: a request is being handled
  const std::int64_t last_request = slot.last_request_.load(std::memory_order_relaxed);
  if (since == 1) {  // closing anyway
    rank.standing = Standing::unproven;
    return rank;
  }
  if (last_request == 0) {
    // It never carried a whole request; in its first moment, as idle as of
    // its accept: those idle longer make way first.
    rank.standing = now - slot.opened_at_ < new_for ? Standing::idle : Standing::unproven;
    rank.since = rank.last_active = at(slot.opened_at_);
    return rank;
  }
  if (slot.begun_.load(std::memory_order_relaxed)) {
    rank.standing = Standing::anonymous;  // its client is sending its next request
    return rank;
  }
  rank.standing = Standing::idle;
  rank.since = rank.last_active = at(last_request);
  return rank;
}

// Scans the whole table under the caller's lock. On a tie the slot admitted earlier stays first,
// since slots_ is in order of admission.
ConnectionSlot* ConnectionLimiter::first_ranked(Standing at_most,
                                                const std::function<bool(const ConnectionSlot&)>& among) const {
  ConnectionSlot* first = nullptr;
  Rank first_rank;
  for (ConnectionSlot* slot : slots_) {
    if (!among(*slot)) continue;
    auto rank = rank_of(*slot);
    if (!rank || rank->standing > at_most) continue;
    if (!first || makes_way_before(*rank, first_rank)) {
      first = slot;
      first_rank = *rank;
    }
  }
  return first;
}

ConnectionSlot* ConnectionLimiter::first_to_make_way(const std::string* address) const {
  return first_ranked(Standing::idle,
                      [address](const ConnectionSlot& slot) { return !address || slot.address_ == *address; });
}

ConnectionSlot* ConnectionLimiter::greedy_held(const std::string& newcomer) const {
  const auto own = per_address_.find(newcomer);
  const std::size_t newcomer_held = own == per_address_.end() ? 0 : own->second.held;
  // The address other than the newcomer's holding the most held connections.
  const std::string* greediest = nullptr;
  std::size_t most = 0;
  for (const auto& [address, count] : per_address_) {
    if (address != newcomer && count.held > most) {
      greediest = &address;
      most = count.held;
    }
  }
  // The greediest must hold more than greedy_held_ and about twice the newcomer's share. With
  // greedy_held_ at 4 and a newcomer holding 3, an address with 6 qualifies (6 / 2 = 3), one with
  // 5 does not (5 / 2 = 2).
  if (!greediest || most <= greedy_held_ || most / 2 < newcomer_held) return nullptr;
  return first_ranked(Standing::anonymous, [greediest](const ConnectionSlot& slot) {
    return slot.hold_ != ConnectionSlot::Hold::kNone && slot.address_ == *greediest;
  });
}

void ConnectionLimiter::leave(ConnectionSlot& slot) {
  {
    std::lock_guard lock(mutex_);
    // A refused slot was never put in slots_ or the address counts, so it gives back its refusal
    // alone.
    if (slot.refused_) {
      --refusals_;
    } else {
      // Must come before the address entry is erased below, since it lowers that entry's held
      // count. Erasing at zero keeps the map to addresses with open connections.
      unhold(slot);
      slots_.erase(slot.position_);
      if (slot.evicted_) --evicted_count_;
      auto found = per_address_.find(slot.address_);
      if (found != per_address_.end()) {
        if (slot.evicted_) --found->second.evicted;
        if (--found->second.open == 0) per_address_.erase(found);
      }
    }
  }
  // Runs after the lock is dropped, so the callback may call open_connections.
  if (on_leave_) on_leave_();
}

// Includes cut connections that have not ended yet, but not refused ones.
std::size_t ConnectionLimiter::open_connections() const {
  std::lock_guard lock(mutex_);
  return slots_.size();
}

}  // namespace web::detail
