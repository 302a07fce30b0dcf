// Field readers shared by the entry list, weigh-in, rack and competitor
// routes: lots, rack positions and other optional positive whole numbers,
// bench foot blocks, decimals with a decimal comma, the competition mode of a
// lifter and the clean-up of club names. A refused value raises
// ValidationError, which the routes answer as 400 {"error": message}.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

namespace preparation {

// A field value refused with a user text (Finnish, naming the field).
class ValidationError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The trimmed text of the value (null as empty) as a whole number above 0.
// Empty: null, or "{label} ei voi olla tyhjä." when required. Not decimal
// digits with an optional sign (12.0 included): "{label} ei ole kelvollinen
// numero.". Zero or less: "{label} on oltava positiivinen kokonaisluku.".
std::optional<std::int64_t> parse_optional_positive_int(const nlohmann::ordered_json& raw,
                                                        std::string_view field_label, bool required = false);

// 0, 5, 10, 15 or 20; empty text gives 0. Not a whole number: "{label} ei ole
// kelvollinen kokonaisluku."; another number: "{label} voi olla vain 0, 5,
// 10, 15 tai 20 cm.".
std::int64_t parse_bench_blocks_cm(const nlohmann::ordered_json& raw,
                                   std::string_view field_label = "Jalkakorokkeet");

// "classic_pl", "equipped_pl", "classic_bp" or "equipped_bp": bench-only when
// the category id ends with "_BP" (exactly), equipped when the equipment,
// trimmed and lower-cased, is "equipped".
std::string competition_mode_from_context(std::string_view category_id, std::string_view equipment);

// "equipped" when the text, trimmed and lower-cased, is "equipped", else "classic".
std::string normalized_equipment(const nlohmann::ordered_json& raw);

// A whole number from JSON: an integer as it is, a decimal number cut toward
// zero (only when `truncate_decimals`), a text of decimal digits with an
// optional sign and blanks around it. Null, booleans, decimal texts, values
// out of range and anything else give nullopt.
std::optional<std::int64_t> whole_number_from_json(const nlohmann::ordered_json& raw, bool truncate_decimals = true);

// A finite decimal from a JSON number or from a text with a decimal point or
// comma (blanks around it allowed); nullopt for anything else.
std::optional<double> decimal_from_json(const nlohmann::ordered_json& raw);

// A club name as stored, the one resolver of every typed or imported club
// name: the value as text, every run of white space (no-break spaces
// included) turned into one blank, trimmed; empty for null. A name the club
// register knows (by its short or full name, case and punctuation aside,
// inactive clubs too) becomes the club's short name, so one club never
// splits into several spellings; any other name stays as typed.
std::string normalize_club_name(const nlohmann::ordered_json& value);

// While one lives on this thread, normalize_club_name asks the register once
// per distinct text: a bulk import of hundreds of rows then costs one look-up
// per club, not per row (each look-up opens the register's database). The
// imports hold one over their rows; the answers are the same as without it.
class ClubNameBatch {
 public:
  ClubNameBatch();
  ~ClubNameBatch();
  ClubNameBatch(const ClubNameBatch&) = delete;
  ClubNameBatch& operator=(const ClubNameBatch&) = delete;

 private:
  friend std::string normalize_club_name(const nlohmann::ordered_json& value);
  std::unordered_map<std::string, std::string> resolved_;
  ClubNameBatch* outer_;
};

}  // namespace preparation
