// The one opener change per lifter and lift: its window, applying it, the
// display status of the next group's opener lock, and the speaker's one
// missed-announcement minute per group and lift.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/engine/engine.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/model/values.hpp"
#include "core/store/state_file.hpp"
#include "flow/attempt_changes.hpp"
#include "flow/declarations.hpp"
#include "flow/flow.hpp"
#include "flow/flow_services.hpp"
#include "flow/flow_support.hpp"
#include "flow/lift_sequence.hpp"
#include "flow/meet_facts.hpp"
#include "flow/route_support.hpp"
#include "util/text_encoding.hpp"
#include "util/time.hpp"
#include "web/app.hpp"
#include "web/http.hpp"

namespace flow {

using core::state;

namespace {

// Used against a known start time: the window closes at start minus 180 seconds, and the display
// shows the lock from the same second.
constexpr std::int64_t kOpenerLockSeconds = 180;
// Only the display uses this; it does not affect whether a change is accepted.
constexpr std::int64_t kOpenerWarningSeconds = 300;
constexpr std::int64_t kNoticeSeconds = 60;
// These count the open third attempts of the group ahead. Five or fewer show a warning, three or
// fewer lock; the lock limit also decides real changes, the warning limit does not.
constexpr std::size_t kWarningAttempts = 5;
constexpr std::size_t kLockAttempts = 3;

const char* kStartedRound = "Ryhmän ensimmäinen kierros on jo alkanut.";

// Key of both stored maps: competitor and lift for used changes, group and lift for notices, as in
// "12:bench".
std::string key_of(std::string_view a, std::string_view b) { return std::string(a) + ":" + std::string(b); }

// The reading side: a missing or wrongly typed map becomes null and nothing is created, so asking
// for a window leaves the flow record as it was.
const Json* flow_map(const char* key) {
  const Json* map = core::json_field(state().COMPETITION_FLOW, key);
  return map != nullptr && map->is_object() ? map : nullptr;
}

// The writing side: creates the map when needed and replaces any stored value that is not an
// object.
Json& writable_flow_map(const char* key) {
  Json& map = flow_record_object()[key];
  if (!map.is_object()) map = Json::object();
  return map;
}

bool opener_change_used(std::string_view competitor_id, std::string_view lift_type) {
  const Json* changes = flow_map("opening_attempt_changes");
  // The key's presence alone means used; the stored weights are not looked at.
  return changes != nullptr && changes->contains(key_of(competitor_id, lift_type));
}

// A notice is returned whether or not its minute has run out. Callers rely on that, both to keep
// the window closed afterwards and to refuse a second notice.
const Json* notice_for(std::string_view group_id, std::string_view lift_type) {
  const Json* notices = flow_map("opening_attempt_notices");
  if (notices == nullptr) return nullptr;
  const Json* notice = core::json_field(*notices, key_of(group_id, lift_type).c_str());
  return notice != nullptr && notice->is_object() ? notice : nullptr;
}

std::int64_t whole_field(const Json& object, const char* key) {
  const Json* value = core::json_field(object, key);
  // Missing and unreadable values both become 0, which the callers treat as no known time or as a
  // round other than the first.
  return value == nullptr ? 0 : json_to_int(*value).value_or(0);
}

std::string group_name(const std::string& group_id) {
  const auto& groups = state().GROUPS;
  auto found = groups.find(group_id);
  // A blank name falls back to the id; a name with text is returned untrimmed.
  if (found == groups.end() || core::trim_text(found->second.name).empty()) return group_id;
  return found->second.name;
}

bool first_round_begun(const std::string& group_id, std::string_view lift_type) {
  return meet_facts()->first_round_begun(group_id, lift_type);
}

bool segment_completed(const std::string& group_id, std::string_view lift_type) {
  return meet_facts()->segment_completed(group_id, lift_type);
}

// The position of the current stage in the meet order (nullopt when absent).
std::optional<std::size_t> current_stage_position(const MeetFacts& facts) {
  const auto& s = state();
  return facts.meet_position(s.ACTIVE_GROUP_ID.value_or(""), s.CURRENT_LIFT_TYPE.value_or(""));
}

// The window, moved out, with its verdict.
Json closed(Json& window, const char* reason) {
  // The verdict is written before the object is moved out, so the caller's window must not be used
  // after this call; callers return the result at once.
  window["allowed"] = false;
  window["reason"] = reason;
  return std::move(window);
}

Json allowed(Json& window, const char* reason) {
  window["allowed"] = true;
  window["reason"] = reason;
  return std::move(window);
}

}  // namespace

// Starts from a closed window and lets the first matching rule decide: the lifter first, then the
// single group, the phase, the progress of the round, a speaker's notice, the group ahead and last
// the clock. The order matters, because an earlier rule overrides later ones and supplies the
// reason shown to the user.
Json opening_attempt_change_window(const core::Competitor& competitor, std::string_view lift_type) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  const auto& s = state();
  const auto facts = meet_facts();
  const std::int64_t now = whole_unix_now();
  const std::string phase = normalized_competition_phase();
  const auto lift = core::lift_from_key(std::string(lift_type));
  // An unknown lift key gets opener 0 and is therefore refused below together with a missing
  // opener.
  const double opener = lift ? get_attempt_weight(competitor, *lift, 1) : 0.0;
  const bool used = opener_change_used(competitor.id, lift_type);
  Json window = Json::object();
  window.get_ref<Json::object_t&>().reserve(9);
  window["lift_type"] = std::string(lift_type);
  window["weight"] = opener;
  window["allowed"] = false;
  window["changes_used"] = used ? 1 : 0;
  window["group_id"] = nullptr;
  window["reason"] = "";
  window["end_ts"] = nullptr;
  window["attempts_remaining"] = nullptr;

