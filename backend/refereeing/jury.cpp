// The jury phones' votes, the jury's change of a result, the journal record
// and athlete message of a resolution, the web override, and the referees'
// answer to a pending attempt-time expiry.
//
// The jury changes a result in one place only (`_apply_jury_override_internal`):
// every refusal comes before the first write, so a refused change leaves the
// row, the mark and the reviews as they were.
#include "refereeing/jury.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/access/companion_roles.hpp"
#include "core/devices/companion_relay.hpp"
#include "core/engine/engine.hpp"
#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/model/judges.hpp"
#include "core/model/skip_flags.hpp"
#include "core/model/state.hpp"
#include "core/model/values.hpp"
#include "core/pipeline/push.hpp"
#include "core/store/event_journal.hpp"
#include "core/store/state_file.hpp"
#include "core/view/competitor_view.hpp"
#include "flow/attempt_clock.hpp"
#include "flow/declarations.hpp"
#include "flow/flow_services.hpp"
#include "refereeing/companion_officials.hpp"
#include "refereeing/refereeing_support.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace refereeing {
namespace {

using core::Competitor;
using core::DecisionRow;
using core::state;

constexpr const char* kBadJuryDecision = "Virheellinen jury-paatos.";

// Names the competition by its state file, with state.json when none is set. The journal event and
// the athlete's message both take their competition id from here, so the two agree.
std::string devices_competition_id() {
  std::string name = text_of(state().COMPETITION_INFO, "state_filename");
  return core::normalize_json_filename(name.empty() ? "state.json" : name, "state.json");
}

// Results are "good" or "no_lift", whereas the lights of a decision row are "good" or "red";
// _apply_jury_override_internal translates between them.
bool is_jury_result(const std::string& value) { return value == "good" || value == "no_lift"; }

// The weight in the shortest general notation with at most six significant digits.
std::string weight_text(double weight) {
  char buffer[32];
  // 82.5 gives "82.5" and 100.0 gives "100", without trailing zeros.
  std::snprintf(buffer, sizeof buffer, "%.6g", weight);
  return buffer;
}

// A subject that is not a whole number, or a judge who is no longer in the register, gives an
// empty name rather than an error.
std::string judge_name_of_subject(const std::string& subject) {
  const auto id = whole_number(Json(subject));
  if (!id) return "";
  auto found = state().JUDGES.find(*id);
  return found == state().JUDGES.end() ? "" : found->second.name;
}

// Each text with white space collapsed and cut, empty ones and repeats dropped.
Json clean_reasons(const std::vector<std::string>& given, std::size_t max_chars) {
  Json out = Json::array();
  std::vector<std::string> seen;
  for (const std::string& raw : given) {
    std::string reason = util::cut_chars(util::collapse_whitespace(raw), max_chars);
    // The cut can end just behind a space, so the text is collapsed again; otherwise two reasons
    // differing only in that space would both be kept.
    reason = util::collapse_whitespace(reason);
    if (reason.empty() || std::find(seen.begin(), seen.end(), reason) != seen.end()) continue;
    seen.push_back(reason);
    out.push_back(reason);
  }
  return out;
}

// Expects texts only, as clean_reasons returns them; get<std::string> throws on any other type.
// Two reasons "a" and "b" give "a / b".
std::string joined(const Json& reasons) {
  std::string out;
  for (const Json& reason : reasons) {
    if (!out.empty()) out += " / ";
    out += reason.get<std::string>();
  }
  return out;
}

// The active members' vote records, in active order (a member without one is left out).
std::vector<std::pair<std::string, Json>> active_votes(const Json& review, const std::vector<std::string>& active) {
  std::vector<std::pair<std::string, Json>> out;
  const Json* votes = member(review, "votes");
  if (votes == nullptr || !votes->is_object()) return out;
  // Going by the active list leaves out votes of devices that are paused or in reserve. The
  // callers compare the length of the result with that list to see whether everyone has voted.
  for (const std::string& id : active) {
    auto it = votes->find(id);
    if (it != votes->end() && it->is_object()) out.emplace_back(id, *it);
  }
  return out;
}

// "ok" means that the evaluation ran, not that the review was decided: "partial", "not_unanimous"
// and "no_quorum" carry it as well. Callers have to read "status".
Json evaluation(const char* status, std::size_t received, std::size_t expected) {
  return Json{{"ok", true}, {"status", status}, {"received", received}, {"expected", expected}};
}

// Refusals of the jury functions travel as a value, not as an exception. Callers must test "ok";
// the web handler turns a false one into a 400.
Json refusal(const std::string& message) { return Json{{"ok", false}, {"error", message}}; }

// A text field of a request body: missing or null gives "", text is
// trimmed, any other type is refused.
std::string text_field(const Json& body, const char* key) {
  const Json* value = member(body, key);
  if (value == nullptr) return "";
  if (!value->is_string()) throw web::DomainError(400, "Virheellinen JSON.");
  return core::trim_text(value->get<std::string>());
}

// Collects the ids first, so that the caller can evaluate the reviews, which changes them, without
// walking the map meanwhile.
std::vector<std::string> pending_review_ids() {
  std::vector<std::string> ids;
  for (const auto& [id, review] : state().COMPANION_JURY_REVIEWS) {
    if (text_of(review, "status") == "pending") ids.push_back(id);
  }
  return ids;
}

}  // namespace

