/*
 * Turns an uploaded workbook, delimited text or JSON file into checked competitor rows and a
 * preview of them. read_tabular_file picks a reader by file suffix, and each reader yields a
 * SourceTable whose rows are keyed by unique headers. auto_mapping ties those headers to the known
 * fields, and canonicalize_row then reads the mapped values one field at a time. A file that
 * cannot be used at all is refused with a ValidationError, while trouble in a single row is
 * collected as issues on that row, so one bad row does not stop the rest. preview_competition_file
 * runs the whole chain; validate_canonical_rows repeats only the row step for rows that already
 * use the field keys.
 */
#include "preparation/competition_import.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include "core/model/records.hpp"
#include "preparation/parsers.hpp"
#include "util/csv.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/text_encoding.hpp"
#include "util/time.hpp"
#include "util/workbook.hpp"

namespace preparation {

using Json = nlohmann::ordered_json;

// ---- fields ----------------------------------------------------------------------------

const std::vector<FieldDefinition>& field_definitions() {
  // Aliases are compared after normalize_key on both sides, so case, blanks, underscores and
  // accents make no difference. Their order matters: when a file has several matching headers, the
  // alias listed first wins. The alias "#" normalises to an empty key, which is also what a header
  // made only of symbols becomes, and that is how a "#" column reaches lot_no.
  static const std::vector<FieldDefinition> fields = {
      {"first_name", "Etunimi", {"first_name", "firstname", "first", "given_name", "givenname", "etunimi"}},
      {"last_name",
       "Sukunimi",
       {"last_name", "lastname", "last", "family_name", "familyname", "surname", "sukunimi"}},
      {"full_name", "Koko nimi", {"full_name", "fullname", "name", "nimi", "kilpailija", "nostaja"}},
      {"gender", "Sukupuoli", {"gender", "sex", "sukupuoli"}},
      {"birth_year",
       "Syntymävuosi",
       {"birth_year", "birthyear", "year_of_birth", "yearofbirth", "yob", "sv", "syntymavuosi", "syntymävuosi"}},
      {"club_name", "Seura", {"club_name", "clubname", "club", "team", "seura", "seuranimi"}},
      {"category_id",
       "Sarja",
       {"category_id", "declared_category_id", "category", "sarja", "painoluokka", "weight_class", "weightclass"}},
      {"lot_no", "LOT", {"lot_no", "lotno", "lot_number", "lotnumber", "lot", "#", "numero", "arpanumero"}},
      {"body_weight", "Kehonpaino", {"body_weight", "bodyweight", "bw", "kehonpaino", "punnitustulos"}},
      {"group_name",
       "Ryhmä",
       {"group_name", "groupname", "group", "flight", "ryhm", "ryhma", "ryhmä", "ryhmanimi", "ryhmänimi"}},
      {"equipment", "Varusteet", {"equipment", "equipment_mode", "varuste", "varusteet", "nostomuoto"}},
      {"squat_start",
       "Kyykkyavaus",
       {"squat_start", "squatstart", "squat_opener", "squatopener", "sq1", "kyykky1", "kyykkyavaus"}},
      {"bench_start",
       "Penkkiavaus",
       {"bench_start", "benchstart", "bench_opener", "benchopener", "bp1", "penkki1", "penkkiavaus"}},
      {"deadlift_start",
       "Maastavetoavaus",
       {"deadlift_start", "deadliftstart", "deadlift_opener", "deadliftopener", "dl1", "maastaveto1",
        "maastavetoavaus"}},
      {"squat_rack", "Kyykkyteline", {"squat_rack", "squatrack", "kyykkyteline", "kyykky_teline"}},
      {"bench_rack", "Penkkiteline", {"bench_rack", "benchrack", "penkkiteline", "penkki_teline"}},
      {"bench_safety", "Turvaraudat", {"bench_safety", "benchsafety", "turvaraudat", "penkin_turvaraudat"}},
      {"is_official", "Virallinen", {"is_official", "official", "virallinen"}},
  };
  return fields;
}

Json ImportIssue::to_json() const {
  Json out = Json::object();
  out["severity"] = severity;
  out["field"] = field;
  out["message"] = message;
  return out;
}

namespace {

// An empty optional becomes null, so the key is present in the output either way.
template <class T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

// The keys match those of field_definitions, so a row sent back in this form can be read by
// validate_canonical_rows. There the issues and the valid flag are worked out afresh, not taken
// from the input.
Json ImportRow::to_json() const {
  Json out = Json::object();
  out["source_row"] = source_row;
  out["first_name"] = first_name;
  out["last_name"] = last_name;
  out["gender"] = gender;
  out["birth_year"] = optional_json(birth_year);
  out["club_name"] = club_name;
  out["category_id"] = category_id;
  out["lot_no"] = optional_json(lot_no);
  out["body_weight"] = optional_json(body_weight);
  out["group_name"] = group_name;
  out["equipment"] = equipment;
  out["squat_start"] = optional_json(squat_start);
  out["bench_start"] = optional_json(bench_start);
  out["deadlift_start"] = optional_json(deadlift_start);
  out["squat_rack"] = optional_json(squat_rack);
  out["bench_rack"] = optional_json(bench_rack);
  out["bench_safety"] = optional_json(bench_safety);
  out["is_official"] = is_official;
  Json list = Json::array();
  for (const auto& issue : issues) list.push_back(issue.to_json());
  out["issues"] = std::move(list);
  out["valid"] = valid;
  return out;
}

// ---- text of values ------------------------------------------------------------------------

std::string normalize_key(std::string_view value) {
  // Reduces a label to bare a-z and 0-9 so that spellings can be compared. " Syntymä-Vuosi " is
  // trimmed and lowered, loses the dots of "ä" in the decomposition and the hyphen in the last
  // loop, and ends as "syntymavuosi".
  const std::string lowered = core::unicode_lower(core::trim_text(value));
  std::string decomposed = lowered;
  if (!lowered.empty()) {
    utf8proc_uint8_t* mapped = nullptr;
    const utf8proc_ssize_t n =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(lowered.data()),
                     static_cast<utf8proc_ssize_t>(lowered.size()), &mapped,
                     static_cast<utf8proc_option_t>(UTF8PROC_COMPAT | UTF8PROC_DECOMPOSE | UTF8PROC_STRIPMARK));
    // A negative result, as for invalid UTF-8, keeps the lowercased text instead. utf8proc
    // allocates the buffer with malloc, so it must go back through std::free, which accepts a null
    // pointer.
    if (n >= 0) decomposed.assign(reinterpret_cast<char*>(mapped), static_cast<std::size_t>(n));
    std::free(mapped);
  }
  std::string out;
  for (char c : decomposed) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

namespace {

// Whether the value nests no deeper than `limit` (walked without recursion,
// so that a hostile document cannot exhaust the stack).
bool depth_at_most(const Json& value, int limit) {
  // The limit counts nested containers and ignores plain values: [[1]] passes with a limit of 2
  // and fails with 1, because the inner list is met at depth 1.
  std::vector<std::pair<const Json*, int>> stack{{&value, 0}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (!node->is_structured()) continue;
    if (depth >= limit) return false;
    for (const Json& child : *node) stack.emplace_back(&child, depth + 1);
  }
  return true;
}

// Gives the shortest digits that read back as the same double, so 82.1 stays "82.1" without a tail
// of rounding digits.
std::string shortest_decimal(double value) {
  char buffer[64];
  auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? std::string(buffer, ptr) : std::to_string(value);
}

}  // namespace

// The one conversion from cell to text that the field readers share. Null and values without a
// usable text give "", which the readers treat as a missing value.
std::string import_value_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return {};
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      if (!std::isfinite(d)) return {};
      // Whole numbers lose their fraction, so a workbook's 83.0 reads as "83". The largest double
      // needs 309 digits and a sign, which the 400-byte buffer holds, and the test for zero turns
      // -0.0 into "0".
      if (d == std::floor(d)) {
        char buffer[400];
        std::snprintf(buffer, sizeof buffer, "%.0f", d == 0.0 ? 0.0 : d);
        return buffer;
      }
      return shortest_decimal(d);
    }
    case Json::value_t::string:
      return core::trim_text(value.get_ref<const std::string&>());
    default:
      // A nested object or list: its compact JSON text, when it is not
      // absurdly deep.
      return depth_at_most(value, util::kMaxJsonDepth) ? core::trim_text(value.dump()) : std::string();
  }
}

