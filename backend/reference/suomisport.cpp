/*
 * Fetches licence rows from the Suomisport service over HTTP and writes licence and antidoping
 * results onto registrants or competitors. Settings come from environment variables plus the info
 * JSON; the client uses them to get a bearer token, then collects a paged listing into one vector
 * of raw rows. The matching half needs no network: it indexes those rows by sport id and by name
 * with birth year, then updates the records in place and returns counters. The client's token and
 * the deadline of the running listing are members, so token requests and page requests share them.
 * Transport failures and bodies that are not JSON surface as SuomisportError.
 */
#include "reference/suomisport.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include <nlohmann/json.hpp>

#include "core/model/records.hpp"
#include "reference/sources.hpp"
#include "reference/text.hpp"
#include "util/http_client.hpp"
#include "util/json.hpp"
#include "util/settings.hpp"
#include "util/time.hpp"

namespace reference {

using Json = nlohmann::ordered_json;

namespace {

// Reads the value as text first, so a number and a string of digits are handled alike. A missing
// or blank entry gives no id.
std::optional<std::int64_t> id_from_info(const Json& info, const char* key) {
  const std::string text = core::trim_text(core::json_field_text(info, key));
  if (text.empty()) return std::nullopt;
  return util::parse_whole_number(text);
}

// An unset id is written as JSON null, so the key stays present in the status answer.
Json optional_id(const std::optional<std::int64_t>& id) { return id ? Json(*id) : Json(nullptr); }

// A variable that is set but blank counts as unset and gives the fallback.
std::string setting(const char* name, const char* fallback) {
  std::string value = util::env_trimmed(name, "");
  return value.empty() ? std::string(fallback) : value;
}

// Strips one end per call: the left when leading is true, otherwise the right. Text made up of
// slashes alone becomes empty either way.
std::string strip_slashes(std::string text, bool leading) {
  if (leading) {
    text.erase(0, text.find_first_not_of('/') == std::string::npos ? text.size() : text.find_first_not_of('/'));
  } else {
    while (!text.empty() && text.back() == '/') text.pop_back();
  }
  return text;
}

constexpr const char* kListingDeadlineMessage = "Suomisport-haku ei valmistunut aikarajassa.";

// Sends the request within the listing's deadline, when one is under way
// (its own total_timeout at most). A failure is the listing's deadline once
// that has passed, else `what` and the client's words.
util::HttpResponse send_within(util::HttpClient& http, util::HttpRequest& request,
                               const util::FetchDeadline* listing, const std::string& what) {
  try {
    // The request's own total_timeout is dereferenced here, so a caller must set it before
    // calling. Both callers do, with 20 s for the token and 30 s for a page.
    if (listing != nullptr) listing->bound(request, *request.total_timeout);
    util::HttpResponse response = http.send(request);
    util::ensure_success(response);
    return response;
  } catch (const util::HttpError& error) {
    // Checked first, because a request cut short by the listing's limit also arrives here as an
    // ordinary client error, and the user should see the overall time limit as the cause.
    if (listing != nullptr && listing->passed()) throw SuomisportError(kListingDeadlineMessage);
    throw SuomisportError(what + error.what());
  }
}

// Turns the parser's exception into SuomisportError, so callers have one error type to catch for
// both transport and content.
Json parse_body(const std::string& body) {
  try {
    return util::parse_json_text(body);
  } catch (const util::JsonParseError&) {
    throw SuomisportError("Suomisport-palvelun vastaus ei ollut JSON-muotoa.");
  }
}

}  // namespace

// ---- settings -------------------------------------------------------------------------

SuomisportConfig load_suomisport_config(const Json& info) {
  SuomisportConfig config;
  config.api_base_url = setting("SUOMISPORT_API_BASE_URL", DEFAULT_SUOMISPORT_API_BASE_URL);
  config.token_url = setting("SUOMISPORT_TOKEN_URL", DEFAULT_SUOMISPORT_TOKEN_URL);
  // The credentials have no fallback. Left empty, they make ready_for_sync false and ensure_token
  // throw before anything is sent.
  config.client_id = util::env_trimmed("SUOMISPORT_CLIENT_ID", "");
  config.client_secret = util::env_trimmed("SUOMISPORT_CLIENT_SECRET", "");
  config.sports_federation_id = id_from_info(info, "suomisport_sports_federation_id");
  config.licence_period_id = id_from_info(info, "suomisport_licence_period_id");
  config.sport_id = id_from_info(info, "suomisport_sport_id");
  std::string keyword = core::trim_text(core::json_field_text(info, "suomisport_antidoping_param_keyword"));
  // The fallback matters because resolve_antidoping_status answers "unknown" for an empty keyword
  // without looking at the parameters.
  config.antidoping_param_keyword = keyword.empty() ? std::string("antidoping") : keyword;
  return config;
}

// An id of 0 counts as unset, the same test fetch_user_licences_for_sport applies before it builds
// its path.
bool ready_for_sync(const SuomisportConfig& c) {
  auto set = [](const std::optional<std::int64_t>& id) { return id && *id != 0; };
  return !c.client_id.empty() && !c.client_secret.empty() && set(c.sports_federation_id) && set(c.licence_period_id) &&
         set(c.sport_id);
}

// Reports whether the client id and secret are present, not their values. Keep to that when adding
// fields.
Json config_status(const SuomisportConfig& c) {
  return Json{{"api_base_url", c.api_base_url},
              {"token_url", c.token_url},
              {"client_id_configured", !c.client_id.empty()},
              {"client_secret_configured", !c.client_secret.empty()},
              {"sports_federation_id", optional_id(c.sports_federation_id)},
              {"licence_period_id", optional_id(c.licence_period_id)},
              {"sport_id", optional_id(c.sport_id)},
              {"antidoping_param_keyword", c.antidoping_param_keyword},
              {"ready_for_sync", ready_for_sync(c)}};
}

// ---- client ------------------------------------------------------------------------------

SuomisportClient::SuomisportClient(SuomisportConfig config)
    : SuomisportClient(std::move(config), util::default_http_client()) {}

SuomisportClient::SuomisportClient(SuomisportConfig config, util::HttpClient& http)
    : config_(std::move(config)), http_(http) {}

// Makes token_ usable for the coming request, fetching a new one when needed. The members change
// only after the whole answer has been accepted, so a failed fetch leaves the previous token and
// expiry as they were.
void SuomisportClient::ensure_token() {
  const double now = util::unix_time();
  // The 30 s margin keeps a token from running out between this check and its use: with 31 s left
  // it is reused, with 30 s left it is replaced.
  if (!token_.empty() && token_expires_at_ - now > 30.0) return;
  if (config_.client_id.empty() || config_.client_secret.empty()) {
    throw SuomisportError("Suomisport-ymparistomuuttujat SUOMISPORT_CLIENT_ID ja SUOMISPORT_CLIENT_SECRET puuttuvat.");
  }
  util::HttpRequest request;
  request.method = "POST";
  request.url = config_.token_url;
  request.allowed_schemes = allowed_schemes_for(config_.token_url);
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                     {"Accept", "application/json"},
                     {"User-Agent", user_agent("RAKTO/1.0")}};
  request.body = util::url_encode_query({{"grant_type", "client_credentials"}});
  // The credentials travel as HTTP basic authentication; the form body carries just the grant
  // type.
  request.basic_auth_user = config_.client_id;
  request.basic_auth_password = config_.client_secret;
  request.connect_timeout = std::chrono::seconds(20);
  request.read_timeout = std::chrono::seconds(20);
  request.total_timeout = std::chrono::seconds(20);
  request.max_response_bytes = SUOMISPORT_MAX_RESPONSE_BYTES;
  const Json answer =
      parse_body(send_within(http_, request, listing_deadline_, "Suomisport-tunnistus epäonnistui: ").body);
  std::string token = core::trim_text(core::json_field_text(answer, "access_token"));
  if (!answer.is_object() || token.empty()) throw SuomisportError("Suomisport access token puuttui vastauksesta.");
  // Zero stands for "no usable lifetime" through the branches below, whether expires_in is absent,
  // of another type or unreadable text.
  std::int64_t lifetime = 0;
  if (const Json* raw = core::json_field(answer, "expires_in")) {
    if (raw->is_number_integer()) {
      lifetime = raw->get<std::int64_t>();
    } else if (raw->is_number_float()) {
      lifetime = static_cast<std::int64_t>(raw->get<double>());
    } else if (raw->is_string()) {
      lifetime = util::parse_whole_number(raw->get<std::string>()).value_or(0);
    }
  }
  // A lifetime of 0 becomes 300 s.
  if (lifetime == 0) lifetime = 300;
  token_ = std::move(token);
  // Counted from the arrival of the answer, not from the time read at the top. The floor of 60 s
  // stays above the 30 s reuse margin; a stored lifetime of 30 s or less would cause a new token
  // request before each page.
  token_expires_at_ = util::unix_time() + static_cast<double>(std::max<std::int64_t>(60, lifetime));
}