// ---- the active jury --------------------------------------------------------------------------

int _configured_jury_size() {
  const Json* given = member(state().COMPETITION_INFO, "jury_size");
  const auto size = given != nullptr ? whole_number(*given) : std::nullopt;
  // Only 2 and 3 are accepted. A missing or other value, say 5, counts as 3.
  return size && (*size == 2 || *size == 3) ? static_cast<int>(*size) : 3;
}

// The active jury is the first two or three unpaused jury devices by pairing time. Later ones are
// in reserve: when an active member pauses, the next in line moves up on the following call, as
// nothing about the line-up is stored.
std::vector<std::string> _active_jury_device_ids() {
  std::lock_guard lock(core::STATE_IO_LOCK);
  const Json entries = core::companion_current_device_entries();
  std::vector<std::pair<std::string, std::string>> members;  // (paired_at, device id)
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    const Json& entry = it.value();
    if (!core::companion_device_has_role(entry, "jury")) continue;
    const Json* paused = member(entry, "jury_paused");
    if (paused != nullptr && core::value_truthy(*paused)) continue;
    members.emplace_back(text_of(entry, "paired_at"), it.key());
  }
  // Orders by pairing time, compared as text, and then by device id, so that equal times still
  // give the same jury on each call.
  std::sort(members.begin(), members.end());
  const std::size_t size = static_cast<std::size_t>(_configured_jury_size());
  std::vector<std::string> out;
  for (std::size_t i = 0; i < members.size() && i < size; ++i) out.push_back(members[i].second);
  return out;
}

Json _jury_status_payload(const std::string& device_id) {
  // _active_jury_device_ids takes the same lock again on this thread, so STATE_IO_LOCK has to
  // remain a recursive mutex. Many functions below nest in this way.
  std::lock_guard lock(core::STATE_IO_LOCK);
  const int configured = _configured_jury_size();
  const std::vector<std::string> active = _active_jury_device_ids();
  const Json entries = core::companion_current_device_entries();
  bool paused = false;
  if (auto it = entries.find(device_id); it != entries.end()) {
    const Json* flag = member(*it, "jury_paused");
    paused = flag != nullptr && core::value_truthy(*flag);
  }
  const std::size_t count = active.size();
  Json out = Json::object();
  out["configured_size"] = configured;
  out["active_count"] = count;
  // With no or one active member two are still required; with three active all three are, since a
  // decision needs every active member.
  out["required_count"] = count >= 2 ? count : 2;
  out["quorum"] = count >= 2;
  out["paused"] = paused;
  out["device_active"] = std::find(active.begin(), active.end(), device_id) != active.end();
  // True when three are configured but just two are active; those two may still decide.
  out["exceptional_two_member_jury"] = configured == 3 && count == 2;
  return out;
}

// Builds the view of a review for one device. Until every active member has voted, the others'
// decisions are blank and only the fact that they voted is shown, so nobody can follow another's
// vote.
Json _public_jury_review(const Json& review, const std::string& device_id) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  const std::vector<std::string> active = _active_jury_device_ids();
  const auto votes = active_votes(review, active);
  // Two votes from three active members are not enough, and neither is a single member's vote,
  // because the jury needs at least two.
  const bool all_submitted = active.size() >= 2 && votes.size() == active.size();
  Json own = Json::object();
  // Read from the stored votes and not from the active ones, so a device that has dropped out of
  // the line-up still sees what it voted.
  if (const Json* stored = member(review, "votes"); stored != nullptr && stored->is_object()) {
    if (auto it = stored->find(device_id); it != stored->end() && it->is_object()) own = *it;
  }
  Json out = Json::object();
  for (const char* key : {"id", "competitor_id", "competitor_name", "lift_type", "attempt", "weight",
                          "original_result", "status"}) {
    out[key] = review.value(key, Json(nullptr));
  }
  out["submitted_count"] = votes.size();
  out["required_count"] = active.size() >= 2 ? active.size() : 2;
  out["quorum"] = active.size() >= 2;
  out["own_vote"] = text_of(own, "decision");
  out["own_reason"] = text_of(own, "reason");
  out["votes_revealed"] = all_submitted;
  Json shown = Json::array();
  for (const std::string& id : active) {
    const auto vote = std::find_if(votes.begin(), votes.end(), [&](const auto& v) { return v.first == id; });
    const bool mine = id == device_id;
    const bool submitted = vote != votes.end();
    Json item = Json::object();
    // Another member's device id is withheld even after the votes are revealed.
    item["device_id"] = mine ? id : "";
    item["submitted"] = submitted;
    // For another member's vote that is still hidden, "submitted" is true while the decision stays
    // empty.
    item["decision"] = submitted && (mine || all_submitted) ? text_of(vote->second, "decision") : "";
    shown.push_back(std::move(item));
  }
  out["votes"] = std::move(shown);
  out["final_result"] = review.value("final_result", Json(nullptr));
  // Withheld until the review is resolved.
  out["rationale"] = text_of(review, "status") == "resolved" ? text_of(review, "rationale") : "";
  return out;
}

