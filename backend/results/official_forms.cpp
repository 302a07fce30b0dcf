// The federation's competition forms (powerlifting "VN", bench "PP"): a copy
// of the shipped template with the meet's header cells and one row per
// competitor, handed out as an XLSX download.
//
// The template is edited as the ZIP of XML parts it is: only the form's sheet
// (found through workbook.xml and its rels) and the workbook's calculation
// settings are rewritten; every other part, and every cell's style, passes
// through unchanged. The calculation chain is dropped (with its rel and
// content type) so that the spreadsheet program rebuilds it.
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "core/access/accounts.hpp"
#include "core/engine/engine.hpp"
#include "core/model/globals.hpp"
#include "core/store/event_journal.hpp"
#include "core/store/snapshot_db.hpp"
#include "core/store/state_file.hpp"
#include "results/reports.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/workbook.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace results {
namespace fs = std::filesystem;

namespace {

// Rows 7 to 80 give room for 74 competitors. The same range is cleared before filling and limits
// how many rows are written.
constexpr int FIRST_COMPETITOR_ROW = 7;
constexpr int LAST_COMPETITOR_ROW = 80;
// Compared exactly with the sheet names in workbook.xml; a template whose sheet has another name
// is refused.
constexpr const char* SHEET_NAME = "Kilpailijat";

struct FormDefinition {
  // The kind picks the form and decides which lifters go on it; the code appears in the download's
  // name and in the journal text.
  std::string kind;
  std::string code;
  std::string template_file;
  // field -> column letter
  std::vector<std::pair<std::string, std::string>> columns;
};

// The field names are the keys that row_values fills. The bench form has no squat or deadlift, so
// its bench stands in G and its group in H, against H and J on the powerlifting form.
const std::vector<FormDefinition>& FORM_DEFINITIONS() {
  static const std::vector<FormDefinition> forms = {
      {"powerlifting", "VN", "kilp_tarv_lomakkeet_vn.xlsx",
       {{"lot", "A"}, {"age", "B"}, {"weight", "C"}, {"name", "D"}, {"club", "E"}, {"body_weight", "F"},
        {"squat", "G"}, {"bench", "H"}, {"deadlift", "I"}, {"group", "J"}}},
      {"bench_only", "PP", "kilp_tarv_lomakkeet_pp.xlsx",
       {{"lot", "A"}, {"age", "B"}, {"weight", "C"}, {"name", "D"}, {"club", "E"}, {"body_weight", "F"},
        {"bench", "G"}, {"group", "H"}}},
  };
  return forms;
}

// Points into the static list, so the result stays valid for the life of the program. An unknown
// kind gives null.
const FormDefinition* definition_of(std::string_view kind) {
  for (const auto& form : FORM_DEFINITIONS())
    if (form.kind == kind) return &form;
  return nullptr;
}

fs::path template_dir() { return core::paths().BASE_DIR / "templates" / "okpa"; }

// Gives null for a missing key and also when the value is not an object, which lets callers look
// into a document of unknown form without checking each level.
const Json* field(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Absent and null both become empty text. Numbers with a fraction go through format_number, so
// 82.5 reads "82.5", and a list or an object falls back to its JSON text.
std::string text_of(const Json* value) {
  if (value == nullptr || value->is_null()) return "";
  if (value->is_string()) return value->get<std::string>();
  if (value->is_number_integer()) return std::to_string(value->get<std::int64_t>());
  if (value->is_number()) return format_number(value->get<double>(), '.');
  if (value->is_boolean()) return value->get<bool>() ? "True" : "False";
  return value->dump();
}

// Non-breaking spaces to blanks, runs of white space to one blank, trimmed.
std::string clean(std::string_view raw) {
  std::string spaced;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // In UTF-8 a non-breaking space is two bytes, so the second is skipped as well. At the last
    // byte substr gives a single character, which cannot match.
    if (raw.substr(i, 2) == "\xC2\xA0") {
      spaced += ' ';
      ++i;
    } else {
      spaced += raw[i];
    }
  }
  std::string out;
  bool blank = false;
  for (char c : spaced) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      blank = true;
    } else {
      // A blank is written only when another character follows and something stands before it. "
      // Oulun   Voima " therefore becomes "Oulun Voima" with nothing at the ends.
      if (blank && !out.empty()) out += ' ';
      blank = false;
      out += c;
    }
  }
  return out;
}
std::string clean_field(const Json& object, const char* key) { return clean(text_of(field(object, key))); }

}  // namespace