  if (used) return closed(window, "Tämän lajin yksi aloituspainon muutos on jo käytetty.");
  // Written as a negation so that a NaN weight is refused too.
  if (competitor.withdrawn || competitor.is_absent || !(opener > 0)) {
    return closed(window, "Nostaja ei ole mukana lajissa tai aloituspaino puuttuu.");
  }
  std::vector<std::string> groups;
  if (const std::vector<std::string>* listing = facts->groups_listing(competitor.id)) {
    for (const auto& gid : *listing) {
      // The group is added once for each time it stands in this lift's order. A lifter listed in A
      // and B, where only B performs the lift, ends with one entry and passes; a single group
      // standing there twice gives two and is refused.
      for (std::size_t n = facts->times_in_lift(lift_type, gid); n > 0; --n) groups.push_back(gid);
    }
  }
  if (groups.size() != 1) return closed(window, "Nostajalle on ensin vahvistettava yksi nostoryhmä.");
  const std::string target = groups.front();
  window["group_id"] = target;
  if (phase != "break" && phase != "setup" && phase != "weigh_in" && phase != "competition_live") {
    return closed(window, "Kilpailun vaihe ei salli aloituspainojen muutoksia.");
  }
  if (facts->segment_completed(target, lift_type)) return closed(window, "Ryhmän osalaji on jo päättynyt.");
  if (facts->first_round_begun(target, lift_type)) return closed(window, kStartedRound);
  const auto current = current_stage_position(*facts);
  const auto target_position = facts->meet_position(target, lift_type);
  // In a live meet a segment at or before the current one counts as started even without a light
  // or a called attempt. With the current stage at position 4, targets 3 and 4 close and 5 goes
  // on. If either position is unknown, the later rules decide.
  if (phase == "competition_live" && current && target_position && *target_position <= *current) {
    return closed(window, kStartedRound);
  }
  // Once a notice exists it alone decides, and the ordinary rules below are not reached. With
  // end_ts 1000 a change passes at 999 and is refused at 1000.
  if (const Json* notice = notice_for(target, lift_type)) {
    const std::int64_t end = whole_field(*notice, "end_ts");
    window["end_ts"] = end;
    return now < end ? allowed(window, "Kuuluttajan erillinen muutosilmoitus: yksi minuutti.")
                     : closed(window, "Kuuluttajan minuutin muutosikkuna on sulkeutunut.");
  }
  // A group with another ahead of it in the lift is limited by that group's attempts, not by the
  // clock, so end_ts stays null on this path.
  if (const auto previous = facts->previous_group_for_lift(target, lift_type)) {
    if (facts->segment_completed(*previous, lift_type)) {
      return closed(window, "Edellisen ryhmän viimeiset kolme yritystä on jo aloitettu.");
    }
    // Attempts are counted only while the group ahead is in its third round on the platform: 4
    // left still allows the change, 3 closes it. Before that round the window is open without a
    // count.
    if (phase == "competition_live" && s.ACTIVE_GROUP_ID.value_or("") == *previous &&
        s.CURRENT_LIFT_TYPE.value_or("") == lift_type && s.CURRENT_ATTEMPT == 3) {
      const std::size_t remaining = sorted_open_lifters_for_stage(*previous, lift_type, 3).size();
      window["attempts_remaining"] = remaining;
      if (remaining <= kLockAttempts) return closed(window, "Edellisellä ryhmällä on enintään kolme yritystä jäljellä.");
    }
    return allowed(window, "Yksi muutos ennen edellisen ryhmän kolmea viimeistä yritystä.");
  }