Json _pending_jury_review() {
  std::lock_guard lock(core::STATE_IO_LOCK);
  const Json* newest = nullptr;
  for (const auto& [id, review] : state().COMPANION_JURY_REVIEWS) {
    if (text_of(review, "status") != "pending") continue;
    // Timestamps are compared as text, and the strict comparison keeps the first review found when
    // two are equal.
    if (newest == nullptr || text_of(review, "created_at") > text_of(*newest, "created_at")) newest = &review;
  }
  return newest != nullptr ? *newest : Json(nullptr);
}

// ---- votes and their evaluation ---------------------------------------------------------------

Json _apply_jury_vote_internal(const std::string& device_id, const std::string& review_id,
                               const std::string& decision_in, const std::string& reason) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  auto& s = state();
  const Json entries = core::companion_current_device_entries();
  auto entry = entries.find(device_id);
  if (device_id.empty() || entry == entries.end() || !core::companion_device_has_role(*entry, "jury")) {
    return refusal("Laitetta ei ole valtuutettu juryjasenelle.");
  }
  const Json* paused = member(*entry, "jury_paused");
  if (paused != nullptr && core::value_truthy(*paused)) {
    return refusal("Juryrooli on tauotettu. Palaa juryyn ennen paatosta.");
  }
  const std::vector<std::string> active = _active_jury_device_ids();
  // A jury phone in reserve has the role and is not paused, but may not vote as long as the places
  // are filled.
  if (std::find(active.begin(), active.end(), device_id) == active.end()) {
    return refusal("Laite ei kuulu tamanhetkiseen aktiiviseen jurykokoonpanoon.");
  }
  if (active.size() < 2) return refusal("Juryn paatokseen tarvitaan vahintaan kaksi aktiivista jasenta.");
  const std::string id = core::trim_text(review_id);
  auto review = s.COMPANION_JURY_REVIEWS.find(id);
  // A resolved review takes no more votes, so a late phone cannot reopen a decision.
  if (id.empty() || review == s.COMPANION_JURY_REVIEWS.end() || text_of(review->second, "status") != "pending") {
    return refusal("Aktiivista jurykasittelya ei loytynyt.");
  }
  const std::string decision = core::trim_text(decision_in);
  if (!is_jury_result(decision)) return refusal(kBadJuryDecision);

  const std::string subject = core::companion_role_subject_id(*entry, "jury");
  Json vote = Json::object();
  vote["decision"] = decision;
  vote["reason"] = util::cut_chars(core::trim_text(reason), 300);
  vote["subject_id"] = subject;
  // The name is stored with the vote, so renaming or deleting the judge later does not alter what
  // was recorded.
  vote["subject_name"] = judge_name_of_subject(subject);
  vote["submitted_at"] = util::current_iso_timestamp();
  Json& stored = review.value();
  // Operator [] adds a missing key as null, so a review without votes gets an empty object here
  // before the first one is entered.
  if (!stored["votes"].is_object()) stored["votes"] = Json::object();
  // Keyed by device: voting again replaces the earlier vote. That is how a split jury can still
  // reach agreement.
  stored["votes"][device_id] = std::move(vote);
  // Saved before the evaluation, which returns without saving while votes are missing or differ.
  core::save_state();

  Json outcome = _evaluate_jury_review(id);
  // Sent whatever the outcome. If the evaluation was refused it holds no status or counts, and
  // these fields go out as null.
  core::emit_socket_event("companion_jury_review_updated",
                          Json{{"review_id", id},
                               {"status", outcome.value("status", Json(nullptr))},
                               {"received", outcome.value("received", Json(nullptr))},
                               {"expected", outcome.value("expected", Json(nullptr))}});
  core::queue_companion_state_changed("jury_vote_updated", core::companion_target_device_ids("jury"));
  return outcome;
}

