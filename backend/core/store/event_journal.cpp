#include "core/store/event_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/store/refusal_journal.hpp"
#include "core/store/state_file.hpp"
#include "util/settings.hpp"
#include "util/time.hpp"
#include "web/app.hpp"
#include "web/http.hpp"

namespace core {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

constexpr std::size_t kMaxMapEntries = 40;
constexpr std::size_t kMaxListItems = 50;
constexpr std::size_t kMaxTextCharacters = 500;
constexpr int kMaxDepth = 3;
constexpr std::int64_t kDefaultRowLimit = 500;
constexpr std::int64_t kMaxRowLimit = 10000;

// 0 while unset: the setting is then read once on first use.
std::atomic<std::int64_t> g_memory_limit{0};

std::string lower_trimmed(std::string_view text) {
  const auto* ws = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  text = text.substr(first, text.find_last_not_of(ws) - first + 1);
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool is_redacted_key(std::string_view key) {
  const std::string folded = lower_trimmed(key);
  return std::any_of(AUDIT_REDACTED_FIELDS.begin(), AUDIT_REDACTED_FIELDS.end(),
                     [&](std::string_view fragment) { return folded.find(fragment) != std::string::npos; });
}

// Byte length of the first `count` characters of UTF-8 text, or npos when the
// text has no more than `count` characters. Continuation bytes never start a
// character, so a cut never splits one.
std::size_t utf8_prefix_bytes(std::string_view text, std::size_t count) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (characters == count) return i;
    ++characters;
  }
  return std::string_view::npos;
}

// A value as text: strings as they are, null as "", anything else as JSON.
std::string as_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return util::dump_compact(value);
}

std::string field_text(const json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it == object.end() ? std::string() : as_text(*it);
}

// The merge key of an event: its id as text; empty when it has none.
std::string event_id_of(const json& event) { return field_text(event, "id"); }

json competition_of_event() {
  const json& info = state().COMPETITION_INFO;
  std::string filename = field_text(info, "state_filename");
  if (filename.empty()) filename = "state.json";
  return json{{"name", field_text(info, "name")}, {"date", field_text(info, "date")}, {"state_filename", filename}};
}

json completed_event(const json& event) {
  if (!event.is_object()) throw std::invalid_argument("a competition event must be an object");
  json stored = event;
  if (!stored.contains("id")) stored["id"] = "competition-event-" + new_uuid4();
  if (!stored.contains("created_at")) stored["created_at"] = util::current_iso_timestamp();
  if (!stored.contains("visibility")) stored["visibility"] = "officials";
  if (!stored.contains("competition")) stored["competition"] = competition_of_event();
  return stored;
}

// Journal lines are written under this lock, which nothing is taken inside:
// the refusals' rows are written without the state lock, so the lines of
// two writers never interleave whatever locks they hold.
std::mutex g_journal_file_mutex;

// Appends `text` (whole lines) to a journal in one write.
void append_journal_line(const fs::path& file, const std::string& line) noexcept {
  std::lock_guard file_lock(g_journal_file_mutex);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return;
  // Names and addresses: owner-only, also for a journal an older version made.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0700);
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      break;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  ::close(fd);
}

