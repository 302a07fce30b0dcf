// The jury: the active jury of the jury phones, their votes on the review of
// a split row, the one path by which the jury changes a result (a phone vote
// or the jury user's web override), the journal record and the athlete's
// message of each resolution, and the referees' answer to a pending
// attempt-time expiry. Everything runs under STATE_IO_LOCK (taken here, it is
// re-entrant).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "refereeing/refereeing.hpp"

namespace refereeing {

// COMPETITION_INFO.jury_size: 2 or 3; anything else (missing, 0, text) 3.
int _configured_jury_size();
// The current "jury" devices not paused, by paired_at then id, the first
// configured-size of them.
std::vector<std::string> _active_jury_device_ids();
// {configured_size, active_count, required_count, quorum, paused,
// device_active, exceptional_two_member_jury} of one device.
Json _jury_status_payload(const std::string& device_id);
// The review as one jury phone sees it (only active members' votes count).
Json _public_jury_review(const Json& review, const std::string& device_id);
// The pending review with the newest created_at; null when none.
Json _pending_jury_review();

// A jury phone's vote: {ok false, error} on a refusal (nothing stored), else
// the evaluation of the review after the vote was stored and saved.
Json _apply_jury_vote_internal(const std::string& device_id, const std::string& review_id,
                               const std::string& decision, const std::string& reason = "");
// Resolves the stored review when every active member agrees.
Json _evaluate_jury_review(const std::string& review_id);
// The one path that changes a result by the jury: {ok true} or {ok false, error}.
Json _apply_jury_override_internal(const std::string& competitor_id, const std::string& lift_type, int attempt,
                                   const std::string& result, bool unanimous, const Json* extra = nullptr);
// Journals a resolution (once per review, its `event_id`) and leaves the
// athlete a message of it. Returns the stored event.
Json record_jury_resolution_event(Json& review, std::string_view source);

// Pauses or resumes a jury phone of the paired registry (join bindings hold
// their own flag), drops a paused phone's votes, saves and evaluates every
// pending review again. Returns the device's jury status.
Json set_registry_jury_paused(const std::string& device_id, bool paused);

// A referee's answer to the pending attempt-time expiry from a phone.
// `token_payload` is the verified device token, `actor` the device actor of
// the audit. Refusals throw web::DomainError; the answer lacks `official`.
Json resolve_attempt_time_expiry(const Json& token_payload, const Json& actor, const Json& body);

// POST "/api/jury/override" (web role jury only).
void register_jury_routes(core::Engine& engine);

}  // namespace refereeing
