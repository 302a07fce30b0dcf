// The strength-bench variant's pilot rules as pure functions over the
// workspace document's JSON values: the error type, the rule tables, the
// validators of command fields, exact weights, loads and classes, the
// waiting queue, the results ranking and the call and clock operations.
//
// Nothing here reads a clock, a file or a random source: times and new ids
// come from the caller. Weights are decimal texts ("102.5") computed as whole
// milli-kilograms, never as binary floating point.
//
// Every refusal throws BenchError before the caller's value is changed; the
// operations that change a competition do so only after their checks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace strength_bench {

using Json = nlohmann::ordered_json;

// The variant's one refusal: a user message, a machine `code` and an HTTP
// status. A kind of invalid-argument error, so every caller that catches bad
// values catches it too.
class BenchError : public std::invalid_argument {
 public:
  explicit BenchError(std::string message, std::string code = "invalid", int status = 400)
      : std::invalid_argument(message), message_(std::move(message)), code_(std::move(code)), status_(status) {}
  const std::string& message() const { return message_; }
  const std::string& code() const { return code_; }
  int status() const { return status_; }

 private:
  std::string message_;
  std::string code_;
  int status_;
};

void ensure(bool condition, const std::string& message, const std::string& code = "invalid", int status = 400);

// ---- rule tables ----------------------------------------------------------------------

inline constexpr std::array<std::string_view, 8> AGE_CLASSES{"17", "20", "open", "50+", "60+", "70+", "80+", "90+"};
inline constexpr std::int64_t STEP_MILLI = 2500;  // 2.5 kg
inline constexpr std::array<std::string_view, 3> TOP_PAUSE_COMMANDS{"top_pause_start", "top_pause_resume",
                                                                    "top_pause_reset"};
inline constexpr std::array<std::string_view, 4> BENCH_SETUP_FIELDS{"bench_rack", "bench_safety", "bench_blocks_cm",
                                                                    "bench_handoff"};
inline constexpr std::int64_t MAX_SAFE_INTEGER = 9007199254740991;
inline constexpr std::size_t MAX_ATHLETES = 200;
inline constexpr std::int64_t TOP_PAUSE_MS = 5000;
inline constexpr std::string_view RULES_SNAPSHOT = "2026-04-23/pilot-1";

extern const char* const PILOT_NOTICE;
extern const std::array<const char*, 7> PILOT_POLICIES;

// Upper class limits in kg of a discipline ("max", "reps") and gender ("M",
// "F"); empty for anything else.
const std::vector<int>& weight_classes(std::string_view discipline, std::string_view gender);
bool is_discipline(const Json& value);
bool is_top_pause_command(std::string_view command);

// ---- validators ---------------------------------------------------------------------

// A JSON whole number (not a boolean, not 3.0) within [low, high]; else
// "{label} must be an integer between {low} and {high}.".
std::int64_t integer(const Json& value, std::string_view label, std::int64_t low = 0, std::int64_t high = 1000000);
// A weight in milli-kilograms: a text of 1-4 digits with an optional point and
// 1-3 digits, or a JSON whole number; above 0 and at most 1000 kg.
std::int64_t decimal_weight(const Json& value);
// "100.5" for 100500, "100" for 100000.
std::string weight_text(std::int64_t milli);
// Trimmed text of at most `limit` characters without control characters.
std::string text_value(const Json& value, std::string_view label, std::size_t limit = 120, bool empty = false);
// An object holding only `required` and `optional` keys and every required one.
void fields(const Json& payload, std::initializer_list<std::string_view> required,
            std::initializer_list<std::string_view> optional = {});
void fields(const Json& payload, const std::vector<std::string>& required, const std::vector<std::string>& optional);

// ---- loads and classes ------------------------------------------------------------------

std::string repetition_load(std::int64_t bodyweight_milli, std::string_view gender);
std::string maximum_load(const Json& value);
std::vector<std::string> eligible_age_classes(std::string_view discipline, const Json& birth_year,
                                              std::int64_t competition_year);
Json category(const Json& discipline, const Json& gender, const Json& bodyweight, const Json& birth_year,
              std::int64_t competition_year, const Json& age_class);
// The weight class text of a body weight ("83", "+120").
std::string weight_class(std::string_view discipline, std::string_view gender, std::int64_t bodyweight_milli);

// ---- records ----------------------------------------------------------------------------

Json empty_workspace();
// The selected competition of the workspace, or nullptr.
Json* selected(Json& workspace);
const Json* selected(const Json& workspace);
Json attempt_slot(const std::string& load, std::string_view origin = "declared");
Json ready_top_pause(std::int64_t generation = 0);
Json _bench_setup(const Json& payload);
Json _athlete_data(const Json& competition, const Json& payload);
Json& _athlete(Json& competition, const Json& id);
const Json& _athlete(const Json& competition, const Json& id);

// ---- queue, results, calls, clocks --------------------------------------------------------

Json queue(const Json& competition);
Json results(const Json& competition);
void _call_next(Json& competition, const std::string& new_id, std::int64_t now_ms);
Json top_pause_view(const Json* clock, std::int64_t now_ms);

struct ActiveSlot {
  Json& call;
  Json& athlete;
  Json& slot;
};
ActiveSlot _active_slot(Json& competition, const Json& payload);

// ---- identifiers --------------------------------------------------------------------------

// Lower-case 8-4-4-4-12 hexadecimal.
bool is_uuid_text(const Json& value);
// The name-based (version 5, SHA-1) UUID of `name` in the namespace `namespace_id`.
std::string uuid5(std::string_view namespace_id, std::string_view name);

// The year of a stored "YYYY-MM-DD" date.
std::int64_t date_year(const Json& date);
// A real calendar date in the form YYYY-MM-DD.
bool is_calendar_date(const Json& value);

}  // namespace strength_bench
