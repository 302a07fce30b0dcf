// Fixture of the event-journal tests: a data folder of its own, an empty
// competition state and a small memory limit, all put back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/store/event_journal.hpp"
#include "support/app_test_support.hpp"
#include "util/json.hpp"

namespace journal_test {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Tests derive from this to work on the process-wide paths and state without leaving traces. The
// paths are copied whole, so a test may change any of them and TearDown still restores the lot.
class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_paths_ = core::paths();
    core::Paths& p = core::paths();
    p.DATA_DIR = dir_.path() / "data";
    // These paths are fixed here from the data folder; a test that changes DATA_DIR later does not
    // move them.
    p.STATE_POINTER_FILE = p.DATA_DIR / "current_state.txt";
    p.STATE_DB_FILE = p.DATA_DIR / "state_snapshots.sqlite3";
    p.STREAM_INSTALLATION_FILE = p.DATA_DIR / "_stream_installation.runtime.json";
    reset_state();
    core::set_competition_event_memory_limit(100);
  }
  void TearDown() override {
    // Also clears a state_filename set by a test, which would otherwise send the next test's
    // events to another journal.
    reset_state();
    core::set_competition_event_memory_limit(core::kDefaultEventMemoryLimit);
    core::paths() = saved_paths_;
  }

  static void reset_state() {
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().reset();
  }
  // Returns a reference to the live list, so tests can edit events in place, such as resolving a
  // request.
  static core::JsonList& history() { return core::state().COMPETITION_EVENT_HISTORY; }

  fs::path data() const { return core::paths().DATA_DIR; }
  fs::path journal(const std::string& stem = "state") const { return data() / "audit" / (stem + ".audit.jsonl"); }

  // The journal's lines (without their line feeds), parsed.
  std::vector<json> journal_events(const std::string& stem = "state") const {
    std::vector<json> events;
    const std::string text = core_test::read_file(journal(stem));
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      // A last line without a line feed runs to the end of the text; start then passes the size
      // and the loop ends.
      if (end == std::string::npos) end = text.size();
      events.push_back(util::parse_json_text(text.substr(start, end - start)));
      start = end + 1;
    }
    return events;
  }

  core_test::TempDir dir_;
  core::Paths saved_paths_;
};

inline std::vector<std::string> ids_of(const std::vector<json>& events) {
  std::vector<std::string> ids;
  // An event without an id gives an empty string, so positions still match those in the input.
  for (const auto& e : events) ids.push_back(e.value("id", std::string()));
  return ids;
}

}  // namespace journal_test