Json SuomisportClient::request_json(const std::string& method, const std::string& path,
                                    const std::vector<std::pair<std::string, std::string>>& query) {
  // Must come before the headers are built, since the Authorization header copies token_. Inside a
  // listing, a token fetch made here also spends the listing's deadline.
  ensure_token();
  util::HttpRequest request;
  request.method = method;
  // Slashes are trimmed on both sides of the join, so a base ending in "/api/" and a path
  // "/user-licence" meet with exactly one slash.
  request.url = strip_slashes(config_.api_base_url, false) + "/" + strip_slashes(path, true);
  if (!query.empty()) request.url += "?" + util::url_encode_query(query);
  request.allowed_schemes = allowed_schemes_for(config_.api_base_url);
  request.headers = {{"Authorization", "Bearer " + token_},
                     {"Accept", "application/json"},
                     {"User-Agent", user_agent("RAKTO/1.0")}};
  request.connect_timeout = std::chrono::seconds(30);
  request.read_timeout = std::chrono::seconds(30);
  request.total_timeout = std::chrono::seconds(30);
  request.max_response_bytes = SUOMISPORT_MAX_RESPONSE_BYTES;
  const util::HttpResponse response = send_within(http_, request, listing_deadline_, "");
  // A blank body is not an error: it becomes JSON null, which paged_get treats as a page without
  // content.
  if (response.body.find_first_not_of(" \t\r\n") == std::string::npos) return nullptr;
  return parse_body(response.body);
}

