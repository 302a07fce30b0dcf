#include "core/state_file.hpp"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/automation_config.hpp"
#include "core/checkpoints.hpp"
#include "core/defaults.hpp"
#include "core/error_log.hpp"
#include "core/event_journal.hpp"
#include "core/globals.hpp"
#include "core/judges.hpp"
#include "core/records.hpp"
#include "core/state.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/settings.hpp"
#include "util/time.hpp"

namespace core {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr std::size_t kCompanionMessagesKept = 500;
constexpr std::size_t kDefaultEventHistoryLimit = 500;

constexpr const char* kStreamInstallationFields[] = {
    "camera_sources",         "camera_device_bindings", "camera_source_owners",
    "local_ingest_base_url",  "local_program_feed_url", "local_preview_url",
    "youtube_output_enabled", "youtube_rtmps_url",      "youtube_stream_key"};

constexpr const char* kLights[] = {"good", "red", "red+yellow", "red+blue"};

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
// Canonical text of a record by its compact text. The compact text fixes the
// value exactly, so a record that did not change since the last save is not
// turned into a JSON value again just to compute the fingerprint.
using CanonicalCache =
    std::unordered_map<std::string, std::shared_ptr<const std::string>, TextHash, std::equal_to<>>;

// Bookkeeping of the saves; guarded by STATE_IO_LOCK.
struct SaveBookkeeping {
  std::string award_path;  // resolved award file path of the last award write
  std::string award_text;  // and the text written
  std::map<std::string, double> automatic_checkpoint_times;  // resolved state file -> wall-clock seconds
  CanonicalCache canonical;
  std::size_t last_text_size = 0;
};
SaveBookkeeping& bookkeeping() {
  static SaveBookkeeping instance;
  return instance;
}

void log_line(const std::string& text) { std::cerr << "[rakto] " << text << std::endl; }


std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool ends_with_ci(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return lower_ascii(std::string(text.substr(text.size() - suffix.size()))) == lower_ascii(std::string(suffix));
}

std::string read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "open " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) throw std::system_error(errno, std::generic_category(), "read " + path.string());
  return out.str();
}

