/*
 * Lets staff change or restore the live competition in two steps, and keeps a way back.
 * make_preview stores a proposed state under a token together with a digest of the live state;
 * take_preview hands it out once, if the digest still fits; the caller then takes a checkpoint,
 * calls apply_domain and finally publish, in that order. STATE_IO_LOCK guards the competition
 * throughout and is taken again by nested calls on the same thread. Separate hooks around API
 * requests keep a checkpoint when another component's sensitive request changed something, and
 * report the state version.
 */
#include "preparation/operations/operations.hpp"

#include <algorithm>
#include <any>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/store/checkpoints.hpp"
#include "core/model/defaults.hpp"
#include "core/engine/engine.hpp"
#include "core/store/error_log.hpp"
#include "core/model/globals.hpp"
#include "core/model/records.hpp"
#include "core/pipeline/request_pipeline.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "flow/flow_services.hpp"
#include "preparation/operations/routes.hpp"
#include "util/crypto.hpp"
#include "util/time.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace preparation::operations {

using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kVersionHeader = "X-RAKTO-State-Version";
constexpr std::string_view kOperationsPathPrefix = "/api/operations/";

// The request-environment keys as strings made once: the hooks run on every
// "/api/" request, and a lookup by a literal would build its key each time.
const std::string& recovery_before_key() {
  static const std::string key = core::kRecoveryBeforeFlag;
  return key;
}
const std::string& read_version_key() {
  static const std::string key = core::kReadVersionFlag;
  return key;
}

void log_line(const std::string& text) { std::cerr << "[rakto] " << text << std::endl; }

// substr cuts at the end of the text, so a text shorter than the prefix compares unequal instead
// of throwing.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool is_mutating(std::string_view method) {
  return method == "PUT" || method == "POST" || method == "PATCH" || method == "DELETE";
}

// Returns a reference into `object` or to a shared static null; neither may be modified, and the
// first must not outlive `object`.
const Json& field(const Json& object, const char* key) {
  static const Json null_value;
  const Json* found = core::json_field(object, key);
  return found ? *found : null_value;
}

std::string active_state_filename() { return core::get_state_file().filename().string(); }

// Unset values are written as null rather than left out, so the four keys exist in each snapshot.
// apply_domain reads them back under the same names.
Json active_object(const core::State& s) {
  Json active = Json::object();
  active["active_group_id"] = s.ACTIVE_GROUP_ID ? Json(*s.ACTIVE_GROUP_ID) : Json(nullptr);
  active["active_lifter_id"] = s.ACTIVE_LIFTER_ID ? Json(*s.ACTIVE_LIFTER_ID) : Json(nullptr);
  active["current_lift_type"] = s.CURRENT_LIFT_TYPE ? Json(*s.CURRENT_LIFT_TYPE) : Json(nullptr);
  active["current_attempt"] = s.CURRENT_ATTEMPT;
  return active;
}

// What a sensitive request of another component leaves for its after-hook.
struct RecoveryBefore {
  // Noted before the request runs, because the request itself may switch the active file; the
  // checkpoint belongs to the file the snapshot came from.
  std::string filename;
  Json snapshot;
  std::string actor;
};

// The three record tables of a snapshot, built whole before anything live
// changes. Keys a record does not have (computed best lifts and the like)
// are dropped; a row that cannot be built throws core::RecordError.
struct DomainTables {
  core::Table<core::Competitor> competitors;
  core::Table<core::Registrant> registrations;
  core::Table<core::Group> groups;
};

template <class Record>
void build_table(const Json& snapshot, const char* section, core::Table<Record>& table) {
  const Json& rows = field(snapshot, section);
  // A missing section is not an error but an empty table. For a restore this means that a snapshot
  // without competitors leaves none in the competition.
  if (rows.is_null()) return;
  if (!rows.is_array()) throw core::RecordError(std::string(section) + ": not a list");
  for (const Json& row : rows) {
    Record record = Record::from_json(row, /*allow_unknown_keys=*/true);
    // The id is copied out because the record is moved away in the next call. When two rows share
    // an id, the later one replaces the earlier.
    std::string id = record.id;
    table.insert_or_assign(std::move(id), std::move(record));
  }
}