// A journal line as an event; nullopt for an empty, broken or non-object line.
std::optional<json> parse_journal_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  if (line.empty()) return std::nullopt;
  try {
    json value = util::parse_json_text(line);
    if (value.is_object()) return value;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

using EventFilter = std::function<bool(const json&)>;

// The newest `keep` usable lines of a journal that `wanted` takes (all when
// empty), oldest first. Reads the file backwards in blocks, so the cost
// follows the tail asked for rather than the whole journal; the result
// equals a forward scan that keeps the last `keep`. A line without
// `line_holds` in its text is passed over unparsed (a filter that reaches
// far back reads the journal at the speed of a search).
std::vector<json> read_journal_tail(const fs::path& file, std::size_t keep, const EventFilter& wanted = {},
                                    std::string_view line_holds = {}) {
  auto take = [&](std::string_view line, std::vector<json>& into) {
    if (!line_holds.empty() && line.find(line_holds) == std::string_view::npos) return;
    std::optional<json> event = parse_journal_line(line);
    if (event && (!wanted || wanted(*event))) into.push_back(std::move(*event));
  };
  std::vector<json> newest_first;
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return {};
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) return {};

  constexpr std::streamoff kBlock = 64 * 1024;
  std::streamoff position = size;
  std::string pending;  // bytes from `position` up to the end of the newest unread line
  std::string block;
  while (newest_first.size() < keep) {
    if (position == 0) {
      // What is left is the first line of the file (its BOM is skipped by the parser).
      take(pending, newest_first);
      break;
    }
    const std::streamoff length = std::min(kBlock, position);
    position -= length;
    block.resize(static_cast<std::size_t>(length));
    in.seekg(position);
    if (!in.read(block.data(), length)) return {};
    pending.insert(0, block);
    // Every line that now starts after a line feed is complete.
    std::size_t end = pending.size();
    for (;;) {
      const std::size_t feed = end == 0 ? std::string::npos : pending.rfind('\n', end - 1);
      if (feed == std::string::npos) break;
      take(std::string_view(pending).substr(feed + 1, end - feed - 1), newest_first);
      end = feed;
      if (newest_first.size() >= keep) break;
    }
    pending.resize(end);
  }
  std::reverse(newest_first.begin(), newest_first.end());
  return newest_first;
}

std::string event_type_text(std::string_view event_type) {
  return event_type.empty() ? std::string("competition_event") : std::string(event_type);
}

// Where the refusals' rows go and the competition they are stamped with,
// noted under the state lock so that writers without it can read them.
struct RefusalJournalTarget {
  fs::path data_dir;  // the data folder the note was made for
  fs::path file;
  json competition;
};
std::mutex g_target_mutex;
std::shared_ptr<const RefusalJournalTarget> g_target;

std::shared_ptr<const RefusalJournalTarget> refusal_journal_target() {
  {
    std::lock_guard lock(g_target_mutex);
    if (g_target && g_target->data_dir == paths().DATA_DIR) return g_target;
  }
  // None yet, or one of another data folder (tests): noted now.
  refresh_refusal_journal_target();
  std::lock_guard lock(g_target_mutex);
  return g_target;
}

// Endpoints whose routes keep their own record of every request.
std::mutex g_own_record_mutex;
std::set<std::string, std::less<>> g_own_record_endpoints;

bool keeps_own_audit_record(std::string_view endpoint) {
  if (endpoint.empty()) return false;
  std::lock_guard lock(g_own_record_mutex);
  return g_own_record_endpoints.find(endpoint) != g_own_record_endpoints.end();
}

}  // namespace

// ---- actor ----------------------------------------------------------------------

json EventActor::to_json() const {
  return json{{"kind", kind},         {"username", username},     {"role", role},
              {"name", name},         {"subject_id", subject_id}, {"device_id", device_id}};
}

EventActor EventActor::from_json(const json& value) {
  return EventActor{field_text(value, "kind"),       field_text(value, "username"),
                    field_text(value, "role"),       field_text(value, "name"),
                    field_text(value, "subject_id"), field_text(value, "device_id")};
}

EventActor EventActor::system() { return EventActor{"system", "", "system", "RAKTO-järjestelmä", "", ""}; }

void attach_request_device_actor(web::Request& request, const json& actor) {
  request.env[kRequestDeviceActorKey] = actor;
}

EventActor _request_audit_actor() { return _request_audit_actor(web::current_request()); }

EventActor _request_audit_actor(const web::Request* request) {
  if (request == nullptr) return EventActor::system();
  auto attached = request->env.find(kRequestDeviceActorKey);
  if (attached != request->env.end()) {
    std::optional<json> device;
    if (const json* held = std::any_cast<json>(&attached->second)) device = *held;
    if (const nlohmann::json* held = std::any_cast<nlohmann::json>(&attached->second)) device = json(*held);
    if (device && device->is_object()) {
      EventActor actor = EventActor::from_json(*device);
      if (actor.kind.empty()) actor.kind = "companion";
      return actor;
    }
  }
  EventActor actor;
  actor.username = request->session.get_string("username");
  actor.role = request->session.get_string("role");
  if (actor.username.empty() && request->proven.names_sender() && !request->proven.account.empty()) {
    // A service whose secret its route's guard checked (the relay).
    actor.kind = "service";
    actor.name = request->proven.account;
    return actor;
  }
  actor.kind = actor.username.empty() ? "network_client" : "user";
  actor.name = actor.username.empty() ? "Tuntematon verkkokäyttäjä" : actor.username;
  return actor;
}