std::optional<json> read_json_file(const fs::path& path) {
  try {
    return util::parse_json_text(read_text_file(path));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string local_stamp(const char* format) {
  const auto now = std::chrono::system_clock::to_time_t(util::clock().now());
  std::tm local{};
  ::localtime_r(&now, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, format, &local);
  return buffer;
}

fs::path data_dir() { return paths().DATA_DIR; }

std::string stream_installation_filename() {
  const fs::path configured = paths().STREAM_INSTALLATION_FILE;
  return configured.empty() ? std::string(STREAM_INSTALLATION_FILENAME) : configured.filename().string();
}

fs::path stream_installation_file() {
  const fs::path configured = paths().STREAM_INSTALLATION_FILE;
  return configured.empty() ? data_dir() / STREAM_INSTALLATION_FILENAME : configured;
}

fs::path pointer_file() {
  const fs::path configured = paths().STATE_POINTER_FILE;
  return configured.empty() ? data_dir() / "current_state.txt" : configured;
}

std::string info_text(const json& info, const char* key) {
  auto it = info.find(key);
  if (it == info.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// The active file name as stored, normalised; a name that can never be the
// active state file is replaced by a new one (stored and pointed to).
std::string active_state_filename() {
  State& s = state();
  std::string name = normalize_json_filename(info_text(s.COMPETITION_INFO, "state_filename"));
  if (is_non_runtime_state_filename(name)) {
    name = generate_new_competition_filename();
    s.COMPETITION_INFO["state_filename"] = name;
    save_current_state_filename();
  }
  return name;
}

std::size_t event_history_limit() {
  auto& hooks = persistence_hooks();
  if (hooks.event_history_limit) return hooks.event_history_limit();
  return static_cast<std::size_t>(
      util::env_bounded_int("RAKTO_EVENT_HISTORY_MEMORY_LIMIT", static_cast<std::int64_t>(kDefaultEventHistoryLimit),
                            100, 5000));
}

// Runs a repair of another component after the new state is in place. Its
// failure must not undo the load, so it is reported and the load goes on.
template <class R, class F>
R run_repair(const char* what, F&& fn, R fallback) {
  try {
    return fn();
  } catch (const std::exception& e) {
    log_line(std::string("State load repair failed (") + what + "): " + e.what());
    append_runtime_error_log(std::current_exception());
    return fallback;
  }
}

template <class F>
void run_repair(const char* what, F&& fn) {
  run_repair(what, [&] { fn(); return true; }, false);
}

// ---- the state object -------------------------------------------------------

json active_object(const State& s) {
  json active = json::object();
  active["active_group_id"] = s.ACTIVE_GROUP_ID ? json(*s.ACTIVE_GROUP_ID) : json(nullptr);
  active["active_lifter_id"] = s.ACTIVE_LIFTER_ID ? json(*s.ACTIVE_LIFTER_ID) : json(nullptr);
  active["current_lift_type"] = s.CURRENT_LIFT_TYPE ? json(*s.CURRENT_LIFT_TYPE) : json(nullptr);
  active["current_attempt"] = s.CURRENT_ATTEMPT;
  return active;
}

json table_object(const JsonTable& table) {
  json out = json::object();
  for (const auto& [key, value] : table) out[key] = value;
  return out;
}

json list_array(const JsonList& list) {
  json out = json::array();
  for (const auto& value : list) out.push_back(value);
  return out;
}

json serialize(const State& s) {
  json out = json::object();
  out["users"] = table_object(s.USERS);
  out["password_setup_tokens"] = table_object(s.PASSWORD_SETUP_TOKENS);
  out["categories"] = table_object(s.CATEGORIES);
  json registrations = json::array();
  for (const auto& [id, registrant] : s.REGISTRATIONS) registrations.push_back(registrant.to_json());
  out["registrations"] = std::move(registrations);
  json competitors = json::array();
  for (const auto& [id, competitor] : s.COMPETITORS) competitors.push_back(competitor.to_json());
  out["competitors"] = std::move(competitors);
  json groups = json::array();
  for (const auto& [id, group] : s.GROUPS) groups.push_back(group.to_json());
  out["groups"] = std::move(groups);
  json judges = json::array();
  for (const auto& [id, judge] : s.JUDGES) judges.push_back(judge.to_json());
  out["judges"] = std::move(judges);
  out["judge_assignments"] = list_array(s.JUDGE_ASSIGNMENTS);
  out["competition_info"] = s.COMPETITION_INFO;
  out["award_session"] = s.AWARD_SESSION;
  out["competition_flow"] = s.COMPETITION_FLOW;
  out["stream_output_state"] = s.STREAM_OUTPUT_STATE;
  out["stream_automation_state"] = s.STREAM_AUTOMATION_STATE;
  out["stream_automation_runtime"] = s.STREAM_AUTOMATION_RUNTIME;
  out["camera_companions"] = table_object(s.CAMERA_COMPANIONS);
  out["companion_pairings"] = table_object(s.COMPANION_PAIRINGS);
  out["companion_devices"] = table_object(s.COMPANION_DEVICES);
  out["companion_messages"] = list_array(s.COMPANION_MESSAGES);
  out["companion_jury_reviews"] = table_object(s.COMPANION_JURY_REVIEWS);
  out["competition_event_history"] = list_array(s.COMPETITION_EVENT_HISTORY);
  out["active"] = active_object(s);
  return out;
}

// ---- the state text in one pass --------------------------------------------------

void append_table(std::string& out, const JsonTable& table) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : table) {
    if (!first) out.push_back(',');
    first = false;
    util::append_json_string(out, key);
    out.push_back(':');
    util::append_compact(out, value);
  }
  out.push_back('}');
}

void append_list(std::string& out, const JsonList& list) {
  out.push_back('[');
  bool first = true;
  for (const auto& value : list) {
    if (!first) out.push_back(',');
    first = false;
    util::append_compact(out, value);
  }
  out.push_back(']');
}

std::string canonical_table(const JsonTable& table) {
  std::vector<const std::pair<std::string, json>*> items;
  items.reserve(table.size());
  for (const auto& item : table) items.push_back(&item);
  std::sort(items.begin(), items.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string out = "{";
  bool first = true;
  for (const auto* item : items) {
    if (!first) out.push_back(',');
    first = false;
    util::append_json_string(out, item->first);
    out.push_back(':');
    out += util::dump_canonical(item->second);
  }
  out.push_back('}');
  return out;
}

using CanonicalPieces = std::vector<std::shared_ptr<const std::string>>;

// The compact text of the state object (the file less its newline) and the
// fingerprint digest of its competition snapshot, equal to
// digest(competition_snapshot(serialize(s))) but without building the value.
struct SaveText {
  std::string text;
  std::optional<std::string> digest;  // empty when the snapshot holds a non-finite number
};

SaveText serialize_for_save(const State& s, SaveBookkeeping& book) {
  CanonicalCache next;
  next.reserve(book.canonical.size() + 16);
  bool canonical_ok = true;
  auto canonical_of = [&](std::string_view compact, const auto& make_value) {
    std::shared_ptr<const std::string> canonical;
    if (auto it = book.canonical.find(compact); it != book.canonical.end()) {
      // Unchanged since the last save: the entry moves over without a copy.
      canonical = it->second;
      next.insert(book.canonical.extract(it));
      return canonical;
    }
    if (canonical_ok) {
      try {
        canonical = std::make_shared<const std::string>(util::dump_canonical(make_value()));
      } catch (const util::JsonValueError&) {
        canonical_ok = false;
      }
    }
    if (canonical) next.emplace(std::string(compact), canonical);
    return canonical;
  };
  auto append_records = [&](std::string& out, const auto& table, CanonicalPieces& pieces) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : table) {
      const auto& record = item.second;
      if (!first) out.push_back(',');
      first = false;
      const std::size_t start = out.size();
      record.append_json(out);
      pieces.push_back(canonical_of(std::string_view(out).substr(start), [&] { return record.to_json(); }));
    }
    out.push_back(']');
  };

  SaveText result;
  std::string& out = result.text;
  out.reserve(book.last_text_size + book.last_text_size / 8 + 4096);
  CanonicalPieces registrations, competitors, groups, ignored;
  out += "{\"users\":";
  append_table(out, s.USERS);
  out += ",\"password_setup_tokens\":";
  append_table(out, s.PASSWORD_SETUP_TOKENS);
  out += ",\"categories\":";
  append_table(out, s.CATEGORIES);
  out += ",\"registrations\":";
  append_records(out, s.REGISTRATIONS, registrations);
  out += ",\"competitors\":";
  append_records(out, s.COMPETITORS, competitors);
  out += ",\"groups\":";
  append_records(out, s.GROUPS, groups);
  out += ",\"judges\":[";
  bool first = true;
  for (const auto& [id, judge] : s.JUDGES) {
    if (!first) out.push_back(',');
    first = false;
    judge.append_json(out);
  }
  out += "],\"judge_assignments\":";
  append_list(out, s.JUDGE_ASSIGNMENTS);
  out += ",\"competition_info\":";
  util::append_compact(out, s.COMPETITION_INFO);
  out += ",\"award_session\":";
  util::append_compact(out, s.AWARD_SESSION);
  out += ",\"competition_flow\":";
  util::append_compact(out, s.COMPETITION_FLOW);
  out += ",\"stream_output_state\":";
  util::append_compact(out, s.STREAM_OUTPUT_STATE);
  out += ",\"stream_automation_state\":";
  util::append_compact(out, s.STREAM_AUTOMATION_STATE);
  out += ",\"stream_automation_runtime\":";
  util::append_compact(out, s.STREAM_AUTOMATION_RUNTIME);
  out += ",\"camera_companions\":";
  append_table(out, s.CAMERA_COMPANIONS);
  out += ",\"companion_pairings\":";
  append_table(out, s.COMPANION_PAIRINGS);
  out += ",\"companion_devices\":";
  append_table(out, s.COMPANION_DEVICES);
  out += ",\"companion_messages\":";
  append_list(out, s.COMPANION_MESSAGES);
  out += ",\"companion_jury_reviews\":";
  append_table(out, s.COMPANION_JURY_REVIEWS);
  out += ",\"competition_event_history\":";
  append_list(out, s.COMPETITION_EVENT_HISTORY);
  out += ",\"active\":";
  const json active = active_object(s);
  util::append_compact(out, active);
  out.push_back('}');
  book.canonical = std::move(next);
  book.last_text_size = out.size();
  if (!canonical_ok) return result;

  // The snapshot's canonical text: its seven keys in sorted order.
  try {
    json info = json::object();
    if (s.COMPETITION_INFO.is_object()) {
      for (auto it = s.COMPETITION_INFO.begin(); it != s.COMPETITION_INFO.end(); ++it) {
        if (!is_credential_like_key(it.key())) info[it.key()] = it.value();
      }
    }
    DigestStream digest_stream;
    auto pieces = [&](const CanonicalPieces& list) {
      digest_stream.update("[");
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) digest_stream.update(",");
        digest_stream.update(*list[i]);
      }
      digest_stream.update("]");
    };
    digest_stream.update("{\"active\":");
    digest_stream.update(util::dump_canonical(active));
    digest_stream.update(",\"categories\":");
    digest_stream.update(canonical_table(s.CATEGORIES));
    digest_stream.update(",\"competition_flow\":");
    digest_stream.update(util::dump_canonical(s.COMPETITION_FLOW));
    digest_stream.update(",\"competition_info\":");
    digest_stream.update(util::dump_canonical(info));
    digest_stream.update(",\"competitors\":");
    pieces(competitors);
    digest_stream.update(",\"groups\":");
    pieces(groups);
    digest_stream.update(",\"registrations\":");
    pieces(registrations);
    digest_stream.update("}");
    result.digest = digest_stream.hex();
  } catch (const util::JsonValueError&) {
    result.digest.reset();
  }
  return result;
}