  // From here the target is first in its lift, so the limit is a time. A start of 0 means that no
  // start is known yet.
  std::int64_t start = 0;
  const Json brk = phase == "break" ? normalized_break_context() : Json(nullptr);
  const auto& sequence = facts->lift_sequence();
  if (phase == "break" && core::json_field_text(brk, "next_group_id") == target &&
      core::json_field_text(brk, "next_lift_type") == lift_type) {
    // A break leading to this group's second or third round comes too late for an opener.
    if (whole_field(brk, "next_attempt") != 1) return closed(window, "Ensimmäinen kierros on jo ohitettu.");
    start = whole_field(brk, "ends_at");
  } else if (!sequence.empty() && sequence.front() == lift_type) {
    // The meet's own start time is used only for the first lift of the sequence, since only that
    // lift begins with the meet.
    start = whole_field(s.COMPETITION_INFO, "start_time");
  } else {
    const char* later_lift = "Yksi muutos viimeistään kolme minuuttia ennen osalajin ensimmäisen ryhmän alkua.";
    const std::int64_t meet_start = whole_field(s.COMPETITION_INFO, "start_time");
    // The first group of a later lift has no start time until a break leads to it. Until then the
    // change is allowed without end_ts, either before the meet's start or while the segment lies
    // ahead of the current stage. If neither holds, start stays 0 and the next check closes the
    // window.
    if ((phase == "setup" || phase == "weigh_in") && meet_start > now) return allowed(window, later_lift);
    if (current && target_position && *target_position > *current) return allowed(window, later_lift);
  }
  if (start == 0) return closed(window, "Osalajin alkamisaika on ensin vahvistettava sihteeriltä.");
  // A start at 10000 gives an end at 9820: a change at 9819 passes and one at 9820 is refused.
  const std::int64_t end = start - kOpenerLockSeconds;
  window["end_ts"] = end;
  return now < end ? allowed(window, "Yksi muutos viimeistään kolme minuuttia ennen aloitusta.")
                   : closed(window, "Aloituspainojen kolmen minuutin määräaika on päättynyt.");
}