std::vector<Json> SuomisportClient::paged_get(const std::string& path,
                                              const std::vector<std::pair<std::string, std::string>>& query, int size,
                                              int max_pages) {
  // Each page has its own deadline; the listing as a whole has one too.
  const util::FetchDeadline deadline(SUOMISPORT_LISTING_DEADLINE);
  // Publishes the deadline through the member so that send_within sees it from both request_json
  // and ensure_token.
  listing_deadline_ = &deadline;
  // Resets the member on every way out, exceptions included. The deadline is a local variable, so
  // without this the pointer would dangle after the listing ends.
  struct Clear {
    const util::FetchDeadline*& slot;
    ~Clear() { slot = nullptr; }
  } clear{listing_deadline_};
  std::vector<Json> rows;
  int page = 0;
  // Reaching max_pages ends the loop without an error, and the rows gathered so far are returned.
  // The variable is a page index starting at 0, and it can jump ahead when the service reports a
  // higher page.
  while (page < max_pages) {
    // A fresh copy for each round, so that the page number added below does not pile up. A page or
    // size already in the query wins over the computed one.
    auto params = query;
    auto has = [&](const char* key) {
      return std::any_of(params.begin(), params.end(), [&](const auto& item) { return item.first == key; });
    };
    if (!has("page")) params.emplace_back("page", std::to_string(page));
    if (!has("size")) params.emplace_back("size", std::to_string(size));
    Json answer = request_json("GET", path, params);
    if (answer.is_null()) answer = Json::object();
    if (answer.is_array()) {
      for (auto& item : answer) rows.push_back(std::move(item));
      // A bare array carries no totals, so a short page marks the end. With size 50, 40 items stop
      // the loop, while exactly 50 lead to one more request, which may come back empty. Moving the
      // items out above does not change the array's size.
      if (static_cast<int>(answer.size()) < size) break;
      ++page;
      continue;
    }
    const Json* content = core::json_field(answer, "content");
    if (content == nullptr || !content->is_array() || content->empty()) break;
    for (const auto& item : *content) rows.push_back(item);
    // Defaults for an answer without paging details: total 0 means unknown and disables the total
    // check, and the page and size are taken to be those requested.
    std::int64_t total = 0;
    std::int64_t reported_page = page;
    std::int64_t reported_size = size;
    if (const Json* pageable = core::json_field(answer, "pageable"); pageable && pageable->is_object()) {
      // Reads a paging number leniently: absent, null or unreadable values give the fallback, a
      // fraction is cut to its whole part, and text is parsed.
      auto whole = [&](const char* key, std::int64_t fallback) {
        const Json* v = core::json_field(*pageable, key);
        if (v == nullptr || v->is_null()) return fallback;
        if (v->is_number_integer()) return v->get<std::int64_t>();
        if (v->is_number_float()) return static_cast<std::int64_t>(v->get<double>());
        return util::parse_whole_number(core::value_text(*v)).value_or(fallback);
      };
      total = whole("total", 0);
      reported_page = whole("page", page);
      reported_size = whole("size", size);
    }
    if (total > 0 && static_cast<std::int64_t>(rows.size()) >= total) break;
    // Compares with the size the service reports, not the one requested, because a service may cap
    // it. If 500 were requested and the service reports 100, a page of 100 rows is full and the
    // listing goes on; measured against 500 it would end too early.
    if (static_cast<std::int64_t>(content->size()) < reported_size) break;
    // Never backwards: a service that repeats its page number still ends.
    page = static_cast<int>(std::max<std::int64_t>(reported_page + 1, page + 1));
  }
  return rows;
}

