#include "core/model/state.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/model/automation_config.hpp"
#include "core/model/defaults.hpp"

namespace core {

using Json = nlohmann::ordered_json;

struct State::Storage {
  JsonTable users;
  JsonTable password_setup_tokens;
  JsonTable categories;
  Table<Registrant> registrations;
  Table<Competitor> competitors;
  Table<Group> groups;
  JudgeTable judges;
  JsonList judge_assignments;
  Json competition_info;
  Json award_session;
  Json competition_flow;
  Json stream_output_state;
  Json stream_automation_state;
  Json stream_automation_runtime;
  JsonTable camera_companions;
  JsonTable companion_pairings;
  JsonTable companion_devices;
  JsonList companion_messages;
  JsonTable companion_jury_reviews;
  JsonList competition_event_history;
  JsonList competition_reference_pool;
  Json current_countdown_context;
  Json current_warmup_cue;
  Json current_declaration_countdown;
  JsonTable camera_heartbeat_last_persisted;
  JsonTable camera_webrtc_publishers;
  JsonTable camera_webrtc_watches;
  AutoloadMap autoload;
};

State::State()
    : storage_(std::make_unique<Storage>()),
      USERS(storage_->users),
      PASSWORD_SETUP_TOKENS(storage_->password_setup_tokens),
      CATEGORIES(storage_->categories),
      REGISTRATIONS(storage_->registrations),
      COMPETITORS(storage_->competitors),
      GROUPS(storage_->groups),
      JUDGES(storage_->judges),
      JUDGE_ASSIGNMENTS(storage_->judge_assignments),
      COMPETITION_INFO(storage_->competition_info),
      AWARD_SESSION(storage_->award_session),
      COMPETITION_FLOW(storage_->competition_flow),
      STREAM_OUTPUT_STATE(storage_->stream_output_state),
      STREAM_AUTOMATION_STATE(storage_->stream_automation_state),
      STREAM_AUTOMATION_RUNTIME(storage_->stream_automation_runtime),
      CAMERA_COMPANIONS(storage_->camera_companions),
      COMPANION_PAIRINGS(storage_->companion_pairings),
      COMPANION_DEVICES(storage_->companion_devices),
      COMPANION_MESSAGES(storage_->companion_messages),
      COMPANION_JURY_REVIEWS(storage_->companion_jury_reviews),
      COMPETITION_EVENT_HISTORY(storage_->competition_event_history),
      COMPETITION_REFERENCE_POOL(storage_->competition_reference_pool),
      CURRENT_COUNTDOWN_CONTEXT(storage_->current_countdown_context),
      CURRENT_WARMUP_CUE(storage_->current_warmup_cue),
      CURRENT_DECLARATION_COUNTDOWN(storage_->current_declaration_countdown),
      CAMERA_HEARTBEAT_LAST_PERSISTED(storage_->camera_heartbeat_last_persisted),
      CAMERA_WEBRTC_PUBLISHERS(storage_->camera_webrtc_publishers),
      CAMERA_WEBRTC_WATCHES(storage_->camera_webrtc_watches),
      AUTOLOAD(storage_->autoload) {
  reset();
}

State::~State() = default;

void State::reset() {
  USERS.clear();
  PASSWORD_SETUP_TOKENS.clear();
  CATEGORIES.clear();
  REGISTRATIONS.clear();
  COMPETITORS.clear();
  GROUPS.clear();
  JUDGES.clear();
  JUDGE_ASSIGNMENTS.clear();
  COMPETITION_INFO = default_competition_info();
  AWARD_SESSION = default_award_session();
  COMPETITION_FLOW = default_competition_flow_state(COMPETITION_INFO);
  STREAM_OUTPUT_STATE = default_stream_output_state();
  STREAM_AUTOMATION_STATE = empty_automation_config();
  STREAM_AUTOMATION_RUNTIME = default_automation_runtime();
  CAMERA_COMPANIONS.clear();
  COMPANION_PAIRINGS.clear();
  COMPANION_DEVICES.clear();
  COMPANION_MESSAGES.clear();
  COMPANION_JURY_REVIEWS.clear();
  COMPETITION_EVENT_HISTORY.clear();
  ACTIVE_GROUP_ID.reset();
  ACTIVE_LIFTER_ID.reset();
  CURRENT_LIFT_TYPE.reset();
  CURRENT_ATTEMPT = 1;
  COMPETITION_REFERENCE_POOL.clear();
  CURRENT_COUNTDOWN_END_TS.reset();
  COUNTDOWN_PAUSED_REMAINING.reset();
  CURRENT_COUNTDOWN_TOKEN.reset();
  CURRENT_COUNTDOWN_CONTEXT = Json::object();
  CURRENT_WARMUP_CUE = Json::object();
  CURRENT_DECLARATION_COUNTDOWN = default_declaration_countdown();
  CAMERA_HEARTBEAT_LAST_PERSISTED.clear();
  CAMERA_WEBRTC_PUBLISHERS.clear();
  CAMERA_WEBRTC_WATCHES.clear();
  AUTOLOAD.clear();
  COMPETITOR_UPDATE_REVISION = 0;
  COMPETITION_STATE_FINGERPRINT.clear();
}

void State::swap_persistent(State& other) {
  using std::swap;
  swap(USERS, other.USERS);
  swap(PASSWORD_SETUP_TOKENS, other.PASSWORD_SETUP_TOKENS);
  swap(CATEGORIES, other.CATEGORIES);
  swap(REGISTRATIONS, other.REGISTRATIONS);
  swap(COMPETITORS, other.COMPETITORS);
  swap(GROUPS, other.GROUPS);
  swap(JUDGES, other.JUDGES);
  swap(JUDGE_ASSIGNMENTS, other.JUDGE_ASSIGNMENTS);
  swap(COMPETITION_INFO, other.COMPETITION_INFO);
  swap(AWARD_SESSION, other.AWARD_SESSION);
  swap(COMPETITION_FLOW, other.COMPETITION_FLOW);
  swap(STREAM_OUTPUT_STATE, other.STREAM_OUTPUT_STATE);
  swap(STREAM_AUTOMATION_STATE, other.STREAM_AUTOMATION_STATE);
  swap(STREAM_AUTOMATION_RUNTIME, other.STREAM_AUTOMATION_RUNTIME);
  swap(CAMERA_COMPANIONS, other.CAMERA_COMPANIONS);
  swap(COMPANION_PAIRINGS, other.COMPANION_PAIRINGS);
  swap(COMPANION_DEVICES, other.COMPANION_DEVICES);
  swap(COMPANION_MESSAGES, other.COMPANION_MESSAGES);
  swap(COMPANION_JURY_REVIEWS, other.COMPANION_JURY_REVIEWS);
  swap(COMPETITION_EVENT_HISTORY, other.COMPETITION_EVENT_HISTORY);
  swap(ACTIVE_GROUP_ID, other.ACTIVE_GROUP_ID);
  swap(ACTIVE_LIFTER_ID, other.ACTIVE_LIFTER_ID);
  swap(CURRENT_LIFT_TYPE, other.CURRENT_LIFT_TYPE);
  swap(CURRENT_ATTEMPT, other.CURRENT_ATTEMPT);
}

State& state() {
  static State instance;
  return instance;
}

}  // namespace core