// Accepts a JSON number or a text that is a number from start to end, with a comma or a point.
// "82,5" gives 82.5, while "82,5 kg", blank text, null and booleans give nothing.
std::optional<double> reads_as_number(const Json* value) {
  if (value == nullptr || value->is_null() || value->is_boolean()) return std::nullopt;
  if (value->is_number()) {
    double number = value->get<double>();
    return number;
  }
  if (!value->is_string()) return std::nullopt;
  std::string text = clean(value->get<std::string>());
  if (text.empty()) return std::nullopt;
  std::replace(text.begin(), text.end(), ',', '.');
  try {
    std::size_t used = 0;
    double number = std::stod(text, &used);
    // stod stops at the first character it cannot use, so the consumed length has to equal the
    // whole text.
    if (used != text.size()) return std::nullopt;
    return number;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Six significant digits without trailing zeros: 100.0 gives "100" and 82.5 gives "82.5". NaN and
// infinity give empty text.
std::string format_number(double value, char decimal_point) {
  if (!std::isfinite(value)) return "";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.6g", value);
  std::string text = buffer;
  // %.6g turns to an exponent for large and very small values. 1234567 first reads "1.23457e+06",
  // is then written as "1234567.000000" and is trimmed to "1234567".
  if (text.find('e') != std::string::npos) {
    std::snprintf(buffer, sizeof buffer, "%.6f", value);
    text = buffer;
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
  }
  // A tiny negative value such as -0.000000001 is trimmed to "-0" by the steps above.
  if (text == "-0") text = "0";
  if (decimal_point != '.') std::replace(text.begin(), text.end(), '.', decimal_point);
  return text;
}

// Any other text, a blank one included, counts as not male, and category_parts then gives the
// women's labels for the open and the heaviest class.
bool is_male(std::string_view gender) {
  std::string g = util::ascii_lower(clean(gender));
  return g == "m" || g == "male" || g == "mies";
}

namespace {

// The age and weight labels of a competitor's class. One reading of the sex
// (m, male, mies) serves both labels.
std::pair<std::string, std::string> category_parts(const Json& competitor, const Json& categories) {
  // The category record has the first word; pieces of the id fill in what it lacks. Split at
  // underscores, an id of the form "x_Open_83" gives Open as the age and 83 as the weight. The
  // first piece is not used.
  std::string id = clean_field(competitor, "category_id");
  const Json* found = categories.is_object() ? field(categories, id.c_str()) : nullptr;
  Json category = found != nullptr && found->is_object() ? *found : Json::object();
  std::vector<std::string> parts;
  {
    std::string part;
    std::stringstream stream(id);
    while (std::getline(stream, part, '_'))
      if (!part.empty()) parts.push_back(part);
  }
  std::string age = clean_field(category, "age_class");
  if (age.empty() && parts.size() >= 2) age = parts[1];
  const Json* weight_value = field(category, "weight_class_kg");
  std::string weight_text = text_of(weight_value);
  // Declared out here because weight_value may be pointed at it and is read after the block has
  // ended.
  Json from_id;
  if (weight_value == nullptr || weight_value->is_null() || clean(weight_text).empty()) {
    if (parts.size() >= 3) {
      from_id = parts[2];
      weight_value = &from_id;
    } else {
      weight_value = nullptr;
    }
  }
  const bool male = is_male(text_of(field(competitor, "gender")));
  std::string age_label = age;
  // The adult classes shrink to a letter, and "Open" takes it from the lifter's sex. Other age
  // classes are written as stored.
  if (age == "Miehet") age_label = "M";
  else if (age == "Naiset") age_label = "N";
  else if (age == "Open") age_label = male ? "M" : "N";
  std::string weight_label;
  if (std::optional<double> number = reads_as_number(weight_value)) {
    // A weight class of 999 or more marks the heaviest class and is shown as "120+" for men or
    // "84+" for others. A class of 83 is written "83".
    weight_label = *number >= 999 ? (male ? "120+" : "84+") : format_number(*number, '.');
  } else {
    weight_label = clean(text_of(weight_value));
    // Reached by texts that are not plain numbers, such as "120+". They are kept as written,
    // except that each 999 in them is cut out.
    for (std::size_t at; (at = weight_label.find("999")) != std::string::npos;) weight_label.erase(at, 3);
  }
  return {age_label, weight_label};
}

std::string two_digits(int value) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%02d", value);
  return buffer;
}

// Takes a clock text or a Unix time, as a number or as digits, and gives HH:MM or empty text.
// "9:30" becomes "09:30"; anything that fits neither form is treated as not set.
std::string format_clock(const Json* value) {
  if (value == nullptr || value->is_null()) return "";
  if (value->is_string()) {
    std::string text = clean(value->get<std::string>());
    if (text.empty() || text == "0") return "";
    std::size_t colon = text.find(':');
    if (colon != std::string::npos && (colon == 1 || colon == 2) && text.size() == colon + 3 &&
        std::all_of(text.begin(), text.begin() + static_cast<long>(colon), ::isdigit) &&
        std::isdigit(static_cast<unsigned char>(text[colon + 1])) && std::isdigit(static_cast<unsigned char>(text[colon + 2])))
      return colon == 1 ? "0" + text : text;
  }
  std::int64_t seconds = 0;
  if (value->is_number()) {
    double number = value->get<double>();
    if (!std::isfinite(number)) return "";
    seconds = static_cast<std::int64_t>(number);
  } else if (value->is_string()) {
    try {
      std::size_t used = 0;
      std::string text = clean(value->get<std::string>());
      seconds = std::stoll(text, &used);
      // The whole text has to be digits with an optional sign; a number followed by something else
      // is no time.
      if (used != text.size()) return "";
    } catch (const std::exception&) {
      return "";
    }
  } else {
    return "";
  }
  // Zero and below mean that no time has been set, not a moment in 1970.
  if (seconds <= 0) return "";
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  // Shown in the server's local time zone.
  if (localtime_r(&t, &local) == nullptr) return "";
  return two_digits(local.tm_hour) + ":" + two_digits(local.tm_min);
}

// Needs the HH:MM form that format_clock returns, as the digits are read by position. Going past
// midnight wraps: "00:30" less 90 minutes is -60, which becomes 1380, or "23:00".
std::string add_minutes(const std::string& clock, std::int64_t minutes) {
  int h = std::stoi(clock.substr(0, 2));
  int m = std::stoi(clock.substr(3, 2));
  std::int64_t total = ((h * 60 + m + minutes) % 1440 + 1440) % 1440;
  return two_digits(static_cast<int>(total / 60)) + ":" + two_digits(static_cast<int>(total % 60));
}

// The day plan's first weigh-in session is preferred, and the stored end time of the weigh-in is
// used only when that session gives no start. With neither, the label is empty and the cell is
// cleared.
std::string weigh_in_label(const Json& info) {
  const Json* plan = field(info, "day_plan");
  const Json* sessions = plan ? field(*plan, "weigh_in_sessions") : nullptr;
  if (sessions != nullptr && sessions->is_array() && !sessions->empty()) {
    const Json& first = (*sessions)[0];
    std::string start = format_clock(field(first, "start_time"));
    if (!start.empty()) {
      std::string end = format_clock(field(first, "end_time"));
      if (end.empty()) {
        const Json* duration = field(first, "duration_minutes");
        std::optional<std::int64_t> minutes;
        // A missing, null or zero duration means 90 minutes, so a start of "08:00" gives "Klo
        // 08:00-09:30". A duration that is no whole number leaves the end out, and the label shows
        // the start alone.
        if (duration == nullptr || duration->is_null()) {
          minutes = 90;
        } else if (std::optional<double> number = reads_as_number(duration); number && std::floor(*number) == *number) {
          minutes = *number == 0 ? 90 : static_cast<std::int64_t>(*number);
        }
        if (minutes) end = add_minutes(start, *minutes);
      }
      return end.empty() ? "Klo " + start : "Klo " + start + "-" + end;
    }
  }
  std::string end = format_clock(field(info, "weigh_in_end_time"));
  if (end.empty()) return "";
  // Only the end is known here, so the start is counted 90 minutes back: "09:30" gives "Klo
  // 08:00-09:30".
  return "Klo " + add_minutes(end, -90) + "-" + end;
}

std::string competition_time_label(const Json& info) {
  std::string date = clean_field(info, "date");
  int y = 0, m = 0, d = 0;
  char rest = 0;
  // The extra %c has to find nothing: a result of 3 means the text ended after the day. 2030-03-08
  // becomes 08.03.2030, and a date in another form is shown as it was typed.
  if (date.size() == 10 && std::sscanf(date.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &rest) == 3)
    date = two_digits(d) + "." + two_digits(m) + "." + std::to_string(y);
  std::string clock = format_clock(field(info, "start_time"));
  if (date.empty()) return clock;
  return clock.empty() ? date : date + " " + clock;
}

// An unknown or missing mode falls back on the equipment and becomes a powerlifting mode, so such
// a lifter goes on the powerlifting form and not on the bench one.
std::string effective_mode(const Json& competitor) {
  std::string mode = util::ascii_lower(text_of(field(competitor, "competition_mode")));
  if (mode == "classic_bp" || mode == "classic_pl" || mode == "equipped_bp" || mode == "equipped_pl") return mode;
  return text_of(field(competitor, "equipment")) == "equipped" ? "equipped_pl" : "classic_pl";
}

// Sort key only. A lot that is missing, zero or not a number sorts behind the drawn ones.
std::int64_t lot_key(const Json& competitor) {
  std::optional<double> lot = reads_as_number(field(competitor, "lot_no"));
  if (!lot || *lot == 0) return 999999;
  return static_cast<std::int64_t>(*lot);
}

// A cell value: a number, a text or nothing.
struct Value {
  std::optional<double> number;
  std::string text;
  // The number 0 is a value and is written; only a missing number together with empty text counts
  // as empty.
  bool empty() const { return !number && text.empty(); }
};

// Keyed by the field names of the form definitions. A field left out of the map, or left empty,
// leaves its cell blank.
std::map<std::string, Value> row_values(const Json& competitor, const Json& categories, const Json& groups) {
  std::map<std::string, Value> row;
  if (const Json* lot = field(competitor, "lot_no"); lot && lot->is_number()) row["lot"].number = lot->get<double>();
  auto [age, weight] = category_parts(competitor, categories);
  row["age"].text = age;
  row["weight"].text = weight;
  std::string name = clean(clean_field(competitor, "first_name") + " " + clean_field(competitor, "last_name"));
  // The year is cut to its last two digits, so 1987 adds " / 87" to the name. A year that is not a
  // whole number is left out.
  if (std::optional<double> year = reads_as_number(field(competitor, "birth_year")); year && std::floor(*year) == *year) {
    std::string digits = std::to_string(static_cast<std::int64_t>(*year));
    name += " / " + (digits.size() >= 2 ? digits.substr(digits.size() - 2) : digits);
  }
  row["name"].text = name;
  row["club"].text = clean_field(competitor, "club_name");
  // An unweighed lifter (no body weight, or 0) leaves the cell empty.
  if (std::optional<double> weight_kg = reads_as_number(field(competitor, "body_weight")); weight_kg && *weight_kg > 0)
    row["body_weight"].number = *weight_kg;
  for (const char* lift : {"squat", "bench", "deadlift"}) {
    std::optional<double> opener = reads_as_number(field(competitor, (std::string(lift) + "_start").c_str()));
    // The separate opener field comes first, for example squat_start. Without a usable number
    // there, the first entry of the attempts for that lift is taken.
    if (!opener) {
      const Json* attempts = field(competitor, "attempts");
      const Json* list = attempts ? field(*attempts, lift) : nullptr;
      if (list != nullptr && list->is_array() && !list->empty()) opener = reads_as_number(&(*list)[0]);
    }
    if (opener) row[lift].number = *opener;
  }
  std::string id = text_of(field(competitor, "id"));
  std::int64_t position = 0;
  for (const Json& group : groups) {
    // Counted before the members are checked, so a group without a member list still takes its
    // number. The cell shows the place in the document's group list from 1, and the first group
    // that names the lifter wins.
    ++position;
    const Json* members = field(group, "competitors");
    if (members == nullptr || !members->is_array()) continue;
    if (std::any_of(members->begin(), members->end(), [&](const Json& member) { return member.is_string() && member.get<std::string>() == id; })) {
      row["group"].number = static_cast<double>(position);
      break;
    }
  }
  return row;
}

// ---- the workbook as a ZIP of XML parts ---------------------------------------------

[[noreturn]] void broken(const std::string& what) { throw std::runtime_error("Lomakepohjaa ei voitu käsitellä: " + what); }

// Unpacks one part of the archive into memory. The caller's total grows with each part read, so
// the limits hold for a single part and for all of them together.
std::string read_part(zip_t* archive, const std::string& name, std::size_t& total) {
  const util::WorkbookLimits limits;
  zip_int64_t index = zip_name_locate(archive, name.c_str(), 0);
  if (index < 0) broken(name);
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &stat) != 0) broken(name);
  // The size stated in the archive is checked first, so an oversized part is refused before any of
  // it is unpacked.
  if ((stat.valid & ZIP_STAT_SIZE) && (stat.size > limits.max_part_bytes || total + stat.size > limits.max_total_bytes))
    broken(name);
  zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0);
  if (file == nullptr) broken(name);
  std::string out;
  char buffer[65536];
  for (;;) {
    zip_int64_t n = zip_fread(file, buffer, sizeof buffer);
    if (n < 0) {
      zip_fclose(file);
      broken(name);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    // Checked again on the bytes that really came out, because the stated size may be absent or
    // differ from them.
    if (out.size() > limits.max_part_bytes || total + out.size() > limits.max_total_bytes) {
      zip_fclose(file);
      broken(name);
    }
  }
  zip_fclose(file);
  total += out.size();
  return out;
}

