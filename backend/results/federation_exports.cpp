// The federation review package: a detached snapshot checked by a whitelist,
// every declared value kept as it was given (nothing re-ranked, recomputed or
// filled in), the reviewer's checklist, and its files built in memory.
#include <hpdf.h>
#include <xlsxwriter.h>
#include <zip.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "results/export_text.hpp"
#include "results/federation_exchange.hpp"
#include "results/protocol.hpp"
#include "rules/category_display.hpp"
#include "util/settings.hpp"
#include "util/text.hpp"
#include "util/text_encoding.hpp"

namespace results::federation {
namespace {

// Bounds the result rows and the strength-bench athletes alike. The refusal text in
// normalize_submission_snapshot spells the number out, so the two change together.
constexpr std::size_t kMaxRows = 2000;
constexpr std::size_t kMaxFieldChars = 300;
constexpr const char* kNotComplete = "Snapshot is not marked complete; results may be provisional.";
constexpr const char* kRepsOnlyRb = "Repetition counts are supported for RB only.";
constexpr const char* kPdfCoverage = "PDF core font does not cover this text; use Unicode XLSX/HTML instead.";

// Being noreturn, it lets the callers go on after a check as if the value were proven, for example
// dereferencing an optional right after `if (!sport) refuse(...)`.
[[noreturn]] void refuse(const char* text) { throw FederationExportError(text); }

// Decides two things at once: which fields normalized_row sends through number_rule, and which
// cells SheetWriter::typed writes as numbers. A field added here gets both, so the conversion in
// typed meets only digits with one point or comma.
const std::set<std::string_view>& numeric_fields() {
  static const std::set<std::string_view> fields{"load", "result", "birth_year", "bodyweight", "accepted_reps",
                                                 "rejected_reps"};
  return fields;
}

// A number's text as it is commonly written: integers without decimals,
// floating values in their shortest form with a point ("83.0").
std::string number_text(const Json& value) {
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  const double d = value.get<double>();
  // plain_decimal returns "" for these values, and "" means "not supplied" here. Written as words,
  // they fail the digit check of number_rule instead of passing as a blank.
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  return plain_decimal(d);
}

// The text rule: absent or null gives ""; only text and numbers pass, and
// the text holds at most 300 characters, no control character and no
// surrogate.
std::string text_rule(const Json* value) {
  if (value == nullptr || value->is_null()) return {};
  std::string text;
  if (value->is_string()) {
    text = value->get<std::string>();
  } else if (value->is_number()) {
    text = number_text(*value);
  } else {
    refuse("Snapshot fields must be scalar text or numbers.");
  }
  // The control test works on raw bytes: the bytes of a multi-byte UTF-8 character are 0x80 or
  // higher, so they cannot match. Tabs and line breaks are refused too, which keeps a value on one
  // line in every output.
  bool bad = !util::is_valid_utf8(text);
  for (unsigned char c : text) bad = bad || c < 0x20 || c == 0x7F;
  if (bad || util::utf8_length(text) > kMaxFieldChars) {
    refuse("A snapshot field is too long or contains unsupported characters.");
  }
  return text;
}

// Empty text is not digits; number_rule relies on this to refuse ".5" and "5.", where one side of
// the mark is empty.
bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

enum class Whole { no, yes };

// The number rule: 1-7 digits, optionally a point or comma and 1-6 digits,
// at most 1,000,000, whole where required. The text goes on unchanged.
std::string number_rule(const Json* value, Whole whole, bool birth_year = false) {
  std::string text = text_rule(value);
  // A blank passes even where a whole number or a birth year is asked for. Whether its absence
  // matters is decided by normalized_row, which turns it into a warning.
  if (text.empty()) return text;
  // The first mark splits the text and a comma is a decimal comma: "82,5" gives "82" and "5", and
  // is returned as "82,5". "1,234.5" leaves "234.5" as the fraction, which is not all digits, so
  // it is refused. Without a mark the integer part is the whole text.
  const std::size_t mark = text.find_first_of(".,");
  const std::string_view integer = std::string_view(text).substr(0, mark);
  const std::string_view fraction =
      mark == std::string::npos ? std::string_view() : std::string_view(text).substr(mark + 1);
  if (!is_digits(integer) || integer.size() > 7 || (mark != std::string::npos && (!is_digits(fraction) || fraction.size() > 6))) {
    refuse("Numeric result fields require unsigned finite decimal values.");
  }
  std::string point = text;
  std::replace(point.begin(), point.end(), ',', '.');
  const double number = std::strtod(point.c_str(), nullptr);
  // Zeros after the mark still count as whole, because number_text writes the floating value 12 as
  // "12.0". In a whole field "12.0" passes and "12.5" is refused.
  const bool fractional = std::any_of(fraction.begin(), fraction.end(), [](char c) { return c != '0'; });
  // Seven digits can reach 9999999, so the size needs its own check: "1000000" passes, while
  // "1000000.5" and "1000001" do not.
  if (number > 1'000'000.0 || (whole == Whole::yes && fractional)) {
    refuse("Numeric result field exceeds its range or requires an integer.");
  }
  if (birth_year && (number < 1900.0 || number > 2100.0)) refuse("Birth year requires four digits in the supported range.");
  return text;
}

bool valid_iso_date(std::string_view text) {
  // The length comes first so that the indexes 4 and 7 exist. The digit checks on the next line
  // must precede std::stoi, which throws on text that is not a number.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  if (!is_digits(text.substr(0, 4)) || !is_digits(text.substr(5, 2)) || !is_digits(text.substr(8, 2))) return false;
  const int year = std::stoi(std::string(text.substr(0, 4)));
  const int month = std::stoi(std::string(text.substr(5, 2)));
  const int day = std::stoi(std::string(text.substr(8, 2)));
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2024-02-29 passes, since 2024 divides by 4 and not by 100, giving 28 + 1 days. 1900-02-29
  // fails, since 1900 divides by 100 but not by 400.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= days[month - 1] + (month == 2 && leap ? 1 : 0);
}

// Appends a member to an object built in order from distinct keys (no
// search for an existing key: a package holds some 100,000 values).
void append_member(Json& object, std::string_view key, Json value) {
  // ordered_json keeps its members in a vector, and the cast reaches that vector directly. A key
  // appended twice would be stored twice and a lookup would find the first, so callers pass keys
  // from a fixed list of distinct names.
  auto& members = static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
  members.emplace_back(std::string(key), std::move(value));
}

// A value that is not an object gives nullptr just like an absent key, so a caller may look up
// before it has checked the type. The pointer leads into `object` and can dangle once a member is
// added there, because the members may move.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(std::string(key));
  return found == object.end() ? nullptr : &*found;
}

std::string row_warning(std::size_t index, const std::string& text) {
  return "Row " + std::to_string(index) + ": " + text;
}

// Checks the attempts and copies them in the order given, without sorting or filling gaps;
// attempt_of later finds them by lift and number. An absent or null list gives an empty array,
// which normalized_row reports as a warning for sports other than RB.
Json normalized_attempts(const Json* given, const std::string& sport) {
  Json attempts = Json::array();
  if (given == nullptr || given->is_null()) return attempts;
  // PL has three lifts of three attempts each; the other sports have bench alone.
  const std::size_t limit = sport == "PL" ? 9 : 3;
  if (!given->is_array() || given->size() > limit) refuse("Invalid attempt list or too many attempts.");
  std::set<std::pair<std::string, std::int64_t>> seen;
  for (const Json& attempt : *given) {
    if (!attempt.is_object()) refuse("Attempts must be objects.");
    const Json* lift_value = member(attempt, "lift");
    // An absent or null lift means bench, in PL as well.
    std::string lift = "bench";
    if (lift_value != nullptr && !lift_value->is_null()) {
      if (!lift_value->is_string()) refuse("Invalid lift or attempt number.");
      lift = lift_value->get<std::string>();
    }
    const Json* number = member(attempt, "number");
    // The null test has to precede the reads through `number`. The number must be a JSON integer:
    // 1.0 and "1" are refused like 0 and 4.
    if ((lift != "squat" && lift != "bench" && lift != "deadlift") || number == nullptr ||
        !number->is_number_integer() || number->get<std::int64_t>() < 1 || number->get<std::int64_t>() > 3) {
      refuse("Invalid lift or attempt number.");
    }
    const std::int64_t n = number->get<std::int64_t>();
    // The pair is recorded only when the lift is allowed for the sport. A second bench 1 makes
    // emplace report false, so it is refused rather than overwriting the first.
    if ((sport != "PL" && lift != "bench") || !seen.emplace(lift, n).second) {
      refuse("Duplicate attempt or wrong lift for this sport.");
    }
    const Json* status = member(attempt, "status");
    // An absent or null status falls back to the verdict, but an empty status text stays as it is
    // and later counts as unconfirmed.
    if (status == nullptr || status->is_null()) status = member(attempt, "verdict");
    Json out = Json::object();
    out.get_ref<Json::object_t&>().reserve(6);
    std::string load = number_rule(member(attempt, "load"), Whole::no);
    std::string status_text = text_rule(status);
    std::string accepted = number_rule(member(attempt, "accepted_reps"), Whole::yes);
    std::string rejected = number_rule(member(attempt, "rejected_reps"), Whole::yes);
    if (sport != "RB" && (!accepted.empty() || !rejected.empty())) refuse(kRepsOnlyRb);
    append_member(out, "lift", std::move(lift));
    append_member(out, "number", n);
    append_member(out, "load", std::move(load));
    append_member(out, "status", std::move(status_text));
    append_member(out, "accepted_reps", std::move(accepted));
    append_member(out, "rejected_reps", std::move(rejected));
    attempts.push_back(std::move(out));
  }
  return attempts;
}

// Turns one given row into the fixed result fields plus its attempts. Wrong values refuse the
// whole snapshot, while gaps are only added to the shared warnings list. The index counts from 1
// and is what the reviewer sees as "Row 1".
Json normalized_row(const Json& row, std::size_t index, const std::string& sport, Json& warnings) {
  if (!row.is_object()) refuse("Result rows must be objects.");
  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(RESULT_FIELDS.size() + 1);
  const Json* category = member(row, "category");
  // The category comes either as text or as a record. A record is reduced to its compact label,
  // which then passes the same text rule as a given label, and it can also fill three other fields
  // further down.
  const bool category_record = category != nullptr && category->is_object();
  for (std::string_view field : RESULT_FIELDS) {
    const std::string_view key = field;
    const Json* value = member(row, field);
    if (field == "category" && category_record) {
      const std::string label = rules::compact_category(*category);
      const Json text(label);
      append_member(out, key, text_rule(&text));
    } else if (numeric_fields().contains(field)) {
      // An RB result counts repetitions, so "12.5" is refused there while it passes as kilograms
      // in the other sports.
      const bool whole = field == "birth_year" || field == "accepted_reps" || field == "rejected_reps" ||
                         (field == "result" && sport == "RB");
      append_member(out, key, number_rule(value, whole ? Whole::yes : Whole::no, field == "birth_year"));
    } else {
      append_member(out, key, text_rule(value));
    }
  }
  // A blank sport takes the competition's. An unknown alias gives nullopt, which differs from any
  // code, so it is refused like a real conflict. The reference points at the value that is
  // overwritten next and must not be read after that.
  const std::string& row_sport = out["sport"].get_ref<const std::string&>();
  if (!row_sport.empty() && sport_code(row_sport) != sport) refuse("Result sport conflicts with competition sport.");
  out["sport"] = sport;
  // The unit follows from the sport, whatever the row gave.
  out["result_unit"] = sport == "RB" ? "reps" : "kg";
  // Trimming serves the test alone; the stored name keeps its spaces.
  if (util::trim_text(out["name"].get_ref<const std::string&>()).empty()) refuse("Each result requires a name.");
  if (category_record) {
    // The row's own value wins and the category record fills only blanks. These values go through
    // the text rule as well, so an overlong one still refuses the snapshot.
    for (const char* key : {"gender", "age_class", "weight_class"}) {
      if (out[key].get_ref<const std::string&>().empty()) out[key] = text_rule(member(*category, key));
    }
  }
  for (const char* key : {"birth_year", "category", "bodyweight", "status"}) {
    if (out[key].get_ref<const std::string&>().empty()) {
      warnings.push_back(row_warning(index, std::string("missing ") + key + "; verify before sending."));
    }
  }
  if (out["status"] == "requires_review") {
    warnings.push_back(
        row_warning(index, "result status requires_review; reconcile the source result and attempts before sending."));
  }
  if ((sport == "MB" || sport == "RB") && out["hometown"].get_ref<const std::string&>().empty()) {
    warnings.push_back(row_warning(index, "missing hometown; club is not a substitute."));
  }
  // Checked on the row here and on each attempt in normalized_attempts, with the same refusal
  // text.
  if (sport != "RB" && (!out["accepted_reps"].get_ref<const std::string&>().empty() ||
                        !out["rejected_reps"].get_ref<const std::string&>().empty())) {
    refuse(kRepsOnlyRb);
  }
  // Added after the result fields, which is the one extra member reserved at the top.
  out["attempts"] = normalized_attempts(member(row, "attempts"), sport);
  for (const Json& attempt : out["attempts"]) {
    const std::string& status = attempt["status"].get_ref<const std::string&>();
    if (status.empty() || status == "pending" || status == "unknown") {
      warnings.push_back(row_warning(index, "attempts include unconfirmed or unknown status."));
      // One warning per row is enough, however many attempts are open.
      break;
    }
  }
  // RB is judged by the counts on the row itself, so those are what must not be blank. For the
  // other sports the attempts support the result, and their absence is reported instead.
  if (sport == "RB") {
    for (const char* key : {"load", "accepted_reps", "rejected_reps"}) {
      if (out[key].get_ref<const std::string&>().empty()) {
        warnings.push_back(row_warning(index, std::string("missing ") + key + "; blank is unknown, not zero."));
      }
    }
  } else if (out["attempts"].empty()) {
    warnings.push_back(row_warning(index, "no attempts supplied; result was not reconstructed."));
  }
  return out;
}

// Returns a reference, either into the object or to a static empty string, so the object must
// outlive its use. A value that is not text also gives "": an attempt's number is stored as an
// integer and has to be read separately.
const std::string& text_at(const Json& object, std::string_view key) {
  static const std::string empty;
  const Json* value = member(object, key);
  return value != nullptr && value->is_string() ? value->get_ref<const std::string&>() : empty;
}

// ---- CSV ------------------------------------------------------------------------------

void append_crlf_line(std::string& out, const std::vector<std::string>& fields) {
  // append_delimited_line ends the record with one line feed; exactly that character is removed
  // and replaced by CR LF, so line breaks quoted inside a field are left alone.
  append_delimited_line(out, fields, ',');
  out.pop_back();
  out += "\r\n";
}

// The attempt of (lift, number) of a result, or nullptr.
const Json* attempt_of(const Json& result, std::string_view lift, std::int64_t number) {
  // The lookups by operator[] on a const object need the key to exist. normalized_attempts writes
  // all six keys, so this and the renderers take the normalised review and not a raw snapshot.
  for (const Json& attempt : result["attempts"]) {
    if (attempt["lift"] == lift && attempt["number"] == number) return &attempt;
  }
  return nullptr;
}

// ---- XLSX -----------------------------------------------------------------------------

class TemporaryFolder {
 public:
  // In memory where the system offers a memory-backed folder: the workbook
  // is written and read back at once, and nothing of it should reach a disk.
  TemporaryFolder() {
    std::error_code error;
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm", error) && ::access("/dev/shm", W_OK | X_OK) == 0
            ? std::filesystem::path("/dev/shm")
            : std::filesystem::temp_directory_path();
    std::string pattern = (base / "rakto-federation-XXXXXX").string();
    // mkdtemp replaces the six X in the pattern itself and creates a folder of its own, so two
    // exports running at once do not meet. If it fails, the constructor throws before there is
    // anything to remove.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("temporary folder could not be created");
    path_ = pattern;
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    // The overload with an error code does not throw, which matters in a destructor that may run
    // while another exception is on its way.
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy would remove the folder a second time, while the first owner may still be using it.
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// One sheet written row by row (the workbook keeps nothing in memory), with
// the layout every sheet shares set when it is finished.
class SheetWriter {
 public:
  // The header goes into row 0 and sets the starting widths. It also fixes how many columns
  // finish() lays out, so it must name each cell the rows will hold.
  SheetWriter(lxw_workbook* book, const char* name, const std::vector<std::string>& header, lxw_format* head,
              lxw_format* body, bool review)
      : sheet_(workbook_add_worksheet(book, name)), body_(body), review_(review), widths_(header.size(), 0) {
    if (sheet_ == nullptr) throw std::runtime_error("worksheet could not be added");
    for (lxw_col_t c = 0; c < header.size(); ++c) {
      worksheet_write_string(sheet_, 0, c, header[c].c_str(), head);
      widths_[c] = util::utf8_length(header[c]);
    }
    row_ = 1;
  }

  // A text cell; the text is guarded by the caller.
  void text(const std::string& value) {
    // A blank writes no cell but still moves to the next column; otherwise the values after it
    // would slip under the wrong header.
    if (!value.empty()) worksheet_write_string(sheet_, row_, column_, value.c_str(), body_);
    next(value);
  }
  // The text in `shown` is used for measuring the column width; the cell holds the number.
  void number(double value, const std::string& shown) {
    worksheet_write_number(sheet_, row_, column_, value, body_);
    next(shown);
  }
  // A numeric field as a number (a comma read as a point); anything else as
  // guarded text.
  void typed(std::string_view key, const std::string& value) {
    // A blank numeric field takes the text branch and stays an empty cell; converted, it would
    // read as 0. "82,5" becomes the number 82.5, with the width measured on "82,5".
    if (numeric_fields().contains(key) && !value.empty()) {
      std::string point = value;
      std::replace(point.begin(), point.end(), ',', '.');
      number(std::strtod(point.c_str(), nullptr), value);
    } else {
      text(spreadsheet_safe(value));
    }
  }
  void end_row() {
    // The height belongs to the current row and is set before moving on: in constant-memory mode a
    // row that has been passed can no longer be changed.
    if (review_) worksheet_set_row(sheet_, row_, 45, nullptr);
    ++row_;
    column_ = 0;
  }

  void finish() {
    for (lxw_col_t c = 0; c < widths_.size(); ++c) {
      // Two characters of padding, then limits: a longest text of 3 gives 5 and is raised to 12,
      // one of 50 gives 52 and is cut to 38. The value column of the review sheet has a fixed
      // width for its long sentences.
      double width = static_cast<double>(std::clamp<std::size_t>(widths_[c] + 2, 12, 38));
      if (review_ && c == 1) width = 100;
      worksheet_set_column(sheet_, c, c, width, body_);
    }
    worksheet_freeze_panes(sheet_, 1, 0);
    // row_ already points past the last row, so the filter ends at row_ - 1. With no data rows it
    // covers just the header.
    worksheet_autofilter(sheet_, 0, 0, row_ - 1, static_cast<lxw_col_t>(widths_.size() - 1));
    // One page wide, with as many pages in length as the rows need; the header row repeats on each
    // of them.
    worksheet_fit_to_pages(sheet_, 1, 0);
    worksheet_set_landscape(sheet_);
    worksheet_set_paper(sheet_, 9);
    worksheet_repeat_rows(sheet_, 0, 0);
  }

 private:
  void next(const std::string& shown) {
    // The check keeps a cell beyond the header's columns from writing outside widths_.
    if (column_ < widths_.size()) widths_[column_] = std::max(widths_[column_], util::utf8_length(shown));
    ++column_;
  }

  // The sheet and the format belong to the workbook and go with it, so a SheetWriter must not be
  // used after workbook_close.
  lxw_worksheet* sheet_;
  lxw_format* body_;
  bool review_;
  std::vector<std::size_t> widths_;
  lxw_row_t row_ = 0;
  lxw_col_t column_ = 0;
};

// ---- PDF ------------------------------------------------------------------------------

// UTF-8 text in Windows-1252, nullopt when a character has no place there.
std::optional<std::string> windows_1252(std::string_view text) {
  // In the byte range 0x80 to 0x9F Windows-1252 differs from Latin-1, so these characters need a
  // table. Code points 0x80 to 0x9F themselves are not in it and are reported as having no place.
  static const std::vector<std::pair<std::uint32_t, unsigned char>> specials = {
      {0x20AC, 0x80}, {0x201A, 0x82}, {0x0192, 0x83}, {0x201E, 0x84}, {0x2026, 0x85}, {0x2020, 0x86}, {0x2021, 0x87},
      {0x02C6, 0x88}, {0x2030, 0x89}, {0x0160, 0x8A}, {0x2039, 0x8B}, {0x0152, 0x8C}, {0x017D, 0x8E}, {0x2018, 0x91},
      {0x2019, 0x92}, {0x201C, 0x93}, {0x201D, 0x94}, {0x2022, 0x95}, {0x2013, 0x96}, {0x2014, 0x97}, {0x02DC, 0x98},
      {0x2122, 0x99}, {0x0161, 0x9A}, {0x203A, 0x9B}, {0x0153, 0x9C}, {0x017E, 0x9E}, {0x0178, 0x9F}};
  // Must come first: the loop below reads the following bytes of a character without checking the
  // length, which valid UTF-8 guarantees.
  if (!util::is_valid_utf8(text)) return std::nullopt;
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = c;
    std::size_t length = 1;
    if (c >= 0xF0) {
      cp = c & 0x07, length = 4;
    } else if (c >= 0xE0) {
      cp = c & 0x0F, length = 3;
    } else if (c >= 0xC0) {
      cp = c & 0x1F, length = 2;
    }
    // The lead byte keeps its low bits and each following byte adds six. For the euro sign, E2 82
    // AC: 0x02, then 0x82, then 0x20AC, which the table turns into the byte 0x80.
    for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += length;
    // In these ranges the code point and the Windows-1252 byte are the same number.
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
      out += static_cast<char>(cp);
      continue;
    }
    auto found = std::find_if(specials.begin(), specials.end(), [&](const auto& item) { return item.first == cp; });
    if (found == specials.end()) return std::nullopt;
    out += static_cast<char>(found->second);
  }
  return out;
}

// The refusing form of windows_1252: one character outside the code page refuses the whole PDF
// instead of being replaced by another sign.
std::string cp1252(std::string_view text) {
  auto encoded = windows_1252(text);
  if (!encoded) refuse(kPdfCoverage);
  return *encoded;
}

// Writes from the top of a page downwards. y_ is the upper edge of the free space, measured in
// points from the bottom of the page as PDF does, and new_page resets it. The text handed in must
// already be Windows-1252.
class PdfWriter {
 public:
  PdfWriter() {
    // Without an error handler libharu reports errors through return values and does not call
    // back.
    doc_ = HPDF_New(nullptr, nullptr);
    if (doc_ == nullptr) refuse("PDF writer is unavailable in this runtime; use results.html for browser printing.");
    HPDF_SetCompressionMode(doc_, HPDF_COMP_ALL);
    HPDF_SetInfoAttr(doc_, HPDF_INFO_TITLE, "Federation review package");
    HPDF_SetInfoAttr(doc_, HPDF_INFO_AUTHOR, "RAKTO");
    // WinAnsiEncoding is Windows-1252, which is why text goes through cp1252 before it gets here.
    regular_ = HPDF_GetFont(doc_, "Helvetica", "WinAnsiEncoding");
    bold_ = HPDF_GetFont(doc_, "Helvetica-Bold", "WinAnsiEncoding");
    // The drawing calls use page_ and y_ without a check, so a first page has to exist from the
    // start.
    new_page();
  }
  // Frees the pages and fonts along with the document; they need no release of their own.
  ~PdfWriter() { HPDF_Free(doc_); }
  PdfWriter(const PdfWriter&) = delete;
  PdfWriter& operator=(const PdfWriter&) = delete;

