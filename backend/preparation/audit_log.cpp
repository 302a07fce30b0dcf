/*
 * Serves the competition's event rows in two shapes: a JSON list that runs newest first, and a
 * downloadable file that keeps the oldest-first order of the rows. Both handlers get their rows
 * from competition_audit_rows, and the download hands them to competition_audit_export_text, which
 * renders one of four formats. STATE_IO_LOCK is held in the handlers just long enough to copy the
 * journal file's path or stem into a local string; the rows are fetched before that, outside the
 * lock.
 */
#include "preparation/audit_log.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/model/globals.hpp"
#include "core/model/records.hpp"
#include "core/store/event_journal.hpp"
#include "util/json.hpp"
#include "util/settings.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace preparation {

using Json = nlohmann::ordered_json;

namespace {

// An export holds at most this many of the newest events; older ones are left out of the file.
constexpr std::int64_t kExportRowLimit = 10000;

// An absent key gives an empty string, so callers can build a column without checking the row's
// shape first.
std::string field_text(const Json& row, const char* key) {
  const Json* v = core::json_field(row, key);
  return v == nullptr ? std::string() : core::value_text(*v);
}

std::string summary_of(const Json& row) {
  std::string summary = field_text(row, "summary");
  return summary.empty() ? field_text(row, "action") : summary;
}

// Absent or falsy details are written as an empty object, so the column is not left blank.
std::string details_json(const Json& row) {
  const Json* details = core::json_field(row, "details");
  return util::dump_spaced(details != nullptr && core::value_truthy(*details) ? *details : Json::object());
}

// Quotes a field only when it holds the separator in use, a quote or a line break, and doubles
// inner quotes. With ';' the value a;"b" becomes "a;""b""", while a semicolon in a tab-separated
// file needs no quoting.
std::string delimited_field(const std::string& value, char separator) {
  const bool quote = value.find(separator) != std::string::npos || value.find('"') != std::string::npos ||
                     value.find('\n') != std::string::npos || value.find('\r') != std::string::npos;
  if (!quote) return value;
  std::string out = "\"";
  for (char c : value) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

void append_line(std::string& out, const std::vector<std::string>& fields, char separator) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.push_back(separator);
    out += delimited_field(fields[i], separator);
  }
  out.push_back('\n');
}

web::Response competition_audit_api(web::Request& request) {
  std::int64_t limit = 500;
  // Text that is no whole number falls back to 500 instead of failing the request.
  if (auto raw = request.arg("limit")) limit = util::parse_whole_number(*raw).value_or(500);
  const std::string event_type = core::trim_text(request.arg("event_type").value_or(""));
  // Filtered before the limit, so a type reaches as far back as its own
  // newest `limit` rows, whatever the other events in between.
  const std::vector<Json> rows = competition_audit_rows(limit, event_type);
  Json items = Json::array();
  // The rows arrive oldest first, so walking them backwards puts the newest event at the top of
  // the list.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) items.push_back(*it);
  std::string journal_file;
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    journal_file = core::competition_audit_file().string();
  }
  // Braced initialisers are evaluated left to right, so the count is taken before items is moved
  // from. Placed after the move, it would read 0.
  return web::Response::json(Json{{"count", items.size()},
                                  {"journal_file", std::move(journal_file)},
                                  {"items", std::move(items)}});
}

web::Response competition_audit_export(web::Request& request) {
  const std::string format = core::ascii_lower(core::trim_text(request.arg("format").value_or("json")));
  if (format != "json" && format != "csv" && format != "tsv" && format != "txt") {
    throw web::DomainError(400, "Tuettu muoto on json, csv, tsv tai txt.");
  }
  std::vector<Json> rows;
  std::string stem;
  rows = competition_audit_rows(kExportRowLimit);
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    stem = core::competition_audit_file().stem().string();
  }
  // Removes every ".audit" from the stem; each pass shortens it by six characters, so the loop
  // ends. A journal named kisa.audit.jsonl has the stem kisa.audit and is offered as
  // kisa-kilpailuloki.csv.
  for (std::size_t at = stem.find(".audit"); at != std::string::npos; at = stem.find(".audit")) stem.erase(at, 6);
  const std::string filename = stem + "-kilpailuloki." + format;
  std::string content_type = "application/json";
  if (format == "csv") content_type = "text/csv; charset=utf-8";
  if (format == "tsv") content_type = "text/tab-separated-values; charset=utf-8";
  if (format == "txt") content_type = "text/plain; charset=utf-8";
  web::Response response = web::Response::text(competition_audit_export_text(rows, format), 200, content_type);
  response.headers.set("Content-Disposition", web::attachment_header(filename));
  return response;
}

}  // namespace

std::vector<Json> competition_audit_rows(std::int64_t limit, const std::string& event_type) {
  return core::_competition_event_rows_from_storage(limit, event_type);
}

std::string competition_audit_export_text(const std::vector<Json>& rows, const std::string& format) {
  if (format == "json") {
    Json list = Json::array();
    for (const auto& row : rows) list.push_back(row);
    return util::dump_indent2(list);
  }
  // Plain text has no heading, byte-order mark or quoting, and the line break stands between rows,
  // not after the last one.
  if (format == "txt") {
    std::string out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i > 0) out.push_back('\n');
      const Json& row = rows[i];
      out += field_text(row, "created_at") + "\t" + field_text(row, "event_type") + "\t" + summary_of(row) + "\t" +
             details_json(row);
    }
    return out;
  }
  const char separator = format == "csv" ? ';' : '\t';
  // The UTF-8 byte-order mark lets spreadsheet programs recognise the encoding, without which the
  // "ä" letters could be shown garbled.
  std::string out = "\xEF\xBB\xBF";
  append_line(out, {"aika", "tyyppi", "yhteenveto", "käyttäjä", "rooli", "tiedot"}, separator);
  for (const auto& row : rows) {
    const Json* actor_raw = core::json_field(row, "actor");
    // An actor that is missing or no object is replaced by an empty one, which leaves the user and
    // role columns empty but keeps the column count.
    const Json actor = actor_raw != nullptr && actor_raw->is_object() ? *actor_raw : Json::object();
    std::string who = field_text(actor, "name");
    if (who.empty()) who = field_text(actor, "username");
    append_line(out,
                {field_text(row, "created_at"), field_text(row, "event_type"), summary_of(row), who,
                 field_text(actor, "role"), details_json(row)},
                separator);
  }
  return out;
}

void register_audit_log_routes(web::App& app) {
  const std::vector<std::string> roles{"admin", "secretary", "executive", "judge_admin", "developer"};
  app.route("GET", "/api/competition_audit", core::login_required(competition_audit_api, roles),
            {"competition_audit_api"});
  app.route("GET", "/api/competition_audit/export", core::login_required(competition_audit_export, roles),
            {"competition_audit_export"});
}

}  // namespace preparation