pugi::xml_document parse(const std::string& text, const std::string& name) {
  // The white-space option keeps text of blanks alone when it is an element's only content, as in
  // a cell holding one blank. With the default options it would be dropped and the saved sheet
  // would differ.
  pugi::xml_document document;
  if (!document.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_ws_pcdata_single, pugi::encoding_utf8))
    broken(name);
  return document;
}

std::string serialize(const pugi::xml_document& document) {
  std::ostringstream out;
  // Raw output adds no indentation or line breaks between the elements.
  document.save(out, "", pugi::format_raw, pugi::encoding_utf8);
  return out.str();
}

// Reads the letters as base 26 with A as 1 and stops at the first other character. "AB7" gives 1 *
// 26 + 2 = 28.
int column_number(std::string_view reference) {
  int number = 0;
  for (char c : reference) {
    if (!std::isalpha(static_cast<unsigned char>(c))) break;
    number = number * 26 + (std::toupper(static_cast<unsigned char>(c)) - 'A' + 1);
  }
  return number;
}
// Skips the letters and reads the rest: "AB7" gives 7. A reference without digits gives 0.
int row_number(std::string_view reference) {
  std::size_t at = 0;
  while (at < reference.size() && std::isalpha(static_cast<unsigned char>(reference[at]))) ++at;
  return std::atoi(std::string(reference.substr(at)).c_str());
}

