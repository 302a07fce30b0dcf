// The judges register as the state keeps it, and the small helpers of the
// refereeing records that the core and its loaders use.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/model/records.hpp"
#include "core/model/state.hpp"

namespace core {

// The stored `judges` section rebuilt: every entry that is an object and
// builds into a JudgeInfo, under its id (a later entry with the same id
// replaces the earlier one in its place); other entries are skipped.
JudgeTable judges_from_state(const nlohmann::ordered_json& section);

// The stored `judge_assignments` section: copies of the entries that are
// objects with a non-empty `id`.
JsonList judge_assignments_from_state(const nlohmann::ordered_json& section);

// The stored `companion_jury_reviews` section: copies of the entries whose
// value is an object, under their key as text.
JsonTable companion_jury_reviews_from_state(const nlohmann::ordered_json& section);

// The text of the value trimmed, every run of white space one blank, then
// case-folded (Unicode full case folding).
std::string normalize_name_key(const nlohmann::ordered_json& value);
std::string normalize_name_key_text(std::string_view text);

// The point in time of an ISO 8601 text ("2025-03-01", "2025-03-01T10:00",
// "2025-03-01 10:00:05.25+02:00", a trailing "Z" as +00:00; a time without an
// offset is read as UTC). Trimmed first; nullopt for empty or unreadable text
// and for values that are not text.
std::optional<std::chrono::system_clock::time_point> parse_iso_timestamp(const nlohmann::ordered_json& value);
std::optional<std::chrono::system_clock::time_point> parse_iso_timestamp_text(std::string_view text);

// Gives the competitor's lift three rows of three null lights where rows are
// missing. The record's fixed shape already holds three rows of three slots
// for every lift, so there is never anything to add; kept for callers that
// state the rule before they write a light.
inline void _ensure_decision_rows(Competitor& /*competitor*/, Lift /*lift*/) {}

}  // namespace core
