// After-competition snapshots: names, the snapshot list, the bundle and which
// screens show it.
#include <gtest/gtest.h>

#include <time.h>

#include "core/store/aftercomp.hpp"
#include "support/state_file_fixture.hpp"
#include "util/settings.hpp"

namespace core_store_aftercomp_test {

using namespace persistence_test;

class AftercompTest : public PersistenceTest {
 protected:
  // Changes the settings in memory only and saves nothing. The parameters are json so that a test
  // can also store null or a value of the wrong type.
  void set_settings(const json& enabled, const json& file, const json& targets) {
    json& info = core::state().COMPETITION_INFO;
    info["aftercomp_enabled"] = enabled;
    info["aftercomp_snapshot_file"] = file;
    info["aftercomp_display_targets"] = targets;
  }
};

TEST(AftercompTargets, KnownTargetsOnceInFirstSeenOrder) {
  struct Case {
    json raw;
    json expected;
  };
  // Names are trimmed, and unknown names, repeats and values that are not strings are dropped. In
  // the first row four entries become two: the second award_display and scoreboard go. Anything
  // but a list gives an empty list, even a string that is itself a known name.
  const Case cases[] = {
      {json::array({"award_display", "results_live", "award_display", "scoreboard"}),
       json::array({"award_display", "results_live"})},
      {json::array({" results_live ", nullptr, 5, json::object()}), json::array({"results_live"})},
      {"results_live", json::array()},
      {json::object({{"results_live", true}}), json::array()},
      {nullptr, json::array()},
  };
  for (const Case& c : cases) EXPECT_EQ(core::normalize_aftercomp_targets(c.raw), c.expected) << c.raw.dump();
}

TEST_F(AftercompTest, AScreenShowsTheSnapshotOnlyWithModeOnTargetAndFileChosen) {
  struct Case {
    json enabled, file, targets;
    bool results_live, award_display;
  };
  // The number 1 counts as on, null as off. A row shows a screen only when all three settings
  // agree, so the rows that fail each break one of them.
  const Case cases[] = {
      {true, "aftercomp_a.json", json::array({"results_live"}), true, false},
      {1, "aftercomp_a.json", json::array({"award_display", "results_live"}), true, true},
      {true, "", json::array({"results_live", "award_display"}), false, false},  // no snapshot chosen
      {nullptr, "aftercomp_a.json", json::array({"results_live"}), false, false},
      {false, "aftercomp_a.json", json::array({"results_live"}), false, false},
      {true, "aftercomp_a.json", "results_live", false, false},  // targets not a list
  };
  for (const Case& c : cases) {
    // All three settings are written on every turn, so nothing carries over from the row before.
    set_settings(c.enabled, c.file, c.targets);
    EXPECT_EQ(core::is_aftercomp_target_enabled("results_live"), c.results_live) << c.enabled << c.file << c.targets;
    EXPECT_EQ(core::is_aftercomp_target_enabled("award_display"), c.award_display) << c.enabled << c.file;
  }
}

TEST_F(AftercompTest, SnapshotNamesCarryTheLocalStampAndACounterWhenTaken) {
  {
    // The stamp in the name is local time, so the zone is fixed for this block. The C library
    // keeps the zone it has read, which is why tzset() is needed both after the change and after
    // the old value is back.
    util::ScopedEnv tz("TZ", "UTC");
    ::tzset();
    // The difference is -18,654,300 seconds, so the clock is moved back, from 1,800,000,000 to the
    // wanted moment.
    clock_->advance(std::chrono::seconds(1'781'345'700 - 1'800'000'000));  // 2026-06-13 10:15:00 UTC
    // The directory is dropped and .JSON becomes .json, while the space and the letter ä stay.
    EXPECT_EQ(core::generate_aftercomp_filename("dir/Kevät SM.JSON"), "aftercomp_20260613_101500_Kevät SM.json");
    // With the plain name and _1 both taken, the counter goes on to _2. A free name gets no
    // counter, as the line above shows.
    write_file(data() / "aftercomp_20260613_101500_sm.json", "{}");
    write_file(data() / "aftercomp_20260613_101500_sm_1.json", "{}");
    EXPECT_EQ(core::generate_aftercomp_filename("sm.json"), "aftercomp_20260613_101500_sm_2.json");
  }
  ::tzset();  // back to the zone of the environment
  // The plain name is an ordinary state file name. The generated one must be recognised as
  // something else.
  EXPECT_FALSE(core::is_non_runtime_state_filename("sm.json"));
  EXPECT_TRUE(core::is_non_runtime_state_filename(core::generate_aftercomp_filename("sm.json")));

  // The ending .json gives way to .aftercomp.json and may be missing. Directories in the name are
  // dropped, so the path stays directly under data().
  EXPECT_EQ(core::aftercomp_bundle_path("aftercomp_x.json"), data() / "aftercomp_x.aftercomp.json");
  EXPECT_EQ(core::aftercomp_bundle_path("../../etc/aftercomp_x"), data() / "aftercomp_x.aftercomp.json");
}

TEST_F(AftercompTest, TheBundleIsAnObjectOrNull) {
  // The file starts with a UTF-8 byte order mark, which the loader has to skip before it parses.
  write_file(data() / "aftercomp_ok.aftercomp.json", "\xEF\xBB\xBF{\"created_at\": \"2026-06-13T10:15:00Z\"}");
  write_file(data() / "aftercomp_list.aftercomp.json", "[1, 2]");
  write_file(data() / "aftercomp_bad.aftercomp.json", "{broken");
  EXPECT_EQ(core::load_aftercomp_bundle("aftercomp_ok.json"), json({{"created_at", "2026-06-13T10:15:00Z"}}));
  // A blank name, a missing file, a list and broken JSON all give null, and none of them throws.
  for (const char* name : {"", "  ", "aftercomp_missing.json", "aftercomp_list.json", "aftercomp_bad.json"}) {
    EXPECT_TRUE(core::load_aftercomp_bundle(name).is_null()) << name;
  }
}

TEST_F(AftercompTest, StatusListsSnapshotsNewestFirstWithoutBundlesOrPoolCopies) {
  // With the directory gone the list is empty, and asking for it creates the directory again.
  fs::remove_all(data());
  EXPECT_EQ(core::available_aftercomp_snapshots(), json::array());
  EXPECT_TRUE(fs::is_directory(data()));

  write_file(data() / "aftercomp_old.json", "{}");
  write_file(data() / "aftercomp_new.json", "{\"a\":1}");
  write_file(data() / "aftercomp_new.aftercomp.json", "{}");
  write_file(data() / "aftercomp_new.reference_pool.json", "{}");
  write_file(data() / "state.json", "{}");
  // A directory is no snapshot, even when its name looks like one.
  fs::create_directories(data() / "aftercomp_folder.json");
  // The file clock may count from another epoch than the system clock, so Unix seconds are
  // converted before they are set as a file time.
  const auto at = [](std::int64_t seconds) {
    return fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(seconds));
  };
  // The times are set after the writing, which would change them. Left alone, two files written in
  // quick succession could share a second and have no certain order.
  fs::last_write_time(data() / "aftercomp_old.json", at(1'700'000'000));
  fs::last_write_time(data() / "aftercomp_new.json", at(1'700'000'500));

  set_settings(true, "aftercomp_new.json", json::array({"award_display", "nope"}));
  const json status = core::build_aftercomp_status_payload();
  // The sizes are bytes on disk: {"a":1} is 7 and {} is 2. The unknown target "nope" is gone from
  // the list.
  EXPECT_EQ(status, json({{"enabled", true},
                          {"snapshot_file", "aftercomp_new.json"},
                          {"targets", json::array({"award_display"})},
                          {"available_snapshots",
                           json::array({{{"filename", "aftercomp_new.json"}, {"mtime", 1'700'000'500}, {"size", 7}},
                                        {{"filename", "aftercomp_old.json"}, {"mtime", 1'700'000'000}, {"size", 2}}})},
                          {"supported_targets", json::array({"award_display", "results_live"})}}));

  // Null settings read as off, no file and no targets, so a reader gets the same types as when
  // they are set.
  set_settings(nullptr, nullptr, nullptr);
  const json unset = core::build_aftercomp_status_payload();
  EXPECT_EQ(unset["enabled"], false);
  EXPECT_EQ(unset["snapshot_file"], "");
  EXPECT_EQ(unset["targets"], json::array());
}

}  // namespace core_store_aftercomp_test
