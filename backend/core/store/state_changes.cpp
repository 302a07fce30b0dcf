// A change of the competition reaches the state file whole or not at all:
// restore points, the marks of changes and putting a failed change back.
#include "core/store/state_file.hpp"
#include "core/store/state_store_parts.hpp"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/records.hpp"
#include "core/model/state.hpp"
#include "core/store/event_journal.hpp"
#include "core/store/snapshot_db.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/settings.hpp"
#include "util/time.hpp"

namespace core {
namespace state_store {

// Every atomic write gives the file a new inode, so a file replaced by any
// writer is told apart from the one remembered.
std::optional<FileIdentity> file_identity(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileIdentity id;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return id;
}

std::string event_id_text(const json& event) {
  auto id = event.find("id");
  return id != event.end() && id->is_string() ? id->get<std::string>() : std::string();
}

void note_event_tail(RestorePoint& point, const State& s) {
  const JsonList& tail = s.COMPETITION_EVENT_HISTORY;
  point.event_count = tail.size();
  point.last_event_id = tail.empty() ? std::string() : event_id_text(tail.back());
}

RestorePoint& last_good() {
  static RestorePoint point;
  return point;
}

void remember_last_good(std::string text, const fs::path& file) {
  remember_last_good(std::make_shared<const std::string>(std::move(text)), file);
}

void remember_last_good(std::shared_ptr<const std::string> text, const fs::path& file) {
  RestorePoint& point = last_good();
  point.text = std::move(text);
  point.file = file;
  point.data_folder = data_dir();
  point.identity = file_identity(file);
  note_event_tail(point, state());
}

// The point a change starting now goes back to. When the state file was
// replaced by a writer other than save_state (a route that commits its own
// text), that file is the newer image of memory and is taken instead.
RestorePoint current_restore_point() {
  RestorePoint point = last_good();
  if (!point.text || point.data_folder != data_dir()) return {};
  // Saves still on their way to the file: the file is older than memory.
  if (!committed_identity(point.text, last_good().identity)) return point;
  point.identity = last_good().identity;
  const auto now = file_identity(point.file);
  if (now && now != point.identity) {
    try {
      std::string text = read_text_file(point.file);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      point.text = std::make_shared<const std::string>(std::move(text));
      point.identity = now;
      point.event_count.reset();
      point.last_event_id.clear();
      last_good() = point;
    } catch (const std::exception& e) {
      log_line(std::string("State file could not be read for a restore point: ") + e.what());
      return {};
    }
  }
  return point;
}

RuntimeValues capture_runtime(const State& s) {
  return RuntimeValues{s.CURRENT_COUNTDOWN_END_TS,   s.COUNTDOWN_PAUSED_REMAINING, s.CURRENT_COUNTDOWN_TOKEN,
                       s.CURRENT_COUNTDOWN_CONTEXT,  s.CURRENT_WARMUP_CUE,         s.CURRENT_DECLARATION_COUNTDOWN,
                       s.AUTOLOAD};
}

void apply_runtime(State& s, const RuntimeValues& values) {
  s.CURRENT_COUNTDOWN_END_TS = values.countdown_end_ts;
  s.COUNTDOWN_PAUSED_REMAINING = values.countdown_paused_remaining;
  s.CURRENT_COUNTDOWN_TOKEN = values.countdown_token;
  s.CURRENT_COUNTDOWN_CONTEXT = values.countdown_context;
  s.CURRENT_WARMUP_CUE = values.warmup_cue;
  s.CURRENT_DECLARATION_COUNTDOWN = values.declaration_countdown;
  s.AUTOLOAD = values.autoload;
}

ChangeMark capture_mark() {
  std::lock_guard lock(STATE_IO_LOCK);
  const State& s = state();
  ChangeMark mark;
  mark.point = current_restore_point();
  mark.award_path = bookkeeping().award_path;
  mark.award_text = bookkeeping().award_text;
  mark.runtime = capture_runtime(s);
  if (mark.point.text && mark.point.event_count) {
    const JsonList& tail = s.COMPETITION_EVENT_HISTORY;
    std::size_t start = tail.size();  // none, unless the point's newest event is found
    if (*mark.point.event_count == 0) {
      start = 0;
    } else if (!mark.point.last_event_id.empty()) {
      // Usually the newest event or the one before it.
      for (std::size_t i = tail.size(); i-- > 0;) {
        if (event_id_text(tail[i]) == mark.point.last_event_id) {
          start = i + 1;
          break;
        }
      }
    }
    mark.later_events.assign(tail.begin() + static_cast<std::ptrdiff_t>(start), tail.end());
  }
  return mark;
}

void note_touched(ChangeMark& mark, const fs::path& file) {
  for (const auto& touched : mark.touched) {
    if (touched.path == file) return;
  }
  mark.touched.push_back(TouchedFile{file, file_identity(file)});
}

// Builds the state that `text` holds, exactly as save_state wrote it: the
// inverse of serialize(), with none of the load's repairs, overlays of side
// files or journal merge. Throws when the text does not hold a whole state.
void build_exact_state(State& s, const std::string& text) {
  const json data = util::parse_json_text(text);
  if (!data.is_object()) throw std::runtime_error("the restore point is not a state object");
  auto fill_table = [&](JsonTable& table, const char* key) {
    const json& stored = section(data, key);
    if (!stored.is_object()) return;
    for (auto it = stored.begin(); it != stored.end(); ++it) table[it.key()] = it.value();
  };
  auto fill_list = [&](JsonList& list, const char* key) {
    const json& stored = section(data, key);
    if (!stored.is_array()) return;
    for (const auto& entry : stored) list.push_back(entry);
  };
  fill_table(s.USERS, "users");
  fill_table(s.PASSWORD_SETUP_TOKENS, "password_setup_tokens");
  fill_table(s.CATEGORIES, "categories");
  auto array = [&](const char* key) -> const json& {
    static const json empty = json::array();
    const json& stored = section(data, key);
    return stored.is_array() ? stored : empty;
  };
  for (const auto& entry : array("registrations")) {
    Registrant registrant = Registrant::from_json(entry, /*allow_unknown_keys=*/true);
    std::string id = registrant.id;
    s.REGISTRATIONS[id] = std::move(registrant);
  }
  for (const auto& entry : array("competitors")) {
    Competitor competitor = Competitor::from_json(entry, /*allow_unknown_keys=*/true);
    std::string id = competitor.id;
    s.COMPETITORS[id] = std::move(competitor);
  }
  for (const auto& entry : array("groups")) {
    Group group = Group::from_json(entry, /*allow_unknown_keys=*/true);
    std::string id = group.id;
    s.GROUPS[id] = std::move(group);
  }
  for (const auto& entry : array("judges")) {
    JudgeInfo judge = JudgeInfo::from_json(entry, /*allow_unknown_keys=*/true);
    const auto id = judge.id;
    s.JUDGES[id] = std::move(judge);
  }
  fill_list(s.JUDGE_ASSIGNMENTS, "judge_assignments");
  s.COMPETITION_INFO = section(data, "competition_info");
  s.AWARD_SESSION = section(data, "award_session");
  s.COMPETITION_FLOW = section(data, "competition_flow");
  s.STREAM_OUTPUT_STATE = section(data, "stream_output_state");
  s.STREAM_AUTOMATION_STATE = section(data, "stream_automation_state");
  s.STREAM_AUTOMATION_RUNTIME = section(data, "stream_automation_runtime");
  fill_table(s.CAMERA_COMPANIONS, "camera_companions");
  fill_table(s.COMPANION_PAIRINGS, "companion_pairings");
  fill_table(s.COMPANION_DEVICES, "companion_devices");
  fill_list(s.COMPANION_MESSAGES, "companion_messages");
  fill_table(s.COMPANION_JURY_REVIEWS, "companion_jury_reviews");
  fill_list(s.COMPETITION_EVENT_HISTORY, "competition_event_history");
  const json& active = section(data, "active");
  if (!active.is_object()) throw std::runtime_error("the restore point has no live position");
  s.ACTIVE_GROUP_ID = optional_text(active, "active_group_id");
  s.ACTIVE_LIFTER_ID = optional_text(active, "active_lifter_id");
  s.CURRENT_LIFT_TYPE = optional_text(active, "current_lift_type");
  s.CURRENT_ATTEMPT = active.value("current_attempt", 1);
}

// Puts back what this change had already written: the state files it
// replaced, the award file and the database row. Failures are logged; the
// next save writes memory again.
void put_back_files(ChangeMark& mark) {
  const RestorePoint& point = mark.point;
  SaveBookkeeping& book = bookkeeping();
  for (const auto& touched : mark.touched) {
    if (file_identity(touched.path) == touched.before) continue;  // not replaced
    try {
      if (touched.path == point.file) {
        util::atomic_write_text(touched.path, *point.text + "\n", util::FileAccess::owner_only);
      } else if (!touched.before) {
        std::error_code ec;
        fs::remove(touched.path, ec);
      } else {
        log_line("State file " + touched.path.string() + " was replaced by a failed change and has no copy to put back");
      }
    } catch (const std::exception& e) {
      log_line("State file " + touched.path.string() + " could not be put back: " + e.what());
    }
  }
  if (book.award_path != mark.award_path || book.award_text != mark.award_text) {
    if (!mark.award_path.empty() && !mark.award_text.empty()) {
      try {
        util::atomic_write_text(mark.award_path, mark.award_text, util::FileAccess::owner_only);
        book.award_path = mark.award_path;
        book.award_text = mark.award_text;
      } catch (const std::exception& e) {
        log_line(std::string("Award session file could not be put back: ") + e.what());
        book.award_path.clear();  // the next save writes it whatever it holds
        book.award_text.clear();
      }
    } else {
      book.award_path.clear();
      book.award_text.clear();
    }
  }
  const std::string point_name = point.file.filename().string();
  for (const auto& name : mark.mirrored) {
    if (name != point_name) continue;
    try {
      save_state_snapshot_text_to_db(name, *point.text);
    } catch (const std::exception& e) {
      log_line(std::string("State snapshot could not be put back in the database: ") + e.what());
    }
  }
  // A change that switched the active file may have pointed the pointer at it.
  try {
    const fs::path pointer = pointer_file();
    const std::string restored = normalize_json_filename(info_text(state().COMPETITION_INFO, "state_filename"));
    std::error_code ec;
    if (fs::exists(pointer, ec) && normalize_json_filename(read_text_file(pointer)) != restored) {
      save_current_state_filename();
    }
  } catch (const std::exception& e) {
    log_line(std::string("State pointer could not be checked after a failed save: ") + e.what());
  }
  mark.touched.clear();
  mark.mirrored.clear();
}

// A save of this change failed with `error`: memory goes back to the
// change's restore point and the files it wrote are put back; then
// StateSaveError. Without a usable point the error goes on as it was.
[[noreturn]] void fail_save(ChangeMark& mark, std::exception_ptr error) {
  std::string cause = "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    cause = e.what();
  } catch (...) {
  }
  log_line("State could not be saved: " + cause);
  if (!restore_failed_change(mark)) std::rethrow_exception(error);
  throw StateSaveError(cause);
}

bool restore_failed_change(ChangeMark& mark) {
  if (!mark.point.text) return false;
  State& s = state();
  try {
    State restored;
    build_exact_state(restored, *mark.point.text);
    s.swap_persistent(restored);
  } catch (const std::exception& e) {
    log_line(std::string("State could not be put back after a failed save: ") + e.what());
    return false;
  }
  apply_runtime(s, mark.runtime);
  SaveText pass = serialize_for_save(s, bookkeeping());
  s.COMPETITION_STATE_FINGERPRINT = pass.digest ? pass.digest->substr(0, 20) : std::string();
  publish_competition_state_fingerprint();
  if (pass.text != *mark.point.text && mark.point.event_count) {
    // A record whose text does not read back alike: memory holds what the
    // point holds all the same.
    log_line("State restored after a failed save is not byte-equal to its restore point");
  }
  if (!mark.later_events.empty()) {
    for (const auto& event : mark.later_events) s.COMPETITION_EVENT_HISTORY.push_back(event);
    _trim_competition_event_history();
  }
  if (auto& hooks = persistence_hooks(); hooks.invalidate_read_models) hooks.invalidate_read_models();
  put_back_files(mark);
  RestorePoint& good = last_good();
  good = mark.point;
  good.identity = file_identity(good.file);
  return true;
}

// The end of every load: the fingerprint, and the loaded memory as the
// restore point of the changes that follow (one pass for both).
void settle_loaded_state(const fs::path& file) {
  State& s = state();
  prime_record_texts(s, bookkeeping());
  SaveText pass = serialize_for_save(s, bookkeeping());
  s.COMPETITION_STATE_FINGERPRINT = pass.digest ? pass.digest->substr(0, 20) : std::string();
  publish_competition_state_fingerprint();
  remember_last_good(std::move(pass.text), file);
}


// The mark of this thread's current change: the request's (set by the
// request pipeline) or that of a StateChangeScope. None: each save is a
// change of its own.
thread_local ChangeMark* t_active_mark = nullptr;
thread_local std::optional<ChangeMark> t_request_mark;

ChangeMark* active_change_mark() { return t_active_mark; }

bool thread_in_change() { return t_active_mark != nullptr || t_request_mark.has_value(); }

ChangeMark* request_change_mark() {
  if (!t_request_mark || t_active_mark != &*t_request_mark) return nullptr;
  return &*t_request_mark;
}

}  // namespace state_store

