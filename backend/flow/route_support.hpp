// Readers of request bodies shared by the flow's routes: one rule for what a
// missing key, a null, a whole number or a flag is, so every route of the
// flow refuses the same input the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace web {
struct Request;
}  // namespace web

namespace flow::routes {

using Json = nlohmann::ordered_json;

// Throws web::DomainError(status, message).
[[noreturn]] void refuse(int status, const std::string& message);

// A body that must be a JSON object ("Virheellinen JSON." otherwise).
Json object_body(const web::Request& request);
// An optional body: a missing one reads as {}. A body that is there but is
// not a JSON object is refused like everywhere else in the server.
Json optional_body(const web::Request& request);

// The member when present and not null; nullptr otherwise.
const Json* given(const Json& body, const char* key);
// value_text of a given member; "" when missing or null.
std::string body_text(const Json& body, const char* key);
std::string trimmed_text(const Json& body, const char* key);

// A whole number: an integer, a float without fraction, or text holding one.
std::optional<std::int64_t> whole_number(const Json& value);

// A flag: booleans, numbers (non-zero), or "1", "true", "yes", "on"; the
// fallback when missing, null or of another kind.
bool flag(const Json& body, const char* key, bool fallback);

}  // namespace flow::routes
