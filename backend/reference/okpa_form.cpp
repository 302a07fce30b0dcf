/*
 * Turns the bytes of a competition form into registration items and a list of skipped rows. The
 * competitor sheet is picked and its header row found first; the heading cells and sheet names
 * then settle the kind of meet, which decides the columns the openers and the group are read from.
 * Each row below the header has its cells read as cleaned text, its name, class code and gender
 * worked out, and the caller's parser asked for the class. A failure of the whole form throws,
 * while a failing row is only listed with its reason. Row and column numbers count from 1.
 */
#include "reference/okpa_form.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "reference/text.hpp"
#include "util/time.hpp"
#include "util/workbook.hpp"

namespace reference {

using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kCompetitorSheet = "Kilpailijat";
constexpr std::size_t kHeaderSearchRows = 16;

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A number cell reads as its decimal text with a point ("1.0" for 1).
std::string number_text(double value) {
  char buffer[64];
  // Whole numbers get one decimal, so 57 becomes "57.0" and class_code has to cut that ending off
  // again. The 0.0 choice keeps a negative zero from printing a minus sign.
  if (value == std::floor(value) && std::fabs(value) < 1e16) {
    std::snprintf(buffer, sizeof buffer, "%.1f", value == 0.0 ? 0.0 : value);
    return buffer;
  }
  // Gives the shortest text that reads back as the same number, such as "82.5", whatever the
  // process's locale.
  auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? std::string(buffer, ptr) : std::string();
}

std::string cell_text(const util::Sheet& sheet, std::size_t row, std::size_t column) {
  const util::Cell& cell = sheet.cell(row, column);
  switch (cell.kind) {
    case util::Cell::Kind::text:
      return clean_text(cell.text);
    case util::Cell::Kind::number:
    case util::Cell::Kind::boolean:
      return number_text(cell.number);
    default:
      return {};
  }
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  // Only a to z change; the bytes of letters such as "ä" pass through, so the texts compared with
  // the result are plain ASCII.
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

std::string without_spaces(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (!ascii_space(c)) out.push_back(c);
  }
  return out;
}

// A decimal number with digits, sign, point and exponent, a decimal comma
// read as a point; words such as "nan" are not numbers.
std::optional<double> form_number(std::string_view text) {
  std::string compact;
  for (char c : text) {
    // Blanks inside a number are dropped, so "1 002,5" is read as 1002.5.
    if (ascii_space(c)) continue;
    compact.push_back(c == ',' ? '.' : c);
  }
  std::string_view s = compact;
  // std::from_chars takes a leading minus but not a leading plus.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  // std::from_chars would accept "inf" and "nan"; this character check turns them away before it
  // runs.
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) return std::nullopt;
  }
  double value = 0.0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole text must be used up: "82.5.1" stops at its second point and gives no number, and
  // "1e999" fails as out of range.
  if (ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(value)) return std::nullopt;
  return value == 0.0 ? 0.0 : value;
}

// Lot and group: the number cut to a whole number, kept when above 0.
Json positive_whole(std::string_view text) {
  const auto number = form_number(text);
  // The bound lies just under the largest 64-bit integer, about 9.22e18, so that the cast below
  // can hold the value. After the cut "3.0" gives 3, while "0.7" gives 0 and therefore null.
  if (!number || *number >= 9.2e18) return nullptr;
  const auto whole = static_cast<std::int64_t>(std::trunc(*number));
  return whole > 0 ? Json(whole) : Json(nullptr);
}

// Body weight and openers: kept when 0 or more.
Json non_negative(std::string_view text) {
  const auto number = form_number(text);
  return number && *number >= 0 ? Json(*number) : Json(nullptr);
}

