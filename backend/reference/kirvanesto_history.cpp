/*
 * Builds an athlete's personal bests from a public profile page and keeps them in a file cache. An
 * athlete record becomes a checked identity, from which both the profile address and the cache
 * file name are derived. Fetching downloads the page under time and size limits and passes it to
 * the parser, which confirms the heading, finds the one results table and keeps the best lifts for
 * each mode. Refusals are thrown as `HistoryError` with a short code. Reading the cache reports
 * any problem as no entry, while writing it replaces the file in one step.
 */
#include "reference/kirvanesto_history.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "reference/kirvanesto_support.hpp"
#include "reference/reference_data.hpp"
#include "reference/sources.hpp"
#include "util/atomic_file.hpp"
#include "util/crypto.hpp"
#include "util/html/html.hpp"
#include "util/html/text.hpp"
#include "util/http_client.hpp"
#include "util/json.hpp"
#include "util/settings.hpp"
#include "util/text.hpp"
#include "util/text_encoding.hpp"

namespace reference::kirvanesto_history {

namespace fs = std::filesystem;
using util::HtmlDocument;
using util::HtmlNode;

namespace {

[[noreturn]] void fail(const char* code) { throw HistoryError(code); }

int current_utc_year(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm.tm_year + 1900;
}

// Zero-padded YYYY-MM-DD, so comparing two such strings as text also orders them by time;
// `parse_profile` relies on this to refuse future dates.
std::string utc_date(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buffer;
}

// A name is refused, not repaired, when it has outer blanks. Slashes, "." and ".." are refused
// because the name becomes one segment of the profile address, and `encode_segment` leaves dots as
// they are.
bool acceptable_name(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& name = value.get_ref<const std::string&>();
  const std::string trimmed = util::trim_text(name);
  if (trimmed.empty() || trimmed != name) return false;
  if (!util::is_valid_utf8(name) || util::utf8_length(name) > 100) return false;
  if (name == "." || name == "..") return false;
  // The bytes are read as unsigned: with a signed char, the bytes of a letter such as "ä" would be
  // negative and count as control characters.
  for (unsigned char c : name) {
    if (c < 32 || c == '/' || c == '\\') return false;
  }
  return true;
}

bool acceptable_year(std::int64_t year, std::chrono::system_clock::time_point now) {
  return year >= 1900 && year <= current_utc_year(now);
}

// Repeats the rules of `profile_identity`, since an identity can also be filled in by hand. The
// upper limit for the year comes from the real clock, not from a `now` given to the parser.
void check_identity(const ProfileIdentity& identity) {
  if (identity.id.empty() || !acceptable_name(Json(identity.first_name)) || !acceptable_name(Json(identity.last_name)) ||
      !acceptable_year(identity.birth_year, std::chrono::system_clock::now())) {
    fail("identity_incomplete");
  }
}

// ---- page reading ----------------------------------------------------------------------

const std::set<std::string> kResultHeadings{"results", "tulokset"};
// Compared with the whole case-folded text of a cell, so an entry must be in lower case to match.
const std::set<std::string> kDisqualified{"hylätty", "hyl.", "hyl", "dq", "dsq", "ns", "disqualified"};
// What a cell may show when the lift was not part of the event. `parse_profile` uses this to tell
// a bench-only row from one with a failed squat or deadlift.
const std::set<std::string> kNoLift{"", "-", "\u2013", "\u2014"};

struct HeaderKey {
  const char* key;
  std::vector<std::string> texts;
};
// Header texts accepted for each column the parser needs, already case-folded. A text may stand
// under one key only, or a single header cell would serve two columns.
const std::vector<HeaderKey>& header_keys() {
  static const std::vector<HeaderKey> keys{
      {"date", {"päivä", "päivämäärä", "pvm", "date"}},
      {"equipment", {"\u2699", "\u2699\ufe0f", "gear", "varuste", "equipment", "varusteet"}},
      {"meet", {"event", "kilpailu", "competition"}},
      {"squat", {"sq", "squat", "kyykky", "jalkakyykky"}},
      {"bench", {"bench press", "bp", "bench", "penkki", "penkkipunnerrus"}},
      {"deadlift", {"dl", "deadlift", "maastanosto"}},
      {"total", {"tot", "yht", "total", "yhteistulos"}},
  };
  return keys;
}

// The highest value so far for one lift, with the details of the row it came from.
struct Best {
  double value = 0;
  Json provenance;
};

}  // namespace

// ---- identity and address -------------------------------------------------------------------

Json ProfileIdentity::to_json() const {
  return Json{{"id", id}, {"first_name", first_name}, {"last_name", last_name}, {"birth_year", birth_year}};
}

// Takes the identity from an athlete record, and answers every missing or unusable field with the
// same code. The id may be text or an integer and is kept as text, so 42 and "42" give the same
// identity.
ProfileIdentity profile_identity(const Json& athlete) {
  if (!athlete.is_object()) fail("identity_incomplete");
  ProfileIdentity identity;
  const auto id = athlete.find("id");
  if (id == athlete.end() || id->is_null()) fail("identity_incomplete");
  if (id->is_string()) {
    identity.id = id->get<std::string>();
  } else if (id->is_number_integer()) {
    identity.id = id->dump();
  } else {
    fail("identity_incomplete");
  }
  if (identity.id.empty()) fail("identity_incomplete");
  for (const char* key : {"first_name", "last_name"}) {
    const auto found = athlete.find(key);
    if (found == athlete.end() || !acceptable_name(*found)) fail("identity_incomplete");
  }
  identity.first_name = athlete.at("first_name").get<std::string>();
  identity.last_name = athlete.at("last_name").get<std::string>();
  const auto year = athlete.find("birth_year");
  if (year == athlete.end() || !year->is_number_integer()) fail("identity_incomplete");
  identity.birth_year = year->get<std::int64_t>();
  if (!acceptable_year(identity.birth_year, std::chrono::system_clock::now())) fail("identity_incomplete");
  return identity;
}

std::string profile_base_url() {
  std::string base = util::env_trimmed(std::string(PROFILE_BASE_URL_SETTING), "");
  if (base.empty()) base = std::string(BASE_URL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Percent-encodes byte by byte everything outside letters, digits and "_.-~". A slash becomes
// "%2F" and cannot start a new segment; "ä", two bytes in UTF-8, becomes "%C3%A4". The unsigned
// byte keeps `c >> 4` within 0 to 15, the range of the digit table.
std::string encode_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
        c == '-' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string lifter_address(const std::string& base, std::string_view first, std::string_view last,
                           std::string_view year) {
  return base + "/lifters/" + encode_segment(first) + "/" + encode_segment(last) + "/" + encode_segment(year) + "/";
}

std::string profile_url(const ProfileIdentity& identity) {
  return lifter_address(profile_base_url(), identity.first_name, identity.last_name,
                        std::to_string(identity.birth_year));
}

// ---- page text ---------------------------------------------------------------------------------

std::string node_text(HtmlNode node) {
  return util::collapse_whitespace(util::marked_text(util::shown_text(node, kTextChars)));
}

// Accepts digits with at most one decimal part, written with a comma or a point: "102,5" gives
// 102.5. Signs, units, "5.", ".5" and "1.234,5" give nothing; the last becomes "1.234.5" and stops
// at the second point.
std::optional<double> plain_number(std::string text) {
  std::replace(text.begin(), text.end(), ',', '.');
  if (text.empty()) return std::nullopt;
  std::size_t i = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i == 0) return std::nullopt;
  if (i < text.size()) {
    if (text[i] != '.') return std::nullopt;
    const std::size_t fraction = ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == fraction || i != text.size()) return std::nullopt;
  }
  const double value = std::strtod(text.c_str(), nullptr);
  // A long enough run of digits passes the checks above yet overflows to infinity.
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// The weight of a successful lift, or nothing. A struck-out number or a class that marks a failure
// counts as no lift even when the number is readable, so this has to be settled before the text is
// parsed.
std::optional<double> positive(HtmlNode cell) {
  if (!HtmlDocument::descendants(cell, "s").empty() || !HtmlDocument::descendants(cell, "del").empty()) {
    return std::nullopt;
  }
  for (const std::string& name : util::split_blanks(util::collapse_whitespace(cell.attribute("class")))) {
    if (name == "no-lift" || name == "failed" || name == "badlift") return std::nullopt;
  }
  const auto value = plain_number(node_text(cell));
  if (!value || *value <= 0) return std::nullopt;
  return value;
}

// Pairs each table with the nearest h2 or h3 before it. Heading text is read only once a table
// needs it, and tables under one heading share its entry: h2, table, table, h3, table gives two
// headings and the indexes 0, 0, 1.
HeadedTables tables_with_headings(HtmlNode root) {
  HeadedTables out;
  HtmlNode heading;
  std::optional<std::size_t> heading_index;  // of `heading`, once read
  // Document order; a heading met before a table's start is its heading.
  auto visit = [&](HtmlNode node) {
    if (!node.is_element()) return false;
    const std::string_view tag = node.name();
    if (tag == "h2" || tag == "h3") {
      heading = node;
      // Without the reset, the next table would be filed under the previous heading's index.
      heading_index.reset();
    } else if (tag == "table") {
      if (heading && !heading_index) {
        heading_index = out.headings.size();
        out.headings.push_back(util::casefold_text(node_text(heading)));
      }
      // The index is empty for a table that comes before any heading.
      out.tables.push_back(HeadedTables::Table{node, heading_index});
    }
    return true;
  };
  visit(root);
  HtmlDocument::walk(root, visit);
  return out;
}

// ---- parse ----------------------------------------------------------------------------------------

Json parse_profile(std::string_view html, const ProfileIdentity& identity) {
  return parse_profile(html, identity, std::chrono::system_clock::now());
}

Json parse_profile(std::string_view html, const ProfileIdentity& identity, std::chrono::system_clock::time_point now) {
  return parse_profile(util::HtmlPage(html), identity, now);
}

// Checks the page from the outside in: identity, heading, results table, columns, then rows. A
// structural surprise fails the whole profile, while a row that merely does not count is passed
// over. `now` sets both the latest allowed event date and the `fetched_at` stamp.
Json parse_profile(const util::HtmlPage& html, const ProfileIdentity& identity,
                   std::chrono::system_clock::time_point now) {
  check_identity(identity);
  // A page past the reader's bounds is no profile page the service writes.
  std::optional<HtmlDocument> parsed;
  // The optional lets the document be built inside the try block and still be there after it.
  try {
    parsed.emplace(html);
  } catch (const util::HtmlEncodingNotDecoded&) {
    // Its reading met a meta naming an encoding the reader does not decode.
    fail("profile_content_type");
  } catch (const util::HtmlTooComplex&) {
    fail("profile_too_large");
  }
  const HtmlDocument& document = *parsed;
  const auto headings = document.elements("h1");
  // The page must have a single h1 that reads exactly like "First Last / 1990", letter case
  // included. This is what ties the page to the athlete.
  const std::string expected =
      identity.first_name + " " + identity.last_name + " / " + std::to_string(identity.birth_year);
  if (headings.size() != 1 || node_text(headings.front()) != expected) fail("profile_identity_mismatch");

  std::vector<HtmlNode> results;
  const HeadedTables page = tables_with_headings(document.root());
  for (const HeadedTables::Table& table : page.tables) {
    const std::string* heading = page.heading_of(table);
    if (heading != nullptr && kResultHeadings.count(*heading)) results.push_back(table.table);
  }
  // With two matching tables there is no telling which one holds the results, so that fails just
  // like having none.
  if (results.size() != 1) fail("results_table_unavailable");
  const auto rows = HtmlDocument::own_rows(results.front());
  // The limit of 5000 includes the header row.
  if (rows.empty() || rows.size() > 5000) fail("results_table_unavailable");

  const auto header_cells = HtmlDocument::own_cells(rows.front());
  std::vector<std::string> header;
  for (HtmlNode cell : header_cells) header.push_back(util::casefold_text(node_text(cell)));
  std::map<std::string, std::size_t> column;
  // Each key must match exactly one header cell. A header with both "bench" and "bp" gives two
  // matches for bench and is refused, as is one with neither. Columns that match no key are
  // ignored.
  for (const HeaderKey& key : header_keys()) {
    std::size_t matches = 0;
    for (std::size_t i = 0; i < header.size(); ++i) {
      if (std::find(key.texts.begin(), key.texts.end(), header[i]) != key.texts.end()) {
        ++matches;
        column[key.key] = i;
      }
    }
    if (matches != 1) fail("results_columns_unavailable");
  }

  const std::string url = profile_url(identity);
  const std::string today = utc_date(now);
  // mode -> lift -> best
  std::map<std::string, std::map<std::string, Best>> groups;
  // Row 0 is the header, so `row_number` in the provenance is 1 for the first result.
  for (std::size_t r = 1; r < rows.size(); ++r) {
    const auto cells = HtmlDocument::own_cells(rows[r]);
    // With a cell missing or added, the column indexes would point at the wrong values, so the
    // profile is refused.
    if (cells.size() != header.size()) fail("results_columns_unavailable");
    bool disqualified = false;
    for (HtmlNode cell : cells) {
      // The mark may stand in any column, so every cell is compared.
      if (kDisqualified.count(util::casefold_text(node_text(cell)))) disqualified = true;
    }
    if (disqualified) continue;
    const std::string gear = util::casefold_text(node_text(cells[column["equipment"]]));
    std::string equipment;
    if (gear == "classic" || gear == "klassinen") {
      equipment = "classic";
    } else if (gear == "equipped" || gear == "varuste" || gear == "varusteet") {
      equipment = "equipped";
    } else {
      // Rows with other equipment texts are left out before their date is read, so an unreadable
      // date there does not fail the profile.
      continue;
    }
    const auto date = parse_date_iso(node_text(cells[column["date"]]));
    // Both dates are compared as YYYY-MM-DD text. An event after today or before the birth year
    // means the row was misread or is not this athlete's, and the whole profile is refused.
    if (!date || *date > today || std::stoll(date->substr(0, 4)) < identity.birth_year) {
      fail("results_date_unavailable");
    }
    const auto squat = positive(cells[column["squat"]]);
    const auto bench = positive(cells[column["bench"]]);
    const auto deadlift = positive(cells[column["deadlift"]]);
    const auto total = positive(cells[column["total"]]);
    std::string event;
    // A full meet needs all four values. A bench-only row needs bench and total, with squat and
    // deadlift blank or dashed: "-", 120, "-", 120 is "B". If the squat cell instead shows a
    // struck-out 200, the row is neither and is skipped.
    if (squat && bench && deadlift && total) {
      event = "SBD";
    } else if (bench && total && kNoLift.count(node_text(cells[column["squat"]])) &&
               kNoLift.count(node_text(cells[column["deadlift"]]))) {
      event = "B";
    } else {
      continue;
    }
    // Two kinds of equipment and two events give four possible modes, such as "classic_pl" or
    // "equipped_bp". They must be spelled as in `LABELS`, or the group is missing from the output.
    // `payload_acceptable` has the same limit of four.
    const std::string mode = equipment + (event == "SBD" ? "_pl" : "_bp");
    const Json provenance{{"system", "kirvanesto"},
                          {"profile_url", url},
                          {"row_number", r},
                          {"event_date", *date},
                          {"meet_name", node_text(cells[column["meet"]])},
                          {"equipment", equipment},
                          {"event", event}};
    auto& group = groups[mode];
    // Only a strictly higher value replaces the best, so on a tie the row nearer the top of the
    // page keeps the credit: with 200, 205, 205 the provenance names the second row.
    auto raise = [&](const char* lift, double value) {
      auto found = group.find(lift);
      if (found == group.end() || value > found->second.value) group[lift] = Best{value, provenance};
    };
    if (event == "SBD") {
      raise("squat", *squat);
      raise("bench", *bench);
      raise("deadlift", *deadlift);
      raise("total", *total);
    } else {
      // The total of a bench-only row is required above but not stored, so these groups hold a
      // bench value alone.
      raise("bench", *bench);
    }
  }
  if (groups.empty()) fail("no_successful_results");

  Json out_groups = Json::array();
  // Going through `LABELS` and not the map fixes the order of the groups in the output.
  for (const ModeLabel& label : LABELS) {
    const auto found = groups.find(std::string(label.mode));
    if (found == groups.end()) continue;
    Json pbs = Json::object();
    for (const char* lift : {"squat", "bench", "deadlift", "total"}) {
      const auto best = found->second.find(lift);
      if (best != found->second.end()) pbs[lift] = Json{{"value", best->second.value}, {"provenance", best->second.provenance}};
    }
    out_groups.push_back(Json{{"mode", label.mode}, {"label", label.label}, {"pbs", pbs}});
  }
  // `payload_acceptable` demands these same keys and values when the entry is read back. A change
  // here needs the same change there, or fresh cache entries will be refused.
  return Json{{"competitor_id", identity.id},
              {"available", true},
              {"reason", nullptr},
              {"match",
               {{"verified", false},
                {"manual_verification", false},
                {"method", "profile_name_birth_year"},
                {"name", identity.first_name + " " + identity.last_name},
                {"birth_year", identity.birth_year}}},
              {"source", {{"system", "kirvanesto"}, {"profile_url", url}, {"fetched_at", iso_with_offset(now)}}},
              {"groups", out_groups}};
}

// ---- fetch ----------------------------------------------------------------------------------------

Json fetch_profile(const ProfileIdentity& identity, util::HttpClient* client) {
  // Comes before the address is built, so an unusable identity causes no request.
  check_identity(identity);
  const std::string url = profile_url(identity);
  // A steady clock, so that setting the system time during the fetch cannot distort the measured
  // duration.
  const auto start = std::chrono::steady_clock::now();
  util::HttpRequest request;
  request.url = url;
  request.headers = {{"User-Agent", std::string(USER_AGENT)},
                     {"Accept", "text/html"},
                     {"Accept-Language", "fi,en;q=0.8"}};
  request.allowed_schemes = allowed_schemes_for(url);
  request.connect_timeout = CONNECT_READ_SECONDS;
  request.read_timeout = CONNECT_READ_SECONDS;
  request.total_timeout = FETCH_SECONDS;
  request.max_response_bytes = MAX_HTML_BYTES;
  util::HttpResponse response;
  try {
    response = (client != nullptr ? *client : util::default_http_client()).send(request);
  } catch (const util::HttpError& error) {
    if (error.kind() == util::HttpFailure::too_large) fail("profile_too_large");
    // The whole-fetch deadline, not a 4 s wait for the connection or for data.
    if (error.kind() == util::HttpFailure::timeout &&
        std::chrono::steady_clock::now() - start >= FETCH_SECONDS - std::chrono::milliseconds(500)) {
      fail("profile_timeout");
    }
    fail("profile_fetch_failed");
  }
  if (response.status != 200) fail("profile_http_error");
  const std::string content_type = util::ascii_lower(response.header_list("Content-Type").value_or(""));
  if (content_type.find("text/html") == std::string::npos) fail("profile_content_type");
  // The length test runs before the conversion: 18 digits always fit in 64 bits, so `std::stoull`
  // cannot overflow. A blank or non-numeric length is treated as too large.
  if (const auto length = response.header("Content-Length")) {
    const std::string declared = util::trim_text(*length);
    if (declared.empty() || declared.size() > 18 ||
        !std::all_of(declared.begin(), declared.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoull(declared) > MAX_HTML_BYTES) {
      fail("profile_too_large");
    }
  }
  // The header may be absent or wrong, so the received body is measured as well.
  if (response.body.size() > MAX_HTML_BYTES) fail("profile_too_large");
  // A complete answer that used up the whole time allowance is still reported as a timeout.
  if (std::chrono::steady_clock::now() - start >= FETCH_SECONDS) fail("profile_timeout");
  std::optional<util::HtmlPage> page;
  try {
    page.emplace(response.body, util::HtmlSource{.content_type = content_type, .max_bytes = MAX_HTML_BYTES});
  } catch (const util::HtmlPageTooLarge&) {
    fail("profile_too_large");
  } catch (const util::HtmlEncodingNotDecoded&) {
    fail("profile_content_type");
  }
  return parse_profile(*page, identity, std::chrono::system_clock::now());
}

// ---- cache ------------------------------------------------------------------------------------------

std::string identity_digest_text(const ProfileIdentity& identity) {
  // Keys in sorted order: birth_year, first_name, id, last_name.
  const Json sorted{{"birth_year", identity.birth_year},
                    {"first_name", identity.first_name},
                    {"id", identity.id},
                    {"last_name", identity.last_name}};
  // This text is hashed into the cache file name. Changing a field or the formatting means
  // existing cache files are no longer found.
  return util::dump_spaced_ascii(sorted);
}

// The hash gives names of any script a plain file name of fixed length. A corrected name or birth
// year leads to another file, so the old entry is not picked up.
fs::path cache_path(const fs::path& data_dir, const ProfileIdentity& identity) {
  return data_dir / std::string(CACHE_DIR_NAME) /
         ("kirvanesto-" + util::sha256_hex(identity_digest_text(identity)) + ".json");
}

// Writes UTC in whole seconds with a fixed "+00:00", a form that `parse_iso_with_offset` reads
// back.
std::string iso_with_offset(std::chrono::system_clock::time_point t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buffer[40];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return buffer;
}

// Every field sits at a fixed position, and anything else gives nothing. The result is in UTC:
// "2024-03-01T12:00:00+02:00" is 10:00 UTC.
std::optional<std::chrono::system_clock::time_point> parse_iso_with_offset(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  auto digits = [&](std::size_t at, std::size_t count) -> std::optional<int> {
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  // Date and time take 19 characters and the zone at least one more, so `text[19]` below exists.
  if (text.size() < 20) return std::nullopt;
  const auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2), hour = digits(11, 2), minute = digits(14, 2),
             second = digits(17, 2);
  if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != ' ') || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  std::size_t at = 19;
  double fraction = 0;
  if (text[at] == '.') {
    const std::size_t begin = ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    // At most nine digits, which is nanosecond precision. If the text ends here, the zone is empty
    // and is refused below.
    if (at == begin || at - begin > 9) return std::nullopt;
    fraction = std::stod("0." + std::string(text.substr(begin, at - begin)));
  }
  int offset_minutes = 0;
  const std::string_view zone = text.substr(at);
  if (zone == "Z") {
    offset_minutes = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    const auto oh = digits(at + 1, 2), om = digits(at + 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    // Minutes ahead of UTC, negative to the west: "-05:30" gives -330. Subtracting it later turns
    // 12:00 into 17:30 UTC.
    offset_minutes = (*oh * 60 + *om) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  // `timegm` ignores the process time zone. The offset is left out until after the check below,
  // which has to compare the day as written; 31 April comes back as 1 May and fails it.
  const std::time_t utc = timegm(&tm);
  // A day that does not exist (31 April) comes back moved.
  std::tm check{};
  gmtime_r(&utc, &check);
  if (check.tm_mday != *day || check.tm_mon != *month - 1) return std::nullopt;
  // Beyond what the clock can hold (about the year 2262): no such time here.
  const auto limit = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max()).count();
  // The day of margin covers the steps that follow: an offset is at most 23:59 and the fraction at
  // most a second, so neither can push the value past the clock's range.
  if (utc > limit - 86400 || utc < -limit + 86400) return std::nullopt;
  auto point = std::chrono::system_clock::from_time_t(utc - offset_minutes * 60);
  point += std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(fraction));
  return point;
}

namespace {

// Asks for one byte more than allowed, so an oversized file shows itself without being read to the
// end. A shorter file sets the fail and end flags, which is normal here; only `bad()` means a read
// error.
std::optional<std::string> read_bounded(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes(MAX_CACHE_BYTES + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > MAX_CACHE_BYTES) return std::nullopt;
  return bytes;
}

// The type is checked first, so a missing key, null or 0 does not pass for false.
bool is_exactly(const Json& object, const char* key, bool expected) {
  const auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>() == expected;
}

bool text_equals(const Json& object, const char* key, const std::string& expected) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() && found->get_ref<const std::string&>() == expected;
}

bool identity_matches(const Json& stored, const ProfileIdentity& identity) {
  // Exactly four fields, and the four comparisons below name each of them, so an extra field is
  // refused too.
  if (!stored.is_object() || stored.size() != 4) return false;
  const auto year = stored.find("birth_year");
  return text_equals(stored, "id", identity.id) && text_equals(stored, "first_name", identity.first_name) &&
         text_equals(stored, "last_name", identity.last_name) && year != stored.end() && year->is_number_integer() &&
         year->get<std::int64_t>() == identity.birth_year;
}

// Accepts a stored payload only if it has the form `parse_profile` gives for this identity. The
// address is worked out afresh, so entries fetched under another base address setting no longer
// match.
bool payload_acceptable(const Json& payload, const ProfileIdentity& identity, std::chrono::system_clock::time_point now) {
  if (!payload.is_object()) return false;
  const auto source = payload.find("source");
  if (source == payload.end() || !source->is_object()) return false;
  const auto fetched = source->find("fetched_at");
  if (fetched == source->end() || !fetched->is_string()) return false;
  const auto fetched_at = parse_iso_with_offset(fetched->get_ref<const std::string&>());
  // A fetch time in the future would make the entry look fresh for too long.
  if (!fetched_at || *fetched_at > now) return false;
  if (!text_equals(*source, "system", "kirvanesto") || !text_equals(*source, "profile_url", profile_url(identity))) {
    return false;
  }
  if (!text_equals(payload, "competitor_id", identity.id) || !is_exactly(payload, "available", true)) return false;
  const auto match = payload.find("match");
  if (match == payload.end() || !match->is_object()) return false;
  if (!text_equals(*match, "method", "profile_name_birth_year") || !is_exactly(*match, "verified", false) ||
      !is_exactly(*match, "manual_verification", false) ||
      !text_equals(*match, "name", identity.first_name + " " + identity.last_name)) {
    return false;
  }
  const auto year = match->find("birth_year");
  if (year == match->end() || !year->is_number_integer() || year->get<std::int64_t>() != identity.birth_year) {
    return false;
  }
  const auto groups = payload.find("groups");
  return groups != payload.end() && groups->is_array() && !groups->empty() && groups->size() <= 4;
}

}  // namespace

// Returns the stored payload with `stale` and `refresh_error` added. An absent, oversized,
// malformed or mismatched file, or an exception on the way, gives nothing, so the caller sees it
// as not cached.
std::optional<Json> read_cache(const fs::path& data_dir, const ProfileIdentity& identity,
                               std::chrono::system_clock::time_point now) {
  if (data_dir.empty()) return std::nullopt;
  try {
    const auto bytes = read_bounded(cache_path(data_dir, identity));
    if (!bytes) return std::nullopt;
    const Json entry = util::parse_json_text(*bytes);
    if (!entry.is_object()) return std::nullopt;
    const auto schema = entry.find("schema");
    if (schema == entry.end() || !schema->is_number_integer() || schema->get<std::int64_t>() != 1) return std::nullopt;
    const auto stored_identity = entry.find("identity");
    if (stored_identity == entry.end() || !identity_matches(*stored_identity, identity)) return std::nullopt;
    const auto payload = entry.find("payload");
    if (payload == entry.end() || !payload_acceptable(*payload, identity, now)) return std::nullopt;
    Json error = nullptr;
    if (const auto last = entry.find("last_error"); last != entry.end() && last->is_string()) error = *last;
    // Can be dereferenced without a test, because `payload_acceptable` has already parsed this
    // same text.
    const auto fetched_at = *parse_iso_with_offset(payload->at("source").at("fetched_at").get<std::string>());
    Json out = *payload;
    // An entry is stale once it is older than the limit, or at any age when the last refresh left
    // an error. At exactly the limit it is still fresh.
    out["stale"] = now - fetched_at > STALE_AFTER || !error.is_null();
    out["refresh_error"] = error;
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Writes a temporary file, flushes it and renames it over the target, so a reader finds either the
// old entry or the new one in full. `error` is stored beside the payload, which lets earlier
// results be kept along with the reason a refresh failed.
void write_cache(const fs::path& data_dir, const ProfileIdentity& identity, const Json& payload,
                 const std::optional<std::string>& error) {
  Json kept = payload;
  // `read_cache` works out `stale` and `refresh_error` on each read, so a payload that came from
  // there must not carry old values back to disk.
  for (const char* key : {"stale", "refresh_error", "refresh_nonce", "can_refresh"}) kept.erase(key);
  const Json entry{{"schema", 1},
                   {"identity", identity.to_json()},
                   {"payload", kept},
                   {"last_error", error ? Json(*error) : Json(nullptr)}};
  try {
    (void)util::dump_canonical(entry);  // refuses a number that is not finite
  } catch (const util::JsonValueError&) {
    throw std::invalid_argument("cache entry holds a number that is not finite");
  }
  const std::string bytes = util::dump_spaced_ascii(entry);
  // The same limit as in `read_bounded`; a larger file could be written but would never be read
  // back. It is checked before anything on disk is touched.
  if (bytes.size() > MAX_CACHE_BYTES) fail("cache_too_large");

  const fs::path target = cache_path(data_dir, identity);
  const fs::path folder = target.parent_path();
  util::create_private_directories(folder);
  // In the target's own folder, because a rename replaces a file in one step only within one file
  // system. The random part keeps simultaneous writers apart.
  const fs::path temp = folder / (".refresh-" + util::token_hex(16) + ".tmp");
  // Removes the temporary file on every way out, exceptions included. After a successful rename
  // the name no longer exists and the removal does nothing. The error code form keeps the
  // destructor from throwing.
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  } cleanup{temp};
  // `O_EXCL` refuses a name that already exists, and mode 0600 limits the file to its owner from
  // the moment it is created.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + temp.string());
  std::size_t written = 0;
  int failure = 0;
  // One call may write only part of the data, so the loop goes on from `written`; an interrupted
  // call is simply repeated.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the new name on an
  // incomplete file. `errno` is saved at once because `close` may change it.
  if (failure == 0 && ::fsync(fd) != 0) failure = errno;
  ::close(fd);
  if (failure != 0) throw std::system_error(failure, std::generic_category(), "cannot write " + temp.string());
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot replace " + target.string());
  }
  // Flushing the folder makes the rename itself last through a crash. The new entry is already in
  // place by now, so a failure here is not reported.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace reference::kirvanesto_history