// Asks the window again at the moment of the change, then checks the weight, and throws before
// anything is written if either refuses. A true result means that the state in memory has changed;
// saving it is left to the caller.
bool apply_opening_attempt_change(core::Competitor& competitor, std::string_view lift_type, double weight,
                                  std::string_view source) {
  const Json window = opening_attempt_change_window(competitor, lift_type);
  if (!window["allowed"].get<bool>()) throw AttemptChangeRefused(window["reason"].get<std::string>());
  if (auto refusal = validate_ipf_attempt_increment(competitor, lift_type, weight)) throw AttemptChangeRefused(*refusal);
  // The dereference depends on the window check above, which has already refused an unknown lift
  // for its opener of 0.
  const core::Lift lift = *core::lift_from_key(std::string(lift_type));
  const double previous = get_attempt_weight(competitor, lift, 1);
  // Returning before the record is written means that sending the same weight again does not use
  // up the lifter's one change.
  if (std::fabs(previous - weight) <= ATTEMPT_WEIGHT_TOLERANCE) return false;
  competitor.set_attempt_weight(lift, 1, weight);
  // The opener is held twice, as the first attempt's weight and as the lift's start field, so both
  // are set together.
  switch (lift) {
    case core::Lift::squat: competitor.squat_start = core::Number(weight); break;
    case core::Lift::bench: competitor.bench_start = core::Number(weight); break;
    case core::Lift::deadlift: competitor.deadlift_start = core::Number(weight); break;
  }
  Json change = Json::object();
  change["from_weight"] = previous;
  change["weight"] = weight;
  change["source"] = std::string(source);
  change["at"] = util::current_iso_timestamp();
  // This entry is what closes the window for the lifter and lift from now on.
  writable_flow_map("opening_attempt_changes")[key_of(competitor.id, lift_type)] = change;
  return true;
}

