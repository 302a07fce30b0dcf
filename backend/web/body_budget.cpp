#include "web/body_budget.hpp"

#include <algorithm>

namespace web::detail {

namespace {

// `more` fits beside `held` under `limit`, without overflow.
bool room_for(std::uint64_t held, std::uint64_t more, std::uint64_t limit) {
  return more <= limit - std::min(limit, held);
}

}  // namespace

BodyShare::~BodyShare() {
  std::lock_guard lock(budget_->mutex_);
  auto& address = budget_->per_address_[address_];
  address.count -= 1;
  address.bytes -= reserved_;
  if (address.count == 0) budget_->per_address_.erase(address_);
  if (!sender_.empty()) {
    auto found = budget_->per_sender_.find(sender_);
    if (found != budget_->per_sender_.end() && --found->second.count == 0) budget_->per_sender_.erase(found);
  }
  budget_->total_.count -= 1;
  budget_->total_.bytes -= reserved_;
}

bool BodyShare::reserve(std::uint64_t bytes) {
  std::lock_guard lock(budget_->mutex_);
  if (bytes <= reserved_) return true;
  const std::uint64_t more = bytes - reserved_;
  auto& address = budget_->per_address_[address_];
  if (!budget_->fits(&address, nullptr, 0, more)) return false;
  address.bytes += more;
  budget_->total_.bytes += more;
  reserved_ = bytes;
  return true;
}

std::uint64_t BodyShare::reserved() const {
  std::lock_guard lock(budget_->mutex_);
  return reserved_;
}

bool BodyBudget::fits(const Held* address, const Held* sender, std::size_t more_count,
                      std::uint64_t more_bytes) const {
  const Held none;
  if (!address) address = &none;
  if (!sender) sender = &none;
  return room_for(total_.count, more_count, limits_.count) &&
         room_for(address->count, more_count, limits_.count_per_address) &&
         room_for(sender->count, more_count, limits_.count_per_sender) &&
         room_for(total_.bytes, more_bytes, limits_.bytes) &&
         room_for(address->bytes, more_bytes, limits_.bytes_per_address);
}

std::unique_ptr<BodyShare> BodyBudget::admit(const std::string& address, const std::string& sender,
                                             std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  auto found_address = per_address_.find(address);
  auto found_sender = sender.empty() ? per_sender_.end() : per_sender_.find(sender);
  if (!fits(found_address == per_address_.end() ? nullptr : &found_address->second,
            found_sender == per_sender_.end() ? nullptr : &found_sender->second, 1, bytes)) {
    return nullptr;
  }
  auto& mine = per_address_[address];
  mine.count += 1;
  mine.bytes += bytes;
  if (!sender.empty()) per_sender_[sender].count += 1;
  total_.count += 1;
  total_.bytes += bytes;
  std::unique_ptr<BodyShare> share(new BodyShare(shared_from_this(), address, sender));
  share->reserved_ = bytes;
  return share;
}

std::size_t BodyBudget::count() const {
  std::lock_guard lock(mutex_);
  return total_.count;
}

std::uint64_t BodyBudget::bytes() const {
  std::lock_guard lock(mutex_);
  return total_.bytes;
}

}  // namespace web::detail