DomainTables domain_models(const Json& snapshot) {
  DomainTables tables;
  build_table(snapshot, "competitors", tables.competitors);
  build_table(snapshot, "registrations", tables.registrations);
  build_table(snapshot, "groups", tables.groups);
  return tables;
}

// Call it only from inside a catch block: current_exception() is what puts the fault being handled
// into the log.
[[noreturn]] void answer_malformed_request() {
  // A type or missing-key fault is a bug as often as it is bad input: it is
  // kept in the error log, and the user sees a plain refusal.
  core::append_runtime_error_log(std::current_exception());
  throw web::DomainError(400, std::string(MALFORMED_REQUEST_MESSAGE));
}

// Turns refusals into status 400 with their own text, and type, key and record faults into the
// general malformed-request answer. The JSON library's out_of_range does not derive from
// std::out_of_range, so both are listed. Exceptions of other types pass through unchanged.
web::Response run_refusing(const web::Handler& handler, web::Request& request) {
  try {
    return handler(request);
  } catch (const InvalidOperation& e) {
    throw web::DomainError(400, e.what());
  } catch (const core::CheckpointInputError& e) {
    throw web::DomainError(400, e.what());
  } catch (const nlohmann::json::type_error&) {
    answer_malformed_request();
  } catch (const nlohmann::json::out_of_range&) {
    answer_malformed_request();
  } catch (const std::out_of_range&) {
    answer_malformed_request();
  } catch (const core::RecordError&) {
    answer_malformed_request();
  }
}

// ---- hooks ------------------------------------------------------------------------

bool is_sensitive_request(const web::Request& request) {
  if (!is_mutating(request.method)) return false;
  if (!request.session.get_bool("logged_in")) return false;
  const auto& roles = ROLES();
  if (std::find(roles.begin(), roles.end(), request.session.get_string("role")) == roles.end()) return false;
  // The routes of this component take their own checkpoints, with a reason that says more than the
  // path, so a second one here would be a duplicate.
  if (starts_with(request.path, kOperationsPathPrefix)) return false;
  for (std::string_view part : SENSITIVE_PATH_PARTS) {
    if (request.path.find(part) != std::string::npos) return true;
  }
  return false;
}

// Only remembers the state; whether it is worth storing is decided after the request. It returns
// no response, so the request goes on even when the snapshot failed, which is merely logged.
std::optional<web::Response> checkpoint_before_sensitive_change(web::Request& request) {
  if (!is_sensitive_request(request)) return std::nullopt;
  try {
    // Held already for a mutating request; taken here for an exempt path.
    std::lock_guard lock(core::STATE_IO_LOCK);
    // The after-hook asks std::any for exactly this shared_ptr type; storing another type would
    // make its cast give null and the checkpoint would be silently left out.
    request.env[recovery_before_key()] = std::make_shared<const RecoveryBefore>(
        RecoveryBefore{active_state_filename(), live_snapshot(), Operations::actor(request)});
  } catch (const std::exception& e) {
    log_line(std::string("Could not preserve pre-operation checkpoint: ") + e.what());
  }
  return std::nullopt;
}

void checkpoint_after_sensitive_change(Operations& operations, web::Request& request, web::Response&) {
  auto stored = request.env.find(recovery_before_key());
  if (stored == request.env.end()) return;
  std::shared_ptr<const RecoveryBefore> before;
  if (auto* value = std::any_cast<std::shared_ptr<const RecoveryBefore>>(&stored->second)) before = *value;
  // Taken out of the environment before the work below, so the same snapshot cannot be handled
  // twice for one request.
  request.env.erase(stored);
  if (!before) return;
  // Whatever the answer's status: a request that failed half-way may still
  // have changed the competition.
  try {
    std::lock_guard lock(core::STATE_IO_LOCK);
    // Comparing digests keeps requests that changed nothing from filling the store.
    // Credential-like settings are not part of a snapshot, so a change to those alone leaves no
    // checkpoint.
    if (core::digest(before->snapshot) != core::digest(live_snapshot())) {
      operations.checkpoints().create(before->filename, before->snapshot, "Ennen toimintoa " + request.path,
                                      before->actor);
    }
  } catch (const std::exception& e) {
    log_line(std::string("Could not preserve pre-operation checkpoint: ") + e.what());
  } catch (...) {
    log_line("Could not preserve pre-operation checkpoint");
  }
}

