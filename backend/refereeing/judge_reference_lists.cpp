// Reading the federation's judge lists: text out of the PDF (the external
// pdftotext first, the poppler library when no program gives text), line
// cleaning, the row grammars, the list readers and the merges into one
// record per judge name.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <poppler-document.h>
#include <poppler-page.h>

#include "core/model/globals.hpp"
#include "core/model/judges.hpp"
#include "refereeing/judge_reference.hpp"
#include "util/child_process.hpp"
#include "util/settings.hpp"
#include "util/text_encoding.hpp"

namespace refereeing {

namespace fs = std::filesystem;

// Builds one map of judge records, keyed by normalised name, from a folder of list PDFs. A merge
// function picks the file set, gets each text through text_of_file and passes it to a list reader.
// The reader splits it into pages or lines, takes the level from headings or page position, and
// offers the other lines to a row grammar, which returns nothing for a line that does not fit. The
// merge then folds the rows in list by list, so list order decides which value wins. Failures are
// thrown as JudgeReferenceError, so a caller gets a whole map or none.
const JudgeSourceFile CURRENT_SOURCE_FILES[2] = {
    {"main", "Tuomarit19082026.pdf", "OKPA:n tuomariluettelo 19.8.2026"},
    {"activity", "tuomareidenaktiivisuus22062026.pdf", "Tuomareiden aktiivisuus 22.6.2026"},
};

namespace {

// This older set of four lists is read only when the folder lacks one or both of the
// CURRENT_SOURCE_FILES.
constexpr const char* kOlderMain = "Tuomarit1002026.pdf";
constexpr const char* kOlderInternational = "KV-tuomarit10022026.pdf";
constexpr const char* kOlderHistoric = "Tuomareidenaktiivisuus2011-2024.pdf";
constexpr const char* kOlderRecent = "tuomareidenaktiivisuus2025b.pdf";

constexpr const char* kHeaderTokens[] = {
    "HALVORAN TUOMARIT - 10.2.2026", "HALVORAN TUOMARIT - 19.8.2026", "KANSAINVÄLINEN I", "KANSAINVÄLINEN II",
    "KANSALLINEN I",                 "KANSALLINEN II",                "Kortti saatu:",
};
// 64 MiB, applied both to a text program's output and to the text gathered through the library.
constexpr std::size_t kMaxPdfTextBytes = 64 * 1024 * 1024;
// Each of the two current lists must yield this many rows, so a PDF that was read badly cannot
// pass as a short but valid list.
constexpr std::size_t kMinimumCurrentRows = 100;

using Kind = JudgeReferenceError::Kind;

// Compares plain ASCII bytes, without the locale. The bytes of a multi-byte UTF-8 letter cannot
// match, so names with Ä or Ö are not split; a no-break space does not separate words either.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// False for an empty string, so callers can hand an accepted text to std::stoi without meeting the
// empty case.
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

// A run of blanks counts as one separator and blanks at the ends are dropped, so no token is
// empty.
std::vector<std::string> split_tokens(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !is_space(text[j])) ++j;
    if (j > i) out.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

// Joins the half-open range [from, to). The end is clamped to the token count, which lets collapse
// pass SIZE_MAX for "all"; an empty range gives an empty string.
std::string join(const std::vector<std::string>& tokens, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to && i < tokens.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += tokens[i];
  }
  return out;
}

std::string collapse(std::string_view text) { return join(split_tokens(text), 0, SIZE_MAX); }

// The search text must not be empty: it would match at every position and the loop would not end.
// The position moves past the inserted text, so a replacement is not searched again.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
  std::size_t pos = 0;
  while ((pos = text.find(what, pos)) != std::string::npos) {
    text.replace(pos, what.size(), with);
    pos += with.size();
  }
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool is_ok_mark(const std::string& token) {
  return token.size() == 2 && (token[0] == 'o' || token[0] == 'O') && (token[1] == 'k' || token[1] == 'K');
}

// The tokens after the running number of a cleaned row; nothing when the
// line does not begin with digits and a blank.
std::optional<std::vector<std::string>> row_tokens(const std::string& cleaned, bool keep_running_number = false) {
  std::size_t i = 0;
  while (i < cleaned.size() && is_digit(cleaned[i])) ++i;
  // "12" alone and "12Aa Bb" both stop here. Past this check the first token is exactly the
  // leading digits, so the erase below removes the number and nothing else.
  if (i == 0 || i >= cleaned.size() || !is_space(cleaned[i])) return std::nullopt;
  auto tokens = split_tokens(cleaned);
  if (!keep_running_number) tokens.erase(tokens.begin());
  return tokens;
}

// Counts and removes the leading "ok" marks.
void take_card_marks(std::vector<std::string>& tokens, JudgeListRow& row) {
  // "ok OK Aa Bb" sets both flags and leaves "Aa Bb"; a single mark is taken as the current card.
  // Marks beyond the second are removed too, so they cannot end up in the name.
  std::size_t marks = 0;
  while (marks < tokens.size() && is_ok_mark(tokens[marks])) ++marks;
  tokens.erase(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(marks));
  row.current_card_ok = marks >= 1;
  row.next_card_ok = marks >= 2;
}

// Digits, optionally a comma or point and more digits.
bool is_number_token(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_digit(s[i])) ++i;
  if (i == 0) return false;
  if (i == s.size()) return true;
  if (s[i] != ',' && s[i] != '.') return false;
  std::size_t j = i + 1;
  while (j < s.size() && is_digit(s[j])) ++j;
  // At least one digit must follow the separator: "12,5" passes, "12," does not.
  return j == s.size() && j > i + 1;
}