  static constexpr float kMargin = 36;
  static constexpr float kLine = 12;

  void space(float points) {
    y_ -= points;
    // A gap that crosses the bottom margin starts a new page, and what is left of the gap is
    // dropped.
    if (y_ < kMargin) new_page();
  }

  // A paragraph in Windows-1252, wrapped to the text width.
  void paragraph(const std::string& text, float size = 9, bool bold = false, float line = kLine) {
    for (const std::string& piece : wrap(text, width_ - 0.5f, bold ? bold_ : regular_, size)) {
      ensure_room(line);
      // Text is placed by its baseline, so it is lowered by the font size to put the letters below
      // y_. Room is checked line by line, so a long paragraph can continue on the next page.
      write(kMargin, y_ - size, piece, bold ? bold_ : regular_, size);
      y_ -= line;
    }
  }

  // The attempts table: header shaded and repeated on each page, a thin grid.
  void table(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
    // The widths add up to 447 points, within the roughly 523 between the margins of an A4 page.
    // Cells are matched to them by position, so a row may hold at most six.
    static constexpr float widths[] = {85, 32, 75, 105, 75, 75};
    const auto row_lines = [&](const std::vector<std::string>& cells, HPDF_Font font) {
      std::vector<std::vector<std::string>> lines;
      // The 6 points taken off are 3 on each side, matching the x + 3 at which the text is
      // written.
      for (std::size_t c = 0; c < cells.size(); ++c) lines.push_back(wrap(cells[c], widths[c] - 6, font, 9));
      return lines;
    };
    const auto draw = [&](const std::vector<std::string>& cells, bool head) {
      const auto lines = row_lines(cells, head ? bold_ : regular_);
      // The tallest cell sets the height of the whole row: two lines give 2 * 12 + 4 = 28 points.
      // Starting from 1 keeps a row of blanks one line high.
      std::size_t count = 1;
      for (const auto& cell : lines) count = std::max(count, cell.size());
      const float height = static_cast<float>(count) * kLine + 4;
      float x = kMargin;
      for (std::size_t c = 0; c < cells.size(); ++c) {
        if (head) {
          HPDF_Page_SetRGBFill(page_, 0xe4 / 255.0f, 0xed / 255.0f, 0xed / 255.0f);
          HPDF_Page_Rectangle(page_, x, y_ - height, widths[c], height);
          HPDF_Page_Fill(page_);
          // Text is painted in the fill colour too, so black is restored before the header's words
          // are written.
          HPDF_Page_SetRGBFill(page_, 0, 0, 0);
        }
        HPDF_Page_SetLineWidth(page_, 0.3f);
        HPDF_Page_SetRGBStroke(page_, 0xb8 / 255.0f, 0xc9 / 255.0f, 0xcc / 255.0f);
        // Filling used up the first rectangle's path, so the border needs its own.
        HPDF_Page_Rectangle(page_, x, y_ - height, widths[c], height);
        HPDF_Page_Stroke(page_);
        float line_y = y_ - 2 - 9;
        for (const std::string& piece : lines[c]) {
          write(x + 3, line_y, piece, head ? bold_ : regular_, 9);
          line_y -= kLine;
        }
        x += widths[c];
      }
      y_ -= height;
      return height;
    };
    // Must measure as draw does for a body row, with the same font and the same formula; otherwise
    // a row could run past the margin.
    const auto height_of = [&](const std::vector<std::string>& cells) {
      std::size_t count = 1;
      for (const auto& cell : row_lines(cells, regular_)) count = std::max(count, cell.size());
      return static_cast<float>(count) * kLine + 4;
    };
    // Asks for two single-line rows, 32 points, so that the header does not stand alone at the
    // foot of a page when a one-line row follows.
    ensure_room(2 * (kLine + 4));
    draw(header, true);
    for (const auto& row : rows) {
      // Tested before drawing, so a row moves to the next page as a whole, under a repeated
      // header.
      if (y_ - height_of(row) < kMargin) {
        new_page();
        draw(header, true);
      }
      draw(row, false);
    }
  }

