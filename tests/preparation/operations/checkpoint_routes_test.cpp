// Checkpoint routes: manual checkpoints, restore previews, the restore into a
// technical pause, the recovery copy and the download.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "core/store/checkpoints.hpp"
#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/store/snapshot_db.hpp"
#include "core/store/state_file.hpp"
#include "preparation/operations/operations.hpp"
#include "preparation/operations/operations_test_support.hpp"

namespace preparation_operations_checkpoint_routes_test {

using operations_test::Body;
using operations_test::body_of;
using operations_test::Desk;
using operations_test::error_of;
using operations_test::Json;
using operations_test::journaled;

// The name alone, without its folder: checkpoints are filed under it, so get() and list() find
// them only when given the same form.
std::string active_file() { return core::get_state_file().filename().string(); }

// Reads the checkpoint straight from the database, past the routes, so a test compares what was
// really stored and not what an answer says was stored.
Json checkpoint(std::int64_t id) { return core::Checkpoints(core::checkpoint_db_file()).get(id, active_file()); }

// The plan is tested as a plain function: the time is passed in, so started_at can be compared
// exactly, and neither a server nor a roster is needed.
TEST(RestorePlan, PausesTheMeetWithNoLifterOnThePlatform) {
  const Json snapshot = core::competition_snapshot(Json{{"competition_info", {{"name", "Kisat"}}}});
  const Json plan = preparation::operations::restore_plan(snapshot, "2026-03-14T10:00:00Z");
  EXPECT_EQ(plan["competition_flow"]["technical_pause"], (Json{{"active", true},
                                                                {"label", "Palautettu kilpailutila"},
                                                                {"note", "Tarkista tila ja jatka kilpailua."},
                                                                {"started_at", "2026-03-14T10:00:00Z"}}));
  EXPECT_EQ(plan["competition_flow"]["break_context"], core::default_break_context());
  EXPECT_EQ(plan["competition_flow"]["attempt_time_expiry"], core::default_attempt_time_expiry());
  EXPECT_EQ(plan["competition_flow"]["active_extra_attempt_id"], "");
  // The whole object is compared, so an extra key beside the empty platform would fail the test
  // too.
  EXPECT_EQ(plan["active"], (Json{{"active_lifter_id", nullptr}}));
  EXPECT_EQ(plan["competition_info"]["name"], "Kisat");
  // The snapshot holds null where its source had no flow, so the flow checked above was built by
  // the plan and not carried over from the snapshot.
  EXPECT_TRUE(snapshot["competition_flow"].is_null());
}

// A reason is optional, and one that is too long is shortened, not refused. The actor is the name
// of the login that made the request.
TEST(CheckpointRoutes, CreateKeepsTheReasonOrTheDefault) {
  Desk desk;
  operations_test::put_roster();
  desk.save();

  auto created = desk.post("/api/operations/checkpoints", Body::object());
  ASSERT_EQ(created.status, 200) << created.body;
  const Json first = checkpoint(body_of(created)["id"]);
  EXPECT_EQ(first["reason"], "Sihteerin palautuspiste");
  EXPECT_EQ(first["actor"], "desk");
  EXPECT_EQ(first["state"]["competitors"].size(), 3u);

  // A request with no body at all must read like the empty object above and fall back to the same
  // default reason.
  auto empty_body = desk.client().request("POST", "/api/operations/checkpoints");
  ASSERT_EQ(empty_body.status, 200) << empty_body.body;
  EXPECT_EQ(checkpoint(body_of(empty_body)["id"])["reason"], "Sihteerin palautuspiste");

  // The two halves differ so that the cut shows: of 300 characters the first 240 stay, which is
  // 150 times a and 90 times b. With one repeated letter, keeping the tail would look the same.
  const std::string long_reason = std::string(150, 'a') + std::string(150, 'b');
  auto long_one = desk.post("/api/operations/checkpoints", Body{{"reason", long_reason}});
  EXPECT_EQ(checkpoint(body_of(long_one)["id"])["reason"], long_reason.substr(0, 240));
}

// Both reading routes must refuse alike, so the same calls run against each of them, and damage is
// made only after the intact download has been checked.
TEST(CheckpointRoutes, PreviewAndDownloadRefuseMissingForeignAndDamagedCheckpoints) {
  Desk desk;
  operations_test::put_roster();
  desk.save();
  const std::int64_t id = body_of(desk.post("/api/operations/checkpoints", Body{{"reason", "ennen"}}))["id"];
  // Written through the store under another competition's file name. The id exists in the same
  // database, so only the comparison of the file name can refuse it, and the answer is the same as
  // for an id that does not exist.
  const std::int64_t foreign =
      *core::Checkpoints(core::checkpoint_db_file()).create("toinen.json", core::competition_snapshot(Json::object()), "x");

  for (const std::string path : {"/preview", "/download"}) {
    SCOPED_TRACE(path);
    // A preview is a POST and a download a GET; the targets are otherwise built alike.
    auto call = [&](const std::string& target) {
      return path == "/preview" ? desk.post(target, Body::object()) : desk.get(target);
    };
    auto missing = call("/api/operations/checkpoints/999" + path);
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(error_of(missing), "Palautuspistettä ei löytynyt tästä kilpailusta.");
    EXPECT_EQ(error_of(call("/api/operations/checkpoints/" + std::to_string(foreign) + path)),
              "Palautuspistettä ei löytynyt tästä kilpailusta.");
    // This id has more digits than the 19 of the largest 64-bit integer. It must be answered as a
    // missing checkpoint and not fail while being converted.
    EXPECT_EQ(error_of(call("/api/operations/checkpoints/99999999999999999999999" + path)),
              "Palautuspistettä ei löytynyt tästä kilpailusta.");
    // Letters do not match the route at all, so this is a 404 from the routing and not the 400 of
    // a checkpoint that was looked up.
    EXPECT_EQ(call("/api/operations/checkpoints/abc" + path).status, 404);
  }

  auto download = desk.get("/api/operations/checkpoints/" + std::to_string(id) + "/download");
  ASSERT_EQ(download.status, 200) << download.body;
  EXPECT_EQ(download.header("Content-Type"), "application/json");
  EXPECT_EQ(download.header("Content-Disposition"),
            "attachment; filename=rakto-checkpoint-" + std::to_string(id) + ".json");
  const Json document = body_of(download);
  // The expected order is not alphabetical, so this also checks the order in which the route
  // writes the keys, with the bulky state last.
  std::vector<std::string> keys;
  for (auto it = document.begin(); it != document.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "filename", "created", "reason", "actor", "fingerprint", "state"}));
  EXPECT_NE(download.body.find("\n  \"filename\""), std::string::npos);  // indented by two
  EXPECT_NE(download.body.find("Testikisat"), std::string::npos);

  {
    // The block closes this second connection before the routes read again. Without the create
    // flag a wrong path fails here instead of making an empty database.
    SQLite::Database db(core::checkpoint_db_file().string(), SQLite::OPEN_READWRITE);
    // The payload is changed on its own, so it no longer fits the fingerprint recorded with it,
    // and both routes have to notice that when they read the row.
    SQLite::Statement edit(db, "UPDATE checkpoints SET payload = replace(payload, 'Testikisat', 'Muutettu') WHERE id = ?");
    edit.bind(1, id);
    // One row matches the id, whether or not the text was found in it. That the name is really
    // there was checked on the download above.
    ASSERT_EQ(edit.exec(), 1);
  }
  EXPECT_EQ(error_of(desk.post("/api/operations/checkpoints/" + std::to_string(id) + "/preview", Body::object())),
            "Palautuspisteen tarkistussumma ei täsmää.");
  EXPECT_EQ(error_of(desk.get("/api/operations/checkpoints/" + std::to_string(id) + "/download")),
            "Palautuspisteen tarkistussumma ei täsmää.");
}