// Lets the national grammar tell a number in a club name from a points value: 1906 is over 100,
// while 100 and 0012 are not. A value with a decimal part is never "whole", whatever its size.
bool whole_over_100(std::string_view s) {
  if (!all_digits(s)) return false;
  std::size_t i = 0;
  while (i + 1 < s.size() && s[i] == '0') ++i;
  // More than three digits after the leading zeros already means over 100. Deciding that first
  // keeps std::stoi to three digits, so it cannot overflow.
  return s.size() - i > 3 || std::stoi(std::string(s.substr(i))) > 100;
}

// d.m.yyyy or a four-digit year.
bool is_date_token(std::string_view s) {
  if (s.size() == 4 && all_digits(s)) return true;
  const auto a = s.find('.');
  if (a == std::string_view::npos) return false;
  const auto b = s.find('.', a + 1);
  if (b == std::string_view::npos) return false;
  const auto d = s.substr(0, a), m = s.substr(a + 1, b - a - 1), y = s.substr(b + 1);
  // Checks the shape only: 32.13.2026 passes here and is turned down later by valid_date.
  return all_digits(d) && d.size() <= 2 && all_digits(m) && m.size() <= 2 && all_digits(y) && y.size() == 4;
}

bool valid_date(int y, int m, int d) {
  if (y < 1 || m < 1 || m > 12 || d < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Full Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

std::string iso_date(int y, int m, int d) {
  // A four-digit year gives ten characters and the terminator. Both callers pass years of at most
  // four digits.
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", y, m, d);
  return buffer;
}

// A form feed also ends a line, so the last line of one page does not run into the next page.
// "\r\n" yields an extra empty line, and even an empty text gives one (empty) line.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string current;
  for (char c : text) {
    if (c == '\n' || c == '\f' || c == '\r') {
      lines.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next line is
      // gathered.
      current.clear();
    } else {
      current += c;
    }
  }
  lines.push_back(std::move(current));
  return lines;
}

// n form feeds give n + 1 pages: a text that ends with a form feed has an empty last page, and an
// empty text is one empty page. The result therefore has at least one element, which lets
// parse_international_text use pages[0] unchecked.
std::vector<std::string> split_pages(const std::string& text) {
  std::vector<std::string> pages;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find('\f', start);
    pages.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return pages;
}

std::string text_of_file(const fs::path& folder, const char* filename) {
  const fs::path path = folder / filename;
  std::error_code ec;
  // The error_code form does not throw, so a path that cannot be examined is reported as not
  // found, like a missing file.
  if (!fs::is_regular_file(path, ec)) {
    throw JudgeReferenceError(Kind::not_found, "Tuomariviitetiedostoa ei löydy: " + path.string());
  }
  return extract_pdf_text(path);
}

std::string library_text(const fs::path& path) {
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path.string()));
  // A locked document still needs a password, so its pages cannot be read.
  if (!doc || doc->is_locked()) {
    throw JudgeReferenceError(Kind::invalid, "PDF-tiedostoa ei voitu lukea: " + path.string());
  }
  std::string out;
  const int pages = doc->pages();
  for (int i = 0; i < pages; ++i) {
    // The separator is written before the page is created. A page that fails to load then still
    // takes its place as an empty page, and the readers that go by page number stay aligned.
    if (i > 0) out += '\f';
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    const auto bytes = page->text().to_utf8();
    out.append(bytes.data(), bytes.size());
    // Checked after each page, so the text can pass the limit by one page's worth before the
    // reading stops.
    if (out.size() > kMaxPdfTextBytes) {
      throw JudgeReferenceError(Kind::invalid, "PDF-tiedoston teksti on liian suuri: " + path.string());
    }
  }
  return out;
}

}  // namespace