  std::string bytes() {
    if (HPDF_SaveToStream(doc_) != HPDF_OK) throw std::runtime_error("PDF could not be written");
    std::string out(HPDF_GetStreamSize(doc_), '\0');
    HPDF_UINT32 size = static_cast<HPDF_UINT32>(out.size());
    // The call sets size to the number of bytes it delivered, and the text is cut to that below. A
    // status other than OK is a failure only when nothing came.
    if (HPDF_ReadFromStream(doc_, reinterpret_cast<HPDF_BYTE*>(out.data()), &size) != HPDF_OK && size == 0) {
      throw std::runtime_error("PDF could not be read back");
    }
    out.resize(size);
    return out;
  }

 private:
  void new_page() {
    page_ = HPDF_AddPage(doc_);
    HPDF_Page_SetSize(page_, HPDF_PAGE_SIZE_A4, HPDF_PAGE_PORTRAIT);
    // Width and height are read after the page size is set, since they depend on it.
    width_ = HPDF_Page_GetWidth(page_) - 2 * kMargin;
    y_ = HPDF_Page_GetHeight(page_) - kMargin;
  }
  void ensure_room(float height) {
    if (y_ - height < kMargin) new_page();
  }
  // A new page starts with a fresh graphics state, so the font is set with each piece of text
  // rather than once.
  void write(float x, float y, const std::string& text, HPDF_Font font, float size) {
    HPDF_Page_BeginText(page_);
    HPDF_Page_SetFontAndSize(page_, font, size);
    HPDF_Page_TextOut(page_, x, y, text.c_str());
    HPDF_Page_EndText(page_);
  }
  float text_width(const std::string& text, HPDF_Font font, float size) {
    HPDF_TextWidth measured = HPDF_Font_TextWidth(font, reinterpret_cast<const HPDF_BYTE*>(text.data()),
                                                  static_cast<HPDF_UINT>(text.size()));
    // Font widths are in thousandths of the font size: 5000 units at size 9 are 45 points.
    return static_cast<float>(measured.width) * size / 1000.0f;
  }
  // Greedy lines within the width; a word wider than a line is cut.
  std::vector<std::string> wrap(const std::string& text, float width, HPDF_Font font, float size) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream words(text);
    std::string word;
    // Reading word by word turns runs of spaces into one and drops those at both ends.
    while (words >> word) {
      std::string candidate = line.empty() ? word : line + " " + word;
      if (text_width(candidate, font, size) <= width) {
        line = std::move(candidate);
        continue;
      }
      if (!line.empty()) lines.push_back(std::move(line));
      line.clear();
      // Each pass takes at least one byte off the word, so the loop ends even in a very narrow
      // column. A cut can fall anywhere because a Windows-1252 character is a single byte. The
      // remainder starts the next line and may be joined by further words.
      while (text_width(word, font, size) > width && word.size() > 1) {
        std::size_t cut = word.size() - 1;
        while (cut > 1 && text_width(word.substr(0, cut), font, size) > width) --cut;
        lines.push_back(word.substr(0, cut));
        word.erase(0, cut);
      }
      line = word;
    }
    // Empty text still gives one empty line, so a blank cell or paragraph takes up its height.
    if (!line.empty() || lines.empty()) lines.push_back(line);
    return lines;
  }

