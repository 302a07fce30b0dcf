/*
 * Orders lifters in two stages: small numeric keys are compared first, and only entries that tie
 * on all of them have their names lower-cased and compared, with the id last. The pairwise test,
 * the full sort and the search for the first lifter share the same key builders and comparisons,
 * so a change to the rule belongs there. LiftingOrderMemo sits on top: it tries to match the
 * entries against its own copy of the last sorted ones, and on a miss calls lifting_order and
 * keeps the outcome. The rest functions at the end are independent of the sorting.
 */
#include "rules/lifting_order.hpp"

#include <algorithm>
#include <cstdint>
#include <tuple>

#include "util/text.hpp"

namespace rules {

namespace {

// The keys before the names, packed for sorting.
struct PrimaryKey {
  // Must not be NaN, which would break the strict ordering std::sort requires.
  double weight;
  int attempt;
  std::int64_t lot;
  std::size_t position;  // in the caller's vector
};

PrimaryKey primary_key(const LiftingOrderEntry& e, std::size_t position) {
  return {e.weight, e.attempt, lot_order_value(e.lot_no), position};
}

// Has to agree with primary_before: two keys are the same exactly when neither comes before the
// other. Lots are compared after lot_order_value, so a missing lot, 0 and -3 all tie.
bool same_primary(const PrimaryKey& a, const PrimaryKey& b) {
  return a.weight == b.weight && a.attempt == b.attempt && a.lot == b.lot;
}

// The first differing field decides: (100, 2, lot 7) comes before (100, 3, lot 1).
bool primary_before(const PrimaryKey& a, const PrimaryKey& b) {
  return std::tie(a.weight, a.attempt, a.lot) < std::tie(b.weight, b.attempt, b.lot);
}

// Last name and first name as one text: the last name, a NUL, the first
// name. NUL sorts before every other byte, so comparing these texts compares
// last names first and first names after, as a pair would.
struct NamedKey {
  std::string names;
  // Still points into the caller's text, so a slot kept in Scratch must be refilled before it is
  // read in a later call.
  std::string_view id;
  std::size_t position;
};

void fill_named_key(NamedKey& key, const LiftingOrderEntry& e, std::size_t position) {
  key.names = name_order_text(e.last_name);
  // Keeps a short last name ahead of a longer one that begins with it: "aho" + "ville" sorts
  // before "ahola" + "aki". Without the NUL, "ahoville" would land after "aholaaki".
  key.names.push_back('\0');
  key.names += name_order_text(e.first_name);
  key.id = e.id;
  key.position = position;
}

bool named_before(const NamedKey& a, const NamedKey& b) {
  // std::string compares bytes as unsigned, which for UTF-8 is code point order, so "ä" comes
  // after "z".
  if (const int order = a.names.compare(b.names); order != 0) return order < 0;
  return a.id < b.id;
}

bool plain_ascii_edge(char c) {
  // Plain char may be signed, so the cast is needed for the range test. Bytes from 0x80 up can
  // belong to non-ASCII white space and must take the full trim.
  const auto byte = static_cast<unsigned char>(c);
  return byte > ' ' && byte < 0x80;
}

// Working memory kept between calls: the order is rebuilt after every light,
// and fresh buffers of a large round cost more than the sort itself.
struct Scratch {
  std::vector<PrimaryKey> keys;
  std::vector<NamedKey> named;
};
Scratch& scratch() {
  // One set of buffers per thread, so concurrent sorts don't collide. The memory stays allocated
  // until the thread ends.
  thread_local Scratch buffers;
  return buffers;
}

}  // namespace

std::int64_t lot_order_value(std::optional<std::int64_t> lot_no) {
  // Numbered lots come first only while they are below MISSING_LOT_ORDER.
  return lot_no && *lot_no > 0 ? *lot_no : MISSING_LOT_ORDER;
}

std::string name_order_text(std::string_view name) {
  // Most names need no trimming; only they skip the Unicode trim.
  if (!name.empty() && plain_ascii_edge(name.front()) && plain_ascii_edge(name.back())) {
    return util::unicode_lower(name);
  }
  return util::unicode_lower(util::trim_text(name));
}

bool lifts_before(const LiftingOrderEntry& a, const LiftingOrderEntry& b) {
  // The positions 0 and 1 only fill the field; no comparison reads them.
  const PrimaryKey ka = primary_key(a, 0);
  const PrimaryKey kb = primary_key(b, 1);
  if (!same_primary(ka, kb)) return primary_before(ka, kb);
  NamedKey na;
  NamedKey nb;
  fill_named_key(na, a, 0);
  fill_named_key(nb, b, 1);
  return named_before(na, nb);
}

std::vector<std::size_t> lifting_order(const std::vector<LiftingOrderEntry>& entries) {
  Scratch& buffers = scratch();
  std::vector<PrimaryKey>& keys = buffers.keys;
  // Clearing keeps the capacity, so a round no larger than an earlier one allocates nothing here.
  keys.clear();
  for (std::size_t i = 0; i < entries.size(); ++i) keys.push_back(primary_key(entries[i], i));
  // std::sort isn't stable, which does no harm because tied keys are put in order below.
  std::sort(keys.begin(), keys.end(), primary_before);

  std::vector<std::size_t> order;
  order.reserve(entries.size());
  // Runs that tie on weight, attempt and lot go by name and id, each name
  // lower-cased once.
  for (auto run = keys.begin(); run != keys.end();) {
    // For keys (100, 1, 5), (105, 1, none), (105, 1, 0) the first run has one entry and is emitted
    // directly; the second has two and goes on to names.
    auto run_end = run + 1;
    while (run_end != keys.end() && same_primary(*run, *run_end)) ++run_end;
    if (run_end - run == 1) {
      order.push_back(run->position);
    } else {
      std::vector<NamedKey>& named = buffers.named;
      const auto count = static_cast<std::size_t>(run_end - run);
      // The buffer only grows. Slots from count on may hold keys of earlier runs, so the sort
      // below stops at count, not at the end of the vector.
      if (named.size() < count) named.resize(count);
      for (std::size_t k = 0; k < count; ++k) fill_named_key(named[k], entries[run[k].position], run[k].position);
      std::sort(named.begin(), named.begin() + static_cast<std::ptrdiff_t>(count), named_before);
      for (std::size_t k = 0; k < count; ++k) order.push_back(named[k].position);
    }
    run = run_end;
  }
  return order;
}

void sort_lifting_order(std::vector<LiftingOrderEntry>& entries) {
  // A second vector is needed because the positions refer to the old arrangement, which must stay
  // intact until the last copy.
  std::vector<LiftingOrderEntry> sorted;
  sorted.reserve(entries.size());
  for (std::size_t position : lifting_order(entries)) sorted.push_back(entries[position]);
  entries = std::move(sorted);
}

std::size_t first_in_lifting_order(const std::vector<LiftingOrderEntry>& entries) {
  if (entries.empty()) return 0;
  PrimaryKey best = primary_key(entries[0], 0);
  bool tied = false;
  for (std::size_t i = 1; i < entries.size(); ++i) {
    const PrimaryKey key = primary_key(entries[i], i);
    if (primary_before(key, best)) {
      best = key;
      // A strictly better key makes earlier ties irrelevant.
      tied = false;
    } else if (same_primary(key, best)) {
      tied = true;
    }
  }
  if (!tied) return best.position;
  // Only the lifters level with the best reach the names.
  NamedKey first;
  NamedKey candidate;
  bool found = false;
  // best is replaced only by a strictly better key, so it is the earliest entry with that key and
  // nothing before it can tie.
  for (std::size_t i = best.position; i < entries.size(); ++i) {
    if (!same_primary(primary_key(entries[i], i), best)) continue;
    fill_named_key(candidate, entries[i], i);
    if (!found || named_before(candidate, first)) {
      // The swap hands the old strings to candidate, which is overwritten before its next use.
      std::swap(first, candidate);
      found = true;
    }
  }
  return first.position;
}

// Walks both lists once, side by side. With A B C D kept and A C D given, place_ becomes 0, none,
// 1, 2. Entries in another relative order run off the end and miss. After false, place_ may be
// half filled and must not be read.
bool LiftingOrderMemo::reuse(const std::vector<LiftingOrderEntry>& entries) {
  if (keys_.empty() || entries.size() > keys_.size()) return false;
  place_.assign(keys_.size(), SIZE_MAX);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // A large round's texts are not in the caches: ask for them early.
    if (i + 8 < entries.size()) {
      // Only a hint to the processor; it has no effect on the result.
      __builtin_prefetch(entries[i + 8].id.data());
      __builtin_prefetch(entries[i + 8].last_name.data());
    }
    const LiftingOrderEntry& e = entries[i];
    // The kept entries skipped here have left the round.
    while (kept < keys_.size() && text(keys_[kept].id_at, keys_[kept].id_size) != e.id) ++kept;
    if (kept == keys_.size()) return false;
    const Key& key = keys_[kept];
    // Names are compared as given, so a change of letter case alone counts as a miss and costs a
    // fresh sort.
    if (key.weight != e.weight || key.attempt != e.attempt || key.lot != lot_order_value(e.lot_no) ||
        text(key.last_at, key.last_size) != e.last_name || text(key.first_at, key.first_size) != e.first_name) {
      return false;
    }
    // Moving past the matched key stops a repeated id from claiming it twice.
    place_[kept++] = i;
  }
  return true;
}

