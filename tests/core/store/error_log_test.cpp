/*
 * Drives the runtime error log through its core functions and compares the resulting files byte
 * for byte. The fixture points the data folder at a temporary one and stops the clock at
 * 2026-03-14 09:30 UTC, so the head of an entry is known in advance. Rotation tests seed the log
 * and its numbered backups, append, and then look at which content ended up under which number.
 * Paths, clock and limits are shared by the whole process, so they are put back after each test.
 */
#include "core/store/error_log.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/model/globals.hpp"
#include "support/app_test_support.hpp"
#include "util/time.hpp"
#include "web/app.hpp"
#include "web/http.hpp"

namespace core_store_error_log_test {

using core_test::read_file;
using core_test::TempDir;
using core_test::write_file;
namespace fs = std::filesystem;

class ErrorLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_data_dir_ = core::paths().DATA_DIR;
    core::paths().DATA_DIR = dir_.path() / "data";
    // Three backups are few enough for the rotation test to fill every slot, and the smallest
    // maximum keeps the seeded logs small.
    core::set_runtime_error_log_limits(core::kRuntimeErrorLogMinMaxBytes, 3);
    auto clock = std::make_shared<util::ManualClock>(std::chrono::sys_days{std::chrono::year{2026} / 3 / 14} +
                                                     std::chrono::hours(9) + std::chrono::minutes(30));
    util::set_clock(clock);
  }
  void TearDown() override {
    util::set_clock(nullptr);
    core::paths().DATA_DIR = saved_data_dir_;
    core::set_runtime_error_log_limits(core::kRuntimeErrorLogDefaultMaxBytes, core::kRuntimeErrorLogDefaultBackups);
  }
  fs::path log() const { return dir_.path() / "data" / "runtime_errors.log"; }
  fs::path backup(int i) const { return fs::path(log().string() + "." + std::to_string(i)); }

  TempDir dir_;
  fs::path saved_data_dir_;
};

TEST_F(ErrorLogTest, EntryHasHeadTraceAndBlankLineAndCreatesTheDataFolder) {
  // Nothing is being handled by the app here, so method and path both appear as "-" in the head.
  core::append_runtime_error_log(std::make_exception_ptr(std::out_of_range("map::at")));
  EXPECT_EQ(read_file(log()), "\n=== 2026-03-14T09:30:00Z - - ===\nstd::out_of_range: map::at\n\n");
}

TEST_F(ErrorLogTest, HeadNamesTheRequestAndEscapesControlCharactersInIt) {
  web::App app;
  app.route("POST", "/api/<path:rest>", web::unguarded("a test's route", [](web::Request&) -> web::Response { throw std::logic_error("boom"); }));
  app.error_handler([](web::Request&, std::exception_ptr error) -> std::optional<web::Response> {
    // Only the exception is passed on: the method and path in the expected head come from the
    // request that handle() is working on.
    core::append_runtime_error_log(error);
    return web::Response::text("x", 500);
  });
  web::Request request;
  request.method = "POST";
  // Written raw, the line feed would make the rest of the path look like the head of another
  // entry; it must come out as \x0a on the same line.
  request.path = "/api/a\n=== forged ===";
  app.handle(request);
  EXPECT_EQ(read_file(log()),
            "\n=== 2026-03-14T09:30:00Z POST /api/a\\x0a=== forged === ===\nstd::logic_error: boom\n\n");
}

TEST_F(ErrorLogTest, FullLogRotatesBeforeTheNextEntryDroppingTheOldestBackup) {
  // Exactly the maximum already counts as full. The next entry moves the log to .1, "one" to .2
  // and "two" to .3, and "three" is lost.
  write_file(log(), std::string(core::kRuntimeErrorLogMinMaxBytes, 'L'));
  write_file(backup(1), "one");
  write_file(backup(2), "two");
  write_file(backup(3), "three");
  core::append_runtime_error_log_entry("GET", "/x", "trace");
  EXPECT_EQ(read_file(log()), "\n=== 2026-03-14T09:30:00Z GET /x ===\ntrace\n\n");
  EXPECT_EQ(fs::file_size(backup(1)), static_cast<std::uintmax_t>(core::kRuntimeErrorLogMinMaxBytes));
  EXPECT_EQ(read_file(backup(2)), "one");
  EXPECT_EQ(read_file(backup(3)), "two");
  EXPECT_FALSE(fs::exists(backup(4)));
}

TEST_F(ErrorLogTest, LogBelowTheMaximumGrowsAndMissingBackupsAreSkipped) {
  // One byte under the maximum, so the first entry is still appended and takes the file over it;
  // the second entry then rotates.
  write_file(log(), std::string(core::kRuntimeErrorLogMinMaxBytes - 1, 'L'));
  core::append_runtime_error_log_entry("GET", "/x", "first");
  EXPECT_FALSE(fs::exists(backup(1)));  // checked before writing: may exceed by one entry
  // With .2 present and .1 absent, rotation moves "two" to .3 and the log to .1, which leaves .2
  // empty.
  write_file(backup(2), "two");
  core::append_runtime_error_log_entry("GET", "/x", "second");
  EXPECT_TRUE(fs::exists(backup(1)));
  EXPECT_EQ(read_file(backup(3)), "two");
  EXPECT_FALSE(fs::exists(backup(2)));
}

TEST_F(ErrorLogTest, UnwritableLogIsIgnored) {
  fs::create_directories(log());  // a folder where the log should be
  EXPECT_NO_THROW(core::append_runtime_error_log_entry("GET", "/x", "lost"));
  write_file(dir_.path() / "file", "x");
  core::paths().DATA_DIR = dir_.path() / "file" / "data";  // cannot be created
  EXPECT_NO_THROW(core::append_runtime_error_log_entry("GET", "/x", "lost"));
}

TEST_F(ErrorLogTest, SettingsHaveFloorsAndStopTheStartOnNonNumbers) {
  {
    // Both values lie under their floors and are raised to them: 1000 becomes 262144 and 0 becomes
    // 1.
    util::ScopedEnv max("RAKTO_RUNTIME_ERROR_LOG_MAX_BYTES", "1000");
    util::ScopedEnv count("RAKTO_RUNTIME_ERROR_LOG_BACKUP_COUNT", "0");
    core::read_runtime_error_log_settings();
    EXPECT_EQ(core::runtime_error_log_max_bytes(), 262144);
    EXPECT_EQ(core::runtime_error_log_backup_count(), 1);
  }
  {
    util::ScopedEnv max("RAKTO_RUNTIME_ERROR_LOG_MAX_BYTES", std::nullopt);
    util::ScopedEnv count("RAKTO_RUNTIME_ERROR_LOG_BACKUP_COUNT", "5");
    core::read_runtime_error_log_settings();
    EXPECT_EQ(core::runtime_error_log_max_bytes(), 2097152);
    EXPECT_EQ(core::runtime_error_log_backup_count(), 5);
  }
  // Text that is no number is an error, unlike a number that is too small, which is only raised.
  util::ScopedEnv bad("RAKTO_RUNTIME_ERROR_LOG_BACKUP_COUNT", "three");
  EXPECT_THROW(core::read_runtime_error_log_settings(), util::StartupError);
}

}  // namespace core_store_error_log_test