// Resolves a review once all active members have given the same decision, and otherwise reports
// how far it is. The status of the review is not tested here, so callers must pass pending
// reviews, as the vote and the pause do.
Json _evaluate_jury_review(const std::string& review_id) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  auto& reviews = state().COMPANION_JURY_REVIEWS;
  if (reviews.find(review_id) == reviews.end()) return refusal("Aktiivista jurykasittelya ei loytynyt.");
  const std::vector<std::string> active = _active_jury_device_ids();
  if (active.size() < 2) return evaluation("no_quorum", 0, 2);
  // A copy, so the values read below stay the same while the override works on the shared state.
  const Json review = reviews.at(review_id);
  const auto votes = active_votes(review, active);
  if (votes.size() < active.size()) return evaluation("partial", votes.size(), active.size());
  // There is a first vote: at this point the votes are as many as the active members, and those
  // are at least two.
  const std::string common = text_of(votes.front().second, "decision");
  for (const auto& [id, vote] : votes) {
    // Good, good and no_lift end here with 3 of 3 received. The review stays pending until a
    // member votes again.
    if (text_of(vote, "decision") != common) return evaluation("not_unanimous", votes.size(), active.size());
  }
  if (!is_jury_result(common)) return refusal(kBadJuryDecision);

  std::vector<std::string> given;
  for (const auto& [id, vote] : votes) given.push_back(text_of(vote, "reason"));
  const Json reasons = clean_reasons(given, 600);
  const bool changed = common != text_of(review, "original_result");
  // A jury that confirms the referees leaves the lights untouched: an original 2-1 good lift stays
  // 2-1, and only the review and the journal record the decision.
  if (changed) {
    Json extra = Json{{"forced", true},
                      {"jury_unanimous", true},
                      {"jury_member_count", active.size()},
                      {"jury_reasons", reasons}};
    const Json* attempt = member(review, "attempt");
    // A missing or unusable attempt becomes 0, which the override refuses as outside 1 to 3.
    const int number = attempt != nullptr ? static_cast<int>(whole_number(*attempt).value_or(0)) : 0;
    Json applied = _apply_jury_override_internal(text_of(review, "competitor_id"), text_of(review, "lift_type"),
                                                 number, common, true, &extra);
    // Leaves before the review is marked, so a refused change keeps it pending.
    if (!applied.value("ok", false)) return applied;
  }

  Json& stored = reviews[review_id];
  stored["status"] = "resolved";
  stored["resolved_at"] = util::current_iso_timestamp();
  stored["final_result"] = common;
  stored["changed"] = changed;
  Json device_ids = Json::array();
  for (const std::string& id : active) device_ids.push_back(id);
  // Stores who made up the jury at this moment, since the line-up is worked out anew on each call
  // and may differ later.
  stored["resolved_device_ids"] = device_ids;
  stored["member_count"] = active.size();
  stored["reasons"] = reasons;
  stored["rationale"] = joined(reasons);
  // Writes the event id into the stored review, so it has to come before the save that follows.
  const Json event = record_jury_resolution_event(stored, "companion_jury");
  core::save_state();

  core::emit_socket_event("companion_jury_review_updated", Json{{"review_id", review_id},
                                                                {"status", "resolved"},
                                                                {"final_result", common},
                                                                {"member_count", active.size()}});
  const auto officials = core::companion_target_device_ids("officials");
  core::queue_companion_event("jury_review_resolved",
                              Json{{"reviewId", review_id}, {"finalResult", common}, {"changed", changed}}, officials);
  core::queue_companion_state_changed("jury_review_resolved", officials);
  return Json{{"ok", true},
              {"status", "resolved"},
              {"result", common},
              {"changed", changed},
              {"event_id", event.value("id", Json(""))},
              {"received", active.size()},
              {"expected", active.size()}};
}

// ---- the change of a result -------------------------------------------------------------------

Json _apply_jury_override_internal(const std::string& competitor_id, const std::string& lift_type, int attempt,
                                   const std::string& result, bool unanimous, const Json* extra) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  auto& s = state();
  if (!is_jury_result(result)) return refusal(kBadJuryDecision);
  auto found = s.COMPETITORS.find(competitor_id);
  if (competitor_id.empty() || found == s.COMPETITORS.end()) return refusal("Kilpailijaa ei loytynyt.");
  const auto lift = core::lift_from_key(lift_type);
  if (!lift) return refusal("Virheellinen nostotyyppi.");
  if (attempt < 1 || attempt > 3) return refusal("Attempt-numero oltava 1-3.");
  Competitor& competitor = found.value();
  core::_ensure_decision_rows(competitor, *lift);
  DecisionRow& row = competitor.decision_row(*lift, attempt);
  // The jury acts on a finished verdict; with a light still missing, the count of good lights
  // below would mean nothing.
  if (!core::decision_row_complete(row)) return refusal("Kaikkien kolmen tuomarin paatosta ei ole viela annettu.");
  if (!unanimous) {
    return refusal("Aktiivisen 2- tai 3-jasenisen juryn on oltava yksimielinen muuttaakseen 2-1-tuomion.");
  }
  const int goods = good_count(row);
  // Just one or two good lights can be changed. As a change leaves three equal lights, a second
  // override of the same attempt is refused here too.
  if (goods == 0 || goods == 3) return refusal("Jury voi muuttaa vain 2-1-tilanteita, ei yksimielisia 3-0-tuomioita.");

  // With 0 and 3 ruled out, two good lights mean a good lift and one means no lift.
  const std::string previous = goods >= 2 ? "good" : "no_lift";
  const std::string light = result == "good" ? "good" : "red";
  row = DecisionRow{light, light, light};
  core::_clear_attempt_skip(competitor, lift_type, attempt);
  // The mark keeps the jury's result next to the row, which no longer shows that it was 2-1.
  // Attempts count from 1 and the array from 0, so attempt 2 is stored at index 1.
  competitor.jury_marks[core::lift_index(*lift)][attempt - 1] = result;
  const double weight = flow::get_attempt_weight(competitor, *lift, attempt);
  // Only a real reversal affects the next attempt. Upholding the majority turns 2-1 into 3-0 and
  // leaves the later weights alone.
  if (previous != result) {
    flow::reconcile_next_attempt_after_result_change(competitor, *lift, attempt, previous, result, weight);
  }

  core::save_state();
  core::emit_competitors_update();
  // The caller's details go into the broadcast payload; without an object there, a minimal set is
  // sent.
  Json given = extra != nullptr && extra->is_object() ? *extra
                                                      : Json{{"forced", true}, {"jury_unanimous", unanimous}};
  Json payload = build_attempt_result_payload(competitor, lift_type, attempt, result, weight, &given);
  payload["suppress_overlay"] = true;
  core::emit_socket_event("attempt_result_corrected", payload);
  core::queue_companion_state_changed("jury_result_corrected");
  return Json{{"ok", true}};
}