// The sheet's XML with its row and cell index. Cells keep their style
// attribute when emptied or written.
class SheetEditor {
 public:
  // Holds a handle into the caller's document, not a copy, so the document must outlive the
  // editor.
  explicit SheetEditor(pugi::xml_node worksheet) : data_(worksheet.child("sheetData")) {
    if (!data_) broken("sheetData");
  }

  // Finds the row or creates it in its place. Rows have to stand in ascending order in the sheet's
  // XML: with rows 5 and 9 present, row 7 goes in before 9.
  pugi::xml_node row(int number) {
    pugi::xml_node before;
    for (pugi::xml_node node = data_.child("row"); node; node = node.next_sibling("row")) {
      int r = node.attribute("r").as_int();
      if (r == number) return node;
      if (r > number) {
        before = node;
        break;
      }
    }
    pugi::xml_node created = before ? data_.insert_child_before("row", before) : data_.append_child("row");
    created.append_attribute("r") = number;
    return created;
  }

  pugi::xml_node cell(const std::string& reference, bool create) {
    int number = row_number(reference);
    int column = column_number(reference);
    // Only a writing call may add a row. Without create, a missing row or cell gives an empty
    // handle and the sheet stays as it was.
    pugi::xml_node r = create ? row(number) : find_row(number);
    if (!r) return {};
    pugi::xml_node before;
    for (pugi::xml_node node = r.child("c"); node; node = node.next_sibling("c")) {
      int c = column_number(node.attribute("r").as_string());
      if (c == column) return node;
      // Cells are kept in column order within the row, in the same way as the rows; comparing
      // numbers puts AA after Z, which comparing the letters would not.
      if (c > column) {
        before = node;
        break;
      }
    }
    if (!create) return {};
    pugi::xml_node created = before ? r.insert_child_before("c", before) : r.append_child("c");
    created.append_attribute("r") = reference.c_str();
    // A new cell takes the row's own style when the row has one.
    if (r.attribute("customFormat").as_bool() && r.attribute("s")) created.append_attribute("s") = r.attribute("s").value();
    return created;
  }

