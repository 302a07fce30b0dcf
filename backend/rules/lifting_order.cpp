#include "rules/lifting_order.hpp"

#include <algorithm>
#include <tuple>

#include "util/text.hpp"

namespace rules {

namespace {

// The keys before the names; -1, 0 or 1.
int compare_primary(const LiftingOrderEntry& a, const LiftingOrderEntry& b) {
  if (a.weight != b.weight) return a.weight < b.weight ? -1 : 1;
  if (a.attempt != b.attempt) return a.attempt < b.attempt ? -1 : 1;
  const std::int64_t lot_a = lot_order_value(a.lot_no);
  const std::int64_t lot_b = lot_order_value(b.lot_no);
  if (lot_a != lot_b) return lot_a < lot_b ? -1 : 1;
  return 0;
}

struct NameKeys {
  std::string last;
  std::string first;
};

}  // namespace

std::int64_t lot_order_value(std::optional<std::int64_t> lot_no) {
  return lot_no && *lot_no > 0 ? *lot_no : MISSING_LOT_ORDER;
}

std::string name_order_text(std::string_view name) { return util::unicode_lower(util::trim_text(name)); }

bool lifts_before(const LiftingOrderEntry& a, const LiftingOrderEntry& b) {
  if (const int primary = compare_primary(a, b); primary != 0) return primary < 0;
  const std::string last_a = name_order_text(a.last_name);
  const std::string last_b = name_order_text(b.last_name);
  if (last_a != last_b) return last_a < last_b;
  const std::string first_a = name_order_text(a.first_name);
  const std::string first_b = name_order_text(b.first_name);
  if (first_a != first_b) return first_a < first_b;
  return a.id < b.id;
}

void sort_lifting_order(std::vector<LiftingOrderEntry>& entries) {
  std::sort(entries.begin(), entries.end(),
            [](const LiftingOrderEntry& a, const LiftingOrderEntry& b) { return compare_primary(a, b) < 0; });
  // Runs that tie on weight, attempt and lot go by name and id, with each
  // name lower-cased once.
  auto run_start = entries.begin();
  while (run_start != entries.end()) {
    auto run_end = std::find_if(run_start + 1, entries.end(),
                                [&](const LiftingOrderEntry& e) { return compare_primary(*run_start, e) != 0; });
    if (run_end - run_start > 1) {
      std::vector<std::pair<NameKeys, LiftingOrderEntry>> run;
      run.reserve(static_cast<std::size_t>(run_end - run_start));
      for (auto it = run_start; it != run_end; ++it) {
        run.push_back({NameKeys{name_order_text(it->last_name), name_order_text(it->first_name)}, *it});
      }
      std::sort(run.begin(), run.end(), [](const auto& a, const auto& b) {
        return std::tie(a.first.last, a.first.first, a.second.id) < std::tie(b.first.last, b.first.first, b.second.id);
      });
      auto out = run_start;
      for (auto& keyed : run) *out++ = keyed.second;
    }
    run_start = run_end;
  }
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
  return "IPF/OKPA-tasausaika " + std::to_string(rest_seconds / 60) + " min ennen kierrosta " + round + " (" + count +
         " nostajaa)";
}

}  // namespace rules
