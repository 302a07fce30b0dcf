// Automatic live result pages: with the organiser's connection key, a page
// for every competition whose live-results flag is on, each kept up by a
// per-page publisher of its own. Runs only in the publisher's worker.
#include <set>

#include <nlohmann/json.hpp>

#include "core/engine/competition_contexts.hpp"
#include "core/engine/engine.hpp"
#include "core/model/values.hpp"
#include "results/online_results.hpp"
#include "results/online_results_support.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

namespace results::online_results {

namespace {

constexpr const char* kOrganiserKey = "Anna sivuston yllapidosta saatu julkaisuyhteyden avain.";
constexpr const char* kNoAnswer = "Ei yhteytta julkaisupalveluun. Kilpailu jatkuu paikallisesti; uusi yritys myohemmin.";
constexpr const char* kBadAnswer = "Julkaisupalvelun kuittaus oli virheellinen.";

// Holds copies of the listed fields, so the loop in tick() doesn't depend on the JSON that the
// service returned.
struct LiveContext {
  std::string context_id;
  std::string name;
  std::string date;
};

}  // namespace

// The list starts as an empty array, so status() gives an array and not null before the first
// pass.
AutomaticLive::AutomaticLive(OnlinePublisher& parent) : parent_(parent), visible_(Json::array()) {}

AutomaticLive::~AutomaticLive() = default;

// Stores or removes the organiser's key. Blank text after trimming means disconnect and erases the
// key; anything else must have the organiser key's form. Both checks run before the lock, so a
// refused key leaves the settings as they were.
Json AutomaticLive::connect(const Json& key) {
  const auto& prefix = parent_.options().service.organiser_key_prefix;
  if (!key.is_string()) throw Refusal(kOrganiserKey);
  const std::string text = util::trim_text(key.get<std::string>());
  if (!text.empty() && !is_key_of_form(text, prefix)) throw Refusal(kOrganiserKey);
  // Read, change and write happen under one lock, which keeps other settings saved meanwhile from
  // being overwritten by an old copy.
  parent_.store()._locked([&] {
    Json settings = parent_.store()._read();
    if (text.empty()) {
      settings.erase("publisher_key");
    } else {
      settings["publisher_key"] = text;
    }
    parent_.store()._write(settings);
  });
  // The pages are made by the worker's next pass, so the status returned here still carries the
  // list of the previous pass.
  parent_.mark_dirty();
  return status();
}

// Without a key the list is reported empty at once, even while visible_ still holds the pages of
// the last pass.
Json AutomaticLive::status() {
  const bool connected = !field_text(parent_.store().read(), "publisher_key").empty();
  std::lock_guard lock(visible_lock_);
  return Json{{"connected", connected}, {"competitions", connected ? visible_ : Json::array()}};
}

std::optional<double> AutomaticLive::retry_at() const {
  std::lock_guard lock(visible_lock_);
  return retry_at_;
}

// Keeps the earliest future moment of the pass. With now at 100, calls with 130 and then 110 leave
// 110, and 95 is ignored: a past moment would cut the worker's next wait to zero.
void AutomaticLive::schedule(double at, double now) {
  if (at <= now) return;
  std::lock_guard lock(visible_lock_);
  if (!retry_at_ || at < *retry_at_) retry_at_ = at;
}

// Rebuilds the whole list in one pass: find the flagged competitions, get a page for each that
// lacks one, let each page upload, then drop publishers no longer needed. The retry time is
// cleared first, because the schedule() calls of this pass set it anew.
void AutomaticLive::tick() {
  {
    std::lock_guard lock(visible_lock_);
    retry_at_.reset();
  }
  const Json main = parent_.store().read();
  const std::string organiser_key = field_text(main, "publisher_key");
  Json visible = Json::array();
  if (organiser_key.empty()) {
    pages_.clear();
    std::lock_guard lock(visible_lock_);
    visible_ = std::move(visible);
    return;
  }
  // Each page stores this digest when it is created, so a change of the organiser key shows up as
  // a mismatch and the page is requested again under the new key.
  const std::string organiser_digest = util::sha256_hex(organiser_key);

  std::vector<LiveContext> contexts;
  if (parent_.engine_ != nullptr) {
    auto service = parent_.engine_->service<core::CompetitionContextsService>(core::SERVICE_COMPETITION_CONTEXTS);
    if (service) {
      // A strength-bench competition that is part of an event is published
      // as the event.
      const std::optional<Json> event = selected_event_context(*parent_.engine_);
      for (const Json& listed : service->public_contexts()) {
        const bool bench = core::json_field_text(listed, "sport").starts_with("telk_");
        const Json& context = bench && event ? *event : listed;
        const Json competition = context.value("competition", Json::object());
        contexts.push_back(
            LiveContext{context.value("context_id", ""), competition.value("name", ""), competition.value("date", "")});
      }
    }
  }
  // A competition that the manual publication already covers gets no automatic page, so it isn't
  // published twice.
  const bool manual = field_flag(main, "enabled") && !field_text(main, "key").empty();
  std::set<std::string> active;
  for (const LiveContext& context : contexts) {
    const auto& flag = parent_.options_.live_flag;
    // The flag must be known and true. An unknown flag counts as off here, while the publisher
    // itself pauses on an explicit false.
    if (!(flag && flag(context.context_id) == true)) continue;
    if (manual && field_text(main, "context_id") == context.context_id) continue;
    active.insert(context.context_id);
    auto& page = pages_[context.context_id];
    if (!page) {
      PublisherOptions options = parent_.options_;
      // The digest makes a folder name of fixed length from whatever characters the id has. From
      // data/online-results the page gets data/automatic-live/<digest>/online-results, so each
      // context keeps its settings apart.
      options.folder = parent_.options_.folder.parent_path() / "automatic-live" /
                       util::sha256_hex(context.context_id) / "online-results";
      // Without this the page's constructor would make an AutomaticLive of its own.
      options.automatic_pages = false;
      page = std::make_unique<OnlinePublisher>(parent_.engine_, std::move(options));
    }
    auto entry_of = [&](const Json& settings) {
      Json entry = Json{{"name", context.name}};
      const Json status = page->status_of(settings);
      for (const auto& member : status.items()) entry[member.key()] = member.value();
      return entry;
    };
    Json settings = page->store().read();
    // The entry goes in before any early continue, so a waiting page is listed too. An index is
    // kept because a reference could dangle as the array grows.
    const std::size_t slot = visible.size();
    visible.push_back(entry_of(settings));

    // A page is requested when it has no key yet or was created under another organiser key.
    if (field_text(settings, "publisher_hash") != organiser_digest || field_text(settings, "key").empty()) {
      const double read_at = parent_.now();
      const double wait_until = std::max(field_number(settings, "next_try"), field_number(settings, "lease_until"));
      if (read_at < wait_until) {
        schedule(wait_until, read_at);
        continue;
      }
      const std::string owner = util::token_hex(16);
      bool leased = false;
      // The times are checked again under the lock, since another pass may have taken the lease
      // after the first read. The lease then covers the request, which runs with the lock
      // released.
      page->store()._locked([&] {
        Json current = page->store()._read();
        const double until = std::max(field_number(current, "next_try"), field_number(current, "lease_until"));
        if (read_at < until) return;
        current["lease_until"] = parent_.now() + 30.0;
        current["lease_owner"] = owner;
        page->store()._write(current);
        leased = true;
      });
      if (!leased) continue;
      std::string failure;
      std::string token;
      std::string path;
      // The snapshot is built just for its refusals: a competition that can't be published fails
      // here, before the service is asked to create a page.
      try {
        (void)parent_.options_.snapshot(context.context_id, "", false);
        const Json body{{"context_id", util::sha256_hex(context.context_id)},
                        {"name", context.name},
                        {"date", context.date}};
        const auto answer = parent_.options_.transport(
            ServiceRequest{"/api/live-provision.php", organiser_key, canonical(body)});
        if (!answer) {
          failure = kNoAnswer;
        } else if (answer->status != 200) {
          failure = "Tulossivun luonti ei onnistunut (HTTP " + std::to_string(answer->status) +
                    "). Tarkista julkaisuyhteys.";
        } else {
          // A body that doesn't parse leaves this null, and token and path then come out empty.
          Json reply;
          try {
            reply = Json::parse(answer->body);
          } catch (const std::exception&) {
          }
          token = reply.is_object() && reply.contains("token") && reply["token"].is_string()
                      ? reply["token"].get<std::string>() : "";
          path = reply.is_object() && reply.contains("path") && reply["path"].is_string()
                     ? reply["path"].get<std::string>() : "";
          if (!is_key_of_form(token, parent_.options_.service.live_key_prefix) || !is_public_path(path)) {
            failure = kBadAnswer;
          }
        }
      } catch (const web::DomainError& refusal) {
        failure = util::cut_chars(refusal.message(), 240);
      }
      bool dropped = false;
      // The outcome counts only if this pass still owns the lease; after a takeover it is dropped,
      // so it can't overwrite the newer owner's settings.
      page->store()._locked([&] {
        Json current = page->store()._read();
        if (field_text(current, "lease_owner") != owner) {
          dropped = true;
          return;
        }
        if (!failure.empty()) {
          note_failure(current, failure, read_at);
        } else {
          current["enabled"] = true;
          current["context_id"] = context.context_id;
          current["key"] = token;
          current["public_path"] = path;
          current["publisher_hash"] = organiser_digest;
          // A new generation makes an upload begun under the old settings discard its result, and
          // the empty last_hash below makes the first upload go out whatever its content.
          current["generation"] = util::token_hex(16);
          current["last_hash"] = "";
          current["last_error"] = "";
          current["failures"] = 0;
          current["lease_until"] = 0;
          current["next_try"] = 0;
        }
        page->store()._write(current);
        settings = current;
      });
      if (dropped) continue;
      if (!failure.empty()) {
        visible[slot] = entry_of(settings);
        schedule(field_number(settings, "next_try"), parent_.now());
        continue;
      }
    }
    // The key is read again because the request may have taken a while and the organiser may have
    // disconnected or changed the key meanwhile.
    if (field_text(parent_.store().read(), "publisher_key") == organiser_key) {
      page->tick();
      settings = page->store().read();
      if (field_flag(settings, "enabled")) {
        // The page's next possible upload, the same rule as due_time(). After an upload at 100
        // this gives 110, so changes held back by the ten-second gap get another pass.
        schedule(std::max({field_number(settings, "next_try"), field_number(settings, "lease_until"),
                           field_number(settings, "last_attempt") + 10.0}),
                 parent_.now());
      }
    }
    visible[slot] = entry_of(settings);
  }
  // Contexts entered active before any waiting or failure, so a page in back-off keeps its
  // publisher; those unflagged, unlisted or taken over manually lose theirs.
  for (auto it = pages_.begin(); it != pages_.end();) {
    it = active.contains(it->first) ? std::next(it) : pages_.erase(it);
  }
  // Locked just for the swap, so status() never waits for the network calls above.
  std::lock_guard lock(visible_lock_);
  visible_ = std::move(visible);
}

}  // namespace results::online_results
