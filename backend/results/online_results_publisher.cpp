// The online publisher: one publication's settings, its upload pass and the
// worker thread that coalesces the meet's changes into uploads.
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/engine/engine.hpp"
#include "results/online_results.hpp"
#include "results/online_results_support.hpp"
#include "util/crypto.hpp"
#include "util/http_client.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace results::online_results {

namespace {

constexpr const char* kWorkerName = "rakto-public-results";
constexpr const char* kStartWarning = "Public results worker could not start; local meet control remains available.";
constexpr const char* kCycleWarning = "Public results uploader paused after a local error; meet control is unaffected.";
constexpr const char* kBadSettings = "Virheelliset julkaisun asetukset.";
constexpr const char* kPrivacy = "Vahvista lupa kilpailun tulosten julkiseen julkaisemiseen.";
constexpr const char* kLiveKey = "Anna sivuston hallinnasta saatu kilpailukohtainen julkaisuavain.";
constexpr const char* kNoAnswer = "Ei yhteytta julkaisupalveluun. Kilpailu jatkuu paikallisesti; uusi yritys myohemmin.";
constexpr const char* kBadAck = "Julkaisupalvelun kuittaus ei sisaltanyt kelvollista tulososoitetta.";

void log_warning(const std::string& text) { std::cerr << "[rakto] " << text << std::endl; }

}  // namespace

// ---- settings fields -------------------------------------------------------------------

