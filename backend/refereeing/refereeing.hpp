// Refereeing: the referee lights and the completion of an attempt, the
// attempt result payload, the judges register and the judge assignments, and
// the administrators' routes of the reference database (status, records sync).
//
// Every operation here runs under STATE_IO_LOCK; those that may be called
// from outside a locked request take it themselves (it is re-entrant).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/model/records.hpp"
#include "util/json.hpp"

namespace core {
class Engine;
}  // namespace core

namespace refereeing {

using Json = nlohmann::ordered_json;

// Slots of the three referees: left side, head, right side.
inline constexpr int JUDGE_SLOT_LEFT = 0;
inline constexpr int JUDGE_SLOT_MAIN = 1;
inline constexpr int JUDGE_SLOT_RIGHT = 2;

// What one light did. `to_json` gives the keys a caller passes on; keys that
// do not apply (`error` of an accepted light) are left out.
struct JudgeDecisionOutcome {
  bool ok = false;
  std::string error;
  bool not_found = false;  // the competitor is unknown (routes answer 404)
  bool locked = false;
  bool time_expired = false;
  bool duplicate = false;
  bool changed = false;
  bool override = false;
  std::string audit_event_id;
  util::JsonBox finalize_result;  // {completed, ...}; null on a refusal
  Json to_json() const;
};

// The one write path of every referee light (see judge_decisions.cpp for the
// order of its steps). `actor` is the audit actor ({kind, role, subject_id,
// device_id, username, name}); null gives the system actor.
JudgeDecisionOutcome _apply_mobile_judge_decision(std::string_view competitor_id, std::string_view lift_type,
                                                  int attempt, int judge_slot, std::string_view decision,
                                                  const Json* actor = nullptr, bool allow_locked_override = false,
                                                  bool allow_completion_side_effects = true,
                                                  bool allow_pending_time_expiry = false);

// The record of a decided or corrected attempt ("attempt_result",
// "attempt_result_corrected"). Stores the replay-capture event of a fresh
// verdict. The caller holds the lock and emits.
Json build_attempt_result_payload(const core::Competitor& competitor, std::string_view lift_type, int attempt,
                                  std::string_view result, std::optional<double> weight = std::nullopt,
                                  const Json* extra = nullptr);

// "jury-review:<competitor>:<lift>:<attempt>".
std::string _jury_review_id(std::string_view competitor_id, std::string_view lift_type, int attempt);
// The review of a split row (one or two "good"): the stored one of the same id
// whatever its status, else a new pending review. Null for any other row.
Json _ensure_jury_review(const core::Competitor& competitor, std::string_view lift_type, int attempt,
                         const core::DecisionRow& row, std::string_view result);

// The judge register's JSON with the assignment counts.
Json judge_to_dict(const core::JudgeInfo& judge);
// The id the next new judge receives: above every id the register ever issued.
std::int64_t next_judge_id();

// The routes of lights, results, the judges register, the assignments and
// the reference database.
void register_refereeing(core::Engine& engine);

}  // namespace refereeing
