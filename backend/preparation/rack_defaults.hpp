// Remembered rack and bench settings per athlete, kept from meet to meet in
// "athlete_rack_defaults.sqlite3" of the data folder. An athlete is known only
// by an identity key (SHA-256 over the normalised name, birth year, gender and
// club), so the store holds no names. A remembered setup is a default and a
// suggestion only: a store that cannot be read or written never fails the
// caller, it only logs a warning.
//
// An athlete is a JSON map read by key (a missing key counts as null):
// `name`, `first_name`, `last_name`, `birth_year`, `gender`, `club_name` or
// `club`, and the setup fields. rack_athlete() gives that map for records.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace SQLite {
class Database;
}

namespace core {
class Engine;
struct Competitor;
struct Registrant;
}  // namespace core

namespace preparation {

inline constexpr std::array<std::string_view, 6> RACK_FIELDS{
    "squat_rack", "squat_rack_mode", "bench_rack", "bench_safety", "bench_blocks_cm", "bench_handoff"};
inline constexpr std::array<std::string_view, 4> BENCH_FIELDS{"bench_rack", "bench_safety", "bench_blocks_cm",
                                                              "bench_handoff"};

inline constexpr std::string_view RACK_DEFAULTS_FILE_NAME = "athlete_rack_defaults.sqlite3";
// A caller may hold the state lock; it never waits long on the file.
inline constexpr int RACK_DEFAULTS_BUSY_TIMEOUT_MS = 50;

inline constexpr std::string_view RACK_DEFAULTS_READ_WARNING =
    "Rack defaults unavailable; competition-specific settings are unchanged.";
inline constexpr std::string_view RACK_DEFAULTS_WRITE_WARNING =
    "Could not save future rack defaults; the competition retains its own settings.";

// Every name of RACK_FIELDS, in order.
std::vector<std::string> all_rack_fields();

// The athlete map of a weighed-in competitor (identity, competition mode and
// the six setup fields) and of a registration (identity only).
nlohmann::ordered_json rack_athlete(const core::Competitor& competitor);
nlohmann::ordered_json rack_athlete(const core::Registrant& registration);

// NFKC, full case folding, white space collapsed to single blanks; nullopt
// for text that is not UTF-8.
std::optional<std::string> normalize_identity_text(std::string_view text);
// The ASCII text that is hashed: ["name", year, "M|F", "club"]; nullopt when
// the athlete can't be identified (one-word name, year outside 1900..2200,
// unknown gender).
std::optional<std::string> identity_text(const nlohmann::ordered_json& athlete);
// SHA-256 of identity_text as 64 lower-case hex digits; nullopt when none.
std::optional<std::string> identity_key(const nlohmann::ordered_json& athlete);

// The valid values of the named fields, in the order of `fields`; names
// outside RACK_FIELDS are ignored and a value that fails its rule is left out.
nlohmann::ordered_json setup_values(const nlohmann::ordered_json& athlete, const std::vector<std::string>& fields);
nlohmann::ordered_json setup_values(const nlohmann::ordered_json& athlete);

// Identity key -> valid setup map.
using RackSnapshot = std::unordered_map<std::string, nlohmann::ordered_json>;

// The store on one data folder. Cheap to make; building it touches no file and
// every operation opens (and closes) its own connection.
class RackDefaults {
 public:
  explicit RackDefaults(std::filesystem::path data_dir);

  const std::filesystem::path& file() const { return file_; }

  // Every readable row. A missing file gives an empty snapshot and creates
  // nothing; a store that cannot be read (locked, not a database, no table)
  // gives an empty one and a warning. A damaged row (its setup not a JSON
  // object) is left out with a warning; the other rows still count.
  RackSnapshot snapshot() const;

  // The remembered valid setup of the athlete, or an empty map. Pass a
  // snapshot when looking up many athletes.
  nlohmann::ordered_json get(const nlohmann::ordered_json& athlete, const RackSnapshot* snapshot = nullptr) const;

  // Merges the athlete's valid values of the named fields into its row inside
  // one immediate transaction; fields not named keep their stored values.
  // With `only_missing`, stores only an athlete that has no row yet and has
  // at least one rack position. A damaged row is treated as absent and
  // replaced. Failures are logged, never raised.
  void remember(const nlohmann::ordered_json& athlete, const std::vector<std::string>& fields,
                bool only_missing = false) const;
  void remember(const nlohmann::ordered_json& athlete) const;

  // A connection with the store's busy time-out: read-only (the file must
  // exist) or for writing (folder and file created when missing).
  std::unique_ptr<SQLite::Database> open(bool for_writing) const;

 private:
  std::filesystem::path data_dir_;
  std::filesystem::path file_;
};

// The engine hook: remembers a competitor's named fields (all when empty) in
// the store of the engine's data folder; a lifter whose mode has no squat
// keeps only bench fields.
void remember_rack_defaults(core::Engine& engine, const core::Competitor& competitor,
                            const std::vector<std::string>& fields);

// Installs the engine's `remember_rack_defaults` and seeds the store with the
// loaded competitors that it does not know yet (only_missing). Called once at
// start-up, before requests are served.
void register_rack_defaults(core::Engine& engine);

}  // namespace preparation