namespace {

// Being noreturn lets functions that end in a refusal go without a return value after it.
[[noreturn]] void refuse(std::string_view message) { throw ValidationError(std::string(message)); }

// Only null and blank text count as blank; 0 and false are real values.
bool is_blank(const Json& cell) {
  if (cell.is_null()) return true;
  if (cell.is_string()) return core::trim_text(cell.get_ref<const std::string&>()).empty();
  return false;
}

// ---- the table from rows of cells ------------------------------------------------------------

constexpr std::size_t kHeaderSearchRows = 25;

// Builds the table in two phases: rows are tested as a possible header until one qualifies, and
// the rows after it are stored as data. finish moves the table out, so a builder serves one file
// or sheet and is done afterwards.
class TableBuilder {
 public:
  // The next row of the file; rows must come in ascending order.
  void add(std::int64_t number, std::vector<Json> cells) {
    if (cells.size() > MAX_IMPORT_COLUMNS) cells.resize(MAX_IMPORT_COLUMNS);
    if (!header_found_) {
      // The limit applies to the row number in the source, so blank or skipped rows use it up as
      // well. Row 25 may still be the header; reaching row 26 without one refuses the file.
      if (number > static_cast<std::int64_t>(kHeaderSearchRows)) refuse("Tiedostosta ei löytynyt otsikkoriviä.");
      // The first row with two filled cells is the header, so a title alone in one cell above the
      // table is passed over.
      const auto filled = std::count_if(cells.begin(), cells.end(), [](const Json& c) { return !is_blank(c); });
      if (filled >= 2) set_headers(cells);
      return;
    }
    // Blank rows are dropped and do not count towards the row limit, but the rows after them keep
    // their own source numbers.
    if (std::all_of(cells.begin(), cells.end(), is_blank)) return;
    // Checked before the row is stored, so a file with exactly MAX_IMPORT_ROWS data rows is still
    // accepted.
    if (table_.rows.size() >= MAX_IMPORT_ROWS) refuse("Tiedostossa on yli 1000 tietoriviä.");
    SourceRow row;
    row.number = number;
    Json& values = *row.values;
    values = Json::object();
    for (std::size_t i = 0; i < table_.headers.size(); ++i) {
      // Each stored row carries every header: a short row is padded with "", and cells to the
      // right of the last header are left out.
      values[table_.headers[i]] = i < cells.size() && !cells[i].is_null() ? std::move(cells[i]) : Json("");
    }
    table_.rows.push_back(std::move(row));
  }