// The version hooks read the fingerprint published at each save, never
// STATE_IO_LOCK: requests exempt from the lock (a screen's heartbeat among
// them) must not wait behind a long change just to be told the version. The
// copy is published under the lock at the moment the fingerprint changes, so
// a mutating request, which holds the lock, sees its own save in it.
//
// What a GET stores before it runs is the generation of that copy, which
// grows exactly when the fingerprint changes: the same generation after the
// GET means the competition did not change during it.
std::optional<web::Response> capture_read_version(web::Request& request) {
  if (request.method != "GET" || !starts_with(request.path, web::kApiPathPrefix)) return std::nullopt;
  // operation_version_header casts this value to exactly std::uint64_t, so the stored type must
  // stay the same.
  request.env.insert_or_assign(read_version_key(), std::any(core::competition_state_fingerprint_generation()));
  return std::nullopt;
}

// Adds the version to successful API answers. A changing request has no stored generation and gets
// the version as it stands after its own save; a GET without one gets no header.
void operation_version_header(Operations& operations, web::Request& request, web::Response& response) {
  if (response.status >= 400 || !starts_with(request.path, web::kApiPathPrefix)) return;
  const auto read = request.env.find(read_version_key());
  const std::uint64_t* seen = read == request.env.end() ? nullptr : std::any_cast<std::uint64_t>(&read->second);
  if (!seen && request.method == "GET") return;
  std::uint64_t generation = 0;
  // Fingerprint and generation come from one call, so that they belong together. A GET that
  // started at generation 7 and finds 8 here is left without a version.
  const std::string fingerprint = core::published_competition_state_fingerprint(&generation);
  // A GET during which the competition changed gets no version: its data
  // may belong to either one.
  if (seen && *seen != generation) return;
  std::string version;
  version.reserve(operations.process_epoch().size() + 1 + fingerprint.size());
  version.append(operations.process_epoch()).append(1, ':').append(fingerprint);
  response.headers.set(std::string(kVersionHeader), std::move(version));
}

}  // namespace

// ---- small pieces -------------------------------------------------------------------

const std::vector<std::string>& ROLES() {
  static const std::vector<std::string> roles = {"admin", "secretary", "executive"};
  return roles;
}

// Called before a new preview is added, so that expired ones make room first. A preview whose
// expiry equals `now` still counts as open, here and in count_open.
void PreviewStore::sweep_and_check_room(double now) {
  std::lock_guard lock(mutex_);
  std::erase_if(previews_, [now](const auto& item) { return item.second.expires < now; });
  if (previews_.size() > MAX_OPEN_PREVIEWS) {
    throw InvalidOperation("Liian monta avointa esikatselua. Sulje vanhat ja yritä uudelleen.");
  }
}

void PreviewStore::insert(const std::string& token, Preview preview) {
  std::lock_guard lock(mutex_);
  previews_.insert_or_assign(token, std::move(preview));
}

// Returns a copy, so the caller can go on using it after the lock is released and the token
// erased. The proposed state is behind a shared pointer and is not copied with it.
std::optional<Preview> PreviewStore::find(const std::string& token) const {
  std::lock_guard lock(mutex_);
  auto found = previews_.find(token);
  if (found == previews_.end()) return std::nullopt;
  return found->second;
}

void PreviewStore::erase(const std::string& token) {
  std::lock_guard lock(mutex_);
  previews_.erase(token);
}

std::size_t PreviewStore::size() const {
  std::lock_guard lock(mutex_);
  return previews_.size();
}

// Tests the expiry itself, since expired previews stay in the map until the next sweep.
std::size_t PreviewStore::count_open(std::string_view kind, double now) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(previews_.begin(), previews_.end(), [&](const auto& item) {
    return item.second.kind == kind && item.second.expires >= now;
  }));
}

// Does not wait: when no slot can be had, the caller gets nothing and must refuse or give up. The
// slot is built directly inside the optional, so no temporary Slot is created and destroyed on the
// way.
std::optional<FetchSlots::Slot> FetchSlots::try_take() {
  if (!slots_.try_acquire()) return std::nullopt;
  return std::optional<Slot>(std::in_place, this);
}