nlohmann::ordered_json JudgeReferenceRecord::to_json() const {
  return nlohmann::ordered_json{{"normalized_name", normalized_name},
                                {"name", name},
                                {"club", club},
                                {"level", level},
                                {"judge_number", judge_number},
                                {"current_card_ok", current_card_ok},
                                {"next_card_ok", next_card_ok},
                                {"current_vn", current_vn},
                                {"current_pp", current_pp},
                                {"current_weighin", current_weighin},
                                {"current_total", current_total},
                                {"current_points_raw", current_points_raw},
                                {"international_card_date", international_card_date},
                                {"international_upgrade_date", international_upgrade_date},
                                {"historic_vn", historic_vn},
                                {"historic_pp", historic_pp},
                                {"historic_total", historic_total},
                                {"recent_vn", recent_vn},
                                {"recent_pp", recent_pp},
                                {"recent_total", recent_total},
                                {"source_tag", source_tag},
                                {"imported_at", imported_at}};
}

// gmtime_r fills a local struct, so threads calling this share no buffer. The offset can be
// written as fixed text because the time is already UTC.
std::string utcnow_iso() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buffer[40];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return buffer;
}

// Reads "12,5" and "12.5" alike as 12.5. Empty text, inner blanks, trailing characters, infinity
// and NaN all give 0.0, so a caller cannot tell a bad value from a real zero. strtod follows the C
// locale, whose decimal sign must be a point here.
double parse_float(const std::string& value) {
  std::string text = collapse(value);
  std::replace(text.begin(), text.end(), ',', '.');
  if (text.empty() || text.find(' ') != std::string::npos) return 0.0;
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(d)) return 0.0;
  return d;
}

// "1.2.2026" and "2026-2-1" both become "2026-02-01". Whatever is not a real date in one of these
// forms, such as "31.2.2026" or a bare "2026", comes back as it was, with only its blanks
// collapsed.
std::string normalize_imported_date(const std::string& input) {
  const std::string text = collapse(input);
  if (text.empty()) return "";
  // is_date_token also accepts a bare year, which has no points to split at, hence the second
  // test.
  if (is_date_token(text) && text.find('.') != std::string::npos) {
    const auto a = text.find('.'), b = text.find('.', a + 1);
    const int d = std::stoi(text.substr(0, a)), m = std::stoi(text.substr(a + 1, b - a - 1)),
              y = std::stoi(text.substr(b + 1));
    return valid_date(y, m, d) ? iso_date(y, m, d) : text;
  }
  const auto a = text.find('-');
  const auto b = a == std::string::npos ? a : text.find('-', a + 1);
  if (a == 4 && b != std::string::npos) {
    const auto y = text.substr(0, 4), m = text.substr(5, b - 5), d = text.substr(b + 1);
    if (all_digits(y) && all_digits(m) && m.size() <= 2 && all_digits(d) && d.size() <= 2) {
      const int yy = std::stoi(y), mm = std::stoi(m), dd = std::stoi(d);
      return valid_date(yy, mm, dd) ? iso_date(yy, mm, dd) : text;
    }
  }
  return text;
}

std::string clean_pdf_line(const std::string& line) {
  std::string text = line;
  // A NUL does not count as a blank in is_space, so it would otherwise stay inside a token.
  std::replace(text.begin(), text.end(), '\0', ' ');
  for (std::string_view title : {std::string_view("KANSAINVÄLINEN"), std::string_view("KANSALLINEN"),
                                 std::string_view("HALVORAN")}) {
    std::size_t pos = 0;
    while ((pos = text.find(title, pos)) != std::string::npos) {
      // Parts a title from a number it is stuck to: "12HALVORAN" becomes "12 HALVORAN". The extra
      // step of pos then puts it back on the title.
      if (pos > 0 && is_digit(text[pos - 1])) {
        text.insert(pos, " ");
        ++pos;
      }
      pos += title.size();
    }
  }
  // Headers become a blank rather than nothing, so the words on either side of one do not merge;
  // collapse then removes the surplus blanks.
  for (const char* token : kHeaderTokens) replace_all(text, token, " ");
  replace_all(text, "Entisiä kansainvälisiä tuomareita", " ");
  return collapse(text);
}

