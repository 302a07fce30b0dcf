// The roster records of a competition: `Registrant` (one entry-list line),
// `Competitor` (one weighed-in lifter with attempts and referee lights),
// `Group` (one lifting group) and `JudgeInfo` (one referee of the register).
// Each has explicit JSON conversion that keeps the stored key order; building
// a `Competitor` from JSON runs its normalisation.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/model/values.hpp"
#include "util/json.hpp"

namespace core {

// A record that cannot be built from the given JSON (not an object, a
// required field missing, an unknown field, a value of an unusable kind).
class RecordError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The eight sport-registry fields shared by `Registrant` and `Competitor`.
#define RAKTO_SUOMISPORT_FIELDS            \
  std::string suomisport_sport_id;         \
  std::string suomisport_user_id;          \
  std::string suomisport_licence_status;   \
  std::string suomisport_licence_name;     \
  std::string suomisport_antidoping_status; \
  std::string suomisport_antidoping_value; \
  std::string suomisport_match_source;     \
  std::string suomisport_checked_at;

inline constexpr std::array<std::string_view, 8> SUOMISPORT_FIELD_NAMES{
    "suomisport_sport_id",          "suomisport_user_id",          "suomisport_licence_status",
    "suomisport_licence_name",      "suomisport_antidoping_status", "suomisport_antidoping_value",
    "suomisport_match_source",      "suomisport_checked_at"};

struct Registrant {
  std::string id;
  std::string first_name;
  std::string last_name;
  std::string gender;
  std::int64_t birth_year = 0;  // 0 when unknown
  std::string club_name;
  std::string declared_category_id;
  Number pr_squat;
  Number pr_bench;
  Number pr_deadlift;
  Number pr_total;
  bool accepted = true;
  bool is_absent = false;
  std::optional<std::int64_t> lot_no;
  bool is_official = true;
  std::optional<std::int64_t> group_hint;
  std::string equipment = "classic";
  RAKTO_SUOMISPORT_FIELDS
  std::string profile_image_filename;

  // The 26 stored keys in field order.
  static const std::array<std::string_view, 26> FIELD_NAMES;

  // The plain field map in field order (26 keys).
  nlohmann::ordered_json to_json() const;
  // Appends the compact text of to_json() without building it.
  void append_json(std::string& out) const;
  // Values are taken as given (no normalisation); required: id, first_name,
  // last_name, gender, birth_year, club_name, declared_category_id. Keys other
  // than the 26 throw unless `allow_unknown_keys`.
  static Registrant from_json(const nlohmann::ordered_json& value, bool allow_unknown_keys = false);
};

// Walk-on music wishes; each value trimmed and at most 160 characters.
struct MusicPreferences {
  std::string general;
  std::string squat;
  std::string bench;
  std::string deadlift;
  nlohmann::ordered_json to_json() const;
  friend bool operator==(const MusicPreferences&, const MusicPreferences&) = default;
};

// A further result context the lifter is ranked in (normalised form).
struct ResultParticipation {
  std::string id;          // at most 80 characters
  std::string scope;       // at most 40 characters
  std::string discipline;  // "powerlifting" or "bench_only"
  std::string equipment;   // "classic" or "equipped"
  std::string category_id; // at most 120 characters
  std::string district;    // at most 120 characters
  bool enabled = true;
  nlohmann::ordered_json to_json() const;
  friend bool operator==(const ResultParticipation&, const ResultParticipation&) = default;
};

struct Competitor {
  std::string id;
  std::string first_name;
  std::string last_name;
  std::string gender;
  Number body_weight;  // 0 or less: not weighed
  Number squat_start;
  Number bench_start;
  Number deadlift_start;
  std::string club_name;
  std::string category_id;
  std::string signature;
  std::optional<std::int64_t> birth_year;
  std::optional<std::int64_t> lot_no;
  Number pr_squat;
  Number pr_bench;
  Number pr_deadlift;
  Number pr_total;
  bool is_official = true;
  bool is_absent = false;
  bool withdrawn = false;
  std::optional<std::int64_t> squat_rack;
  std::string squat_rack_mode = "normal";  // normal, both_in, left_in, right_in
  std::optional<std::int64_t> bench_rack;
  std::optional<std::int64_t> bench_safety;
  std::int64_t bench_blocks_cm = 0;  // 0, 5, 10, 15 or 20
  bool bench_handoff = false;
  std::optional<std::string> registration_id;
  std::string equipment = "classic";  // classic or equipped
  std::string mobile_device_id;
  MusicPreferences music_preferences;
  RAKTO_SUOMISPORT_FIELDS
  std::string profile_image_filename;
  std::string award_image_filename;
  std::string award_image_clip_id;
  Number award_image_gl_points;
  util::JsonBox replay_clips;  // a JSON array of clip records (broadcast owns their shape)
  std::string competition_mode = "classic_pl";  // classic_pl, equipped_pl, classic_bp, equipped_bp
  std::vector<ResultParticipation> result_participations;
  LiftTable<std::optional<std::string>> jury_marks{};  // "good", "no_lift" or null
  LiftTable<std::optional<Number>> attempts{};         // declared weights or null
  LiftTable<DecisionRow> decisions{};                  // referee lights
  LiftTable<bool> skipped_attempts{};                  // passed attempts