// Copies the live competition into one document, the common form for checkpoints, previews and
// digests. The tables become lists in their live order, which build_table turns back into tables.
Json live_snapshot() {
  std::lock_guard lock(core::STATE_IO_LOCK);
  const core::State& s = core::state();
  Json snapshot = Json::object();
  Json categories = Json::object();
  for (const auto& [id, category] : s.CATEGORIES) categories[id] = category;
  snapshot["categories"] = std::move(categories);
  Json registrations = Json::array();
  for (const auto& [id, registrant] : s.REGISTRATIONS) registrations.push_back(registrant.to_json());
  snapshot["registrations"] = std::move(registrations);
  Json competitors = Json::array();
  for (const auto& [id, competitor] : s.COMPETITORS) competitors.push_back(competitor.to_json());
  snapshot["competitors"] = std::move(competitors);
  Json groups = Json::array();
  for (const auto& [id, group] : s.GROUPS) groups.push_back(group.to_json());
  snapshot["groups"] = std::move(groups);
  Json info = Json::object();
  if (s.COMPETITION_INFO.is_object()) {
    for (auto it = s.COMPETITION_INFO.begin(); it != s.COMPETITION_INFO.end(); ++it) {
      // Keeps credential-like settings out of checkpoints, previews and downloads. apply_domain
      // relies on the same test: it leaves those live keys alone because no snapshot can bring
      // them back.
      if (!core::is_credential_like_key(it.key())) info[it.key()] = it.value();
    }
  }
  snapshot["competition_info"] = std::move(info);
  snapshot["competition_flow"] = s.COMPETITION_FLOW;
  snapshot["active"] = active_object(s);
  return snapshot;
}

// Turns a snapshot into a state that is fit to resume: paused, with no break, expired attempt
// time, extra attempt or active lifter carried over from the moment it was taken.
Json restore_plan(const Json& snapshot, const std::string& now_iso) {
  Json plan = core::competition_snapshot(snapshot);
  // A copy, not a reference: it is changed below and then written back whole.
  Json flow = field(plan, "competition_flow");
  if (!flow.is_object()) flow = core::default_competition_flow_state(field(plan, "competition_info"));
  Json pause = Json::object();
  pause["active"] = true;
  pause["label"] = "Palautettu kilpailutila";
  pause["note"] = "Tarkista tila ja jatka kilpailua.";
  pause["started_at"] = now_iso;
  flow["technical_pause"] = std::move(pause);
  flow["break_context"] = core::default_break_context();
  flow["attempt_time_expiry"] = core::default_attempt_time_expiry();
  flow["active_extra_attempt_id"] = "";
  plan["competition_flow"] = std::move(flow);
  // The reference is taken after the flow has been stored, because adding a key to an ordered JSON
  // object may move its other members.
  Json& active = plan["active"];
  if (!active.is_object()) active = Json::object();
  active["active_lifter_id"] = nullptr;
  return plan;
}

// ---- the extension ----------------------------------------------------------------

Operations::Operations(core::Engine& engine) : engine_(engine) {
  // The engine and this object share one checkpoint store rather than each opening its own.
  auto store = std::make_shared<core::Checkpoints>(core::checkpoint_db_file());
  checkpoints_ = store;
  engine_.OPERATIONS_CHECKPOINTS = store;
  std::string epoch = core::new_uuid4();
  epoch.erase(std::remove(epoch.begin(), epoch.end(), '-'), epoch.end());
  // Ten hex characters made anew for each Operations object. They prefix the version, so a version
  // from before a restart does not match afterwards, even if the competition is the same.
  process_epoch_ = epoch.substr(0, 10);
}

std::string Operations::version() {
  std::lock_guard lock(core::STATE_IO_LOCK);
  return process_epoch_ + ":" + core::competition_state_fingerprint();
}

// Takes no state lock and therefore gives the version as of the last save; version() waits for the
// lock instead.
std::string Operations::published_version() const {
  return process_epoch_ + ":" + core::published_competition_state_fingerprint();
}

Json Operations::state() { return live_snapshot(); }

// The name falls back to the role when the session has no username. make_preview stores the result
// and take_preview compares it, so both must get it from here.
std::string Operations::actor(const web::Request& request) {
  std::string actor = request.session.get_string("username");
  if (actor.empty()) actor = request.session.get_string("role");
  return actor;
}