  HPDF_Doc doc_ = nullptr;
  HPDF_Page page_ = nullptr;
  HPDF_Font regular_ = nullptr;
  HPDF_Font bold_ = nullptr;
  float width_ = 0;
  float y_ = 0;
};

std::string escaped(std::string_view text) { return html_escape(text); }

}  // namespace

std::string mime_type(std::string_view extension) {
  if (extension == "csv") return "text/csv; charset=utf-8";
  if (extension == "html") return "text/html; charset=utf-8";
  if (extension == "xlsx") return "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
  if (extension == "pdf") return "application/pdf";
  if (extension == "zip") return "application/zip";
  return "application/octet-stream";
}

// The pointer leads into `files` and holds as long as the package lives and its list is not
// changed.
const std::string* ReviewPackage::file(std::string_view name) const {
  for (const auto& [file_name, bytes] : files) {
    if (file_name == name) return &bytes;
  }
  return nullptr;
}

// Checks the competition first, because its sport decides the rules for the rows, then the rows in
// their given order. The first broken rule refuses the whole snapshot; gaps are gathered as
// warnings. The renderers below depend on the shape made here and do not check it again.
Json normalize_submission_snapshot(const Json& snapshot) {
  const Json* competition_in = member(snapshot, "competition");
  if (!snapshot.is_object() || competition_in == nullptr || !competition_in->is_object()) {
    refuse("Snapshot requires a competition object.");
  }
  Json competition = Json::object();
  // Each field gets a member, blank if it was not given, so the lookups by name further down find
  // one.
  for (std::string_view field : COMPETITION_FIELDS) competition[std::string(field)] = text_rule(member(*competition_in, field));
  const auto sport = sport_code(competition["sport"].get_ref<const std::string&>());
  if (!sport) refuse("Snapshot requires a supported PL, BP, MB or RB sport.");
  competition["sport"] = *sport;
  if (util::trim_text(competition["name"].get_ref<const std::string&>()).empty()) refuse("Competition name is required.");
  const std::string& date = competition["date"].get_ref<const std::string&>();
  // The date may be missing, which gives a warning below, but one that is given must exist in the
  // calendar.
  if (!date.empty() && !valid_iso_date(date)) refuse("Competition date must be ISO YYYY-MM-DD.");

  const Json* results = member(snapshot, "results");
  if (results == nullptr || !results->is_array() || results->empty() || results->size() > kMaxRows) {
    refuse("Snapshot requires between 1 and 2000 result rows.");
  }
  // The notice has to stay the first entry: review_html and review_pdf print it on its own and
  // start their checklist at index 1.
  Json warnings = Json::array({REVIEW_NOTICE});
  for (const char* key : {"date", "location", "organizer"}) {
    if (competition[key].get_ref<const std::string&>().empty()) {
      warnings.push_back(std::string("Competition metadata missing: ") + key + ".");
    }
  }
  // Anything but the exact text "complete" warns, a blank phase included.
  if (competition["phase"] != "complete") warnings.push_back(kNotComplete);
  Json rows = Json::array();
  std::size_t index = 0;
  for (const Json& row : *results) rows.push_back(normalized_row(row, ++index, *sport, warnings));
  return Json{{"schema", REVIEW_SCHEMA},
              {"competition", std::move(competition)},
              {"results", std::move(rows)},
              {"warnings", std::move(warnings)},
              {"review_required", true}};
}