// ---- sanitiser ---------------------------------------------------------------------

json _safe_audit_value(const json& value, int depth) {
  if (depth >= kMaxDepth) return std::string(kNestedValue);
  switch (value.type()) {
    case json::value_t::object: {
      json out = json::object();
      std::size_t taken = 0;
      for (auto it = value.begin(); it != value.end() && taken < kMaxMapEntries; ++it, ++taken) {
        out[it.key()] = is_redacted_key(it.key()) ? json(std::string(kRedactedValue))
                                                  : _safe_audit_value(it.value(), depth + 1);
      }
      return out;
    }
    case json::value_t::array: {
      json out = json::array();
      const std::size_t count = std::min(value.size(), kMaxListItems);
      for (std::size_t i = 0; i < count; ++i) out.push_back(_safe_audit_value(value[i], depth + 1));
      return out;
    }
    case json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      const std::size_t cut = utf8_prefix_bytes(text, kMaxTextCharacters);
      if (cut == std::string::npos) return value;
      return text.substr(0, cut) + std::string(kTruncatedMarker);
    }
    case json::value_t::null:
    case json::value_t::boolean:
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return value;
    default: {
      const std::string text = util::dump_compact(value);
      const std::size_t cut = utf8_prefix_bytes(text, kMaxTextCharacters);
      return cut == std::string::npos ? text : text.substr(0, cut);
    }
  }
}

// ---- set-up ----------------------------------------------------------------------------

void set_competition_event_memory_limit(std::int64_t limit) {
  g_memory_limit.store(std::clamp(limit, kMinEventMemoryLimit, kMaxEventMemoryLimit));
}

std::size_t competition_event_memory_limit() {
  std::int64_t limit = g_memory_limit.load();
  if (limit == 0) {
    static const std::int64_t from_setting = util::env_bounded_int(
        "RAKTO_EVENT_HISTORY_MEMORY_LIMIT", kDefaultEventMemoryLimit, kMinEventMemoryLimit, kMaxEventMemoryLimit);
    limit = from_setting;
  }
  return static_cast<std::size_t>(limit);
}

void configure_competition_event_journal(std::int64_t memory_limit) {
  set_competition_event_memory_limit(memory_limit);
  PersistenceHooks& hooks = persistence_hooks();
  hooks.event_history_limit = [] { return competition_event_memory_limit(); };
  hooks.load_competition_event_journal = [] { load_competition_event_journal(); };
}

void register_competition_audit_hook(web::App& app) {
  app.after_request([&app](web::Request& request, web::Response& response) {
    audit_competition_mutation(request, response, refusal_journal(app));
  });
}

// ---- recording ------------------------------------------------------------------------

fs::path competition_audit_file() {
  std::string stem = "state";
  try {
    const fs::path active = get_state_file();
    if (!active.stem().empty()) stem = active.stem().string();
  } catch (const std::exception&) {
  }
  return paths().DATA_DIR / "audit" / (stem + ".audit.jsonl");
}

void _append_competition_event_journal(const CompetitionEvent& event) {
  try {
    std::lock_guard lock(STATE_IO_LOCK);
    std::string line = util::dump_compact(event);
    line.push_back('\n');
    append_journal_line(competition_audit_file(), line);
  } catch (const std::exception&) {
    // A lost journal line is not an error of the caller: the event is in memory.
  }
}

CompetitionEvent persist_competition_event(const CompetitionEvent& event) {
  std::lock_guard lock(STATE_IO_LOCK);
  json stored = completed_event(event);
  state().COMPETITION_EVENT_HISTORY.push_back(stored);
  _trim_competition_event_history();
  _append_competition_event_journal(stored);
  refresh_refusal_journal_target();
  return stored;
}