std::vector<Json> SuomisportClient::fetch_user_licences_for_sport() {
  auto set = [](const std::optional<std::int64_t>& id) { return id && *id != 0; };
  // Guards the dereferences below: with an id missing or 0 the result is empty and no request is
  // sent. An empty result therefore does not prove that the service has no licences.
  if (!set(config_.sports_federation_id) || !set(config_.licence_period_id) || !set(config_.sport_id)) return {};
  return paged_get("/user-licence/" + std::to_string(*config_.sports_federation_id) + "/" +
                       std::to_string(*config_.licence_period_id) + "/sport/" + std::to_string(*config_.sport_id),
                   {{"includeSportParams", "true"}});
}

std::vector<Json> SuomisportClient::fetch_licence_periods() {
  if (!config_.sports_federation_id || *config_.sports_federation_id == 0) return {};
  return paged_get("/licence-period/" + std::to_string(*config_.sports_federation_id));
}

// ---- matching ------------------------------------------------------------------------------

namespace {

// Returns a reference into the given row, so the row must outlive its use. A row without a user
// object serves as its own user block, which lets flat and nested rows share the same lookups.
const Json& user_block(const Json& row) {
  const Json* user = core::json_field(row, "user");
  return user != nullptr && user->is_object() ? *user : row;
}

// The first present, non-null key among the candidates, as text.
std::string first_text(std::initializer_list<std::pair<const Json*, const char*>> candidates) {
  for (const auto& [object, key] : candidates) {
    const Json* v = core::json_field(*object, key);
    if (v && !v->is_null()) return core::value_text(*v);
  }
  return "";
}

// An integer is taken as it stands. Otherwise the year is found in text: "12.5.1987" and
// "1987-05-12" both give 1987. Only the character to the left of the four digits is checked, so
// "19870512" also gives 1987.
std::optional<std::int64_t> birth_year_of(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_number_integer()) return value.get<std::int64_t>();
  const std::string text = core::value_text(value);
  for (std::size_t i = 0; i + 4 <= text.size(); ++i) {
    bool digits = true;
    for (std::size_t k = i; k < i + 4; ++k) digits = digits && text[k] >= '0' && text[k] <= '9';
    if (!digits) continue;
    // The first run of four digits: not the middle of a longer number.
    if (i > 0 && text[i - 1] >= '0' && text[i - 1] <= '9') continue;
    return std::stoll(text.substr(i, 4));
  }
  return std::nullopt;
}

// The fields of one raw row that matching needs. The row pointer refers to the caller's JSON,
// which must stay alive and unmoved while these are in use; the antidoping lookup goes back to it.
struct LicenceRow {
  const Json* row;
  std::string user_id;
  std::string sport_id;
  std::optional<std::int64_t> birth_year;
  std::string first_name;
  std::string last_name;
  std::string licence_name;
};