// ---- the journal record and the athlete's message ---------------------------------------------

Json record_jury_resolution_event(Json& review, std::string_view source) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  auto& s = state();
  const std::string known = text_of(review, "event_id");
  if (!known.empty()) {
    // A review already recorded returns its old event, and no second message is sent. If the id is
    // set but the history lacks the event, a new one is recorded.
    for (const Json& event : s.COMPETITION_EVENT_HISTORY) {
      if (text_of(event, "id") == known) return event;
    }
  }
  std::vector<std::string> given;
  if (const Json* list = member(review, "reasons"); list != nullptr && list->is_array()) {
    for (const Json& reason : *list) {
      // Entries that are not text are left out here, because joined would throw on them.
      if (reason.is_string()) given.push_back(reason.get<std::string>());
    }
  }
  const Json reasons = clean_reasons(given, 600);
  std::string rationale = joined(reasons);
  if (rationale.empty()) {
    // Used when the reasons list yields nothing: the review's own rationale, tidied and cut to
    // 1200 characters.
    rationale = util::collapse_whitespace(util::cut_chars(util::collapse_whitespace(text_of(review, "rationale")), 1200));
  }
  const std::string competitor_id = text_of(review, "competitor_id");
  std::string name = text_of(review, "competitor_name");
  // The name held in the review comes first, and the competitor's present name only fills a gap.
  if (name.empty()) {
    if (auto c = s.COMPETITORS.find(competitor_id); c != s.COMPETITORS.end()) {
      name = core::trim_text(c->second.first_name + " " + c->second.last_name);
    }
  }
  const Json* attempt_value = member(review, "attempt");
  const std::int64_t attempt = attempt_value != nullptr ? whole_number(*attempt_value).value_or(0) : 0;
  const Json* weight_value = member(review, "weight");
  double weight = 0.0;
  if (weight_value != nullptr && weight_value->is_number()) weight = weight_value->get<double>();
  // A weight that is missing, not a number or not finite becomes 0, and the message below then
  // mentions no weight.
  if (!std::isfinite(weight)) weight = 0.0;
  const std::string lift_type = text_of(review, "lift_type");
  const std::string final_result = text_of(review, "final_result");

  Json event = Json::object();
  event["id"] = "event-" + core::new_uuid4();
  event["competition_id"] = devices_competition_id();
  event["event_type"] = "jury_resolution";
  event["created_at"] = util::current_iso_timestamp();
  event["source"] = source.empty() ? "jury" : std::string(source);
  event["review_id"] = text_of(review, "id");
  event["competitor_id"] = competitor_id;
  event["competitor_name"] = name;
  event["lift_type"] = lift_type;
  event["attempt"] = attempt;
  event["weight"] = weight;
  event["original_result"] = review.value("original_result", Json(nullptr));
  event["final_result"] = final_result;
  event["changed"] = review.value("changed", Json(false));
  event["member_count"] = review.value("member_count", Json(nullptr));
  event["reasons"] = reasons;
  event["rationale"] = rationale;
  event["visibility"] = "officials";
  const Json stored = core::persist_competition_event(event);
  // The id is read back from the stored event, so the review, the message and its thread refer to
  // what the journal holds.
  const std::string event_id = text_of(stored, "id");
  review["event_id"] = event_id;

  std::string body = "Juryn ratkaisu: nosto ";
  // Anything other than "good" reads as a rejected lift. With attempt 2 at 82.5 kg the text goes
  // on with the phase label, "yritys 2", "82.5 kg" and the reason.
  body += final_result == "good" ? "hyväksyttiin" : "hylättiin";
  body += ". " + flow::discipline_phase_label(lift_type) + ", yritys " + std::to_string(attempt);
  if (weight > 0) body += ", " + weight_text(weight) + " kg";
  body += ".";
  body += rationale.empty() ? " Perustetta ei kirjattu." : " Peruste: " + rationale;

  Json message = Json::object();
  message["id"] = "msg-" + core::new_uuid4();
  // Takes the event's time rather than a new one, so both records carry the same moment.
  message["created_at"] = stored.value("created_at", Json(""));
  message["competition_id"] = devices_competition_id();
  message["category"] = "jury_decision";
  message["body"] = body;
  message["sender_kind"] = "system";
  message["sender_role"] = "jury";
  message["sender_subject_id"] = "";
  message["sender_device_id"] = "";
  message["sender_username"] = "";
  message["sender_name"] = "Jury";
  message["recipient_scope"] = "athlete";
  // Addressed to the competitor and not to a device, so the recipient does not depend on which
  // phone is paired.
  message["recipient_subject_id"] = competitor_id;
  message["recipient_device_id"] = "";
  message["recipient_username"] = "";
  message["reply_to_id"] = nullptr;
  message["thread_id"] = "jury-thread-" + event_id;
  message["event_id"] = event_id;
  message["resolved"] = false;
  message["resolved_at"] = nullptr;
  message["resolved_by"] = "";
  core::append_companion_message(message);
  core::queue_companion_event(
      "companion_message",
      Json{{"messageId", message["id"]}, {"eventId", event_id}, {"createdAt", message["created_at"]}},
      core::companion_target_device_ids("athlete", competitor_id));
  core::emit_socket_event("competition_event_recorded", Json{{"event_id", event_id},
                                                             {"event_type", "jury_resolution"},
                                                             {"created_at", stored.value("created_at", Json(""))}});
  core::emit_socket_event("companion_message_updated",
                          Json{{"message_id", message["id"]}, {"created_at", message["created_at"]}});
  return stored;
}