CompetitionEvent persist_competition_event_once(const CompetitionEvent& event) {
  std::lock_guard lock(STATE_IO_LOCK);
  const std::string id = event_id_of(event);
  if (!id.empty()) {
    for (const json& existing : state().COMPETITION_EVENT_HISTORY) {
      if (event_id_of(existing) == id) return existing;
    }
  }
  return persist_competition_event(event);
}

namespace {

// An event with the core keys but `competition`, as append_competition_audit_event makes it.
json audit_event(std::string_view event_type, std::string_view summary, const AuditEventOptions& options) {
  const std::string type = event_type_text(event_type);
  const json& details = options.details.get();
  const json& actor = options.actor.get();
  json event = json::object();
  event["id"] = options.event_id.empty() ? type + "-" + new_uuid4() : options.event_id;
  event["event_type"] = type;
  event["summary"] = summary.empty() ? std::string("Kilpailutapahtuma") : std::string(summary);
  event["details"] = details.is_null() ? json::object() : _safe_audit_value(details);
  event["actor"] = _safe_audit_value(actor.is_null() ? _request_audit_actor().to_json() : actor);
  event["visibility"] = lower_trimmed(options.visibility) == "developer" ? "developer" : "officials";
  event["created_at"] = util::current_iso_timestamp();
  return event;
}

}  // namespace

CompetitionEvent append_competition_audit_event(std::string_view event_type, std::string_view summary,
                                                const AuditEventOptions& options) {
  return persist_competition_event(audit_event(event_type, summary, options));  // adds `competition` under the lock
}

// ---- the memory tail ------------------------------------------------------------------

bool is_pending_competition_event(const json& event) {
  return field_text(event, "event_type") == "athlete_action_request" && field_text(event, "status") == "pending";
}

void _trim_competition_event_history() {
  std::lock_guard lock(STATE_IO_LOCK);
  auto& history = state().COMPETITION_EVENT_HISTORY;
  const std::size_t limit = competition_event_memory_limit();
  if (history.size() <= limit) return;
  const std::size_t dropped = history.size() - limit;
  JsonList kept;
  kept.reserve(limit);
  for (std::size_t i = 0; i < dropped; ++i) {
    if (is_pending_competition_event(history[i])) kept.push_back(std::move(history[i]));
  }
  for (std::size_t i = dropped; i < history.size(); ++i) kept.push_back(std::move(history[i]));
  history = std::move(kept);  // contents replaced; the container itself stays
}

// ---- reading --------------------------------------------------------------------------------

std::vector<json> _competition_event_journal_tail(std::int64_t limit) {
  const std::size_t keep = static_cast<std::size_t>(std::max<std::int64_t>(1, limit));
  try {
    std::lock_guard lock(STATE_IO_LOCK);
    return read_journal_tail(competition_audit_file(), keep);
  } catch (const std::exception&) {
    return {};
  }
}

namespace {

// The merge of _deduplicated_competition_events, taking the events it keeps.
std::vector<json> deduplicate_events(std::vector<json>&& events) {
  std::unordered_map<std::string, std::size_t> last_position;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (!events[i].is_object()) continue;
    const std::string id = event_id_of(events[i]);
    if (!id.empty()) last_position[id] = i;
  }
  std::vector<json> merged;
  merged.reserve(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (!events[i].is_object()) continue;
    const std::string id = event_id_of(events[i]);
    if (id.empty() || last_position[id] == i) merged.push_back(std::move(events[i]));
  }
  return merged;
}

}  // namespace

std::vector<json> _deduplicated_competition_events(const std::vector<json>& events) {
  return deduplicate_events(std::vector<json>(events));
}

void load_competition_event_journal() {
  std::lock_guard lock(STATE_IO_LOCK);
  auto& history = state().COMPETITION_EVENT_HISTORY;
  // Refusals are not the meet's: a state file written before they were kept
  // out of the tail loses them here (the journal still has them).
  std::erase_if(history, [](const json& event) { return is_senders_own_row(event); });
  _trim_competition_event_history();
  std::vector<json> combined;
  try {
    combined = read_journal_tail(competition_audit_file(), competition_event_memory_limit(),
                                 [](const json& event) { return !is_senders_own_row(event); });
  } catch (const std::exception&) {
  }
  // The memory tail is replaced by the merge: its events are moved, not
  // copied (twice, as the merge of a const list does).
  combined.insert(combined.end(), std::make_move_iterator(history.begin()), std::make_move_iterator(history.end()));
  history = deduplicate_events(std::move(combined));
  _trim_competition_event_history();
  refresh_refusal_journal_target();
}