  // Works on existing cells alone, so emptying the whole competitor range does not fill the sheet
  // with new blank ones.
  void clear(const std::string& reference) {
    pugi::xml_node node = cell(reference, false);
    if (!node) return;
    empty_node(node);
  }

  void write(const std::string& reference, const Value& value) {
    // Writing an empty value clears the cell, so a missing header field does not leave the
    // template's own text standing.
    if (value.empty()) {
      clear(reference);
      return;
    }
    pugi::xml_node node = cell(reference, true);
    empty_node(node);
    if (value.number) {
      // Without a "t" attribute the cell is read as a number, which is why empty_node has to
      // remove an earlier one.
      node.append_child("v").text().set(format_number(*value.number, '.').c_str());
    } else {
      // Control characters cannot stand in XML: a text carrying one would
      // make the whole workbook unreadable.
      std::string text;
      // The cast matters: where char is signed, the bytes of letters such as ä are negative and
      // would be dropped as control characters.
      for (char c : value.text)
        if (static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n' || c == '\r') text += c;
      // The text is stored inside the cell, so the workbook's shared string table need not be
      // changed.
      node.append_attribute("t") = "inlineStr";
      pugi::xml_node t = node.append_child("is").append_child("t");
      // Without this mark, spreadsheet programs may drop blanks at the ends of the text.
      if (!text.empty() && (text.front() == ' ' || text.back() == ' ')) t.append_attribute("xml:space") = "preserve";
      t.text().set(text.c_str());
    }
  }

 private:
  pugi::xml_node find_row(int number) {
    for (pugi::xml_node node = data_.child("row"); node; node = node.next_sibling("row"))
      if (node.attribute("r").as_int() == number) return node;
    return {};
  }
  // Removes the type mark as well as the content. A "t" left from a shared string would make the
  // new number be read as an index into the string table. A formula is removed too, while the
  // style attribute stays.
  static void empty_node(pugi::xml_node node) {
    node.remove_attribute("t");
    while (node.first_child()) node.remove_child(node.first_child());
  }
  pugi::xml_node data_;
};

// Targets are relative to the xl folder unless they begin with a slash. "worksheets/sheet1.xml"
// and "/xl/worksheets/sheet1.xml" both become "xl/worksheets/sheet1.xml", the form of name used
// inside the archive.
std::string resolve_target(const std::string& target) {
  if (!target.empty() && target.front() == '/') return target.substr(1);
  std::string path = "xl/" + target;
  // "xl/./x" and "xl/../x" forms are not produced by spreadsheet programs;
  // keep the plain join.
  return path;
}

struct Edits {
  // The archive reads these strings only when it is closed, so the map must live and stay
  // unchanged until then.
  std::map<std::string, std::string> replaced;  // part name -> new bytes
  bool drop_calc_chain = false;
};

void fill_workbook(const fs::path& template_path, const fs::path& output, const std::map<std::string, Value>& header,
                   const std::vector<std::map<std::string, Value>>& rows, const FormDefinition& form) {
  // Works on a copy, so the shipped template is not changed. All edits are prepared in memory and
  // reach the file at zip_close; a failure before or during that removes the output.
  std::error_code ec;
  fs::copy_file(template_path, output, fs::copy_options::overwrite_existing, ec);
  if (ec) throw std::runtime_error("Lomaketta ei voitu kirjoittaa.");
  int error = 0;
  zip_t* archive = zip_open(output.c_str(), 0, &error);
  if (archive == nullptr) broken(template_path.filename().string());
  try {
    const util::WorkbookLimits limits;
    zip_int64_t entries = zip_get_num_entries(archive, 0);
    if (entries < 0 || static_cast<std::uint64_t>(entries) > limits.max_entries) broken("entries");
    // Shared by all the read_part calls below, which is what makes the limit on the total work.
    std::size_t total = 0;
    Edits edits;
    pugi::xml_document workbook = parse(read_part(archive, "xl/workbook.xml", total), "workbook.xml");
    pugi::xml_document rels = parse(read_part(archive, "xl/_rels/workbook.xml.rels", total), "workbook.xml.rels");
    pugi::xml_document types = parse(read_part(archive, "[Content_Types].xml", total), "[Content_Types].xml");
    pugi::xml_node book = workbook.child("workbook");
    std::string rel_id;
    // The sheet's name leads to a relation id, and the id leads to the file name in the rels part.
    // Sheet file names are not assumed, as their numbering need not follow the order of the
    // sheets.
    for (pugi::xml_node sheet = book.child("sheets").child("sheet"); sheet; sheet = sheet.next_sibling("sheet"))
      if (std::string(sheet.attribute("name").as_string()) == SHEET_NAME) rel_id = sheet.attribute("r:id").as_string();
    if (rel_id.empty()) broken(std::string("sheet ") + SHEET_NAME);
    std::string sheet_part;
    pugi::xml_node relationships = rels.child("Relationships");
    std::vector<pugi::xml_node> calc_chain_rels;
    for (pugi::xml_node rel = relationships.child("Relationship"); rel; rel = rel.next_sibling("Relationship")) {
      if (rel_id == rel.attribute("Id").as_string()) sheet_part = resolve_target(rel.attribute("Target").as_string());
      std::string type = rel.attribute("Type").as_string();
      // Compares the last ten characters, so the namespace in front does not matter. The nodes are
      // only collected here, because removing one during the walk would lose its link to the next.
      if (type.size() >= 10 && type.compare(type.size() - 10, 10, "/calcChain") == 0) calc_chain_rels.push_back(rel);
    }
    if (sheet_part.empty()) broken("sheet rel");
    pugi::xml_document sheet_xml = parse(read_part(archive, sheet_part, total), sheet_part);
    SheetEditor editor(sheet_xml.child("worksheet"));
    // The header cells lie in rows 1 to 4, above the range cleared next, so the clearing does not
    // touch them.
    for (const auto& [reference, value] : header) editor.write(reference, value);
    // All 74 rows are emptied first, so nothing from the template remains below the last
    // competitor.
    for (int r = FIRST_COMPETITOR_ROW; r <= LAST_COMPETITOR_ROW; ++r)
      for (const auto& [name, column] : form.columns) editor.clear(column + std::to_string(r));
    int r = FIRST_COMPETITOR_ROW;
    for (const auto& row : rows) {
      if (r > LAST_COMPETITOR_ROW) break;
      for (const auto& [name, column] : form.columns) {
        auto it = row.find(name);
        if (it != row.end() && !it->second.empty()) editor.write(column + std::to_string(r), it->second);
      }
      ++r;
    }
    edits.replaced[sheet_part] = serialize(sheet_xml);
    // Recalculate everything when opened.
    pugi::xml_node calc = book.child("calcPr");
    if (!calc) {
      // The workbook's elements have a fixed order in which calcPr follows the sheets and the
      // defined names, so a new one goes after whichever of these is there.
      pugi::xml_node after = book.child("definedNames") ? book.child("definedNames") : book.child("sheets");
      calc = after ? book.insert_child_after("calcPr", after) : book.append_child("calcPr");
    }
    // Removed first, because append_attribute would add a second attribute of the same name, and
    // XML does not allow that.
    for (const char* name : {"fullCalcOnLoad", "forceFullCalc", "calcMode"}) calc.remove_attribute(name);
    calc.append_attribute("fullCalcOnLoad") = "1";
    calc.append_attribute("forceFullCalc") = "1";
    calc.append_attribute("calcMode") = "auto";
    edits.replaced["xl/workbook.xml"] = serialize(workbook);
    for (pugi::xml_node rel : calc_chain_rels) relationships.remove_child(rel);
    edits.replaced["xl/_rels/workbook.xml.rels"] = serialize(rels);
    pugi::xml_node type_root = types.child("Types");
    for (pugi::xml_node node = type_root.child("Override"); node;) {
      // Taken before the removal, since a removed node no longer leads to its neighbour.
      pugi::xml_node next = node.next_sibling("Override");
      if (std::string(node.attribute("PartName").as_string()) == "/xl/calcChain.xml") type_root.remove_child(node);
      node = next;
    }
    edits.replaced["[Content_Types].xml"] = serialize(types);
    // A template without a calculation chain is fine; the lookup then gives a negative index and
    // nothing is deleted.
    if (zip_int64_t chain = zip_name_locate(archive, "xl/calcChain.xml", 0); chain >= 0)
      if (zip_delete(archive, static_cast<zip_uint64_t>(chain)) != 0) broken("calcChain");
    for (const auto& [name, bytes] : edits.replaced) {
      // The last argument, 0, leaves the bytes with the caller: libzip neither copies nor frees
      // them.
      zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
      if (source == nullptr) broken(name);
      zip_int64_t index = zip_name_locate(archive, name.c_str(), 0);
      // The archive takes over the source only when the replacement succeeds, so on failure it has
      // to be freed here. A part that is not already in the archive is an error, not an addition.
      if (index < 0 || zip_file_replace(archive, static_cast<zip_uint64_t>(index), source, 0) != 0) {
        zip_source_free(source);
        broken(name);
      }
    }
    // The buffers stay alive until the archive is written.
    if (zip_close(archive) != 0) {
      // A failed zip_close leaves the archive open, so it is discarded here. The pointer is then
      // cleared because broken() throws into the handler below, which would discard it a second
      // time.
      zip_discard(archive);
      archive = nullptr;
      broken("write");
    }
    // After a successful close the handle no longer exists.
    archive = nullptr;
  } catch (...) {
    if (archive != nullptr) zip_discard(archive);
    // Discarding leaves the plain copy of the template on disk; it is deleted so that it is not
    // taken for a finished form.
    fs::remove(output, ec);
    throw;
  }
}

// Keeps ASCII letters, digits, "_" and "-", and turns each run of other bytes into one underscore.
// The ä in "Jyväskylä" is two bytes but gives one underscore, and the last one is trimmed:
// "Jyv_skyl". With nothing left the name is "kilpailu".
std::string safe_name(std::string_view name) {
  std::string out;
  bool run = false;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 128 && (std::isalnum(u) || c == '_' || c == '-')) {
      out += c;
      run = false;
    } else if (!run) {
      out += '_';
      run = true;
    }
  }
  std::size_t start = out.find_first_not_of('_');
  if (start == std::string::npos) return "kilpailu";
  out = out.substr(start, out.find_last_not_of('_') - start + 1);
  return out.empty() ? "kilpailu" : out;
}

}  // namespace