void LiftingOrderMemo::keep(const std::vector<LiftingOrderEntry>& entries, const std::vector<std::size_t>& order) {
  keys_.resize(entries.size());
  texts_.clear();
  auto add_text = [this](std::string_view text, std::uint32_t& at, std::uint32_t& size) {
    // Offsets stay valid when texts_ reallocates, which views would not. Being 32 bits wide, they
    // require the texts together to stay below 4 GiB.
    at = static_cast<std::uint32_t>(texts_.size());
    size = static_cast<std::uint32_t>(text.size());
    texts_.append(text);
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const LiftingOrderEntry& e = entries[i];
    Key& key = keys_[i];
    key.weight = e.weight;
    key.attempt = e.attempt;
    key.lot = lot_order_value(e.lot_no);
    add_text(e.id, key.id_at, key.id_size);
    add_text(e.last_name, key.last_at, key.last_size);
    add_text(e.first_name, key.first_at, key.first_size);
  }
  order_ = order;
}

std::vector<std::size_t> LiftingOrderMemo::order(const std::vector<LiftingOrderEntry>& entries) {
  // A hit leaves the kept entries untouched, so a lifter who left can return to the same place and
  // still hit. If the kept order is D A C B and B has left A B C D, the answer is 2, 0, 1.
  if (reuse(entries)) {
    std::vector<std::size_t> order;
    order.reserve(entries.size());
    for (std::size_t kept : order_) {
      if (place_[kept] != SIZE_MAX) order.push_back(place_[kept]);
    }
    return order;
  }
  std::vector<std::size_t> order = lifting_order(entries);
  keep(entries, order);
  return order;
}