// The lock is held for the whole handler, so a preview check, the checkpoint and the change that
// follows form one unit that no other holder of the lock can come between.
web::Handler Operations::guarded(web::Handler handler) {
  return [handler = std::move(handler)](web::Request& request) {
    std::lock_guard lock(core::STATE_IO_LOCK);
    return run_refusing(handler, request);
  };
}

// Handlers wrapped here must not take STATE_IO_LOCK: display commands take that lock first and the
// display lock inside it, and the opposite order could deadlock. The wrapper keeps a plain `this`,
// so the object has to outlive the route.
web::Handler Operations::display_guarded(web::Handler handler) {
  return [this, handler = std::move(handler)](web::Request& request) {
    std::lock_guard lock(display_lock_);
    return run_refusing(handler, request);
  };
}

std::int64_t Operations::checkpoint(const web::Request& request, std::string_view reason, const Json* snapshot) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  // The live state is copied only when no snapshot was given; otherwise an empty value stands in
  // and is not used.
  const Json live = snapshot ? Json() : live_snapshot();
  const auto id = checkpoints_->create(active_state_filename(), snapshot ? *snapshot : live, reason, actor(request));
  return id.value_or(0);  // a manual checkpoint is never skipped
}

Json Operations::make_preview(const web::Request& request, const std::string& kind, const Json& proposed,
                              const std::string& description) {
  // The nonce ties a preview to one login. Without it take_preview could not tell a new session of
  // the same user from the old one, so the preview is refused at once.
  const std::string nonce = request.session.get_string("operations_nonce");
  if (nonce.empty()) {
    throw InvalidOperation(
        "Kirjaudu ulos ja uudelleen ennen kilpailutyökalujen käyttöä. Vanha istunto ei sisällä "
        "vahvistustunnistetta.");
  }
  std::lock_guard lock(core::STATE_IO_LOCK);
  const double now = util::unix_time();
  previews_.sweep_and_check_room(now);
  const std::string token = util::token_urlsafe(32);
  // One snapshot serves both the digest and the list of changes, so what the user is shown is
  // measured against the very state that take_preview later checks.
  const Json live = live_snapshot();
  Preview preview;
  preview.kind = kind;
  preview.state = std::make_shared<const Json>(proposed);
  preview.description = description;
  preview.owner = actor(request);
  preview.session = nonce;
  preview.expires = now + PREVIEW_LIFETIME_SECONDS;
  preview.before = core::digest(live);
  preview.filename = active_state_filename();
  previews_.insert(token, std::move(preview));

  Json answer = Json::object();
  answer["token"] = token;
  answer["expires_in"] = static_cast<int>(PREVIEW_LIFETIME_SECONDS);
  // For this kind the answer carries no `count`, `changes` or `truncated`, so a client must not
  // expect them.
  if (kind != "okpa_archive") {
    // An archive is a competition of its own: all of it shows as added.
    const Json changes =
        core::changes(kind == "archive" ? core::competition_snapshot(Json::object()) : live, proposed);
    answer["count"] = changes["count"];
    answer["changes"] = changes["changes"];
    answer["truncated"] = changes["truncated"];
  }
  answer["description"] = description;
  return answer;
}

// Checks the confirmation, then the token and kind, the owner and session, and last the age and
// live state. A refusal at any step leaves the preview in the store; success removes it.
Preview Operations::take_preview(const web::Request& request, std::string_view kind) {
  const Json body = lenient_body(request);
  const Json& confirm = field(body, "confirm");
  // Only a JSON true counts as confirmation; 1 or "true" is refused.
  if (!(confirm.is_boolean() && confirm.get<bool>())) throw InvalidOperation("Vahvista esikatsellut muutokset.");
  std::lock_guard lock(core::STATE_IO_LOCK);
  const std::string token = core::value_text(field(body, "token"));
  std::optional<Preview> preview = previews_.find(token);
  if (!preview || preview->kind != kind) throw InvalidOperation("Esikatselua ei löytynyt. Aloita uudelleen.");
  if (preview->owner != actor(request) || preview->session != request.session.get_string("operations_nonce")) {
    throw InvalidOperation("Kirjautumisistunto vaihtui. Avaa esikatselu uudelleen.");
  }
  bool stale = preview->expires < util::unix_time();
  // Archive previews do not depend on the live competition.
  if (!stale && (kind == "edit" || kind == "restore")) {
    // Any difference in the snapshot since the preview makes it stale, as does a switch to another
    // file with identical contents. Otherwise the plan would overwrite changes its user never saw.
    stale = core::digest(live_snapshot()) != preview->before || active_state_filename() != preview->filename;
  }
  if (stale) throw InvalidOperation("Kilpailutila muuttui tai esikatselu vanheni. Tarkista uusi esikatselu.");
  // Erased before it is handed out, so a repeated confirmation finds no token and cannot apply the
  // change twice.
  previews_.erase(token);
  return std::move(*preview);
}

