/*
 * Builds the JSON views of a workspace without changing it: a public view of the selected
 * competition and its event, and a control view that extends it. The control view starts from the
 * public one, then replaces the reduced call and results with fuller data and adds athletes, the
 * competition list, recent audit entries and the rule tables. One time value is settled at the
 * start and passed down, so the top-pause clocks in a view refer to the same instant.
 */
#include "strength_bench/engine/engine.hpp"

namespace strength_bench {

namespace {

const std::string& text(const Json& value) { return value.get_ref<const std::string&>(); }

// Without a given time the last audit entry's time is used, or 0 for an empty audit, so the view
// then depends on the workspace alone.
std::int64_t view_time(const Json& workspace, std::optional<std::int64_t> now_ms) {
  if (now_ms) return *now_ms;
  const Json& audit = workspace.at("audit");
  return audit.empty() ? 0 : audit.back().at("at_ms").get<std::int64_t>();
}

// Returns nullptr only for a standalone competition. An event_id that is set must exist under
// "events", because at() throws otherwise.
const Json* event_of(const Json& workspace, const Json& competition) {
  auto id = competition.find("event_id");
  if (id == competition.end() || !id->is_string() || text(*id).empty()) return nullptr;
  return &workspace.at("events").at(text(*id));
}

// The public object of one competition.
Json public_competition(const Json& competition, std::int64_t now) {
  const bool max = text(competition.at("discipline")) == "max";
  Json rows = results(competition);
  // tie_value is removed from the public rows, and attempts are reduced to three fields.
  // accepted_reps is null unless the verdict is "good".
  for (Json& row : rows) {
    row.erase("tie_value");
    Json attempts = Json::array();
    for (const Json& slot : _athlete(competition, row.at("athlete_id")).at("attempts")) {
      const bool good = slot.at("verdict") == Json("good");
      attempts.push_back(Json{{"load", slot.at("load")},
                              {"verdict", slot.at("verdict")},
                              {"accepted_reps", good ? slot.at("accepted_reps") : Json()}});
    }
    row["attempts"] = std::move(attempts);
  }
  Json out = Json::object();
  for (const char* key : {"id", "revision", "name", "date", "discipline", "phase"}) out[key] = competition.at(key);
  const Json& call = competition.at("active");
  if (call.is_null()) {
    out["active"] = nullptr;
  } else {
    Json active = Json::object();
    // Keys are copied by name, so a field added to the call later stays out of the public view
    // until it is listed here.
    for (const char* key : {"call_id", "athlete_id", "name", "lot", "attempt", "load", "clock"}) active[key] = call.at(key);
    if (!max) {
      // A call without a stored clock passes nullptr, leaving top_pause_view to supply the state
      // shown.
      active["top_pause"] = top_pause_view(call.contains("top_pause") ? &call.at("top_pause") : nullptr, now);
    }
    const Json& athlete = _athlete(competition, call.at("athlete_id"));
    active["hometown"] = athlete.contains("hometown") ? athlete.at("hometown") : Json("");
    active["category"] = athlete.at("category");
    out["active"] = std::move(active);
  }
  out["results"] = std::move(rows);
  out["queue"] = queue(competition);
  const std::string organizer = competition.contains("organizer") ? competition.at("organizer").get<std::string>() : "";
  out["organizer"] = organizer;
  out["organizer_logo_url"] = organizer_logo_url(organizer);
  return out;
}

// With nothing selected, competition and sport stay null but the keys are still present.
Json single_public_view(const Json& workspace, std::int64_t now) {
  Json view{{"revision", workspace.at("revision")}, {"active_id", workspace.at("active_id")},
            {"competition", nullptr}, {"sport", nullptr}};
  const Json* competition = selected(workspace);
  if (!competition) return view;
  view["sport"] = text(competition->at("discipline")) == "max" ? "telk_max" : "telk_reps";
  view["competition"] = public_competition(*competition, now);
  return view;
}

}  // namespace

// Percent-encodes the name byte by byte so that it fits in one path segment. An empty organizer
// gives an empty text, not a path.
std::string organizer_logo_url(const std::string& organizer) {
  if (organizer.empty()) return "";
  static const char* hex = "0123456789ABCDEF";
  std::string out = "/api/public/clubs/";
  // The bytes must be unsigned: a negative char would make c >> 4 a negative index into hex. A
  // space (0x20) becomes "%20", and a UTF-8 "é" (C3 A9) becomes "%C3%A9".
  for (unsigned char c : organizer) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0F]);
    }
  }
  return out + "/logo";
}