// ---- venue installation -------------------------------------------------------

json installation_payload(const State& s) {
  json output = default_stream_output_state();
  if (s.STREAM_OUTPUT_STATE.is_object()) {
    for (auto it = s.STREAM_OUTPUT_STATE.begin(); it != s.STREAM_OUTPUT_STATE.end(); ++it) {
      output[it.key()] = it.value();
    }
  }
  json fields = json::object();
  for (const char* key : kStreamInstallationFields) fields[key] = output[key];
  json automation;
  try {
    automation = installation_automation_config(s.STREAM_AUTOMATION_STATE);
  } catch (const AutomationValidationError&) {
    automation = installation_automation_config(empty_automation_config());
  }
  json payload = json::object();
  payload["schema_version"] = 2;
  payload["updated_at"] = output["updated_at"];
  payload["updated_by"] = output["updated_by"];
  payload["stream_output_state"] = std::move(fields);
  payload["camera_companions"] = table_object(s.CAMERA_COMPANIONS);
  payload["stream_automation"] = std::move(automation);
  return payload;
}

enum class InstallationResult { applied, missing, unreadable };

// Lays the venue installation file over `s`.
InstallationResult apply_stream_installation(State& s) {
  const fs::path file = stream_installation_file();
  std::error_code ec;
  if (!fs::exists(file, ec)) return InstallationResult::missing;
  auto document = read_json_file(file);
  if (!document || !document->is_object()) return InstallationResult::unreadable;
  auto output = document->find("stream_output_state");
  if (output != document->end() && output->is_object()) {
    if (!s.STREAM_OUTPUT_STATE.is_object()) s.STREAM_OUTPUT_STATE = default_stream_output_state();
    for (const char* key : kStreamInstallationFields) {
      auto field = output->find(key);
      if (field != output->end()) s.STREAM_OUTPUT_STATE[key] = *field;
    }
  }
  auto companions = document->find("camera_companions");
  if (companions != document->end() && companions->is_object()) {
    s.CAMERA_COMPANIONS.clear();
    for (auto it = companions->begin(); it != companions->end(); ++it) s.CAMERA_COMPANIONS[it.key()] = it.value();
  }
  auto automation = document->find("stream_automation");
  if (automation != document->end() && automation->is_object()) {
    s.STREAM_AUTOMATION_STATE = merge_installation_automation(s.STREAM_AUTOMATION_STATE, *automation);
  }
  return InstallationResult::applied;
}

// ---- load helpers -------------------------------------------------------------