// Joins athletes and ranked results by athlete ID and hands the outcome to
// normalize_submission_snapshot, so the rows meet the same rules as any other snapshot. The order
// of the results is kept. An athlete without a result is left out without a refusal.
Json snapshot_from_strength_bench(const Json& competition, const Json& results) {
  if (!competition.is_object() || !results.is_array()) refuse("Supply a detached competition and results list.");
  const Json* discipline = member(competition, "discipline");
  const auto sport = discipline != nullptr && discipline->is_string() ? sport_code(discipline->get<std::string>())
                                                                        : std::nullopt;
  if (!sport || (*sport != "MB" && *sport != "RB")) refuse("Strength-bench adapter requires max or reps.");
  const Json* athletes = member(competition, "athletes");
  // Declared outside the condition because `athletes` may point to it for the rest of the method.
  Json no_athletes = Json::array();
  if (athletes == nullptr || athletes->is_null()) athletes = &no_athletes;
  if (!athletes->is_array() || athletes->size() > kMaxRows) refuse("Invalid athlete snapshot.");
  std::map<std::string, const Json*> by_id;
  for (const Json& athlete : *athletes) {
    const Json* id = member(athlete, "id");
    // For an athlete that is not an object the ID lookup gives nullptr, so the dereference is not
    // reached. A failed emplace means the ID was seen before. The map holds pointers into
    // `competition`, which is not changed here.
    if (!athlete.is_object() || id == nullptr || !id->is_string() || !by_id.emplace(id->get<std::string>(), &athlete).second) {
      refuse("Athletes require unique string IDs.");
    }
  }
  std::set<std::string> used;
  Json rows = Json::array();
  for (const Json& result : results) {
    const Json* athlete_id = member(result, "athlete_id");
    if (!result.is_object() || athlete_id == nullptr || !athlete_id->is_string()) refuse("Each result requires an athlete ID.");
    const std::string id = athlete_id->get<std::string>();
    auto found = by_id.find(id);
    // An unknown ID is refused before it is recorded; a known one may be used by one result only.
    if (found == by_id.end() || !used.insert(id).second) refuse("Results have duplicate or unmatched athlete IDs.");
    const Json& athlete = *found->second;
    Json row = Json::object();
    // Personal details come from the athlete and the outcome from the result row. Absent keys are
    // left out, and normalisation reads them as blank.
    for (const char* key : {"name", "birth_year", "gender", "category", "hometown", "club", "bodyweight"}) {
      if (const Json* value = member(athlete, key)) row[key] = *value;
    }
    for (const char* key : {"rank", "result", "status"}) {
      if (const Json* value = member(result, key)) row[key] = *value;
    }
    const Json* given = member(athlete, "attempts");
    Json none = Json::array();
    if (given == nullptr || given->is_null()) given = &none;
    // An RB lifter has a single set, an MB lifter up to three attempts.
    if (!given->is_array() || given->size() > (*sport == "RB" ? 1u : 3u)) refuse("Invalid strength-bench attempt list.");
    Json attempts = Json::array();
    std::int64_t number = 0;
    for (const Json& attempt : *given) {
      if (!attempt.is_object()) refuse("Strength-bench attempts must be objects.");
      const Json* verdict = member(attempt, "verdict");
      // An attempt without a verdict text becomes "pending", which normalized_row later reports as
      // unconfirmed.
      const std::string status = verdict != nullptr && verdict->is_string() ? verdict->get<std::string>() : "pending";
      // Both start as null, which ends up as a blank: the count is unknown, not zero. Accepted
      // repetitions are taken for a good attempt, rejected ones from the draft of an attempt
      // decided either way.
      Json accepted;
      Json rejected;
      if (status == "good" && member(attempt, "accepted_reps") != nullptr) accepted = attempt["accepted_reps"];
      if (status == "good" || status == "bad") {
        const Json* draft = member(attempt, "draft");
        if (draft != nullptr && draft->is_object() && member(*draft, "invalid") != nullptr) rejected = (*draft)["invalid"];
      }
      attempts.push_back(Json{{"lift", "bench"},
                              {"number", ++number},
                              {"load", member(attempt, "load") != nullptr ? attempt["load"] : Json()},
                              {"status", status},
                              {"accepted_reps", accepted},
                              {"rejected_reps", rejected}});
    }
    // RB rows carry load and counts themselves, and the one set is their source. Without it they
    // stay blank and give warnings.
    if (*sport == "RB" && !attempts.empty()) {
      row["load"] = attempts[0]["load"];
      row["accepted_reps"] = attempts[0]["accepted_reps"];
      row["rejected_reps"] = attempts[0]["rejected_reps"];
    }
    row["attempts"] = std::move(attempts);
    rows.push_back(std::move(row));
  }
  Json block = Json::object();
  for (std::string_view field : COMPETITION_FIELDS) {
    const Json* value = member(competition, field);
    block[std::string(field)] = value != nullptr ? *value : Json();
  }
  // The sport derived from the discipline replaces whatever the record held under that name.
  block["sport"] = *sport;
  const Json review = normalize_submission_snapshot(Json{{"competition", block}, {"results", rows}});
  // The warnings are left out; normalize_submission_snapshot writes them again when the package is
  // built from this snapshot.
  return Json{{"competition", review["competition"]}, {"results", review["results"]}};
}

