// Caps on open connections, per socket peer address and in all, and on the
// held connections (WebSockets, long polls) of one address.
#include <algorithm>

#include "web/server_internal.hpp"

namespace web::detail {

std::int64_t ConnectionSlot::now_ticks() {
  // Above 1 (closing) and 0 (busy).
  return std::max<std::int64_t>(2, std::chrono::steady_clock::now().time_since_epoch().count());
}

ConnectionSlot::ConnectionSlot(std::shared_ptr<ConnectionLimiter> limiter, std::string address)
    : limiter_(std::move(limiter)), address_(std::move(address)), waiting_since_(now_ticks()) {}

ConnectionSlot::~ConnectionSlot() {
  if (limiter_) limiter_->leave(*this);
}

void ConnectionSlot::set_owner(std::weak_ptr<Evictable> owner) {
  std::lock_guard lock(limiter_->mutex_);
  owner_ = std::move(owner);
}

bool ConnectionSlot::hold(Hold kind) {
  std::lock_guard lock(limiter_->mutex_);
  if (hold_ == Hold::kNone) {
    auto& count = limiter_->per_address_[address_];
    if (count.held >= limiter_->max_held_per_address_) return false;
    ++count.held;
    held_since_ = now_ticks();
  }
  hold_ = kind;
  waiting_since_.store(0, std::memory_order_release);
  return true;
}

void ConnectionSlot::release_hold() {
  std::lock_guard lock(limiter_->mutex_);
  limiter_->unhold(*this);
}

void ConnectionLimiter::unhold(ConnectionSlot& slot) {
  if (slot.hold_ == ConnectionSlot::Hold::kNone) return;
  slot.hold_ = ConnectionSlot::Hold::kNone;
  auto found = per_address_.find(slot.address_);
  if (found != per_address_.end() && found->second.held > 0) --found->second.held;
}

std::unique_ptr<ConnectionSlot> ConnectionLimiter::admit(const std::string& address) {
  std::weak_ptr<Evictable> victim_owner;
  bool victim_held = false;
  std::unique_ptr<ConnectionSlot> slot;
  {
    std::lock_guard lock(mutex_);
    auto found = per_address_.find(address);
    const AddressCount none;
    const AddressCount& own = found == per_address_.end() ? none : found->second;
    if (slots_.size() >= max_total_ + kEvictionSlack || own.open >= max_per_address_ + kEvictionSlack) return nullptr;
    ConnectionSlot* victim = nullptr;
    if (own.open - own.evicted >= max_per_address_) {
      victim = first_to_make_way(&address);
      if (!victim) return nullptr;
    } else if (slots_.size() - evicted_count_ >= max_total_) {
      victim = first_to_make_way(nullptr);
      if (!victim) victim = greedy_held(address);
      if (!victim) return nullptr;
    }
    if (victim) {
      victim->evicted_ = true;
      ++evicted_count_;
      ++per_address_[victim->address_].evicted;
      victim_owner = victim->owner_;
      victim_held = victim->hold_ != ConnectionSlot::Hold::kNone;
      unhold(*victim);
    }
    slot.reset(new ConnectionSlot(shared_from_this(), address));
    slot->position_ = slots_.insert(slots_.end(), slot.get());
    ++per_address_[address].open;
  }
  if (auto owner = victim_owner.lock()) {
    if (victim_held) {
      owner->evict_held();
    } else {
      owner->evict();
    }
  }
  return slot;
}

ConnectionSlot* ConnectionLimiter::first_to_make_way(const std::string* address) const {
  const std::int64_t now = ConnectionSlot::now_ticks();
  const std::int64_t recent =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(kRecentRequest).count();
  // Of those that carried no request, the one waiting longest; else the one
  // whose last request is oldest, when it is old enough.
  ConnectionSlot* unproven = nullptr;
  std::int64_t unproven_since = 0;
  ConnectionSlot* idle = nullptr;
  std::int64_t idle_since = 0;
  ConnectionSlot* silent = nullptr;  // a WebSocket that never sent a message
  for (ConnectionSlot* slot : slots_) {
    if (slot->evicted_ || (address && slot->address_ != *address)) continue;
    if (slot->hold_ != ConnectionSlot::Hold::kNone) {
      if (slot->hold_ == ConnectionSlot::Hold::kUpgraded && !slot->spoke_.load(std::memory_order_relaxed) &&
          (!silent || slot->held_since_ < silent->held_since_)) {
        silent = slot;
      }
      continue;
    }
    const std::int64_t since = slot->waiting_since_.load(std::memory_order_acquire);
    if (since == 0) continue;  // busy
    const std::int64_t last_request = slot->last_request_.load(std::memory_order_relaxed);
    if (last_request == 0 || since == 1) {  // carried no request, or closing anyway
      if (!unproven || since < unproven_since) {
        unproven = slot;
        unproven_since = since;
      }
    } else if (now - last_request >= recent && (!idle || last_request < idle_since)) {
      idle = slot;
      idle_since = last_request;
    }
  }
  return unproven ? unproven : idle ? idle : silent;
}

ConnectionSlot* ConnectionLimiter::greedy_held(const std::string& newcomer) const {
  const auto own = per_address_.find(newcomer);
  const std::size_t newcomer_held = own == per_address_.end() ? 0 : own->second.held;
  // The address other than the newcomer's holding the most; it makes way when
  // it holds past the bar and no less than the newcomer's own address (so a
  // monitor on one of several flooding addresses is answered too).
  const std::string* greediest = nullptr;
  std::size_t most = 0;
  for (const auto& [address, count] : per_address_) {
    if (address != newcomer && count.held > most) {
      greediest = &address;
      most = count.held;
    }
  }
  if (!greediest || most <= kGreedyHeld || most < newcomer_held) return nullptr;
  ConnectionSlot* oldest = nullptr;
  for (ConnectionSlot* slot : slots_) {
    if (slot->evicted_ || slot->hold_ == ConnectionSlot::Hold::kNone || slot->address_ != *greediest) continue;
    if (!oldest || slot->held_since_ < oldest->held_since_) oldest = slot;
  }
  return oldest;
}

void ConnectionLimiter::leave(ConnectionSlot& slot) {
  {
    std::lock_guard lock(mutex_);
    unhold(slot);
    slots_.erase(slot.position_);
    if (slot.evicted_) --evicted_count_;
    auto found = per_address_.find(slot.address_);
    if (found != per_address_.end()) {
      if (slot.evicted_) --found->second.evicted;
      if (--found->second.open == 0) per_address_.erase(found);
    }
  }
  if (on_leave_) on_leave_();
}

std::size_t ConnectionLimiter::open_connections() const {
  std::lock_guard lock(mutex_);
  return slots_.size();
}

}  // namespace web::detail