  SourceTable finish(std::string label) {
    // Tells a file without a header apart from one whose header has no data below it.
    if (!header_found_) refuse("Tiedostosta ei löytynyt otsikkoriviä.");
    if (table_.rows.empty()) refuse("Tiedostossa ei ole tuotavia tietorivejä.");
    table_.source_label = std::move(label);
    return std::move(table_);
  }

 private:
  // Makes each header unique, because the headers become keys of the row objects and a repeated
  // key would overwrite the earlier column. "Nimi", "Nimi", "Nimi (2)" become "Nimi", "Nimi (2)"
  // and "Nimi (2) (2)": the third is new as a name but already used as a candidate, so its counter
  // moves on to 2.
  void set_headers(const std::vector<Json>& cells) {
    header_found_ = true;
    std::set<std::string> used;
    std::unordered_map<std::string, int> seen;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      std::string name = import_value_text(cells[i]);
      // An unnamed column is called by its position counted from 1, so it can still be picked in a
      // mapping.
      if (name.empty()) name = "Sarake " + std::to_string(i + 1);
      int k = ++seen[name];
      std::string candidate = k == 1 ? name : name + " (" + std::to_string(k) + ")";
      while (used.contains(candidate)) candidate = name + " (" + std::to_string(++k) + ")";
      used.insert(candidate);
      table_.headers.push_back(std::move(candidate));
    }
  }

  bool header_found_ = false;
  SourceTable table_;
};

// ---- delimited text -----------------------------------------------------------------------

constexpr std::string_view kDelimiters = ";,\t|";
constexpr std::size_t kSniffSampleChars = 16384;

// The first `chars` code points of UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t chars) {
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so stepping over them keeps the cut
  // from splitting one.
  std::size_t i = 0;
  for (std::size_t n = 0; i < text.size() && n < chars; ++n) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

// Asks the sniffer first and tells it whether the sample was cut short. If it gives no answer, the
// most frequent candidate on the first line wins: "Nimi,Seura,LOT;" has two commas and one
// semicolon, so the comma is chosen. On a tie the earlier entry of kDelimiters stays, and a line
// with none of them gives ';'.
char detect_delimiter(std::string_view text) {
  const std::string_view sample = first_chars(text, kSniffSampleChars);
  if (auto sniffed = util::sniff_csv_delimiter(sample, kDelimiters, sample.size() < text.size())) return *sniffed;
  const std::string_view first_line = text.substr(0, text.find_first_of("\r\n"));
  char best = ';';
  long best_count = 0;
  for (char c : kDelimiters) {
    const long count = std::count(first_line.begin(), first_line.end(), c);
    if (count > best_count) {
      best = c;
      best_count = count;
    }
  }
  return best;
}