// Works from the given document alone and takes no lock, so callers can copy the state first and
// write the form afterwards. An unknown kind or a missing template gives a 400 before anything is
// written.
OfficialFormResult generate_official_form(const Json& document, std::string_view form_kind, const fs::path& output) {
  const FormDefinition* form = definition_of(form_kind);
  if (form == nullptr) throw web::DomainError(400, "Tuntematon lomaketyyppi: " + std::string(form_kind));
  fs::path template_path = template_dir() / form->template_file;
  std::error_code ec;
  if (!fs::is_regular_file(template_path, ec))
    throw web::DomainError(400, "Virallinen lomakepohja puuttuu: " + form->template_file);
  const Json* info_field = field(document, "competition_info");
  const Json info = info_field && info_field->is_object() ? *info_field : Json::object();
  const Json* categories_field = field(document, "categories");
  const Json categories = categories_field && categories_field->is_object() ? *categories_field : Json::object();
  const Json* groups_field = field(document, "groups");
  Json groups = Json::array();
  if (groups_field && groups_field->is_array()) groups = *groups_field;

  std::map<std::string, Value> header;
  std::string organizer = clean_field(info, "organizer");
  // The organizer's address stands in when no organizer is named.
  header["A1"].text = organizer.empty() ? clean_field(info, "organizer_address") : organizer;
  header["F1"].text = weigh_in_label(info);
  header["A2"].text = clean_field(info, "name");
  header["A3"].text = clean_field(info, "location");
  header["A4"].text = competition_time_label(info);

  std::vector<Json> selected;
  if (const Json* competitors = field(document, "competitors"); competitors && competitors->is_array()) {
    for (const Json& competitor : *competitors) {
      if (!competitor.is_object()) continue;
      const Json* absent = field(competitor, "is_absent");
      // Only a stored boolean true leaves a lifter out; other values count as present.
      if (absent && absent->is_boolean() && absent->get<bool>()) continue;
      // Modes ending in "_bp" belong to the bench form and the rest to the powerlifting form, so
      // each lifter who is not absent is on exactly one of the two.
      bool bench = effective_mode(competitor).ends_with("_bp");
      if (bench != (form->kind == "bench_only")) continue;
      selected.push_back(competitor);
    }
  }
  // Orders by lot, then by last and first name without regard to case. Lifters without a lot share
  // the key 999999, so they follow the drawn ones in name order.
  std::stable_sort(selected.begin(), selected.end(), [](const Json& a, const Json& b) {
    auto key = [](const Json& c) {
      return std::make_tuple(lot_key(c), util::casefold_text(text_of(field(c, "last_name"))),
                             util::casefold_text(text_of(field(c, "first_name"))));
    };
    return key(a) < key(b);
  });
  std::vector<std::map<std::string, Value>> rows;
  // The limit is 80 - 7 + 1 = 74. With 80 lifters selected, 74 are written, competitor_count is 80
  // and truncated is true.
  for (std::size_t i = 0; i < selected.size() && i < static_cast<std::size_t>(LAST_COMPETITOR_ROW - FIRST_COMPETITOR_ROW + 1); ++i)
    rows.push_back(row_values(selected[i], categories, groups));
  // An error here is not checked at once; if the folder is missing, the copying of the template in
  // fill_workbook fails and reports it.
  fs::create_directories(output.parent_path(), ec);
  fill_workbook(template_path, output, header, rows, *form);
  OfficialFormResult result;
  result.path = output;
  result.form_kind = form->kind;
  result.competitor_count = selected.size();
  result.written_count = rows.size();
  result.truncated = selected.size() > rows.size();
  result.template_file = form->template_file;
  return result;
}