// Follows one preview token through three refused restores and one that succeeds, then checks what
// came back, what was cleared, what was kept, what was pushed and what was recorded.
TEST(CheckpointRoutes, RestoreComesBackInATechnicalPause) {
  Desk desk;
  operations_test::put_roster();
  // This key is left out of snapshots, so the checkpoint does not hold it. It gets one value
  // before the checkpoint and another after it, to show which one survives the restore.
  desk.with_state([](core::State& s) { s.COMPETITION_INFO["suomisport_sport_id"] = "vanha"; });
  desk.save();
  const std::int64_t id = body_of(desk.post("/api/operations/checkpoints", Body::object()))["id"];

  // The meet goes on after the checkpoint.
  desk.with_state([](core::State& s) {
    s.COMPETITORS.at("c3").club_name = "Väärä seura";
    s.GROUPS.at("g2").competitors = {"c3"};
    s.COMPETITION_INFO["suomisport_sport_id"] = "uusi";
    s.COMPETITION_INFO["extra_note"] = "myöhemmin";
    s.ACTIVE_LIFTER_ID = "c1";
    s.CURRENT_LIFT_TYPE = "bench";
    s.AUTOLOAD[core::AutoloadKey{"c2", "squat", 1}] = core::AutoloadEntry{4102444800.0, core::Number(150.0), "w1"};
    s.CURRENT_COUNTDOWN_END_TS = 4'000'000'000;
    s.CURRENT_COUNTDOWN_TOKEN = "kello";
  });
  desk.save();
  // Read before the preview and the refused attempts, so the later check for exactly one more also
  // shows that none of those raised it.
  const std::int64_t epoch = core::COMPETITION_OPERATION_EPOCH.load();

  auto preview = desk.post("/api/operations/checkpoints/" + std::to_string(id) + "/preview", Body::object());
  ASSERT_EQ(preview.status, 200) << preview.body;
  const Json answer = body_of(preview);
  EXPECT_EQ(answer["description"], "Palautus: Sihteerin palautuspiste");
  EXPECT_GT(answer["count"].get<int>(), 0);
  // The same token serves each attempt below: a refusal does not use it up.
  const std::string token = answer["token"];
  auto restore = [&](Body confirmation) {
    return desk.post("/api/operations/restore", Body{{"token", token}, {"confirm", true}, {"confirmation", confirmation}});
  };

  // The confirmation word is right here, so the running clock set above is the only thing in the
  // way.
  EXPECT_EQ(error_of(restore("PALAUTA")), "Pysäytä nostokello ennen palauttamista.");
  // The clock changes after the preview was made, yet the token still works below. Clock fields
  // therefore do not count as a change of the competition that would make a preview stale.
  desk.with_state([](core::State& s) {
    s.CURRENT_COUNTDOWN_END_TS.reset();
    s.COUNTDOWN_PAUSED_REMAINING = 42;  // a paused clock does not block
  });
  // The word is compared exactly: neither lower case nor a leading space is forgiven.
  EXPECT_EQ(error_of(restore("palauta")), "Kirjoita PALAUTA vahvistaaksesi kilpailutilan korvaamisen.");
  EXPECT_EQ(error_of(restore(" PALAUTA")), "Kirjoita PALAUTA vahvistaaksesi kilpailutilan korvaamisen.");

  // Drops what was sent so far, so that the order checked below is that of the restore alone.
  desk.clear_emitted();
  auto done = restore("PALAUTA");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(body_of(done), (Json{{"ok", true}, {"paused", true}}));
  EXPECT_EQ(core::COMPETITION_OPERATION_EPOCH.load(), epoch + 1);

  desk.with_state([](core::State& s) {
    EXPECT_EQ(s.COMPETITORS.at("c3").club_name, "Voimaseura");
    EXPECT_TRUE(s.GROUPS.at("g2").competitors.empty());
    // Not in the checkpoint, so the live value is kept, whereas extra_note, an ordinary key added
    // after the checkpoint, disappears.
    EXPECT_EQ(s.COMPETITION_INFO["suomisport_sport_id"], "uusi");
    EXPECT_FALSE(s.COMPETITION_INFO.contains("extra_note"));
    EXPECT_FALSE(s.ACTIVE_LIFTER_ID);
    EXPECT_EQ(s.ACTIVE_GROUP_ID, "g1");
    EXPECT_EQ(s.CURRENT_LIFT_TYPE, "squat");
    // Loads and clock fields belong to the meet that was just replaced. Left in place, they would
    // act on lifters and attempts that are no longer the current ones.
    EXPECT_TRUE(s.AUTOLOAD.empty());
    EXPECT_FALSE(s.CURRENT_COUNTDOWN_TOKEN);
    EXPECT_FALSE(s.COUNTDOWN_PAUSED_REMAINING);
    const Json& pause = s.COMPETITION_FLOW["technical_pause"];
    EXPECT_EQ(pause["active"], true);
    EXPECT_EQ(pause["label"], "Palautettu kilpailutila");
    EXPECT_EQ(pause["note"], "Tarkista tila ja jatka kilpailua.");
    EXPECT_EQ(s.COMPETITION_FLOW["active_extra_attempt_id"], "");
  });
  std::vector<std::string> events;
  // Other events may be sent in between, so they are filtered out first. The set only picks names;
  // the order is checked on the vector.
  const std::set<std::string> pushes = {"countdown_stop", "declaration_countdown_stop", "update_competitors",
                                        "update_groups", "competition_flow_updated", "operations_state_changed"};
  for (const auto& e : desk.emitted_events()) {
    if (pushes.count(e)) events.push_back(e);
  }
  // Both clocks stop before any new data goes out, and the general change notice comes last, when
  // the other pushes have been sent.
  EXPECT_EQ(events, (std::vector<std::string>{"countdown_stop", "declaration_countdown_stop", "update_competitors",
                                              "update_groups", "competition_flow_updated", "operations_state_changed"}));
  // The list is newest first, so its head is the checkpoint that the restore made of the state it
  // was about to replace.
  const Json list = core::Checkpoints(core::checkpoint_db_file()).list(active_file());
  EXPECT_EQ(list[0]["reason"], "Ennen palautusta");
  // The wrong club is in it, which proves it was taken before the replacement. The restore can
  // itself be undone from here.
  EXPECT_EQ(checkpoint(list[0]["id"])["state"]["competitors"][2]["club_name"], "Väärä seura");
  EXPECT_TRUE(journaled("checkpoint_restored"));
  EXPECT_EQ(error_of(restore("PALAUTA")), "Esikatselua ei löytynyt. Aloita uudelleen.");
}

