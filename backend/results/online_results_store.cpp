// The publisher's settings file, the forms of keys and public paths, and the
// libcurl exchange with the publishing service.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "results/online_results.hpp"
#include "util/http_client.hpp"
#include "util/settings.hpp"

namespace results::online_results {

namespace fs = std::filesystem;

namespace {

// The limit is inclusive: _read refuses a file only when it is larger than this, so one of exactly
// 100000 bytes still loads.
constexpr std::size_t kMaxSettingsBytes = 100000;
constexpr std::size_t kMaxWriteBytes = 67108864;

// Empty text passes, because all_of holds over nothing; is_key_of_form therefore settles the
// length before it calls this. Capital A-F fail.
bool lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The JSON library keeps parsed non-negative integers as unsigned, while a value set from a signed
// C++ int stays signed, so both kinds are accepted. A float such as 1.0 is refused.
bool whole_at_least_zero(const Json& value) {
  if (value.is_number_unsigned()) return true;
  return value.is_number_integer() && value.get<std::int64_t>() >= 0;
}

}  // namespace

PublisherStore::PublisherStore(const fs::path& folder)
    : util::LockedDocumentStore(folder, "publisher.json", "publisher.lock") {}

void PublisherStore::raise_busy() const { throw StoreBusy(); }

// Takes no lock by itself; read() runs it inside _locked. A missing file is not an error: it gives
// a disabled schema-1 record with sequence 0, and nothing is written.
Json PublisherStore::_read() {
  const std::optional<std::string> bytes = read_bytes(kMaxSettingsBytes);
  if (!bytes) {
    return Json{{"schema", 1}, {"sequence", 0}, {"enabled", false}, {"key", ""}, {"context_id", ""}, {"generation", ""}};
  }
  if (bytes->size() > kMaxSettingsBytes) throw Refusal(SETTINGS_INVALID);
  Json settings;
  try {
    settings = Json::parse(*bytes);
  } catch (const std::exception&) {
    // Text that is not JSON gets its own refusal, apart from SETTINGS_INVALID for JSON of the
    // wrong shape.
    throw Refusal(SETTINGS_UNREADABLE);
  }
  // The order of the tests matters: contains comes before each [], which on a non-const object
  // would add a missing key as null. Only schema and sequence are checked; the other fields pass
  // as they are.
  if (!settings.is_object() || !settings.contains("schema") || !settings["schema"].is_number_integer() ||
      settings["schema"].get<std::int64_t>() != 1 || !settings.contains("sequence") ||
      !whole_at_least_zero(settings["sequence"])) {
    throw Refusal(SETTINGS_INVALID);
  }
  return settings;
}

void PublisherStore::_write(const Json& settings) {
  // Compact output with non-ASCII characters escaped. The strict handler throws on invalid UTF-8,
  // so such a record fails before write_bytes is reached.
  const std::string bytes = settings.dump(-1, ' ', true, Json::error_handler_t::strict);
  if (bytes.size() > kMaxWriteBytes) throw Refusal(SETTINGS_INVALID, 503);
  write_bytes(bytes);
}

Json PublisherStore::read() {
  Json settings;
  _locked([&] { settings = _read(); });
  return settings;
}

// After the prefix come 32 hex digits, a dot and 64 hex digits, 97 characters in all; with the
// prefix "rlk_" the key has 101. The size test stands first so that rest[32] exists.
bool is_key_of_form(std::string_view key, std::string_view prefix) {
  if (!key.starts_with(prefix)) return false;
  const std::string_view rest = key.substr(prefix.size());
  return rest.size() == 32 + 1 + 64 && rest[32] == '.' && lower_hex(rest.substr(0, 32)) && lower_hex(rest.substr(33));
}

bool is_public_path(std::string_view path) {
  // "/dddd/dd/dd/" then [a-z0-9][a-z0-9-]{0,120} and "/".
  auto digits = [&](std::size_t from, std::size_t count) {
    return std::all_of(path.begin() + from, path.begin() + from + count, [](char c) { return c >= '0' && c <= '9'; });
  };
  // 14 is the shortest path: 12 characters up to the fourth slash, one of name and the closing
  // slash, as in "/2024/05/17/a/". This test also keeps the fixed positions read below within the
  // text.
  if (path.size() < 14 || path[0] != '/' || path[5] != '/' || path[8] != '/' || path[11] != '/' || path.back() != '/') {
    return false;
  }
  if (!digits(1, 4) || !digits(6, 2) || !digits(9, 2)) return false;
  const std::string_view name = path.substr(12, path.size() - 13);
  if (name.empty() || name.size() > 121) return false;
  auto name_char = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; };
  if (name[0] == '-' || !std::all_of(name.begin(), name.end(), name_char)) return false;
  return true;
}

ServiceSettings ServiceSettings::from_environment() {
  ServiceSettings settings;
  // Trailing slashes are dropped because curl_transport appends the request path directly to this
  // URL.
  settings.service_url = util::env_trimmed("RAKTO_PUBLISH_SERVICE_URL", "");
  while (settings.service_url.ends_with('/')) settings.service_url.pop_back();
  settings.ca_file = util::env_trimmed("RAKTO_PUBLISH_CA_FILE", "");
  settings.live_key_prefix = util::env_trimmed("RAKTO_PUBLISH_LIVE_KEY_PREFIX", "rlk_");
  settings.organiser_key_prefix = util::env_trimmed("RAKTO_PUBLISH_ORGANISER_KEY_PREFIX", "rok_");
  return settings;
}

Transport curl_transport(const ServiceSettings& settings, util::HttpClient& client) {
  // The settings are copied into the closure but the client is held by reference, so the client
  // must outlive the returned Transport.
  return [settings, &client](const ServiceRequest& request) -> std::optional<ServiceAnswer> {
    const auto parts = util::split_url(settings.service_url);
    // A URL that cannot be split, is not https or has no host ends here with nullopt, before
    // anything is sent.
    if (!parts || parts->scheme != "https" || parts->host.empty()) return std::nullopt;
    util::HttpRequest http;
    http.method = "POST";
    http.url = settings.service_url + request.path;
    http.headers = {{"Content-Type", "application/json"},
                    {"Authorization", "Bearer " + request.bearer},
                    {"User-Agent", "RAKTO-results-service/1.0 (online results)"}};
    http.body = request.body;
    http.allowed_schemes = {"https"};
    http.connect_timeout = std::chrono::milliseconds(4000);
    http.read_timeout = std::chrono::milliseconds(8000);
    // The read time-out is the longest pause: the exchange as a whole ends too.
    http.total_timeout = std::chrono::milliseconds(20000);
    http.max_response_bytes = 65536;
    http.ca_file = settings.ca_file;
    try {
      // The status is handed on without being judged, and a missing path header becomes empty
      // text. An HttpError gives the same nullopt as an unusable URL; other exceptions pass
      // through to the caller.
      const util::HttpResponse answer = client.send(http);
      ServiceAnswer result;
      result.status = answer.status;
      result.results_path = answer.header("X-RAKTO-Results-Path").value_or("");
      result.body = answer.body;
      return result;
    } catch (const util::HttpError&) {
      return std::nullopt;
    }
  };
}

}  // namespace results::online_results
