// The planner of the secretary's exceptional edits: add a lifter straight
// onto the roster with confirmed weigh-in data and the attempts already made,
// change the club, group or official flag of up to 200 lifters at once,
// correct one lifter, withdraw one lifter.
//
// Everything here is pure: it takes a competition snapshot (the seven
// sections of core::competition_snapshot) and a request, and answers a changed
// copy or throws InvalidOperation with the Finnish text shown to the user.
// Nothing here reads or changes the live state.
#pragma once

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace preparation::operations {

// A refusal of the secretary's tools: answered 400 with the message as `error`.
class InvalidOperation : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Competitor fields an edit may carry, by treatment.
inline constexpr std::array<std::string_view, 4> TEXT_FIELDS{"first_name", "last_name", "club_name", "category_id"};
inline constexpr std::array<std::string_view, 4> NUMBER_FIELDS{"body_weight", "squat_start", "bench_start",
                                                               "deadlift_start"};
inline constexpr std::array<std::string_view, 5> INTEGER_FIELDS{"lot_no", "birth_year", "squat_rack", "bench_rack",
                                                                "bench_safety"};
inline constexpr std::array<std::string_view, 2> BOOLEAN_FIELDS{"is_official", "bench_handoff"};
inline constexpr std::array<std::string_view, 3> BULK_FIELDS{"group_id", "club_name", "is_official"};
// Fields that decide the lifting order: never changed for the lifter on the platform.
inline constexpr std::array<std::string_view, 5> PLATFORM_PROTECTED_FIELDS{"gender", "lot_no", "body_weight",
                                                                          "category_id", "competition_mode"};
inline constexpr std::array<std::string_view, 4> COMPETITION_MODES{"classic_pl", "equipped_pl", "classic_bp",
                                                                   "equipped_bp"};

inline constexpr std::size_t MAX_TEXT_FIELD_CHARS = 160;
inline constexpr std::size_t MAX_SELECTED_COMPETITORS = 200;
inline constexpr std::size_t MIN_REASON_CHARS = 8;
inline constexpr long long DEFAULT_GROUP_MAX_SIZE = 14;

// True for the 17 fields of an edit (the four tables plus gender and competition_mode).
bool is_editable_field(std::string_view key);

// A number of a request field. With `optional`, null and "" give null. The
// value is read as text with "," taken as "."; unreadable: "<label>: anna
// kelvollinen numero."; not finite, below `minimum` or (with `integer`) not
// whole: "<label>: arvo ei ole sallittu.". Answers a whole number with
// `integer`, else a decimal.
nlohmann::ordered_json number(const nlohmann::ordered_json& value, std::string_view label, double minimum = 0,
                              bool integer = false, bool optional = false);

// Checks and normalises a map of editable fields; answers the cleaned map.
nlohmann::ordered_json clean_fields(const nlohmann::ordered_json& data);

// Checks a planned competitor row against the snapshot (names, gender, mode,
// birth year, body weight, category and its gender, weight limit, age band
// and discipline, and the lot number among the other competitors).
void validate_identity(const nlohmann::ordered_json& row, const nlohmann::ordered_json& state,
                       const std::optional<std::string>& own_id = std::nullopt);

// Puts a planned competitor into a group of the snapshot; with `move` out of
// its other groups first.
void assign_group(nlohmann::ordered_json& state, const nlohmann::ordered_json& row, const std::string& group_id,
                  bool move = false);

// Copies a planned competitor's identity fields to its linked registration.
void sync_registration(nlohmann::ordered_json& state, const nlohmann::ordered_json& row);

// The planned snapshot: a changed deep copy of `state`, which never changes.
nlohmann::ordered_json plan_operation(const nlohmann::ordered_json& state, const nlohmann::ordered_json& payload);

// The calendar year the planner counts ages and birth years by (the
// injectable clock's, UTC).
int current_calendar_year();

}  // namespace preparation::operations