// The same kind of preview can be turned into a separate competition file, which leaves the
// running competition alone.
TEST(CheckpointRoutes, RecoveryCopyIsACompetitionFileOfItsOwn) {
  Desk desk;
  operations_test::put_roster();
  // A blank name makes the copy fall back to a general one, checked below together with its
  // suffix.
  desk.with_state([](core::State& s) { s.COMPETITION_INFO["name"] = ""; });
  desk.save();
  const std::int64_t id = body_of(desk.post("/api/operations/checkpoints", Body{{"reason", "Aamu"}}))["id"];
  // Kept as text and compared at the end, to show that making a copy does not rewrite the live
  // file.
  const std::string live_before = core_test::read_file(core::get_state_file());
  const std::string token =
      body_of(desk.post("/api/operations/checkpoints/" + std::to_string(id) + "/preview", Body::object()))["token"];

  // Unlike a restore, a copy replaces nothing, so the flag is enough and no word has to be typed.
  auto copied = desk.post("/api/operations/restore-copy", Body{{"token", token}, {"confirm", true}});
  ASSERT_EQ(copied.status, 200) << copied.body;
  const Json answer = body_of(copied);
  EXPECT_EQ(answer["ok"], true);
  const std::string filename = answer["filename"];
  EXPECT_TRUE(std::regex_match(filename, std::regex("^rakto-recovery-[0-9a-f]{32}\\.json$"))) << filename;

  const std::string text = core_test::read_file(desk.data() / filename);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const Json copy = Json::parse(text);
  EXPECT_EQ(copy["competition_info"]["name"], "Kilpailu (palautuskopio)");
  // The copy must name itself and not the file it came from; the origin is kept apart in
  // recovered_from.
  EXPECT_EQ(copy["competition_info"]["state_filename"], filename);
  EXPECT_EQ(copy["competition_info"]["workspace_status"], "draft");
  EXPECT_EQ(copy["competition_info"]["recovered_from"], active_file());
  EXPECT_EQ(copy["competition_info"]["recovery_note"], "Palautus: Aamu");
  EXPECT_EQ(copy["competition_flow"]["technical_pause"]["label"], "Palautettu kilpailutila");
  EXPECT_EQ(copy["competitors"].size(), 3u);
  // The copy has to be in the snapshot database under its own name as well as on disk.
  EXPECT_TRUE(core::load_state_snapshot_from_db(filename));
  EXPECT_EQ(core_test::read_file(core::get_state_file()), live_before);
  EXPECT_TRUE(journaled("checkpoint_copy_created"));
  // The preview is used up.
  EXPECT_EQ(error_of(desk.post("/api/operations/restore-copy", Body{{"token", token}, {"confirm", true}})),
            "Esikatselua ei löytynyt. Aloita uudelleen.");
}

}  // namespace preparation_operations_checkpoint_routes_test