// Describes the lock for a whole group, so used changes and speaker's notices play no part. A live
// meet is measured by the open third attempts of the group on the platform; a break, setup or
// weigh-in finds the target group and its start first and then mostly goes by the clock.
Json build_opening_attempt_window_payload() {
  const auto& s = state();
  const std::int64_t now = whole_unix_now();
  const std::string phase = normalized_competition_phase();
  Json inactive = Json::object();
  inactive["visible"] = false;
  inactive["status"] = "inactive";

  std::string target;
  std::string lift_type;
  std::int64_t start = 0;
  if (phase == "competition_live") {
    // An attempt number out of range is pulled to the nearest round, so 0 reads as 1 and 4 as 3.
    const int round = std::clamp(s.CURRENT_ATTEMPT, 1, 3);
    const std::string current_group = s.ACTIVE_GROUP_ID.value_or("");
    lift_type = s.CURRENT_LIFT_TYPE.value_or("");
    const auto next = next_group_for_lift(current_group, lift_type);
    if (!next || round < 3) return inactive;
    const std::size_t remaining = sorted_open_lifters_for_stage(current_group, lift_type, 3).size();
    Json status = Json::object();
    // 6 left is open and hidden, 5 and 4 a visible warning, 3 or fewer locked.
    const char* kind = remaining > kWarningAttempts ? "open" : remaining > kLockAttempts ? "warning" : "locked";
    status["visible"] = remaining <= kWarningAttempts;
    status["status"] = kind;
    status["deadline_kind"] = "attempts";
    status["target_group_id"] = *next;
    status["target_group_name"] = group_name(*next);
    status["lift_type"] = lift_type;
    status["attempts_remaining"] = remaining;
    if (remaining <= kWarningAttempts) {
      status["warning_threshold_attempts"] = kWarningAttempts;
      status["lock_threshold_attempts"] = kLockAttempts;
      const bool locked = remaining <= kLockAttempts;
      status["label"] = locked ? "Aloituspainot lukittu" : "Aloituspainojen muutos";
      status["detail"] = locked ? "Seuraavan ryhmän aloituspainoja ei enää saa muuttaa."
                                : "Ennakkovaroitus: seuraavan ryhmän aloituspainojen muutosikkuna sulkeutuu pian.";
    }
    return status;
  }
  if (phase == "break") {
    const Json brk = normalized_break_context();
    if (whole_field(brk, "next_attempt") != 1) return inactive;
    target = core::json_field_text(brk, "next_group_id");
    lift_type = core::json_field_text(brk, "next_lift_type");
    start = whole_field(brk, "ends_at");
  } else if (phase == "setup" || phase == "weigh_in") {
    const auto sequence = competition_lift_sequence();
    if (sequence.empty()) return inactive;
    lift_type = sequence.front();
    // With no group for the lift the target stays empty, which the check below turns into the
    // inactive status.
    target = first_group_for_lift(lift_type).value_or("");
    start = whole_field(s.COMPETITION_INFO, "start_time");
  } else {
    return inactive;
  }
  if (target.empty() || !s.GROUPS.contains(target) || !core::lift_from_key(lift_type)) return inactive;

  // Both an unknown and a passed start give 0 here; the later test of `start` itself tells them
  // apart.
  const std::int64_t to_start = start > 0 ? std::max<std::int64_t>(0, start - now) : 0;
  // A target with a group ahead of it is not measured by the clock. It is reported as locked with
  // no attempts left, and shown only in a break.
  if (previous_group_for_lift(target, lift_type)) {
    Json status = Json::object();
    status["visible"] = phase == "break";
    status["status"] = "locked";
    status["deadline_kind"] = "attempts";
    status["target_group_id"] = target;
    status["target_group_name"] = group_name(target);
    status["lift_type"] = lift_type;
    status["attempts_remaining"] = 0;
    status["remaining_seconds_to_start"] = to_start;
    status["label"] = "Aloituspainot lukittu";
    status["detail"] = "Seuraavan ryhmän aloituspainojen muutosikkuna on suljettu.";
    return status;
  }
  Json status = Json::object();
  // Without a start there is no deadline to show, so the status is open but hidden.
  if (start <= 0) {
    status["visible"] = false;
    status["status"] = "open";
    return status;
  }
  if (to_start <= 0) {
    status["visible"] = false;
    status["status"] = "locked";
    return status;
  }
  // 301 seconds before the start is open and hidden, 240 is a warning with 60 left to the lock,
  // and 180 is locked with 0 left. This matches the window, which closes at the same second.
  const std::int64_t to_lock = std::max<std::int64_t>(0, to_start - kOpenerLockSeconds);
  const bool locked = to_start <= kOpenerLockSeconds;
  status["visible"] = to_start <= kOpenerWarningSeconds;
  status["status"] = locked ? "locked" : to_start <= kOpenerWarningSeconds ? "warning" : "open";
  status["deadline_kind"] = "time";
  status["target_group_id"] = target;
  status["target_group_name"] = group_name(target);
  status["lift_type"] = lift_type;
  status["start_ts"] = start;
  status["remaining_seconds_to_start"] = to_start;
  status["remaining_seconds_to_lock"] = to_lock;
  status["warning_threshold_seconds"] = kOpenerWarningSeconds;
  status["lock_threshold_seconds"] = kOpenerLockSeconds;
  status["label"] = locked ? "Aloituspainot lukittu" : "Aloituspainojen muutos";
  status["detail"] = locked ? "3 minuuttia ryhmän alkuun: aloituspainoja ei enää saa muuttaa."
                            : "5 minuutin ennakkovaroitus: aloituspainoja voi vielä muuttaa.";
  return status;
}

