// The federation's competition-form workbook (legacy XLS): its competitor
// sheet becomes registration items with the meet's name, organiser, place,
// date, weigh-in time and kind, and the rows that cannot be taken come back
// with a Finnish reason.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace reference {

// A form whose competitor sheet cannot be read as one.
class FormReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The caller's class-code parser: (class code such as "57N18", "male" or
// "female", "BP" for a bench-only form or "PL") -> class id, or empty text
// when the code names no known class.
using CategoryParser =
    std::function<std::string(std::string_view code, std::string_view gender, std::string_view discipline_hint)>;

// Reads the form from the workbook's bytes. The parse result:
//   {competition_info {organizer, name, location, raw_date, date,
//    weigh_in_time, competition_type}, sheet_name, sheet_count,
//    importable_count, skipped_count, items, skipped}
// with each item {row_index, lot_no, group_hint, first_name, last_name,
// birth_year, birth_year_short, full_name, club_name, body_weight,
// squat_start, bench_start, deadlift_start, gender, declared_category_id,
// short_category_code, age_label, is_official, equipment} (null where the
// form gives nothing usable) and each skipped row {row_index, reason}.
// Throws FormReadError without a header row, util::WorkbookError for a file
// that is no readable XLS workbook.
nlohmann::ordered_json parse_okpa_kisalomakkeet_xls(std::string_view file_bytes,
                                                    const CategoryParser& category_parser);

// Birth year from the text after the slash of a name cell: its digits; four
// or more give the last four, exactly two the year in this century up to
// the current year and in the last century above it; otherwise none (0).
int form_birth_year(std::string_view text, int current_year);

}  // namespace reference