// A template that cannot be examined counts as unavailable, and one such template makes
// all_available false.
Json template_status() {
  Json forms = Json::object();
  bool all = true;
  std::error_code ec;
  for (const auto& form : FORM_DEFINITIONS()) {
    fs::path path = template_dir() / form.template_file;
    bool available = fs::is_regular_file(path, ec);
    all = all && available;
    forms[form.kind] = Json{{"available", available}, {"filename", form.template_file}, {"path", path.string()}};
  }
  return Json{{"forms", forms}, {"all_available", all}};
}

std::pair<Json, std::string> state_payload_for_export(const std::optional<std::string>& state_filename) {
  // The document and its file name are read in one hold of the lock, so the name belongs to the
  // state that was copied. A state without a name counts as state.json.
  auto live = [] {
    std::lock_guard lock(core::STATE_IO_LOCK);
    Json document = core::_serialize_state();
    std::string name = text_of(field(document["competition_info"], "state_filename"));
    return std::make_pair(document, name.empty() ? std::string("state.json") : name);
  };
  std::string raw = state_filename ? clean(*state_filename) : "";
  if (raw.empty()) return live();
  // The name is normalized and checked before a path is made from it, and the comparison with the
  // active name below needs the same form.
  std::string name = core::normalize_json_filename(raw);
  if (core::is_non_runtime_state_filename(name))
    throw web::DomainError(400, "Sivutiedostoa ei voi käyttää kilpailulomakkeen lähteenä.");
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    std::string active = text_of(field(core::state().COMPETITION_INFO, "state_filename"));
    if (active.empty()) active = "state.json";
    // The open competition is taken from memory and not from its file, so the form shows the
    // present state.
    if (name == active) {
      Json document = core::_serialize_state();
      return {document, active};
    }
  }
  fs::path data_dir = core::paths().DATA_DIR;
  fs::path path = data_dir / name;
  std::error_code ec;
  Json document;
  if (fs::exists(path, ec)) {
    // Links and ".." are resolved before the comparison. The file must then lie directly in the
    // data folder; a link that leads elsewhere is refused, and so is a subfolder.
    fs::path resolved = fs::weakly_canonical(path, ec);
    fs::path folder = fs::weakly_canonical(data_dir, ec);
    if (ec || resolved.parent_path() != folder) throw web::DomainError(400, "Kilpailutiedoston polku on virheellinen.");
    std::ifstream in(resolved, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::string text = bytes.str();
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    try {
      // A file that could not be opened ends in the same 400 as one with broken JSON.
      if (!in && !in.eof()) throw std::runtime_error("read");
      document = Json::parse(text);
    } catch (const std::exception&) {
      throw web::DomainError(400, "Kilpailutiedostoa ei voitu lukea.");
    }
  } else if (std::optional<Json> stored = core::load_state_snapshot_from_db(name)) {
    document = *stored;
  }
  // A name found in neither place leaves the document null and ends here, as does a file whose top
  // level is not an object.
  if (!document.is_object()) throw web::DomainError(404, "Kilpailutiedostoa ei löydy: " + name);
  return {document, name};
}

