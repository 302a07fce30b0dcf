// A temporary data folder with the state store pointed at it, and an empty
// competition in memory. Shared by the state file, snapshot database and
// crash tests.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/store/snapshot_db.hpp"
#include "core/store/state_file.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace persistence_test {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline unsigned file_mode(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// The source tree (for the packaged category template).
inline fs::path source_root() {
  if (const char* dir = std::getenv("RAKTO_TEST_SOURCE_DIR")) return dir;
  return fs::path(__FILE__).parent_path().parent_path().parent_path();
}

// A competitor entry as the state file stores it (required fields only).
inline json stored_competitor(const std::string& id, const std::string& first, const std::string& last) {
  return json{{"id", id},          {"first_name", first},  {"last_name", last},     {"gender", "female"},
              {"body_weight", 62.35}, {"squat_start", 100.0}, {"bench_start", 60}, {"deadlift_start", 120.5},
              {"club_name", "Seura"}, {"category_id", "N_Naiset_63_PL"}};
}

class PersistenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "persistence_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    saved_paths_ = core::paths();
    core::Paths& p = core::paths();
    p.BASE_DIR = root_ / "backend";  // no category template unless a test writes one
    p.PROGRAM_ROOT = root_;
    p.DATA_DIR = root_ / "data";
    p.STATE_POINTER_FILE = p.DATA_DIR / "current_state.txt";
    p.STATE_DB_FILE = p.DATA_DIR / "state_snapshots.sqlite3";
    p.STREAM_INSTALLATION_FILE = p.DATA_DIR / "_stream_installation.runtime.json";
    p.SECRET_KEY_FILE = p.DATA_DIR / "session_secret.key";
    core::state().reset();
    core::persistence_hooks() = {};
    core::set_state_history_max_rows_per_file(0);
    clock_ = std::make_shared<util::ManualClock>(std::chrono::system_clock::from_time_t(1'800'000'000));
    util::set_clock(clock_);
  }

  void TearDown() override {
    core::set_state_mirror_seam({});
    core::wait_state_mirror();  // the database follows on its own thread; done before the folder goes
    util::set_atomic_write_seams({});
    util::set_clock(nullptr);
    core::persistence_hooks() = {};
    core::set_state_history_max_rows_per_file(0);
    core::state().reset();
    core::paths() = saved_paths_;
    fs::remove_all(root_);
  }

  fs::path data() const { return core::paths().DATA_DIR; }

  // Writes the packaged category template where the loader looks for it.
  void install_category_template() {
    const fs::path packaged = source_root() / "backend" / "reference_assets" / "default_categories.json";
    fs::create_directories(core::paths().BASE_DIR / "reference_assets");
    fs::copy_file(packaged, core::paths().BASE_DIR / "reference_assets" / "default_categories.json");
  }

  fs::path root_;
  core::Paths saved_paths_;
  std::shared_ptr<util::ManualClock> clock_;
};

}  // namespace persistence_test