Json public_view(const Json& workspace, std::optional<std::int64_t> now_ms) {
  const std::int64_t now = view_time(workspace, now_ms);
  Json view = single_public_view(workspace, now);
  const Json* competition = selected(workspace);
  if (!competition) return view;
  if (const Json* event = event_of(workspace, *competition)) {
    Json parts = Json::array();
    // Becomes false as soon as one part is not complete, so an event whose first part is done and
    // whose second is still empty is not finished.
    bool finished = true;
    for (const Json& part_id : event->at("part_ids")) {
      const Json& part = workspace.at("competitions").at(text(part_id));
      finished = finished && part.at("phase") == Json("complete");
      // Each part as its own view would show it were it the selected one.
      parts.push_back(public_competition(part, now));
    }
    view["event"] = Json{{"id", event->at("id")},
                         {"name", event->at("name")},
                         {"date", event->at("date")},
                         {"active_part_id", event->at("current_part_id")},
                         {"parts", std::move(parts)},
                         {"finished", finished}};
  }
  return view;
}

Json control_view(const Json& workspace, std::optional<std::int64_t> now_ms, const std::string& rules_url) {
  const std::int64_t now = view_time(workspace, now_ms);
  Json view = public_view(workspace, now);
  view["pilot_notice"] = PILOT_NOTICE;
  Json policies = Json::array();
  for (const char* policy : PILOT_POLICIES) policies.push_back(policy);
  view["pilot_policies"] = std::move(policies);
  view["rules_url"] = rules_url;
  view["rules_snapshot"] = RULES_SNAPSHOT;
  if (const Json* competition = selected(workspace)) {
    // Refers into view, where adding a key may move the members, so it is used only within this
    // block and new top-level keys follow after it.
    Json& shown = view.at("competition");
    shown["live_results_enabled"] =
        competition->contains("live_results_enabled") ? competition->at("live_results_enabled") : Json(false);
    const Json& call = competition->at("active");
    if (call.is_null()) {
      shown["active"] = nullptr;
    } else {
      Json active = call;
      // The computed clock is taken from the public call before that call is overwritten below;
      // the stored call would otherwise show its raw clock data.
      if (text(competition->at("discipline")) == "reps") active["top_pause"] = shown.at("active").at("top_pause");
      shown["active"] = std::move(active);
    }
    shown["athletes"] = competition->at("athletes");
    // Computed afresh to restore what the public rows leave out, including tie_value.
    shown["results"] = results(*competition);
  }
  Json listed = Json::array();
  for (const auto& item : workspace.at("competitions").items()) {
    const Json& competition = item.value();
    bool listable = true;
    if (const Json* event = event_of(workspace, competition)) {
      // Hides a second part that has not been opened, matching what select permits. With A current
      // and B empty only A is listed; with A complete and B current both are.
      listable = event->at("current_part_id") == competition.at("id") || competition.at("phase") == Json("complete");
    }
    if (!listable) continue;
    Json row = Json::object();
    for (const char* key : {"id", "name", "date", "discipline", "phase", "revision"}) row[key] = competition.at(key);
    listed.push_back(std::move(row));
  }
  view["competitions"] = std::move(listed);
  const Json& audit = workspace.at("audit");
  // Keeps the newest 100 entries, oldest first: 130 entries start at index 30. The comparison
  // avoids an unsigned wrap-around for shorter audits.
  const std::size_t from = audit.size() > 100 ? audit.size() - 100 : 0;
  view["audit"] = Json(std::vector<Json>(audit.begin() + static_cast<std::ptrdiff_t>(from), audit.end()));
  Json age_classes = Json::array();
  for (std::string_view age : AGE_CLASSES) age_classes.push_back(age);
  Json weights = Json::object();
  for (const char* discipline : {"max", "reps"}) {
    for (const char* gender : {"M", "F"}) weights[discipline][gender] = weight_classes(discipline, gender);
  }
  view["rules"] = Json{{"url", rules_url},
                       {"age_classes", Json{{"max", age_classes}, {"reps", age_classes}}},
                       {"weight_classes", std::move(weights)}};
  return view;
}

}  // namespace strength_bench
