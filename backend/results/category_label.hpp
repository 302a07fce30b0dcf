// The labels a result bucket shows for a category id and competition mode.
#pragma once

#include <string>
#include <string_view>

namespace results {

struct CategoryBucketLabel {
  std::string short_label;  // the compact class label, or the id when it has none
  std::string full_name;    // the compact label; else the category's stored name; else the id
  std::string mode_label;   // rules::competition_mode_label of the mode
  std::string discipline;   // "bench_only" for a mode ending in "_bp", else "powerlifting"
};

// Reads the category table: the caller holds STATE_IO_LOCK.
CategoryBucketLabel category_bucket_label(const std::string& category_id, std::string_view competition_mode);

}  // namespace results
