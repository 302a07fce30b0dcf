// The data folder holds names, addresses and secrets: it is the server's
// user's alone, and a start clears what interrupted writes left in it.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/store/error_log.hpp"
#include "core/store/state_file.hpp"
#include "preparation/rack_defaults.hpp"
#include "preparation/registrations_test_support.hpp"

namespace app_data_folder_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// lstat does not follow links, so a link is judged by its own mode. A missing path gives 0, which
// matches neither 0700 nor 0600 and so fails the checks. The mask leaves only the permission bits.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Builds the name of a temporary file such as ".state.json.4242.17.ee…e.tmp", where 4242 is the
// process id. That id is the only part in which the two files of the first test differ.
std::string temp_name(const std::string& target, long pid) {
  return "." + target + "." + std::to_string(pid) + ".17." + std::string(32, 'e') + ".tmp";
}

TEST(DataFolderTest, AStartNarrowsTheFolderAndRemovesLeftoversOfEndedWrites) {
  core_test::TempDir dir;
  const fs::path data = dir.path() / "data";
  fs::create_directories(data);
  ::chmod(data.c_str(), 0755);  // as an earlier version made it
  // Yields the id of a process that has surely ended. waitpid matters: until the child is
  // collected, its id still counts as existing. _exit keeps the child from running the test
  // program's exit handlers.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  const std::string ended = temp_name("state.json", child);
  // The parent process is alive during the test and is not the server's own process.
  const std::string live = temp_name("state.json", ::getppid());
  core_test::write_file(data / ended, "{\"half\":");
  core_test::write_file(data / live, "{}");

  // Constructing the server is the start under test, so the folder and both files must exist
  // before this line.
  core_test::InProcessServer server(dir.path(), {});
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_FALSE(fs::exists(data / ended));
  EXPECT_TRUE(fs::exists(data / live));  // another live process may be writing it
}

TEST(DataFolderTest, EveryFileTheServerWritesIsTheOwnersOnly) {
  entries_test::EntriesServer server;
  const fs::path data = core::paths().DATA_DIR;
  {
    // The registration below declares this category, so it has to exist first. The braces release
    // the lock before the routes run.
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().CATEGORIES["M_Miehet_83_PL"] = Json{{"name", "Miehet 83"}, {"weight_class_kg", 83}};
  }
  // Writes of every kind: state and side files, the snapshot and checkpoint
  // databases, the audit journal, the rack defaults, the error log.
  auto group = server.call("POST", "/api/group", {{"name", "A"}, {"discipline", "powerlifting"}, {"max_size", 10}});
  ASSERT_EQ(group.status, 201) << group.body;
  auto registration =
      server.call("POST", "/api/registration",
                  {{"first_name", "Aino"}, {"last_name", "Aalto"}, {"gender", "male"}, {"birth_year", 1990},
                   {"club_name", "Voimaseura"}, {"declared_category_id", "M_Miehet_83_PL"}});
  ASSERT_EQ(registration.status, 201) << registration.body;
  const std::string rid = registration.json()["registration"]["id"];
  // Turns the registration into a weighed-in lifter; 82 kg fits the 83 kg class. Only a status
  // below 300 is required.
  auto weighed = server.call("POST", "/api/weigh_in_from_registration/" + rid,
                             {{"body_weight", 82}, {"squat_start", 150}, {"bench_start", 100},
                              {"deadlift_start", 200}, {"squat_rack", 7}});
  ASSERT_LT(weighed.status, 300) << weighed.body;
  core::append_runtime_error_log_entry("TEST", "/api/test", "an entry");
  preparation::RackDefaults(data).remember(Json{{"first_name", "Aino"}, {"last_name", "Aalto"},
                                                {"birth_year", 1990}, {"gender", "male"},
                                                {"club_name", "Voimaseura"}, {"squat_rack", 7}});

  std::vector<std::string> seen;
  // Goes into subfolders too. The paths are kept relative to the data folder for the name checks
  // below.
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    const fs::path path = entry.path();
    seen.push_back(fs::relative(path, data).string());
    // A folder needs the execute bit to be entered, hence 0700 where a file has 0600.
    if (entry.is_directory()) {
      EXPECT_EQ(mode_of(path), 0700u) << path;
    } else {
      EXPECT_EQ(mode_of(path), 0600u) << path;
    }
  }
  // The iterator does not visit its starting folder, so that one is checked separately.
  EXPECT_EQ(mode_of(data), 0700u);
  // The loop above says nothing about a file that was never written. These names make sure the
  // writes really happened.
  for (const char* expected : {"state.json", "state_snapshots.sqlite3", "competition_checkpoints.sqlite3",
                               "runtime_errors.log", "session_secret.key",
                               "athlete_rack_defaults.sqlite3", "reference_data.sqlite3", "reference_snapshots"}) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), expected), seen.end()) << expected;
  }
  // Found by its ending, so the test does not depend on the journal's full name.
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const std::string& name) { return name.ends_with(".jsonl"); }));
}

}  // namespace app_data_folder_test
