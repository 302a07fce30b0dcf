// The IPF age class of a lifter from the birth year: sub-junior (14-18),
// junior (19-23), open, masters 40/50/60/70, by the calendar year. Pure
// rules; only infer_age_class reads the clock (util::clock) for the year.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace rules {

// The class label of a lifter of that gender ("male" or "female", trimmed,
// any case) born in `birth_year`, in `current_year`: "M18", "N23", "Miehet",
// "Naiset", "M40".."M70", "N40".."N70"; nullopt for an age outside 14..120
// or another gender.
std::optional<std::string> age_class_for_year(std::string_view gender, int birth_year, int current_year);

// The birth year is the first four digits in a row of the text; the age is
// the current UTC year minus it. (class, year); (null, null) without a year;
// (null, year) for an age outside 14..120 or a gender other than "male" or
// "female".
std::pair<std::optional<std::string>, std::optional<int>> infer_age_class(std::string_view gender,
                                                                          std::string_view birth_date);

}  // namespace rules
