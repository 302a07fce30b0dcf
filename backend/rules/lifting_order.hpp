// The IPF lifting order and the compensatory rest between rounds. Pure rules:
// the callers pick the lifters of a round and pass what the order reads.
//
// Order: declared weight ascending; at equal weight the lower attempt number;
// then lot number ascending (a lifter without a lot, or with one not above 0,
// after every numbered lot); then last name and first name (trimmed, lower
// case, compared code point by code point); then id. Every list of lifters in
// lifting order (the open lifters of a round, the next-lifter step, the
// warm-up queue) sorts with this one rule, so they never disagree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rules {

// Where a lifter without a usable lot number sorts.
inline constexpr std::int64_t MISSING_LOT_ORDER = 1'000'000'000;

// The lot's place in the order: the lot itself, MISSING_LOT_ORDER when it is
// missing or not above 0.
std::int64_t lot_order_value(std::optional<std::int64_t> lot_no);

// A name as the order compares it: Unicode white space trimmed, lower case.
std::string name_order_text(std::string_view name);

// One lifter's place in a round. The texts are views: the caller keeps the
// records alive while it sorts.
struct LiftingOrderEntry {
  double weight = 0.0;
  int attempt = 1;
  std::optional<std::int64_t> lot_no;
  std::string_view last_name;
  std::string_view first_name;
  std::string_view id;
  std::size_t index = 0;  // the caller's own reference to the lifter (not an order key)
};

// True when `a` lifts before `b`.
bool lifts_before(const LiftingOrderEntry& a, const LiftingOrderEntry& b);

// The positions of the entries in lifting order. Names are read only where
// weight, attempt and lot tie, so a round of numbered lots never lower-cases
// a name.
std::vector<std::size_t> lifting_order(const std::vector<LiftingOrderEntry>& entries);
// The entries themselves put in that order.
void sort_lifting_order(std::vector<LiftingOrderEntry>& entries);

// The position of the lifter who lifts first (0 for an empty list): the same
// order as sort_lifting_order without sorting the rest.
std::size_t first_in_lifting_order(const std::vector<LiftingOrderEntry>& entries);

// The order of one round kept from call to call. A light takes its lifter
// out of the round and changes nothing else, so the order of the others is
// the order already known: entries that are the last sorted entries less
// some (the same keys, in the same relative places) reuse it in one pass;
// anything else is sorted afresh and kept for the next call. The answers
// are those of lifting_order and first_in_lifting_order. Not thread-safe:
// one owner at a time.
class LiftingOrderMemo {
 public:
  std::vector<std::size_t> order(const std::vector<LiftingOrderEntry>& entries);
  // The position of the first to lift (0 for an empty list).
  std::size_t first(const std::vector<LiftingOrderEntry>& entries);
  // Forgets the order kept.
  void clear();

 private:
  // One kept entry: its sort keys, and its texts as places in `texts_`
  // (all of them in one buffer, read in one sweep when the order is reused).
  struct Key {
    double weight = 0.0;
    int attempt = 1;
    std::int64_t lot = 0;
    std::uint32_t id_at = 0;
    std::uint32_t id_size = 0;
    std::uint32_t last_at = 0;
    std::uint32_t last_size = 0;
    std::uint32_t first_at = 0;
    std::uint32_t first_size = 0;
  };
  std::string_view text(std::uint32_t at, std::uint32_t size) const { return {texts_.data() + at, size}; }
  // True when the entries are the kept ones less some; fills place_.
  bool reuse(const std::vector<LiftingOrderEntry>& entries);
  void keep(const std::vector<LiftingOrderEntry>& entries, const std::vector<std::size_t>& order);

  std::string texts_;               // ids and names of keys_, one after another
  std::vector<Key> keys_;           // the entries last sorted, in their given order
  std::vector<std::size_t> order_;  // positions in keys_, in lifting order
  std::vector<std::size_t> place_;  // keys_ position -> position in the entries now, or SIZE_MAX
};

// Compensatory rest before the next round by the number of eligible lifters:
// none for 0, 180 s for 1-3, 120 s for 4, 60 s for 5, none for 6 or more.
int compensatory_rest_seconds(std::size_t eligible_lifters);

// The text that names that rest:
// "IPF/OKPA-tasausaika 2 min ennen kierrosta 2 (4 nostajaa)", or without rest
// "Kierros 2 alkaa ilman tasausaikaa (7 nostajaa)".
std::string compensatory_rest_reason(int next_attempt, std::size_t eligible_lifters, int rest_seconds);

}  // namespace rules