// A restore replaces the whole competition state, while an edit takes just competitors,
// registrations and groups from the plan and ignores its other sections. Neither saves nor tells
// the clients of the new state; the caller does that with publish.
void Operations::apply_domain(const Json& snapshot, bool restoring) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  DomainTables tables = domain_models(snapshot);
  core::State& s = engine_.state();

  if (restoring) {
    // Work waiting outside the lock drops its result.
    engine_.bump_operation_epoch();

    s.CATEGORIES.clear();
    if (const Json& categories = field(snapshot, "categories"); categories.is_object()) {
      for (auto it = categories.begin(); it != categories.end(); ++it) s.CATEGORIES[it.key()] = it.value();
    }

    // Credential-like keys (the sport-registry settings among them) are not
    // in a snapshot and keep their live values; every other key becomes
    // exactly the checkpoint's.
    if (!s.COMPETITION_INFO.is_object()) s.COMPETITION_INFO = Json::object();
    // The keys are gathered first because erasing during the loop would invalidate its iterator.
    std::vector<std::string> replaced;
    for (auto it = s.COMPETITION_INFO.begin(); it != s.COMPETITION_INFO.end(); ++it) {
      if (!core::is_credential_like_key(it.key())) replaced.push_back(it.key());
    }
    for (const auto& key : replaced) s.COMPETITION_INFO.erase(key);
    if (const Json& info = field(snapshot, "competition_info"); info.is_object()) {
      for (auto it = info.begin(); it != info.end(); ++it) s.COMPETITION_INFO[it.key()] = it.value();
    }

    const Json& flow = field(snapshot, "competition_flow");
    s.COMPETITION_FLOW = flow.is_object() ? flow : core::default_competition_flow_state();

    const Json& active = field(snapshot, "active");
    const Json& group_id = field(active, "active_group_id");
    s.ACTIVE_GROUP_ID = group_id.is_null() ? std::nullopt : std::optional<std::string>(core::value_text(group_id));
    const std::string lift = core::value_text(field(active, "current_lift_type"));
    s.CURRENT_LIFT_TYPE = lift.empty() ? std::string("squat") : lift;
    const Json& attempt = field(active, "current_attempt");
    // The round falls back to 1 when the value is missing, not a number or out of range: 0 gives
    // 1, 2.7 gives 2. The upper bound keeps the conversion to int within its range.
    int round = 1;
    if (attempt.is_number_integer() || attempt.is_number_unsigned() || attempt.is_number_float()) {
      const double value = attempt.get<double>();
      if (value >= 1 && value <= 1e9) round = static_cast<int>(value);
    }
    s.CURRENT_ATTEMPT = round;
    s.ACTIVE_LIFTER_ID.reset();

    // A countdown belongs to the state being replaced, so its token, end time and paused remainder
    // go together; the stop events below tell the clients the same.
    s.CURRENT_COUNTDOWN_TOKEN.reset();
    s.CURRENT_COUNTDOWN_END_TS.reset();
    s.COUNTDOWN_PAUSED_REMAINING.reset();
    s.CURRENT_COUNTDOWN_CONTEXT = Json::object();
    s.CURRENT_DECLARATION_COUNTDOWN = core::default_declaration_countdown();
    s.AUTOLOAD.clear();
    if (s.STREAM_OUTPUT_STATE.is_object()) s.STREAM_OUTPUT_STATE["scene_mode"] = "live";

    engine_.emit("countdown_stop", nlohmann::json::object());
    engine_.emit("declaration_countdown_stop", nlohmann::json::object());

    // Takes over the table whole, order included: a competitor added since the checkpoint
    // disappears.
    s.COMPETITORS = std::move(tables.competitors);
  } else {
    // An edit updates or adds the plan's competitors one by one. A live competitor missing from
    // the plan is kept, so this branch cannot delete anyone.
    for (auto& [id, planned] : tables.competitors) {
      auto live = s.COMPETITORS.find(id);
      if (live == s.COMPETITORS.end()) {
        s.COMPETITORS.insert({id, planned});
      } else {
        live.value() = planned;  // the same record, kept in its place
      }
      if (planned.withdrawn) {
        for (auto it = s.AUTOLOAD.begin(); it != s.AUTOLOAD.end();) {
          // One competitor may have several entries, so the loop runs to the end; erase returns
          // the next valid position.
          it = it->first.competitor_id == id ? s.AUTOLOAD.erase(it) : std::next(it);
        }
      }
    }
  }
  // Registrations and groups are replaced whole in both modes, so an edit plan must contain them
  // in full, not just the changed rows.
  s.REGISTRATIONS = std::move(tables.registrations);
  s.GROUPS = std::move(tables.groups);
}

