#include "web/fair_share.hpp"

#include <algorithm>
#include <unordered_set>

namespace web::detail {

namespace {

// `more` fits beside `held` under `limit`, without overflow.
bool room_for(std::uint64_t held, std::uint64_t more, std::uint64_t limit) {
  return more <= limit - std::min(limit, held);
}

void add(std::unordered_map<std::string, std::uint64_t>& counts, const std::string& key, std::uint64_t amount) {
  if (amount > 0) counts[key] += amount;
}

void subtract(std::unordered_map<std::string, std::uint64_t>& counts, const std::string& key,
              std::uint64_t amount) {
  auto found = counts.find(key);
  if (found == counts.end()) return;
  found->second -= std::min(found->second, amount);
  if (found->second == 0) counts.erase(found);
}

}  // namespace

std::uint64_t FairShare::count_of(const std::unordered_map<std::string, std::uint64_t>& counts,
                                  const std::string& key) {
  auto found = counts.find(key);
  return found == counts.end() ? 0 : found->second;
}

FairShare::Verdict FairShare::enter(Id id, const Party& party, Standing standing, std::uint64_t amount,
                                    Clock::time_point now) {
  leave(id);  // an id is one holder: asking again starts afresh
  Holding asker{.party = party, .standing = standing, .since = now, .last_active = now};
  Verdict verdict = ask(id, asker, amount, now);
  if (!verdict.taken) return verdict;
  asker.amount = amount;
  count(asker, amount);
  holdings_.emplace(id, std::move(asker));
  return verdict;
}

FairShare::Verdict FairShare::grow(Id id, std::uint64_t more, Clock::time_point now) {
  auto found = holdings_.find(id);
  if (found == holdings_.end()) return Verdict{.refusal = Refusal::full};
  Verdict verdict = ask(id, found->second, more, now);
  if (!verdict.taken) return verdict;
  found->second.amount += more;
  count(found->second, more);
  return verdict;
}

void FairShare::give_back(Id id, std::uint64_t amount) {
  auto found = holdings_.find(id);
  if (found == holdings_.end()) return;
  amount = std::min(amount, found->second.amount);
  found->second.amount -= amount;
  uncount(found->second, amount);
}

void FairShare::leave(Id id) {
  auto found = holdings_.find(id);
  if (found == holdings_.end()) return;
  uncount(found->second, found->second.amount);
  holdings_.erase(found);
}

void FairShare::set_standing(Id id, Standing standing) {
  auto found = holdings_.find(id);
  if (found == holdings_.end()) return;
  found->second.standing = standing;
}

void FairShare::note_progress(Id id, std::uint64_t units, Clock::time_point now) {
  auto found = holdings_.find(id);
  if (found == holdings_.end()) return;
  found->second.progress += units;
  found->second.last_active = now;
}

void FairShare::note_activity(Id id, Clock::time_point now) {
  auto found = holdings_.find(id);
  if (found != holdings_.end()) found->second.last_active = now;
}

std::uint64_t FairShare::held_by(Id id) const {
  auto found = holdings_.find(id);
  return found == holdings_.end() ? 0 : found->second.amount;
}

Standing FairShare::standing_now(const Holding& holding, Clock::time_point now) const {
  if (holding.standing == Standing::live || shares_.min_rate == 0) return holding.standing;
  const auto elapsed = now - holding.since;
  if (elapsed <= shares_.grace) return holding.standing;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  if (static_cast<double>(holding.progress) < seconds * static_cast<double>(shares_.min_rate)) {
    return Standing::unproven;
  }
  return holding.standing;
}

bool FairShare::makes_way_before(const Holding& holding, const Holding& other, Clock::time_point now) const {
  const Standing mine = standing_now(holding, now);
  const Standing theirs = standing_now(other, now);
  if (mine != theirs) return mine < theirs;
  if (holding.amount != other.amount) return holding.amount > other.amount;
  if (holding.last_active != other.last_active) return holding.last_active < other.last_active;
  return holding.since < other.since;
}

FairShare::Verdict FairShare::ask(Id id, const Holding& asker, std::uint64_t more, Clock::time_point now) {
  const Party& party = asker.party;
  const bool anonymous = party.sender.empty();

  // The asker's own shares: past one, it is the greedy one.
  const bool own_share_fits =
      (anonymous ? room_for(count_of(anonymous_per_address_, party.address), more, shares_.anonymous_per_address)
                 : room_for(count_of(per_sender_, party.sender), more, shares_.per_sender)) &&
      (party.account.empty() || room_for(count_of(per_account_, party.account), more, shares_.per_account));
  if (!own_share_fits) return Verdict{.refusal = Refusal::own_share};
  if (more > shares_.total || more > shares_.per_address || (anonymous && more > shares_.anonymous)) {
    return Verdict{.refusal = Refusal::own_share};
  }

  // The pools it draws on, as they would be once the chosen holders made way.
  Tally tally{.total = total_,
              .anonymous = anonymous_,
              .address_all = count_of(per_address_, party.address),
              .address_anonymous = count_of(anonymous_per_address_, party.address)};
  auto total_full = [&] { return !room_for(tally.total, more, shares_.total); };
  auto address_full = [&] { return !room_for(tally.address_all, more, shares_.per_address); };
  auto anonymous_full = [&] { return anonymous && !room_for(tally.anonymous, more, shares_.anonymous); };

  const Standing asking = standing_now(asker, now);
  const std::uint64_t asker_amount = asker.amount + more;
  auto may_make_way = [&](const Holding& holding) {
    const Standing standing = standing_now(holding, now);
    if (standing == Standing::live) return false;
    if (standing != asking) return standing < asking;
    return standing == Standing::unproven || holding.amount > asker_amount;
  };

  Verdict verdict;
  std::unordered_set<Id> chosen;
  while (total_full() || address_full() || anonymous_full()) {
    const bool need_total = total_full();
    const bool need_address = address_full();
    const bool need_anonymous = anonymous_full();
    const Holding* best = nullptr;
    Id best_id = 0;
    for (const auto& [other_id, holding] : holdings_) {
      if (other_id == id || holding.amount == 0 || chosen.contains(other_id)) continue;
      const bool same_address = holding.party.address == party.address;
      const bool helps = need_total || (need_address && same_address) ||
                         (need_anonymous && holding.party.sender.empty());
      if (!helps || !may_make_way(holding)) continue;
      if (!best || makes_way_before(holding, *best, now)) {
        best = &holding;
        best_id = other_id;
      }
    }
    if (!best) return Verdict{.refusal = Refusal::full};
    chosen.insert(best_id);
    verdict.shed.push_back(best_id);
    tally.total -= best->amount;
    if (best->party.sender.empty()) tally.anonymous -= best->amount;
    if (best->party.address == party.address) {
      tally.address_all -= best->amount;
      if (best->party.sender.empty()) tally.address_anonymous -= best->amount;
    }
  }
  for (Id shed : verdict.shed) leave(shed);
  verdict.taken = true;
  return verdict;
}

void FairShare::count(const Holding& holding, std::uint64_t amount) {
  total_ += amount;
  add(per_address_, holding.party.address, amount);
  if (holding.party.sender.empty()) {
    anonymous_ += amount;
    add(anonymous_per_address_, holding.party.address, amount);
  } else {
    add(per_sender_, holding.party.sender, amount);
  }
  if (!holding.party.account.empty()) add(per_account_, holding.party.account, amount);
}

void FairShare::uncount(const Holding& holding, std::uint64_t amount) {
  total_ -= std::min(total_, amount);
  subtract(per_address_, holding.party.address, amount);
  if (holding.party.sender.empty()) {
    anonymous_ -= std::min(anonymous_, amount);
    subtract(anonymous_per_address_, holding.party.address, amount);
  } else {
    subtract(per_sender_, holding.party.sender, amount);
  }
  if (!holding.party.account.empty()) subtract(per_account_, holding.party.account, amount);
}

}  // namespace web::detail
