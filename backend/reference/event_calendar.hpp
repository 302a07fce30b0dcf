// The federation's event calendar: fetched page by page from the events API
// of the federation's web site, each event normalised with a ready prefill of
// the competition information, kept as "okpa_event_calendar.json" in the data
// folder (a packaged snapshot and then an empty calendar stand in for it),
// and listed with filters. Dates are those of the Europe/Helsinki zone.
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

namespace util {
class HttpClient;
}

namespace reference {

inline constexpr int CALENDAR_SCHEMA_VERSION = 1;
inline constexpr int CALENDAR_MAX_PAGE_COUNT = 50;
inline constexpr std::size_t CALENDAR_MAX_EVENT_COUNT = 2500;
inline constexpr std::size_t CALENDAR_MAX_RESPONSE_BYTES = 8388608;
inline constexpr std::string_view CALENDAR_CACHE_FILENAME = "okpa_event_calendar.json";

// A failure of a calendar synchronisation, with its Finnish message.
class OkpaCalendarError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A synchronisation asked for while another runs: refused at once.
class OkpaCalendarBusy : public OkpaCalendarError {
 public:
  using OkpaCalendarError::OkpaCalendarError;
};

// The bounds of one synchronisation, each far past what a real calendar
// takes (some hundred events over three years, descriptions of a few
// kilobytes, a few megabytes and a second or two of processor time in all).
struct CalendarSyncLimits {
  // One page, from the connection to its last byte.
  std::chrono::milliseconds page_deadline{25000};
  // Every page and every description read.
  std::chrono::milliseconds sync_deadline{40000};
  // The bytes of every page's answer together.
  std::size_t sync_bytes = 64 * 1024 * 1024;
  // The processor time of the synchronising thread (fetching, reading the
  // answers and the descriptions).
  std::chrono::milliseconds processor_time{10000};
  // A longer description is not read: its event is kept without the fields
  // a description gives.
  std::size_t description_bytes = 256 * 1024;
};
CalendarSyncLimits calendar_sync_limits();
// nullopt restores the bounds above.
void set_calendar_sync_limits_for_tests(std::optional<CalendarSyncLimits> limits);

// The calendar document of the range (fetched_at now), each page's events
// read as the page arrives, within calendar_sync_limits(). Throws
// OkpaCalendarError.
nlohmann::ordered_json fetch_official_okpa_events(const std::string& start_date, const std::string& end_date,
                                                  util::HttpClient* client = nullptr);
// One synchronisation at a time (another asked meanwhile is refused with
// OkpaCalendarBusy): fetches and replaces the cache file; the answer carries
// `storage` "runtime_cache". A failed fetch leaves the file.
nlohmann::ordered_json sync_okpa_calendar(const std::filesystem::path& data_dir, const std::string& start_date,
                                          const std::string& end_date, util::HttpClient* client = nullptr);
// The cache, else the packaged snapshot, else the empty calendar, with `storage`.
nlohmann::ordered_json load_okpa_calendar(const std::filesystem::path& data_dir);
nlohmann::ordered_json calendar_view(const nlohmann::ordered_json& calendar, bool competitions_only = true,
                                     bool upcoming_only = true, const std::string& query = "");

nlohmann::ordered_json normalize_okpa_event(const nlohmann::ordered_json& raw);
nlohmann::ordered_json competition_prefill(const nlohmann::ordered_json& event);
// Label key -> text of the description's labelled fields.
nlohmann::ordered_json extract_competition_fields(std::string_view description_html);
std::string html_to_plain_text(std::string_view html);
void write_calendar_file(const std::filesystem::path& path, const nlohmann::ordered_json& document);
std::filesystem::path calendar_cache_path(const std::filesystem::path& data_dir);
std::filesystem::path packaged_calendar_path();

// "HH:MM" clocks of a text, without repeats, in order ("klo 8.00–9.30" ->
// 08:00, 09:30).
std::vector<std::string> clock_values(std::string_view text);
// Minutes from start to end (across midnight when not later), kept only from
// 15 to 360.
std::optional<int> weigh_in_duration_minutes(const std::string& start, const std::string& end);
// The date and clock as a local time of Europe/Helsinki, in Unix seconds; 0
// when either is missing or invalid.
std::int64_t helsinki_timestamp(const std::string& date, const std::string& clock);
// Today's date in Europe/Helsinki, "YYYY-MM-DD", from the process clock.
std::string helsinki_today();

}  // namespace reference