// Decoding comes first, since both the delimiter search and the record parser work on the decoded
// text. The cells stay strings here; numbers are read later, by canonicalize_row.
SourceTable read_delimited(std::string_view bytes) {
  const std::string text = util::decode_text_upload(bytes);
  const char delimiter = detect_delimiter(text);
  TableBuilder builder;
  std::int64_t number = 0;
  util::for_each_csv_record(text, delimiter, [&](std::vector<std::string>& fields) {
    std::vector<Json> cells;
    cells.reserve(std::min(fields.size(), MAX_IMPORT_COLUMNS));
    for (std::size_t i = 0; i < fields.size() && i < MAX_IMPORT_COLUMNS; ++i) cells.emplace_back(std::move(fields[i]));
    // The number counts the records handed over by the parser, which need not equal physical
    // lines.
    builder.add(++number, std::move(cells));
    return true;
  }, MAX_IMPORT_COLUMNS);
  return builder.finish("CSV");
}

// ---- workbooks -------------------------------------------------------------------------------

Json cell_json(const util::Cell& cell) {
  switch (cell.kind) {
    case util::Cell::Kind::text:
      return cell.text;
    case util::Cell::Kind::number:
      return cell.number;
    case util::Cell::Kind::boolean:
      return cell.boolean();
    default:
      return "";
  }
}

bool sheet_has_content(const util::Sheet& sheet) {
  for (const auto& row : sheet.rows) {
    for (const auto& cell : row.cells) {
      // Text made only of blanks is not content, so a sheet that merely looks empty is passed
      // over.
      if (cell.kind == util::Cell::Kind::text ? !core::trim_text(cell.text).empty() : !cell.empty()) return true;
    }
  }
  return false;
}

// Only the first sheet with content is imported. If that sheet lacks a header or data rows, the
// file is refused and later sheets are not tried.
SourceTable read_workbook(std::string_view bytes, bool legacy) {
  util::WorkbookLimits limits;
  limits.max_columns = MAX_IMPORT_COLUMNS;
  util::Workbook workbook;
  try {
    workbook = legacy ? util::read_xls(bytes, limits) : util::read_xlsx(bytes, limits);
  } catch (const util::WorkbookError&) {
    // Damaged, of another format than its suffix says, or over a limit: a
    // refusal of the file, not a failure of the server.
    refuse("Excel-tiedostoa ei voitu lukea.");
  }
  for (const auto& sheet : workbook.sheets) {
    if (!sheet_has_content(sheet)) continue;
    TableBuilder builder;
    for (const auto& row : sheet.rows) {
      std::vector<Json> cells;
      cells.reserve(row.cells.size());
      for (const auto& cell : row.cells) cells.push_back(cell_json(cell));
      // Passes on the sheet's own row number instead of a running count, so that gaps in the sheet
      // are kept in the source numbers.
      builder.add(static_cast<std::int64_t>(row.number), std::move(cells));
    }
    return builder.finish("Excel / " + sheet.name);
  }
  refuse("Excel-tiedostossa ei ole luettavaa taulukkoa.");
}

// ---- JSON --------------------------------------------------------------------------------------

SourceTable read_json_list(std::string_view bytes) {
  Json document;
  try {
    // The shared reader: byte-order mark skipped, UTF-8 and nesting checked.
    document = util::parse_json_text(bytes);
  } catch (const util::JsonParseError&) {
    refuse("JSON-tiedostoa ei voitu lukea.");
  }
  // A wrapping object is accepted when one of these keys holds an array; the first such key in
  // this order is used. {"rows": 5, "competitors": [...]} takes competitors. If none fits, the
  // document becomes null and the next check refuses it.
  if (document.is_object()) {
    Json list;
    for (const char* key : {"rows", "competitors", "registrations", "participants"}) {
      auto it = document.find(key);
      if (it != document.end() && it->is_array()) {
        list = std::move(*it);
        break;
      }
    }
    document = std::move(list);
  }
  if (!document.is_array() || !std::all_of(document.begin(), document.end(), [](const Json& v) { return v.is_object(); })) {
    refuse("JSON-tuonnin pitää sisältää lista kilpailijaolioita.");
  }
  if (document.size() > MAX_IMPORT_ROWS) refuse("Tiedostossa on yli 1000 tietoriviä.");
  // Needed on its own because an empty array satisfies the all_of test above.
  if (document.empty()) refuse("JSON-tiedostossa ei ole tuotavia kilpailijoita.");

  // The headers are the union of all objects' keys in order of first appearance:
  // [{"a":1},{"b":2,"a":3}] gives a, b. Keys that come after the column limit is reached are left
  // out.
  SourceTable table;
  std::set<std::string> seen;
  for (const Json& object : document) {
    for (auto it = object.begin(); it != object.end() && table.headers.size() < MAX_IMPORT_COLUMNS; ++it) {
      if (seen.insert(it.key()).second) table.headers.push_back(it.key());
    }
  }
  std::int64_t position = 0;
  for (const Json& object : document) {
    SourceRow row;
    // A JSON row has no line of its own, so its number is its place in the list, counted from 1.
    row.number = ++position;
    Json& values = *row.values;
    values = Json::object();
    for (const auto& header : table.headers) {
      auto it = object.find(header);
      if (it == object.end() || it->is_null()) {
        values[header] = "";
      } else if (it->is_structured()) {
        // Nested values are flattened to compact JSON text, while plain values keep their type for
        // the field readers.
        values[header] = import_value_text(*it);
      } else {
        values[header] = *it;
      }
    }
    table.rows.push_back(std::move(row));
  }
  table.source_label = "JSON";
  return table;
}