std::vector<json> _competition_event_rows_from_storage(std::optional<std::int64_t> limit,
                                                      std::string_view event_type) {
  const std::int64_t wanted =
      (!limit || *limit == 0) ? kDefaultRowLimit : std::clamp<std::int64_t>(*limit, 1, kMaxRowLimit);
  const std::string type(event_type);
  auto of_type = [&](const json& event) { return type.empty() || field_text(event, "event_type") == type; };
  // A type of the system's own (a name of letters, digits, '_' and '-') is
  // written as it stands in each of its lines.
  const bool plain_type = !type.empty() && std::all_of(type.begin(), type.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '-';
  });
  fs::path file;
  {
    std::lock_guard lock(STATE_IO_LOCK);
    file = competition_audit_file();
  }
  // The file is read with the meet's lock given up (it has a lock of its own
  // for its writes; a line still being written is passed over), then the
  // memory tail is copied: every event of the tail is there at its place,
  // the file's copy of it gives way in the merge.
  std::vector<json> combined;
  try {
    combined = read_journal_tail(file, static_cast<std::size_t>(wanted),
                                 type.empty() ? EventFilter() : EventFilter(of_type),
                                 plain_type ? std::string_view(type) : std::string_view());
  } catch (const std::exception&) {
    combined.clear();
  }
  {
    std::lock_guard lock(STATE_IO_LOCK);
    for (const json& event : state().COMPETITION_EVENT_HISTORY) {
      if (of_type(event)) combined.push_back(event);
    }
  }
  std::vector<json> merged = deduplicate_events(std::move(combined));
  const std::size_t count = static_cast<std::size_t>(wanted);
  if (merged.size() > count) merged.erase(merged.begin(), merged.end() - static_cast<std::ptrdiff_t>(count));
  return merged;
}

// ---- request audit --------------------------------------------------------------------------

bool is_senders_own_row(const json& event) {
  if (!event.is_object() || field_text(event, "event_type") != "api_mutation") return false;
  auto actor = event.find("actor");
  if (actor != event.end() && actor->is_object() && field_text(*actor, "kind") == "network_client") return true;
  auto details = event.find("details");
  if (details == event.end() || !details->is_object()) return false;
  auto status = details->find("status_code");
  return status != details->end() && status->is_number() && status->get<double>() >= 400;
}

bool request_proves_sender(const web::Request& request) {
  if (request.proven.names_sender() || request.env.count(kRequestDeviceActorKey) > 0) return true;
  return request.session.get_bool("logged_in") && !request.session.get_string("username").empty();
}

void keep_own_audit_record(std::string endpoint) {
  std::lock_guard lock(g_own_record_mutex);
  g_own_record_endpoints.insert(std::move(endpoint));
}

bool mutation_audit_suppressed(const web::Request& request) {
  auto flag = request.env.find(kSuppressMutationAuditFlag);
  if (flag == request.env.end()) return false;
  // Any value but an explicit false counts as set.
  const bool* value = std::any_cast<bool>(&flag->second);
  return value == nullptr || *value;
}

bool request_is_audited(std::string_view method, std::string_view path, std::string_view endpoint) {
  // Routes that keep records of their own, or none by design.
  if (path == "/api/strength_bench" || path.starts_with("/api/strength_bench/") ||
      path.starts_with("/api/companion/join") || path.starts_with("/api/online_results") ||
      path.starts_with("/api/federation/") || endpoint == "refresh_speaker_history" ||
      keeps_own_audit_record(endpoint)) {
    return false;
  }
  if (method != "PUT" && method != "POST" && method != "PATCH" && method != "DELETE") return false;
  if (!path.starts_with("/api/")) return false;
  return std::none_of(AUDIT_NOISE_PATH_PARTS.begin(), AUDIT_NOISE_PATH_PARTS.end(),
                      [&](std::string_view part) { return path.find(part) != std::string_view::npos; });
}

