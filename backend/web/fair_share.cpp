/*
 * Shares out a limited amount among holders, counted in total and by address, sender and account,
 * with further limits for holders without a sender. A request to enter or grow goes through
 * decide, which works on copies of the counts and names the holders to shed; the caller then
 * removes those and books the new amount. The counts change together with the holdings through
 * count and uncount, so they stay the sums of what is held. No lock is taken here, so calls that
 * change one object must not overlap with others on it.
 */
#include "web/fair_share.hpp"

#include <algorithm>

namespace web::detail {

namespace {

// `more` fits beside `held` under `limit`, without overflow.
bool room_for(std::uint64_t held, std::uint64_t more, std::uint64_t limit) {
  // With limit 100, 90 held leaves 10, so 20 more does not fit. With 120 held the min leaves 0
  // instead of wrapping, and only 0 more fits.
  return more <= limit - std::min(limit, held);
}

void add(std::unordered_map<std::string, std::uint64_t>& counts, const std::string& key, std::uint64_t amount) {
  // Skipping zero avoids creating an entry that subtract would have no amount to erase by.
  if (amount > 0) counts[key] += amount;
}

void subtract(std::unordered_map<std::string, std::uint64_t>& counts, const std::string& key,
              std::uint64_t amount) {
  auto found = counts.find(key);
  if (found == counts.end()) return;
  found->second -= std::min(found->second, amount);
  // Keys are dropped at zero, so the map does not grow with every address or sender once seen.
  if (found->second == 0) counts.erase(found);
}

}  // namespace

std::uint64_t FairShare::count_of(const std::unordered_map<std::string, std::uint64_t>& counts,
                                  const std::string& key) {
  auto found = counts.find(key);
  return found == counts.end() ? 0 : found->second;
}

// A lower standing goes first, then the larger amount, the longer idle, the older. The id settles
// what is left, so two different holders never tie.
bool makes_way_before(const Rank& a, const Rank& b) {
  if (a.standing != b.standing) return a.standing < b.standing;
  if (a.amount != b.amount) return a.amount > b.amount;
  if (a.last_active != b.last_active) return a.last_active < b.last_active;
  if (a.since != b.since) return a.since < b.since;
  return a.id < b.id;
}

FairShare::Verdict FairShare::enter(Id id, const Party& party, Standing standing, std::uint64_t amount,
                                    Clock::time_point now) {
  leave(id);  // an id is one holder: asking again starts afresh
  // The amount stays at zero here because decide receives it as `more` and adds the two.
  const Holding asker{.party = party, .standing = standing, .since = now, .last_active = now};
  Verdict verdict = decide(id, asker, amount, now, {});
  // After a refusal the id holds nothing, even if it did before the call, since its old holding
  // was removed first.
  if (!verdict.taken) return verdict;
  for (Id shed : verdict.shed) leave(shed);
  take(id, party, standing, amount, now);
  return verdict;
}

// Answers as enter would for a newcomer, but changes nothing: the holders in `gone` are reckoned
// as having left, and those in the verdict's shed list are still held afterwards.
FairShare::Verdict FairShare::consider(const Party& party, Standing standing, std::uint64_t amount,
                                       Clock::time_point now, const std::vector<Id>& gone) const {
  const Holding asker{.party = party, .standing = standing, .since = now, .last_active = now};
  return decide(kNoId, asker, amount, now, gone);
}

// Books the amount without looking at the limits, so the counts can pass them; room_for allows for
// that.
void FairShare::take(Id id, const Party& party, Standing standing, std::uint64_t amount, Clock::time_point now) {
  leave(id);
  Holding holding{.party = party, .standing = standing, .amount = amount, .since = now, .last_active = now};
  // Has to come before the move below, which may leave the party's strings empty.
  count(holding, amount);
  holdings_.emplace(id, std::move(holding));
}

FairShare::Verdict FairShare::grow(Id id, std::uint64_t more, Clock::time_point now) {
  auto found = holdings_.find(id);
  if (found == holdings_.end()) return Verdict{.refusal = Refusal::full};
  // The asker is the existing holding, so its start, progress and present amount weigh in the
  // decision.
  Verdict verdict = decide(id, found->second, more, now, {});
  if (!verdict.taken) return verdict;
  for (Id shed : verdict.shed) leave(shed);
  // The entry is still there, because decide skips the asker's own id when it picks whom to shed.
  found = holdings_.find(id);
  found->second.amount += more;
  count(found->second, more);
  return verdict;
}

void FairShare::give_back(Id id, std::uint64_t amount) {
  auto found = holdings_.find(id);
  if (found == holdings_.end()) return;
  // Giving back more than is held counts as giving back everything. The holding itself stays, with
  // amount zero, until leave.
  amount = std::min(amount, found->second.amount);
  found->second.amount -= amount;
  uncount(found->second, amount);
}

void FairShare::leave(Id id) {
  auto found = holdings_.find(id);
  if (found == holdings_.end()) return;
  // The counts are lowered while the entry still exists, since its party tells which ones to
  // lower.
  uncount(found->second, found->second.amount);
  holdings_.erase(found);
}

void FairShare::set_standing(Id id, Standing standing) {
  auto found = holdings_.find(id);
  if (found == holdings_.end()) return;
  // No count depends on the standing, so nothing else needs to change.
  found->second.standing = standing;
}

// Adds to what standing_now measures against the minimum rate; note_activity moves the idle time
// alone and does not help a slow holder.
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

// Past the grace time a holder whose average rate is too low ranks as unproven. The average runs
// from its start, grace included: at a min_rate of 1000, 20 seconds call for 20000 units, so 15000
// is too slow. The stored standing is untouched, so catching up restores the rank. A min_rate of 0
// turns the check off.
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

Rank FairShare::rank_of(Id id, const Holding& holding, Clock::time_point now) const {
  return Rank{.standing = standing_now(holding, now),
              .amount = holding.amount,
              .last_active = holding.last_active,
              .since = holding.since,
              .id = id};
}

// Picks holders to make way one at a time until `more` fits every count the asker meets, or no
// eligible holder is left. It changes no member, so a refusal needs no undoing.
FairShare::Verdict FairShare::decide(Id id, const Holding& asker, std::uint64_t more, Clock::time_point now,
                                     const std::vector<Id>& gone) const {
  const Party& party = asker.party;
  const bool anonymous = party.sender.empty();
  const bool has_account = !party.account.empty();
  auto is_gone = [&gone](Id other) { return std::find(gone.begin(), gone.end(), other) != gone.end(); };

  // The counts the asker meets, as they would be once the chosen holders
  // (those gone already, then those chosen below) made way.
  std::uint64_t total = total_;
  std::uint64_t anonymous_total = anonymous_;
  std::uint64_t address_all = count_of(per_address_, party.address);
  std::uint64_t address_anonymous = count_of(anonymous_per_address_, party.address);
  std::uint64_t sender_all = anonymous ? 0 : count_of(per_sender_, party.sender);
  std::uint64_t account_all = has_account ? count_of(per_account_, party.account) : 0;
  // What other addresses still hold once the chosen holders made way.
  std::unordered_map<std::string, std::uint64_t> given_up;
  // Subtracts without clamping, so a holder may pass through here just once; `gone` must therefore
  // not repeat an id.
  auto make_way = [&](const Holding& holding) {
    total -= holding.amount;
    if (holding.party.sender.empty()) anonymous_total -= holding.amount;
    if (holding.party.address == party.address) {
      address_all -= holding.amount;
      if (holding.party.sender.empty()) address_anonymous -= holding.amount;
    }
    if (!anonymous && holding.party.sender == party.sender) sender_all -= holding.amount;
    if (has_account && holding.party.account == party.account) account_all -= holding.amount;
    given_up[holding.party.address] += holding.amount;
  };
  for (Id other : gone) {
    // Unknown ids are ignored, and the asker's own holding stays counted even if listed.
    if (auto found = holdings_.find(other); found != holdings_.end() && other != id) make_way(found->second);
  }

  // The asker's own share of its address without credentials: past it, it
  // is the greedy one.
  if (anonymous && !room_for(address_anonymous, more, shares_.anonymous_per_address)) {
    return Verdict{.refusal = Refusal::own_share};
  }
  const std::uint64_t asker_amount = asker.amount + more;
  // A holder past the short size never takes the floor kept for short ones.
  const std::uint64_t anonymous_limit =
      asker_amount > shares_.short_amount ? shares_.anonymous - std::min(shares_.anonymous, shares_.short_floor)
                                          : shares_.anonymous;
  // An amount that would not fit even an empty pool is refused before anyone is considered for
  // shedding.
  if (more > shares_.total || more > shares_.per_address || (anonymous && more > anonymous_limit) ||
      (!anonymous && more > shares_.per_sender) || (has_account && more > shares_.per_account)) {
    return Verdict{.refusal = Refusal::own_share};
  }

  // These tests read the running counts by reference, so each call reflects the holders chosen so
  // far.
  auto total_full = [&] { return !room_for(total, more, shares_.total); };
  auto address_full = [&] { return !room_for(address_all, more, shares_.per_address); };
  auto anonymous_full = [&] { return anonymous && !room_for(anonymous_total, more, anonymous_limit); };
  // The asker's own sender and account: only their own weaker holders (a
  // body too slow for its size) make way there, else the asker is past its share.
  auto sender_full = [&] { return !anonymous && !room_for(sender_all, more, shares_.per_sender); };
  auto account_full = [&] { return has_account && !room_for(account_all, more, shares_.per_account); };

  const Standing asking = standing_now(asker, now);
  // A copy taken before the loop, so shedding at the asker's own address does not shift the
  // comparison in by_greed. It leaves `more` out.
  const std::uint64_t asker_address_held = address_all;
  // A weaker standing makes way and a stronger one does not. Between equals, unproven holders make
  // way regardless of size, others only if larger: an asker reaching 10 displaces a holder of 12
  // but not one of 10, so equals cannot keep displacing each other.
  auto by_standing = [&](const Holding& holding, Standing standing) {
    if (standing == Standing::live) return false;
    if (standing != asking) return standing < asking;
    return standing == Standing::unproven || holding.amount > asker_amount;
  };
  auto still_held_by = [&](const std::string& address) {
    auto given = given_up.find(address);
    return count_of(per_address_, address) - (given == given_up.end() ? 0 : given->second);
  };
  // Lets an address that holds much lose holders that by_standing would spare. Credentialed
  // holders are still spared when the asker ranks below them.
  auto by_greed = [&](const Holding& holding, Standing standing, std::uint64_t address_held) {
    if (shares_.greedy_above == kUnlimited || holding.party.address == party.address) return false;
    if (standing == Standing::live || (standing >= Standing::credentialed && asking < Standing::credentialed)) {
      return false;
    }
    // With greedy_above 50, an address holding 80 yields to an asker whose address holds 40, but
    // not 41. Halving one side avoids the overflow that doubling the other could bring.
    return address_held > shares_.greedy_above && address_held / 2 >= asker_address_held;
  };

  struct Candidate {
    const Holding* holding = nullptr;
    Id id = 0;
    int helps = 0;      // the full pools it frees room in
    bool greed = false;  // it makes way only as its address's greed
    std::uint64_t address_held = 0;
    Rank rank;
  };
  // Whether `a` makes way before `b`: one that frees every full pool first,
  // then one that makes way by its standing, then (of the greedy) one of the
  // address holding the most; then the order of making way.
  auto before = [](const Candidate& a, const Candidate& b) {
    if (a.helps != b.helps) return a.helps > b.helps;
    if (a.greed != b.greed) return !a.greed;
    if (a.greed && a.address_held != b.address_held) return a.address_held > b.address_held;
    return makes_way_before(a.rank, b.rank);
  };

  Verdict verdict;
  std::vector<Id>& chosen = verdict.shed;
  // Each pass picks one more holder, and none twice, so the loop ends. With a total limit of 100,
  // 95 held and 20 asked, shedding 10 leaves 85, still too much, so a second holder is sought.
  while (total_full() || address_full() || anonymous_full() || sender_full() || account_full()) {
    const bool need_total = total_full();
    const bool need_address = address_full();
    const bool need_anonymous = anonymous_full();
    const bool need_own = sender_full() || account_full();
    Candidate best;
    for (const auto& [other_id, holding] : holdings_) {
      // A holder of amount zero would free nothing.
      if (other_id == id || holding.amount == 0) continue;
      const bool same_address = holding.party.address == party.address;
      const bool holding_anonymous = holding.party.sender.empty();
      const bool own = (!anonymous && holding.party.sender == party.sender) ||
                       (has_account && holding.party.account == party.account);
      // When both the total and the address are full, a holder at the asker's address scores 2 and
      // one elsewhere 1, so fewer holders need to be shed.
      const int shared_pools = (need_total ? 1 : 0) + (need_address && same_address ? 1 : 0) +
                               (need_anonymous && holding_anonymous ? 1 : 0);
      const int helps = shared_pools + (need_own && own ? 1 : 0);
      if (helps == 0 || is_gone(other_id) || std::find(chosen.begin(), chosen.end(), other_id) != chosen.end()) {
        continue;
      }
      Candidate candidate{.holding = &holding, .id = other_id, .helps = helps};
      candidate.rank = rank_of(other_id, holding, now);
      if (own) {
        // The asker's own holder makes way only when it shows less of itself.
        if (candidate.rank.standing == Standing::live || candidate.rank.standing >= asking) continue;
      } else if (!by_standing(holding, candidate.rank.standing)) {
        // Measured after earlier choices, so an address stops counting as greedy once enough of
        // its holders were picked.
        candidate.address_held = still_held_by(holding.party.address);
        if (!by_greed(holding, candidate.rank.standing, candidate.address_held)) continue;
        candidate.greed = true;
      }
      // As the comparison ends at the id, the choice does not depend on the map's iteration order.
      if (!best.holding || before(candidate, best)) best = candidate;
    }
    // Returns a fresh verdict, so holders picked in earlier passes are not shed for an asker that
    // is refused anyway.
    if (!best.holding) return Verdict{.refusal = need_own ? Refusal::own_share : Refusal::full};
    chosen.push_back(best.id);
    make_way(*best.holding);
  }
  verdict.taken = true;
  return verdict;
}

// An empty sender is what makes a holding anonymous; the account is counted separately from that.
// uncount has to follow the same branches, or the sums drift away from the holdings.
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
  // Clamped like subtract, so a count stops at zero instead of wrapping to a huge value that would
  // make the pool look full.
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