// Cuts off the folders first, so that a dot in a folder name is not taken for a suffix, and
// accepts both kinds of slash. "Kisa.XLSX" gives ".xlsx"; a name such as ".csv", whose only dot
// comes first, has no suffix.
std::string file_suffix(std::string_view filename) {
  const std::size_t slash = filename.find_last_of("/\\");
  if (slash != std::string_view::npos) filename.remove_prefix(slash + 1);
  const std::size_t dot = filename.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return core::ascii_lower(filename.substr(dot));
}

std::string last_path_component(std::string_view filename) {
  const std::size_t slash = filename.find_last_of("/\\");
  if (slash != std::string_view::npos) filename.remove_prefix(slash + 1);
  return std::string(filename);
}

}  // namespace

// Emptiness and size are checked before any parsing. The suffix alone selects the reader; the
// content is not inspected to correct it, so a wrongly named file is left to that reader to judge.
SourceTable read_tabular_file(std::string_view filename, std::string_view bytes) {
  if (bytes.empty()) refuse("Tiedosto on tyhjä.");
  if (bytes.size() > MAX_IMPORT_BYTES) refuse(IMPORT_TOO_LARGE_MESSAGE);
  const std::string suffix = file_suffix(filename);
  if (suffix == ".xlsx" || suffix == ".xlsm") return read_workbook(bytes, false);
  if (suffix == ".xls") return read_workbook(bytes, true);
  if (suffix == ".json") return read_json_list(bytes);
  if (suffix == ".csv" || suffix == ".tsv" || suffix == ".txt") return read_delimited(bytes);
  refuse("Tuettuja tiedostomuotoja ovat CSV, TSV, XLS, XLSX ja JSON.");
}

// When two headers normalise to the same key, such as "Seura" and "SEURA ", the later one is kept.
// Fields without a matching header are left out of the result.
Json auto_mapping(const std::vector<std::string>& headers) {
  std::unordered_map<std::string, std::string> by_key;
  for (const auto& header : headers) by_key[normalize_key(header)] = header;
  Json mapping = Json::object();
  for (const auto& field : field_definitions()) {
    for (std::string_view alias : field.aliases) {
      auto found = by_key.find(normalize_key(alias));
      if (found != by_key.end()) {
        mapping[std::string(field.key)] = found->second;
        break;
      }
    }
  }
  return mapping;
}

// ---- value readers -----------------------------------------------------------------------------

namespace {

// A decimal number written with digits, an optional sign, point and
// exponent. Words such as "nan" or "inf" are not numbers here.
std::optional<double> strict_decimal(std::string_view text) {
  // Checks the whole grammar by hand before converting, since std::from_chars would also accept
  // words such as "inf". Digits on either side of the point count together: "5." and ".5" pass,
  // "." does not.
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  std::string_view number = text;
  // std::from_chars does not accept a leading plus sign, so it is removed here.
  if (number.starts_with('+')) number.remove_prefix(1);
  double value = 0.0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // A well-formed number outside the range of a double, such as 1e999, is refused here.
  if (ec != std::errc() || ptr != number.data() + number.size() || !std::isfinite(value)) return std::nullopt;
  // Turns -0 into plain 0.
  return value == 0.0 ? 0.0 : value;
}

// The text with blanks (no-break spaces included) removed and a decimal
// comma read as a point, as a number.
std::optional<double> number_of_text(std::string_view text) {
  // "1 082,5" becomes "1082.5" and is read as 1082.5. "1.082,5" becomes "1.082.5", which
  // strict_decimal refuses because of the second point.
  std::string compact;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t') continue;
    if (text.substr(i).starts_with("\xC2\xA0")) {  // no-break space
      // The loop's own step skips the last byte of the blank, so one is added here for two bytes
      // and two below for three.
      ++i;
      continue;
    }
    if (text.substr(i).starts_with("\xE2\x80\xAF") || text.substr(i).starts_with("\xE2\x80\x89")) {  // narrow, thin
      i += 2;
      continue;
    }
    compact.push_back(c == ',' ? '.' : c);
  }
  return strict_decimal(compact);
}