std::string audited_request_path(const web::Request& request) {
  if (auto given = request.env.find(std::string(kAuditPathKey)); given != request.env.end()) {
    if (const std::string* text = std::any_cast<std::string>(&given->second)) return *text;
  }
  return request.path;
}

ApiMutationRow api_mutation_row(const web::Request& request, int status) {
  ApiMutationRow row;
  row.method = request.method;
  row.path = audited_request_path(request);
  row.endpoint = request.endpoint;
  row.status = status;
  row.remote_addr = request.remote_addr;
  row.actor = util::JsonBox(_request_audit_actor(&request).to_json());
  return row;
}

namespace {

// The row's event, as append_competition_audit_event makes it (without `competition`).
json api_mutation_event(const ApiMutationRow& row) {
  json details = json::object();
  details["endpoint"] = row.endpoint;
  details["method"] = row.method;
  details["path"] = row.path;
  details["status_code"] = row.status;
  details["remote_addr"] = row.remote_addr;
  details["payload"] = row.payload->is_null() ? json::object() : *row.payload;
  if (row.count > 0) details["count"] = row.count;
  if (row.addresses > 0) details["addresses"] = row.addresses;
  AuditEventOptions options;
  options.details = util::JsonBox(std::move(details));
  options.actor = row.actor;
  options.visibility = "developer";
  // The summary is cut as the path in the details is.
  const json summary = _safe_audit_value(json(row.method + " " + row.path));
  return audit_event("api_mutation", summary.get_ref<const std::string&>(), options);
}

}  // namespace

void append_api_mutation_row(const ApiMutationRow& row) { persist_competition_event(api_mutation_event(row)); }

void refresh_refusal_journal_target() {
  try {
    auto target = std::make_shared<RefusalJournalTarget>();
    {
      std::lock_guard lock(STATE_IO_LOCK);
      target->data_dir = paths().DATA_DIR;
      target->file = competition_audit_file();
      target->competition = competition_of_event();
    }
    std::lock_guard lock(g_target_mutex);
    g_target = std::move(target);
  } catch (const std::exception&) {
    // The last note stays.
  }
}

void append_refusal_rows(const std::vector<ApiMutationRow>& rows) {
  if (rows.empty()) return;
  try {
    const auto target = refusal_journal_target();
    if (!target) return;
    std::string lines;
    for (const ApiMutationRow& row : rows) {
      json event = api_mutation_event(row);
      event["competition"] = target->competition;
      lines += util::dump_compact(event);
      lines.push_back('\n');
    }
    append_journal_line(target->file, lines);
  } catch (const std::exception&) {
    // Lost lines are not the refused requests' concern.
  }
}

void audit_competition_mutation(web::Request& request, web::Response& response, RefusalJournal* refusals) {
  try {
    const bool suppressed = mutation_audit_suppressed(request);
    request.env.erase(kSuppressMutationAuditFlag);
    if (suppressed || !request_is_audited(request.method, request.path, request.endpoint)) return;

    const bool refused = response.status >= 400;
    if (!request_proves_sender(request)) {
      // Anyone may send these, answered or refused (a logout, an export):
      // they are folded as refusals are, and their body is not read, so a
      // flood's rows stay small and out of the meet's tail whatever it sends.
      ApiMutationRow row = api_mutation_row(request, response.status);
      if (refusals != nullptr) {
        refusals->note(std::move(row));
      } else {
        append_refusal_rows({row});
      }
      return;
    }
    json body;
    if (!request.body.empty()) {
      try {
        body = util::parse_json_text(request.body);
      } catch (const std::exception&) {
        body = nullptr;
      }
    }
    ApiMutationRow row = api_mutation_row(request, response.status);
    if (!body.is_null()) row.payload = util::JsonBox(_safe_audit_value(body));
    if (refused) {
      // The sender's record, in the journal before the answer goes.
      refresh_refusal_journal_target();
      append_refusal_rows({row});
    } else {
      append_api_mutation_row(row);
    }
  } catch (...) {
    // Journaling never changes the answer of the request it records.
  }
}

}  // namespace core