double field_number(const Json& settings, const char* key) {
  // A missing or non-numeric field reads as 0, which as a time lies in the past and so never
  // delays anything.
  auto it = settings.find(key);
  return it != settings.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::string field_text(const Json& settings, const char* key) {
  auto it = settings.find(key);
  return it != settings.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool field_flag(const Json& settings, const char* key) {
  auto it = settings.find(key);
  return it != settings.end() && it->is_boolean() && it->get<bool>();
}

// The latest of next_try, lease_until and last_attempt + 10 s.
double due_time(const Json& settings) {
  // With an upload begun at 100 the lease gives 130. Once the answer clears the lease,
  // last_attempt leaves 110, so uploads start at least ten seconds apart even after a success.
  return std::max({field_number(settings, "next_try"), field_number(settings, "lease_until"),
                   field_number(settings, "last_attempt") + 10.0});
}

namespace {
// 20, 40, 80, 160, 320, then 600 s.
double back_off_seconds(std::int64_t failures) { return std::min(600.0, 10.0 * std::pow(2.0, static_cast<double>(failures))); }
}  // namespace

// Records a failure in settings that the caller holds under the store's lock and writes itself.
// The lease is cleared so that the back-off alone decides the next try: a first failure at 1000
// gives 1020. The count stops at 6, where 10 * 64 = 640 is cut to 600 seconds.
void note_failure(Json& settings, const std::string& text, double now) {
  const std::int64_t failures = std::min<std::int64_t>(6, static_cast<std::int64_t>(field_number(settings, "failures")) + 1);
  settings["last_error"] = text;
  settings["failures"] = failures;
  settings["lease_until"] = 0;
  settings["next_try"] = now + back_off_seconds(failures);
}

// ---- publisher -------------------------------------------------------------------------

OnlinePublisher::OnlinePublisher(core::Engine* engine, PublisherOptions options)
    : engine_(engine), options_(std::move(options)), store_(options_.folder) {
  // A transport given by the caller is kept; the HTTP one is a default. This runs before the
  // automatic pages are made, because they copy these options for their own publishers.
  if (!options_.transport) options_.transport = curl_transport(options_.service, util::default_http_client());
  if (options_.automatic_pages) automatic_ = std::make_unique<AutomaticLive>(*this);
}

// The worker uses the members of this object, so it must have ended before they are destroyed.
OnlinePublisher::~OnlinePublisher() { stop(); }

// Seconds as stored in the settings for leases, attempts and retries. The pause after a burst of
// marks uses monotonic(), so a clock adjustment doesn't stretch it.
double OnlinePublisher::now() const {
  const util::Clock& clock = options_.clock != nullptr ? *options_.clock : util::clock();
  return std::chrono::duration<double>(clock.now().time_since_epoch()).count();
}

std::chrono::steady_clock::time_point OnlinePublisher::monotonic() const {
  return (options_.clock != nullptr ? *options_.clock : util::clock()).monotonic();
}

// Records a change and wakes the worker. The state is set before the wake-up, and the two locks
// are taken one after the other, never nested.
void OnlinePublisher::mark_dirty() {
  {
    std::lock_guard lock(dirty_lock_);
    dirty_ = true;
    // run() compares this count before and after a pass to notice a mark that arrived while the
    // snapshot was being made.
    ++marks_;
  }
  const auto at = monotonic();
  {
    std::lock_guard lock(wake_lock_);
    // Just the first mark of a burst sets its start. If later ones moved it, a steady stream of
    // changes could put the upload off without end.
    if (!woken_) burst_started_ = at;
    woken_ = true;
  }
  wake_.notify_all();
}

bool OnlinePublisher::dirty() const {
  std::lock_guard lock(dirty_lock_);
  return dirty_;
}

// Makes the status from given settings, so configure() and the automatic pages can describe what
// they have just written. The key isn't passed on, only whether there is one. Missing fields come
// out as null.
Json OnlinePublisher::status_of(const Json& settings) {
  const std::string context_id = field_text(settings, "context_id");
  const bool enabled = field_flag(settings, "enabled");
  const std::optional<bool> flag = enabled && options_.live_flag ? options_.live_flag(context_id) : std::nullopt;
  // An unknown flag doesn't pause; it takes an explicit false. A paused publication is reported as
  // not enabled, though its stored setting remains on.
  const bool paused = enabled && flag == false;
  auto stored = [&](const char* key) {
    auto it = settings.find(key);
    return it != settings.end() ? *it : Json();
  };
  const std::string path = field_text(settings, "public_path");
  Json status = Json::object();
  for (const char* key : {"context_id", "video_url", "finished", "last_success", "last_attempt", "last_error",
                          "public_path", "next_try", "sequence"}) {
    status[key] = stored(key);
  }
  status["enabled"] = enabled && !paused;
  status["configured"] = !field_text(settings, "key").empty();
  status["paused_by_competition"] = paused;
  status["public_url"] = is_public_path(path) ? options_.service.service_url + path : std::string();
  return status;
}

Json OnlinePublisher::status() { return status_of(store_.read()); }

// Checks the whole request, tries the snapshot, and writes the settings under the lock before it
// wakes the worker. A refusal at any step leaves the stored settings as they were. Unknown members
// are refused, not ignored.
Json OnlinePublisher::configure(const Json& body) {
  static const std::set<std::string> kKeys{"key",        "enabled",    "finished",       "video_url",
                                           "context_id", "forget_key", "privacy_confirm"};
  if (!body.is_object()) throw Refusal(kBadSettings);
  for (const auto& member : body.items()) {
    if (!kKeys.contains(member.key())) throw Refusal(kBadSettings);
  }
  // An absent member passes, but one that is present must have the right type; an explicit null is
  // refused as well.
  auto optional_of = [&](const char* key, bool (Json::*kind)() const noexcept) {
    auto it = body.find(key);
    if (it != body.end() && !((*it).*kind)()) throw Refusal(kBadSettings);
  };
  if (!body.contains("enabled") || !body["enabled"].is_boolean()) throw Refusal(kBadSettings);
  optional_of("finished", &Json::is_boolean);
  optional_of("forget_key", &Json::is_boolean);
  optional_of("context_id", &Json::is_string);
  optional_of("video_url", &Json::is_string);
  const bool enabled = body["enabled"].get<bool>();
  const bool finished = body.contains("finished") && body["finished"].get<bool>();
  if (enabled && !(body.contains("privacy_confirm") && body["privacy_confirm"] == Json(true))) throw Refusal(kPrivacy);
  const std::string context_id =
      util::cut_chars(util::trim_text(body.contains("context_id") ? body["context_id"].get<std::string>() : ""), 64);
  const std::string link = validated_video_url(body.contains("video_url") ? body["video_url"].get<std::string>() : "");
  // A trial build whose result is dropped: a competition that can't be published is refused now,
  // to the person saving, and not later in the worker. Switching off needs no trial.
  if (enabled) (void)options_.snapshot(context_id, link, finished);

  Json answer;
  store_._locked([&] {
    Json settings = store_._read();
    const std::string stored_key = field_text(settings, "key");
    std::string key = stored_key;
    // An absent or blank key keeps the stored one, so other settings can be saved without typing
    // it again. forget_key is applied after this and wins over a key given in the same request.
    if (body.contains("key")) {
      if (!body["key"].is_string()) throw Refusal(kLiveKey);
      const std::string given = util::trim_text(body["key"].get<std::string>());
      if (!given.empty()) key = given;
    }
    if (body.contains("forget_key") && body["forget_key"].get<bool>()) key.clear();
    if (!key.empty() && !is_key_of_form(key, options_.service.live_key_prefix)) throw Refusal(kLiveKey);
    if (enabled && key.empty()) throw Refusal(kLiveKey);
    // Another key or competition means another page: the old path and time of success are dropped,
    // and the empty last_hash forces an upload. Otherwise the hash stays, and unchanged results
    // aren't sent again.
    const bool changed = key != stored_key || context_id != field_text(settings, "context_id");
    settings["enabled"] = enabled;
    settings["key"] = key;
    settings["context_id"] = context_id;
    settings["video_url"] = link;
    settings["finished"] = finished;
    // An upload under way compares this value when its answer comes, and drops the outcome if the
    // settings were saved meanwhile.
    settings["generation"] = util::token_hex(16);
    // Saving ends any back-off, so the next try can come soon; last_attempt stays, and with it the
    // ten-second gap.
    settings["next_try"] = 0;
    settings["lease_until"] = 0;
    settings["last_error"] = "";
    settings["failures"] = 0;
    if (changed) {
      settings["last_hash"] = "";
      settings["public_path"] = "";
      settings["last_success"] = nullptr;
    }
    store_._write(settings);
    answer = status_of(settings);
  });
  mark_dirty();
  ensure_started();
  return answer;
}

// One upload pass: read the settings, build the snapshot, compare it with the last accepted one,
// take the lease, send, record the answer. The store's lock is held for short updates and not
// during the snapshot or the request, so each update first checks that the settings are still
// those the pass began with. True means the service accepted an upload.
bool OnlinePublisher::tick() {
  const Json settings = store_.read();
  if (!field_flag(settings, "enabled") || now() < due_time(settings)) return false;
  const std::string context_id = field_text(settings, "context_id");
  const std::string generation = field_text(settings, "generation");
  // A paused publication changes nothing in the settings, so it goes on by itself once the flag is
  // no longer false.
  if (options_.live_flag && options_.live_flag(context_id) == false) return false;

  Json snapshot;
  try {
    snapshot = options_.snapshot(context_id, field_text(settings, "video_url"), field_flag(settings, "finished"));
  } catch (const web::DomainError& refusal) {
    // A busy store says nothing about the publication: a failure with
    // back-off, retried like a failed upload, never a switch-off.
    const bool busy = refusal.status() == 503;
    store_._locked([&] {
      Json current = store_._read();
      if (field_text(current, "generation") != generation) return;
      if (busy) {
        note_failure(current, util::cut_chars(refusal.message(), 200), now());
      } else {
        // A refusal that isn't a busy store switches the publication off and leaves its text for
        // status().
        current["enabled"] = false;
        current["last_error"] = util::cut_chars(refusal.message(), 200);
      }
      store_._write(current);
    });
    return false;
  }
  // Hashed before the sequence is added; with it, no two snapshots would ever match and the
  // unchanged check below would be useless.
  const std::string digest = util::sha256_hex(canonical(snapshot));
  if (digest == field_text(settings, "last_hash")) {
    // The content can return to the accepted version after a failed upload, for instance when a
    // result is corrected back. Nothing is left to send then, so the old error and back-off are
    // cleared, with a write only if there was something to clear.
    if (!field_text(settings, "last_error").empty() || field_number(settings, "next_try") != 0) {
      store_._locked([&] {
        Json current = store_._read();
        if (field_text(current, "generation") != generation || field_text(current, "last_hash") != digest) return;
        current["last_error"] = "";
        current["failures"] = 0;
        current["next_try"] = 0;
        current["lease_until"] = 0;
        current["lease_owner"] = "";
        store_._write(current);
      });
    }
    return false;
  }

  // The lease: no other pass of this or another process uploads meanwhile.
  const std::string owner = util::token_hex(16);
  // A negative value after the locked step means that no lease was obtained.
  std::int64_t sequence = -1;
  store_._locked([&] {
    Json current = store_._read();
    const double at = now();
    // All conditions are tested again because the snapshot took time: another pass may have
    // uploaded the same content or hold the lease now.
    if (field_text(current, "generation") != generation || !field_flag(current, "enabled") ||
        field_text(current, "last_hash") == digest || at < due_time(current)) {
      return;
    }
    // Stored before the request, so a number is used up even if the upload fails: after 7, a
    // failed 8 is followed by 9, and the service doesn't see one number with two contents.
    sequence = current["sequence"].get<std::int64_t>() + 1;
    current["sequence"] = sequence;
    current["lease_owner"] = owner;
    current["lease_until"] = at + 30.0;
    current["last_attempt"] = at;
    store_._write(current);
  });
  if (sequence < 0) return false;

  Json body = std::move(snapshot);
  body["sequence"] = sequence;
  const std::optional<ServiceAnswer> answer =
      options_.transport(ServiceRequest{"/api/live-publish.php", field_text(settings, "key"), canonical(body)});
  std::string failure;
  if (!answer) {
    failure = kNoAnswer;
  } else if (answer->status != 204) {
    failure = "Verkkojulkaisu ei onnistunut (HTTP " + std::to_string(answer->status) +
              "). Tarkista julkaisuavain ja kilpailun nimi/paivamaara.";
  } else if (!is_public_path(answer->results_path)) {
    failure = kBadAck;
  }
  const double answered = now();
  bool accepted = false;
  store_._locked([&] {
    Json current = store_._read();
    // If the settings were saved again or another pass took over an expired lease, this answer
    // belongs to an outdated upload and is ignored.
    if (field_text(current, "generation") != generation || field_text(current, "lease_owner") != owner) return;
    current["lease_until"] = 0;
    if (!failure.empty()) {
      note_failure(current, failure, answered);
    } else {
      current["last_error"] = "";
      // Set on acceptance alone. After a failure the old hash stays, so the next pass finds a
      // difference and sends again.
      current["last_hash"] = digest;
      current["last_success"] = answered;
      current["public_path"] = answer->results_path;
      current["failures"] = 0;
      current["next_try"] = 0;
      accepted = true;
    }
    store_._write(current);
  });
  return accepted;
}

// Starts the worker once; further calls return while it exists. After a failed start, calls within
// 30 seconds return without trying. stopping_ is reset first, so a publisher that was stopped can
// start again.
void OnlinePublisher::ensure_started() {
  if (!options_.worker || now() < next_start_.load()) return;
  std::lock_guard lock(start_lock_);
  if (worker_.joinable()) return;
  {
    std::lock_guard wake(wake_lock_);
    stopping_ = false;
  }
  try {
    worker_ = std::thread([this] { run(); });
    // Linux keeps 15 characters of a thread's name.
    pthread_setname_np(worker_.native_handle(), std::string(kWorkerName).substr(0, 15).c_str());
  } catch (const std::system_error&) {
    next_start_ = now() + 30.0;
    log_warning(kStartWarning);
    throw;
  }
}

// Sets the flag under wake_lock_, so a worker about to sleep can't miss it, then waits for the
// thread to end. start_lock_ keeps ensure_started() from making a new thread during the join.
// Don't call this from the worker, which can't join itself.
void OnlinePublisher::stop() {
  {
    std::lock_guard lock(wake_lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  std::lock_guard lock(start_lock_);
  if (worker_.joinable()) worker_.join();
}

// Waits for a mark or the end of `seconds`; true when a mark (or a stop) came.
bool OnlinePublisher::wait_for_wake(double seconds) {
  std::unique_lock lock(wake_lock_);
  // Negative waits become zero and long ones are cut to 60 seconds, so a return without a mark
  // doesn't prove that the requested time has passed. The predicate catches a mark made before the
  // wait began.
  return wake_.wait_for(lock, std::chrono::duration<double>(std::clamp(seconds, 0.0, 60.0)),
                        [this] { return woken_ || stopping_; });
}

void OnlinePublisher::clear_wake() {
  std::lock_guard lock(wake_lock_);
  woken_ = false;
}

bool OnlinePublisher::stopping() {
  std::lock_guard lock(wake_lock_);
  return stopping_;
}

// The worker's loop. A mark doesn't start a pass directly: it leads through the burst pause back
// to the top, where the wait is worked out again, and the pass runs when that wait ends without
// another mark.
void OnlinePublisher::run() {
  // Due at once, so the first pass follows the start without needing a mark.
  double reconcile = now();
  while (!stopping()) {
    try {
      const Json settings = store_.read();
      const bool is_dirty = dirty();
      const double at = now();
      double wait = 0;
      // Pending changes of an enabled publication wait for due_time(), and with nothing pending
      // the wait runs to the periodic check. Changes while it is off leave the wait at zero, as
      // the automatic pages may still need the pass.
      if (is_dirty && field_flag(settings, "enabled")) {
        wait = due_time(settings) - at;
      } else if (!is_dirty) {
        wait = reconcile - at;
      }
      const std::optional<double> retry = automatic_ ? automatic_->retry_at() : std::nullopt;
      if (retry) wait = std::min(wait, *retry - at);
      if (wait_for_wake(wait)) {
        if (stopping()) break;
        // A burst of marks within the pause after its first becomes one pass.
        // The pause runs on the publisher's clock; each wait is bounded by
        // what is left of it, so a later mark only wakes it early.
        std::unique_lock lock(wake_lock_);
        const auto pause_end = burst_started_ + options_.coalesce;
        for (auto left = pause_end - monotonic(); left.count() > 0 && !stopping_; left = pause_end - monotonic()) {
          wake_.wait_for(lock, left);
        }
        // Cleared under the same lock as the pause, so a mark from here on begins a new burst and
        // isn't lost.
        woken_ = false;
        continue;
      }
      const double woke = now();
      const bool retry_due = retry && *retry <= woke;
      // The wait can end early, since it is cut at 60 seconds and the clock may change; with
      // nothing pending or due, it starts over.
      if (!dirty() && woke < reconcile && !retry_due) continue;
      std::uint64_t marks_before;
      {
        std::lock_guard lock(dirty_lock_);
        marks_before = marks_;
      }
      tick();
      if (automatic_) automatic_->tick();
      // A pass comes about once a minute even without marks, which picks up changes that nobody
      // announced.
      reconcile = now() + 60.0;
      const Json after = store_.read();
      // A failed upload keeps the dirty flag set, so the next wait follows its back-off and not
      // the periodic check. Publications that are off or paused don't count.
      const bool retry_failure = field_flag(after, "enabled") && !field_text(after, "last_error").empty() &&
                                 !(options_.live_flag && options_.live_flag(field_text(after, "context_id")) == false);
      {
        std::lock_guard lock(dirty_lock_);
        // A mark made during the pass may have come after the snapshot was taken, so the flag is
        // cleared only if the count hasn't moved.
        if (!retry_failure && marks_ == marks_before) dirty_ = false;
      }
      ++passes_;
      {
        // Taking and releasing the lock lets a thread in wait_for_passes() that has just checked
        // the count reach its wait before the notification; otherwise it could sleep through it.
        std::lock_guard lock(pass_lock_);
      }
      pass_done_.notify_all();
    } catch (const std::exception&) {
      log_warning(kCycleWarning);
      {
        std::lock_guard lock(dirty_lock_);
        // The broken-off pass may have sent nothing, so the work is marked as pending again. The
        // loop then rests for 30 seconds, or until a mark or a stop.
        dirty_ = true;
      }
      ++failed_cycles_;
      pass_done_.notify_all();
      wait_for_wake(30.0);
      clear_wake();
    }
  }
}

// The count is the total of completed passes since construction, not of further ones; cycles that
// ended in an error don't add to it. False means the limit ran out first.
bool OnlinePublisher::wait_for_passes(std::uint64_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(pass_lock_);
  return pass_done_.wait_for(lock, limit, [&] { return passes_.load() >= count; });
}

}  // namespace results::online_results