// "7 ok ok Aa Bb Cc Dd" loses its number, sets both card flags, and gives the name "Aa Bb" and the
// club "Cc Dd". A name is taken to be exactly two words, so a third name word would count as club.
std::optional<JudgeListRow> parse_simple_level_row(const std::string& line, const std::string& level) {
  auto tokens = row_tokens(clean_pdf_line(line));
  if (!tokens) return std::nullopt;
  JudgeListRow row;
  take_card_marks(*tokens, row);
  // Two words of name and at least one of club must remain; this also turns away numbered lines
  // that are not judge rows.
  if (tokens->size() < 3) return std::nullopt;
  row.name = join(*tokens, 0, 2);
  row.club = join(*tokens, 2, tokens->size());
  row.level = level;
  return row;
}

// Reads a row from both ends: numbers and card marks from the left, points from the right, and
// what is left between the name and the points is the club.
std::optional<JudgeListRow> parse_national_level_row(const std::string& line, const std::string& level) {
  auto tokens = row_tokens(clean_pdf_line(line), /*keep_running_number=*/true);
  if (!tokens) return std::nullopt;
  JudgeListRow row;
  const std::string first = tokens->front();
  tokens->erase(tokens->begin());
  // The running number and the judge number can be stuck together: "125678" gives judge number
  // 5678. With "12 5678" the second token is taken instead, and if that is not all digits the
  // judge number stays empty.
  if (first.size() > 4) {
    row.judge_number = first.substr(first.size() - 4);
  } else if (!tokens->empty() && all_digits(tokens->front())) {
    row.judge_number = tokens->front();
    tokens->erase(tokens->begin());
  }
  take_card_marks(*tokens, row);
  if (tokens->size() < 3) return std::nullopt;
  row.name = join(*tokens, 0, 2);
  // Walks left over the points. In "Aa Bb Cc 1906 10 2 0,5 12,5" it stops at 1906, a whole number
  // over 100, so the club is "Cc 1906" and four values follow. The bound of 2 keeps the walk out
  // of the name.
  std::size_t tail_start = tokens->size();
  while (tail_start > 2 && is_number_token((*tokens)[tail_start - 1]) && !whole_over_100((*tokens)[tail_start - 1])) {
    --tail_start;
  }
  row.club = join(*tokens, 2, tail_start);
  std::vector<double> values;
  for (std::size_t i = tail_start; i < tokens->size(); ++i) values.push_back(parse_float((*tokens)[i]));
  // Keeps the points as printed, including decimal commas and any values after the fourth, which
  // the numeric fields do not hold.
  row.current_points_raw = join(*tokens, tail_start, tokens->size());
  // With one or two values the size of the first decides its field: "3" gives vn 3 and total 3,
  // while "0,5 3,5" gives weigh-in 0.5 and total 3.5. The last value is the total in both cases.
  if (values.size() == 1 || values.size() == 2) {
    const double a = values[0];
    row.current_vn = a >= 1.0 ? a : 0.0;
    row.current_weighin = a < 1.0 ? a : 0.0;
    row.current_total = values.back();
  } else if (values.size() == 3) {
    row.current_vn = values[0];
    row.current_pp = values[1];
    row.current_total = values[2];
  } else if (values.size() >= 4) {
    row.current_vn = values[0];
    row.current_pp = values[1];
    row.current_weighin = values[2];
    row.current_total = values[3];
  }
  row.level = level;
  return row;
}

std::optional<JudgeListRow> parse_international_row(const std::string& line, const std::string& level) {
  auto tokens = row_tokens(clean_pdf_line(line));
  if (!tokens || tokens->size() < 3) return std::nullopt;
  JudgeListRow row;
  row.name = join(*tokens, 0, 2);
  std::size_t end = tokens->size();
  std::vector<std::string> dates;
  // Takes at most two dates from the right end. Each goes in front of those already found, so they
  // keep the row's order: "1.2.2010 2015" gives card date 2010-02-01 and upgrade date 2015. A lone
  // date is the card date.
  while (end > 2 && dates.size() < 2 && is_date_token((*tokens)[end - 1])) {
    dates.insert(dates.begin(), normalize_imported_date((*tokens)[end - 1]));
    --end;
  }
  if (!dates.empty()) row.international_card_date = dates[0];
  if (dates.size() > 1) row.international_upgrade_date = dates[1];
  row.club = join(*tokens, 2, end);
  row.level = level;
  return row;
}