LicenceRow read_row(const Json& row) {
  const Json& user = user_block(row);
  LicenceRow out{&row, {}, {}, {}, {}, {}, {}};
  out.user_id = core::trim_text(first_text({{&user, "id"}, {&user, "userId"}}));
  out.sport_id = core::trim_text(first_text({{&user, "sportId"}, {&user, "sportID"}, {&row, "sportId"}}));
  for (const auto& [object, key] :
       std::initializer_list<std::pair<const Json*, const char*>>{{&user, "birthDate"}, {&user, "birthYear"}, {&row, "birthDate"}}) {
    const Json* v = core::json_field(*object, key);
    // Null and empty strings are passed over, so an empty birthDate still lets birthYear supply
    // the year. The first value with content decides, even when no year can be read from it.
    if (v && !v->is_null() && !(v->is_string() && v->get<std::string>().empty())) {
      out.birth_year = birth_year_of(*v);
      break;
    }
  }
  out.first_name = first_text({{&user, "firstName"}, {&row, "firstName"}});
  out.last_name = first_text({{&user, "lastName"}, {&row, "lastName"}});
  const Json* licence = core::json_field(row, "licence");
  // A licence object settles the name even if its own name is missing; the flat keys are consulted
  // only when there is no such object.
  if (licence != nullptr && licence->is_object()) {
    out.licence_name = core::json_field_text(*licence, "name");
  } else {
    out.licence_name = first_text({{&row, "licenceName"}, {&row, "name"}});
  }
  return out;
}

// Compared with the whole normalised value, not searched for inside it, so a value that merely
// contains "signed" is not taken as signed. New entries must be written in the form ascii_name_key
// produces.
const std::vector<std::string> kTrueWords{"ok", "yes", "true", "kylla", "signed", "hyvaksytty", "voimassa"};
const std::vector<std::string> kFalseWords{"not signed", "ei", "no", "false", "expired", "missing", "puuttuu"};

template <class Record>
std::optional<std::int64_t> athlete_birth_year(const Record& record) {
  if constexpr (std::is_same_v<Record, core::Registrant>) {
    // A registrant marks an unknown year with 0. Turning it into an empty optional keeps such
    // records out of the name match.
    return record.birth_year == 0 ? std::nullopt : std::optional<std::int64_t>(record.birth_year);
  } else {
    return record.birth_year;
  }
}

// Matches each record against the rows, by sport id first and by name with birth year second, and
// accepts a match only when exactly one row is found. Records are changed in place. In the
// summary, checked equals matched plus not_found plus ambiguous.
template <class Record>
Json match_records(core::Table<Record>& records, const std::vector<Json>& raw_rows, const std::string& keyword) {
  // Taken once, so all records of one run carry the same check time.
  const std::string checked_at = utc_timestamp_offset();
  std::vector<LicenceRow> rows;
  rows.reserve(raw_rows.size());
  for (const auto& raw : raw_rows) {
    if (raw.is_object()) rows.push_back(read_row(raw));
  }
  std::map<std::string, std::vector<const LicenceRow*>> by_sport_id;
  std::map<std::tuple<std::string, std::string, std::int64_t>, std::vector<const LicenceRow*>> by_name;
  // The maps hold pointers into rows, so they are filled only after rows is complete; adding to it
  // later could move the elements. A row with both a sport id and a full name with year enters
  // both maps.
  for (const auto& row : rows) {
    if (!row.sport_id.empty()) by_sport_id[row.sport_id].push_back(&row);
    const std::string first = ascii_name_key(row.first_name);
    const std::string last = ascii_name_key(row.last_name);
    if (!first.empty() && !last.empty() && row.birth_year) by_name[{first, last, *row.birth_year}].push_back(&row);
  }
  Json summary{{"checked", 0},   {"matched", 0},       {"matched_by_sport_id", 0}, {"matched_by_name_birth_year", 0},
               {"not_found", 0}, {"ambiguous", 0},     {"licence_valid", 0},       {"antidoping_valid", 0}};
  auto count = [&](const char* key) { summary[key] = summary[key].template get<std::int64_t>() + 1; };
  for (auto it = records.begin(); it != records.end(); ++it) {
    Record& athlete = it.value();
    count("checked");
    const std::vector<const LicenceRow*>* candidates = nullptr;
    std::string source = "none";
    const std::string own_sport_id = core::trim_text(athlete.suomisport_sport_id);
    // A sport id that no row carries falls through to the name match. One that several rows carry
    // does not: it ends as ambiguous, without trying the name.
    if (auto found = by_sport_id.find(own_sport_id); !own_sport_id.empty() && found != by_sport_id.end()) {
      candidates = &found->second;
      source = "sport_id";
    } else {
      const std::string first = ascii_name_key(athlete.first_name);
      const std::string last = ascii_name_key(athlete.last_name);
      const auto year = athlete_birth_year(athlete);
      if (!first.empty() && !last.empty() && year) {
        // Set even when the name lookup finds nothing. That does no harm, because source is read
        // only after exactly one candidate has been found.
        source = "name_birth_year";
        if (auto named = by_name.find({first, last, *year}); named != by_name.end()) candidates = &named->second;
      }
    }
    athlete.suomisport_checked_at = checked_at;
    const std::size_t n = candidates == nullptr ? 0 : candidates->size();
    // Two rows for the same person count as ambiguous too, since rows are counted, not people. The
    // results of an earlier run are overwritten here, while the stored sport id and user id are
    // kept.
    if (n != 1) {
      athlete.suomisport_licence_status = n > 1 ? "ambiguous" : "not_found";
      athlete.suomisport_licence_name = "";
      athlete.suomisport_antidoping_status = "unknown";
      athlete.suomisport_antidoping_value = "";
      athlete.suomisport_match_source = n > 1 ? "ambiguous" : "none";
      count(n > 1 ? "ambiguous" : "not_found");
      continue;
    }
    const LicenceRow& row = *candidates->front();
    // Fills in a missing sport id, so that a later run can match by id even if the name changes.
    // An id already on the record is kept, also when the match was made by name.
    if (own_sport_id.empty() && !row.sport_id.empty()) athlete.suomisport_sport_id = row.sport_id;
    if (!row.user_id.empty()) athlete.suomisport_user_id = row.user_id;
    auto [status, value] = resolve_antidoping_status(*row.row, keyword);
    athlete.suomisport_licence_status = "valid";
    athlete.suomisport_licence_name = row.licence_name;
    athlete.suomisport_match_source = source;
    athlete.suomisport_antidoping_status = status;
    athlete.suomisport_antidoping_value = value;
    count("matched");
    count("licence_valid");
    count(source == "sport_id" ? "matched_by_sport_id" : "matched_by_name_birth_year");
    if (status == "valid") count("antidoping_valid");
  }
  return summary;
}

}  // namespace

