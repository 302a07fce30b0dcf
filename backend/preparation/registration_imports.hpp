// Filling the entry list from files without weighing anybody in: a simple
// registration CSV with fixed column names, and the federation's
// competition-form workbook (which also updates existing entries, moves lot
// numbers and can take the meet's details). Both read a lifter's class from a
// short class code such as 93M40.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace web {
class App;
}

namespace preparation {

// The category key of a short class code ("84+N" -> "N_Naiset_999_PL",
// "93M40" -> "M_M40_93_PL", "63N4" -> "N_N40_63_PL"), when CATEGORIES has
// it; nullopt otherwise. Male when `gender` is "male" or the letter is M;
// bench press ("_BP") when the trimmed, upper-cased hint contains "BP".
// Reads CATEGORIES: call it holding STATE_IO_LOCK.
std::optional<std::string> parse_short_category_id(std::string_view code, std::string_view gender,
                                                   std::optional<std::string_view> discipline_hint);

// POST "/api/registrations/import_csv" and "/api/registrations/import_okpa_xls" (role admin).
void register_registration_import_routes(web::App& app);

}  // namespace preparation