// Saves before sending anything, so a failed save is not announced and the version in the last
// event is that of the saved state. Call it after apply_domain, with the change complete.
void Operations::publish() {
  std::lock_guard lock(core::STATE_IO_LOCK);
  engine_.save_state();
  engine_.emit_competitors_update();
  Json groups = Json::array();
  for (const auto& [id, group] : engine_.state().GROUPS) groups.push_back(group.to_dict());
  engine_.emit("update_groups", nlohmann::json{{"groups", nlohmann::json(groups)}});
  engine_.emit("competition_flow_updated", nlohmann::json(flow::build_competition_flow_payload()));
  engine_.emit("operations_state_changed", nlohmann::json{{"version", version()}});
}

Json lenient_body(const web::Request& request) {
  // A body that is not a JSON object is refused like everywhere else
  // ("Virheellinen JSON."); an absent one reads as empty and so is refused by
  // the confirmation checks.
  return request.json_object(/*empty_as_object=*/true);
}

// The login and role check lies outside the guarded handler, so a request it refuses never waits
// for the state lock. The route's handler holds a shared pointer and so keeps the Operations
// object alive.
void add_guarded_route(web::App& app, const std::shared_ptr<Operations>& operations, const char* method,
                       const char* path, const char* endpoint, OperationsHandler handler, std::size_t body_limit,
                       std::string too_large_text) {
  std::shared_ptr<Operations> ops = operations;
  app.route(method, path,
            core::login_required(ops->guarded([ops, handler](web::Request& request) { return handler(*ops, request); }),
                                 ROLES()),
            web::RouteOptions{.endpoint = endpoint, .body_limit = body_limit, .too_large_text = std::move(too_large_text)});
}

void register_operation_hooks(web::App& app, const std::shared_ptr<Operations>& operations) {
  std::shared_ptr<Operations> ops = operations;
  app.before_request([](web::Request& request) { return checkpoint_before_sensitive_change(request); });
  // After-request hooks run in reverse order: the version header is set
  // before the pre-change checkpoint is taken.
  app.after_request(
      [ops](web::Request& request, web::Response& response) { checkpoint_after_sensitive_change(*ops, request, response); });
  app.after_request(
      [ops](web::Request& request, web::Response& response) { operation_version_header(*ops, request, response); });
  app.before_request([](web::Request& request) { return capture_read_version(request); });
}

std::shared_ptr<Operations> register_operations(core::Engine& engine) {
  web::App& app = engine.app();
  // One of this component's own endpoints serves as the mark of an earlier registration. A second
  // call adds no hooks or routes and returns null, which the caller has to expect.
  if (app.has_endpoint("operations_context")) return nullptr;
  auto operations = std::make_shared<Operations>(engine);
  register_operation_hooks(app, operations);
  register_edit_routes(app, operations);
  register_checkpoint_routes(app, operations);
  register_archive_routes(app, operations);
  register_display_routes(app, operations);
  // The composition root hands `guarded` to the results subsystem's reports
  // (competition print, related standings, tactics, print packs).
  return operations;
}

}  // namespace preparation::operations
