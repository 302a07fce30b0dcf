// The stream automation's switches as the broadcast routes use them: the
// flags step of the rules engine and the manual override that a staff
// programme change sets. Documents are the canonical automation documents
// of core/model/automation_config.hpp.
#pragma once

#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace broadcast {

using Json = nlohmann::ordered_json;

// The document with the given flags and its revision one higher (a flag
// without a value stays). Throws core::AutomationValidationError: neither
// flag given ("Supply enabled, manual_override or both."), a flag that is
// no boolean, enabling without an active preset, an invalid document or a
// revision at its maximum. Never changes its argument.
Json set_automation_flags(const Json& document, const std::optional<Json>& enabled,
                          const std::optional<Json>& manual_override);

// The stored document normalised; an invalid one reads as the empty
// document. Caller holds STATE_IO_LOCK.
Json normalized_stream_automation_state();

// {revision, enabled, manual_override, active_preset, last_status,
// evaluated_at}: the body of "stream_automation_updated". Caller holds
// STATE_IO_LOCK.
Json stream_automation_status_payload();

// The document with the manual override set, when a staff programme change
// must set it (the automation armed and not yet overridden); nullopt
// otherwise. Nothing is stored: the caller stores it with the change it
// belongs to. Throws AutomationValidationError. Caller holds STATE_IO_LOCK.
std::optional<Json> manual_override_for_programme_change();

}  // namespace broadcast