namespace {

using routes::given;
using routes::optional_body;
using routes::refuse;

// Gives a group a separate minute after its ordinary window has closed. The request must carry a
// confirmation and a reason, the group must not have started the lift, and no notice may exist for
// the pair.
web::Response opening_attempt_notice(web::Request& request) {
  const Json body = optional_body(request);
  const std::string group_id = routes::body_text(body, "group_id");
  const std::string lift_type = routes::body_text(body, "lift_type");
  const std::string reason = routes::trimmed_text(body, "reason");
  const Json* confirm = given(body, "confirm_missing_notice");
  // Only the JSON value true confirms; a text "true" or the number 1 does not.
  const bool confirmed = confirm != nullptr && confirm->is_boolean() && confirm->get<bool>();
  if (!confirmed || util::utf8_length(reason) < 10) {
    refuse(400, "Vahvista puuttunut kuulutus ja kirjaa perustelu (vähintään 10 merkkiä).");
  }
  const auto sequence = competition_lift_sequence();
  // The lift must belong to both the competition and this group. The group's existence is settled
  // here too, which the later `at` depends on.
  if (!state().GROUPS.contains(group_id) || std::find(sequence.begin(), sequence.end(), lift_type) == sequence.end() ||
      !group_supports_lift(group_id, lift_type)) {
    refuse(400, "Virheellinen ryhmä tai laji.");
  }
  // An expired notice also blocks, which holds each group and lift to one minute.
  if (notice_for(group_id, lift_type) != nullptr) {
    refuse(409, "Ryhmän erillinen kuulutus on jo käytetty. Minuuttia ei voi aloittaa uudelleen.");
  }
  const auto& s = state();
  const std::string phase = normalized_competition_phase();
  // Being the current group and lift is enough to count as started, even before a first light or
  // call.
  const bool started = segment_completed(group_id, lift_type) ||
                       (phase == "competition_live" && s.ACTIVE_GROUP_ID.value_or("") == group_id &&
                        s.CURRENT_LIFT_TYPE.value_or("") == lift_type) ||
                       first_round_begun(group_id, lift_type);
  if (started || (phase != "break" && phase != "setup" && phase != "weigh_in" && phase != "competition_live")) {
    refuse(409, "Jo alkanutta kierrosta ei voi avata aloituspainojen muutoksille.");
  }
  for (const auto& member : s.GROUPS.at(group_id).competitors) {
    auto competitor = s.COMPETITORS.find(core::trim_text(member));
    if (competitor == s.COMPETITORS.end()) continue;
    // One member whose ordinary window is open blocks the notice. This must run before the notice
    // is stored, because the window would otherwise read the new notice. Ids without a competitor
    // record are skipped.
    if (opening_attempt_change_window(competitor->second, lift_type)["allowed"].get<bool>()) {
      refuse(409, "Tavallinen aloituspainojen muutosikkuna on vielä avoinna.");
    }
  }

  Json notice = Json::object();
  // Stored as an absolute time, so 1000 gives 1060 and the window needs no running timer. The used
  // changes are left alone, so a lifter who has spent the one change stays refused.
  notice["end_ts"] = whole_unix_now() + kNoticeSeconds;
  notice["reason"] = reason;
  notice["actor"] = core::trim_text(request.session.get_string("username"));
  notice["at"] = util::current_iso_timestamp();
  writable_flow_map("opening_attempt_notices")[key_of(group_id, lift_type)] = notice;
  // The notice is in the state before saving, and the event goes out after that, so its payload is
  // built from a flow that already holds the notice.
  core::save_state();
  emit_socket_event("competition_flow_updated", build_competition_flow_payload());

  Json answer = Json::object();
  answer["message"] = "Kuuluta nyt: aloituspainon muutokseen on yksi minuutti. Muutoskertoja ei palauteta.";
  // Repeats the stored fields beside the message, so the caller gets the same end_ts that the
  // window will use.
  for (auto it = notice.begin(); it != notice.end(); ++it) answer[it.key()] = it.value();
  return web::Response::json(answer);
}

}  // namespace

void register_opening_attempt_routes(core::Engine& engine) {
  engine.app().route("POST", "/api/opening_attempt_notice",
                     core::login_required(opening_attempt_notice, {"secretary", "speaker"}),
                     web::RouteOptions{"opening_attempt_notice"});
}

}  // namespace flow
