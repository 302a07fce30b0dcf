#include "web/body_budget.hpp"

#include <vector>

namespace web::detail {

BodyShare::~BodyShare() { budget_->pool_.hold().remove(id_); }

bool BodyShare::reserve(std::uint64_t bytes) {
  auto pool = budget_->pool_.hold();
  if (!pool.owner(id_)) return false;  // shed already
  auto& room = pool.measure(BodyBudget::kBytes);
  const std::uint64_t held = room.held_by(id_);
  if (bytes <= held) return true;
  return pool.apply(room.grow(id_, bytes - held, FairShare::Clock::now()));
}

std::uint64_t BodyShare::reserved() const { return budget_->pool_.hold().measure(BodyBudget::kBytes).held_by(id_); }

void BodyShare::note_progress(std::uint64_t bytes) {
  const auto now = FairShare::Clock::now();
  auto pool = budget_->pool_.hold();
  // Both measures rank it by its pace: a place too, held by a body too slow for its size, makes way.
  pool.measure(BodyBudget::kPlaces).note_progress(id_, bytes, now);
  pool.measure(BodyBudget::kBytes).note_progress(id_, bytes, now);
}

void BodyShare::complete() {
  auto pool = budget_->pool_.hold();
  pool.measure(BodyBudget::kPlaces).set_standing(id_, Standing::live);
  pool.measure(BodyBudget::kBytes).set_standing(id_, Standing::live);
}

BodyBudget::BodyBudget(Limits limits)
    : pool_({limits.places, limits.bytes}, [](Shed& shed) {
        if (shed) shed();
      }) {}

std::unique_ptr<BodyShare> BodyBudget::admit(const Party& party, Standing standing, std::uint64_t bytes,
                                             Shed on_shed) {
  const FairShare::Id id = pool_.new_id();
  const auto now = FairShare::Clock::now();
  auto pool = pool_.hold();
  auto& places = pool.measure(kPlaces);
  auto& room = pool.measure(kBytes);
  // Both measures decide before either changes: a holder one of them chose
  // is ended only when the other takes the newcomer too (with what the
  // first chose taken as gone).
  FairShare::Verdict place = places.consider(party, standing, 1, now);
  if (!place.taken) return nullptr;
  FairShare::Verdict bytes_verdict = room.consider(party, standing, bytes, now, place.shed);
  if (!bytes_verdict.taken) return nullptr;
  place.shed.insert(place.shed.end(), bytes_verdict.shed.begin(), bytes_verdict.shed.end());
  pool.apply(std::move(place));
  places.take(id, party, standing, 1, now);
  room.take(id, party, standing, bytes, now);
  pool.add(id, std::move(on_shed));
  return std::unique_ptr<BodyShare>(new BodyShare(shared_from_this(), id));
}

std::size_t BodyBudget::count() const { return pool_.hold().owners(); }

std::uint64_t BodyBudget::bytes() const { return pool_.hold().measure(kBytes).held(); }

}  // namespace web::detail
