// Starting a new competition: what is emptied, what is kept, and that a
// failing step leaves the running meet exactly as it was.
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/devices/companion_relay.hpp"
#include "core/model/defaults.hpp"
#include "core/store/competition_reset.hpp"
#include "support/state_file_fixture.hpp"
#include "util/settings.hpp"

namespace core_store_reset_competition_test {

using namespace persistence_test;

// The fixture of the reset tests. SetUp puts a meet with a live ceremony on disk and in memory; a
// test that needs another ceremony calls load_old_meet again, which writes, loads and saves the
// meet anew.
class ResetTest : public PersistenceTest {
 protected:
  void SetUp() override {
    PersistenceTest::SetUp();
    load_old_meet();
  }

  // A meet in full swing, loaded from its own file and saved once.
  void load_old_meet(const json& award_session = json{{"status", "live"},
                                                      {"session_id", "aw-1"},
                                                      {"program", {{"groups", json::array({"g1"})}}}}) {
    // Many values differ from what a reset must leave, so a field that was passed over shows:
    // bench_only against powerlifting, equipped against classic, overlay_mode break against auto.
    // Others are awkward on purpose of the checks below: a display target given twice, a flag
    // written as 1, and an expires_at that is no number.
    json meet = {
        {"users", {{"admin", {{"role", "admin"}, {"password_hash", ""}}}}},
        {"categories", {{"N_Naiset_63_PL", {{"name", "N 63"}}}}},
        {"registrations", json::array({{{"id", "r1"}, {"first_name", "Aino"}, {"last_name", "A"},
                                        {"gender", "female"}, {"club_name", "Seura"}}})},
        {"competitors", json::array({stored_competitor("c1", "Aino", "A")})},
        {"groups", json::array({{{"id", "g1"}, {"name", "Ryhmä 1"}, {"max_size", 10},
                                 {"discipline", "powerlifting"}, {"competitors", json::array({"c1"})}}})},
        {"judges", json::array({{{"id", 7}, {"name", "Erkki"}, {"club", "Seura"}, {"level", "K2"}}})},
        {"judge_assignments", json::array({{{"id", "as-1"}, {"judge_id", 7}}})},
        {"competition_info",
         {{"name", "Kevät SM"},
          {"competition_type", "bench_only"},
          {"equipment_mode", "equipped"},
          {"media_context_id", "old-media"},
          {"live_results_enabled", false},
          {"suomisport_sport_id", "pl-1"},
          {"suomisport_antidoping_param_keyword", ""},
          {"aftercomp_snapshot_file", "aftercomp_20260101_120000_old.json"},
          {"aftercomp_display_targets", json::array({"award_display", "scoreboard", "award_display"})},
          {"aftercomp_enabled", 1}}},
        {"award_session", award_session},
        {"stream_output_state",
         {{"camera_sources", {{"front", "rtmp://cam-front"}}}, {"youtube_stream_key", "k-123"},
          {"overlay_mode", "break"}}},
        {"camera_companions", {{"cam-1", {{"camera_id", "front"}}}}},
        {"companion_pairings", {{"pair-1", {{"code", "1234"}}}}},
        {"companion_devices",
         {{"dev-1", {{"token_id", "tok-1"}, {"expires_at", 1900000000}}},
          {"dev-2", {{"token_id", "tok-2"}, {"expires_at", "unreadable"}}}}},
        {"companion_messages", json::array({{{"id", "m1"}}})},
        {"companion_jury_reviews", {{"rev-1", {{"id", "rev-1"}}}}},
        {"competition_event_history", json::array({{{"id", "e1"}}})},
        {"active", {{"active_group_id", "g1"}, {"active_lifter_id", "c1"}, {"current_lift_type", "bench"},
                    {"current_attempt", 2}}}};
    write_file(data() / "old_meet.json", meet.dump());
    write_file(data() / "old_meet.reference_pool.json", R"({"generated_at": "x", "count": 1, "pool": [{"a": 1}]})");
    // The pointer file names the state file to load, so it has to be on disk before
    // load_current_state_filename, and that call has to come before load_state.
    write_file(data() / "current_state.txt", "old_meet.json\n");
    core::load_current_state_filename();
    core::load_state();
    core::save_state();
    // Read after the save, so whatever loading and saving normalize is already in these bytes. A
    // comparison with meet.dump() could differ without any reset.
    old_file_ = read_file(data() / "old_meet.json");

    core::State& s = core::state();
    // Set in memory after old_file_ was read. A reset that succeeds must clear all of these; one
    // that fails must keep at least the token clock-1 and the single AUTOLOAD entry, which the
    // failure test looks at.
    s.CURRENT_COUNTDOWN_END_TS = 1'800'000'060;
    s.COUNTDOWN_PAUSED_REMAINING = 40;
    s.CURRENT_COUNTDOWN_TOKEN = "clock-1";
    s.CURRENT_COUNTDOWN_CONTEXT = json{{"competitor_id", "c1"}};
    s.CURRENT_DECLARATION_COUNTDOWN["competitor_id"] = "c1";
    s.AUTOLOAD[core::AutoloadKey{"c1", "bench", 1}] = core::AutoloadEntry{1'800'000'100.0, core::Number(), "w1"};
  }

  // The bytes of old_meet.json after the latest load_old_meet. Neither a finished nor a failed
  // reset may change that file.
  std::string old_file_;
};

// The users, judges and epoch are copied before the reset, while s refers to the live state and
// shows what the reset made of it. The checks then go from the files to the tables, the
// competition info, the runtime values and finally a fresh load.
TEST_F(ResetTest, EmptiesTheMeetIntoANewFileAndKeepsWhatBelongsToTheInstallation) {
  core::State& s = core::state();
  const auto users = s.USERS;
  const json judges = core::_serialize_state()["judges"];
  const auto epoch = core::COMPETITION_OPERATION_EPOCH.load();

  // The name has a directory and no extension. The new meet still lands directly in the data
  // directory as fresh_meet.json: the directory part is dropped and .json is added.
  core::reset_runtime_for_new_competition("sub/fresh_meet", "sihteeri");

  EXPECT_EQ(read_file(data() / "current_state.txt"), "fresh_meet.json\n");
  EXPECT_EQ(read_file(data() / "old_meet.json"), old_file_);
  const json saved = util::parse_json_text(read_file(data() / "fresh_meet.json"));
  // The file and the memory hold the same state, so the checks on saved below speak for both.
  EXPECT_EQ(saved, core::_serialize_state());

  for (const char* table : {"registrations", "competitors", "groups", "judge_assignments", "companion_messages",
                            "competition_event_history"}) {
    EXPECT_TRUE(saved[table].empty()) << table;
  }
  for (const char* table : {"companion_pairings", "companion_devices", "companion_jury_reviews"}) {
    EXPECT_TRUE(saved[table].empty()) << table;
  }
  EXPECT_TRUE(s.COMPETITION_REFERENCE_POOL.empty());
  // The pool lives in a file of its own, named after the state file. The old meet's had a count of
  // 1; the new meet gets a written file with a count of 0, not a missing one.
  EXPECT_EQ(util::parse_json_text(read_file(data() / "fresh_meet.reference_pool.json"))["count"], 0);
  EXPECT_EQ(s.USERS, users);
  EXPECT_EQ(saved["judges"], judges);
  // Categories that exist are kept. Only an empty table is filled from the template, as
  // EmptyCategoriesAreFilledFromTheTemplate checks.
  EXPECT_TRUE(saved["categories"].contains("N_Naiset_63_PL"));
  EXPECT_EQ(saved["camera_companions"], json({{"cam-1", {{"camera_id", "front"}}}}));

  const json& info = saved["competition_info"];
  EXPECT_EQ(info["state_filename"], "fresh_meet.json");
  // The new id is not known beforehand, so the test asks only that it differs from the old one and
  // is not blank.
  EXPECT_NE(info["media_context_id"], "old-media");
  EXPECT_FALSE(info["media_context_id"].get<std::string>().empty());
  EXPECT_EQ(info["name"], "");
  EXPECT_EQ(info["competition_type"], "powerlifting");
  EXPECT_EQ(info["equipment_mode"], "classic");
  EXPECT_EQ(info["results_publication_updated_by"], "sihteeri");
  // Equal only while the clock reads the same here as it did during the reset.
  EXPECT_EQ(info["results_publication_updated_at"], util::current_iso_timestamp());
  EXPECT_EQ(info["live_results_enabled"], false);  // not a key of the reset's table
  EXPECT_EQ(info["suomisport_sport_id"], "pl-1");
  EXPECT_EQ(info["suomisport_antidoping_param_keyword"], "antidoping");
  EXPECT_EQ(info["aftercomp_snapshot_file"], "aftercomp_20260101_120000_old.json");
  // Of award_display, scoreboard, award_display one award_display is left: the repeat and the
  // scoreboard are gone.
  EXPECT_EQ(info["aftercomp_display_targets"], json::array({"award_display"}));
  // The meet was seeded with the number 1. The JSON library does not hold a number equal to a
  // boolean, so this passes only if the value has become a real true.
  EXPECT_EQ(info["aftercomp_enabled"], true);

  EXPECT_EQ(saved["award_session"]["session_id"], "aw-1");  // a live ceremony goes on
  EXPECT_EQ(saved["competition_flow"]["discipline_phase"], "squat");
  EXPECT_EQ(saved["competition_flow"]["competition_phase"], "setup");
  EXPECT_EQ(saved["stream_output_state"]["camera_sources"]["front"], "rtmp://cam-front");
  EXPECT_EQ(saved["stream_output_state"]["youtube_stream_key"], "k-123");
  EXPECT_EQ(saved["stream_output_state"]["overlay_mode"], "auto");
  // The old meet stood at group g1, lifter c1, bench, attempt 2. Nobody is active in the new one,
  // and the lift and the attempt are back at squat and 1.
  EXPECT_EQ(saved["active"], json({{"active_group_id", nullptr}, {"active_lifter_id", nullptr},
                                   {"current_lift_type", "squat"}, {"current_attempt", 1}}));

  // Emptying companion_devices alone would lose track of the tokens already handed out, so their
  // ids are written here with their expiry. The token whose expiry cannot be read must be listed
  // too; which expiry it gets is left open.
  const json revoked = util::parse_json_text(read_file(data() / "companion_revocations.json"));
  EXPECT_EQ(revoked["tok-1"], 1900000000);
  EXPECT_TRUE(revoked.contains("tok-2"));

  EXPECT_EQ(core::COMPETITION_OPERATION_EPOCH.load(), epoch + 1);
  // One check for three values: it fails if any of them is still set.
  EXPECT_FALSE(s.CURRENT_COUNTDOWN_END_TS || s.COUNTDOWN_PAUSED_REMAINING || s.CURRENT_COUNTDOWN_TOKEN);
  EXPECT_TRUE(s.CURRENT_COUNTDOWN_CONTEXT.empty());
  EXPECT_EQ(s.CURRENT_DECLARATION_COUNTDOWN, core::default_declaration_countdown());
  EXPECT_TRUE(s.AUTOLOAD.empty());

  // The new file is what the server starts with next time.
  core::state().reset();
  // The memory was cleared just above, so what is checked below can only come from the disk,
  // through the pointer and the file it names.
  core::load_current_state_filename();
  core::load_state();
  EXPECT_EQ(core::state().COMPETITION_INFO["state_filename"], "fresh_meet.json");
  EXPECT_TRUE(core::state().COMPETITORS.empty());
}

TEST_F(ResetTest, AClosedCeremonyStartsTheNewMeetWithTheDefaultAwardSession) {
  // SetUp has already loaded and saved a meet with a live ceremony. Its award file is removed
  // before the meet is loaded again with a closed one.
  fs::remove(core::award_session_file());
  load_old_meet(json{{"status", "closed"}, {"session_id", "aw-1"}, {"program", {{"groups", json::array({"g1"})}}}});
  core::reset_runtime_for_new_competition("fresh_meet.json");
  EXPECT_EQ(core::state().AWARD_SESSION, core::default_award_session());
  EXPECT_EQ(util::parse_json_text(read_file(core::award_session_file())), core::default_award_session());
}

// One way to make a reset fail; each value is run as a test of its own.
struct FailingStep {
  const char* name;
  const char* target;  // file whose atomic write fails; empty: the revocation file is unreadable
};

// ResetTest is already a gtest fixture, so only the parameter interface is added to it.
class ResetFailureTest : public ResetTest, public ::testing::WithParamInterface<FailingStep> {
 protected:
  void SetUp() override {
    ResetTest::SetUp();
    // A closed ceremony, so that the reset writes a different award file.
    fs::remove(core::award_session_file());
    // This also refreshes old_file_ and sets the countdown and AUTOLOAD values again.
    load_old_meet(json{{"status", "closed"}, {"session_id", "aw-1"}});
  }
};

// Everything that is compared is copied first, then one step is made to fail, then memory, files
// and pointer are compared with the copies.
TEST_P(ResetFailureTest, LeavesTheRunningMeetItsFileAndThePointerAsTheyWere) {
  core::State& s = core::state();
  const std::string before = core::_serialize_state().dump();
  const std::string fingerprint = s.COMPETITION_STATE_FINGERPRINT;
  const std::string award_file = read_file(core::award_session_file());
  const auto epoch = core::COMPETITION_OPERATION_EPOCH.load();

  const std::string target = GetParam().target;
  if (target.empty()) {
    // Text that does not parse as JSON has to stop the reset with an exception.
    write_file(data() / "companion_revocations.json", "{broken");
  } else {
    // The hook throws when the finished temporary file is about to replace its target, and only
    // for the one file name. Writes to other files go through, so with current_state.txt as the
    // target a fresh_meet.json written earlier has to be removed again.
    util::set_atomic_write_seams({[target](util::AtomicWriteStep step, const fs::path& file) {
                                    if (step == util::AtomicWriteStep::rename && file.filename() == target) {
                                      throw std::runtime_error("disk full");
                                    }
                                  },
                                  nullptr, nullptr});
  }
  EXPECT_THROW(core::reset_runtime_for_new_competition("fresh_meet.json", "sihteeri"), std::runtime_error);
  // The hook is global: left in place it could fail the save at the end of this test and writes of
  // later tests. EXPECT_THROW does not end the test when it fails, so this line is reached either
  // way.
  util::set_atomic_write_seams({});

  EXPECT_EQ(core::_serialize_state().dump(), before);
  EXPECT_EQ(s.COMPETITION_STATE_FINGERPRINT, fingerprint);
  EXPECT_EQ(s.COMPETITION_REFERENCE_POOL.size(), 1u);
  EXPECT_EQ(s.CURRENT_COUNTDOWN_TOKEN, "clock-1");
  EXPECT_EQ(s.AUTOLOAD.size(), 1u);
  EXPECT_EQ(core::COMPETITION_OPERATION_EPOCH.load(), epoch);
  EXPECT_EQ(read_file(data() / "current_state.txt"), "old_meet.json\n");
  EXPECT_EQ(read_file(data() / "old_meet.json"), old_file_);
  EXPECT_EQ(read_file(core::award_session_file()), award_file);
  EXPECT_FALSE(fs::exists(data() / "fresh_meet.json"));
  EXPECT_FALSE(fs::exists(data() / "fresh_meet.reference_pool.json"));

  // The meet goes on and saves to its own file.
  core::save_state();
  EXPECT_EQ(core::get_state_file().filename(), "old_meet.json");
}

// The name of each step becomes the end of its test's name, as in
// LeavesTheRunningMeetItsFileAndThePointerAsTheyWere/pointer. gtest needs these names unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(EachFallibleStep, ResetFailureTest,
                         ::testing::Values(FailingStep{"revocation", ""},
                                           FailingStep{"reference_pool", "fresh_meet.reference_pool.json"},
                                           FailingStep{"installation", "_stream_installation.runtime.json"},
                                           FailingStep{"state_file", "fresh_meet.json"},
                                           FailingStep{"award_file", "_award_session.runtime.json"},
                                           FailingStep{"pointer", "current_state.txt"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ResetTest, RefusesANameThatWouldOverwriteAFileOrCannotBeACompetition) {
  write_file(data() / "other_meet.json", "{}");
  const std::string before = core::_serialize_state().dump();
  // The first is the running meet's own file and the second, once .json is added, an existing one.
  // The last two exist nowhere in this test, so they are refused for the form of their names.
  for (const char* name : {"old_meet.json", "other_meet", "aftercomp_20260101_old.json", "x.reference_pool.json"}) {
    EXPECT_THROW(core::reset_runtime_for_new_competition(name), std::invalid_argument) << name;
  }
  EXPECT_EQ(core::_serialize_state().dump(), before);
  EXPECT_EQ(read_file(data() / "other_meet.json"), "{}");
  EXPECT_EQ(read_file(data() / "current_state.txt"), "old_meet.json\n");
  // No token has been revoked, so the name must be checked before the first write of the reset.
  EXPECT_FALSE(fs::exists(data() / "companion_revocations.json"));
}

TEST_F(ResetTest, EmptyCategoriesAreFilledFromTheTemplate) {
  install_category_template();
  core::state().CATEGORIES.clear();
  core::reset_runtime_for_new_competition("fresh_meet.json");
  // The number of categories in the template; it has to follow when the template changes.
  EXPECT_EQ(core::state().CATEGORIES.size(), 268u);
  EXPECT_TRUE(core::state().CATEGORIES.contains("M_Miehet_93_PL"));
}

}  // namespace core_store_reset_competition_test