std::optional<JudgeListRow> parse_activity_row(const std::string& line) {
  std::string cleaned = clean_pdf_line(line);
  std::size_t digits = 0;
  while (digits < cleaned.size() && is_digit(cleaned[digits])) ++digits;
  if (digits > 0 && digits < cleaned.size()) {
    const std::string_view rest(cleaned.data() + digits, cleaned.size() - digits);
    // Å, Ä and Ö take two bytes each in UTF-8, so they are compared as strings and not as one
    // char. "12Aa Bb" becomes "12 Aa Bb", without which row_tokens would refuse the line.
    const bool capital = (rest[0] >= 'A' && rest[0] <= 'Z') || starts_with(rest, "Å") || starts_with(rest, "Ä") ||
                         starts_with(rest, "Ö");
    if (capital) cleaned.insert(digits, " ");
  }
  auto tokens = row_tokens(cleaned, /*keep_running_number=*/true);
  if (!tokens || tokens->size() < 6) return std::nullopt;
  const std::size_t n = tokens->size();
  for (std::size_t i = n - 3; i < n; ++i) {
    // At most twelve digits, so std::stoll below cannot overflow.
    if (!all_digits((*tokens)[i]) || (*tokens)[i].size() > 12) return std::nullopt;
  }
  // The size check above guarantees six tokens, so this unsigned subtraction cannot wrap. Seven is
  // the real minimum: "12 Aa Bb Cc 5 6 11" gives the club "Cc", vn 5, pp 6 and total 11.
  if (n - 4 < 3) return std::nullopt;  // name (two words) and club between the number and the counts
  JudgeListRow row;
  row.name = join(*tokens, 1, 3);
  row.club = join(*tokens, 3, n - 3);
  row.vn = std::stoll((*tokens)[n - 3]);
  row.pp = std::stoll((*tokens)[n - 2]);
  row.total = std::stoll((*tokens)[n - 1]);
  return row;
}

// The order is the preference: the configured program, the first executable hit on PATH, then the
// fixed locations. Only the PATH hit is tested for execute permission; the others need only be
// regular files.
std::vector<fs::path> pdf_text_program_candidates() {
  std::vector<fs::path> raw;
  if (auto configured = util::env_raw("RAKTO_PDFTOTEXT"); configured && !configured->empty()) raw.emplace_back(*configured);
  if (const char* path_var = std::getenv("PATH")) {
    std::stringstream dirs(path_var);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
      // An empty PATH entry means the current directory on POSIX systems; it is skipped, so no
      // program is picked up from there.
      if (dir.empty()) continue;
      std::error_code ec;
      const fs::path candidate = fs::path(dir) / "pdftotext";
      if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
        raw.push_back(candidate);
        break;
      }
    }
  }
  raw.push_back(core::paths().PROGRAM_ROOT.parent_path() / "tools" / "pdftotext" / "pdftotext.exe");
  raw.emplace_back("C:\\Program Files\\Git\\mingw64\\bin\\pdftotext.exe");
  raw.emplace_back("C:\\Program Files (x86)\\Git\\mingw64\\bin\\pdftotext.exe");
  std::vector<fs::path> out;
  std::vector<std::string> seen;
  for (const auto& candidate : raw) {
    std::error_code ec;
    if (!fs::is_regular_file(candidate, ec)) continue;
    std::string key = candidate.string();
    // Paths that differ only in letter case count as the same program and the earlier one is kept.
    // The unsigned char parameter matters because std::tolower is undefined for negative values.
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    out.push_back(candidate);
  }
  return out;
}

std::string extract_pdf_text_with(const fs::path& path, const std::vector<fs::path>& programs,
                                  std::chrono::milliseconds time_limit) {
  // Only an unsuccessful run or blank output moves on to the next program. A failed start, a
  // timeout, oversized output or invalid UTF-8 throws at once, and neither the later programs nor
  // the library are tried.
  for (const auto& program : programs) {
    util::ChildProcessOptions options;
    // The final "-" sends the text to standard output, where it is captured. UTF-8 is requested
    // because the headings and letters the readers look for are UTF-8 literals.
    options.argv = {program.string(), "-raw", "-enc", "UTF-8", path.string(), "-"};
    // The limit is for one program, so several slow candidates can together take longer.
    options.time_limit = time_limit;
    options.max_output_bytes = kMaxPdfTextBytes;
    const auto result = util::run_child_process(options);
    using Outcome = util::ChildProcessResult::Outcome;
    if (result.outcome == Outcome::not_started) {
      throw JudgeReferenceError(Kind::invalid, "PDF-tekstin lukuohjelmaa ei voitu käynnistää: " + program.string());
    }
    if (result.outcome == Outcome::timed_out) {
      throw JudgeReferenceError(Kind::invalid, "PDF-tekstin luku ylitti aikarajan: " + path.filename().string());
    }
    if (result.stdout_truncated) {
      throw JudgeReferenceError(Kind::invalid, "PDF-tiedoston teksti on liian suuri: " + path.filename().string());
    }
    if (!result.succeeded()) continue;
    const bool blank = std::all_of(result.stdout_text.begin(), result.stdout_text.end(), is_space);
    if (blank) continue;
    if (!util::is_valid_utf8(result.stdout_text)) {
      throw JudgeReferenceError(Kind::invalid, "PDF-tekstin merkistö ei ole kelvollinen UTF-8: " + path.filename().string());
    }
    return result.stdout_text;
  }
  // Also reached when the program list is empty.
  return library_text(path);
}