// Writes one record per result, repeating the competition fields in each. The order of the loops
// must match csv_columns: 9 competition fields, 17 result fields, then 3 lifts * 3 attempts * 4
// parts = 36, which makes 62.
std::string review_csv(const Json& review) {
  std::string out(kUtf8Bom);
  append_crlf_line(out, csv_columns());
  const Json& competition = review["competition"];
  for (const Json& result : review["results"]) {
    std::vector<std::string> fields;
    fields.reserve(csv_columns().size());
    for (std::string_view field : COMPETITION_FIELDS) fields.push_back(spreadsheet_safe(text_at(competition, field)));
    for (std::string_view field : RESULT_FIELDS) fields.push_back(spreadsheet_safe(text_at(result, field)));
    for (std::string_view lift : ATTEMPT_LIFTS) {
      for (std::int64_t number = 1; number <= 3; ++number) {
        const Json* attempt = attempt_of(result, lift, number);
        for (std::string_view part : ATTEMPT_COLUMN_PARTS) {
          // A missing attempt still fills its four columns with blanks, so the later ones keep
          // their place.
          fields.push_back(attempt != nullptr ? spreadsheet_safe(text_at(*attempt, part)) : std::string());
        }
      }
    }
    append_crlf_line(out, fields);
  }
  return out;
}