// Returns a status and the trimmed raw value. The first parameter whose name, code or description
// contains the keyword decides; later ones are not examined.
std::pair<std::string, std::string> resolve_antidoping_status(const Json& row, const std::string& keyword) {
  const std::string wanted = ascii_name_key(keyword);
  // An empty search text is found in any label, so without this return the first parameter would
  // be taken as the antidoping one.
  if (wanted.empty()) return {"unknown", ""};
  const Json& user = user_block(row);
  const Json* params = core::json_field(user, "sportParameters");
  // Falls back to parameters on the row itself when the user block has none or holds something
  // other than an array.
  if (params == nullptr || !params->is_array()) params = core::json_field(row, "sportParameters");
  if (params == nullptr || !params->is_array()) return {"unknown", ""};
  for (const auto& param : *params) {
    if (!param.is_object()) continue;
    // The spaces keep the end of one field and the start of the next from running together into a
    // false keyword hit.
    const std::string label = ascii_name_key(core::json_field_text(param, "name") + " " +
                                             core::json_field_text(param, "code") + " " +
                                             core::json_field_text(param, "description"));
    if (label.find(wanted) == std::string::npos) continue;
    const std::string value = core::trim_text(core::json_field_text(param, "value"));
    const std::string word = ascii_name_key(value);
    if (std::find(kTrueWords.begin(), kTrueWords.end(), word) != kTrueWords.end()) return {"valid", value};
    if (std::find(kFalseWords.begin(), kFalseWords.end(), word) != kFalseWords.end()) return {"missing", value};
    // The parameter exists but its value is in neither word list. It is reported with its raw
    // value, and match_records does not count it as antidoping_valid.
    return {"configured", value};
  }
  return {"unknown", ""};
}

// The two overloads expose the shared template for the two record types, which differ in how they
// store the birth year. Both modify the given table.
Json sync_entities_with_user_licences(core::Table<core::Registrant>& registrations, const std::vector<Json>& rows,
                                      const std::string& keyword) {
  return match_records(registrations, rows, keyword);
}

Json sync_entities_with_user_licences(core::Table<core::Competitor>& competitors, const std::vector<Json>& rows,
                                      const std::string& keyword) {
  return match_records(competitors, rows, keyword);
}

}  // namespace reference