void add_issue(ImportRow& row, std::string severity, std::string field, std::string message) {
  row.issues.push_back(ImportIssue{std::move(severity), std::move(field), std::move(message)});
}

// A blank cell returns nothing and raises no issue, while an unreadable or negative one returns
// nothing and adds an error. Zero is accepted. The label serves both as the issue's field and as
// the start of its message.
std::optional<double> read_decimal(ImportRow& row, const Json& value, std::string_view label) {
  const std::string text = import_value_text(value);
  if (text.empty()) return std::nullopt;
  const auto number = number_of_text(text);
  const std::string field(label);
  if (!number) {
    add_issue(row, "error", field, field + " ei ole numero.");
    return std::nullopt;
  }
  if (*number < 0) {
    add_issue(row, "error", field, field + " ei voi olla negatiivinen.");
    return std::nullopt;
  }
  return number;
}

// Follows read_decimal but wants a whole number above zero: "3,0" gives 3, while "2,5" and "0" are
// errors. The size check must come before the final cast, which is undefined for a double outside
// the integer's range.
std::optional<std::int64_t> read_positive_whole(ImportRow& row, const Json& value, std::string_view label) {
  const std::string text = import_value_text(value);
  if (text.empty()) return std::nullopt;
  const auto number = number_of_text(text);
  const std::string field(label);
  // Beyond 2^53 a decimal no longer holds every whole number exactly.
  if (!number || std::fabs(*number) > 9007199254740992.0) {
    add_issue(row, "error", field, field + " ei ole kokonaisluku.");
    return std::nullopt;
  }
  if (*number != std::floor(*number) || *number <= 0) {
    add_issue(row, "error", field, field + " on oltava positiivinen kokonaisluku.");
    return std::nullopt;
  }
  return static_cast<std::int64_t>(*number);
}

// Looks the normalised text up in both word lists, where "tytto" stands for "tyttö" because
// accents are gone by then. If the text is blank or unknown, the first letter of the category
// decides: "N63" gives female, "M83" male. Otherwise the result is empty, which canonicalize_row
// reports as an error.
std::string read_gender(const Json& value, std::string_view category_text) {
  static const std::set<std::string> male = {"m", "man", "male", "mies", "poika"};
  static const std::set<std::string> female = {"f", "n", "tytto", "woman", "female", "nainen"};
  const std::string key = normalize_key(import_value_text(value));
  if (male.contains(key)) return "male";
  if (female.contains(key)) return "female";
  const std::string category = core::trim_text(category_text);
  if (!category.empty()) {
    const char first = category.front();
    if (first == 'M' || first == 'm') return "male";
    if (first == 'N' || first == 'n') return "female";
  }
  return {};
}

// Entries must be in normalised form to be found, so "single-ply" matches as "singleply". Blank or
// unknown text counts as classic and raises no issue.
std::string read_equipment(const Json& value) {
  static const std::set<std::string> equipped = {"vv",   "mvp",     "mvv",      "nvp",       "nvv",
                                                 "gear", "varuste", "equipped", "singleply", "varusteet"};
  return equipped.contains(normalize_key(import_value_text(value))) ? "equipped" : "classic";
}

// Only the listed words mean false; other text, such as "x", means true. Text without letters or
// digits, such as "-", normalises to nothing and gives the default.
bool read_boolean(const Json& value, bool default_value) {
  const std::string key = normalize_key(import_value_text(value));
  if (key.empty()) return default_value;
  return !(key == "0" || key == "ei" || key == "no" || key == "off" || key == "false");
}