std::string extract_pdf_text(const fs::path& path) { return extract_pdf_text_with(path, pdf_text_program_candidates()); }

std::vector<std::string> extract_pdf_pages(const fs::path& path) { return split_pages(extract_pdf_text(path)); }

// The level set by a heading holds across page breaks until the next one. Rows before the first
// heading are dropped, since no grammar runs while the level is empty.
std::vector<JudgeListRow> parse_current_main_judge_text(const std::string& text) {
  std::vector<JudgeListRow> rows;
  std::string level;
  int international_tables = 0;
  int national_tables = 0;
  for (const auto& raw : split_lines(text)) {
    // Only blanks are collapsed here. clean_pdf_line would erase titles such as "KANSALLINEN I",
    // which the tests below need; the row grammars do the full cleaning themselves.
    const std::string line = collapse(raw);
    if (line.empty() || starts_with(line, "Kausi ") || line == "Kausi" || starts_with(line, "HALVORAN TUOMARIT")) continue;
    if (starts_with(line, "Lkm. 2024-2027")) {
      // The first table with this heading is KV1 and each later one KV2, so the order of the
      // tables in the list matters.
      level = international_tables++ == 0 ? "KV1" : "KV2";
      continue;
    }
    if (starts_with(line, "Lkm. N:ro")) {
      level = national_tables++ == 0 ? "K1" : "K2";
      continue;
    }
    if (line == "KANSALLINEN I") {
      level = "K1";
      continue;
    }
    if (line == "KANSALLINEN II") {
      level = "K2";
      continue;
    }
    // These titles are skipped without changing the level: for the international tables only the
    // column heading above sets it.
    if (line == "KANSAINVÄLINEN I" || line == "KANSAINVÄLINEN II" || line == "2024-2027 2024-2027") continue;
    std::optional<JudgeListRow> row;
    if (level == "KV1" || level == "KV2") row = parse_simple_level_row(line, level);
    if (level == "K1" || level == "K2") row = parse_national_level_row(line, level);
    if (row) rows.push_back(std::move(*row));
  }
  return rows;
}

std::vector<JudgeListRow> parse_main_judge_text(const std::string& text) {
  const auto pages = split_pages(text);
  // This reader goes by page position: international tables on the first page, the switch from KV2
  // to K1 on the second, from K1 to K2 on the third. With fewer pages the fixed indexes below
  // would run past the end.
  if (pages.size() < 3) {
    throw JudgeReferenceError(Kind::invalid,
                              "Tuomariluettelon tekstissä on vain " + std::to_string(pages.size()) + " sivua.");
  }
  std::vector<JudgeListRow> rows;
  auto add = [&rows](std::optional<JudgeListRow> row) {
    if (row) rows.push_back(std::move(*row));
  };
  std::string level;
  int tables = 0;
  for (const auto& raw : split_lines(pages[0])) {
    const std::string line = clean_pdf_line(raw);
    if (line.empty() || starts_with(line, "Kausi ")) continue;
    if (starts_with(line, "Lkm. 2024-2027 2028-2031 Nimi Seura")) {
      level = tables++ == 0 ? "KV1" : "KV2";
      continue;
    }
    // Nothing is read until the first table heading has set a level.
    if (!level.empty()) add(parse_simple_level_row(line, level));
  }
  // The second page starts as a continuation of the KV2 table. The "Lkm. N:ro" heading changes
  // both the level and the grammar, because national rows carry a judge number and points.
  level = "KV2";
  for (const auto& raw : split_lines(pages[1])) {
    const std::string line = clean_pdf_line(raw);
    if (line.empty() || line == "2024-2027 2024-2027") continue;
    if (starts_with(line, "Lkm. N:ro")) {
      level = "K1";
      continue;
    }
    add(level == "KV2" ? parse_simple_level_row(line, level) : parse_national_level_row(line, level));
  }
  // The third page carries on with K1 until its own heading starts K2.
  level = "K1";
  for (const auto& raw : split_lines(pages[2])) {
    const std::string line = clean_pdf_line(raw);
    if (starts_with(line, "Lkm. N:ro")) {
      level = "K2";
      continue;
    }
    add(parse_national_level_row(line, level));
  }
  // The remaining pages are all K2. Lines go in raw, because the grammar cleans them and returns
  // nothing for blank ones.
  for (std::size_t p = 3; p < pages.size(); ++p) {
    for (const auto& raw : split_lines(pages[p])) add(parse_national_level_row(raw, "K2"));
  }
  return rows;
}