std::string review_xlsx(const Json& review) {
  // Declared first so that it is destroyed last, after the stream that reads the workbook has
  // closed.
  TemporaryFolder folder;
  const std::filesystem::path path = folder.path() / "results.xlsx";
  // Rows go out in order, so nothing is kept in memory; the writer's own
  // temporary files go beside ours.
  lxw_workbook_options options{};
  options.constant_memory = LXW_TRUE;
  // The options hold a bare pointer, so the string needs a name and must live until
  // workbook_close.
  const std::string tmpdir = folder.path().string();
  options.tmpdir = const_cast<char*>(tmpdir.c_str());
  lxw_workbook* book = workbook_new_opt(path.c_str(), &options);
  if (book == nullptr) refuse("XLSX writer is unavailable in this runtime.");
  lxw_format* head = workbook_add_format(book);
  format_set_bold(head);
  format_set_font_color(head, LXW_COLOR_WHITE);
  format_set_pattern(head, LXW_PATTERN_SOLID);
  format_set_bg_color(head, 0x173D46);
  lxw_format* body = workbook_add_format(book);
  format_set_align(body, LXW_ALIGN_VERTICAL_TOP);
  format_set_text_wrap(body);

  SheetWriter review_sheet(book, "Review", {"Field", "Value"}, head, body, true);
  // The labels in the first column are fixed words and go in without the guard; the values beside
  // them are guarded.
  review_sheet.text("schema");
  review_sheet.text(spreadsheet_safe(review["schema"].get<std::string>()));
  review_sheet.end_row();
  for (std::string_view field : COMPETITION_FIELDS) {
    review_sheet.text(std::string(field));
    review_sheet.text(spreadsheet_safe(text_at(review["competition"], field)));
    review_sheet.end_row();
  }
  for (const Json& warning : review["warnings"]) {
    review_sheet.text("Review");
    review_sheet.text(spreadsheet_safe(warning.get<std::string>()));
    review_sheet.end_row();
  }
  review_sheet.finish();

  SheetWriter results_sheet(book, "Results", std::vector<std::string>(RESULT_FIELDS.begin(), RESULT_FIELDS.end()),
                            head, body, false);
  for (const Json& result : review["results"]) {
    for (std::string_view field : RESULT_FIELDS) results_sheet.typed(field, text_at(result, field));
    results_sheet.end_row();
  }
  results_sheet.finish();

  SheetWriter attempts_sheet(book, "Attempts",
                             {"row", "name", "lift", "number", "load", "status", "accepted_reps", "rejected_reps"}, head,
                             body, false);
  // The place of the result in the list, from 1. It ties an attempt to its lifter even when two
  // share a name, and it equals the row number used in the warnings.
  std::size_t position = 0;
  for (const Json& result : review["results"]) {
    ++position;
    const std::string name = spreadsheet_safe(text_at(result, "name"));
    for (const Json& attempt : result["attempts"]) {
      const std::int64_t number = attempt["number"].get<std::int64_t>();
      attempts_sheet.number(static_cast<double>(position), std::to_string(position));
      attempts_sheet.text(name);
      attempts_sheet.text(spreadsheet_safe(text_at(attempt, "lift")));
      attempts_sheet.number(static_cast<double>(number), std::to_string(number));
      for (std::string_view part : ATTEMPT_COLUMN_PARTS) attempts_sheet.typed(part, text_at(attempt, part));
      attempts_sheet.end_row();
    }
  }
  attempts_sheet.finish();
  // The file is written by this call, so reading comes after it. It also frees the workbook, even
  // on failure, so `book` must not be used again.
  if (workbook_close(book) != LXW_NO_ERROR) throw std::runtime_error("workbook not written");
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in) throw std::runtime_error("workbook could not be read back");
  return bytes.str();
}

// Builds one self-contained page. Values and field names pass through the escaping, and the
// content policy in the head allows inline styles but no script or outside resource.
std::string review_html(const Json& review) {
  const Json& competition = review["competition"];
  std::string out;
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">\n"
         "<title>Federation review package</title>\n<style>\n"
         "body{font-family:Georgia,serif;font-size:15px;color:#152f36;max-width:1100px;margin:30px auto;padding:0 18px}\n"
         "h1{font-size:28px}h2{font-size:20px}\n"
         "table{width:100%;border-collapse:collapse;margin:12px 0}\n"
         "th,td{border:1px solid #b8c9cc;padding:7px;text-align:left;vertical-align:top;overflow-wrap:anywhere;"
         "word-break:break-word}\n"
         "th{background:#e4eded}\nsection{margin:22px 0}\ndt{font-weight:bold}\ndd{margin-bottom:7px}\n"
         "@media print{body{font-size:10pt;margin:0}section{break-inside:avoid;page-break-inside:avoid}"
         "thead{display:table-header-group}}\n"
         "</style>\n</head>\n<body>\n<h1>Federation review package</h1>\n";
  out += "<p>" + escaped(REVIEW_NOTICE) + "</p>\n<dl>\n";
  for (std::string_view field : COMPETITION_FIELDS) {
    const std::string& value = text_at(competition, field);
    // A blank competition field is spelled out as "Not supplied", whereas a blank result cell
    // stays empty.
    out += "<dt>" + escaped(field) + "</dt><dd>" + (value.empty() ? std::string("Not supplied") : escaped(value)) +
           "</dd>\n";
  }
  out += "</dl>\n<h2>Review checklist</h2>\n<ul>\n";
  const Json& warnings = review["warnings"];
  for (std::size_t i = 1; i < warnings.size(); ++i) out += "<li>" + escaped(warnings[i].get<std::string>()) + "</li>\n";
  out += "</ul>\n";
  std::size_t position = 0;
  for (const Json& result : review["results"]) {
    out += "<section>\n<h2>" + std::to_string(++position) + ". " + escaped(text_at(result, "name")) + "</h2>\n<table>\n";
    for (std::string_view field : RESULT_FIELDS) {
      // The name already stands in the section's heading.
      if (field == "name") continue;
      out += "<tr><th>" + escaped(field) + "</th><td>" + escaped(text_at(result, field)) + "</td></tr>\n";
    }
    // These headings are fixed text and must follow the order in which the cells are written:
    // lift, number, then ATTEMPT_COLUMN_PARTS.
    out += "</table>\n<table>\n<thead><tr><th>lift</th><th>number</th><th>load</th><th>status</th>"
           "<th>accepted_reps</th><th>rejected_reps</th></tr></thead>\n<tbody>\n";
    for (const Json& attempt : result["attempts"]) {
      out += "<tr><td>" + escaped(text_at(attempt, "lift")) + "</td><td>" +
             std::to_string(attempt["number"].get<std::int64_t>()) + "</td>";
      for (std::string_view part : ATTEMPT_COLUMN_PARTS) out += "<td>" + escaped(text_at(attempt, part)) + "</td>";
      out += "</tr>\n";
    }
    out += "</tbody>\n</table>\n</section>\n";
  }
  out += "</body>\n</html>\n";
  return out;
}