namespace {

std::string local_stamp() {
  std::time_t now = static_cast<std::time_t>(util::unix_time());
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%d_%H%M%S", &local);
  return buffer;
}

// The route takes several names for each form and reduces them to the two kinds that definition_of
// knows, so the lookup below finds a form.
web::Response export_official_competition_form(web::Request& request) {
  std::string raw = util::ascii_lower(clean(request.route_params["form_kind"]));
  std::string kind;
  if (raw == "powerlifting" || raw == "pl" || raw == "voimanosto") kind = "powerlifting";
  else if (raw == "bench" || raw == "bench_only" || raw == "penkki") kind = "bench_only";
  else throw web::DomainError(404, "Tuntematon kilpailulomake.");
  std::optional<std::string> query = request.arg("state_filename");
  auto [document, source] = state_payload_for_export(query);
  const FormDefinition* form = definition_of(kind);
  const Json* info = field(document, "competition_info");
  std::string name = info ? clean_field(*info, "name") : "";
  // A competition without a name is called after its source: "kevat.json" gives "kevat".
  if (name.empty()) name = fs::path(source).stem().string();
  // The time stamp is exact to the second only; eight random hex digits keep two exports made in
  // the same second from writing to the same file.
  std::string hex = util::new_uuid4();
  hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
  std::string filename = "OKPA_kilpailulomakkeet_" + form->code + "_" + safe_name(name) + "_" + local_stamp() + "_" +
                         hex.substr(0, 8) + ".xlsx";
  fs::path output = core::paths().DATA_DIR / "exports" / "official_forms" / filename;
  // Made before the journal entry, so a form that fails leaves no event saying it was exported.
  // The state lock taken for copying the document has been released by now.
  OfficialFormResult result = generate_official_form(document, kind, output);
  {
    // The journal takes the state lock itself for its own short step.
    core::AuditEventOptions options;
    options.details = Json{{"source_state_filename", source},
                           {"form_kind", kind},
                           {"competitor_count", result.competitor_count},
                           {"output_filename", filename}};
    options.visibility = "officials";
    core::append_competition_audit_event("official_form_exported", "Virallinen " + form->code + "-kilpailulomake vietiin.",
                                         options);
  }
  web::Response response =
      web::Response::file(output.string(), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  // The name consists of ASCII letters, digits, "_", "-" and a point, so it can stand in the
  // quotes without escaping.
  response.headers.set("Content-Disposition", "attachment; filename=\"" + filename + "\"");
  return response;
}

}  // namespace

void register_official_form_routes(core::Engine& engine) {
  // Both routes are open to the same roles, so whoever may see which templates are installed may
  // also export the forms.
  const std::vector<std::string> roles = {"admin", "executive", "secretary", "weighin"};
  engine.app().route("GET", "/api/official_forms/status",
                     core::login_required([](web::Request&) { return web::Response::json(template_status()); }, roles),
                     web::RouteOptions{"official_forms_status"});
  engine.app().route("GET", "/api/official_forms/<form_kind>.xlsx",
                     core::login_required(export_official_competition_form, roles),
                     web::RouteOptions{"export_official_competition_form"});
}

}  // namespace results