// "3.5.2025" anywhere in the text -> "2025-05-03"; empty without such a date.
std::string iso_date(std::string_view text) {
  // False beyond the end of the text, so the lookups ahead need no length checks of their own.
  auto digit = [&](std::size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  for (std::size_t start = 0; start < text.size(); ++start) {
    // Two digits are tried before one, so "13.5.2025" gives day 13. For "3.-4.5.2025" the text
    // after "3." is no month, and the search moves on to "4.5.2025", the last day of the range.
    for (std::size_t day_len : {2u, 1u}) {
      std::size_t i = start;
      bool ok = true;
      for (std::size_t k = 0; k < day_len; ++k) ok = ok && digit(i + k);
      if (!ok || i + day_len >= text.size() || text[i + day_len] != '.') continue;
      const std::string_view day = text.substr(i, day_len);
      i += day_len + 1;
      for (std::size_t month_len : {2u, 1u}) {
        std::size_t j = i;
        bool month_ok = true;
        for (std::size_t k = 0; k < month_len; ++k) month_ok = month_ok && digit(j + k);
        if (!month_ok || j + month_len >= text.size() || text[j + month_len] != '.') continue;
        const std::string_view month = text.substr(j, month_len);
        j += month_len + 1;
        if (!(digit(j) && digit(j + 1) && digit(j + 2) && digit(j + 3))) continue;
        std::string out(text.substr(j, 4));
        out += '-';
        if (month.size() == 1) out += '0';
        out += month;
        out += '-';
        if (day.size() == 1) out += '0';
        out += day;
        return out;
      }
    }
  }
  return {};
}

std::string competition_type(const std::string& name, const std::vector<util::Sheet>& sheets) {
  const std::string title = ascii_upper(name);
  // The title decides first: one that names the bench press and not the full meet ends the
  // question. Otherwise a single sheet name holding a marker of the squat or the deadlift makes it
  // a full meet, and without one it counts as bench only.
  if (title.find("PENKKI") != std::string::npos && title.find("VOIMANOSTO") == std::string::npos &&
      title.find("POWERLIFT") == std::string::npos) {
    return "bench_only";
  }
  for (const auto& sheet : sheets) {
    const std::string sheet_name = ascii_upper(sheet.name);
    for (const char* marker : {"JK", "KYYK", "MN", "MAAST", "VETO"}) {
      if (sheet_name.find(marker) != std::string::npos) return "powerlifting";
    }
  }
  return "bench_only";
}

// The class code from the age label and the weight class ("57" and "N18" give "57N18").
std::string class_code(std::string_view age_label, std::string_view weight_class) {
  const std::string age = without_spaces(ascii_upper(age_label));
  std::string weight = without_spaces(ascii_upper(weight_class));
  // An age label alone makes no code; the caller then reports the row as one whose class could not
  // be read.
  if (weight.empty()) return {};
  // A weight class cell holding an M or N already carries its age part, as "57N18" does, and the
  // age label must not be added twice.
  if (weight.find('M') != std::string::npos || weight.find('N') != std::string::npos) return weight;
  std::size_t digits = 0;
  while (digits < weight.size() && weight[digits] >= '0' && weight[digits] <= '9') ++digits;
  // Undoes the decimal of a number cell: "57.0" becomes "57", while "57.5" keeps its fraction.
  if (digits > 0 && digits < weight.size() && weight[digits] == '.' &&
      weight.find_first_not_of('0', digits + 1) == std::string::npos) {
    weight.resize(digits);
  }
  // Leading zeros go from a purely numeric class, "057" giving "57" and "000" giving "0". A class
  // such as "120+" is not all digits and stays as written.
  if (digits > 0 && digits == weight.size()) {
    const std::size_t nonzero = weight.find_first_not_of('0');
    weight = nonzero == std::string::npos ? "0" : weight.substr(nonzero);
  }
  return weight + age;
}

struct NameCell {
  std::string full_name;  // empty: no name
  std::string first_name;
  std::string last_name;
  std::string birth_text;
};

NameCell split_name(std::string_view raw) {
  NameCell out;
  std::string text = clean_text(raw);
  // Slashes at either end are trimmed first, so that a name with nothing after its slash is not
  // split into a name and an empty birth text.
  const std::size_t first = text.find_first_not_of('/');
  const std::size_t last = text.find_last_not_of('/');
  text = first == std::string::npos ? std::string() : clean_text(text.substr(first, last - first + 1));
  if (text.empty()) return out;
  std::string name_part = text;
  // The last slash divides name from birth text: "Etu Toinen Suku/98" gives the full name "Etu
  // Toinen Suku" and the birth text "98".
  if (const std::size_t slash = text.rfind('/'); slash != std::string::npos) {
    name_part = clean_text(text.substr(0, slash));
    out.birth_text = clean_text(text.substr(slash + 1));
  }
  if (name_part.empty()) return out;
  out.full_name = name_part;
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start < name_part.size()) {
    std::size_t space = name_part.find(' ', start);
    if (space == std::string::npos) space = name_part.size();
    if (space > start) words.push_back(name_part.substr(start, space - start));
    start = space + 1;
  }
  // A single word counts as the first name. Otherwise the last word is the last name and all
  // before it the first name, "Etu Toinen" and "Suku".
  if (words.size() == 1) {
    out.first_name = words[0];
  } else {
    for (std::size_t i = 0; i + 1 < words.size(); ++i) out.first_name += (i ? " " : "") + words[i];
    out.last_name = words.back();
  }
  return out;
}

