/*
 * Builds the two category texts of a result bucket by falling back from the formatted short
 * category to the stored name and then the raw id, and takes its mode texts from the ranking rules
 * after the mode has been normalised.
 */
#include "results/category_label.hpp"

#include <nlohmann/json.hpp>

#include "core/model/state.hpp"
#include "results/results_support.hpp"
#include "rules/category_display.hpp"
#include "rules/result_ranking.hpp"

namespace results {

CategoryBucketLabel category_bucket_label(const std::string& category_id, std::string_view competition_mode) {
  CategoryBucketLabel label;
  const std::string compact = rules::format_short_category(category_id);
  label.short_label = compact.empty() ? category_id : compact;
  // Left empty when the formatter has no label, which lets the stored name come before the id;
  // short_label skips that step.
  label.full_name = compact;
  if (label.full_name.empty()) {
    auto category = core::state().CATEGORIES.find(category_id);
    if (category != core::state().CATEGORIES.end()) label.full_name = stored_text(category->second, "name");
  }
  if (label.full_name.empty()) label.full_name = category_id;
  const std::string mode = rules::results_competition_mode(competition_mode);
  label.mode_label = rules::competition_mode_label(mode);
  label.discipline = rules::results_discipline(mode);
  return label;
}

}  // namespace results
