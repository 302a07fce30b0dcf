#include "web/body_budget.hpp"

#include <vector>

namespace web::detail {

BodyShare::~BodyShare() {
  std::lock_guard lock(budget_->mutex_);
  budget_->places_.leave(id_);
  budget_->bytes_.leave(id_);
  budget_->holders_.erase(id_);
}

bool BodyShare::reserve(std::uint64_t bytes) {
  std::vector<BodyBudget::Shed> ends;
  {
    std::lock_guard lock(budget_->mutex_);
    if (!budget_->holders_.contains(id_)) return false;  // shed already
    const std::uint64_t held = budget_->bytes_.held_by(id_);
    if (bytes <= held) return true;
    auto verdict = budget_->bytes_.grow(id_, bytes - held, FairShare::Clock::now());
    if (!verdict.taken) return false;
    ends = budget_->drop(verdict.shed);
  }
  BodyBudget::end(ends);
  return true;
}

std::uint64_t BodyShare::reserved() const {
  std::lock_guard lock(budget_->mutex_);
  return budget_->bytes_.held_by(id_);
}

void BodyShare::note_progress(std::uint64_t bytes) {
  std::lock_guard lock(budget_->mutex_);
  budget_->bytes_.note_progress(id_, bytes, FairShare::Clock::now());
}

bool BodyShare::shed() const {
  std::lock_guard lock(budget_->mutex_);
  return !budget_->holders_.contains(id_);
}

void BodyShare::complete() {
  std::lock_guard lock(budget_->mutex_);
  budget_->places_.set_standing(id_, Standing::live);
  budget_->bytes_.set_standing(id_, Standing::live);
}

std::unique_ptr<BodyShare> BodyBudget::admit(const Party& party, Standing standing, std::uint64_t bytes,
                                             Shed on_shed) {
  std::vector<Shed> ends;
  std::unique_ptr<BodyShare> share;
  {
    std::lock_guard lock(mutex_);
    const FairShare::Id id = next_id_++;
    const auto now = FairShare::Clock::now();
    auto place = places_.enter(id, party, standing, 1, now);
    if (!place.taken) return nullptr;
    // Holders the place pool chose are out of its counts already: they are
    // ended even when the bytes then find no room.
    ends = drop(place.shed);
    auto room = bytes_.enter(id, party, standing, bytes, now);
    if (!room.taken) {
      places_.leave(id);
    } else {
      auto more = drop(room.shed);
      ends.insert(ends.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
      holders_.emplace(id, std::move(on_shed));
      share.reset(new BodyShare(shared_from_this(), id));
    }
  }
  end(ends);
  return share;
}

std::vector<BodyBudget::Shed> BodyBudget::drop(const std::vector<FairShare::Id>& ids) {
  std::vector<Shed> ends;
  for (FairShare::Id id : ids) {
    places_.leave(id);
    bytes_.leave(id);
    auto found = holders_.find(id);
    if (found == holders_.end()) continue;
    if (found->second) ends.push_back(std::move(found->second));
    holders_.erase(found);
  }
  return ends;
}

void BodyBudget::end(std::vector<Shed>& ends) {
  for (auto& shed : ends) {
    try {
      shed();
    } catch (...) {
      // Ending one holder must not keep the others from ending.
    }
  }
}

std::size_t BodyBudget::count() const {
  std::lock_guard lock(mutex_);
  return holders_.size();
}

std::uint64_t BodyBudget::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_.held();
}

}  // namespace web::detail
