#include "core/store/competition_reset.hpp"

#include <iostream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/devices/companion_relay.hpp"
#include "core/model/automation_config.hpp"
#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/model/read_model_cache.hpp"
#include "core/model/records.hpp"
#include "core/model/state.hpp"
#include "core/store/aftercomp.hpp"
#include "core/store/award_session.hpp"
#include "core/store/state_file.hpp"
#include "core/store/synchronous_save.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace core {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr const char* kStreamInstallationFields[] = {
    "camera_sources",         "camera_device_bindings", "camera_source_owners",
    "local_ingest_base_url",  "local_program_feed_url", "local_preview_url",
    "youtube_output_enabled", "youtube_rtmps_url",      "youtube_stream_key"};

const json& field_or_null(const json& object, const char* key) {
  static const json null_value;
  const json* field = json_field(object, key);
  return field ? *field : null_value;
}

fs::path pointer_file() {
  const fs::path configured = paths().STATE_POINTER_FILE;
  return configured.empty() ? paths().DATA_DIR / "current_state.txt" : configured;
}

fs::path reference_pool_file_of(const std::string& state_filename) {
  std::string stem = state_filename;
  if (stem.size() >= 5 && ascii_lower(stem.substr(stem.size() - 5)) == ".json") stem.resize(stem.size() - 5);
  return paths().DATA_DIR / (stem + ".reference_pool.json");
}

// What the new competition keeps of the current one.
struct Kept {
  json award_session;
  std::string aftercomp_snapshot_file;
  json aftercomp_display_targets;
  bool aftercomp_enabled = false;
  json suomisport;  // the four sport-registry settings, in table order
  json installation;
};

Kept take_kept(const State& s) {
  Kept kept;
  json award = normalized_award_session_payload();
  const json& program = field_or_null(award, "program");
  const std::string status = value_text(field_or_null(award, "status"));
  // Only a ceremony under way carries over; a closed or idle one starts afresh.
  const bool ceremony_running = program.is_object() && !program.empty() && (status == "live" || status == "preview");
  kept.award_session = ceremony_running ? std::move(award) : default_award_session();

  const json& info = s.COMPETITION_INFO;
  kept.aftercomp_snapshot_file = aftercomp_snapshot_file_setting(info);
  kept.aftercomp_display_targets = normalize_aftercomp_targets(field_or_null(info, "aftercomp_display_targets"));
  kept.aftercomp_enabled = aftercomp_enabled_setting(info);

  kept.suomisport = json::object();
  for (const char* key : {"suomisport_sports_federation_id", "suomisport_licence_period_id", "suomisport_sport_id"}) {
    kept.suomisport[key] = value_text(field_or_null(info, key));
  }
  std::string keyword = value_text(field_or_null(info, "suomisport_antidoping_param_keyword"));
  kept.suomisport["suomisport_antidoping_param_keyword"] = keyword.empty() ? std::string("antidoping") : keyword;

  kept.installation = stream_installation_payload();
  return kept;
}

// The new competition, built aside from the live one.
void build_new_competition(State& next, const State& current, const Kept& kept, const std::string& filename,
                           const std::string& acting_user) {
  next.USERS = current.USERS;
  next.PASSWORD_SETUP_TOKENS = current.PASSWORD_SETUP_TOKENS;
  next.JUDGES = current.JUDGES;
  if (!current.CATEGORIES.empty()) {
    next.CATEGORIES = current.CATEGORIES;
  } else {
    const json categories = load_default_categories_template();
    for (auto it = categories.begin(); it != categories.end(); ++it) next.CATEGORIES[it.key()] = it.value();
  }
  // Registrations, competitors, groups, judge assignments, the companion
  // tables and the event history start empty (a fresh State holds none).

  const json& companions = field_or_null(kept.installation, "camera_companions");
  if (companions.is_object()) {
    for (auto it = companions.begin(); it != companions.end(); ++it) next.CAMERA_COMPANIONS[it.key()] = it.value();
  }

  next.ACTIVE_GROUP_ID.reset();
  next.ACTIVE_LIFTER_ID.reset();
  next.CURRENT_LIFT_TYPE = "squat";
  next.CURRENT_ATTEMPT = 1;

  // Keys other components added stay as they are; the table's keys take
  // their new-competition values.
  json info = current.COMPETITION_INFO.is_object() ? current.COMPETITION_INFO : json::object();
  const json defaults = default_competition_info();  // a new media_context_id
  for (auto it = defaults.begin(); it != defaults.end(); ++it) info[it.key()] = it.value();
  info["competition_type"] = "powerlifting";
  info["equipment_mode"] = "classic";
  info["state_filename"] = filename;
  info["results_publication_updated_at"] = util::current_iso_timestamp();
  info["results_publication_updated_by"] = acting_user;
  for (auto it = kept.suomisport.begin(); it != kept.suomisport.end(); ++it) info[it.key()] = it.value();
  info["aftercomp_snapshot_file"] = kept.aftercomp_snapshot_file;
  info["aftercomp_display_targets"] = kept.aftercomp_display_targets;
  info["aftercomp_enabled"] = kept.aftercomp_enabled;
  next.COMPETITION_INFO = std::move(info);

  next.AWARD_SESSION = kept.award_session;
  next.COMPETITION_FLOW = default_competition_flow_state(next.COMPETITION_INFO);
  json output = default_stream_output_state();
  const json& installed = field_or_null(kept.installation, "stream_output_state");
  for (const char* key : kStreamInstallationFields) {
    const json& value = field_or_null(installed, key);
    if (!value.is_null()) output[key] = value;
  }
  next.STREAM_OUTPUT_STATE = std::move(output);
  next.STREAM_AUTOMATION_STATE = new_competition_automation(field_or_null(kept.installation, "stream_automation"));
  next.STREAM_AUTOMATION_RUNTIME = default_automation_runtime();
}

