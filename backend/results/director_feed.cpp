// The director feed: a read-only poll for an outside automatic stream
// director (who is on the platform, whether the clock runs for them, the
// phase, and the referee verdicts just announced). It taps the Socket.IO
// emit to collect decided attempts; it never changes, saves or fetches.
//
// The tap runs on whatever thread sends a push, also the one that sends the
// pushes held for a save after giving up STATE_IO_LOCK, while another thread
// may hold the lock and wait for that very save. So the tap never takes
// STATE_IO_LOCK: the media context and the active extra attempt it compares
// against are copies published under the lock at every save, load and
// restore (PersistenceHooks::state_published) and by every snapshot.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/engine/engine.hpp"
#include "core/model/automation_config.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/model/values.hpp"
#include "core/store/state_file.hpp"
#include "flow/flow_services.hpp"
#include "results/presentation.hpp"
#include "util/crypto.hpp"
#include "util/settings.hpp"
#include "util/text_encoding.hpp"
#include "util/time.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"
#include "web/socketio.hpp"

namespace results {
namespace {

constexpr const char* kTokenSetting = "RAKTO_DIRECTOR_FEED_TOKEN";
// Counted in characters by utf8_length, and checked once at start-up.
constexpr std::size_t kTokenMinChars = 32;
constexpr std::size_t kMaxHeaderChars = 512;
// When more verdicts than this are held, the oldest is dropped. A client that polls too seldom
// learns of it through "events_gap".
constexpr std::size_t kHeldVerdicts = 128;
constexpr std::size_t kFieldChars = 160;
constexpr std::size_t kEventIdChars = 200;
constexpr const char* kTokenRequired = "Director feed token required";
constexpr const char* kInvalidCursor = "Invalid event cursor";

// The first `limit` characters of a UTF-8 text (never cutting one in two).
std::string cut(std::string_view text, std::size_t limit) {
  // Bytes of the form 10xxxxxx continue a character and are not counted. With "äb" and limit 1,
  // the two bytes of "ä" count once, and the cut falls at "b", where the count has reached the
  // limit.
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count++ == limit) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

// A UUID has 36 characters, four of them hyphens, so 32 hex digits remain.
std::string random_hex32() {
  std::string id = util::new_uuid4();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return id;
}

std::string text_member(const Json& value, const char* key) {
  const Json* member = core::json_field(value, key);
  return member != nullptr && !member->is_null() ? core::value_text(*member) : std::string();
}

// Only a real JSON true counts. The text "true", the number 1 and a missing key all mean not set.
bool flag_set(const Json& payload, const char* key) {
  const Json* member = core::json_field(payload, key);
  return member != nullptr && member->is_boolean() && member->get<bool>();
}

// The form in which the feed names an attempt.
Json attempt_fields(const Json& value, std::string_view extra_attempt_id) {
  // The active lifter, the countdown and the verdicts all pass through here, so they can be
  // compared with ==. An unknown lift becomes an empty text and a number outside 1 to 3 becomes 0,
  // which names_an_attempt reads as missing.
  Json fields = Json::object();
  fields["competitor_id"] = cut(text_member(value, "competitor_id"), kFieldChars);
  const std::string lift = text_member(value, "lift_type");
  fields["lift_type"] = lift == "squat" || lift == "bench" || lift == "deadlift" ? lift : std::string();
  const Json* attempt = core::json_field(value, "attempt");
  std::int64_t number = 0;
  if (attempt != nullptr && attempt->is_number_integer()) number = attempt->get<std::int64_t>();
  fields["attempt"] = number >= 1 && number <= 3 ? number : 0;
  std::string extra = text_member(value, "extra_attempt_id");
  // A value that names no extra attempt of its own takes the active one given by the caller.
  if (extra.empty()) extra = std::string(extra_attempt_id);
  fields["extra_attempt_id"] = cut(extra, kFieldChars);
  return fields;
}

bool names_an_attempt(const Json& fields) {
  return !fields["competitor_id"].get<std::string>().empty() && !fields["lift_type"].get<std::string>().empty() &&
         fields["attempt"].get<std::int64_t>() != 0;
}

// A decimal whole number in 0..INT64_MAX, nothing else.
std::optional<std::int64_t> event_cursor(const std::string& text) {
  // INT64_MAX has 19 digits, so a longer text is refused at once.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tested before multiplying, because signed overflow is undefined. With value
    // 922337203685477580 the digit 7 gives exactly INT64_MAX and passes, while for the digit 8 the
    // limit falls to 922337203685477579 and the text is refused.
    if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// A monotonic clock, so setting the wall clock doesn't change the age of a verdict.
double monotonic_seconds() {
  return std::chrono::duration<double>(util::clock().monotonic().time_since_epoch()).count();
}

// One announced result. The attempt has the form made by attempt_fields, and recorded_at is in
// monotonic seconds, meaningful only inside this process.
struct Verdict {
  std::int64_t seq = 0;
  std::string id;
  std::string scope;
  Json attempt;
  std::string result;
  double recorded_at = 0;
};

// What the tap reads of the competition, copied under STATE_IO_LOCK.
struct Published {
  std::string media_context_id;
  std::string active_extra_attempt_id;
};

// Locks are taken in the order STATE_IO_LOCK, mutex_, published_mutex_. snapshot() takes all three
// and the tap only the last two. Taking them in another order could deadlock the two.
class DirectorFeed {
 public:
  // Each feed object gets a new instance name, by which a client can tell that numbering has
  // started again.
  explicit DirectorFeed(std::string token) : token_(std::move(token)), instance_("feed-" + random_hex32()) {}

  const std::string& instance() const { return instance_; }

  bool authorised(const std::optional<std::string>& header) const {
    return director_feed_token_matches(header, token_);
  }

  // Holding STATE_IO_LOCK: copies what the tap reads.
  void publish_from_state() {
    const core::State& s = core::state();
    // The values are worked out before published_mutex_ is taken, so the tap waits only for the
    // move.
    Published next;
    next.media_context_id = core::media_context(s.COMPETITION_INFO, core::get_state_file().filename().string());
    next.active_extra_attempt_id = core::json_field_text(s.COMPETITION_FLOW, "active_extra_attempt_id");
    std::lock_guard lock(published_mutex_);
    published_ = std::move(next);
  }

  Published published() const {
    std::lock_guard lock(published_mutex_);
    return published_;
  }

  // Any failure here only counts as a refused result.
  void tap(const Json& payload) {
    // The tap runs inside the sending of a push, so an exception must not reach the sender.
    try {
      published_result(payload);
    } catch (...) {
      std::lock_guard lock(mutex_);
      ++dropped_invalid_results_;
    }
  }

  void published_result(const Json& payload) {
    if (!payload.is_object()) return;
    // A payload with one of these flags is left out silently and not counted as invalid.
    for (const char* key : {"suppress_overlay", "developer_override", "historical_correction", "skipped", "withdrawn"}) {
      if (flag_set(payload, key)) return;
    }
    const std::string result = text_member(payload, "result");
    const Json* decisions = core::json_field(payload, "decisions");
    // A verdict needs a final result and exactly three lights. The loop below also refuses a null
    // or empty light and the value "submitted", since these don't tell a decision.
    bool valid = (result == "good" || result == "no_lift") && decisions != nullptr && decisions->is_array() &&
                 decisions->size() == 3;
    if (valid) {
      for (const auto& light : *decisions) {
        const std::string text = light.is_null() ? std::string() : core::value_text(light);
        if (text.empty() || text == "submitted") valid = false;
      }
    }
    std::lock_guard lock(mutex_);
    if (!valid) {
      ++dropped_invalid_results_;
      return;
    }
    const Published current = published();
    // A result of another media context is dropped before the feed is touched.
    if (text_member(payload, "media_context_id") != current.media_context_id) return;
    refresh_scope(current);
    const std::string event_id = cut(text_member(payload, "event_id"), kEventIdChars);
    // The same event sent again is recorded once, as long as the first is still held. Payloads
    // without an event id skip this test.
    if (!event_id.empty() &&
        std::any_of(events_.begin(), events_.end(), [&](const Verdict& v) { return v.id == event_id; })) {
      return;
    }
    Json fields = attempt_fields(payload, current.active_extra_attempt_id);
    if (!names_an_attempt(fields)) return;
    Verdict verdict;
    // The number is taken only after all the checks, so refused and repeated results leave no
    // holes in the sequence that a client could mistake for lost verdicts.
    verdict.seq = ++event_seq_;
    verdict.id = event_id.empty() ? "verdict-" + random_hex32() : event_id;
    verdict.scope = scope_;
    verdict.attempt = std::move(fields);
    verdict.result = result;
    verdict.recorded_at = monotonic_seconds();
    events_.push_back(std::move(verdict));
    while (events_.size() > kHeldVerdicts) events_.pop_front();
  }

  Json snapshot(std::int64_t after, const std::string& client_instance) {
    std::lock_guard state_lock(core::STATE_IO_LOCK);
    // Publishing first makes the copies agree with the state read below, which stays unchanged
    // while the lock is held.
    publish_from_state();
    const core::State& s = core::state();
    std::lock_guard lock(mutex_);
    const Published current = published();
    refresh_scope(current);
    ++sample_seq_;
    const bool own = client_instance == instance_;
    // A cursor counts only for the instance that issued it. A client that names another instance,
    // or none, gets every verdict still held.
    const std::int64_t cursor = own ? after : 0;
    // With nothing held, this is the number the next verdict will get, so a client that is up to
    // date sees no gap.
    const std::int64_t first = events_.empty() ? event_seq_ + 1 : events_.front().seq;

    Json position = Json::object();
    position["competitor_id"] = s.ACTIVE_LIFTER_ID ? Json(*s.ACTIVE_LIFTER_ID) : Json();
    position["lift_type"] = s.CURRENT_LIFT_TYPE ? Json(*s.CURRENT_LIFT_TYPE) : Json();
    position["attempt"] = s.CURRENT_ATTEMPT;
    Json active = attempt_fields(position, current.active_extra_attempt_id);
    // Without the test for a competitor, an empty countdown context would equal an empty position
    // and the clock would seem to run for somebody.
    const bool clock_for_active =
        !active["competitor_id"].get<std::string>().empty() &&
        attempt_fields(s.CURRENT_COUNTDOWN_CONTEXT, current.active_extra_attempt_id) == active;
    const Json* automation = core::json_field(s.STREAM_AUTOMATION_STATE, "enabled");
    const Json pause = flow::normalized_technical_pause();

    Json answer = Json::object();
    answer["schema_version"] = 1;
    answer["instance_id"] = instance_;
    answer["scope"] = scope_;
    answer["sample_seq"] = sample_seq_;
    answer["event_seq"] = event_seq_;
    answer["first_event_seq"] = first;
    // After 200 verdicts in one scope, numbers 73 to 200 are held and first is 73. A cursor of 72
    // has missed nothing, while 71 has lost number 72. A cursor beyond event_seq_ is also reported
    // as a gap.
    answer["events_gap"] = own && (after > event_seq_ || after < first - 1);
    answer["active"] = std::move(active);
    answer["competition_phase"] = flow::normalized_competition_phase();
    answer["clock_running"] = s.CURRENT_COUNTDOWN_END_TS.has_value();
    answer["clock_for_active"] = clock_for_active;
    answer["clock_token"] = cut(s.CURRENT_COUNTDOWN_TOKEN.value_or(""), kFieldChars);
    answer["technical_pause"] = pause.value("active", false);
    answer["legacy_automation_enabled"] = automation != nullptr && automation->is_boolean() && automation->get<bool>();
    answer["public_display_blocked"] =
        core::ascii_lower(core::trim_text(core::json_field_text(s.COMPETITION_FLOW, "public_display_mode"))) ==
        "placeholder";
    Json verdicts = Json::array();
    const double now = monotonic_seconds();
    for (const auto& verdict : events_) {
      if (verdict.seq <= cursor) continue;
      Json item = Json::object();
      item["seq"] = verdict.seq;
      item["id"] = verdict.id;
      item["scope"] = verdict.scope;
      item["attempt"] = verdict.attempt;
      item["result"] = verdict.result;
      // An age is sent because the client can't interpret this process's monotonic clock. It is
      // never below zero.
      item["age_seconds"] = std::max(0.0, now - verdict.recorded_at);
      verdicts.push_back(std::move(item));
    }
    answer["verdicts"] = std::move(verdicts);
    return answer;
  }

 private:
  // A new competition or media context empties the feed. Holds mutex_.
  void refresh_scope(const Published& current) {
    const std::string media = current.media_context_id.empty() ? std::string("missing")
                                                               : cut(current.media_context_id, kFieldChars);
    // Any change of instance, operation epoch or media context makes a new scope. event_seq_ is
    // not reset, so old cursors stay valid numbers and verdicts cleared unread show up as a gap.
    std::string scope = instance_ + ":" + std::to_string(core::COMPETITION_OPERATION_EPOCH.load()) + ":" + media;
    if (scope == scope_) return;
    scope_ = std::move(scope);
    events_.clear();
  }

  const std::string token_;
  const std::string instance_;
  // Guards the two counters, the held verdicts and the scope, which the tap and the polls use from
  // different threads.
  std::recursive_mutex mutex_;
  std::int64_t sample_seq_ = 0;
  std::int64_t event_seq_ = 0;
  std::deque<Verdict> events_;
  std::string scope_;
  std::int64_t dropped_invalid_results_ = 0;
  mutable std::mutex published_mutex_;
  Published published_;
};

web::Response snapshot_route(DirectorFeed& feed, web::Request& request) {
  if (!feed.authorised(request.headers.get("Authorization"))) {
    throw web::DomainError(401, kTokenRequired);
  }
  // A missing cursor means 0, from the start. A present but malformed one is answered with 400.
  const auto after = event_cursor(request.arg("after").value_or("0"));
  if (!after) throw web::DomainError(400, kInvalidCursor);
  // An instance name longer than the limit is shortened before it is compared.
  const std::string instance = cut(request.arg("instance").value_or(""), kFieldChars);
  web::Response response = web::Response::json(feed.snapshot(*after, instance));
  response.headers.set("Cache-Control", "no-store");
  response.headers.set("X-Content-Type-Options", "nosniff");
  return response;
}

}  // namespace

// The header must be exactly "Bearer ", then the token. Overlong headers are refused before the
// comparison, whose time doesn't tell how much of the token matched.
bool director_feed_token_matches(const std::optional<std::string>& header, std::string_view token) {
  if (!header || util::utf8_length(*header) > kMaxHeaderChars) return false;
  return util::constant_time_equals(*header, "Bearer " + std::string(token));
}

void register_director_feed(core::Engine& engine) {
  // A second call on the same engine must stop here, or the emit would be wrapped twice.
  if (engine.has_service(core::SERVICE_DIRECTOR_FEED)) return;
  core::persistence_hooks().state_published = nullptr;  // a feed of an earlier server in this process
  const std::string token = util::env_trimmed(kTokenSetting, "");
  // Without a token the feed is off: no route, no tap and no hook.
  if (token.empty()) return;
  if (util::utf8_length(token) < kTokenMinChars) {
    throw util::StartupError("RAKTO_DIRECTOR_FEED_TOKEN must contain at least 32 characters");
  }
  auto feed = std::make_shared<DirectorFeed>(token);
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    // The first copy is made before the tap is installed, so results can be matched even before
    // anything is saved.
    feed->publish_from_state();
  }
  // The hook shares ownership of the feed. It swallows exceptions so that a failed copy can't
  // disturb the save or load that called it.
  core::persistence_hooks().state_published = [feed] {
    try {
      feed->publish_from_state();
    } catch (...) {
      // The feed keeps the values of the last publication.
    }
  };
  engine.socketio().wrap_emit(
      [feed](const std::string& event, const nlohmann::ordered_json& payload, const web::SocketIo::EmitFn& inner) {
        // The push goes out first and the feed listens afterwards, so the feed can't delay or stop
        // it. If sending throws, nothing is recorded.
        inner(event, payload);
        if (event == "attempt_result") feed->tap(payload);
      });
  // The feed's token decides before a body is read, and again in the route.
  auto token_check = [feed](web::Request& request) -> std::optional<web::Response> {
    if (!feed->authorised(request.headers.get("Authorization"))) throw web::DomainError(401, kTokenRequired);
    // An empty optional means no objection, and the request goes on to the route.
    return std::nullopt;
  };
  engine.app().route("GET", "/api/ai_director/snapshot",
                     web::guarded("director_token", token_check, [feed](web::Request& request) { return snapshot_route(*feed, request); }),
                     web::RouteOptions{"ai_director_snapshot"});
  engine.publish_service(core::SERVICE_DIRECTOR_FEED, feed);
}

}  // namespace results