  Competitor();

  // The heaviest attempt weight of the lift whose decision row is complete and
  // holds at least two "good" lights (a null weight counts as 0.0); 0.0 when
  // none qualifies.
  double best_lift(Lift lift) const;

  // Stores the weight (as a decimal; nullopt clears it) and resets that
  // attempt's lights. Attempts outside 1..3 are ignored. Skip flags and jury
  // marks stay.
  void set_attempt_weight(Lift lift, int attempt, std::optional<double> weight);

  std::optional<Number>& attempt_weight(Lift lift, int attempt) { return attempts[lift_index(lift)][attempt - 1]; }
  DecisionRow& decision_row(Lift lift, int attempt) { return decisions[lift_index(lift)][attempt - 1]; }

  // The 52-key map of clients (with best_squat, best_bench, best_deadlift).
  nlohmann::ordered_json to_dict() const;
  // Its "attempts" and "decisions", made alone.
  nlohmann::ordered_json attempts_json() const;
  nlohmann::ordered_json decisions_json() const;
  // The 49-key map of the state file (to_dict less the three best keys).
  nlohmann::ordered_json to_json() const;
  // Appends the compact text of to_json() (with_best: of to_dict()) without
  // building it; the state file's writer uses it.
  void append_json(std::string& out, bool with_best = false) const;

  // Builds and normalises a competitor. Keys `best_squat`, `best_bench` and
  // `best_deadlift` are ignored; other keys outside the field list throw
  // unless `allow_unknown_keys`. Required: id, first_name, last_name, gender,
  // body_weight, squat_start, bench_start, deadlift_start, club_name,
  // category_id. `attempts`, `decisions`, `jury_marks` are read into their
  // fixed shape: missing lifts, rows and slots are null, extra ones dropped.
  static Competitor from_json(const nlohmann::ordered_json& value, bool allow_unknown_keys = false);

  // The stored key order (49 keys) and the client key order (52 keys).
  static const std::array<std::string_view, 49> FIELD_NAMES;
  static const std::array<std::string_view, 52> DICT_KEYS;

  // Normalisation of a participation list against this competitor's
  // equipment, category and club (the building rule; exposed for writers).
  std::vector<ResultParticipation> normalized_participations(const nlohmann::ordered_json& raw) const;
};

struct Group {
  std::string id;
  std::string name;
  std::int64_t max_size = 0;
  std::string discipline;  // "powerlifting" or "bench_only"
  std::vector<std::string> competitors;

  // id, name, max_size, discipline, competitors.
  nlohmann::ordered_json to_json() const;
  nlohmann::ordered_json to_dict() const;  // the same map as to_json()
  void append_json(std::string& out) const;  // the compact text of to_json()
  // Values taken as given; required: id, name, max_size, discipline.
  static Group from_json(const nlohmann::ordered_json& value, bool allow_unknown_keys = false);
};

struct JudgeInfo {
  std::int64_t id = 0;
  std::string name;
  std::string club;
  std::string level;
  std::string judge_number;
  std::string username;
  std::string device_id;
  std::string notes;
  bool active = true;
  Number vn;
  Number pp;
  Number pun;
  Number total;
  bool current_card_ok = false;
  bool next_card_ok = false;
  std::string current_points_raw;
  std::string international_card_date;
  std::string international_upgrade_date;
  std::int64_t historic_vn = 0;
  std::int64_t historic_pp = 0;
  std::int64_t historic_total = 0;
  std::int64_t recent_vn = 0;
  std::int64_t recent_pp = 0;
  std::int64_t recent_total = 0;
  std::string reference_imported_at;
  std::string reference_source;

  static const std::array<std::string_view, 26> FIELD_NAMES;

  // The plain field map in field order (26 keys).
  nlohmann::ordered_json to_json() const;
  void append_json(std::string& out) const;  // the compact text of to_json()
  // Required: id, name, club, level; unknown keys throw (such an entry cannot
  // be built) unless `allow_unknown_keys`.
  static JudgeInfo from_json(const nlohmann::ordered_json& value, bool allow_unknown_keys = false);
};

#undef RAKTO_SUOMISPORT_FIELDS

}  // namespace core