// ---- pausing a jury phone ---------------------------------------------------------------------

Json set_registry_jury_paused(const std::string& device_id, bool paused) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  auto& s = state();
  auto entry = s.COMPANION_DEVICES.find(device_id);
  if (entry != s.COMPANION_DEVICES.end() && entry->second.is_object()) {
    Json& stored = entry.value();
    stored["jury_paused"] = paused;
    stored["jury_status_updated_at"] = util::current_iso_timestamp();
  }
  if (paused) {
    for (auto it = s.COMPANION_JURY_REVIEWS.begin(); it != s.COMPANION_JURY_REVIEWS.end(); ++it) {
      Json& review = it.value();
      // The paused member's votes in open reviews are removed for good, so after a return the
      // member has to vote again. Resolved reviews keep theirs.
      if (text_of(review, "status") == "pending" && review["votes"].is_object()) review["votes"].erase(device_id);
    }
  }
  core::save_state();
  // A pause can complete a review (the others agree) or leave it partial for a reserve.
  for (const std::string& id : pending_review_ids()) _evaluate_jury_review(id);
  core::emit_socket_event("companion_devices_updated",
                          Json{{"device_count", s.COMPANION_DEVICES.size()}, {"jury_status_changed", true}});
  core::queue_companion_state_changed("jury_status_changed", core::companion_target_device_ids("officials"));
  return _jury_status_payload(device_id);
}

// ---- the referees' answer to an attempt-time expiry -------------------------------------------

namespace {

// Builds the journal entry common to both answers. The type also serves as the prefix of the id,
// and an attempt field the expiry lacks is written as null.
Json expiry_event(const char* type, const char* summary, const Json& expiry, const char* resolution,
                  const Json& actor) {
  Json event = Json::object();
  event["id"] = std::string(type) + "-" + core::new_uuid4();
  event["event_type"] = type;
  event["visibility"] = "officials";
  event["created_at"] = util::current_iso_timestamp();
  event["summary"] = summary;
  event["expiry_id"] = text_of(expiry, "id");
  event["resolution"] = resolution;
  for (const char* key : {"competitor_id", "competitor_name", "lift_type", "attempt", "weight"}) {
    event[key] = expiry.value(key, Json(nullptr));
  }
  event["actor"] = actor;
  return event;
}

// Takes the id as text because the expiry itself has been cleared by the time this is sent.
void announce_expiry_resolved(const std::string& expiry_id, const char* resolution) {
  const Json payload{{"expiryId", expiry_id}, {"resolution", resolution}};
  core::emit_socket_event("attempt_time_expiry_resolved", payload);
  core::queue_companion_event("attempt_time_expiry_resolved", payload, core::companion_target_device_ids("judges"));
}

}  // namespace