int current_local_year() {
  // The time comes from util::clock() and is turned into local time, so the year changes at local
  // midnight.
  const std::time_t now = std::chrono::system_clock::to_time_t(util::clock().now());
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_year + 1900;
}

}  // namespace

int form_birth_year(std::string_view text, int current_year) {
  std::string digits;
  for (char c : text) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  // Taking the last four digits lets a full date pass: "3.5.1998" has the digits 351998 and gives
  // 1998.
  if (digits.size() >= 4) return std::stoi(digits.substr(digits.size() - 4));
  if (digits.size() == 2) {
    const int yy = std::stoi(digits);
    // With 2025 as the current year, "07" gives 2007 and "98" gives 1998.
    return yy <= current_year % 100 ? 2000 + yy : 1900 + yy;
  }
  return 0;
}

// `category_parser` must hold a callable, as it is called for each row that has a name and a
// gender. Its empty answer skips the row and does not end the reading.
Json parse_okpa_kisalomakkeet_xls(std::string_view file_bytes, const CategoryParser& category_parser) {
  util::WorkbookLimits limits;
  limits.max_columns = 16;  // the form uses A..J
  const util::Workbook workbook = util::read_xls(file_bytes, limits);
  if (workbook.sheets.empty()) throw FormReadError("Kilpailijat-välilehden otsikkoriviä ei löytynyt.");
  // Without a sheet of the expected name the first one is tried. The pointer looks into
  // `workbook`, which has to live until the result is built.
  const util::Sheet* sheet = &workbook.sheets.front();
  for (const auto& candidate : workbook.sheets) {
    if (candidate.name == kCompetitorSheet) {
      sheet = &candidate;
      break;
    }
  }
  // The number of the last stored row, not the count of rows, bounds the loops below.
  const std::size_t last_row = sheet->rows.empty() ? 0 : sheet->rows.back().number;

  std::size_t header_row = 0;
  if (sheet->column_count >= 5) {
    // The first match ends the search. A header further down than row 16 is not looked for, and a
    // sheet under five columns has no club column to read.
    for (std::size_t r = 1; r <= std::min(kHeaderSearchRows, last_row) && header_row == 0; ++r) {
      if (ascii_upper(cell_text(*sheet, r, 1)) == "NRO" &&
          ascii_upper(cell_text(*sheet, r, 4)).find("NIMI") != std::string::npos) {
        header_row = r;
      }
    }
  }
  if (header_row == 0) throw FormReadError("Kilpailijat-välilehden otsikkoriviä ei löytynyt.");

  Json info = Json::object();
  // The meet's details sit in fixed cells, A1 to A4 and F1, wherever the header row was found.
  info["organizer"] = cell_text(*sheet, 1, 1);
  info["name"] = cell_text(*sheet, 2, 1);
  info["location"] = cell_text(*sheet, 3, 1);
  info["raw_date"] = cell_text(*sheet, 4, 1);
  // A date kept as an Excel date number reads "45780.0" here and gives no date.
  info["date"] = iso_date(info["raw_date"].get<std::string>());
  info["weigh_in_time"] = cell_text(*sheet, 1, 6);
  const std::string type = competition_type(info["name"].get<std::string>(), workbook.sheets);
  info["competition_type"] = type;
  const bool bench_only = type == "bench_only";
  const std::string hint = bench_only ? "BP" : "PL";
  // Read once, so that two-digit birth years in one form are all completed against the same year.
  const int year_now = current_local_year();

  Json items = Json::array();
  Json skipped = Json::array();
  auto skip = [&](std::size_t row, std::string reason) {
    skipped.push_back(Json{{"row_index", row}, {"reason", std::move(reason)}});
  };
  for (std::size_t r = header_row + 1; r <= last_row; ++r) {
    const std::string name_text = cell_text(*sheet, r, 4);
    const NameCell name = split_name(name_text);
    const std::string age = cell_text(*sheet, r, 2);
    const std::string club = cell_text(*sheet, r, 5);
    const std::string code = class_code(age, cell_text(*sheet, r, 3));
    // A blank row is passed over without a reason. The lot number, weights and openers are not
    // asked about, so a row with nothing but a number in column A counts as blank.
    if (name.full_name.empty() && age.empty() && code.empty() && club.empty()) continue;
    if (name.full_name.empty()) {
      skip(r, "Nimi puuttuu.");
      continue;
    }
    std::string gender;
    // The first letter of the age label alone tells the gender: N for women, M for men, in either
    // case.
    if (!age.empty() && (age[0] == 'N' || age[0] == 'n')) gender = "female";
    if (!age.empty() && (age[0] == 'M' || age[0] == 'm')) gender = "male";
    if (gender.empty()) {
      skip(r, "Ikäluokasta ei voitu päätellä sukupuolta: " + (age.empty() ? std::string("-") : age));
      continue;
    }
    const std::string category = category_parser(code, gender, hint);
    if (category.empty()) {
      skip(r, "Sarjaa ei voitu tulkita: " + (code.empty() ? std::string("-") : code));
      continue;
    }
    const int birth_year = form_birth_year(name.birth_text, year_now);
    if (birth_year == 0) {
      skip(r, "Syntymävuotta ei voitu tulkita: " + name_text);
      continue;
    }
    const std::string year_text = std::to_string(birth_year);
    Json item = Json::object();
    item["row_index"] = r;
    item["lot_no"] = positive_whole(cell_text(*sheet, r, 1));
    item["group_hint"] = positive_whole(cell_text(*sheet, r, bench_only ? 8 : 10));
    item["first_name"] = name.first_name;
    item["last_name"] = name.last_name;
    item["birth_year"] = birth_year;
    item["birth_year_short"] = year_text.substr(year_text.size() - 2);
    item["full_name"] = name.full_name;
    item["club_name"] = club;
    item["body_weight"] = non_negative(cell_text(*sheet, r, 6));
    item["squat_start"] = bench_only ? Json(nullptr) : non_negative(cell_text(*sheet, r, 7));
    item["bench_start"] = non_negative(cell_text(*sheet, r, bench_only ? 7 : 8));
    item["deadlift_start"] = bench_only ? Json(nullptr) : non_negative(cell_text(*sheet, r, 9));
    item["gender"] = gender;
    item["declared_category_id"] = category;
    item["short_category_code"] = code;
    item["age_label"] = age;
    // This and the equipment are the same for every item; neither is read from the form.
    item["is_official"] = true;
    item["equipment"] = "classic";
    items.push_back(std::move(item));
  }

  Json result = Json::object();
  result["competition_info"] = std::move(info);
  result["sheet_name"] = sheet->name;
  result["sheet_count"] = workbook.sheets.size();
  // The counts are taken before both lists are moved into the result, as a moved-from list no
  // longer tells its size.
  result["importable_count"] = items.size();
  result["skipped_count"] = skipped.size();
  result["items"] = std::move(items);
  result["skipped"] = std::move(skipped);
  return result;
}

}  // namespace reference