std::vector<JudgeListRow> parse_international_text(const std::string& text) {
  const auto pages = split_pages(text);
  std::vector<JudgeListRow> rows;
  // Rows standing before the first table heading count as KV2.
  std::string level = "KV2";
  int tables = 0;
  for (const auto& raw : split_lines(pages[0])) {
    const std::string line = clean_pdf_line(raw);
    if (line.empty() || starts_with(line, "Halvoran")) continue;
    if (starts_with(line, "Lkm. Nimi Seura")) {
      level = tables++ == 0 ? "KV1" : "KV2";
      continue;
    }
    if (auto row = parse_international_row(line, level)) rows.push_back(std::move(*row));
  }
  if (pages.size() > 1) {
    for (const auto& raw : split_lines(pages[1])) {
      const std::string line = clean_pdf_line(raw);
      // On the second page the first blank line ends the list, unlike the first page, where blank
      // lines are skipped. Whatever follows the gap, and any later page, is not read.
      if (line.empty()) break;
      if (auto row = parse_international_row(line, "KV2")) rows.push_back(std::move(*row));
    }
  }
  return rows;
}

// No headings are tracked: the grammar's demand for a leading number and three closing counts is
// what keeps titles and other text out.
std::vector<JudgeListRow> parse_activity_text(const std::string& text) {
  std::vector<JudgeListRow> rows;
  for (const auto& raw : split_lines(text)) {
    if (auto row = parse_activity_row(raw)) rows.push_back(std::move(*row));
  }
  return rows;
}

JudgeReferenceRecords merge_current_reference_sources(const fs::path& folder) {
  // Taken once, so all records of one merge carry the same time.
  const std::string imported_at = utcnow_iso();
  const auto main_rows = parse_current_main_judge_text(text_of_file(folder, CURRENT_SOURCE_FILES[0].filename));
  const auto activity_rows = parse_activity_text(text_of_file(folder, CURRENT_SOURCE_FILES[1].filename));
  // Both counts are tested before any record is built. They count rows, not distinct names, so the
  // finished map may hold fewer than 100 records.
  if (main_rows.size() < kMinimumCurrentRows) {
    throw JudgeReferenceError(Kind::invalid, "Tuomariluettelosta löytyi vain " + std::to_string(main_rows.size()) +
                                                 " riviä; vanhaa rekisteriä ei korvattu.");
  }
  if (activity_rows.size() < kMinimumCurrentRows) {
    throw JudgeReferenceError(Kind::invalid, "Aktiivisuusluettelosta löytyi vain " +
                                                 std::to_string(activity_rows.size()) +
                                                 " riviä; vanhaa rekisteriä ei korvattu.");
  }
  JudgeReferenceRecords records;
  for (const auto& row : main_rows) {
    const std::string key = core::normalize_name_key_text(row.name);
    if (key.empty()) continue;
    JudgeReferenceRecord record;
    record.normalized_name = key;
    record.name = row.name;
    record.club = row.club;
    record.level = row.level;
    record.judge_number = row.judge_number;
    record.current_card_ok = row.current_card_ok;
    record.next_card_ok = row.next_card_ok;
    record.current_vn = row.current_vn;
    record.current_pp = row.current_pp;
    record.current_weighin = row.current_weighin;
    record.current_total = row.current_total;
    record.current_points_raw = row.current_points_raw;
    record.source_tag = "okpa_judges_2026-08-19";
    record.imported_at = imported_at;
    // If two rows share a key, the later one replaces the whole record; nothing of the earlier one
    // is kept.
    records[key] = std::move(record);
  }
  for (const auto& row : activity_rows) {
    const std::string key = core::normalize_name_key_text(row.name);
    if (key.empty()) continue;
    auto it = records.find(key);
    // A judge found only in the activity list gets a record with no level, number or card marks.
    // For a judge already known, the main list's name, club and source tag stand and only the
    // counts are added.
    if (it == records.end()) {
      JudgeReferenceRecord record;
      record.normalized_name = key;
      record.name = row.name;
      record.club = row.club;
      record.source_tag = "okpa_activity_2026-06-22";
      record.imported_at = imported_at;
      it = records.emplace(key, std::move(record)).first;
    }
    it->second.recent_vn = row.vn;
    it->second.recent_pp = row.pp;
    it->second.recent_total = row.total;
  }
  return records;
}