// Two answers are possible: the main referee declares that the lift began in time, which ends the
// expiry at once, or a referee confirms the overrun, which counts as a red light from that
// referee. Refusals are thrown as DomainError.
Json resolve_attempt_time_expiry(const Json& token_payload, const Json& actor, const Json& body) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  // Every field is read before anything is checked against the live state.
  const std::string action = text_field(body, "action");
  std::string given_id = text_field(body, "expiry_id");
  // The id may come under either key, and "expiry_id" wins when both are filled.
  if (given_id.empty()) given_id = text_field(body, "correlation_id");

  const Json effective = core::companion_effective_official_token(token_payload);
  const std::optional<int> slot = judge_slot_of_role(text_of(effective, "role"));
  const bool developer = core::companion_has_developer_access(token_payload);
  // A developer needs no referee slot. Everyone else must hold a role that maps to one.
  if (!slot && !developer) throw web::DomainError(403, "Aikarajan vahvistus vaatii tuomarilaitteen.");
  // Held as a local value, so its fields can still be used for the journal after the expiry has
  // been cleared.
  const Json expiry = flow::current_attempt_time_expiry();
  if (text_of(expiry, "status") != "pending") throw web::DomainError(409, "Vahvistettavaa nostoaikarajaa ei ole.");
  const std::string expiry_id = text_of(expiry, "id");
  // An answer without an id applies to the present expiry. One with an id must match it, so a
  // phone still showing an earlier expiry cannot settle the new one.
  if (!given_id.empty() && given_id != expiry_id) {
    throw web::DomainError(409, "Aikarajatapahtuma vaihtui. Päivitä näkymä.");
  }
  if (!flow::_clock_context_is_current(expiry)) {
    throw web::DomainError(409, "Aktiivinen nosto vaihtui. Aikarajaa ei voi enää ratkaista tästä näkymästä.");
  }

  if (action == "started_in_time") {
    // An empty slot is never equal to the main one, so a caller without a slot passes here only as
    // a developer.
    if (!(developer || slot == JUDGE_SLOT_MAIN)) {
      throw web::DomainError(403, "Vain päätuomari voi vahvistaa noston alkaneen ajoissa.");
    }
    // Cleared before the save, so the stored state does not bring back an expiry that was
    // answered.
    flow::clear_attempt_time_expiry();
    core::persist_competition_event(expiry_event("attempt_time_expiry_resolved",
                                                 "Päätuomari vahvisti noston alkaneen määräajassa.", expiry,
                                                 "started_in_time", actor));
    core::save_state();
    announce_expiry_resolved(expiry_id, "started_in_time");
    core::emit_socket_event("competition_flow_updated", flow::build_competition_flow_payload());
    core::queue_companion_state_changed("attempt_time_expiry_resolved",
                                        core::companion_target_device_ids("officials"));
    return Json{{"message", "Nosto vahvistettiin määräajassa alkaneeksi."}, {"resolved", true}};
  }
  if (action != "confirm_no_lift") throw web::DomainError(400, "Virheellinen aikarajan vahvistustoiminto.");

  // A referee answers for one slot. A developer without a slot sets all three lights red, which
  // can finish the attempt in a single request.
  const std::vector<int> slots = slot ? std::vector<int>{*slot} : std::vector<int>{0, 1, 2};
  const Json* attempt_value = member(expiry, "attempt");
  const int attempt = attempt_value != nullptr ? static_cast<int>(whole_number(*attempt_value).value_or(0)) : 0;
  const std::string competitor_id = text_of(expiry, "competitor_id");
  const std::string lift_type = text_of(expiry, "lift_type");
  JudgeDecisionOutcome last;
  for (int target : slots) {
    last = _apply_mobile_judge_decision(competitor_id, lift_type, attempt, target, "red", &actor,
                                        /*allow_locked_override=*/false, /*allow_completion_side_effects=*/true,
                                        /*allow_pending_time_expiry=*/true);
    // Stops at the first refused slot. The message travels as the error itself, so it is removed
    // from the extra fields.
    if (!last.ok) {
      Json extra = last.to_json();
      extra.erase("error");
      throw web::DomainError(409, last.error, extra);
    }
  }
  // Taken from the last slot handled. While other lights are missing it is false, and the answer
  // says that the other referees are awaited.
  const bool completed = last.finalize_result->value("completed", false);
  Json event = expiry_event("attempt_time_expiry_confirmation", "Tuomari vahvisti aikarajan ylityksen hylkäykseksi.",
                            expiry, "no_lift", actor);
  event["judge_slot"] = slot ? Json(*slot) : Json(nullptr);
  event["completed"] = completed;
  core::persist_competition_event(event);
  // The expiry stays pending until the attempt is complete; otherwise the remaining referees would
  // be turned away with a 409.
  if (completed) flow::clear_attempt_time_expiry();
  core::save_state();
  if (completed) announce_expiry_resolved(expiry_id, "no_lift");
  core::emit_socket_event("competition_flow_updated", flow::build_competition_flow_payload());
  core::queue_companion_state_changed("attempt_time_expiry_confirmation",
                                      core::companion_target_device_ids("officials"));
  Json answer = Json::object();
  answer["message"] = completed ? "Nosto vahvistettiin hylätyksi."
                                : "Aikarajan ylitys vahvistettiin. Muiden tuomareiden vahvistuksia odotetaan.";
  answer["resolved"] = completed;
  const Json keys = last.to_json();
  // Merged last, so a key of the same name in the outcome replaces the one set above.
  for (auto it = keys.begin(); it != keys.end(); ++it) answer[it.key()] = it.value();
  return answer;
}

// ---- the web override ---------------------------------------------------------------------

