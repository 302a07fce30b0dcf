// The federation's register of member clubs in "club_reference.sqlite3" of
// the data folder: seeded from the packaged registry (or a saved copy of the
// member-club page), replaced by an online synchronisation on request, with
// uploaded logos that survive every synchronisation. Every lookup reads the
// packaged registry and the database afresh; nothing is cached.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/html/decode.hpp"

namespace util {
class HttpClient;
}

namespace reference {

inline constexpr std::string_view CLUB_DB_FILENAME = "club_reference.sqlite3";
inline constexpr std::size_t MAX_CLUB_LOGO_BYTES = 8388608;
inline constexpr std::string_view CLUB_LOGO_TOO_LARGE_MESSAGE = "Logotiedosto saa olla enintään 8 Mt.";
inline constexpr std::int64_t MAX_CLUB_LOGO_PIXELS = 20000000;
inline constexpr int MAX_CLUB_LOGO_EDGE = 2400;
inline constexpr std::size_t MIN_ONLINE_CLUB_COUNT = 100;
inline constexpr std::size_t MAX_CLUB_PAGE_BYTES = 8 * 1024 * 1024;

// An unknown club ("Seuraa ei löytynyt.").
class ClubNotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A refused input or content (too few clubs, a bad logo, a missing file).
class ClubValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Where the register's files are. Resolved at every call from the data
// folder and the program's reference_assets folder.
std::filesystem::path club_db_path();
std::filesystem::path packaged_registry_path();
std::filesystem::path packaged_logo_dir();
std::filesystem::path runtime_logo_dir();

// Creates or migrates the database; answers its path.
std::string ensure_club_reference_db();

// Club rows (full_name, short_name, city, website, contact) of the member-club
// page's tables, the last row of each short-name key kept, sorted by short name.
// The page is decoded as a browser decodes it, with what its answer said
// (util::HtmlSource).
std::vector<nlohmann::ordered_json> parse_okpa_club_html_text(std::string_view html,
                                                              const util::HtmlSource& source = {});
// The same from a saved page (RAKTO_OKPA_CLUB_SOURCE_HTML when no path is
// given). Throws ClubValueError "Seuralistan lähdetiedostoa ei löytynyt: <path>".
std::vector<nlohmann::ordered_json> parse_okpa_club_html(const std::optional<std::filesystem::path>& path = std::nullopt);

// The packaged registry object; an empty object when missing or unreadable.
nlohmann::ordered_json load_packaged_registry();

// {row_count, db_path}.
nlohmann::ordered_json sync_club_reference_rows(const std::vector<nlohmann::ordered_json>& rows,
                                                const std::string& source_url = "",
                                                const std::string& source_updated_at = "",
                                                const std::string& registry_generated_at = "");
nlohmann::ordered_json sync_club_reference_html(const std::optional<std::filesystem::path>& path = std::nullopt);
// Fetches the member-club page (8 s connect, 8 MiB, the whole page within
// club_page_deadline()) and replaces the register: {row_count, db_path,
// source_url, source_updated_at}. Throws util::HttpError for a failed fetch
// (HttpFailure::timeout past the deadline) and ClubValueError for fewer than
// 100 clubs; either leaves the register as it was.
nlohmann::ordered_json sync_club_reference_online(util::HttpClient* client = nullptr);
inline constexpr std::chrono::milliseconds CLUB_PAGE_DEADLINE{45000};
std::chrono::milliseconds club_page_deadline();
// nullopt restores CLUB_PAGE_DEADLINE.
void set_club_page_deadline_for_tests(std::optional<std::chrono::milliseconds> deadline);

// An empty register is first seeded (from the packaged registry, else the
// saved page); the lookups below throw util::HtmlBusy when the saved page
// could not be read for want of a turn among the process's parses.
nlohmann::ordered_json list_clubs(bool include_inactive = false);
// The club whose short or full name has the value's lookup key, active clubs first.
std::optional<nlohmann::ordered_json> find_club(const nlohmann::ordered_json& name);

struct ClubLogoFile {
  std::filesystem::path path;
  std::string mime_type;
  std::string status;
  std::string sha256;
};
std::optional<ClubLogoFile> logo_for_club(const nlohmann::ordered_json& name);

// club_name, club_full_name, club_city, club_logo_url, club_logo_status.
nlohmann::ordered_json club_brand(const nlohmann::ordered_json& name);
// Changes with every write of this process to the register (synchronisation,
// logo upload or reset) and with the register's folders, so that a caller
// may keep brands until it changes.
std::string club_register_version();
std::string normalize_club_name(const nlohmann::ordered_json& name);
std::string club_full_name(const nlohmann::ordered_json& name);

// Stores an uploaded picture as the club's logo (PNG, at most 2400 px a
// side). Throws ClubNotFoundError or ClubValueError; answers the club.
nlohmann::ordered_json store_club_logo(const nlohmann::ordered_json& name, std::string_view content,
                                       const std::string& original_filename = "");
// Puts back the packaged logo (or none). Throws ClubNotFoundError.
nlohmann::ordered_json reset_club_logo(const nlohmann::ordered_json& name);

}  // namespace reference
