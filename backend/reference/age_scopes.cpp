/*
 * Turns an age scope value of any JSON type into a usable list: the input is split or converted to
 * texts, the known ones are kept, and the widest scope stands in when none remain, so the result
 * is never empty.
 */
#include "reference/age_scopes.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/records.hpp"

namespace reference {

nlohmann::ordered_json normalize_reference_age_scopes(const nlohmann::ordered_json& value) {
  std::vector<std::string> raw;
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    std::size_t start = 0;
    while (true) {
      const std::size_t comma = text.find(',', start);
      // A text without a comma gives one piece, and "open,,junior" gives an empty middle piece
      // that the known-scope check drops.
      raw.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  } else if (value.is_array()) {
    for (const auto& item : value) raw.push_back(core::value_text(item));
  }
  std::vector<std::string> kept;
  for (const auto& item : raw) {
    const std::string scope = core::trim_text(item);
    const bool known = std::find(REFERENCE_AGE_SCOPES.begin(), REFERENCE_AGE_SCOPES.end(), scope) !=
                       REFERENCE_AGE_SCOPES.end();
    if (known && std::find(kept.begin(), kept.end(), scope) == kept.end()) kept.push_back(scope);
  }
  // "all_age_classes" swallows the narrower scopes: "open,all_age_classes" gives that one entry
  // alone.
  if (kept.empty() || std::find(kept.begin(), kept.end(), "all_age_classes") != kept.end()) {
    return nlohmann::ordered_json::array({"all_age_classes"});
  }
  return nlohmann::ordered_json(kept);
}

}  // namespace reference
