// The quick import: a table file becomes weighed-in lifters in two steps. The
// preview reads the file (preparation/competition_import) and stores nothing;
// the commit checks the rows the browser sends back, matches each to a
// lifter already in the meet by name and birth year, plans lot numbers, and
// then creates or updates registrations, competitors and groups in one
// all-or-nothing step. The shared functions take no lock: call them holding
// STATE_IO_LOCK.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/model/records.hpp"

namespace web {
class App;
}

namespace preparation {

struct ImportRow;

// Group size caps of the import.
inline constexpr std::int64_t QUICK_IMPORT_POWERLIFTING_GROUP_CAP = 14;
inline constexpr std::int64_t QUICK_IMPORT_BENCH_ONLY_GROUP_CAP = 20;

// (first-name key, last-name key, birth year): each name trimmed, its white
// space runs made one blank, fully case-folded; the birth year as a whole
// number (a decimal truncated, a text of digits), null when empty or not one.
using QuickImportIdentity = std::tuple<std::string, std::string, std::optional<std::int64_t>>;
QuickImportIdentity quick_import_identity(const nlohmann::ordered_json& first_name,
                                          const nlohmann::ordered_json& last_name,
                                          const nlohmann::ordered_json& birth_year);

// The one competitor (registration) of the row's identity; without a birth
// year in the row, the one of the row's two names whatever its birth year.
// nullptr when there is none or more than one.
core::Competitor* find_quick_import_competitor(const ImportRow& row);
core::Registrant* find_quick_import_registration(const ImportRow& row);

// The row's category as a key of CATEGORIES: kept when it is one, else read
// as a short class code (always a powerlifting class); empty text when it
// resolves to nothing.
std::string resolve_quick_import_category(const ImportRow& row);

// Sets the lift's opener; attempt 1 follows it unless it already has lights
// or was changed at the desk to something else than the old opener.
void apply_imported_opener(core::Competitor& competitor, core::Lift lift, std::optional<double> weight);

// Names, gender, birth year, club, category, lot, official and absent flags
// and equipment of the competitor into its registration.
void sync_quick_registration_from_competitor(core::Registrant& registration, const core::Competitor& competitor);

// The group for a lifter of the discipline ("powerlifting" or "bench_only"):
// an existing group of that name (any, without one) with room, else the
// next free automatic name ("Ryhmä A".."Ryhmä Z", "Ryhmä 27", ...) or the
// next numbered successor of the requested name ("{name} 2", ...); a new
// group's id is appended to `created_ids`.
core::Group& quick_import_group_for_row(std::string_view requested_name, std::string_view discipline,
                                        std::vector<std::string>& created_ids);

// POST "/api/quick_import/preview" and "/api/quick_import/commit" (role admin).
void register_quick_import_routes(web::App& app);

}  // namespace preparation