using namespace state_store;

bool thread_changes_state() { return thread_in_change(); }

// ---- changes ----------------------------------------------------------------------

struct StateChangeScope::Mark {
  ChangeMark mark;
};

StateChangeScope::StateChangeScope() {
  if (t_active_mark != nullptr) return;
  own_ = std::make_unique<Mark>(Mark{capture_mark()});
  t_active_mark = &own_->mark;
}

StateChangeScope::~StateChangeScope() {
  if (own_ && t_active_mark == &own_->mark) t_active_mark = nullptr;
}

void begin_request_state_change() {
  reset_request_state_commit();
  t_request_mark = capture_mark();
  if (t_active_mark == nullptr) t_active_mark = &*t_request_mark;
}

void pause_request_state_change() {
  if (!t_request_mark) return;
  // Others change and save while the lock is given up: this request's save
  // goes to disk first, in its place.
  if (request_save_stashed() && !flush_state_saves()) {
    log_line("A save of the request failed before it gave up the state lock");
  }
  t_request_mark->saved_at_pause = last_good().text;
  if (t_active_mark == &*t_request_mark) t_active_mark = nullptr;
}

void resume_request_state_change() {
  if (!t_request_mark) return;
  // Nothing was saved meanwhile (the state file unchanged too): the change
  // goes on from where it began. Otherwise it begins again from the state
  // as others left it, and never undoes their saved work.
  const RestorePoint& good = last_good();
  const bool untouched = good.text && good.text == t_request_mark->saved_at_pause &&
                         file_identity(good.file) == good.identity;
  if (!untouched) *t_request_mark = capture_mark();
  if (t_active_mark == nullptr) t_active_mark = &*t_request_mark;
}

void end_request_state_change() {
  // Without the pipeline's commit hook (a bare frame) the save is written here.
  if ((request_save_stashed() || request_pushes_held()) && !flush_state_saves()) {
    log_line("A save of the request failed at its end");
  }
  reset_request_state_commit();
  if (t_request_mark && t_active_mark == &*t_request_mark) t_active_mark = nullptr;
  t_request_mark.reset();
}

}  // namespace core
