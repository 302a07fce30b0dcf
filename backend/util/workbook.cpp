// Shared cell helpers and the XLSX reader.
#include "util/workbook.hpp"

#include <zip.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>

#include <pugixml.hpp>

#include "util/text_encoding.hpp"

namespace util {

Cell Cell::of_text(std::string value) {
  Cell c;
  c.kind = Kind::text;
  c.text = std::move(value);
  return c;
}
Cell Cell::of_number(double value) {
  Cell c;
  c.kind = Kind::number;
  c.number = value;
  return c;
}
// The truth value is kept in `number` as 1.0 or 0.0, so only `kind` tells it from a numeric cell.
Cell Cell::of_boolean(bool value) {
  Cell c;
  c.kind = Kind::boolean;
  c.number = value ? 1.0 : 0.0;
  return c;
}

// Row and column count from 1. The binary search needs `rows` in ascending order of number, which
// read_sheet sees to. A row that was not stored, column 0 or a column past the row's end gives one
// shared empty cell, so the caller gets a valid reference in those cases too.
const Cell& Sheet::cell(std::size_t row, std::size_t column) const {
  static const Cell kEmpty;
  auto it = std::lower_bound(rows.begin(), rows.end(), row, [](const Row& r, std::size_t n) { return r.number < n; });
  if (it == rows.end() || it->number != row || column == 0 || column > it->cells.size()) return kEmpty;
  return it->cells[column - 1];
}

// The whole part of the serial counts days and the fraction is the time of day: 45292.5 gives
// "2024-01-01T12:00:00". A time of exactly midnight is left out, so 45292 gives "2024-01-01". With
// time_only the day is ignored.
std::string excel_serial_to_iso(double serial, bool time_only, bool date1904) {
  using namespace std::chrono;
  double whole_days = std::floor(serial);
  long long seconds = std::llround((serial - whole_days) * 86400.0);
  // Rounding can reach a full day: a fraction of 0.999999 is 86399.9 seconds and rounds to 86400.
  // Carrying it into the day keeps "24:00:00" out of the result.
  if (seconds >= 86400) {
    whole_days += 1;
    seconds -= 86400;
  }
  char time_text[48];
  std::snprintf(time_text, sizeof time_text, "%02lld:%02lld:%02lld", seconds / 3600, (seconds / 60) % 60,
                seconds % 60);
  if (time_only) return time_text;
  auto days = static_cast<long long>(whole_days);
  // With the correction below, serial 1 becomes 1 January 1900, and 61, which needs none, 1 March
  // 1900. Serial 60, the day that never was, comes out as 28 February, as 59 does.
  sys_days base = date1904 ? sys_days(year{1904} / January / 1) : sys_days(year{1899} / December / 30);
  // The 1900 system counts a 29 February 1900 that never was: serials before
  // it are one day later than a plain count from 30 December 1899.
  if (!date1904 && days > 0 && days < 60) days += 1;
  const year_month_day ymd{base + std::chrono::days{days}};
  char date_text[48];
  std::snprintf(date_text, sizeof date_text, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  if (seconds == 0) return date_text;
  return std::string(date_text) + "T" + time_text;
}

namespace {

[[noreturn]] void unreadable(const std::string& why = "") {
  // An empty `why` stands for the general message. As this never returns, code after a failed
  // check can use the checked value without an else branch.
  throw WorkbookError(why.empty() ? "Tiedosto ei ole luettava XLSX-työkirja." : why);
}

// ---- ZIP container ---------------------------------------------------------------------

class ZipArchive {
 public:
  ZipArchive(std::string_view bytes, const WorkbookLimits& limits) : limits_(limits) {
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the buffer. It reads from the caller's bytes without copying
    // them, so they have to outlive the archive.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (source == nullptr) {
      zip_error_fini(&error);
      unreadable();
    }
    archive_ = zip_open_from_source(source, ZIP_RDONLY, &error);
    zip_error_fini(&error);
    // zip_open_from_source takes over the source only when it succeeds, so after a failed open the
    // source still has to be freed here.
    if (archive_ == nullptr) {
      zip_source_free(source);
      unreadable();
    }
    const zip_int64_t entries = zip_get_num_entries(archive_, 0);
    if (entries < 0 || static_cast<std::uint64_t>(entries) > limits_.max_entries) unreadable();
  }
  ~ZipArchive() {
    if (archive_ != nullptr) zip_discard(archive_);
  }
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  bool contains(const std::string& name) const { return locate(name) >= 0; }

  // The inflated entry, or nullopt when there is none. Sizes are checked
  // against the limits both as declared and as actually inflated.
  std::optional<std::string> read(const std::string& name) {
    const zip_int64_t index = locate(name);
    if (index < 0) return std::nullopt;
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive_, static_cast<zip_uint64_t>(index), 0, &stat) != 0) unreadable();
    if ((stat.valid & ZIP_STAT_SIZE) != 0) {
      // The declared size is tested before anything is reserved or inflated. The total limit
      // covers all reads so far: with a limit of 100 and 70 already inflated, an entry of 40 is
      // refused. std::min keeps the unsigned subtraction from wrapping.
      if (stat.size > limits_.max_part_bytes || stat.size > limits_.max_total_bytes - std::min(total_, limits_.max_total_bytes)) {
        unreadable("Työkirjan osa on purettuna liian suuri.");
      }
    }
    zip_file_t* file = zip_fopen_index(archive_, static_cast<zip_uint64_t>(index), 0);
    if (file == nullptr) unreadable();
    std::string out;
    if ((stat.valid & ZIP_STAT_SIZE) != 0) out.reserve(static_cast<std::size_t>(stat.size));
    char buffer[65536];
    while (true) {
      const zip_int64_t n = zip_fread(file, buffer, sizeof buffer);
      if (n < 0) {
        zip_fclose(file);
        unreadable();
      }
      if (n == 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
      // Counted while inflating, since the declared size may be absent or wrong; the excess is at
      // most one buffer when the loop stops. `total_` is not lowered again, so reading the same
      // part twice counts twice.
      total_ += static_cast<std::size_t>(n);
      if (out.size() > limits_.max_part_bytes || total_ > limits_.max_total_bytes) {
        zip_fclose(file);
        unreadable("Työkirjan osa on purettuna liian suuri.");
      }
    }
    // An error reported only at closing rejects the text already gathered.
    if (zip_fclose(file) != 0) unreadable();
    return out;
  }

 private:
  zip_int64_t locate(const std::string& name) const {
    // c_str() would end at an embedded NUL and look up a different, shorter name. The exact
    // spelling is tried first, so it wins over an entry that differs only in case. A negative
    // result means there is no such entry.
    if (name.find('\0') != std::string::npos) return -1;
    zip_int64_t index = zip_name_locate(archive_, name.c_str(), 0);
    if (index < 0) index = zip_name_locate(archive_, name.c_str(), ZIP_FL_NOCASE);
    return index;
  }

  // Held by reference, so the caller's limits have to outlive the archive.
  const WorkbookLimits& limits_;
  zip_t* archive_ = nullptr;
  std::size_t total_ = 0;
};

// ---- XML helpers -----------------------------------------------------------------------

std::string_view local_name(const char* qualified) {
  // Drops the namespace prefix: "x:row" gives "row". The prefix is not checked against any
  // namespace, and the result points into the argument.
  std::string_view name(qualified);
  const std::size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Looks at direct children only. The null node returned when nothing matches tests as false and
// has no children, so a caller may loop over the result without checking it.
pugi::xml_node child_named(pugi::xml_node parent, std::string_view local) {
  for (pugi::xml_node child : parent.children()) {
    if (child.type() == pugi::node_element && local_name(child.name()) == local) return child;
  }
  return {};
}

// The prefix is ignored, so "id" finds "r:id" but not "sheetId". nullptr means the attribute is
// absent, as opposed to empty. The pointer is valid only as long as the document is.
const char* attribute_value(pugi::xml_node node, std::string_view local) {
  for (pugi::xml_attribute a : node.attributes()) {
    if (local_name(a.name()) == local) return a.value();
  }
  return nullptr;
}

// The default options drop text that is only white space. The added flag keeps it when it is the
// sole content of its element, so a string item <t> </t> stays one space.
constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_ws_pcdata_single;

void load_xml(pugi::xml_document& doc, std::string_view text) {
  const pugi::xml_parse_result result = doc.load_buffer(text.data(), text.size(), kParseOptions, pugi::encoding_utf8);
  if (!result) unreadable();
}

// Gives the offset just after the marker. A marker that is missing means the part is cut short,
// which rejects the workbook.
std::size_t skip_past(std::string_view doc, std::size_t from, std::string_view marker) {
  const std::size_t at = doc.find(marker, from);
  if (at == std::string_view::npos) unreadable();
  return at + marker.size();
}

// Calls `on_element` with the text of every element whose local name is
// `local`, in document order, without building the whole document: large
// parts (sheet rows, shared strings) are parsed one element at a time.
// Elements of that name inside one another are not expected (Excel never
// nests them); a document type declaration is refused.
template <class F>
void for_each_element(std::string_view doc, std::string_view local, F&& on_element) {
  std::size_t pos = 0;
  while (true) {
    const std::size_t lt = doc.find('<', pos);
    if (lt == std::string_view::npos) return;
    std::string_view rest = doc.substr(lt);
    // Comments and CDATA sections are skipped whole, because tags written inside them are not
    // elements. Both tests have to come before the general "<!" test, which would refuse them.
    if (rest.starts_with("<!--")) {
      pos = skip_past(doc, lt + 4, "-->");
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      pos = skip_past(doc, lt + 9, "]]>");
      continue;
    }
    if (rest.starts_with("<?")) {
      pos = skip_past(doc, lt + 2, "?>");
      continue;
    }
    if (rest.starts_with("<!")) unreadable();  // DOCTYPE or other declarations
    if (rest.starts_with("</")) {
      pos = skip_past(doc, lt + 2, ">");
      continue;
    }
    std::size_t name_end = lt + 1;
    while (name_end < doc.size() && doc[name_end] != '>' && doc[name_end] != '/' &&
           doc[name_end] != ' ' && doc[name_end] != '\t' && doc[name_end] != '\n' && doc[name_end] != '\r') {
      ++name_end;
    }
    // The name keeps its prefix here, since the end tag searched for below has to carry the same
    // one. Only the comparison with `local` drops it.
    const std::string_view qname = doc.substr(lt + 1, name_end - lt - 1);
    // The end of the start tag; '>' may stand inside attribute values.
    char quote = 0;
    std::size_t gt = name_end;
    for (; gt < doc.size(); ++gt) {
      const char c = doc[gt];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    if (gt >= doc.size()) unreadable();
    const std::size_t colon = qname.rfind(':');
    const std::string_view name = colon == std::string_view::npos ? qname : qname.substr(colon + 1);
    // Only the start tag is passed over, not the element's content, so the scan descends: past
    // <worksheet> and <sheetData> it reaches each <row>.
    if (name != local) {
      pos = gt + 1;
      continue;
    }
    std::size_t end = gt + 1;
    // An element such as <row r="3"/> ends with its start tag. Otherwise the end tag is searched
    // for, and white space may stand between its name and the '>'.
    if (doc[gt - 1] != '/') {
      const std::string close = "</" + std::string(qname);
      std::size_t at = doc.find(close, gt + 1);
      while (true) {
        if (at == std::string_view::npos) unreadable();
        std::size_t after = at + close.size();
        while (after < doc.size() && (doc[after] == ' ' || doc[after] == '\t' || doc[after] == '\n' || doc[after] == '\r')) {
          ++after;
        }
        if (after < doc.size() && doc[after] == '>') {
          end = after + 1;
          break;
        }
        at = doc.find(close, at + 1);  // a longer name with the same beginning
      }
    }
    on_element(doc.substr(lt, end - lt));
    pos = end;
  }
}

// Texts of OOXML strings escape characters as _xHHHH_.
std::string unescape_ooxml(std::string_view text) {
  if (text.find("_x") == std::string_view::npos) return std::string(text);
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape takes seven characters, with the closing underscore at i + 6: "_x0041_" becomes
    // "A". If one of the four digits is not hexadecimal, nothing is decoded and the underscore is
    // copied like any other character.
    if (text[i] == '_' && i + 6 < text.size() && text[i + 1] == 'x' && text[i + 6] == '_') {
      int value = 0;
      bool ok = true;
      for (std::size_t k = 2; k < 6; ++k) {
        const int h = hex(text[i + k]);
        if (h < 0) ok = false;
        value = value * 16 + std::max(h, 0);
      }
      if (ok) {
        // A lone surrogate has no UTF-8 form, so U+FFFD takes its place. Four digits reach at most
        // 0xFFFF, so three bytes are enough; 0x00E4, for example, becomes C3 A4.
        if (value >= 0xD800 && value <= 0xDFFF) value = 0xFFFD;
        if (value < 0x80) {
          out.push_back(static_cast<char>(value));
        } else if (value < 0x800) {
          out.push_back(static_cast<char>(0xC0 | (value >> 6)));
          out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
        } else {
          out.push_back(static_cast<char>(0xE0 | (value >> 12)));
          out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
          out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
        }
        // Together with the loop's own step this passes the whole escape, and what was decoded is
        // not scanned again. "_x005F_x0041_" therefore yields the literal text "_x0041_".
        i += 6;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// The text of a shared or inline string item: its <t> and the <t> of its
// runs; phonetic hints (<rPh>) left out.
std::string string_item_text(pugi::xml_node item) {
  std::string out;
  for (pugi::xml_node child : item.children()) {
    if (child.type() != pugi::node_element) continue;
    const std::string_view name = local_name(child.name());
    if (name == "t") {
      out += child.text().get();
    } else if (name == "r") {
      for (pugi::xml_node part : child.children()) {
        if (part.type() == pugi::node_element && local_name(part.name()) == "t") out += part.text().get();
      }
    }
  }
  // Escapes are decoded after the runs are joined, so one split between two runs is still
  // recognised. The UTF-8 clean-up comes last and covers the decoded text as well.
  return utf8_lossy(unescape_ooxml(out));
}

std::optional<double> parse_number(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // std::from_chars does not accept a leading plus sign.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Keeps out the words "inf" and "nan", which std::from_chars would read. A decimal comma is
  // refused too: "1,5" gives nullopt.
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) return std::nullopt;
  }
  double value = 0.0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// ---- package paths ----------------------------------------------------------------------

std::string directory_of(const std::string& part) {
  // The slash stays on, so a name can be appended directly: "xl/workbook.xml" gives "xl/", and a
  // part at the top level gives an empty string.
  const std::size_t slash = part.rfind('/');
  return slash == std::string::npos ? std::string() : part.substr(0, slash + 1);
}

// A relationship target resolved against the folder of its source part.
std::string resolve_target(const std::string& base_dir, std::string target) {
  // A target with a leading slash ignores the base folder. From "xl/worksheets/", "../styles.xml"
  // becomes "xl/styles.xml". Empty and "." segments are dropped, and ".." at the root has no
  // effect, so the result never climbs above the package.
  std::string path = target.starts_with('/') ? target.substr(1) : base_dir + target;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string part = path.substr(start, slash - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels". An empty part name gives "_rels/.rels",
// the relationships of the package itself.
std::string rels_path_of(const std::string& part) {
  return directory_of(part) + "_rels/" + part.substr(directory_of(part).size()) + ".rels";
}

struct Relationship {
  std::string type;    // the last segment of the type URI ("worksheet", "sharedStrings", ...)
  std::string target;  // resolved part name
};

// Maps relationship ids to their targets. A part without a relationships entry gives an empty map,
// and the last of several with the same id wins. Iteration follows the ids' sort order, not the
// order in the document.
std::map<std::string, Relationship> read_relationships(ZipArchive& zip, const std::string& part) {
  std::map<std::string, Relationship> out;
  const auto text = zip.read(rels_path_of(part));
  if (!text) return out;
  pugi::xml_document doc;
  load_xml(doc, *text);
  const std::string base = directory_of(part);
  for (pugi::xml_node node : doc.document_element().children()) {
    if (node.type() != pugi::node_element || local_name(node.name()) != "Relationship") continue;
    const char* id = attribute_value(node, "Id");
    const char* type = attribute_value(node, "Type");
    const char* target = attribute_value(node, "Target");
    const char* mode = attribute_value(node, "TargetMode");
    if (id == nullptr || type == nullptr || target == nullptr) continue;
    // An external target lies outside the archive, so there is no entry it could be resolved to.
    if (mode != nullptr && std::string_view(mode) == "External") continue;
    std::string type_name(type);
    // Only the last segment is compared later, so type URIs that differ in what comes before it
    // are treated alike.
    if (const std::size_t slash = type_name.rfind('/'); slash != std::string::npos) type_name.erase(0, slash + 1);
    out[id] = Relationship{type_name, resolve_target(base, target)};
  }
  return out;
}

// ---- styles: which cells hold dates ------------------------------------------------------

enum class DateKind { none, date, time };

// Excel's built-in formats that show a date or a time.
DateKind builtin_date_kind(int id) {
  // 27-36 and 50-58 are the East Asian locales' date and time formats.
  if ((id >= 14 && id <= 17) || id == 22 || (id >= 27 && id <= 31) || id == 36 || (id >= 50 && id <= 58)) {
    return DateKind::date;
  }
  if ((id >= 18 && id <= 21) || (id >= 32 && id <= 35) || (id >= 45 && id <= 47)) return DateKind::time;
  return DateKind::none;
}

// A custom format shows a date when, outside quoted text, escapes, colours
// and locale codes, its first section uses date or time letters.
DateKind custom_date_kind(std::string_view code) {
  // The letters are collected first and weighed after the loop, because the meaning of "m" depends
  // on letters that may follow it: "mm:ss" is a time, "mmm" alone a date. An unclosed quote or
  // bracket ends the scan with what was found until then.
  bool date = false;
  bool time = false;
  bool month_or_minute = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == ';') break;
    if (c == '"') {
      const std::size_t close = code.find('"', i + 1);
      if (close == std::string_view::npos) break;
      i = close;
      continue;
    }
    // The character after these is a literal, a width or a fill, not a format letter: in "0\d" the
    // d does not stand for a day.
    if (c == '\\' || c == '_' || c == '*') {
      ++i;
      continue;
    }
    if (c == '[') {
      const std::size_t close = code.find(']', i + 1);
      if (close == std::string_view::npos) break;
      const std::string_view inside = code.substr(i + 1, close - i - 1);
      // Elapsed-time brackets ([h], [mm], [ss]) are times; colours and locales are not.
      if (!inside.empty() && inside.find_first_not_of("hHmMsS") == std::string_view::npos) time = true;
      i = close;
      continue;
    }
    switch (c) {
      case 'd': case 'D': case 'y': case 'Y':
        date = true;
        break;
      case 'h': case 'H': case 's': case 'S':
        time = true;
        break;
      case 'm': case 'M':
        month_or_minute = true;
        break;
      default:
        break;
    }
  }
  // "m" alone is a month; beside hours or seconds it is minutes.
  if (month_or_minute && !time) date = true;
  // Tested before the time: "yyyy-mm-dd hh:mm" sets both flags, and its date has to be kept.
  if (date) return DateKind::date;
  if (time) return DateKind::time;
  return DateKind::none;
}

struct Styles {
  std::vector<DateKind> cell_formats;  // by the cell's style index `s`
  // An index past the table counts as no date format, so the cell stays a plain number.
  DateKind of(std::size_t index) const { return index < cell_formats.size() ? cell_formats[index] : DateKind::none; }
};

Styles read_styles(ZipArchive& zip, const std::string& part) {
  Styles styles;
  if (part.empty()) return styles;
  const auto text = zip.read(part);
  if (!text) return styles;
  pugi::xml_document doc;
  load_xml(doc, *text);
  const pugi::xml_node root = doc.document_element();
  // Collected before the cell formats, which refer to these by id. A custom definition takes
  // precedence over a built-in format with the same id.
  std::unordered_map<int, DateKind> custom;
  if (pugi::xml_node formats = child_named(root, "numFmts")) {
    for (pugi::xml_node format : formats.children()) {
      if (format.type() != pugi::node_element || local_name(format.name()) != "numFmt") continue;
      const char* id = attribute_value(format, "numFmtId");
      const char* code = attribute_value(format, "formatCode");
      if (id == nullptr || code == nullptr) continue;
      custom[std::atoi(id)] = custom_date_kind(code);
    }
  }
  if (pugi::xml_node xfs = child_named(root, "cellXfs")) {
    for (pugi::xml_node xf : xfs.children()) {
      if (xf.type() != pugi::node_element || local_name(xf.name()) != "xf") continue;
      const char* id_text = attribute_value(xf, "numFmtId");
      const int id = id_text == nullptr ? 0 : std::atoi(id_text);
      auto found = custom.find(id);
      // Every <xf> adds exactly one element, even when it names no number format (id 0 is assumed
      // then). Cells refer to formats by position, so leaving one out would shift all that follow.
      styles.cell_formats.push_back(found != custom.end() ? found->second : builtin_date_kind(id));
    }
  }
  return styles;
}

// ---- sheets ------------------------------------------------------------------------------

// "B12" -> (12, 2); false for anything that is not a cell reference of Excel's grid.
bool parse_reference(std::string_view ref, std::size_t& row, std::size_t& column) {
  std::size_t i = 0;
  column = 0;
  while (i < ref.size() && i < 3 && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
    // Letters are digits in base 26 with A as 1, in either case: "AB12" gives 1 * 26 + 2 = column
    // 28. The last column allowed is "XFD", 16384.
    column = column * 26 + static_cast<std::size_t>((ref[i] | 0x20) - 'a' + 1);
    ++i;
  }
  if (i == 0 || column > 16384) return false;
  const std::string_view digits = ref.substr(i);
  // Seven digits are enough for the last row, 1048576, and keep the sum below from overflowing. A
  // fourth letter also ends up among the digits and is refused there.
  if (digits.empty() || digits.size() > 7) return false;
  row = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    row = row * 10 + static_cast<std::size_t>(c - '0');
  }
  return row >= 1 && row <= 1048576;
}

// Holds references to what read_xlsx owns. `cells_used` is one counter for all sheets, so
// max_cells limits the whole workbook and not each sheet.
struct SheetContext {
  const std::vector<std::string>& shared;
  const Styles& styles;
  bool date1904;
  const WorkbookLimits& limits;
  std::size_t& cells_used;
};

Cell read_cell(pugi::xml_node c, const SheetContext& ctx) {
  const char* type_attr = attribute_value(c, "t");
  // A cell without a type is numeric.
  const std::string_view type = type_attr == nullptr ? "n" : type_attr;
  pugi::xml_node v = child_named(c, "v");
  if (type == "inlineStr") {
    pugi::xml_node is = child_named(c, "is");
    if (!is) return {};
    return Cell::of_text(string_item_text(is));
  }
  if (!v) return {};  // an empty cell, or a formula without a cached value
  const std::string_view value = v.text().get();
  if (type == "s") {
    const auto index = parse_number(value);
    // The index has to be whole and within the table before it is cast and used. A cell pointing
    // elsewhere rejects the workbook instead of reading as empty.
    if (!index || *index < 0 || *index != std::floor(*index) || *index >= static_cast<double>(ctx.shared.size())) {
      unreadable();
    }
    return Cell::of_text(ctx.shared[static_cast<std::size_t>(*index)]);
  }
  if (type == "b") return Cell::of_boolean(value == "1" || value == "true");
  // Formula strings, error values and ISO dates are all passed on as the text that stands in the
  // file.
  if (type == "str" || type == "e" || type == "d") return Cell::of_text(utf8_lossy(unescape_ooxml(value)));
  const auto number = parse_number(value);
  if (!number) unreadable();
  const char* style_attr = attribute_value(c, "s");
  // A negative style index becomes a huge one in the cast, which Styles::of answers with none.
  const DateKind kind = style_attr == nullptr ? DateKind::none : ctx.styles.of(static_cast<std::size_t>(std::atoll(style_attr)));
  // Serials outside Excel's calendar (before 1900, after 9999) stay numbers.
  if (kind != DateKind::none && *number >= 0 && *number < 2958466.0) {
    // Under a time format, 0.75 becomes "18:00:00". From 1.0 on the day would be lost that way, so
    // 1.75 keeps it: "1900-01-01T18:00:00" in the 1900 system.
    const bool time_only = kind == DateKind::time && *number < 1.0;
    return Cell::of_text(excel_serial_to_iso(*number, time_only, ctx.date1904));
  }
  return Cell::of_number(*number);
}

Sheet read_sheet(const std::string& name, std::string_view xml, const SheetContext& ctx) {
  Sheet sheet;
  sheet.name = name;
  std::size_t next_row = 1;
  bool ordered = true;
  // Each row is parsed into a document of its own that is dropped again, so the tree of a large
  // sheet never stands in memory as a whole.
  for_each_element(xml, "row", [&](std::string_view element) {
    pugi::xml_document doc;
    load_xml(doc, element);
    const pugi::xml_node row_node = doc.document_element();
    Row row;
    if (const char* r = attribute_value(row_node, "r")) {
      const auto number = parse_number(r);
      if (!number || *number < 1 || *number > 1048576 || *number != std::floor(*number)) unreadable();
      row.number = static_cast<std::size_t>(*number);
    } else {
      // A row without a number follows the one before it, and that one counts even if it was empty
      // and not stored.
      row.number = next_row;
    }
    next_row = row.number + 1;
    std::size_t next_column = 1;
    for (pugi::xml_node c : row_node.children()) {
      if (c.type() != pugi::node_element || local_name(c.name()) != "c") continue;
      // A cell without a reference stands right after the previous one: following "C1" it gets
      // column 4. From a reference only the column is used; the row is that of the <row> element.
      std::size_t column = next_column;
      if (const char* ref = attribute_value(c, "r")) {
        std::size_t ref_row = 0;
        if (!parse_reference(ref, ref_row, column)) unreadable();
      }
      next_column = column + 1;
      // Columns past the limit are left out silently, unlike too many cells, which reject the
      // workbook.
      if (column > ctx.limits.max_columns) continue;
      Cell cell = read_cell(c, ctx);
      // Empty cells neither widen the row nor count towards the limit, so a row of them only is
      // dropped below.
      if (cell.empty()) continue;
      if (row.cells.size() < column) {
        // The gaps count too, since resizing creates cells for them: A and then Z alone add 1 + 25
        // = 26. The limit is tested before the memory is taken.
        ctx.cells_used += column - row.cells.size();
        if (ctx.cells_used > ctx.limits.max_cells) unreadable("Työkirjassa on liikaa soluja.");
        row.cells.resize(column);
      }
      row.cells[column - 1] = std::move(cell);
    }
    if (row.cells.empty()) return;
    // Numbers have to rise strictly; an equal one also calls for the merge below.
    if (!sheet.rows.empty() && row.number <= sheet.rows.back().number) ordered = false;
    sheet.column_count = std::max(sheet.column_count, row.cells.size());
    sheet.rows.push_back(std::move(row));
  });
  if (!ordered) {
    // Rows given out of order, or one row twice: order them and merge,
    // later cells winning.
    std::stable_sort(sheet.rows.begin(), sheet.rows.end(),
                     [](const Row& a, const Row& b) { return a.number < b.number; });
    std::vector<Row> merged;
    for (Row& row : sheet.rows) {
      if (!merged.empty() && merged.back().number == row.number) {
        Row& into = merged.back();
        if (into.cells.size() < row.cells.size()) into.cells.resize(row.cells.size());
        for (std::size_t i = 0; i < row.cells.size(); ++i) {
          // An empty cell does not erase an earlier one: a row with A=1 and B=2, given again with
          // only B=3, becomes A=1 and B=3. The sort is stable, so "later" means later in the file.
          // Merging never makes a row wider than its widest piece, so column_count still holds.
          if (!row.cells[i].empty()) into.cells[i] = std::move(row.cells[i]);
        }
      } else {
        merged.push_back(std::move(row));
      }
    }
    sheet.rows = std::move(merged);
  }
  return sheet;
}

}  // namespace

// Follows the package from its own relationships to the workbook part, and from that part's
// relationships to the strings, styles and sheets. Strings and styles are read before any sheet
// because cells refer to them by index. One archive object serves all reads, so its size total
// covers the whole call.
Workbook read_xlsx(std::string_view bytes, const WorkbookLimits& limits) {
  ZipArchive zip(bytes, limits);

  // The workbook part, named by the package relationships.
  std::string workbook_part;
  for (const auto& [id, rel] : read_relationships(zip, "")) {
    if (rel.type == "officeDocument") {
      workbook_part = rel.target;
      break;
    }
  }
  // Without a usable package relationship, the customary name is tried.
  if (workbook_part.empty()) workbook_part = "xl/workbook.xml";
  const auto workbook_text = zip.read(workbook_part);
  if (!workbook_text) unreadable();

  const auto relationships = read_relationships(zip, workbook_part);
  std::string shared_part;
  std::string styles_part;
  // Both parts are optional. Without styles no number is taken for a date; without shared strings
  // only a cell that refers to one fails.
  for (const auto& [id, rel] : relationships) {
    if (rel.type == "sharedStrings") shared_part = rel.target;
    if (rel.type == "styles") styles_part = rel.target;
  }

  struct SheetEntry {
    std::string name;
    std::string part;
  };
  std::vector<SheetEntry> entries;
  bool date1904 = false;
  {
    pugi::xml_document doc;
    load_xml(doc, *workbook_text);
    const pugi::xml_node root = doc.document_element();
    if (pugi::xml_node properties = child_named(root, "workbookPr")) {
      if (const char* flag = attribute_value(properties, "date1904")) {
        // The flag changes the day serials count from: from serial 60 on, the same number falls
        // 1462 days later than in the 1900 system.
        date1904 = std::string_view(flag) == "1" || std::string_view(flag) == "true";
      }
    }
    for (pugi::xml_node sheet : child_named(root, "sheets").children()) {
      if (sheet.type() != pugi::node_element || local_name(sheet.name()) != "sheet") continue;
      const char* name = attribute_value(sheet, "name");
      const char* rid = attribute_value(sheet, "id");
      if (name == nullptr || rid == nullptr) continue;
      auto rel = relationships.find(rid);
      // Chart and macro sheets hold no cells.
      if (rel == relationships.end() || rel->second.type != "worksheet") continue;
      // Entries keep the order of the workbook's sheet list, and the resulting sheets follow it.
      entries.push_back({utf8_lossy(name), rel->second.target});
    }
  }

  std::vector<std::string> shared;
  if (!shared_part.empty()) {
    // A named strings part that the archive lacks is treated as an empty table, whereas a sheet's
    // missing part rejects the workbook.
    if (auto text = zip.read(shared_part)) {
      for_each_element(*text, "si", [&](std::string_view element) {
        if (shared.size() >= limits.max_shared_strings) unreadable("Työkirjassa on liikaa tekstejä.");
        pugi::xml_document doc;
        load_xml(doc, element);
        // An item without text is stored too, as an empty string, because cells count on each
        // item's position.
        shared.push_back(string_item_text(doc.document_element()));
      });
    }
  }
  const Styles styles = read_styles(zip, styles_part);

  Workbook workbook;
  std::size_t cells_used = 0;
  const SheetContext ctx{shared, styles, date1904, limits, cells_used};
  for (const auto& entry : entries) {
    const auto text = zip.read(entry.part);
    if (!text) unreadable();
    workbook.sheets.push_back(read_sheet(entry.name, *text, ctx));
  }
  return workbook;
}

}  // namespace util
