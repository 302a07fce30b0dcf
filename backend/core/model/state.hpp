// The competition in memory: every container of the competition core, held by
// the one process-wide `State` (state()). Read and change it only while holding
// STATE_IO_LOCK (core/model/globals.hpp) or from a copy taken under it.
//
// Containers are changed in place (cleared and refilled, assigned into), never
// replaced: every member is a reference to storage owned by the State, so a
// reference taken once (by an extension, say) always sees the live contents.
// std::swap(a.X, b.X) swaps the contents of two States' containers.
//
// COMPETITION_OPERATION_EPOCH lives in core/model/globals.hpp (it is read without
// the lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tsl/ordered_map.h>

#include "core/model/records.hpp"

namespace core {

// Tables keyed by id: insertion order kept, O(1) lookup. A record whose
// shape belongs to another component is held as a JSON object.
template <class T>
using Table = tsl::ordered_map<std::string, T>;
using JsonTable = tsl::ordered_map<std::string, nlohmann::ordered_json>;
using JsonList = std::vector<nlohmann::ordered_json>;
using JudgeTable = tsl::ordered_map<std::int64_t, JudgeInfo>;

// A pending next-attempt declaration: (competitor id, lift key, completed attempt 1 or 2).
struct AutoloadKey {
  std::string competitor_id;
  std::string lift_type;
  int attempt = 0;
  friend bool operator==(const AutoloadKey&, const AutoloadKey&) = default;
};
struct AutoloadKeyHash {
  std::size_t operator()(const AutoloadKey& k) const {
    std::size_t h = std::hash<std::string>{}(k.competitor_id);
    h ^= std::hash<std::string>{}(k.lift_type) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<int>{}(k.attempt) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
  }
};
struct AutoloadEntry {
  double deadline = 0.0;  // Unix seconds
  Number weight;          // the default weight taken when the window closes
  std::string window_id;
};
using AutoloadMap = tsl::ordered_map<AutoloadKey, AutoloadEntry, AutoloadKeyHash>;

// Delay of the automatic move to the next lifter after a verdict.
inline constexpr double NEXT_LIFTER_DELAY_SECONDS = 0.05;

struct State {
  State();  // every container at its initial value (defaults.hpp)
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

 private:
  struct Storage;
  std::unique_ptr<Storage> storage_;

 public:
  // Saved in the state file (its key in brackets).
  JsonTable& USERS;                  // user name -> account record [users]
  JsonTable& PASSWORD_SETUP_TOKENS;  // token digest -> setup-link record [password_setup_tokens]
  JsonTable& CATEGORIES;             // category id -> category record [categories]
  Table<Registrant>& REGISTRATIONS;  // [registrations]
  Table<Competitor>& COMPETITORS;    // [competitors]
  Table<Group>& GROUPS;              // [groups]
  JudgeTable& JUDGES;                // [judges]
  JsonList& JUDGE_ASSIGNMENTS;       // assignment maps, each with an id [judge_assignments]
  nlohmann::ordered_json& COMPETITION_INFO;           // 43 default keys and more [competition_info]
  nlohmann::ordered_json& AWARD_SESSION;              // [award_session] and its own file
  nlohmann::ordered_json& COMPETITION_FLOW;           // [competition_flow]
  nlohmann::ordered_json& STREAM_OUTPUT_STATE;        // [stream_output_state]
  nlohmann::ordered_json& STREAM_AUTOMATION_STATE;    // [stream_automation_state]
  nlohmann::ordered_json& STREAM_AUTOMATION_RUNTIME;  // [stream_automation_runtime]
  JsonTable& CAMERA_COMPANIONS;       // device id -> camera companion entry [camera_companions]
  JsonTable& COMPANION_PAIRINGS;      // [companion_pairings]
  JsonTable& COMPANION_DEVICES;       // device id -> device entry [companion_devices]
  JsonList& COMPANION_MESSAGES;       // [companion_messages]
  JsonTable& COMPANION_JURY_REVIEWS;  // review id -> review [companion_jury_reviews]
  JsonList& COMPETITION_EVENT_HISTORY;  // bounded tail of the journal [competition_event_history]

  // The live position, saved under [active].
  std::optional<std::string> ACTIVE_GROUP_ID;
  std::optional<std::string> ACTIVE_LIFTER_ID;
  std::optional<std::string> CURRENT_LIFT_TYPE;
  int CURRENT_ATTEMPT = 1;

  // Its own file beside the state file; the only container that its loader
  // and its rebuild replace whole, so look it up at the moment of use.
  JsonList& COMPETITION_REFERENCE_POOL;

  // Not saved: clocks and runtime maps.
  std::optional<std::int64_t> CURRENT_COUNTDOWN_END_TS;     // whole Unix seconds
  std::optional<std::int64_t> COUNTDOWN_PAUSED_REMAINING;   // whole seconds
  std::optional<std::string> CURRENT_COUNTDOWN_TOKEN;
  nlohmann::ordered_json& CURRENT_COUNTDOWN_CONTEXT;      // map; empty when none
  nlohmann::ordered_json& CURRENT_WARMUP_CUE;             // map
  nlohmann::ordered_json& CURRENT_DECLARATION_COUNTDOWN;  // competitor_id, lift_type, attempt, end_ts
  JsonTable& CAMERA_HEARTBEAT_LAST_PERSISTED;
  JsonTable& CAMERA_WEBRTC_PUBLISHERS;
  JsonTable& CAMERA_WEBRTC_WATCHES;
  AutoloadMap& AUTOLOAD;
  std::int64_t COMPETITOR_UPDATE_REVISION = 0;
  std::string COMPETITION_STATE_FINGERPRINT;

  // Puts every container and value back to its initial value, in place.
  void reset();

  // Swaps the contents of everything the state file holds (the 20 sections
  // and the live position) with `other`; references stay valid.
  void swap_persistent(State& other);
};

// The one process-wide competition state.
State& state();

}  // namespace core
