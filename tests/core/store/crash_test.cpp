// A save interrupted by a crash at any of its file writes: a child process
// runs the save and ends itself abruptly before its N-th write or sync step;
// the parent then looks at what is on disk and loads it.
#include <sys/wait.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "core/model/records.hpp"
#include "support/state_file_fixture.hpp"

namespace persistence_test {
namespace core_store_crash_test {

constexpr int kCompleted = 200;

// Runs save_state in a child that ends at the start of step `crash_at`
// (0: never). Returns the child's exit status: the number of steps it saw
// when it was not stopped, or kCompleted + steps when the save finished.
int save_in_child(int crash_at) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int steps = 0;
    util::AtomicWriteSeams seams;
    seams.before_step = [&](util::AtomicWriteStep, const fs::path&) {
      if (++steps == crash_at) ::_exit(0);
    };
    util::set_atomic_write_seams(seams);
    try {
      core::save_state();
    } catch (...) {
      ::_exit(199);
    }
    ::_exit(kCompleted + steps > 255 ? 255 : kCompleted + steps);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void copy_folder(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive);
}

std::optional<std::string> database_row(const fs::path& db) {
  if (!fs::exists(db)) return std::nullopt;
  SQLite::Database connection(db.string(), SQLite::OPEN_READONLY);
  SQLite::Statement row(connection, "SELECT state_json FROM state_files WHERE filename = 'state.json'");
  if (!row.executeStep()) return std::nullopt;
  return row.getColumn(0).getString();
}

using CrashTest = PersistenceTest;

TEST_F(CrashTest, ACrashAtAnyWriteLeavesExactlyTheStateBeforeOrAfterTheSave) {
  core::State& s = core::state();
  for (int i = 0; i < 40; ++i) {
    json entry = stored_competitor("c" + std::to_string(i), "Nostaja", "Numero " + std::to_string(i));
    entry["attempts"] = {{"squat", {100.0, 105, 107.5}}, {"bench", {60.0, 62.5, nullptr}}, {"deadlift", {120, nullptr, nullptr}}};
    core::Competitor c = core::Competitor::from_json(entry);
    s.COMPETITORS[c.id] = std::move(c);
  }
  // Large enough that the state file is written in more than one part.
  s.COMPETITION_INFO["notes"] = std::string(std::size_t{1} << 20, 'x');
  s.COMPETITION_INFO["name"] = "Ennen";
  s.AWARD_SESSION["headline"] = "Ennen";
  core::save_state();
  // Loaded once, the file is in its settled form.
  s.reset();
  core::load_state();
  core::save_state();
  const std::string before = read_file(data() / "state.json");
  const std::string before_award = read_file(core::award_session_file());
  ASSERT_GT(before.size(), std::size_t{1} << 20);
  const fs::path pristine = root_ / "pristine";
  copy_folder(data(), pristine);

  // Before every run: the files of before the save, that state loaded, and
  // the change that the interrupted save carries.
  auto prepare = [&] {
    copy_folder(pristine, data());
    s.reset();
    core::load_state();
    for (auto it = s.COMPETITORS.begin(); it != s.COMPETITORS.end(); ++it) it.value().body_weight = 70.5;
    s.COMPETITION_INFO["name"] = "Jälkeen";
    s.AWARD_SESSION["headline"] = "Jälkeen";
  };
  prepare();
  const std::string after = util::dump_compact(core::_serialize_state()) + "\n";
  const std::string after_award = util::dump_indent2(s.AWARD_SESSION) + "\n";
  ASSERT_EQ(read_file(data() / "state.json"), before);

  const int full = save_in_child(0) - kCompleted;
  ASSERT_GE(full, 10);  // the state file in parts, then the award file
  for (int crash_at = 1; crash_at <= full + 1; ++crash_at) {
    SCOPED_TRACE("crash before step " + std::to_string(crash_at));
    prepare();
    save_in_child(crash_at);

    const std::string on_disk = read_file(data() / "state.json");
    ASSERT_TRUE(on_disk == before || on_disk == after);
    const std::string award_on_disk = read_file(core::award_session_file());
    EXPECT_TRUE(award_on_disk == before_award || award_on_disk == after_award);
    if (auto row = database_row(core::paths().STATE_DB_FILE)) {
      EXPECT_TRUE(*row + "\n" == before || *row + "\n" == after);
    }

    // What loads is that same competition.
    core::State& loaded = core::state();
    loaded.reset();
    core::load_state();
    const bool is_after = on_disk == after;
    EXPECT_EQ(loaded.COMPETITORS.size(), 40u);
    EXPECT_EQ(loaded.COMPETITORS.at("c0").body_weight.value(), is_after ? 70.5 : 62.35);
    EXPECT_EQ(loaded.COMPETITION_INFO["name"], is_after ? "Jälkeen" : "Ennen");
  }
}

}  // namespace core_store_crash_test
}  // namespace persistence_test