std::vector<TokenRevocation> device_tokens(const State& s) {
  std::vector<TokenRevocation> tokens;
  for (const auto& [id, entry] : s.COMPANION_DEVICES) {
    const std::string token_id = trim_text(value_text(field_or_null(entry, "token_id")));
    if (token_id.empty()) continue;
    tokens.push_back({token_id, device_token_revocation_until(field_or_null(entry, "expires_at"))});
  }
  return tokens;
}

void remove_quietly(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
}

// The clocks of the finished meet: nothing may count down or fall due in the new one.
void stop_clocks(State& s) {
  s.CURRENT_COUNTDOWN_END_TS.reset();
  s.COUNTDOWN_PAUSED_REMAINING.reset();
  s.CURRENT_COUNTDOWN_TOKEN.reset();
  s.CURRENT_COUNTDOWN_CONTEXT = json::object();
  s.CURRENT_DECLARATION_COUNTDOWN = default_declaration_countdown();
  s.AUTOLOAD.clear();
}

}  // namespace

void reset_runtime_for_new_competition(const std::string& state_filename, const std::string& acting_user) {
  std::lock_guard lock(STATE_IO_LOCK);
  // Saves on their way to disk land before the files are switched.
  flush_state_saves();
  State& s = state();

  const std::string filename = sanitize_state_filename(state_filename);
  const fs::path new_file = paths().DATA_DIR / filename;
  const std::string old_filename = get_state_file().filename().string();
  std::error_code ec;
  if (is_non_runtime_state_filename(filename)) {
    throw std::invalid_argument("not a competition state file name: " + filename);
  }
  if (filename == old_filename || fs::exists(new_file, ec)) {
    throw std::invalid_argument("state file already exists: " + filename);
  }

  // Everything that can fail comes before the new competition is committed.
  const Kept kept = take_kept(s);
  State next;
  build_new_competition(next, s, kept, filename, acting_user);

  // Every token issued for this meet's devices; one rewrite, all or none.
  revoke_device_tokens(device_tokens(s));

  const fs::path pool_file = reference_pool_file_of(filename);
  const bool pool_existed = fs::exists(pool_file, ec);
  json pool = json::object();
  pool["generated_at"] = nullptr;
  pool["count"] = 0;
  pool["pool"] = json::array();
  util::atomic_write_json(pool_file, pool);

  // The venue's record written from the current state is the one the new
  // competition keeps, so the old meet may go on with it if a later step fails.
  try {
    save_stream_installation_state();
  } catch (...) {
    if (!pool_existed) remove_quietly(pool_file);
    throw;
  }

  const std::string old_fingerprint = s.COMPETITION_STATE_FINGERPRINT;
  const json old_award = s.AWARD_SESSION;
  bool award_may_have_changed = false;
  auto roll_back = [&] {
    s.swap_persistent(next);
    s.COMPETITION_STATE_FINGERPRINT = old_fingerprint;
    publish_competition_state_fingerprint();
    remove_quietly(new_file);
    if (!pool_existed) remove_quietly(pool_file);
    if (award_may_have_changed) {
      // The award file belongs to the competition that goes on. Should this
      // write fail too, its next save puts the file right.
      try {
        util::atomic_write_text(award_session_file(), util::dump_indent2(old_award) + "\n");
      } catch (const std::exception& e) {
        std::cerr << "[rakto] Award session file could not be restored: " << e.what() << std::endl;
      }
    }
    invalidate_read_models();
  };

  s.swap_persistent(next);  // `next` now holds the old competition
  try {
    {
      // The pointer below must never name a file that is not yet written.
      SynchronousSaveScope write_now;
      save_state();
    }
    award_may_have_changed = true;
    // The pointer last: until it names the new file a restart finds the old meet.
    util::atomic_write_text(pointer_file(), filename + "\n");
  } catch (...) {
    roll_back();
    throw;
  }

  // Committed.
  COMPETITION_OPERATION_EPOCH.fetch_add(1);
  s.COMPETITION_REFERENCE_POOL.clear();
  stop_clocks(s);
  invalidate_read_models();
}

}  // namespace core
