/*
 * Applies one command to a workspace document and returns the changed document, and checks that
 * stored events agree with their competitions. The entry function compares the caller's revision
 * and selection with the workspace, copies it, lets a helper or _apply change the copy, then
 * raises the revisions and appends an audit entry. Helpers return a reference to the competition
 * they affected, which that bookkeeping uses. Top-pause commands first search the audit for an
 * earlier identical request, so the audit doubles as the replay record. An event links one or two
 * competitions as parts, played in order.
 */
#include <algorithm>
#include <set>

#include "strength_bench/engine/engine.hpp"

namespace strength_bench {

namespace {

// Gives a reference into the value without copying; get_ref throws a type error when the value is
// not a text, so callers test is_string first wherever the type is still open.
const std::string& text(const Json& value) { return value.get_ref<const std::string&>(); }

// A null pointer, meaning no selection, counts as not live, so callers can pass the result of
// selected() directly.
bool is_live(const Json* competition) {
  return competition && competition->at("phase").is_string() && text(competition->at("phase")) == "live";
}

// A missing, non-text or empty event_id all mean a standalone competition.
bool has_event(const Json& competition) {
  auto found = competition.find("event_id");
  return found != competition.end() && found->is_string() && !found->get_ref<const std::string&>().empty();
}

// The result points into the workspace. An ordered_json object keeps its members in a vector, so
// adding a key to the workspace or to its events can leave the pointer dangling.
Json* event_of(Json& workspace, const Json& competition) {
  if (!has_event(competition)) return nullptr;
  auto events = workspace.find("events");
  if (events == workspace.end() || !events->is_object()) return nullptr;
  auto found = events->find(text(competition.at("event_id")));
  return found == events->end() ? nullptr : &*found;
}

// The text must equal its own trimmed form, so an ID with surrounding spaces is refused instead of
// being silently shortened. Lengths of 16 to 80 pass; text_value throws its own error for input it
// rejects, while the remaining failures return false.
bool valid_request_id(const Json& value) {
  const std::string checked = text_value(value, "Request ID", 80);
  if (checked.size() < 16 || checked.size() > 80 || checked != text(value)) return false;
  return std::all_of(checked.begin(), checked.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// The top-pause envelope (steps 2.1-2.7): true when the request is a replay
// of an applied command.
bool top_pause_envelope(const Json& workspace, std::string_view command, const Json& payload, const Json& revision,
                        const Json& competition_id, const Json& actor) {
  // The call and role checks run before the audit search, so a repeated request must still pass
  // them to be recognised as a replay.
  ensure(payload.is_object(), "Payload must be an object.");
  fields(payload, {"call_id", "request_id"}, {"confirm", "reason"});
  ensure(valid_request_id(payload.at("request_id")), "Invalid request ID.");
  const Json* competition = selected(workspace);
  ensure(competition && competition->at("id") == competition_id && text(competition->at("discipline")) == "reps" &&
             is_live(competition),
         "No matching live repetition competition.", "context_changed", 409);
  Json probe = *competition;  // _active_slot takes a changeable competition
  (void)_active_slot(probe, payload);
  static const std::set<std::string> clock_roles{"admin", "secretary", "executive", "telk_judge"};
  // An actor that is not an object, or has no role, yields null here and is refused with 403 like
  // an unlisted role.
  const Json role = actor.is_object() && actor.contains("role") ? actor.at("role") : Json();
  ensure(role.is_string() && clock_roles.count(text(role)) > 0, "Clock capability required.", "forbidden", 403);

  const Json& audit = workspace.at("audit");
  // Searches from the newest entry backwards. Entries with another request ID or another actor are
  // passed over, so two actors may use the same ID without conflict.
  for (auto entry = audit.rbegin(); entry != audit.rend(); ++entry) {
    const Json& logged = entry->at("payload");
    if (!logged.is_object() || !logged.contains("request_id") || logged.at("request_id") != payload.at("request_id"))
      continue;
    if (entry->at("actor") != actor) continue;
    // The log stores the revision after the command, while a request carries the one before it: a
    // command sent at revision 41 is logged as 42, and its replay must again say 41. Reusing the
    // ID with a different command, payload, competition or revision is a conflict, not a new
    // command.
    const bool same = entry->at("command") == command && logged == payload &&
                      entry->at("competition_id") == competition_id && entry->at("revision").is_number_integer() &&
                      entry->at("revision").get<std::int64_t>() == revision.get<std::int64_t>() + 1;
    ensure(same, "Request ID was already used for a different command.", "idempotency_conflict", 409);
    return true;
  }
  return false;
}

// Works on the copy made by transition, so a check that throws halfway leaves the caller's
// workspace as it was. The new competition starts at revision 0, and transition raises it to 1
// afterwards.
Json& create(Json& state, const Json& payload, const std::string& new_id, std::int64_t now_ms) {
  fields(payload, {"name", "date", "discipline", "pilot_acknowledged"}, {"organizer", "parts", "live_results_enabled"});
  ensure(!payload.contains("live_results_enabled") || payload.at("live_results_enabled").is_boolean(),
         "Invalid LIVE setting.");
  ensure(!is_live(selected(state)), "Cannot replace a live selected competition.");
  ensure(payload.at("pilot_acknowledged") == Json(true), "Acknowledge the pilot limitations.");
  const Json& discipline = payload.at("discipline");
  ensure(is_discipline(discipline), "Only individual max/reps competitions are supported.");
  ensure(is_calendar_date(payload.at("date")), "Date must be YYYY-MM-DD.");
  const std::int64_t year = date_year(payload.at("date"));
  ensure(year >= 1900 && year <= 2200, "Competition year is outside pilot limits.");
  Json& competitions = state.at("competitions");
  ensure(!competitions.contains(new_id), "Internal ID collision.", "conflict", 409);
  Json competition{{"id", new_id},
                   {"revision", 0},
                   {"name", text_value(payload.at("name"), "Competition name")},
                   {"date", payload.at("date")},
                   {"discipline", discipline},
                   {"organizer", text_value(payload.contains("organizer") ? payload.at("organizer") : Json(""),
                                            "Organizer", 120, true)},
                   {"phase", "empty"},
                   {"athletes", Json::array()},
                   {"active", nullptr},
                   {"sequence", 0},
                   {"pilot_acknowledged", true},
                   {"created_at_ms", now_ms},
                   {"live_results_enabled", payload.value("live_results_enabled", true)}};
  if (payload.contains("parts")) {
    const std::string own = text(discipline);
    const std::string other = own == "max" ? "reps" : "max";
    const Json& parts = payload.at("parts");
    // The competition's own discipline must come first, because the new ID becomes the first part.
    // With "reps" the accepted lists are ["reps"] and ["reps","max"], while ["max","reps"] is
    // refused.
    ensure(parts == Json::array({own}) || parts == Json::array({own, other}),
           "Choose maximum then repetitions, or repetitions then maximum.");
    competition["event_id"] = new_id;
    Json event{{"id", new_id}, {"name", competition.at("name")}, {"date", competition.at("date")},
               {"part_ids", Json::array({new_id})}, {"current_part_id", new_id}};
    // Stored as a copy, not moved, since the second part is cloned from the same object below.
    competitions[new_id] = competition;
    if (parts.size() == 2) {
      // Derived from new_id, so one supplied ID yields both part IDs and the same input gives the
      // same result again.
      const std::string second_id = uuid5(new_id, "second-part");
      ensure(!competitions.contains(second_id), "Internal ID collision.");
      // The clone shares event_id, name and date with the first part, which validate_events
      // requires, and keeps phase "empty", no athletes and revision 0, which next_part requires.
      Json second = competition;
      second["id"] = second_id;
      second["discipline"] = other;
      competitions[second_id] = std::move(second);
      event["part_ids"].push_back(second_id);
    }
    if (!state.contains("events")) state["events"] = Json::object();
    state["events"][new_id] = std::move(event);
  } else {
    competitions[new_id] = std::move(competition);
  }
  state["active_id"] = new_id;
  // Adding "events" may have moved the competitions in memory.
  return state.at("competitions").at(new_id);
}

Json& live_results(Json& state, const Json& payload) {
  fields(payload, {"enabled"});
  Json* competition = selected(state);
  ensure(competition && payload.at("enabled").is_boolean(), "Invalid LIVE setting.");
  const bool enabled = payload.at("enabled").get<bool>();
  // The setting is shared by the parts of an event, so it is written to each of them. Only the
  // selected competition's revision is raised later, which leaves an unopened second part at
  // revision 0 as next_part expects.
  if (Json* event = event_of(state, *competition)) {
    for (const Json& part : event->at("part_ids")) state.at("competitions").at(text(part))["live_results_enabled"] = enabled;
  } else {
    (*competition)["live_results_enabled"] = enabled;
  }
  return *competition;
}

Json& select(Json& state, const Json& payload) {
  fields(payload, {"target_id"});
  ensure(!is_live(selected(state)), "Finish the live competition before changing selection.");
  const Json& target = payload.at("target_id");
  Json& competitions = state.at("competitions");
  ensure(target.is_string() && competitions.contains(text(target)), "Unknown competition.");
  ensure(state.at("active_id") != target, "Competition is already selected.");
  Json& competition = competitions.at(text(target));
  if (Json* event = event_of(state, competition)) {
    const Json& part_ids = event->at("part_ids");
    // Positions in the part list decide what may be opened. With parts [A, B] and A current, B has
    // place 1 > 0 and is refused; once B is current, A has place 0 <= 1 and may be opened again.
    const auto place = std::find(part_ids.begin(), part_ids.end(), target) - part_ids.begin();
    const auto current = std::find(part_ids.begin(), part_ids.end(), event->at("current_part_id")) - part_ids.begin();
    ensure(place <= current, "Use the confirmed part transition before opening the second part.");
  }
  state["active_id"] = target;
  return competition;
}

// Opens the second part of an event with a roster drawn from the first. The roster is built
// completely before the second part is touched, and the part must still be untouched itself, so no
// entered data is replaced. An empty athlete list is accepted and gives an empty roster.
Json& next_part(Json& state, const Json& payload, const std::string& new_id) {
  fields(payload, {"confirm", "athletes"});
  Json* first = selected(state);
  Json* event = first ? event_of(state, *first) : nullptr;
  ensure(event && event->at("part_ids").size() == 2 && payload.at("confirm") == Json(true),
         "Confirm the event part transition.");
  const Json& part_ids = event->at("part_ids");
  // The selected competition must be both the event's current part and its first one, so the
  // transition cannot be repeated after current_part_id has moved on.
  ensure(event->at("current_part_id") == first->at("id") && part_ids.at(0) == first->at("id") &&
             text(first->at("phase")) == "complete" && first->at("active").is_null(),
         "Finish the first part before continuing to the second part.");
  Json& second = state.at("competitions").at(text(part_ids.at(1)));
  ensure(text(second.at("phase")) == "empty" && second.at("athletes").empty() && second.at("revision") == Json(0),
         "The second part already contains data; no results were overwritten.");
  const Json& athletes = payload.at("athletes");
  ensure(athletes.is_array() && athletes.size() <= MAX_ATHLETES, "Select at most 200 athletes.");
  const bool second_max = text(second.at("discipline")) == "max";
  std::set<std::string> moved;
  Json roster = Json::array();
  for (const Json& item : athletes) {
    // An opener is accepted only when the second part is "max"; for "reps" the key makes fields()
    // refuse the item.
    if (second_max) {
      fields(item, {"athlete_id"}, {"opener"});
    } else {
      fields(item, {"athlete_id"});
    }
    const Json& source = _athlete(*first, item.at("athlete_id"));
    const std::string source_id = text(source.at("id"));
    ensure(moved.insert(source_id).second, "An athlete can be transferred only once.");
    // Only entry data is carried over. Attempts and results stay with the first part, and
    // _athlete_data builds the new record under the second part's discipline.
    Json roster_payload{{"name", source.at("name")},           {"club", source.at("club")},
                        {"hometown", source.at("hometown")},   {"gender", source.at("gender")},
                        {"birth_year", source.at("birth_year")}, {"bodyweight", source.at("bodyweight")},
                        {"lot", source.at("lot")},             {"age_class", source.at("category").at("age_class")}};
    // These keys are optional in the source record, so only those present are passed on.
    for (std::string_view key : BENCH_SETUP_FIELDS) {
      if (source.contains(std::string(key))) roster_payload[std::string(key)] = source.at(std::string(key));
    }
    if (second_max && item.contains("opener")) roster_payload["opener"] = item.at("opener");
    // The new ID depends on new_id and the source ID, so one supplied UUID gives each transferred
    // athlete an ID of its own, and the same input reproduces it.
    Json athlete{{"id", uuid5(new_id, source_id)}};
    const Json record = _athlete_data(second, roster_payload);
    for (const auto& entry : record.items()) athlete[entry.key()] = entry.value();
    roster.push_back(std::move(athlete));
  }
  second["athletes"] = std::move(roster);
  // Replaces the organizer copied at creation with the one the first part holds now.
  second["organizer"] = first->at("organizer");
  (*event)["current_part_id"] = second.at("id");
  state["active_id"] = second.at("id");
  return second;
}

}  // namespace

// Checks run in a fixed order: revision format, top-pause replay, staleness, then time and ID. A
// refusal throws, and the caller keeps its unchanged input.
Json transition(const Json& workspace, std::string_view command, const Json& payload, const Json& revision,
                const Json& competition_id, const std::string& new_id, const Json& now_ms, const Json& actor) {
  integer(revision, "Revision", 0, MAX_SAFE_INTEGER);
  if (is_top_pause_command(command) &&
      top_pause_envelope(workspace, command, payload, revision, competition_id, actor)) {
    // A replay returns the workspace as it is, without a new revision or audit entry. This must
    // precede the staleness check, because the first application already raised the revision and
    // the repeated request would be refused.
    return workspace;
  }
  ensure(revision.get<std::int64_t>() == workspace.at("revision").get<std::int64_t>() &&
             competition_id == workspace.at("active_id"),
         "Workspace or selection changed. Reload and review.", "stale_revision", 409);
  const std::int64_t now = integer(now_ms, "Timestamp", 0, MAX_SAFE_INTEGER);
  ensure(is_uuid_text(Json(new_id)), "Internal ID must be a UUID.");
  ensure(payload.is_object(), "Payload must be an object.");

  // From here on changes go to this copy, and affected points into it. It must stay valid until
  // the audit entry is built, so no new top-level key may be added after it is set.
  Json state = workspace;
  const Json previous_selection = state.at("active_id");
  Json* affected = nullptr;
  if (command == "create") {
    affected = &create(state, payload, new_id, now);
  } else if (command == "live_results") {
    affected = &live_results(state, payload);
  } else if (command == "select") {
    affected = &select(state, payload);
  } else if (command == "next_part") {
    affected = &next_part(state, payload, new_id);
  } else {
    affected = selected(state);
    ensure(affected != nullptr, "Create a competition first.");
    // After select returns to an earlier part, the selection and current_part_id differ, and
    // commands bound for _apply stop here. The commands handled above do not reach this check.
    if (const Json* event = event_of(state, *affected)) {
      ensure(event->at("current_part_id") == affected->at("id"), "Earlier event parts are read-only.");
    }
    _apply(*affected, command, payload, new_id, now);
  }
  // The workspace and the affected competition count separately: a workspace at 41 with a
  // competition at 6 becomes 42 and 7.
  const std::int64_t revision_after = state.at("revision").get<std::int64_t>() + 1;
  state["revision"] = revision_after;
  (*affected)["revision"] = affected->at("revision").get<std::int64_t>() + 1;
  static const std::set<std::string_view> generating{"create", "next_part", "athlete_add", "start", "call_next"};
  // The payload and actor are stored whole because the replay search compares them for equality.
  // generated_id is null for commands outside the set above.
  Json entry{{"revision", revision_after},
             {"competition_id", affected->at("id")},
             {"competition_revision", affected->at("revision")},
             {"at_ms", now},
             {"actor", actor},
             {"command", command},
             {"payload", payload},
             {"previous_selection", previous_selection},
             {"generated_id", generating.count(command) ? Json(new_id) : Json()}};
  state.at("audit").push_back(std::move(entry));
  return state;
}

// Checks both directions: events must name existing, matching competitions, and competitions
// naming an event must be listed by one.
void validate_events(const Json& workspace) {
  auto found = workspace.find("events");
  if (found == workspace.end()) return;
  const Json& events = *found;
  ensure(events.is_object(), "Invalid event storage.");
  const Json& competitions = workspace.at("competitions");
  std::set<std::string> claimed;
  for (const auto& item : events.items()) {
    const Json& event = item.value();
    fields(event, {"id", "name", "date", "part_ids", "current_part_id"});
    const Json& parts = event.at("part_ids");
    bool parts_ok = event.at("id") == Json(item.key()) && parts.is_array() && (parts.size() == 1 || parts.size() == 2);
    if (parts_ok) {
      for (const Json& part : parts) {
        // The && chain stops at the first failure, so text() is not reached for a part that is not
        // a text. claimed holds parts of events already checked, so a competition cannot belong to
        // two events.
        parts_ok = parts_ok && part.is_string() && competitions.contains(text(part)) && !claimed.count(text(part));
      }
      parts_ok = parts_ok && (parts.size() == 1 || parts.at(0) != parts.at(1)) &&
                 std::find(parts.begin(), parts.end(), event.at("current_part_id")) != parts.end();
    }
    ensure(parts_ok, "Invalid event parts.");
    for (const Json& part : parts) claimed.insert(text(part));
    std::set<std::string> disciplines;
    for (const Json& part : parts) {
      const Json& competition = competitions.at(text(part));
      ensure(competition.contains("event_id") && competition.at("event_id") == event.at("id") &&
                 competition.at("name") == event.at("name") && competition.at("date") == event.at("date"),
             "Event identity mismatch.");
      disciplines.insert(competition.at("discipline").dump());
    }
    // The set drops duplicates, so two parts of the same discipline give size 1 against 2 and are
    // refused.
    ensure(disciplines.size() == parts.size(), "Event identity mismatch.");
    if (parts.size() == 2) {
      const Json& first = competitions.at(text(parts.at(0)));
      const Json& second = competitions.at(text(parts.at(1)));
      // While the first part is current, the second must be untouched; once the second is current,
      // the first must be complete. These are the states before and after next_part.
      if (event.at("current_part_id") == parts.at(0)) {
        ensure(second.at("phase") == Json("empty") && second.at("athletes").empty() && second.at("revision") == Json(0),
               "Unopened event part contains data.");
      } else {
        ensure(first.at("phase") == Json("complete"), "Earlier event part is unfinished.");
      }
    }
  }
  for (const auto& item : competitions.items()) {
    if (has_event(item.value())) ensure(claimed.count(item.key()) > 0, "Orphaned event part.");
  }
}

}  // namespace strength_bench
