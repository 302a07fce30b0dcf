// National-record attempts at the meet: who the three platform referees of
// an attempt were and whether they may validate a national record, the
// three-lift total a single-lift record waits for, the record-attempt items
// of every lifter (shown in the competitor view, the warm-up queue and the
// attempt result), the journal of their outcomes and the registration of
// official new records in the reference database.
//
// Every function reads the meet: the caller holds STATE_IO_LOCK (functions
// that may run outside a request take it themselves; it is re-entrant).
// Eligibility is evaluated anew on every call from the current per-attempt
// panel, confirmed assignments and paired phones.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/model/records.hpp"
#include "util/json.hpp"

namespace core {
class Engine;
}  // namespace core

namespace refereeing {

using RecordJson = nlohmann::ordered_json;

inline constexpr std::string_view RECORD_REQUIRED_LEVEL_LABEL = "K1 tai ylempi";
inline constexpr std::array<std::string_view, 3> RECORD_REFEREE_ROLES = {"judge_left", "judge_main", "judge_right"};
inline constexpr std::array<std::string_view, 3> RECORD_REFEREE_ROLE_LABELS = {"Vasen sivutuomari", "Päätuomari",
                                                                               "Oikea sivutuomari"};

// ---- referee levels and panels ------------------------------------------------------------

// "K1", "K2", "KV1", "KV2" from the ways the register writes them; any other
// text trimmed and upper-cased ("" for none).
std::string normalize_judge_level_code(std::string_view value);
// An existing, active judge of level K1, KV1 or KV2.
bool judge_can_validate_finnish_record(const core::JudgeInfo* judge);
// "<competitor id>:<lift>:<attempt>" (trimmed; attempt 1 when not given).
std::string record_attempt_key(std::string_view competitor_id, std::string_view lift_type, int attempt);

using RefereeIds = std::array<std::optional<std::int64_t>, 3>;

// What the record statuses read of the meet besides the lifter: the judges
// register, confirmed assignments, the per-attempt panels, the groups and
// the paired referee phones. A copy taken under STATE_IO_LOCK, usable after
// the lock is given up.
struct RecordPanelInputs;
std::shared_ptr<const RecordPanelInputs> capture_record_panel_inputs();
// Changes whenever one of the inputs (or the reference database) changes.
const std::string& record_panel_inputs_version(const RecordPanelInputs& inputs);

std::optional<core::Group> competitor_group_for_record_attempt(std::string_view competitor_id,
                                                               std::string_view lift_type);
bool assignment_matches_record_stage(const RecordJson& assignment, const core::Group* group,
                                     std::string_view lift_type);
RefereeIds assigned_record_referee_ids(std::string_view competitor_id, std::string_view lift_type);
RefereeIds paired_record_referee_ids();
std::optional<RecordJson> record_attempt_override(std::string_view competitor_id, std::string_view lift_type,
                                                  int attempt);
struct RecordRefereeSelection {
  RefereeIds ids;
  std::string source;  // attempt_override, group_assignment, group_and_paired, paired_devices
  util::JsonBox override_record;  // a copy of the per-attempt panel; null when none
};
RecordRefereeSelection record_attempt_referee_ids(std::string_view competitor_id, std::string_view lift_type,
                                                  int attempt);
RecordJson record_attempt_eligibility(const core::Competitor& competitor, std::string_view lift_type, int attempt);
RecordJson record_total_requirement(const core::Competitor& competitor);
// {id, name, club, level, active} of every judge who can validate a record,
// by case-folded name, then id.
RecordJson eligible_record_judge_options();

// ---- record-attempt items ------------------------------------------------------------------

RecordJson build_total_record_attempt(const core::Competitor& competitor, std::string_view lift_type, int attempt,
                                      const RecordJson& raw_attempt);
std::optional<RecordJson> enrich_record_attempt_for_competition(const core::Competitor& competitor,
                                                                std::string_view lift_type, int attempt,
                                                                const RecordJson& raw_attempt);
// The enriched item when the attempt is a discipline or a total record attempt.
std::optional<RecordJson> get_competition_record_attempt(const core::Competitor& competitor,
                                                         std::string_view lift_type, int attempt);
// {supported, context, attempts, has_new_record, ... (eight flags)}.
RecordJson build_competition_record_status(const core::Competitor& competitor);
// The same from a captured copy of the inputs (no state read).
RecordJson build_competition_record_status(const RecordPanelInputs& inputs, const core::Competitor& competitor);
std::optional<RecordJson> get_competition_record_attempt(const RecordPanelInputs& inputs,
                                                         const core::Competitor& competitor,
                                                         std::string_view lift_type, int attempt);

// ---- outcomes, registration, rows ----------------------------------------------------------

void log_record_attempt_resolution(const core::Competitor& competitor, std::string_view lift_type, int attempt,
                                   const RecordJson& record_attempt, std::string_view result);
bool register_official_competition_record(const core::Competitor& competitor, std::string_view lift_type,
                                          int attempt, const RecordJson& record_attempt);
int finalize_pending_competition_records(const core::Competitor& competitor);
RecordJson competition_record_attempt_rows();

// GET "/api/record_attempts" and ".../<competitor>/<lift>/<attempt>/officials".
void register_record_attempt_routes(core::Engine& engine);

}  // namespace refereeing