std::string review_pdf(const Json& review) {
  const Json& competition = review["competition"];
  // Every value the CSV carries must have a place in the core fonts' code page.
  for (std::string_view field : COMPETITION_FIELDS) cp1252(text_at(competition, field));
  // A trial run whose output is thrown away: a character the fonts cannot show refuses the export
  // before any page is drawn.
  for (const Json& result : review["results"]) {
    for (std::string_view field : RESULT_FIELDS) cp1252(text_at(result, field));
    for (const Json& attempt : result["attempts"]) {
      for (std::string_view part : ATTEMPT_COLUMN_PARTS) cp1252(text_at(attempt, part));
    }
  }
  PdfWriter pdf;
  pdf.paragraph("Federation review package", 16, true, 20);
  pdf.paragraph(cp1252(REVIEW_NOTICE));
  pdf.space(12);
  for (std::string_view field : COMPETITION_FIELDS) {
    const std::string& value = text_at(competition, field);
    pdf.paragraph(cp1252(std::string(field) + ": " + (value.empty() ? std::string("Not supplied") : value)));
  }
  const Json& warnings = review["warnings"];
  for (std::size_t i = 1; i < warnings.size(); ++i) pdf.paragraph(cp1252(warnings[i].get<std::string>()));
  // The 16 fields here and the name in the heading make up all 17 result fields. A field added to
  // RESULT_FIELDS has to be placed in a group as well, or the PDF would leave it out.
  static const std::vector<std::vector<const char*>> groups = {{"sport", "rank", "status"},
                                                               {"birth_year", "gender", "category"},
                                                               {"age_class", "weight_class"},
                                                               {"hometown", "club"},
                                                               {"bodyweight", "load"},
                                                               {"result", "result_unit", "accepted_reps", "rejected_reps"}};
  std::size_t position = 0;
  for (const Json& result : review["results"]) {
    pdf.space(14);
    pdf.paragraph(cp1252(std::to_string(++position) + ". " + text_at(result, "name")), 12, true, 15);
    for (const auto& group : groups) {
      std::string line;
      for (const char* key : group) {
        if (!line.empty()) line += " | ";
        line += std::string(key) + ": " + text_at(result, key);
      }
      pdf.paragraph(cp1252(line));
    }
    pdf.space(6);
    std::vector<std::vector<std::string>> rows;
    for (const Json& attempt : result["attempts"]) {
      std::vector<std::string> cells{cp1252(text_at(attempt, "lift")), std::to_string(attempt["number"].get<std::int64_t>())};
      for (std::string_view part : ATTEMPT_COLUMN_PARTS) cells.push_back(cp1252(text_at(attempt, part)));
      rows.push_back(std::move(cells));
    }
    // Called even without attempts, which leaves a table with just its header.
    pdf.table({"Lift", "No.", "Load kg", "Status", "Accepted", "Rejected"}, rows);
  }
  return pdf.bytes();
}

std::string review_readme(const Json& review) {
  const std::string contact = util::env_trimmed(std::string(REVIEW_CONTACT_SETTING), std::string(REVIEW_CONTACT_DEFAULT));
  std::vector<std::string> lines{std::string(REVIEW_NOTICE),
                                 "",
                                 "Schema: " + std::string(REVIEW_SCHEMA),
                                 "Recipient for manual TELK review: " + contact + " (verify current delivery instructions).",
                                 "No private contacts, audit entries or judge identities are included.",
                                 "Blank means not supplied, not zero. kg applies to loads/bodyweight; RB result is repetitions.",
                                 "CSV uses UTF-8 BOM and formula-prefix quoting; XLSX numeric fields are typed.",
                                 ""};
  for (const Json& warning : review["warnings"]) lines.push_back(warning.get<std::string>());
  std::string out;
  // Line feeds go between the lines, so the text ends without one.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// Checks the formats before the snapshot, then normalises once, so that all files show the same
// values. If one renderer throws, no package is returned.
ReviewPackage build_submission_package(const Json& snapshot, const std::vector<std::string>& formats) {
  if (formats.empty()) refuse("Choose csv, xlsx, html and/or pdf.");
  std::set<std::string> seen;
  for (const std::string& format : formats) {
    if (format != "csv" && format != "xlsx" && format != "html" && format != "pdf") refuse("Choose csv, xlsx, html and/or pdf.");
    if (!seen.insert(format).second) refuse("Duplicate package formats.");
  }
  const Json review = normalize_submission_snapshot(snapshot);
  ReviewPackage package;
  package.schema = REVIEW_SCHEMA;
  const std::string& sport = review["competition"]["sport"].get_ref<const std::string&>();
  package.label = sport == "MB" || sport == "RB" ? "Reviewable TELK package" : "Generic federation interchange";
  for (const Json& warning : review["warnings"]) package.warnings.push_back(warning.get<std::string>());
  for (const std::string& format : formats) {
    // The list was checked above, so the last branch can only be "pdf".
    std::string bytes = format == "csv"    ? review_csv(review)
                        : format == "xlsx" ? review_xlsx(review)
                        : format == "html" ? review_html(review)
                                           : review_pdf(review);
    package.files.emplace_back("results." + format, std::move(bytes));
  }
  package.files.emplace_back("README.txt", review_readme(review));
  return package;
}

std::string package_zip(const ReviewPackage& package) {
  // The files of a ReviewPackage are open to any caller, so the names are checked against this
  // list before one becomes an archive path. A new format needs its name added here.
  static const std::set<std::string_view> allowed{"results.csv", "results.xlsx", "results.html", "results.pdf",
                                                  "README.txt"};
  for (const auto& [name, bytes] : package.files) {
    if (!allowed.contains(name)) refuse("Package contains an unsupported file.");
  }
  zip_error_t error;
  zip_error_init(&error);
  // Started without data, this source grows in memory as the archive is written into it.
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (buffer == nullptr) throw std::runtime_error("zip buffer could not be created");
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (archive == nullptr) {
    // After a failed open the source still belongs to this method.
    zip_source_free(buffer);
    throw std::runtime_error("zip archive could not be opened");
  }
  // Closing or discarding the archive gives up its reference to the source. The extra one keeps
  // the bytes readable afterwards, and Release drops it on each way out from here.
  zip_source_keep(buffer);
  struct Release {
    zip_source_t* source;
    ~Release() { zip_source_free(source); }
  } release{buffer};
  for (const auto& [name, bytes] : package.files) {
    // The last argument 0 leaves the bytes with the package. libzip reads them only in zip_close,
    // so the package must stay unchanged until then.
    zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
    const zip_int64_t index = source == nullptr ? -1 : zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // The archive takes over a source only when it was added; otherwise it is freed here.
      if (source != nullptr) zip_source_free(source);
      zip_discard(archive);
      throw std::runtime_error("zip entry could not be added");
    }
    // The fastest deflate level: the workbook inside is compressed already.
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
  }
  if (zip_close(archive) != 0) {
    // A failed close leaves the archive open, so it has to be discarded as well.
    zip_discard(archive);
    throw std::runtime_error("zip archive could not be written");
  }
  zip_stat_t stat;
  zip_stat_init(&stat);
  // The size is known only after the close, when the finished archive lies in the buffer.
  if (zip_source_stat(buffer, &stat) != 0 || zip_source_open(buffer) != 0) throw std::runtime_error("zip not readable");
  std::string out(static_cast<std::size_t>(stat.size), '\0');
  const zip_int64_t read = zip_source_read(buffer, out.data(), out.size());
  zip_source_close(buffer);
  // A short read would give a damaged archive, so it counts as a failure.
  if (read < 0 || static_cast<std::size_t>(read) != out.size()) throw std::runtime_error("zip not readable");
  return out;
}

}  // namespace results::federation
