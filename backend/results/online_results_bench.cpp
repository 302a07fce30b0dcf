// The strength-bench competitions on the online result pages: the record of
// one competition (MB, RB), the record of a two-part event (SB), the event's
// publication context and the live-results flag of every context. The
// document is read through the variant's store, never under STATE_IO_LOCK.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/engine/competition_contexts.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/strength_bench_documents.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/model/values.hpp"
#include "results/online_results.hpp"
#include "results/online_results_support.hpp"
#include "rules/category_display.hpp"
#include "web/errors.hpp"

namespace results::online_results {

namespace {

constexpr const char* kBenchCompetitionChanged = "Julkaistava kilpailu on vaihtunut.";
constexpr const char* kEventChanged = "Julkaistava tapahtuma on vaihtunut. Tarkista julkaisuasetukset.";
constexpr const char* kEventNotFinished = "Paata molemmat osat ennen tapahtuman merkitsemista lopulliseksi.";
constexpr const char* kEventOverLimit = "Tapahtuman julkinen tulostaulu ylittaa julkaisurajan.";
constexpr std::size_t kMaxUpcoming = 5;

// Callers test the result for null, as an engine may lack this service.
std::shared_ptr<core::StrengthBenchDocumentsService> bench_documents(core::Engine& engine) {
  return engine.service<core::StrengthBenchDocumentsService>(core::SERVICE_STRENGTH_BENCH_DOCUMENTS);
}

// A missing member reads as a shared null, so lookups can be chained and a loop over a missing
// list runs zero times. The result refers into the object, which must outlive it.
const Json& bench_member(const Json& object, const char* key) {
  static const Json kNull;
  const Json* value = core::json_field(object, key);
  return value != nullptr ? *value : kNull;
}

// The stored competition of an id; nullptr when there is none.
const Json* stored_competition(const Json& workspace, const std::string& id) {
  // The id is checked for being empty first, so a document with no selection gives nullptr and not
  // a lookup under an empty key.
  const Json* competitions = core::json_field(workspace, "competitions");
  return competitions != nullptr && !id.empty() ? core::json_field(*competitions, id.c_str()) : nullptr;
}

const Json* selected_competition(const Json& workspace) {
  return stored_competition(workspace, core::json_field_text(workspace, "active_id"));
}

// A missing or non-boolean flag counts as off. context_live_flag() returns this value once it has
// found the competition, and nullopt when it hasn't.
bool bench_live_flag(const Json& competition) {
  const Json& flag = bench_member(competition, "live_results_enabled");
  return flag.is_boolean() && flag.get<bool>();
}

// One strength-bench competition as a record is made of it.
struct BenchSource {
  // Both documents are held by reference, so the caller must keep them alive until bench_record()
  // returns.
  const Json& view;         // the public view with this competition selected
  const Json& competition;  // its stored record (birth years, lots)
  std::string context_id;   // of the identifiers
  std::string sport;        // "MB" or "RB"
  std::string name;
  std::string date;
  bool event_part = false;  // an event's parts show every load
};

// Numbers the attempts from 1 in the order shown and reduces each verdict to four values: a
// missing one is "pending", and one other than good, bad or pending is "skipped". A list that
// isn't an array gives no attempts.
Json bench_attempts(const Json& shown_attempts, bool event_part) {
  Json attempts = Json::array();
  if (!shown_attempts.is_array()) return attempts;
  int number = 0;
  for (const Json& attempt : shown_attempts) {
    const Json& stored = bench_member(attempt, "verdict");
    std::string verdict = stored.is_null() ? "pending" : core::value_text(stored);
    if (verdict != "good" && verdict != "bad" && verdict != "pending") verdict = "skipped";
    Json entry = Json::object();
    entry["lift"] = "BP";
    entry["number"] = ++number;
    // The load of an attempt not yet judged stays hidden in a single competition. A pending
    // attempt with load 100 gives "" there, but shows its load in an event part; once judged, it
    // is shown in both.
    entry["weight"] = verdict == "pending" && !event_part ? "" : public_text(bench_member(attempt, "load"), 32);
    entry["verdict"] = verdict;
    entry["lights"] = Json::array();
    entry["record"] = "";
    entry["score"] = verdict == "good" ? public_text(bench_member(attempt, "accepted_reps")) : "";
    attempts.push_back(std::move(entry));
  }
  return attempts;
}

// Joins the public view's results with the stored athletes by id, as birth year and lot come from
// the stored record. Each result yields a table row and an athlete entry in the same order, and
// the results also decide who may appear as active or upcoming. The record counts as finished when
// the caller asks for it or the phase is complete.
Json bench_record(const BenchSource& source, const std::string& link, bool finished_asked) {
  const Json& shown = bench_member(source.view, "competition");
  const bool finished = finished_asked || core::json_field_text(shown, "phase") == "complete";
  const std::string& context = source.context_id;

  // The pointers lead into source.competition and stay valid because nothing changes it during the
  // call. Of two athletes with one id the first is kept.
  std::unordered_map<std::string, const Json*> stored_athletes;
  for (const Json& athlete : bench_member(source.competition, "athletes")) {
    stored_athletes.emplace(core::json_field_text(athlete, "id"), &athlete);
  }
  // The whole competition is one group, and every athlete entry refers to this id.
  const std::string group_id = public_identifier(context, "group", "competition");

  Json rows = Json::array();
  Json athletes = Json::array();
  std::unordered_map<std::string, const Json*> result_of;
  for (const Json& result : bench_member(shown, "results")) {
    const std::string id = core::json_field_text(result, "athlete_id");
    // A result without a stored athlete is still published; its birth year and lot are then read
    // as null.
    static const Json kNoAthlete = Json::object();
    auto stored = stored_athletes.find(id);
    const Json& athlete = stored != stored_athletes.end() ? *stored->second : kNoAthlete;
    const std::string athlete_id = public_identifier(context, "athlete", id);
    const std::string name = public_text(bench_member(result, "name"));
    const std::string sv = public_sv(bench_member(athlete, "birth_year"));
    const std::string hometown = public_text(bench_member(result, "hometown"));
    const std::string category = rules::compact_category(bench_member(result, "category"));
    Json cells = Json::object();
    cells["place"] = public_text(bench_member(result, "rank"));
    cells["name"] = public_name(name, sv);
    cells["affiliation"] = hometown;
    cells["result"] = public_text(bench_member(result, "result"));
    // The row carries the public identifier, the same one as the athlete entry below, which ties
    // the two lists together.
    rows.push_back(Json{{"group", category}, {"athlete_id", athlete_id}, {"cells", std::move(cells)}});

    Json entry = Json::object();
    entry["id"] = athlete_id;
    entry["name"] = name;
    entry["sv"] = sv;
    entry["affiliation"] = hometown;
    entry["club_full_name"] = hometown;
    entry["category"] = category;
    entry["body_weight"] = "";
    entry["place"] = public_text(bench_member(result, "rank"), 16);
    entry["result"] = public_text(bench_member(result, "result"), 32);
    entry["points"] = "";
    entry["lot_no"] = public_text(bench_member(athlete, "lot"), 16);
    entry["group_ids"] = Json::array({group_id});
    entry["attempts"] = bench_attempts(bench_member(result, "attempts"), source.event_part);
    entry["benchmark"] = nullptr;
    athletes.push_back(std::move(entry));
    // Keyed by the stored id and not the public one, since the call and the queue name athletes by
    // the stored id.
    result_of.emplace(id, &result);
  }
  if (rows.size() > MAX_PUBLIC_ROWS) throw Refusal(RECORD_OVER_LIMIT);

  std::string active;
  std::string active_athlete;
  Json upcoming = Json::array();
  const Json& call = bench_member(shown, "active");
  // A finished competition shows no active athlete and nobody upcoming, even if the view still has
  // a call or a queue.
  if (!finished) {
    // An athlete called without a result row is left out, because the identifier would point to no
    // entry in athletes.
    if (call.is_object() && result_of.contains(core::json_field_text(call, "athlete_id"))) {
      active = public_text(bench_member(call, "name"));
      active_athlete = public_identifier(context, "athlete", core::json_field_text(call, "athlete_id"));
    }
    std::unordered_set<std::string> listed;
    auto list = [&](const Json& row, bool is_active) {
      const std::string id = core::json_field_text(row, "athlete_id");
      auto result = result_of.find(id);
      // The insert comes last, so an id is marked as listed only when its row is really added.
      // Once five are listed, further rows are passed over.
      if (upcoming.size() >= kMaxUpcoming || result == result_of.end() || !listed.insert(id).second) return;
      const Json& number = bench_member(row, "attempt");
      // Held within 1 to 5: a 0 becomes 1, a 7 becomes 5, and a missing or non-integer number
      // becomes 1.
      const std::int64_t attempt = number.is_number_integer() ? std::clamp<std::int64_t>(number.get<std::int64_t>(), 1, 5) : 1;
      upcoming.push_back(Json{{"athlete_id", public_identifier(context, "athlete", id)},
                              {"name", public_text(bench_member(row, "name"))},
                              {"affiliation", public_text(bench_member(*result->second, "hometown"))},
                              {"category", rules::compact_category(bench_member(*result->second, "category"))},
                              {"lift", "BP"},
                              {"attempt", attempt},
                              {"weight", source.event_part ? public_text(bench_member(row, "load"), 32) : ""},
                              {"is_active", is_active}});
    };
    // The call goes in before the queue, so it heads the list as active and a second row for the
    // same athlete in the queue is dropped.
    if (call.is_object()) list(call, true);
    for (const Json& row : bench_member(shown, "queue")) list(row, false);
  }

  Json columns = Json::array();
  // The keys match the cells of each row above; just the heading of the result differs, as RB
  // counts repetitions and MB kilograms.
  for (const auto& [key, label] : {std::pair{"place", "Sija"}, std::pair{"name", "Nimi"},
                                   std::pair{"affiliation", "Paikkakunta"},
                                   std::pair{"result", source.sport == "RB" ? "Toistot" : "Tulos kg"}}) {
    columns.push_back(Json{{"key", key}, {"label", label}});
  }
  Json record = Json::object();
  record["schema"] = 3;
  record["competition"] = Json{{"name", source.name},
                               {"date", source.date},
                               {"sport", source.sport},
                               {"location", ""},
                               {"organizer", public_text(bench_member(shown, "organizer"))}};
  record["columns"] = std::move(columns);
  record["rows"] = std::move(rows);
  record["athletes"] = std::move(athletes);
  record["groups"] = Json::array({Json{{"id", group_id}, {"name", "Kilpailu"}, {"status", finished ? "completed" : "active"}}});
  record["active"] = active;
  record["active_athlete_id"] = active_athlete;
  record["active_group_id"] = finished ? "" : group_id;
  record["upcoming"] = std::move(upcoming);
  record["finished"] = finished;
  record["video_url"] = link;
  // Measured in the canonical form, which is also what the publisher hashes and sends.
  if (canonical(record).size() > MAX_PUBLIC_BYTES) throw Refusal(RECORD_OVER_LIMIT);
  return record;
}

// Every discipline other than "max" is treated as RB.
std::string sport_of_discipline(const std::string& discipline) { return discipline == "max" ? "MB" : "RB"; }

}  // namespace

std::optional<Json> listed_context(core::Engine& engine, std::string_view context_id) {
  const auto contexts = engine.service<core::CompetitionContextsService>(core::SERVICE_COMPETITION_CONTEXTS);
  if (!contexts || !contexts->public_context) return std::nullopt;
  std::optional<Json> context = contexts->public_context(context_id);
  if (context) return context;
  // An id may be missing from the list because the store can't be read at the moment. The content
  // read here is thrown away; the call matters for its exception, which then reaches the caller in
  // place of the answer that no such context exists.
  if (const auto documents = bench_documents(engine)) (void)documents->read();
  return std::nullopt;
}

// Publishes the competition selected in the store, after checking that it is still the one the
// context describes. A different id, name or date refuses the snapshot, so results can't go out
// under another competition's heading.
Json bench_competition_snapshot(core::Engine& engine, const Json& context, const std::string& video_url,
                                bool finished) {
  const Json& competition = bench_member(context, "competition");
  const std::string name = core::json_field_text(competition, "name");
  const std::string date = core::json_field_text(competition, "date");
  require_name_and_date(name, date);
  const auto documents = bench_documents(engine);
  if (!documents) throw Refusal(kBenchCompetitionChanged);
  // The view is made from this same copy, so the stored record and the shown results belong to one
  // state of the document.
  const Json workspace = documents->read();
  const Json view = documents->public_view(workspace);
  const Json& shown = bench_member(view, "competition");
  const Json* stored = selected_competition(workspace);
  if (stored == nullptr || core::json_field_text(shown, "id") != core::json_field_text(competition, "id") ||
      core::json_field_text(shown, "name") != name || core::json_field_text(shown, "date") != date) {
    throw Refusal(kBenchCompetitionChanged);
  }
  const std::string sport = core::json_field_text(context, "sport") == "telk_max" ? "MB" : "RB";
  return bench_record(BenchSource{view, *stored, core::json_field_text(context, "context_id"), sport, name, date},
                      video_url, finished);
}

// Builds one record per part and puts them all inside the record of the current part. The context
// id must begin with EVENT_CONTEXT_PREFIX, since what follows it is taken as the event's id.
Json bench_event_snapshot(core::Engine& engine, std::string_view context_id, const std::string& video_url,
                          bool finished) {
  const auto documents = bench_documents(engine);
  if (!documents) throw Refusal(kEventChanged);
  Json workspace = documents->read();
  const std::string event_id(context_id.substr(EVENT_CONTEXT_PREFIX.size()));
  const Json* events = core::json_field(workspace, "events");
  const Json* event = events != nullptr && !event_id.empty() ? core::json_field(*events, event_id.c_str()) : nullptr;
  const Json* selected = selected_competition(workspace);
  // The selected competition must belong to this event; once the organiser has moved to something
  // else, the event is refused.
  if (event == nullptr || selected == nullptr || core::json_field_text(*selected, "event_id") != event_id) {
    throw Refusal(kEventChanged);
  }
  // Copied, as each part is below, because the loop writes to workspace and the pointers lead into
  // it.
  const Json event_record = *event;
  const std::string current = core::json_field_text(event_record, "current_part_id");
  Json parts = Json::array();
  Json current_record;
  std::size_t active_index = 0;
  bool every_part_finished = true;
  for (const Json& part_id : bench_member(event_record, "part_ids")) {
    const std::string id = core::value_text(part_id);
    const Json* part = stored_competition(workspace, id);
    // One missing part refuses the whole event, so an incomplete one is not published.
    if (part == nullptr) throw Refusal(kEventChanged);
    const Json stored = *part;
    const std::string name = core::json_field_text(stored, "name");
    const std::string date = core::json_field_text(stored, "date");
    require_name_and_date(name, date);
    // The document as it is, with this part selected.
    workspace["active_id"] = id;
    // public_view() shows the competition named by active_id. The selection is changed in the
    // local copy alone and isn't written back to the store.
    const Json view = documents->public_view(workspace);
    const std::string discipline = core::json_field_text(stored, "discipline");
    // The discipline joins the context id, as in "<event context>:max", so the identifiers of the
    // parts are built from different contexts. The link and the finished request stay out of the
    // parts: whether a part is finished comes from its own phase.
    Json record = bench_record(BenchSource{view, stored, std::string(context_id) + ":" + discipline,
                                           sport_of_discipline(discipline), name, date, /*event_part=*/true},
                               "", false);
    every_part_finished = every_part_finished && record["finished"].get<bool>();
    if (id == current) {
      active_index = parts.size();
      // Copied before the part gets its sequence, so the outer record has none; the publisher adds
      // that when it uploads.
      current_record = record;
    }
    record["sequence"] = 1;
    parts.push_back(std::move(record));
  }
  // Reached when current_part_id names none of the listed parts, or when the event lists no parts
  // at all.
  if (current_record.is_null()) throw Refusal(kEventChanged);
  // The organiser can't declare the event final while a part is open. With one part complete and
  // the other under way, a request for finished is refused, and without it the record says false.
  if (finished && !every_part_finished) throw Refusal(kEventNotFinished);

  // Rows, athletes, columns and date remain those of the current part; the name comes from the
  // event.
  Json record = std::move(current_record);
  record["schema"] = 4;
  record["competition"]["sport"] = "SB";
  record["competition"]["name"] = core::json_field_text(event_record, "name");
  record["finished"] = every_part_finished;
  record["video_url"] = video_url;
  record["bench_event"] = Json{{"active_index", active_index}, {"parts", std::move(parts)}};
  // Each part passed this limit alone, but the current one is in the record twice. Two parts of 40
  // % of the limit each come to about 120 % and are refused.
  if (canonical(record).size() > MAX_PUBLIC_BYTES) throw Refusal(kEventOverLimit);
  return record;
}

// Describes the event of the selected competition in the form of a listed context, so the
// automatic pages can use it in place of the part. No service, no selection, no event id or an
// unknown event all give nullopt.
std::optional<Json> selected_event_context(core::Engine& engine) {
  const auto documents = bench_documents(engine);
  if (!documents) return std::nullopt;
  Json workspace;
  try {
    workspace = documents->read();
  } catch (const web::DomainError&) {
    return std::nullopt;  // an unreadable store lists no strength-bench competition either
  }
  const Json* selected = selected_competition(workspace);
  const std::string event_id = selected != nullptr ? core::json_field_text(*selected, "event_id") : "";
  const Json* events = core::json_field(workspace, "events");
  const Json* event = events != nullptr && !event_id.empty() ? core::json_field(*events, event_id.c_str()) : nullptr;
  if (event == nullptr || !event->is_object()) return std::nullopt;
  // The prefix marks the id as an event's; bench_event_snapshot() and context_live_flag() cut it
  // off again to find the event.
  return Json{{"context_id", std::string(EVENT_CONTEXT_PREFIX) + event_id},
              {"competition", Json{{"id", event_id},
                                   {"name", core::json_field_text(*event, "name")},
                                   {"date", core::json_field_text(*event, "date")}}},
              {"sport", "telk_event"}};
}

// Finds the flag by one of three routes: an event, a strength-bench competition, or the shared
// competition state. nullopt means unknown and differs from off: the publisher pauses on an
// explicit false, and automatic pages need an explicit true, so an unreadable store neither pauses
// a publication nor adds an automatic page.
std::optional<bool> context_live_flag(core::Engine& engine, std::string_view context_id) {
  const auto documents = bench_documents(engine);
  // Turns a store that can't be read into an unknown flag, so a status request doesn't fail
  // because of it.
  auto read = [&]() -> std::optional<Json> {
    try {
      return documents->read();
    } catch (const web::DomainError&) {
      return std::nullopt;
    }
  };
  if (context_id.starts_with(EVENT_CONTEXT_PREFIX)) {
    const std::optional<Json> workspace = documents ? read() : std::nullopt;
    if (!workspace) return std::nullopt;
    const std::string event_id(context_id.substr(EVENT_CONTEXT_PREFIX.size()));
    const Json* events = core::json_field(*workspace, "events");
    const Json* event = events != nullptr && !event_id.empty() ? core::json_field(*events, event_id.c_str()) : nullptr;
    // An event has no flag of its own here; its current part decides, and so the answer can change
    // when the event moves to the next part.
    const Json* part = event != nullptr ? stored_competition(*workspace, core::json_field_text(*event, "current_part_id"))
                                        : nullptr;
    if (part == nullptr) return std::nullopt;
    return bench_live_flag(*part);
  }
  if (documents) {
    const auto contexts = engine.service<core::CompetitionContextsService>(core::SERVICE_COMPETITION_CONTEXTS);
    const std::optional<Json> context = contexts && contexts->public_context ? contexts->public_context(context_id)
                                                                            : std::nullopt;
    // The context tells only which kind of competition this is; the flag itself is read from the
    // one selected in the store.
    if (context && core::json_field_text(*context, "sport").starts_with("telk_")) {
      const std::optional<Json> workspace = read();
      const Json* selected = workspace ? selected_competition(*workspace) : nullptr;
      if (selected == nullptr) return std::nullopt;
      return bench_live_flag(*selected);
    }
  }
  // Taken after both strength-bench routes have ended, so no document is read while it is held.
  std::lock_guard lock(core::STATE_IO_LOCK);
  const Json& info = core::state().COMPETITION_INFO;
  auto flag = info.find("live_results_enabled");
  // A flag that was never set is unknown and not off, so it doesn't pause a publication.
  if (flag == info.end() || !flag->is_boolean()) return std::nullopt;
  return flag->get<bool>();
}

}  // namespace results::online_results
