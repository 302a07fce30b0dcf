// Loading the state file: the whole competition is built aside and replaces
// memory only when complete.
#include "core/store/state_file.hpp"
#include "core/store/state_store_parts.hpp"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/model/automation_config.hpp"
#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/model/judges.hpp"
#include "core/model/records.hpp"
#include "core/model/skip_flags.hpp"
#include "core/model/state.hpp"
#include "core/store/event_journal.hpp"
#include "core/store/snapshot_db.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/json_large.hpp"
#include "util/settings.hpp"
#include "util/time.hpp"

namespace core {
namespace state_store {

// ---- load helpers -------------------------------------------------------------

const json& section(const json& data, const char* key) {
  static const json null_value;
  auto it = data.find(key);
  return it == data.end() ? null_value : *it;
}

// The same section for taking its entries apart (the loaded tree is not
// kept: the record tables are built from its pieces).
json* mutable_section(json& data, const char* key) {
  auto it = data.find(key);
  return it == data.end() ? nullptr : &*it;
}

json overlay(json base, const json& stored) {
  if (stored.is_object()) {
    for (auto it = stored.begin(); it != stored.end(); ++it) base[it.key()] = it.value();
  }
  return base;
}

std::optional<std::string> optional_text(const json& active, const char* key) {
  auto it = active.find(key);
  if (it == active.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return it->dump();
  return std::nullopt;
}

std::string base_name(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  auto slash = text.find_last_of('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

// An entry of a stored table that cannot be built is left out of the load;
// the operator finds it in the runtime error log (the original file is kept
// until the next save, and the snapshot database has the earlier copy).
void report_skipped_entry(const char* section_name, std::size_t index, const std::exception& error) {
  std::string text = std::string("State file entry skipped: ") + section_name + "[" + std::to_string(index) +
                     "]: " + error.what();
  log_line(text);
  append_runtime_error_log_entry("LOAD", section_name, text);
}

// Builds the whole state of `data` into `s` (a fresh State); throws on a
// failure that makes the file unusable. Touches no global state except
// reading the current accounts and categories the file does not replace.
// The registrations, competitors and events are moved out of `data` (a
// deep copy of each cost a tenth of the start-up); `outcome.consumed` says so.
LoadOutcome build_state(State& s, json& data, const std::string& filename, bool keep_live_accounts) {
  State& current = state();
  LoadOutcome outcome;

  // 4. Accounts: replaced when the file has them, else kept.
  const json& users = section(data, "users");
  if (keep_live_accounts) {
    for (const auto& [name, account] : current.USERS) s.USERS[name] = account;
    for (const auto& [id, token] : current.PASSWORD_SETUP_TOKENS) s.PASSWORD_SETUP_TOKENS[id] = token;
  } else if (users.is_object()) {
    for (auto it = users.begin(); it != users.end(); ++it) s.USERS[it.key()] = it.value();
  } else {
    for (const auto& [name, account] : current.USERS) s.USERS[name] = account;
  }
  const json& tokens = section(data, "password_setup_tokens");
  if (!keep_live_accounts && tokens.is_object()) {
    for (auto it = tokens.begin(); it != tokens.end(); ++it) s.PASSWORD_SETUP_TOKENS[it.key()] = it.value();
  }

  // 6. Categories: replaced when present; an empty table takes the template.
  const json& categories = section(data, "categories");
  if (categories.is_object()) {
    for (auto it = categories.begin(); it != categories.end(); ++it) s.CATEGORIES[it.key()] = it.value();
  } else if (categories.is_null()) {
    for (const auto& [id, category] : current.CATEGORIES) s.CATEGORIES[id] = category;
  }
  if (s.CATEGORIES.empty()) {
    json template_categories = load_default_categories_template();
    if (!template_categories.empty()) {
      for (auto it = template_categories.begin(); it != template_categories.end(); ++it) {
        s.CATEGORIES[it.key()] = it.value();
      }
      data["categories"] = template_categories;
      outcome.template_categories = std::move(template_categories);
      outcome.categories_from_template = true;
    }
  }

  // 7. Registrations, reduced to their known fields.
  json* registrations_section = mutable_section(data, "registrations");
  if (registrations_section && registrations_section->is_array()) {
    json& registrations = *registrations_section;
    s.REGISTRATIONS.reserve(registrations.size());
    outcome.consumed = true;
    for (std::size_t i = 0; i < registrations.size(); ++i) {
      json& entry = registrations[i];
      if (!entry.is_object()) continue;
      json fields = json::object();
      for (std::string_view name : Registrant::FIELD_NAMES) {
        auto it = entry.find(std::string(name));
        if (it != entry.end()) fields[std::string(name)] = std::move(*it);
      }
      if (!fields.contains("accepted")) fields["accepted"] = true;
      if (!fields.contains("lot_no")) fields["lot_no"] = nullptr;
      if (!fields.contains("is_official")) fields["is_official"] = true;
      if (!fields.contains("birth_year")) fields["birth_year"] = 0;
      if (!fields.contains("declared_category_id")) fields["declared_category_id"] = "";
      try {
        Registrant registrant = Registrant::from_json(fields);
        std::string id = registrant.id;
        s.REGISTRATIONS[id] = std::move(registrant);
      } catch (const std::exception& e) {
        report_skipped_entry("registrations", i, e);
      }
    }
  }

  // 8. Competitors: computed best lifts dropped, skip flags on good lifts cleared.
  json* competitors_section = mutable_section(data, "competitors");
  if (competitors_section && competitors_section->is_array()) {
    json& competitors = *competitors_section;
    s.COMPETITORS.reserve(competitors.size());
    outcome.consumed = true;
    for (std::size_t i = 0; i < competitors.size(); ++i) {
      json& stored = competitors[i];
      try {
        if (!stored.is_object()) throw RecordError("not an object");
        json entry = std::move(stored);
        entry.erase("best_squat");
        entry.erase("best_bench");
        entry.erase("best_deadlift");
        entry["skipped_attempts"] = _normalized_legacy_skip_flags(section(entry, "decisions"),
                                                                  section(entry, "skipped_attempts"));
        // Unknown keys are dropped as they are for registrations: a file of a
        // newer or older version still loads.
        Competitor competitor = Competitor::from_json(entry, /*allow_unknown_keys=*/true);
        std::string id = competitor.id;
        s.COMPETITORS[id] = std::move(competitor);
      } catch (const std::exception& e) {
        report_skipped_entry("competitors", i, e);
      }
    }
  }

  // 9. Groups.
  const json& groups = section(data, "groups");
  if (groups.is_array()) {
    s.GROUPS.reserve(groups.size());
    for (std::size_t i = 0; i < groups.size(); ++i) {
      try {
        if (!groups[i].is_object()) throw RecordError("not an object");
        Group group = Group::from_json(groups[i], /*allow_unknown_keys=*/true);
        std::string id = group.id;
        s.GROUPS[id] = std::move(group);
      } catch (const std::exception& e) {
        report_skipped_entry("groups", i, e);
      }
    }
  }

  // 10-11. Judges and their assignments.
  s.JUDGES = judges_from_state(section(data, "judges"));
  s.JUDGE_ASSIGNMENTS = judge_assignments_from_state(section(data, "judge_assignments"));

  // 12. Competition information: the defaults overlaid by the file, so that
  // nothing of the competition loaded before carries over.
  const json& stored_info = section(data, "competition_info");
  json info = overlay(default_competition_info(), stored_info.is_object() ? stored_info : json::object());
  auto media = stored_info.is_object() ? stored_info.find("media_context_id") : stored_info.end();
  if (!stored_info.is_object() || media == stored_info.end() || media->is_null() ||
      (media->is_string() && media->get<std::string>().empty())) {
    info["media_context_id"] = new_uuid4();
  }
  info["event_logo_filename"] = base_name(info_text(info, "event_logo_filename"));
  if (persistence_hooks().normalize_competition_officials) {
    info["officials"] = persistence_hooks().normalize_competition_officials(info["officials"]);
  }
  const std::string profile = normalized_competition_profile(info["competition_profile"]);
  info["competition_profile"] = profile;
  info["failed_lift_policy"] = normalized_failed_lift_policy(info["failed_lift_policy"], json(profile));
  info["police_championship"] = normalize_police_championship_settings(info["police_championship"]);
  // The file is saved under the name it was loaded by, whatever name it
  // carries inside (a copied or renamed file must not write over another).
  info["state_filename"] = filename;
  s.COMPETITION_INFO = std::move(info);

  // 13. Award session: the award file (a ceremony survives a change of
  // competition), else the state's own record, over the defaults.
  json award = default_award_session();
  auto award_file = read_json_file(award_session_file());
  if (award_file && award_file->is_object()) {
    award = overlay(std::move(award), *award_file);
  } else {
    award = overlay(std::move(award), section(data, "award_session"));
  }
  s.AWARD_SESSION = std::move(award);

  // 14. Flow and stream output over their defaults.
  s.COMPETITION_FLOW = overlay(default_competition_flow_state(s.COMPETITION_INFO), section(data, "competition_flow"));
  s.STREAM_OUTPUT_STATE = overlay(default_stream_output_state(), section(data, "stream_output_state"));

  // 15. Stream automation.
  const json& automation = section(data, "stream_automation_state");
  try {
    s.STREAM_AUTOMATION_STATE =
        normalize_automation_config(automation.is_null() ? empty_automation_config() : automation);
  } catch (const AutomationValidationError&) {
    s.STREAM_AUTOMATION_STATE = empty_automation_config();
    outcome.repaired = true;
  }
  const json& runtime = section(data, "stream_automation_runtime");
  s.STREAM_AUTOMATION_RUNTIME = normalize_automation_runtime(runtime);
  // An empty stage snapshot means "no stage seen yet"; the normaliser would
  // fill it with the default stage, so that every reload of a saved state
  // would differ from the state saved. Kept empty, a load is a fixpoint.
  if (runtime.is_object()) {
    auto stage = runtime.find("stage_snapshot");
    if (stage != runtime.end() && stage->is_object() && stage->empty()) {
      s.STREAM_AUTOMATION_RUNTIME["stage_snapshot"] = json::object();
    }
  }

  // 16. Camera companions, then the venue installation over them.
  const json& cameras = section(data, "camera_companions");
  if (cameras.is_object()) {
    for (auto it = cameras.begin(); it != cameras.end(); ++it) s.CAMERA_COMPANIONS[it.key()] = it.value();
  }
  outcome.installation_missing = apply_stream_installation(s) == InstallationResult::missing;

  // 17. Companion tables.
  for (auto [key, table] : {std::pair<const char*, JsonTable*>{"companion_pairings", &s.COMPANION_PAIRINGS},
                            std::pair<const char*, JsonTable*>{"companion_devices", &s.COMPANION_DEVICES}}) {
    const json& stored = section(data, key);
    if (!stored.is_object()) continue;
    for (auto it = stored.begin(); it != stored.end(); ++it) (*table)[it.key()] = it.value();
  }
  const json& messages = section(data, "companion_messages");
  if (messages.is_array()) {
    const std::size_t start = messages.size() > kCompanionMessagesKept ? messages.size() - kCompanionMessagesKept : 0;
    for (std::size_t i = start; i < messages.size(); ++i) {
      if (messages[i].is_object()) s.COMPANION_MESSAGES.push_back(messages[i]);
    }
  }
  s.COMPANION_JURY_REVIEWS = companion_jury_reviews_from_state(section(data, "companion_jury_reviews"));

  // 18. The event tail, trimmed to its bound (the journal merge follows the swap).
  json* events_section = mutable_section(data, "competition_event_history");
  if (events_section && events_section->is_array()) {
    outcome.consumed = true;
    s.COMPETITION_EVENT_HISTORY.reserve(events_section->size());
    for (auto& event : *events_section) {
      if (event.is_object()) s.COMPETITION_EVENT_HISTORY.push_back(std::move(event));
    }
    // With the journal present its merge does the trimming, keeping pending
    // athlete requests that a plain cut from the front would drop.
    const std::size_t limit = event_history_limit();
    if (!persistence_hooks().load_competition_event_journal && s.COMPETITION_EVENT_HISTORY.size() > limit) {
      s.COMPETITION_EVENT_HISTORY.erase(
          s.COMPETITION_EVENT_HISTORY.begin(),
          s.COMPETITION_EVENT_HISTORY.begin() + static_cast<std::ptrdiff_t>(s.COMPETITION_EVENT_HISTORY.size() - limit));
    }
  }

  // 19. The live position.
  const json& stored_active = section(data, "active");
  const json active = stored_active.is_object() ? stored_active : json::object();
  s.ACTIVE_GROUP_ID = optional_text(active, "active_group_id");
  s.ACTIVE_LIFTER_ID = optional_text(active, "active_lifter_id");
  s.CURRENT_LIFT_TYPE = optional_text(active, "current_lift_type");
  s.CURRENT_ATTEMPT = 1;
  auto attempt = active.find("current_attempt");
  if (attempt != active.end() && attempt->is_number()) {
    // Rounds are 1..3; anything else would index past the attempt rows.
    const double value = attempt->get<double>();
    s.CURRENT_ATTEMPT = value < 1 ? 1 : value > 3 ? 3 : static_cast<int>(value);
  }
  return outcome;
}

// Moves an unreadable state file aside so that the next save cannot write
// over it; the operator can still repair it by hand.
void move_unreadable_state_file_aside(const fs::path& file) {
  fs::path target = file;
  target += ".unreadable-" + local_stamp("%Y%m%d_%H%M%S");
  for (int n = 1; fs::exists(target); ++n) {
    target = file;
    target += ".unreadable-" + local_stamp("%Y%m%d_%H%M%S") + "_" + std::to_string(n);
  }
  std::error_code ec;
  fs::rename(file, target, ec);
  std::string text;
  if (ec) {
    text = "State file " + file.string() + " could not be read and could not be moved aside: " + ec.message();
  } else {
    text = "State file " + file.string() + " could not be read and has no copy in the snapshot database; moved to " +
           target.string();
  }
  log_line(text);
  append_runtime_error_log_entry("LOAD", file.filename().string(), text);
}

}  // namespace state_store

using namespace state_store;

void load_state() { load_state(LoadStateOptions{}); }

bool load_state(const LoadStateOptions& options) {
  std::lock_guard lock(STATE_IO_LOCK);
  // Saves on their way to disk land before memory is replaced.
  flush_state_saves();
  auto& hooks = persistence_hooks();
  COMPETITION_OPERATION_EPOCH.fetch_add(1);
  if (hooks.invalidate_read_models) hooks.invalidate_read_models();

  const fs::path file = get_state_file();
  const std::string filename = file.filename().string();
  std::error_code ec;
  const bool file_exists = fs::exists(file, ec);

  std::optional<json> data;
  // The text as read: a repair writes the sections it does not repair back
  // as they were read, and the tree itself is taken apart by the build.
  std::string text;
  if (file_exists) {
    try {
      text = read_text_file(file);
      // A state file of megabytes: its large tables are read on a few threads.
      data = util::parse_json_object_text(text, std::min(4u, std::max(1u, std::thread::hardware_concurrency())));
    } catch (const std::exception&) {
      data.reset();
    }
    if (data && !data->is_object()) data.reset();
  }
  if (!data) {
    init_state_db();
    data = load_state_snapshot_from_db(filename);
    if (data && !data->is_object()) data.reset();
    if (!data) {
      if (file_exists) move_unreadable_state_file_aside(file);
      if (hooks.complete_seeded_account_passwords) hooks.complete_seeded_account_passwords();
      load_stream_installation_state();
      settle_loaded_state(file);
      if (hooks.after_load) run_repair("after load", hooks.after_load);
      return false;
    }
    util::atomic_write_json(file, *data, util::FileAccess::owner_only);
    text = util::dump_compact(*data);
  }

  // Build the whole competition aside; only a complete one replaces memory.
  State fresh;
  LoadOutcome outcome = build_state(fresh, *data, filename, options.keep_live_accounts);
  State& s = state();
  s.swap_persistent(fresh);
  if (hooks.complete_seeded_account_passwords) hooks.complete_seeded_account_passwords();

  // The award file follows the award session now in memory.
  try {
    std::string award_text = util::dump_indent2(s.AWARD_SESSION);
    award_text.push_back('\n');
    util::atomic_write_text(award_session_file(), award_text);
    bookkeeping().award_path = award_session_file().string();
    bookkeeping().award_text = std::move(award_text);
  } catch (const std::exception& e) {
    log_line(std::string("Award session file could not be written: ") + e.what());
  }
  if (outcome.installation_missing) {
    run_repair("stream installation", [] { save_stream_installation_state(); });
  }

  // Repairs of other components, on the state now in place.
  bool repaired = outcome.repaired;
  if (hooks.ensure_judge_admin_seed_users) {
    repaired = run_repair<bool>("judge admin accounts", hooks.ensure_judge_admin_seed_users, false) || repaired;
  }
  if (hooks.harden_legacy_seed_users) {
    repaired = run_repair<bool>("legacy accounts", hooks.harden_legacy_seed_users, false) || repaired;
  }
  if (hooks.load_competition_event_journal) run_repair("event journal", hooks.load_competition_event_journal);
  load_reference_pool();
  if (hooks.normalized_discipline_phase) {
    const std::string stored = info_text(s.COMPETITION_FLOW, "discipline_phase");
    const std::string phase = run_repair<std::string>("discipline phase", hooks.normalized_discipline_phase, stored);
    if (!s.COMPETITION_FLOW.contains("discipline_phase") || phase != stored) {
      s.COMPETITION_FLOW["discipline_phase"] = phase;
      repaired = true;
    }
  }
  if (hooks.competition_lift_sequence) {
    const auto sequence = run_repair<std::vector<std::string>>("lift sequence", hooks.competition_lift_sequence, {});
    if (s.CURRENT_LIFT_TYPE && !s.CURRENT_LIFT_TYPE->empty()) {
      const std::string lift = ascii_lower(trim_text(*s.CURRENT_LIFT_TYPE));
      if (std::find(sequence.begin(), sequence.end(), lift) == sequence.end()) {
        s.CURRENT_LIFT_TYPE = sequence.empty() ? std::nullopt : std::optional<std::string>(sequence.front());
        repaired = true;
      }
    }
  }

  if (outcome.categories_from_template || repaired) {
    try {
      json written = outcome.consumed ? util::parse_json_text(text) : *data;
      if (outcome.consumed && outcome.categories_from_template) written["categories"] = outcome.template_categories;
      const json current = serialize(s);
      for (const char* key : {"users", "password_setup_tokens", "competition_flow", "stream_automation_state",
                              "stream_automation_runtime", "active"}) {
        written[key] = current[key];
      }
      util::atomic_write_json(file, written, util::FileAccess::owner_only);
    } catch (const std::exception& e) {
      log_line(std::string("Repaired state file could not be written: ") + e.what());
    }
  }
  // The text of the first pass is about as long as the file just read.
  if (bookkeeping().last_text_size == 0) bookkeeping().last_text_size = text.size();
  settle_loaded_state(file);
  if (hooks.after_load) run_repair("after load", hooks.after_load);
  return true;
}

}  // namespace core
