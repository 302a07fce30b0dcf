// Readers and answers shared by the companion's device and board routes (not
// a public header).
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "companion/companion.hpp"
#include "core/model/values.hpp"
#include "util/settings.hpp"
#include "web/app.hpp"
#include "web/http.hpp"

namespace companion::support {

// A whole number written in decimal digits with an optional sign and blanks
// around it. A value beyond the signed 64-bit range, a fraction or anything
// else is not a number: it never wraps or saturates into range.
inline std::optional<std::int64_t> whole_number_text(const std::string& raw) {
  std::string text = util::trim_blanks(raw);
  if (!text.empty() && text.front() == '+') text.erase(0, 1);
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// The same for a JSON value: an integer inside the signed range, a float
// without a fraction inside it, or text as above.
inline std::optional<std::int64_t> whole_number(const nlohmann::ordered_json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // 2^63 is the first double outside the range.
    if (!std::isfinite(d) || std::floor(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(d);
  }
  if (value.is_string()) return whole_number_text(value.get<std::string>());
  return std::nullopt;
}

// The query value as a whole number, `fallback` when missing or not one.
inline std::int64_t query_number(const web::Request& request, const char* key, std::int64_t fallback) {
  const auto given = request.arg(key);
  if (!given) return fallback;
  return whole_number_text(*given).value_or(fallback);
}

// util::trim_blanks(core::json_field_text(object, key)) == wanted, without
// making that text in the common cases: a missing member, a stored string
// that is the wanted one, or one that does not even hold it, decides at once.
inline bool field_text_is(const nlohmann::ordered_json& object, std::string_view key, std::string_view wanted) {
  // Feeds are scanned whole on every read: the member is looked up without
  // making a key string, a name of another length rejected at once.
  const nlohmann::ordered_json* value = nullptr;
  if (object.is_object()) {
    for (const auto& [name, member] : object.get_ref<const nlohmann::ordered_json::object_t&>()) {
      if (name.size() == key.size() && name == key) {
        value = &member;
        break;
      }
    }
  }
  if (value == nullptr || value->is_null()) return wanted.empty();
  if (value->is_string()) {
    const std::string& stored = value->get_ref<const std::string&>();
    if (stored == wanted) return true;
    if (!wanted.empty() && stored.find(wanted) == std::string::npos) return false;
  }
  return util::trim_blanks(core::value_text(*value)) == wanted;
}

inline web::Response no_store(web::Response response) {
  response.headers.set("Cache-Control", "no-store");
  return response;
}

// The actor of a board or feed request: 401 with the token's refusal, or
// "Kirjautuminen tai laitevaltuutus puuttuu." without a qualifying session.
CompanionActor actor_or_refuse(web::Request& request);

// The verified device of a phone route, or 401 with the token's refusal.
AuthenticatedDevice device_or_refuse(web::Request& request);

// The routes of phones and of the board, guarded before their body by what
// the headers prove: a bearer token whose signature, expiry and revocation
// hold (401 with the token's refusal), for the board also a logged-in
// official session instead. The handler still checks the token against the
// device registry or the join binding (device_or_refuse, actor_or_refuse).
web::Guarded device_required(web::Handler handler);
web::Guarded actor_required(web::Handler handler);
// The part of device_or_refuse that the token alone decides, and what it proves.
web::Proof check_device_token(const web::Request& request);

}  // namespace companion::support
