// The lifting order and the compensatory rest between rounds.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "rules/lifting_order.hpp"

namespace rules_lifting_order_test {

using rules::LiftingOrderEntry;

// Checks who lifts first and how long the rest before a round is. Each table case is turned into
// entries and ordered by the full sort, the search for the first lifter and the pairwise
// comparison, which must agree. A longer scenario then keeps one LiftingOrderMemo through a series
// of changes and compares it with a fresh sort after each. The default names and attempt let a
// case set only the fields it is about, and the ties go on to the next rule.
struct Lifter {
  std::string id;
  double weight;
  std::optional<std::int64_t> lot;
  std::string last = "Virtanen";
  std::string first = "Aino";
  int attempt = 1;
};

std::vector<std::string> order_of(const std::vector<Lifter>& lifters) {
  std::vector<LiftingOrderEntry> entries;
  for (std::size_t i = 0; i < lifters.size(); ++i) {
    const Lifter& l = lifters[i];
    entries.push_back({l.weight, l.attempt, l.lot, l.last, l.first, l.id, i});
  }
  const std::size_t first = rules::first_in_lifting_order(entries);
  // Copies the id before sorting, because first is a position in the unsorted entries and may
  // point to another lifter afterwards.
  const std::string first_id(entries[first].id);
  rules::sort_lifting_order(entries);
  EXPECT_EQ(first_id, entries.front().id) << "the first without sorting";
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.emplace_back(e.id);
  // The pairwise rule agrees with the sort.
  for (std::size_t i = 1; i < entries.size(); ++i) {
    EXPECT_TRUE(rules::lifts_before(entries[i - 1], entries[i])) << entries[i - 1].id << " before " << entries[i].id;
    // The reverse must be false as well: a comparison that held both ways would give the sort no
    // valid order.
    EXPECT_FALSE(rules::lifts_before(entries[i], entries[i - 1])) << entries[i].id << " not before " << entries[i - 1].id;
  }
  return ids;
}

TEST(LiftingOrder, WeightAttemptLotNameAndId) {
  using Ids = std::vector<std::string>;
  struct Case {
    const char* what;
    std::vector<Lifter> lifters;
    Ids expected;
  };
  // The keys apply in the order of the test's name. The second attempt goes before the third
  // although its lot is 9 against 1. Lots 0 and -4 both count as missing and the names are equal,
  // so the id puts neg before zero.
  const Case cases[] = {
      {"lighter first, then lot",
       {{"lot7", 100.0, 7}, {"lot3", 100.0, 3}, {"light", 97.5, std::nullopt}},
       {"light", "lot3", "lot7"}},
      {"a numbered lot before none", {{"none", 100.0, std::nullopt}, {"lot12", 100.0, 12}}, {"lot12", "none"}},
      {"lot 0 or below counts as none", {{"zero", 100.0, 0}, {"neg", 100.0, -4}, {"lot99", 100.0, 99}},
       {"lot99", "neg", "zero"}},
      {"lower attempt first at equal weight",
       {{"third", 120.0, 1, "A", "A", 3}, {"second", 120.0, 9, "A", "A", 2}},
       {"second", "third"}},
      {"no lots: last name, first name, trimmed and any case",
       {{"c", 100.0, std::nullopt, "virtanen", "Eero"},
        {"b", 100.0, std::nullopt, "  Virtanen ", "aino"},
        {"a", 100.0, std::nullopt, "Äijälä", "Onni"},
        {"d", 100.0, std::nullopt, "Laine", "Helmi"}},
       {"d", "b", "c", "a"}},  // code point order puts Ä after the ASCII letters
      {"same names: id", {{"id2", 100.0, std::nullopt}, {"id1", 100.0, std::nullopt}}, {"id1", "id2"}},
      {"same lot and weight: names", {{"x", 90.0, 4, "Mäki"}, {"y", 90.0, 4, "Laine"}}, {"y", "x"}},
  };
  for (const Case& c : cases) EXPECT_EQ(order_of(c.lifters), c.expected) << c.what;
}

TEST(LiftingOrder, LotOrderValue) {
  EXPECT_EQ(rules::lot_order_value(5), 5);
  EXPECT_EQ(rules::lot_order_value(std::nullopt), rules::MISSING_LOT_ORDER);
  EXPECT_EQ(rules::lot_order_value(0), rules::MISSING_LOT_ORDER);
  EXPECT_EQ(rules::lot_order_value(-1), rules::MISSING_LOT_ORDER);
  // Lower-casing must also cover letters outside ASCII, or Äijälä and ÄIJÄLÄ would sort as
  // different names.
  EXPECT_EQ(rules::name_order_text("  ÄIJÄLÄ\t"), "äijälä");
}

// The kept order answers as a fresh sort does through a round: lifters
// leave it one by one, a weight or a name changes, a lifter comes back.
TEST(LiftingOrder, KeptOrderAnswersAsAFreshSort) {
  std::vector<Lifter> lifters;
  const char* last_names[] = {"Virtanen", "virtanen ", "Äijälä", "Laine"};
  for (int i = 0; i < 40; ++i) {
    // 37 and 40 share no factor, so the 40 ids are all different but not in list order: i = 1
    // gives id137. Weights repeat over three values, and lots are missing or shared, so many
    // entries tie and reach the later keys.
    lifters.push_back({"id" + std::to_string(100 + (i * 37) % 40), 100.0 + 2.5 * (i % 3),
                       i % 4 == 0 ? std::optional<std::int64_t>() : std::optional<std::int64_t>(i % 7),
                       last_names[i % 4], i % 2 ? "Aino" : "Eero"});
  }
  std::vector<bool> open(lifters.size(), true);
  // One memo lives through the whole test, so each check starts from the order kept by the one
  // before.
  rules::LiftingOrderMemo memo;
  auto check = [&](const char* what) {
    std::vector<LiftingOrderEntry> entries;
    for (std::size_t i = 0; i < lifters.size(); ++i) {
      const Lifter& l = lifters[i];
      if (open[i]) entries.push_back({l.weight, l.attempt, l.lot, l.last, l.first, l.id, i});
    }
    EXPECT_EQ(memo.order(entries), rules::lifting_order(entries)) << what;
    // An empty round has no first lifter, so only the order is compared then.
    if (!entries.empty()) {
      EXPECT_EQ(memo.first(entries), rules::first_in_lifting_order(entries)) << what;
    }
  };
  check("first sort");
  for (int light = 0; light < 12; ++light) {
    // Steps of 7 modulo 40 give twelve different positions (0, 7, 14, 21, 28, 35, 2, ...), so
    // exactly one lifter leaves per check.
    open[static_cast<std::size_t>(light * 7 % 40)] = false;
    check("a lifter leaves the round");
  }
  // 90 is below the starting weights of 100 to 105, so this lifter must move to the very front.
  lifters[3].weight = 90.0;
  check("a declaration in the round");
  lifters[5].last = "Aaltonen";
  lifters[5].lot = lifters[6].lot;
  check("a name and a lot corrected");
  // Lifter 7 left in the second step of the loop, so an entry missing from the kept order has to
  // be put back in its place.
  open[7] = true;
  check("a decision taken back");
  std::swap(lifters[1], lifters[2]);
  check("the members in another order");
  open.assign(open.size(), false);
  check("the round over");
}

TEST(LiftingOrder, CompensatoryRestByEligibleLifters) {
  // One to three lifters get 3 minutes, and each further lifter takes one minute off until six get
  // none. An empty round gets no rest either.
  const std::pair<std::size_t, int> table[] = {{0, 0}, {1, 180}, {2, 180}, {3, 180}, {4, 120},
                                               {5, 60}, {6, 0},  {7, 0},   {40, 0}};
  for (const auto& [lifters, seconds] : table) EXPECT_EQ(rules::compensatory_rest_seconds(lifters), seconds) << lifters;

  EXPECT_EQ(rules::compensatory_rest_reason(2, 5, 60), "IPF/OKPA-tasausaika 1 min ennen kierrosta 2 (5 nostajaa)");
  EXPECT_EQ(rules::compensatory_rest_reason(3, 3, 180), "IPF/OKPA-tasausaika 3 min ennen kierrosta 3 (3 nostajaa)");
  // Zero seconds gives a sentence of its own instead of a rest of 0 min.
  EXPECT_EQ(rules::compensatory_rest_reason(2, 7, 0), "Kierros 2 alkaa ilman tasausaikaa (7 nostajaa)");
}

}  // namespace rules_lifting_order_test
