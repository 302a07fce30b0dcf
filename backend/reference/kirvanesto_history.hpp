// The Kirvanesto profile provider: one strictly bounded fetch of one lifter's
// public profile page, a parser that accepts the page only when its heading
// names exactly the expected lifter and builds personal bests from the
// successful result rows only, and a small JSON cache of the parsed history
// per athlete in <data>/speaker_history/. The speaker history is its user.
//
// Lock contract: nothing here takes STATE_IO_LOCK and nothing keeps state in
// memory; callers serialise refreshes. fetch_profile goes to the network and
// must run without the state lock. Every failure of the provider is a
// HistoryError whose text is a reason code (a file error of write_cache
// excepted); read_cache never fails, any doubt gives nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/html/decode.hpp"

namespace util {
class HttpClient;
}

namespace reference::kirvanesto_history {

using Json = nlohmann::ordered_json;

// The service's public address; RAKTO_KIRVANESTO_PROFILE_BASE_URL replaces it
// (a trailing "/" removed), as every outside address of the server is a setting.
inline constexpr std::string_view BASE_URL = "https://kirvanesto.fi";
inline constexpr std::string_view PROFILE_BASE_URL_SETTING = "RAKTO_KIRVANESTO_PROFILE_BASE_URL";
inline constexpr std::size_t MAX_HTML_BYTES = 2 * 1024 * 1024;
inline constexpr std::size_t MAX_CACHE_BYTES = 128 * 1024;
inline constexpr std::chrono::seconds FETCH_SECONDS{20};
inline constexpr std::chrono::seconds CONNECT_READ_SECONDS{4};
inline constexpr std::chrono::hours STALE_AFTER{24};
inline constexpr std::string_view CACHE_DIR_NAME = "speaker_history";
inline constexpr std::string_view USER_AGENT = "RAKTO/1.0 (explicit speaker profile refresh)";

struct ModeLabel {
  std::string_view mode;
  std::string_view label;
};
inline constexpr ModeLabel LABELS[] = {{"classic_pl", "Klassinen voimanosto"},
                                       {"equipped_pl", "Varustevoimanosto"},
                                       {"classic_bp", "Klassinen penkkipunnerrus"},
                                       {"equipped_bp", "Varustepenkkipunnerrus"}};

// The provider's one error; what() is the reason code ("profile_http_error").
class HistoryError : public std::runtime_error {
 public:
  explicit HistoryError(const std::string& code) : std::runtime_error(code) {}
  std::string code() const { return what(); }
};

struct ProfileIdentity {
  std::string id;
  std::string first_name;
  std::string last_name;
  std::int64_t birth_year = 0;
  // {id, first_name, last_name, birth_year}
  Json to_json() const;
  bool operator==(const ProfileIdentity&) const = default;
};

// The identity of an athlete ({id, first_name, last_name, birth_year, ...}):
// an id (text or whole number, made text), names that are non-empty texts
// without surrounding white space, at most 100 characters, no control
// characters, slashes or backslashes and not "." or "..", and a whole-number
// birth year from 1900 to the current UTC year. HistoryError
// identity_incomplete otherwise.
ProfileIdentity profile_identity(const Json& athlete);

// The configured base address without a trailing "/".
std::string profile_base_url();
// Every character escaped except ASCII letters, digits and "_.-~".
std::string encode_segment(std::string_view text);
// <base>/lifters/<first>/<last>/<year>/
std::string profile_url(const ProfileIdentity& identity);

// The history of the page, or HistoryError. `now` is the parse time.
Json parse_profile(const util::HtmlPage& html, const ProfileIdentity& identity,
                   std::chrono::system_clock::time_point now);
// The same of a page of which nothing but its bytes is known.
Json parse_profile(std::string_view html, const ProfileIdentity& identity,
                   std::chrono::system_clock::time_point now);
Json parse_profile(std::string_view html, const ProfileIdentity& identity);

// One GET of the profile (no redirects, 4 s connect and read, 20 s in all,
// 2 MiB as sent and as UTF-8), then parse_profile of the page decoded as a
// browser decodes it. `client` defaults to the process-wide HTTP client.
Json fetch_profile(const ProfileIdentity& identity, util::HttpClient* client = nullptr);

// <data>/speaker_history/kirvanesto-<sha256 of the identity>.json
std::filesystem::path cache_path(const std::filesystem::path& data_dir, const ProfileIdentity& identity);
// The SHA-256 input: the identity with sorted keys, ASCII escapes, ", " and ": ".
std::string identity_digest_text(const ProfileIdentity& identity);

// The cached history with `stale` and `refresh_error` added, or nothing.
std::optional<Json> read_cache(const std::filesystem::path& data_dir, const ProfileIdentity& identity,
                               std::chrono::system_clock::time_point now);
// Stores the entry for `payload` atomically (".refresh-<random>.tmp", fsync,
// rename); HistoryError cache_too_large before anything is written, or the
// file system's error.
void write_cache(const std::filesystem::path& data_dir, const ProfileIdentity& identity, const Json& payload,
                 const std::optional<std::string>& error);

// "2026-12-15T16:53:31+00:00"
std::string iso_with_offset(std::chrono::system_clock::time_point t);
// Seconds since the epoch of an ISO time with an offset ("Z" read as
// "+00:00"); nothing for anything else.
std::optional<std::chrono::system_clock::time_point> parse_iso_with_offset(std::string_view text);

}  // namespace reference::kirvanesto_history
