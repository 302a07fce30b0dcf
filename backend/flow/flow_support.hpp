// Small readers and the broadcast shared by the meet-flow helpers and the
// core's clock and day-plan code: stored values are loosely typed, so every
// reader of an integer or a number goes through one rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace flow {

// An integer in the manner of a lenient int(): whole numbers as they are,
// finite fractions truncated, booleans as 0 and 1, text holding an integer
// (blanks around it allowed); nullopt for anything else.
std::optional<std::int64_t> json_to_int(const nlohmann::ordered_json& value);

// A JSON number (not text, not a boolean) as a double; nullopt otherwise or
// when not finite.
std::optional<double> json_number(const nlohmann::ordered_json& value);

// The current Unix time in whole seconds (rounded down), from util::clock().
std::int64_t whole_unix_now();

// Broadcasts a Socket.IO event through the loaded server; without a loaded
// server (unit tests, tools) nothing is sent.
void emit_socket_event(const std::string& event, const nlohmann::ordered_json& payload);

// The flow record as an object (a damaged one replaced by the defaults).
nlohmann::ordered_json& flow_record_object();

// The acting user of the current request ("system" outside a request or
// without a logged-in user).
std::string acting_username();

}  // namespace flow
