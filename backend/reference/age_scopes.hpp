// The age scopes of the reference data that a competition's record and
// personal-best lookups cover.
#pragma once

#include <array>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace reference {

inline constexpr std::array<std::string_view, 5> REFERENCE_AGE_SCOPES{"open", "junior", "masters", "subjunior",
                                                                      "all_age_classes"};

// Null, a comma-separated text or a list: the known scopes among the trimmed
// values, without repeats, in their order. Nothing known, or
// "all_age_classes" among them, gives ["all_age_classes"].
nlohmann::ordered_json normalize_reference_age_scopes(const nlohmann::ordered_json& value);

}  // namespace reference
