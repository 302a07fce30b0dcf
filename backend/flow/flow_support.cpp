/*
 * Converts loosely typed JSON into integers or finite doubles and gives access to the live flow
 * record, the clock, the broadcast and the session user. The converters touch no shared state and
 * report failure as nullopt, so each caller picks its own fallback. Fetching the flow record can
 * write to the state, because a value that is not an object is replaced on the spot.
 */
#include "flow/flow_support.hpp"

#include <algorithm>
#include <cmath>
#include <charconv>

#include <nlohmann/json.hpp>

#include "core/model/defaults.hpp"
#include "core/model/records.hpp"
#include "core/model/state.hpp"
#include "core/pipeline/push.hpp"
#include "util/time.hpp"
#include "web/app.hpp"
#include "web/http.hpp"
#include "web/socketio.hpp"

namespace flow {

using json = nlohmann::ordered_json;

json& flow_record_object() {
  json& flow = core::state().COMPETITION_FLOW;
  if (!flow.is_object()) flow = core::default_competition_flow_state();
  // The reference points into the shared state, so what a caller writes through it changes the
  // live record.
  return flow;
}

std::optional<std::int64_t> json_to_int(const json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // Before the signed case: is_number_integer() holds for unsigned values
  // too, and one above the signed range would wrap to a small negative.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // The bound lies just under 2^63 (about 9.223e18), so the cast below cannot overflow; it drops
    // the fraction towards zero, 2.9 to 2 and -2.9 to -2.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (value.is_string()) {
    const std::string text = core::trim_text(value.get<std::string>());
    if (text.empty()) return std::nullopt;
    std::string_view digits = text;
    // from_chars accepts a leading minus but not a plus, so "+5" needs its sign removed to read as
    // 5.
    if (digits.front() == '+') digits.remove_prefix(1);
    std::int64_t out = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    // The whole text must be consumed: "12.5" stops at the point and gives nullopt, as does a
    // number too large for 64 bits.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::optional<double> json_number(const json& value) {
  if (!value.is_number()) return std::nullopt;
  const double d = value.get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

std::int64_t whole_unix_now() { return static_cast<std::int64_t>(std::floor(util::unix_time())); }

void emit_socket_event(const std::string& event, const json& payload) {
  core::emit_socket_event(event, payload);
}

std::string acting_username() {
  if (web::Request* request = web::current_request()) {
    std::string user = core::trim_text(request->session.get_string("username"));
    if (!user.empty()) return user;
  }
  return "system";
}

}  // namespace flow