std::size_t LiftingOrderMemo::first(const std::vector<LiftingOrderEntry>& entries) {
  if (entries.empty()) return 0;
  // A hit returns from inside the loop, since a non-empty list fills at least one place; only a
  // miss reaches the sort.
  if (reuse(entries)) {
    for (std::size_t kept : order_) {
      if (place_[kept] != SIZE_MAX) return place_[kept];
    }
  }
  // Sorted whole, so that the next lights of the round find the order kept.
  std::vector<std::size_t> order = lifting_order(entries);
  keep(entries, order);
  return order.front();
}

void LiftingOrderMemo::clear() {
  // Without keys reuse always fails, so the next call with entries sorts afresh.
  keys_.clear();
  texts_.clear();
  order_.clear();
  place_.clear();
}

int compensatory_rest_seconds(std::size_t eligible_lifters) {
  if (eligible_lifters == 0) return 0;
  if (eligible_lifters <= 3) return 180;
  if (eligible_lifters == 4) return 120;
  if (eligible_lifters == 5) return 60;
  return 0;
}

std::string compensatory_rest_reason(int next_attempt, std::size_t eligible_lifters, int rest_seconds) {
  const std::string count = std::to_string(eligible_lifters);
  const std::string round = std::to_string(next_attempt);
  if (rest_seconds <= 0) return "Kierros " + round + " alkaa ilman tasausaikaa (" + count + " nostajaa)";
  // Whole minutes by integer division: 180 gives 3, and 90 would give 1. The rest is taken as
  // passed and not checked against the number of lifters.
  return "IPF/OKPA-tasausaika " + std::to_string(rest_seconds / 60) + " min ennen kierrosta " + round + " (" + count +
         " nostajaa)";
}

}  // namespace rules
