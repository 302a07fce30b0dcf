// Presentation adapters over the results snapshot: the end-of-meet summary,
// the legacy Melvi display with the loaders' preview and its workbook export,
// and the director feed for an outside stream director.
//
// Lock contract: the builders take STATE_IO_LOCK themselves (re-entrant)
// only while they copy what they show, and build from the copy; none of them
// changes the state. The screens keep their answers until the meet changes. The director feed's emit tap
// never takes STATE_IO_LOCK: it runs on whatever thread sends a push, also
// the one that sends the pushes held for a save while another thread holds
// the lock and waits for that save.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace core {
class Engine;
}  // namespace core

namespace results {

using Json = nlohmann::ordered_json;

// ---- meet summary --------------------------------------------------------------------

// Each of "display", "audience", "warmup" true only when stored exactly true.
Json summary_settings();
// The phase allows completeness, no extra attempt is open and every attempt
// of every eligible lifter is decided or skipped.
bool all_attempts_complete();
// The records a result row set at the meet (from its record status).
Json achieved_records(const Json& row);
// {complete, settings, competition, categories, age_rankings, records,
// publication, record_note, revision}.
Json build_meet_summary();
// The first 20 hex digits of SHA-256 over the value written with sorted keys,
// ASCII escapes and the separators ", " and ": ".
std::string summary_revision(const Json& value);
// GET "/api/meet_summary", POST and PUT "/api/meet_summary/settings".
void register_meet_summary(core::Engine& engine);

// ---- Melvi display and loading preview --------------------------------------------------

struct MelviOptions {
  bool is_public = true;
  std::string status_filter = "all";
  std::vector<std::string> group_ids{};
  std::optional<std::string> mode{};
};
// {info, rows, staging, active, flow}. A public snapshot shows no rows while
// the publication is a draft.
Json melvi_snapshot(const MelviOptions& options = {});
// {target}: the next attempt of the first lifter in the staging queue.
Json build_loading_preview();
// GET "/api/melvi_display" and GET "/api/loading_preview".
void register_legacy_display(core::Engine& engine);

// ---- Melvi workbook export -------------------------------------------------------------

// Where the export runs its outside script; the defaults are the Windows
// installation's (the template and script beside the server), and tests
// replace them.
struct MelviExportPlatform {
  std::function<bool()> is_windows;
  std::string powershell = "powershell.exe";
  // Empty: BASE_DIR/templates/melvi_template.xls and BASE_DIR/export_melvi.ps1.
  std::filesystem::path template_path;
  std::filesystem::path script_path;
  std::chrono::milliseconds time_limit{std::chrono::seconds(180)};
  std::chrono::milliseconds stop_time_limit{std::chrono::seconds(15)};
};
MelviExportPlatform& melvi_export_platform();

// The XLS workbook of a snapshot. Throws web::DomainError 503 (504 at the
// time limit) with the Finnish reason; the temporary folder is gone after.
std::string export_workbook(core::Engine& engine, const Json& snapshot);
// Stops the private Excel named by a process file when its name and start
// time match; every failure is ignored.
void stop_private_excel(const std::filesystem::path& process_file);
// GET "/api/export_melvi_excel".
void register_melvi_export(core::Engine& engine);

// ---- director feed ------------------------------------------------------------------------

// Off without RAKTO_DIRECTOR_FEED_TOKEN; a token under 32 characters stops
// the start. Otherwise taps the Socket.IO emit, declares GET
// "/api/ai_director/snapshot" and publishes the feed as rakto_director_feed.
void register_director_feed(core::Engine& engine);
// The Authorization header is exactly "Bearer " and the token (compared in
// constant time) and at most 512 characters long.
bool director_feed_token_matches(const std::optional<std::string>& header, std::string_view token);

}  // namespace results
