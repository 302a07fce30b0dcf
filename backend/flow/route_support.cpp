/*
 * Turns request bodies and their members into text, whole numbers and flags. A missing key and a
 * null are folded into one case by given(), and the text and flag readers go through it, while
 * whole_number expects a value the caller has already looked up.
 */
#include "flow/route_support.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "core/model/values.hpp"
#include "flow/flow_support.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace flow::routes {

void refuse(int status, const std::string& message) { throw web::DomainError(status, message); }

Json object_body(const web::Request& request) { return request.json_object(/*empty_as_object=*/false); }

Json optional_body(const web::Request& request) {
  return request.json_object(/*empty_as_object=*/true);
}

const Json* given(const Json& body, const char* key) {
  const Json* value = core::json_field(body, key);
  return value != nullptr && !value->is_null() ? value : nullptr;
}

std::string body_text(const Json& body, const char* key) {
  const Json* value = given(body, key);
  return value == nullptr ? std::string() : core::value_text(*value);
}

std::string trimmed_text(const Json& body, const char* key) { return core::trim_text(body_text(body, key)); }

std::optional<std::int64_t> whole_number(const Json& value) {
  if (value.is_boolean()) return std::nullopt;
  if (value.is_number_unsigned() || value.is_number_integer()) return json_to_int(value);
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // 3.0 becomes 3 and 3.5 is rejected. The bound of 9.0e15 lies just under 2^53, up to which a
    // double holds each whole number exactly, and it keeps the cast in range.
    if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9.0e15) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (value.is_string()) return json_to_int(value);
  return std::nullopt;
}

bool flag(const Json& body, const char* key, bool fallback) {
  const Json* value = given(body, key);
  if (value == nullptr) return fallback;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number()) return value->get<double>() != 0;
  if (value->is_string()) {
    // " Yes " reads as true. Text outside the four words reads as false, not as the fallback.
    const std::string text = core::ascii_lower(core::trim_text(value->get<std::string>()));
    return text == "1" || text == "true" || text == "yes" || text == "on";
  }
  return fallback;
}

}  // namespace flow::routes