const json& section(const json& data, const char* key) {
  static const json null_value;
  auto it = data.find(key);
  return it == data.end() ? null_value : *it;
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

struct LoadOutcome {
  bool categories_from_template = false;
  bool repaired = false;
  bool installation_missing = false;
};

// Builds the whole state of `data` into `s` (a fresh State); throws on a
// failure that makes the file unusable. Touches no global state except
// reading the current accounts and categories the file does not replace.
LoadOutcome build_state(State& s, json& data, const std::string& filename) {
  State& current = state();
  LoadOutcome outcome;

  // 4. Accounts: replaced when the file has them, else kept.
  const json& users = section(data, "users");
  if (users.is_object()) {
    for (auto it = users.begin(); it != users.end(); ++it) s.USERS[it.key()] = it.value();
  } else {
    for (const auto& [name, account] : current.USERS) s.USERS[name] = account;
  }
  const json& tokens = section(data, "password_setup_tokens");
  if (tokens.is_object()) {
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
      data["categories"] = std::move(template_categories);
      outcome.categories_from_template = true;
    }
  }

  // 7. Registrations, reduced to their known fields.
  const json& registrations = section(data, "registrations");
  if (registrations.is_array()) {
    for (std::size_t i = 0; i < registrations.size(); ++i) {
      const json& entry = registrations[i];
      if (!entry.is_object()) continue;
      json fields = json::object();
      for (std::string_view name : Registrant::FIELD_NAMES) {
        auto it = entry.find(std::string(name));
        if (it != entry.end()) fields[std::string(name)] = *it;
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
  const json& competitors = section(data, "competitors");
  if (competitors.is_array()) {
    for (std::size_t i = 0; i < competitors.size(); ++i) {
      const json& stored = competitors[i];
      try {
        if (!stored.is_object()) throw RecordError("not an object");
        json entry = stored;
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
  const json& events = section(data, "competition_event_history");
  if (events.is_array()) {
    for (const auto& event : events) {
      if (event.is_object()) s.COMPETITION_EVENT_HISTORY.push_back(event);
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

bool valid_light(const json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return std::any_of(std::begin(kLights), std::end(kLights), [&](const char* light) { return text == light; });
}

// ---- restore points of a change ------------------------------------------------------
//
// A change of the competition (one mutating request, one round of background
// work) either reaches the state file whole or not at all. The store keeps
// the compact text of the last state it wrote or loaded (`last_good`): an
// exact image of memory at that moment. A change starts by taking that text
// as its restore point (no copy, no serialisation); when one of its saves
// fails, memory is rebuilt from the point and the files this change had
// already replaced are put back, so that memory and disk are as before.

struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// Every atomic write gives the file a new inode, so a file replaced by any
// writer is told apart from the one remembered.
std::optional<FileIdentity> file_identity(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileIdentity id;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return id;
}

struct RestorePoint {
  std::shared_ptr<const std::string> text;  // compact state text without newline; null: none known
  fs::path file;                            // the state file it was written to or read from
  fs::path data_folder;                     // the data folder of that moment
  std::optional<FileIdentity> identity;     // of `file` at that moment (none: missing)
  // The size of the text's event tail and the id of its newest event;
  // unknown for a text another writer stored.
  std::optional<std::size_t> event_count;
  std::string last_event_id;
};

std::string event_id_text(const json& event) {
  auto id = event.find("id");
  return id != event.end() && id->is_string() ? id->get<std::string>() : std::string();
}

void note_event_tail(RestorePoint& point, const State& s) {
  const JsonList& tail = s.COMPETITION_EVENT_HISTORY;
  point.event_count = tail.size();
  point.last_event_id = tail.empty() ? std::string() : event_id_text(tail.back());
}

RestorePoint& last_good() {
  static RestorePoint point;
  return point;
}

void remember_last_good(std::string text, const fs::path& file) {
  RestorePoint& point = last_good();
  point.text = std::make_shared<const std::string>(std::move(text));
  point.file = file;
  point.data_folder = data_dir();
  point.identity = file_identity(file);
  note_event_tail(point, state());
}

// The point a change starting now goes back to. When the state file was
// replaced by a writer other than save_state (a route that commits its own
// text), that file is the newer image of memory and is taken instead.
RestorePoint current_restore_point() {
  RestorePoint point = last_good();
  if (!point.text || point.data_folder != data_dir()) return {};
  const auto now = file_identity(point.file);
  if (now && now != point.identity) {
    try {
      std::string text = read_text_file(point.file);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      point.text = std::make_shared<const std::string>(std::move(text));
      point.identity = now;
      point.event_count.reset();
      point.last_event_id.clear();
      last_good() = point;
    } catch (const std::exception& e) {
      log_line(std::string("State file could not be read for a restore point: ") + e.what());
      return {};
    }
  }
  return point;
}

// Values of memory that the state file does not hold but a change may set
// together with saved ones (the clocks, the declaration windows).
struct RuntimeValues {
  std::optional<std::int64_t> countdown_end_ts;
  std::optional<std::int64_t> countdown_paused_remaining;
  std::optional<std::string> countdown_token;
  json countdown_context;
  json warmup_cue;
  json declaration_countdown;
  AutoloadMap autoload;
};

RuntimeValues capture_runtime(const State& s) {
  return RuntimeValues{s.CURRENT_COUNTDOWN_END_TS,   s.COUNTDOWN_PAUSED_REMAINING, s.CURRENT_COUNTDOWN_TOKEN,
                       s.CURRENT_COUNTDOWN_CONTEXT,  s.CURRENT_WARMUP_CUE,         s.CURRENT_DECLARATION_COUNTDOWN,
                       s.AUTOLOAD};
}

void apply_runtime(State& s, const RuntimeValues& values) {
  s.CURRENT_COUNTDOWN_END_TS = values.countdown_end_ts;
  s.COUNTDOWN_PAUSED_REMAINING = values.countdown_paused_remaining;
  s.CURRENT_COUNTDOWN_TOKEN = values.countdown_token;
  s.CURRENT_COUNTDOWN_CONTEXT = values.countdown_context;
  s.CURRENT_WARMUP_CUE = values.warmup_cue;
  s.CURRENT_DECLARATION_COUNTDOWN = values.declaration_countdown;
  s.AUTOLOAD = values.autoload;
}

// A state file that a save of this change was about to replace, with its
// identity before the first such write.
struct TouchedFile {
  fs::path path;
  std::optional<FileIdentity> before;
};

struct ChangeMark {
  RestorePoint point;
  std::string award_path;  // award write cache at the start
  std::string award_text;
  RuntimeValues runtime;
  std::vector<TouchedFile> touched;
  std::vector<std::string> mirrored;  // file names whose database row this change wrote
  // Events recorded after the point's text was saved and before the mark
  // was taken (the request journal writes its event after the request's
  // save). They are already in the journal file, and a restore keeps them in
  // the memory tail too. A save outside any change is marked when it starts,
  // so the events of its own work are among them.
  JsonList later_events;
  // The last saved text when the request gave up the lock (pause/resume).
  std::shared_ptr<const std::string> saved_at_pause;
};

ChangeMark capture_mark() {
  std::lock_guard lock(STATE_IO_LOCK);
  const State& s = state();
  ChangeMark mark;
  mark.point = current_restore_point();
  mark.award_path = bookkeeping().award_path;
  mark.award_text = bookkeeping().award_text;
  mark.runtime = capture_runtime(s);
  if (mark.point.text && mark.point.event_count) {
    const JsonList& tail = s.COMPETITION_EVENT_HISTORY;
    std::size_t start = tail.size();  // none, unless the point's newest event is found
    if (*mark.point.event_count == 0) {
      start = 0;
    } else if (!mark.point.last_event_id.empty()) {
      // Usually the newest event or the one before it.
      for (std::size_t i = tail.size(); i-- > 0;) {
        if (event_id_text(tail[i]) == mark.point.last_event_id) {
          start = i + 1;
          break;
        }
      }
    }
    mark.later_events.assign(tail.begin() + static_cast<std::ptrdiff_t>(start), tail.end());
  }
  return mark;
}

// The mark of this thread's current change: the request's (set by the
// request pipeline) or that of a StateChangeScope. None: each save is a
// change of its own.
thread_local ChangeMark* t_active_mark = nullptr;
thread_local std::optional<ChangeMark> t_request_mark;

void note_touched(ChangeMark& mark, const fs::path& file) {
  for (const auto& touched : mark.touched) {
    if (touched.path == file) return;
  }
  mark.touched.push_back(TouchedFile{file, file_identity(file)});
}

// Builds the state that `text` holds, exactly as save_state wrote it: the
// inverse of serialize(), with none of the load's repairs, overlays of side
// files or journal merge. Throws when the text does not hold a whole state.
void build_exact_state(State& s, const std::string& text) {
  const json data = util::parse_json_text(text);
  if (!data.is_object()) throw std::runtime_error("the restore point is not a state object");
  auto fill_table = [&](JsonTable& table, const char* key) {
    const json& stored = section(data, key);
    if (!stored.is_object()) return;
    for (auto it = stored.begin(); it != stored.end(); ++it) table[it.key()] = it.value();
  };
  auto fill_list = [&](JsonList& list, const char* key) {
    const json& stored = section(data, key);
    if (!stored.is_array()) return;
    for (const auto& entry : stored) list.push_back(entry);
  };
  fill_table(s.USERS, "users");
  fill_table(s.PASSWORD_SETUP_TOKENS, "password_setup_tokens");
  fill_table(s.CATEGORIES, "categories");
  auto array = [&](const char* key) -> const json& {
    static const json empty = json::array();
    const json& stored = section(data, key);
    return stored.is_array() ? stored : empty;
  };
  for (const auto& entry : array("registrations")) {
    Registrant registrant = Registrant::from_json(entry, /*allow_unknown_keys=*/true);
    std::string id = registrant.id;
    s.REGISTRATIONS[id] = std::move(registrant);
  }
  for (const auto& entry : array("competitors")) {
    Competitor competitor = Competitor::from_json(entry, /*allow_unknown_keys=*/true);
    std::string id = competitor.id;
    s.COMPETITORS[id] = std::move(competitor);
  }
  for (const auto& entry : array("groups")) {
    Group group = Group::from_json(entry, /*allow_unknown_keys=*/true);
    std::string id = group.id;
    s.GROUPS[id] = std::move(group);
  }
  for (const auto& entry : array("judges")) {
    JudgeInfo judge = JudgeInfo::from_json(entry, /*allow_unknown_keys=*/true);
    const auto id = judge.id;
    s.JUDGES[id] = std::move(judge);
  }
  fill_list(s.JUDGE_ASSIGNMENTS, "judge_assignments");
  s.COMPETITION_INFO = section(data, "competition_info");
  s.AWARD_SESSION = section(data, "award_session");
  s.COMPETITION_FLOW = section(data, "competition_flow");
  s.STREAM_OUTPUT_STATE = section(data, "stream_output_state");
  s.STREAM_AUTOMATION_STATE = section(data, "stream_automation_state");
  s.STREAM_AUTOMATION_RUNTIME = section(data, "stream_automation_runtime");
  fill_table(s.CAMERA_COMPANIONS, "camera_companions");
  fill_table(s.COMPANION_PAIRINGS, "companion_pairings");
  fill_table(s.COMPANION_DEVICES, "companion_devices");
  fill_list(s.COMPANION_MESSAGES, "companion_messages");
  fill_table(s.COMPANION_JURY_REVIEWS, "companion_jury_reviews");
  fill_list(s.COMPETITION_EVENT_HISTORY, "competition_event_history");
  const json& active = section(data, "active");
  if (!active.is_object()) throw std::runtime_error("the restore point has no live position");
  s.ACTIVE_GROUP_ID = optional_text(active, "active_group_id");
  s.ACTIVE_LIFTER_ID = optional_text(active, "active_lifter_id");
  s.CURRENT_LIFT_TYPE = optional_text(active, "current_lift_type");
  s.CURRENT_ATTEMPT = active.value("current_attempt", 1);
}

// Puts back what this change had already written: the state files it
// replaced, the award file and the database row. Failures are logged; the
// next save writes memory again.
void put_back_files(ChangeMark& mark) {
  const RestorePoint& point = mark.point;
  SaveBookkeeping& book = bookkeeping();
  for (const auto& touched : mark.touched) {
    if (file_identity(touched.path) == touched.before) continue;  // not replaced
    try {
      if (touched.path == point.file) {
        util::atomic_write_text(touched.path, *point.text + "\n", util::FileAccess::owner_only);
      } else if (!touched.before) {
        std::error_code ec;
        fs::remove(touched.path, ec);
      } else {
        log_line("State file " + touched.path.string() + " was replaced by a failed change and has no copy to put back");
      }
    } catch (const std::exception& e) {
      log_line("State file " + touched.path.string() + " could not be put back: " + e.what());
    }
  }
  if (book.award_path != mark.award_path || book.award_text != mark.award_text) {
    if (!mark.award_path.empty() && !mark.award_text.empty()) {
      try {
        util::atomic_write_text(mark.award_path, mark.award_text, util::FileAccess::owner_only);
        book.award_path = mark.award_path;
        book.award_text = mark.award_text;
      } catch (const std::exception& e) {
        log_line(std::string("Award session file could not be put back: ") + e.what());
        book.award_path.clear();  // the next save writes it whatever it holds
        book.award_text.clear();
      }
    } else {
      book.award_path.clear();
      book.award_text.clear();
    }
  }
  const std::string point_name = point.file.filename().string();
  for (const auto& name : mark.mirrored) {
    if (name != point_name) continue;
    try {
      save_state_snapshot_text_to_db(name, *point.text);
    } catch (const std::exception& e) {
      log_line(std::string("State snapshot could not be put back in the database: ") + e.what());
    }
  }
  // A change that switched the active file may have pointed the pointer at it.
  try {
    const fs::path pointer = pointer_file();
    const std::string restored = normalize_json_filename(info_text(state().COMPETITION_INFO, "state_filename"));
    std::error_code ec;
    if (fs::exists(pointer, ec) && normalize_json_filename(read_text_file(pointer)) != restored) {
      save_current_state_filename();
    }
  } catch (const std::exception& e) {
    log_line(std::string("State pointer could not be checked after a failed save: ") + e.what());
  }
  mark.touched.clear();
  mark.mirrored.clear();
}

// A save of this change failed with `error`: memory goes back to the
// change's restore point and the files it wrote are put back; then
// StateSaveError. Without a usable point the error goes on as it was.
[[noreturn]] void fail_save(ChangeMark& mark, std::exception_ptr error) {
  std::string cause = "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    cause = e.what();
  } catch (...) {
  }
  log_line("State could not be saved: " + cause);
  if (!mark.point.text) std::rethrow_exception(error);

  State& s = state();
  try {
    State restored;
    build_exact_state(restored, *mark.point.text);
    s.swap_persistent(restored);
  } catch (const std::exception& e) {
    log_line(std::string("State could not be put back after a failed save: ") + e.what());
    std::rethrow_exception(error);
  }
  apply_runtime(s, mark.runtime);
  SaveText pass = serialize_for_save(s, bookkeeping());
  s.COMPETITION_STATE_FINGERPRINT = pass.digest ? pass.digest->substr(0, 20) : std::string();
  publish_competition_state_fingerprint();
  if (pass.text != *mark.point.text && mark.point.event_count) {
    // A record whose text does not read back alike: memory holds what the
    // point holds all the same.
    log_line("State restored after a failed save is not byte-equal to its restore point");
  }
  if (!mark.later_events.empty()) {
    for (const auto& event : mark.later_events) s.COMPETITION_EVENT_HISTORY.push_back(event);
    _trim_competition_event_history();
  }
  if (auto& hooks = persistence_hooks(); hooks.invalidate_read_models) hooks.invalidate_read_models();
  put_back_files(mark);
  RestorePoint& good = last_good();
  good = mark.point;
  good.identity = file_identity(good.file);
  throw StateSaveError(cause);
}

// The end of every load: the fingerprint, and the loaded memory as the
// restore point of the changes that follow (one pass for both).
void settle_loaded_state(const fs::path& file) {
  State& s = state();
  SaveText pass = serialize_for_save(s, bookkeeping());
  s.COMPETITION_STATE_FINGERPRINT = pass.digest ? pass.digest->substr(0, 20) : std::string();
  publish_competition_state_fingerprint();
  remember_last_good(std::move(pass.text), file);
}

}  // namespace

// ---- changes ----------------------------------------------------------------------

struct StateChangeScope::Mark {
  ChangeMark mark;
};

StateChangeScope::StateChangeScope() {
  if (t_active_mark != nullptr) return;
  own_ = std::make_unique<Mark>(Mark{capture_mark()});
  t_active_mark = &own_->mark;
}

StateChangeScope::~StateChangeScope() {
  if (own_ && t_active_mark == &own_->mark) t_active_mark = nullptr;
}

void begin_request_state_change() {
  t_request_mark = capture_mark();
  if (t_active_mark == nullptr) t_active_mark = &*t_request_mark;
}

void pause_request_state_change() {
  if (!t_request_mark) return;
  t_request_mark->saved_at_pause = last_good().text;
  if (t_active_mark == &*t_request_mark) t_active_mark = nullptr;
}

void resume_request_state_change() {
  if (!t_request_mark) return;
  // Nothing was saved meanwhile (the state file unchanged too): the change
  // goes on from where it began. Otherwise it begins again from the state
  // as others left it, and never undoes their saved work.
  const RestorePoint& good = last_good();
  const bool untouched = good.text && good.text == t_request_mark->saved_at_pause &&
                         file_identity(good.file) == good.identity;
  if (!untouched) *t_request_mark = capture_mark();
  if (t_active_mark == nullptr) t_active_mark = &*t_request_mark;
}

void end_request_state_change() {
  if (t_request_mark && t_active_mark == &*t_request_mark) t_active_mark = nullptr;
  t_request_mark.reset();
}

// ---- the data folder -------------------------------------------------------------

void prepare_data_folder() {
  const fs::path folder = data_dir();
  util::create_private_directories(folder);
  // One server owns its data folder; it holds names, addresses and secrets.
  ::chmod(folder.c_str(), 0700);
  std::vector<fs::path> folders{folder};
  for (const fs::path& file : {pointer_file(), stream_installation_file()}) {
    const fs::path parent = file.parent_path();
    if (!parent.empty() && std::find(folders.begin(), folders.end(), parent) == folders.end()) folders.push_back(parent);
  }
  for (const auto& dir : folders) {
    if (const std::size_t removed = util::remove_stale_atomic_write_temp_files(dir)) {
      log_line("Removed " + std::to_string(removed) + " temporary file(s) of interrupted writes in " + dir.string());
    }
  }
}

// ---- settings -------------------------------------------------------------------

void read_state_store_settings() {
  util::set_atomic_write_retries(static_cast<int>(
      std::min<std::int64_t>(util::env_int_with_floor("RAKTO_ATOMIC_WRITE_RETRIES", 8, 1), 1'000'000)));
  set_state_history_max_rows_per_file(util::env_int_with_floor("RAKTO_STATE_HISTORY_MAX_ROWS_PER_FILE", 0, 0));
}

bool fast_live_save_enabled() {
  auto value = util::env_raw("RAKTO_FAST_LIVE_SAVE");
  return value && *value == "1";
}

PersistenceHooks& persistence_hooks() {
  static PersistenceHooks hooks;
  return hooks;
}

// ---- file names ---------------------------------------------------------------

std::string normalize_json_filename(std::string_view raw, std::string_view fallback) {
  std::string text(raw);
  static constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.compare(0, kBom.size(), kBom) == 0) text.erase(0, kBom.size());
  text = trim_text(text);
  std::replace(text.begin(), text.end(), '\\', '/');
  if (auto slash = text.find_last_of('/'); slash != std::string::npos) text = text.substr(slash + 1);
  for (char& c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 32 || c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' || c == '*') c = '_';
  }
  const auto first = text.find_first_not_of(" .");
  text = first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(" .") - first + 1);
  if (text.empty()) text = std::string(fallback);
  if (!ends_with_ci(text, ".json")) text += ".json";
  return text;
}

std::string sanitize_state_filename(std::string_view raw) { return normalize_json_filename(raw, "state.json"); }

bool is_non_runtime_state_filename(std::string_view name) {
  const std::string lower = lower_ascii(normalize_json_filename(name));
  return lower == AWARD_SESSION_FILENAME || lower == lower_ascii(stream_installation_filename()) ||
         lower.rfind("aftercomp_", 0) == 0 || ends_with_ci(lower, ".aftercomp.json") ||
         ends_with_ci(lower, ".reference_pool.json");
}

std::string generate_new_competition_filename(std::string_view prefix) {
  std::string cleaned;
  bool in_run = false;
  for (char c : lower_ascii(trim_text(prefix))) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (keep) {
      cleaned.push_back(c);
      in_run = false;
    } else if (!in_run) {
      cleaned.push_back('_');
      in_run = true;
    }
  }
  const auto first = cleaned.find_first_not_of('_');
  cleaned = first == std::string::npos ? std::string() : cleaned.substr(first, cleaned.find_last_not_of('_') - first + 1);
  if (cleaned.empty()) cleaned = "new_empty_competition_data";
  const std::string stem = cleaned + "_" + local_stamp("%Y%m%d_%H%M%S");
  std::string name = stem + ".json";
  for (int n = 1; fs::exists(data_dir() / name); ++n) name = stem + "_" + std::to_string(n) + ".json";
  return name;
}

// ---- pointer and active file -------------------------------------------------

void load_current_state_filename() {
  std::lock_guard lock(STATE_IO_LOCK);
  try {
    const fs::path pointer = pointer_file();
    if (!fs::exists(pointer)) return;
    std::string name = normalize_json_filename(read_text_file(pointer));
    if (is_non_runtime_state_filename(name)) {
      name = generate_new_competition_filename();
      state().COMPETITION_INFO["state_filename"] = name;
      save_current_state_filename();
    }
    state().COMPETITION_INFO["state_filename"] = name;
  } catch (const std::exception& e) {
    log_line(std::string("State pointer could not be read: ") + e.what());
  }
}

void save_current_state_filename() {
  std::lock_guard lock(STATE_IO_LOCK);
  try {
    std::string name = normalize_json_filename(info_text(state().COMPETITION_INFO, "state_filename"));
    if (is_non_runtime_state_filename(name)) {
      name = generate_new_competition_filename();
      state().COMPETITION_INFO["state_filename"] = name;
    }
    util::atomic_write_text(pointer_file(), name + "\n");
  } catch (const std::exception& e) {
    log_line(std::string("State pointer could not be written: ") + e.what());
  }
}

fs::path get_state_file() {
  std::lock_guard lock(STATE_IO_LOCK);
  return data_dir() / active_state_filename();
}

fs::path award_session_file() { return data_dir() / AWARD_SESSION_FILENAME; }

fs::path checkpoint_db_file() { return data_dir() / CHECKPOINT_DB_FILENAME; }

// ---- state ----------------------------------------------------------------------

json _serialize_state() {
  std::lock_guard lock(STATE_IO_LOCK);
  return serialize(state());
}

std::string refresh_competition_state_fingerprint(const json* state_object) {
  std::lock_guard lock(STATE_IO_LOCK);
  std::string fingerprint;
  if (state_object) {
    fingerprint = digest(competition_snapshot(*state_object)).substr(0, 20);
  } else {
    SaveText pass = serialize_for_save(state(), bookkeeping());
    // A number without a JSON form has no fingerprint; readers then see none.
    if (pass.digest) fingerprint = pass.digest->substr(0, 20);
  }
  state().COMPETITION_STATE_FINGERPRINT = fingerprint;
  publish_competition_state_fingerprint();
  return fingerprint;
}

namespace {
std::mutex g_published_fingerprint_mutex;
std::string g_published_fingerprint;
std::atomic<std::uint64_t> g_fingerprint_generation{0};
}  // namespace

void publish_competition_state_fingerprint() {
  std::lock_guard lock(STATE_IO_LOCK);
  std::string fingerprint = state().COMPETITION_STATE_FINGERPRINT;
  std::lock_guard published(g_published_fingerprint_mutex);
  if (fingerprint == g_published_fingerprint) return;
  g_published_fingerprint = std::move(fingerprint);
  g_fingerprint_generation.fetch_add(1);
}

std::uint64_t competition_state_fingerprint_generation() { return g_fingerprint_generation.load(); }

std::string published_competition_state_fingerprint(std::uint64_t* generation) {
  std::lock_guard published(g_published_fingerprint_mutex);
  if (generation) *generation = g_fingerprint_generation.load();
  return g_published_fingerprint;
}

std::string competition_state_fingerprint() {
  std::lock_guard lock(STATE_IO_LOCK);
  if (state().COMPETITION_STATE_FINGERPRINT.empty()) return refresh_competition_state_fingerprint();
  return state().COMPETITION_STATE_FINGERPRINT;
}

void save_state() {
  std::lock_guard lock(STATE_IO_LOCK);
  StateChangeScope change;  // a save outside any change is a change of its own
  ChangeMark& mark = *t_active_mark;
  State& s = state();
  auto& hooks = persistence_hooks();
  if (hooks.invalidate_read_models) hooks.invalidate_read_models();

  SaveBookkeeping& book = bookkeeping();
  fs::path file;
  SaveText pass;
  // The state file first; the side files follow only when it is written, so
  // none of them ever runs ahead of it. A failure here leaves the change
  // undone in memory and on disk (fail_save).
  try {
    util::create_private_directories(data_dir());
    file = data_dir() / active_state_filename();
    pass = serialize_for_save(s, book);
    note_touched(mark, file);
    pass.text.push_back('\n');
    util::atomic_write_text(file, pass.text, util::FileAccess::owner_only);
    pass.text.pop_back();  // the database keeps the text without its newline

    std::string award_text = util::dump_indent2(s.AWARD_SESSION);
    award_text.push_back('\n');
    const fs::path award_file = award_session_file();
    if (book.award_path != award_file.string() || book.award_text != award_text || !fs::exists(award_file)) {
      util::atomic_write_text(award_file, award_text, util::FileAccess::owner_only);
      book.award_path = award_file.string();
      book.award_text = std::move(award_text);
    }
  } catch (...) {
    fail_save(mark, std::current_exception());
  }
  const std::string filename = file.filename().string();
  std::string& text = pass.text;

  if (!fast_live_save_enabled()) {
    // The state file is already written: a database failure must not turn
    // the save into an error (the caller would answer 500 for a change that
    // was in fact stored).
    try {
      init_state_db();
      save_state_snapshot_text_to_db(filename, text);
      if (std::find(mark.mirrored.begin(), mark.mirrored.end(), filename) == mark.mirrored.end()) {
        mark.mirrored.push_back(filename);
      }
    } catch (const std::exception& e) {
      log_line(std::string("State snapshot could not be mirrored to the database: ") + e.what());
      append_runtime_error_log(std::current_exception());
    }
    try {
      const double now = util::unix_time();
      const std::string key = file.string();
      auto last = book.automatic_checkpoint_times.find(key);
      const double last_time = last == book.automatic_checkpoint_times.end() ? 0.0 : last->second;
      if (now < last_time || now - last_time >= AUTOMATIC_CHECKPOINT_INTERVAL_SECONDS) {
        Checkpoints(checkpoint_db_file()).create(filename, serialize(s), "Automaattinen palautuspiste", "", true, now);
        book.automatic_checkpoint_times[key] = now;
      }
    } catch (const std::exception& e) {
      log_line(std::string("Competition checkpoint could not be saved: ") + e.what());
    }
  }

  if (pass.digest) {
    s.COMPETITION_STATE_FINGERPRINT = pass.digest->substr(0, 20);
  } else {
    // A number without a JSON form somewhere in the competition: the file is
    // written (such a number is stored as null), only the fingerprint is not.
    log_line("State fingerprint could not be computed: the competition holds a non-finite number");
    s.COMPETITION_STATE_FINGERPRINT.clear();
  }
  publish_competition_state_fingerprint();
  remember_last_good(std::move(text), file);
  if (hooks.online_results_mark_dirty) hooks.online_results_mark_dirty();
  COMPETITION_AUTOMATION_WAKE_EVENT.set();
}

void load_state() {
  std::lock_guard lock(STATE_IO_LOCK);
  auto& hooks = persistence_hooks();
  COMPETITION_OPERATION_EPOCH.fetch_add(1);
  if (hooks.invalidate_read_models) hooks.invalidate_read_models();

  const fs::path file = get_state_file();
  const std::string filename = file.filename().string();
  std::error_code ec;
  const bool file_exists = fs::exists(file, ec);

  std::optional<json> data;
  if (file_exists) {
    data = read_json_file(file);
    if (data && !data->is_object()) data.reset();
  }
  if (!data) {
    init_state_db();
    data = load_state_snapshot_from_db(filename);
    if (data && !data->is_object()) data.reset();
    if (!data) {
      if (file_exists) move_unreadable_state_file_aside(file);
      load_stream_installation_state();
      settle_loaded_state(file);
      return;
    }
    util::atomic_write_json(file, *data, util::FileAccess::owner_only);
  }

  // Build the whole competition aside; only a complete one replaces memory.
  State fresh;
  LoadOutcome outcome = build_state(fresh, *data, filename);
  State& s = state();
  s.swap_persistent(fresh);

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
      const std::string lift = lower_ascii(trim_text(*s.CURRENT_LIFT_TYPE));
      if (std::find(sequence.begin(), sequence.end(), lift) == sequence.end()) {
        s.CURRENT_LIFT_TYPE = sequence.empty() ? std::nullopt : std::optional<std::string>(sequence.front());
        repaired = true;
      }
    }
  }

  if (outcome.categories_from_template || repaired) {
    try {
      json written = *data;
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
  settle_loaded_state(file);
}

// ---- venue installation ----------------------------------------------------------

json stream_installation_payload() {
  std::lock_guard lock(STATE_IO_LOCK);
  return installation_payload(state());
}

void save_stream_installation_state() {
  std::lock_guard lock(STATE_IO_LOCK);
  // The installation holds the stream key: owner-only.
  util::atomic_write_json(stream_installation_file(), installation_payload(state()), util::FileAccess::owner_only);
}

bool load_stream_installation_state() {
  std::lock_guard lock(STATE_IO_LOCK);
  switch (apply_stream_installation(state())) {
    case InstallationResult::applied:
      return true;
    case InstallationResult::missing:
      save_stream_installation_state();
      return false;
    case InstallationResult::unreadable:
      return false;
  }
  return false;
}

// ---- category template --------------------------------------------------------

json load_default_categories_template() {
  std::vector<fs::path> candidates = {data_dir() / "22112025_state.json", data_dir() / "state.json",
                                      paths().BASE_DIR / "reference_assets" / "default_categories.json"};
  std::vector<fs::path> tried;
  for (const auto& candidate : candidates) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(candidate, ec);
    if (ec) resolved = candidate;
    if (std::find(tried.begin(), tried.end(), resolved) != tried.end()) continue;
    tried.push_back(resolved);
    if (!fs::exists(resolved, ec)) continue;
    auto document = read_json_file(resolved);
    if (!document || !document->is_object()) continue;
    auto categories = document->find("categories");
    if (categories == document->end() || !categories->is_object() || categories->empty()) continue;
    json result = json::object();
    for (auto it = categories->begin(); it != categories->end(); ++it) {
      if (it.value().is_object()) result[it.key()] = it.value();
    }
    return result;
  }
  return json::object();
}

bool ensure_default_categories_loaded() {
  std::lock_guard lock(STATE_IO_LOCK);
  State& s = state();
  if (!s.CATEGORIES.empty()) return false;
  json categories = load_default_categories_template();
  if (categories.empty()) return false;
  for (auto it = categories.begin(); it != categories.end(); ++it) s.CATEGORIES[it.key()] = it.value();
  return true;
}

// ---- reference pool --------------------------------------------------------------

fs::path get_reference_pool_file() {
  const fs::path file = get_state_file();
  std::string name = file.filename().string();
  if (ends_with_ci(name, ".json")) name.resize(name.size() - 5);
  return file.parent_path() / (name + ".reference_pool.json");
}

void save_reference_pool() {
  std::lock_guard lock(STATE_IO_LOCK);
  State& s = state();
  json document = json::object();
  document["generated_at"] = s.COMPETITION_INFO.value("reference_pool_generated_at", json(nullptr));
  document["count"] = s.COMPETITION_REFERENCE_POOL.size();
  document["pool"] = list_array(s.COMPETITION_REFERENCE_POOL);
  util::atomic_write_json(get_reference_pool_file(), document);
}

void load_reference_pool() {
  std::lock_guard lock(STATE_IO_LOCK);
  State& s = state();
  const fs::path file = get_reference_pool_file();
  std::optional<json> document;
  std::error_code ec;
  if (fs::exists(file, ec)) document = read_json_file(file);
  if (!document || !document->is_object()) {
    s.COMPETITION_REFERENCE_POOL.clear();
    s.COMPETITION_INFO["reference_pool_generated_at"] = nullptr;
    s.COMPETITION_INFO["reference_pool_count"] = 0;
    s.COMPETITION_INFO["reference_pool_source_rows"] = 0;
    s.COMPETITION_INFO["reference_pool_scope_counts"] = json::object();
    return;
  }
  JsonList pool;
  auto stored = document->find("pool");
  if (stored != document->end() && stored->is_array()) {
    for (const auto& entry : *stored) pool.push_back(entry);
  }
  s.COMPETITION_REFERENCE_POOL = std::move(pool);
  s.COMPETITION_INFO["reference_pool_count"] = s.COMPETITION_REFERENCE_POOL.size();
  auto generated = document->find("generated_at");
  if (generated != document->end() && !generated->is_null()) {
    s.COMPETITION_INFO["reference_pool_generated_at"] = *generated;
  }
}

// ---- skip flags ------------------------------------------------------------------

bool _attempt_is_skipped(const Competitor& competitor, std::string_view lift, int attempt) {
  auto which = lift_from_key(lift);
  if (!which || attempt < 1 || attempt > 3) return false;
  return competitor.skipped_attempts[lift_index(*which)][attempt - 1];
}

bool _clear_attempt_skip(Competitor& competitor, std::string_view lift, int attempt) {
  auto which = lift_from_key(lift);
  if (!which || attempt < 1 || attempt > 3) return false;
  bool& flag = competitor.skipped_attempts[lift_index(*which)][attempt - 1];
  const bool was_set = flag;
  flag = false;
  return was_set;
}

json _normalized_legacy_skip_flags(const json& decisions, const json& skipped) {
  json flags = skipped.is_object() ? skipped : json::object();
  if (!decisions.is_object()) return flags;
  for (auto it = flags.begin(); it != flags.end(); ++it) {
    auto rows = decisions.find(it.key());
    if (rows == decisions.end() || !rows->is_array() || !it.value().is_array()) continue;
    json& lift_flags = it.value();
    const std::size_t attempts = std::min<std::size_t>({3, lift_flags.size(), rows->size()});
    for (std::size_t i = 0; i < attempts; ++i) {
      const json& row = (*rows)[i];
      if (!row.is_array() || row.size() != 3) continue;
      if (!std::all_of(row.begin(), row.end(), valid_light)) continue;
      const auto good = std::count_if(row.begin(), row.end(), [](const json& light) { return light == "good"; });
      // A good lift is never a passed one.
      if (good >= 2) lift_flags[i] = false;
    }
  }
  return flags;
}

}  // namespace core