namespace {

// Lets the jury change a result on the web without phone votes: the request itself states that the
// jury was unanimous. The same override and journal functions are used as for the phones, so the
// 2-1 rule applies here too.
web::Response jury_override(web::Request& request) {
  const Json body = request.json_object(/*empty_as_object=*/true);
  const std::string reason = util::cut_chars(util::collapse_whitespace(text_field(body, "reason")), 600);
  const std::string result = text_field(body, "result");
  const std::string lift_type = text_field(body, "lift_type");
  const std::string competitor_id = body_text(body, "competitor_id");
  bool unanimous = false;
  if (const Json* flag = member(body, "unanimous")) {
    if (flag->is_object() || flag->is_array()) throw web::DomainError(400, "Virheellinen JSON.");
    unanimous = core::value_truthy(*flag);
  }
  if (!is_jury_result(result)) throw web::DomainError(400, "Virheellinen jury-päätös.");
  const Json* attempt_value = member(body, "attempt_number");
  const auto attempt = attempt_value != nullptr ? whole_number(*attempt_value) : std::nullopt;
  if (!attempt) throw web::DomainError(400, "Virheellinen attempt-numero.");
  if (!core::lift_from_key(lift_type)) throw web::DomainError(400, "Virheellinen nostotyyppi.");
  if (*attempt < 1 || *attempt > 3) throw web::DomainError(400, "Attempt-numero oltava 1–3.");

  std::lock_guard lock(core::STATE_IO_LOCK);
  auto& s = state();
  auto found = s.COMPETITORS.find(competitor_id);
  if (competitor_id.empty() || found == s.COMPETITORS.end()) throw web::DomainError(404, "Kilpailijaa ei löytynyt.");
  const Competitor& competitor = found->second;
  const auto lift = *core::lift_from_key(lift_type);
  const int number = static_cast<int>(*attempt);
  // A copy taken before the override, which overwrites the row with three equal lights; read
  // afterwards, it would always show the new result as the old one.
  const DecisionRow before_row = competitor.decisions[core::lift_index(lift)][number - 1];
  const std::string before = good_count(before_row) >= 2 ? "good" : "no_lift";
  const double weight = flow::get_attempt_weight(competitor, lift, number);
  // The configured size, not the number of active phones, since this route works with no phone
  // paired.
  const int members = _configured_jury_size();
  const Json reasons = reason.empty() ? Json::array() : Json::array({reason});

  const Json extra{{"forced", true},
                   {"jury_unanimous", unanimous},
                   {"jury_member_count", members},
                   {"jury_reasons", reasons},
                   {"source", "web_jury_override"}};
  const Json applied = _apply_jury_override_internal(competitor_id, lift_type, number, result, unanimous, &extra);
  // Nothing has been journaled yet, so a refused override leaves no record or message behind.
  if (!applied.value("ok", false)) throw web::DomainError(400, text_of(applied, "error"));

  // Carries the same fields as a phone review, so record_jury_resolution_event can treat it like
  // one. It lives only in this request; the journal event is what remains.
  Json record = Json::object();
  record["id"] = "jury-web:" + core::new_uuid4();
  record["competitor_id"] = competitor_id;
  record["competitor_name"] = core::trim_text(competitor.first_name + " " + competitor.last_name);
  record["lift_type"] = lift_type;
  record["attempt"] = number;
  record["weight"] = weight;
  record["original_result"] = before;
  record["final_result"] = result;
  // May be false: upholding a 2-1 majority is recorded and sent to the athlete as well.
  record["changed"] = result != before;
  record["member_count"] = members;
  record["reasons"] = reasons;
  record["rationale"] = reason;
  const Json event = record_jury_resolution_event(record, "web_jury_override");

  // A pending phone review of the same attempt could never end once the row
  // holds three equal lights: the override resolves it.
  const std::string review_id = _jury_review_id(competitor_id, lift_type, number);
  auto review = s.COMPANION_JURY_REVIEWS.find(review_id);
  const bool resolves_review =
      review != s.COMPANION_JURY_REVIEWS.end() && text_of(review->second, "status") == "pending";
  if (resolves_review) {
    Json& stored = review.value();
    stored["status"] = "resolved";
    stored["final_result"] = result;
    // Measured against the review's own original result, which was stored when the review was
    // opened.
    stored["changed"] = result != text_of(stored, "original_result");
    stored["resolved_at"] = util::current_iso_timestamp();
    // The record above got the event id, not this review, so it is copied over. A later attempt to
    // record the review then finds the existing event.
    stored["event_id"] = event.value("id", Json(""));
  }
  core::save_state();
  const auto officials = core::companion_target_device_ids("officials");
  if (resolves_review) {
    const Json& stored = review->second;
    core::emit_socket_event("companion_jury_review_updated", Json{{"review_id", review_id},
                                                                  {"status", "resolved"},
                                                                  {"final_result", result},
                                                                  {"member_count", members}});
    core::queue_companion_event("jury_review_resolved",
                                Json{{"reviewId", review_id}, {"finalResult", result}, {"changed", stored["changed"]}},
                                officials);
  }
  core::queue_companion_state_changed("web_jury_override", officials);
  return web::Response::json(Json{{"message", "ok"}, {"event", event}});
}

}  // namespace

void register_jury_routes(core::Engine& engine) {
  // Only the jury user, not even the administrator. The session is checked
  // before the body; an unreadable body is then refused before the account.
  engine.app().route("POST", "/api/jury/override",
                     web::around(core::login_required(jury_override, {"jury"}, /*allow_admin=*/false),
                                 [](web::Request& request, const web::Handler& handler) {
                                   // Called only for its refusal of an unreadable body. The result
                                   // is dropped, and jury_override parses the body again.
                                   request.json_object(/*empty_as_object=*/true);
                                   return handler(request);
                                 }),
                     web::RouteOptions{"jury_override"});
}

}  // namespace refereeing
