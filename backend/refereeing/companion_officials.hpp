// What the officials' phones get of refereeing: the official panel of a
// referee, jury or developer phone, and the phone's light on the attempt on
// the platform. The companion subsystem authenticates the phone and serves
// the routes; everything here runs under STATE_IO_LOCK (taken here, it is
// re-entrant).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "refereeing/refereeing.hpp"

namespace refereeing {

// 0 judge_left, 1 judge_main, 2 judge_right; nullopt for any other role.
std::optional<int> judge_slot_of_role(std::string_view role);

// The panel of a verified device token: {role, role_label, subject,
// assignments, coordination, active_lift, attempt_time_expiry,
// competition_flow, judge_slot, jury_status, jury_review,
// judge_history_count, judge_history_latest_at, capabilities}. The lights
// of the live attempt are masked for every role but developer until all
// three are in. `role_label` names a device role (the role itself when null).
Json companion_official_payload(const Json& token_payload,
                                const std::function<std::string(const std::string&)>& role_label = nullptr);

// A phone's light on the live attempt.
struct PhoneLight {
  std::string decision;
  int judge_slot = -1;
  util::JsonBox actor;     // the device actor of the audit
  bool developer = false;  // the developer route: may change a locked row
};

// The target is the live attempt of the active-state payload; each of the
// body's `competitor_id`, `lift_type`, `attempt` that is given must name it
// (in that order), else web::DomainError 409 "Aktiivinen <nostaja|laji|
// yritys> vaihtui. ..."; no active lifter 409 "Aktiivista nostajaa ei ole
// valittu.". Then the one write path; its refusals come back in the outcome.
JudgeDecisionOutcome apply_phone_light(const Json& body, const PhoneLight& light);

}  // namespace refereeing
