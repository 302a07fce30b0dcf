// What the competition is: the category table, the settings form over the
// competition information, the quick start of a new competition on a new
// state file, and the public read of the competition information.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace web {
class App;
}

namespace preparation {

// Whole seconds from a request value the way the settings forms send them:
// a falsy value (missing, null, 0, "", false) gives 0; a whole number as a
// number or as text (blanks around it allowed) is taken; a fractional number
// is cut toward zero; fractional text and anything else give nullopt.
std::optional<std::int64_t> setting_seconds(const nlohmann::ordered_json& value);

// A number from a JSON number or text in decimal notation (blanks around it
// allowed), "nan" and "inf"/"infinity" spellings included; booleans count as
// 1 and 0. Null, other text and containers give nullopt.
std::optional<double> setting_number(const nlohmann::ordered_json& value);

// An ISO 8601 calendar date written YYYY-MM-DD that exists.
bool is_iso_calendar_date(const std::string& text);

// GET "/api/categories", POST "/api/category", DELETE "/api/category/<cid>",
// POST "/api/competition_setup", POST "/api/competition/new",
// GET "/api/competition_info".
void register_competition_setup_routes(web::App& app);

}  // namespace preparation
