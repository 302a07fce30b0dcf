// Caps on open connections, per socket peer address and in all.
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

std::unique_ptr<ConnectionSlot> ConnectionLimiter::admit(const std::string& address) {
  std::weak_ptr<Evictable> victim_owner;
  std::unique_ptr<ConnectionSlot> slot;
  {
    std::lock_guard lock(mutex_);
    auto found = per_address_.find(address);
    std::size_t from_address = found == per_address_.end() ? 0 : found->second;
    std::size_t total = slots_.size();
    if (total >= max_total_ + kEvictionSlack || from_address >= max_per_address_ + kEvictionSlack) return nullptr;
    ConnectionSlot* victim = nullptr;
    if (from_address >= max_per_address_) {
      victim = oldest_waiting(&address);
      if (!victim) return nullptr;
    } else if (total >= max_total_) {
      victim = oldest_waiting(nullptr);
      if (!victim) return nullptr;
    }
    if (victim) {
      victim->evicted_ = true;
      victim_owner = victim->owner_;
    }
    slot.reset(new ConnectionSlot(shared_from_this(), address));
    slot->position_ = slots_.insert(slots_.end(), slot.get());
    ++per_address_[address];
  }
  if (auto owner = victim_owner.lock()) owner->evict();
  return slot;
}

ConnectionSlot* ConnectionLimiter::oldest_waiting(const std::string* address) const {
  ConnectionSlot* oldest = nullptr;
  std::int64_t oldest_since = 0;
  for (ConnectionSlot* slot : slots_) {
    if (slot->evicted_ || (address && slot->address_ != *address)) continue;
    std::int64_t since = slot->waiting_since_.load(std::memory_order_acquire);
    if (since == 0) continue;
    if (!oldest || since < oldest_since) {
      oldest = slot;
      oldest_since = since;
    }
  }
  return oldest;
}

void ConnectionLimiter::leave(ConnectionSlot& slot) {
  std::lock_guard lock(mutex_);
  slots_.erase(slot.position_);
  auto found = per_address_.find(slot.address_);
  if (found != per_address_.end() && --found->second == 0) per_address_.erase(found);
}

std::size_t ConnectionLimiter::open_connections() const {
  std::lock_guard lock(mutex_);
  return slots_.size();
}

}  // namespace web::detail