// "3", "03" and "3.0" name the group "Ryhmä 3"; other names stay.
std::string read_group_name(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  // A text that does not start with a digit is returned as it is; so is an empty one, which later
  // brings the warning about a missing group.
  if (i == 0) return text;
  if (i < text.size()) {
    // Only a point followed by zeros alone may come after the digits, so "3A", "3." and "3.5" keep
    // their text.
    if (text[i] != '.' || i + 1 == text.size()) return text;
    for (std::size_t k = i + 1; k < text.size(); ++k) {
      if (text[k] != '0') return text;
    }
  }
  std::string digits = text.substr(0, i);
  const std::size_t nonzero = digits.find_first_not_of('0');
  // Leading zeros go, but a number made only of zeros keeps one: "00" becomes "Ryhmä 0".
  digits = nonzero == std::string::npos ? "0" : digits.substr(nonzero);
  return "Ryhmä " + digits;
}

// Takes the time from util::clock and the year in the machine's local time zone. tm_year counts
// from 1900, and localtime_r writes to a local struct, so threads do not share a buffer.
int current_year() {
  const std::time_t now = std::chrono::system_clock::to_time_t(util::clock().now());
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_year + 1900;
}

}  // namespace

ImportRow canonicalize_row(const Json& values, const Json& mapping, std::optional<std::int64_t> row_number,
                           std::int64_t source_number) {
  // Static because the lambda below returns references, and this value must outlive each call. An
  // unmapped field and a header that the row lacks both look like a blank cell to the readers.
  static const Json kEmpty = "";
  auto source = [&](const char* field) -> const Json& {
    const Json* header = core::json_field(mapping, field);
    if (header == nullptr || !header->is_string() || header->get_ref<const std::string&>().empty()) return kEmpty;
    if (!values.is_object()) return kEmpty;
    auto it = values.find(header->get_ref<const std::string&>());
    return it == values.end() ? kEmpty : *it;
  };

  ImportRow row;
  row.first_name = import_value_text(source("first_name"));
  row.last_name = import_value_text(source("last_name"));
  const std::string full_name = import_value_text(source("full_name"));
  // The full name only fills parts that are missing. Its last word is the last name and the words
  // before it the first name, so "A B C" gives "A B" and "C". A single word fills neither, and the
  // checks below then report what is missing.
  if (!full_name.empty() && (row.first_name.empty() || row.last_name.empty())) {
    const std::vector<std::string> parts = util::split_blanks(core::collapse_whitespace(full_name));
    if (parts.size() >= 2) {
      if (row.first_name.empty()) {
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) row.first_name += (i ? " " : "") + parts[i];
      }
      if (row.last_name.empty()) row.last_name = parts.back();
    }
  }
  // Must be read before the gender, which falls back on the category's first letter.
  row.category_id = import_value_text(source("category_id"));
  row.gender = read_gender(source("gender"), row.category_id);

  if (row.first_name.empty()) add_issue(row, "error", "first_name", "Etunimi puuttuu.");
  if (row.last_name.empty()) add_issue(row, "error", "last_name", "Sukunimi puuttuu.");
  if (row.gender.empty()) add_issue(row, "error", "gender", "Sukupuolta ei voitu päätellä.");

  row.birth_year = read_positive_whole(row, source("birth_year"), "Syntymävuosi");
  // Both ends are allowed, 1900 and the current year. A year outside them stays in the row beside
  // its error, so it can still be shown.
  if (row.birth_year && (*row.birth_year < 1900 || *row.birth_year > current_year())) {
    add_issue(row, "error", "birth_year", "Syntymävuosi on sallitun alueen ulkopuolella.");
  }

  row.lot_no = read_positive_whole(row, source("lot_no"), "LOT");
  row.body_weight = read_decimal(row, source("body_weight"), "Kehonpaino");
  row.squat_start = read_decimal(row, source("squat_start"), "Kyykkyavaus");
  row.bench_start = read_decimal(row, source("bench_start"), "Penkkiavaus");
  row.deadlift_start = read_decimal(row, source("deadlift_start"), "Maastavetoavaus");
  row.squat_rack = read_positive_whole(row, source("squat_rack"), "Kyykkyteline");
  row.bench_rack = read_positive_whole(row, source("bench_rack"), "Penkkiteline");
  row.bench_safety = read_positive_whole(row, source("bench_safety"), "Turvaraudat");

  row.group_name = read_group_name(import_value_text(source("group_name")));

  if (row.category_id.empty()) add_issue(row, "warning", "category_id", "Kilpailusarja täydennetään myöhemmin.");
  // An unreadable weight also leaves the field empty, so such a row gets this warning in addition
  // to the error from read_decimal.
  if (!row.body_weight) add_issue(row, "warning", "body_weight", "Punnitustulos täydennetään myöhemmin.");
  if (row.group_name.empty()) add_issue(row, "warning", "group_name", "Ryhmä jaetaan automaattisesti tuonnissa.");

  // A row number from the caller comes first, with 0 counted as none given.
  row.source_row = row_number && *row_number != 0 ? *row_number : source_number;
  row.club_name = import_value_text(source("club_name"));
  row.equipment = read_equipment(source("equipment"));
  row.is_official = read_boolean(source("is_official"), true);
  // Has to follow the last add_issue. Warnings leave the row valid; one error is enough to make it
  // invalid.
  row.valid = std::none_of(row.issues.begin(), row.issues.end(),
                           [](const ImportIssue& issue) { return issue.severity == "error"; });
  return row;
}