JudgeReferenceRecords merge_reference_sources(const fs::path& folder) {
  std::error_code ec;
  // Both current files must be present; with just one of them the older set is read instead.
  if (fs::is_regular_file(folder / CURRENT_SOURCE_FILES[0].filename, ec) &&
      fs::is_regular_file(folder / CURRENT_SOURCE_FILES[1].filename, ec)) {
    return merge_current_reference_sources(folder);
  }
  const std::string imported_at = utcnow_iso();
  const auto main_rows = parse_main_judge_text(text_of_file(folder, kOlderMain));
  const auto international_rows = parse_international_text(text_of_file(folder, kOlderInternational));
  const auto historic_rows = parse_activity_text(text_of_file(folder, kOlderHistoric));
  const auto recent_rows = parse_activity_text(text_of_file(folder, kOlderRecent));
  JudgeReferenceRecords records;
  // Finds or creates the record for a row, or gives nullptr when the name normalises to nothing.
  // Each call overwrites the name, so the spelling in the last list read wins. The pointer stays
  // valid while more records are added, since std::map does not move its elements.
  auto record_of = [&](const JudgeListRow& row) -> JudgeReferenceRecord* {
    const std::string key = core::normalize_name_key_text(row.name);
    if (key.empty()) return nullptr;
    auto it = records.find(key);
    if (it == records.end()) {
      JudgeReferenceRecord record;
      record.normalized_name = key;
      it = records.emplace(key, std::move(record)).first;
    }
    it->second.name = row.name;
    it->second.imported_at = imported_at;
    return &it->second;
  };
  for (const auto& row : main_rows) {
    auto* r = record_of(row);
    if (r == nullptr) continue;
    // An empty text does not wipe out a value from an earlier row with the same key, but the card
    // marks and points below are overwritten even when they are false or zero.
    if (!row.club.empty()) r->club = row.club;
    if (!row.level.empty()) r->level = row.level;
    if (!row.judge_number.empty()) r->judge_number = row.judge_number;
    if (!row.current_points_raw.empty()) r->current_points_raw = row.current_points_raw;
    r->current_card_ok = row.current_card_ok;
    r->next_card_ok = row.next_card_ok;
    r->current_vn = row.current_vn;
    r->current_pp = row.current_pp;
    r->current_weighin = row.current_weighin;
    r->current_total = row.current_total;
    r->source_tag = "main_pdf";
  }
  for (const auto& row : international_rows) {
    auto* r = record_of(row);
    if (r == nullptr) continue;
    if (!row.club.empty()) r->club = row.club;
    // Runs after the main list, so the level, club and source tag given here replace those from
    // it.
    if (!row.level.empty()) r->level = row.level;
    if (!row.international_card_date.empty()) r->international_card_date = row.international_card_date;
    if (!row.international_upgrade_date.empty()) r->international_upgrade_date = row.international_upgrade_date;
    r->source_tag = "international_pdf";
  }
  for (const auto& row : historic_rows) {
    auto* r = record_of(row);
    if (r == nullptr) continue;
    if (!row.club.empty()) r->club = row.club;
    r->historic_vn = row.vn;
    r->historic_pp = row.pp;
    r->historic_total = row.total;
    // The activity lists set the tag only on records that no earlier list has tagged, so it keeps
    // naming the main or international list where one held the judge.
    if (r->source_tag.empty()) r->source_tag = "historic_activity_pdf";
  }
  for (const auto& row : recent_rows) {
    auto* r = record_of(row);
    if (r == nullptr) continue;
    // This is the last list merged, so its club, when given, wins over those of all the others.
    if (!row.club.empty()) r->club = row.club;
    r->recent_vn = row.vn;
    r->recent_pp = row.pp;
    r->recent_total = row.total;
    if (r->source_tag.empty()) r->source_tag = "recent_activity_pdf";
  }
  return records;
}

}  // namespace refereeing
