// Small readers shared by the refereeing sources (not a public header).
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/model/values.hpp"
#include "web/errors.hpp"

namespace core {
class Engine;
}  // namespace core

namespace refereeing {

// The member when the value is an object holding it and it is not null.
inline const nlohmann::ordered_json* member(const nlohmann::ordered_json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// A text member trimmed; numbers as their text; "" otherwise.
inline std::string text_of(const nlohmann::ordered_json& object, const char* key) {
  const auto* value = member(object, key);
  if (value == nullptr) return "";
  if (value->is_string()) return core::trim_text(value->get<std::string>());
  if (value->is_number_integer()) return std::to_string(value->get<std::int64_t>());
  return "";
}

// A whole number: an integer, a float without fraction, or text holding one.
inline std::optional<std::int64_t> whole_number(const nlohmann::ordered_json& value) {
  // Before the signed case: is_number_integer() holds for unsigned values
  // too, and one above the signed range would wrap to a negative number.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9e15) return static_cast<std::int64_t>(d);
    return std::nullopt;
  }
  if (value.is_string()) {
    const std::string text = core::trim_text(value.get<std::string>());
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (i == text.size()) return std::nullopt;
    for (std::size_t j = i; j < text.size(); ++j) {
      if (text[j] < '0' || text[j] > '9') return std::nullopt;
    }
    return std::stoll(text);
  }
  return std::nullopt;
}

// A member as trimmed text: null or missing gives "", numbers and booleans
// their text; a list or map is refused as bad JSON.
inline std::string body_text(const nlohmann::ordered_json& body, const char* key) {
  const auto* value = member(body, key);
  if (value == nullptr) return "";
  if (value->is_object() || value->is_array()) throw web::DomainError(400, "Virheellinen JSON.");
  if (value->is_string()) return core::trim_text(value->get<std::string>());
  return core::trim_text(core::value_text(*value));
}

// The lights of a row as JSON, null for a light not given.
inline nlohmann::ordered_json row_json(const core::DecisionRow& row) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& light : row) out.push_back(light ? nlohmann::ordered_json(*light) : nlohmann::ordered_json(nullptr));
  return out;
}

inline int good_count(const core::DecisionRow& row) {
  int n = 0;
  for (const auto& light : row) n += (light && *light == "good") ? 1 : 0;
  return n;
}

void register_judge_decision_routes(core::Engine& engine);
void register_judge_register_routes(core::Engine& engine);
void register_judge_assignment_routes(core::Engine& engine);
// GET "/api/reference/status", POST "/api/reference/sync_se_records" (admin, executive).
void register_reference_data_routes(core::Engine& engine);
// The judge administrator's and the judges' coordination routes.
void register_coordination_routes(core::Engine& engine);
// GET "/api/judge_admin/history", POST ".../history/<int:audit_id>/restore".
void register_judge_admin_history_routes(core::Engine& engine);
// GET/POST "/api/officials", PATCH/DELETE "/api/officials/<official_id>".
void register_officials_list_routes(core::Engine& engine);

// Raises the judges' id mark to at least `next` (it never falls).
void raise_judge_id_mark(std::int64_t next);

}  // namespace refereeing