std::vector<ImportRow> canonicalize_source_rows(const std::vector<SourceRow>& rows, const Json& mapping) {
  std::vector<ImportRow> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(canonicalize_row(*row.values, mapping, std::nullopt, row.number));
  return out;
}

// Reads the file, settles the mapping and returns the checked rows with their counts as JSON;
// nothing is stored. A ValidationError from the file reader passes through to the caller.
Json preview_competition_file(std::string_view filename, std::string_view bytes, const Json& requested_mapping) {
  const SourceTable table = read_tabular_file(filename, bytes);
  const Json automatic = auto_mapping(table.headers);
  Json mapping = Json::object();
  // Each field gets an entry, empty if no header was found. A requested header that is not blank
  // beats the automatic one even when the file has no such column, and the field then reads as
  // blank.
  for (const auto& field : field_definitions()) {
    const std::string key(field.key);
    std::string header;
    if (const Json* requested = core::json_field(requested_mapping, key.c_str())) {
      header = core::trim_text(import_value_text(*requested));
    }
    if (header.empty()) header = core::json_field_text(automatic, key.c_str());
    mapping[key] = header;
  }
  const std::vector<ImportRow> rows = canonicalize_source_rows(table.rows, mapping);

  std::string name = last_path_component(filename);
  // A file name that is empty or ends in a slash has no last component, so the preview shows this
  // name.
  if (name.empty()) name = "tuonti";
  Json fields = Json::array();
  for (const auto& field : field_definitions()) {
    fields.push_back(Json{{"key", std::string(field.key)}, {"label", std::string(field.label)}});
  }
  Json row_list = Json::array();
  std::size_t valid = 0;
  std::size_t warnings = 0;
  for (const auto& row : rows) {
    row_list.push_back(row.to_json());
    if (row.valid) ++valid;
    warnings += static_cast<std::size_t>(std::count_if(row.issues.begin(), row.issues.end(),
                                                       [](const ImportIssue& i) { return i.severity == "warning"; }));
  }
  Json preview = Json::object();
  preview["filename"] = name;
  preview["source_label"] = table.source_label;
  preview["headers"] = table.headers;
  preview["mapping"] = std::move(mapping);
  preview["fields"] = std::move(fields);
  preview["rows"] = std::move(row_list);
  preview["row_count"] = rows.size();
  preview["valid_count"] = valid;
  // Valid and error counts are numbers of rows and add up to row_count. The warning count is of
  // issues, so a row lacking category, weight and group adds three.
  preview["error_count"] = rows.size() - valid;
  preview["warning_count"] = warnings;
  return preview;
}

// Maps each key to itself so that canonicalize_row can be reused. full_name is mapped to nothing,
// which keeps a first or last name the user has emptied from being filled again; the row gets its
// error instead.
std::vector<ImportRow> validate_canonical_rows(const Json& rows) {
  Json identity = Json::object();
  for (const auto& field : field_definitions()) {
    identity[std::string(field.key)] = field.key == "full_name" ? std::string() : std::string(field.key);
  }
  std::vector<ImportRow> out;
  // Input that is no list gives an empty result instead of an exception.
  if (!rows.is_array()) return out;
  out.reserve(rows.size());
  std::int64_t position = 0;
  for (const Json& row : rows) {
    ++position;
    std::optional<std::int64_t> number;
    if (const Json* given = core::json_field(row, "source_row")) {
      // A nonzero whole source_row is kept, so the row still points to its place in the original
      // file; otherwise its position in this list, from 1, is used.
      if (auto whole = whole_number_from_json(*given); whole && *whole != 0) number = whole;
    }
    // An entry that is no object is read as an empty row, so it keeps its place in the result and
    // is reported as lacking its names.
    out.push_back(canonicalize_row(row.is_object() ? row : Json::object(), identity, number, position));
  }
  return out;
}

}  // namespace preparation
