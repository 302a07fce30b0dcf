// The competition reference pool's suggestions: for an OpenIPF candidate of
// the pool, the competition mode, age class, matching category of the
// current competition and openers; and the candidate of a registration.
// Every function reads the competition given to it; the caller holds
// STATE_IO_LOCK.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace core {
struct State;
struct Registrant;
}  // namespace core

namespace reference {

// "classic_pl", "equipped_pl", "classic_bp" or "equipped_bp" from the
// competition's equipment mode and competition type.
std::string competition_mode_from_info(const nlohmann::ordered_json& competition_info);
// The first run of two or three digits of the age class, division and
// birth-year class joined by blanks.
std::optional<int> parse_reference_age_start(const nlohmann::ordered_json& candidate);
std::string age_class_for_reference_candidate(const nlohmann::ordered_json& candidate);
// 999 for an open-ended class ("120+"); nothing when unreadable.
std::optional<double> weight_class_value_for_reference_candidate(const nlohmann::ordered_json& candidate);
std::optional<std::string> category_id_for_reference_candidate(const core::State& state,
                                                               const nlohmann::ordered_json& candidate);
// An enriched copy: competition_mode (when missing), suggested_openers,
// suggested_category_id, suggested_age_class.
nlohmann::ordered_json enrich_reference_candidate(const core::State& state, const nlohmann::ordered_json& candidate);
// The first pool candidate of the registration's gender and names (trimmed,
// lower-cased), enriched; nothing when none.
std::optional<nlohmann::ordered_json> find_reference_candidate_for_registration(const core::State& state,
                                                                               const core::Registrant& registration);

}  // namespace reference
