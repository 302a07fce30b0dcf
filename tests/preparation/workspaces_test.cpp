// Prepared competitions (workspaces), the state-file list and the switch of
// the live competition, through the served pipeline.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/store/snapshot_db.hpp"
#include "core/store/state_file.hpp"
#include "import_test_support.hpp"
#include "util/atomic_file.hpp"
#include "util/workbook_fixtures.hpp"

namespace preparation_workspaces_test {

namespace fs = std::filesystem;
using import_test::body_of;
using import_test::ImportServer;
using import_test::Part;
using Json = nlohmann::ordered_json;

const std::string kBase = "/api/competition_workspaces";

struct Workspaces : ::testing::Test {
  ImportServer server;

  // Each request signs in under the given role and uses a connection of its own, so calls with
  // different roles can be mixed freely. A null body goes out as an empty text, while an empty
  // object is sent as "{}".
  web::testing::ClientResponse send(const std::string& method, const std::string& target, const Json& body = nullptr,
                                    const std::string& role = "admin") {
    auto headers = server.session(role);
    headers.emplace_back("Content-Type", "application/json");
    web::testing::Client client("127.0.0.1", server.server().port());
    return client.request(method, target, body.is_null() ? std::string() : body.dump(), headers);
  }
  fs::path data() { return server.server().data(); }
  std::string create(const std::string& name) {
    auto answer = send("POST", kBase, Json{{"name", name}});
    EXPECT_EQ(answer.status, 201) << answer.body;
    return body_of(answer)["summary"]["filename"].get<std::string>();
  }
  // The server runs in this process and works on the same state, so the lock is held while
  // reading. The name is normalized to compare equal to the file names the routes return.
  static std::string live_filename() {
    std::lock_guard lock(core::STATE_IO_LOCK);
    return core::normalize_json_filename(core::json_field_text(core::state().COMPETITION_INFO, "state_filename"));
  }
  static std::set<std::string> live_names() {
    std::lock_guard lock(core::STATE_IO_LOCK);
    std::set<std::string> names;
    // A set of first names is enough here because the tests give each competition its own names;
    // two competitors sharing a first name would count once.
    for (const auto& [id, c] : core::state().COMPETITORS) names.insert(c.first_name);
    return names;
  }
  // Trimmed, so that a line end in the pointer file does not spoil comparisons with a plain file
  // name.
  std::string pointer() { return core::trim_text(core_test::read_file(data() / "current_state.txt")); }
  // First names of the competitors in a state file on disk.
  std::set<std::string> file_names(const std::string& filename) {
    // Read from the disk and not from memory: this is the roster that a restart on this file would
    // find.
    std::set<std::string> names;
    const Json doc = Json::parse(core_test::read_file(data() / filename));
    for (const Json& c : doc["competitors"]) names.insert(c["first_name"].get<std::string>());
    return names;
  }
  void add_competitor(const std::string& file, const std::string& first) {
    auto answer = send("POST", kBase + "/" + file + "/competitors",
                       Json{{"first_name", first}, {"last_name", "Testi"}, {"gender", "female"}});
    ASSERT_EQ(answer.status, 201) << answer.body;
  }
};

TEST_F(Workspaces, CreateListsAndStoresWithRevisionTwo) {
  {
    // The live competition has its own file, as after any start-up.
    std::lock_guard lock(core::STATE_IO_LOCK);
    // Without this save the live competition might have no file yet, and the list checked below
    // counts on it as its first entry.
    core::save_state();
  }
  auto answer = send("POST", kBase, Json{{"name", "Kevät"}});
  ASSERT_EQ(answer.status, 201) << answer.body;
  const Json summary = body_of(answer)["summary"];
  // A workspace just created already stands at revision 2, the number that the first edit in the
  // other tests has to expect.
  EXPECT_EQ(summary["revision"], 2);
  EXPECT_EQ(summary["workspace_status"], "draft");
  EXPECT_EQ(summary["active"], false);
  const std::string file = summary["filename"];
  // "Kevät" becomes "kev_t": the letter outside ASCII turns into a single underscore. Eight and
  // six digits follow it.
  EXPECT_TRUE(std::regex_match(file, std::regex(R"(workspace_kev_t_\d{8}_\d{6}\.json)"))) << file;
  EXPECT_TRUE(fs::exists(data() / file));
  // Creation stores the document twice, as a file and as a database snapshot; the source
  // "json+sqlite" further down rests on both.
  EXPECT_TRUE(core::load_state_snapshot_from_db(file).has_value());

  // Beside it: a database-only competition, an archive, a side file and other components' files.
  Json db_only = Json::parse(core_test::read_file(data() / file));
  // The two extra competitions get different dates, 2020-01-01 here and 2019-01-01 for the
  // archive, so that their order in the list can be told.
  db_only["competition_info"]["date"] = "2020-01-01";
  core::save_state_snapshot_to_db("vain_kannassa.json", db_only);
  Json archive = db_only;
  archive["competition_info"]["archive_only"] = true;
  archive["competition_info"]["workspace_status"] = "archive";
  archive["competition_info"]["date"] = "2019-01-01";
  core_test::write_file(data() / "arkisto.json", archive.dump());
  core_test::write_file(data() / "aftercomp_x.json", db_only.dump());
  core_test::write_file(data() / "okpa_event_calendar.json", db_only.dump());
  core_test::write_file(data() / "companion_revocations.json", R"({"revoked":[]})");
  // Broken JSON in the folder must neither fail the list nor appear in it.
  core_test::write_file(data() / "rikki.json", "{not json");

  auto list = send("GET", kBase);
  ASSERT_EQ(list.status, 200) << list.body;
  const Json listed = body_of(list)["workspaces"];
  std::vector<std::string> names;
  for (const Json& entry : listed) names.push_back(entry["filename"]);
  // Four entries remain: the live competition, the archive, the database-only copy and the new
  // workspace. The side file and the calendar file hold a full competition document, so it is not
  // their content that keeps them out.
  ASSERT_EQ(names.size(), 4u) << list.body;
  // The live competition comes first whatever its date. The archive of 2019 then stands before the
  // database copy of 2020, and the new workspace is last.
  EXPECT_EQ(names[0], live_filename());
  EXPECT_EQ(names[1], "arkisto.json");
  EXPECT_EQ(names[2], "vain_kannassa.json");
  EXPECT_EQ(names[3], file);
  EXPECT_EQ(listed[1]["workspace_status"], "archive");
  // A competition held by the database alone has no file to take a time from, so its time is given
  // as 0.
  EXPECT_EQ(listed[2]["mtime"], 0);

  auto states = send("GET", "/api/storage/list_states");
  ASSERT_EQ(states.status, 200);
  for (const Json& entry : body_of(states)) {
    EXPECT_NE(entry["filename"], "okpa_event_calendar.json");
    EXPECT_NE(entry["filename"], "rikki.json");
    // The source tells where a competition is held: in both places for the created workspace, in
    // the database alone for the copy saved there directly.
    if (entry["filename"] == file) {
      EXPECT_EQ(entry["source"], "json+sqlite");
    }
    if (entry["filename"] == "vain_kannassa.json") {
      EXPECT_EQ(entry["source"], "sqlite");
    }
  }
  // A secretary may list the workspaces but not the state files, although both lists name the same
  // competitions.
  EXPECT_EQ(send("GET", "/api/storage/list_states", nullptr, "secretary").status, 403);
  EXPECT_EQ(send("GET", kBase, nullptr, "secretary").status, 200);
}

TEST_F(Workspaces, EditsCheckRevisionAndRefuseWithoutStoring) {
  const std::string file = create("Kevät");
  const std::string info = kBase + "/" + file + "/info";
  // The workspace is at revision 2, so an edit made against 1 is refused as out of date and the
  // name "X" is never stored.
  auto stale = send("PATCH", info, Json{{"expected_revision", 1}, {"name", "X"}});
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(body_of(stale)["error"], "Kilpailutyötila on muuttunut toisessa näkymässä. Päivitä tiedot ennen tallennusta.");
  // The revision may arrive as text with blanks around it: " 2 " is read as 2, matches, and the
  // edit moves the document to 3.
  auto fresh = send("PATCH", info, Json{{"expected_revision", " 2 "}, {"name", "Kevään kisat"}});
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_EQ(body_of(fresh)["summary"]["revision"], 3);

  // This entrant takes lot number 7, which the first case below tries to use again. The start
  // weight with a decimal comma is accepted.
  auto first = send("POST", kBase + "/" + file + "/competitors",
                    Json{{"first_name", "Aino"}, {"last_name", "A"}, {"lot_no", 7}, {"squat_start", "100,5"}});
  ASSERT_EQ(first.status, 201) << first.body;
  // Taken after the last accepted edit, so that every refused request below can be held against
  // the same bytes.
  const std::string stored_before = core_test::read_file(data() / file);

  struct Case {
    std::string method, target;
    Json body;
    int status;
    std::string error;
  };
  const std::string active = live_filename();
  // None of these requests may change the workspace. Apart from the revision case they send no
  // expected revision, so their refusals come from the other rules. The two cases on the live
  // competition show the order of the checks: an impossible date gets 400 before the live file is
  // refused with 409, which only a valid edit reaches.
  const Case cases[] = {
      {"POST", kBase + "/" + file + "/competitors", Json{{"first_name", "B"}, {"last_name", "B"}, {"lot_no", 7}}, 400,
       "LOT-numero 7 on jo käytössä."},
      {"PATCH", kBase + "/" + file + "/info", Json{{"date", "2026-02-30"}}, 400,
       "Kilpailupäivän pitää olla muodossa VVVV-KK-PP."},
      {"PATCH", kBase + "/" + file + "/info", Json{{"expected_revision", "3.0"}}, 400,
       "Työtilan revisionumero on virheellinen."},
      {"PATCH", kBase + "/" + file + "/groups/nope", Json{{"name", "R"}}, 404, "Ryhmää ei löytynyt."},
      {"DELETE", kBase + "/" + file + "/competitors/nope", nullptr, 404, "Kilpailijaa ei löytynyt."},
      {"PATCH", kBase + "/" + active + "/info", Json{{"date", "2026-02-30"}}, 400,
       "Kilpailupäivän pitää olla muodossa VVVV-KK-PP."},
      {"PATCH", kBase + "/" + active + "/info", Json{{"name", "Live"}}, 409,
       "Aktiivista kilpailua muokataan sen omista näkymistä, ei taustatyötilasta."},
      {"PATCH", kBase + "/aftercomp_x.json/info", Json::object(), 400, "Sivutiedostoa ei voi käyttää kilpailutyötilana."},
      {"PATCH", kBase + "/foo.json/info", Json::object(), 404, "Kilpailutyötilaa ei löydy: foo.json"},
      {"PATCH", kBase + "/okpa_event_calendar.json/info", Json::object(), 400, "Kilpailutyötilaa ei voitu lukea."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto answer = send(c.method, c.target, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(body_of(answer)["error"], c.error);
  }
  // The whole text is compared, so even a raised revision number without any other change would be
  // noticed.
  EXPECT_EQ(core_test::read_file(data() / file), stored_before);

  Json archive = Json::parse(stored_before);
  // The flag alone makes the document read-only: the rest is a copy of a workspace that accepts
  // edits.
  archive["competition_info"]["archive_only"] = true;
  core_test::write_file(data() / "arkisto.json", archive.dump());
  for (const std::string path : {"/info", "/activate"}) {
    // Both an edit and an activation have to be refused, with the same message.
    auto answer = send(path == "/info" ? "PATCH" : "POST", kBase + "/arkisto.json" + path, Json::object());
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(body_of(answer)["error"], "Brovix-arkisto on vain luettavissa. Avaa se arkistoselaimessa.");
  }
  // A link out of the data folder is no workspace.
  fs::create_symlink(data() / ".." / "ulkona.json", data() / "linkki.json");
  core_test::write_file(data() / ".." / "ulkona.json", stored_before);
  EXPECT_EQ(body_of(send("GET", kBase + "/linkki.json"))["error"], "Kilpailutyötilan polku on virheellinen.");
}

TEST_F(Workspaces, GroupsAndMembershipFollowTheirRules) {
  const std::string file = create("Ryhmät");
  // Room for one member only, so that a single competitor is enough to fill the group.
  auto group = send("POST", kBase + "/" + file + "/groups", Json{{"id", "g1"}, {"name", "A"}, {"max_size", 1}});
  ASSERT_EQ(group.status, 201) << group.body;
  auto aino = send("POST", kBase + "/" + file + "/competitors",
                   Json{{"first_name", "Aino"}, {"last_name", "A"}, {"group_id", "g1"}});
  ASSERT_EQ(aino.status, 201) << aino.body;
  const std::string aino_id = body_of(aino)["competitors"][0]["id"];
  EXPECT_EQ(body_of(aino)["competitors"][0]["group_id"], "g1");
  // Editing a member of a full group keeps it there; a second member is refused.
  EXPECT_EQ(send("PATCH", kBase + "/" + file + "/competitors/" + aino_id,
                 Json{{"first_name", "Aino"}, {"last_name", "B"}, {"group_id", "g1"}})
                .status,
            200);
  // The error names the group by its name "A", not by its id "g1".
  auto full = send("POST", kBase + "/" + file + "/competitors",
                   Json{{"first_name", "Eero"}, {"last_name", "E"}, {"group_id", "g1"}});
  EXPECT_EQ(full.status, 400);
  EXPECT_EQ(body_of(full)["error"], "Ryhmä A on täynnä.");
  // An edit without group_id leaves the group; the delete drops the registration too.
  auto left = send("PATCH", kBase + "/" + file + "/competitors/" + aino_id, Json{{"first_name", "Aino"}, {"last_name", "B"}});
  EXPECT_EQ(body_of(left)["groups"][0]["competitors"].size(), 0u);
  auto removed = send("DELETE", kBase + "/" + file + "/competitors/" + aino_id);
  ASSERT_EQ(removed.status, 200);
  // A registration left behind would still refer to a competitor that no longer exists.
  EXPECT_EQ(body_of(removed)["registrations"].size(), 0u);
  EXPECT_EQ(send("DELETE", kBase + "/" + file + "/groups/g1").status, 200);
  // Deleting is not repeatable without notice: the second request finds no such group and answers
  // 404.
  EXPECT_EQ(send("DELETE", kBase + "/" + file + "/groups/g1").status, 404);
}

TEST_F(Workspaces, FormImportFillsGroupsAndUpdatesTheSameCompetitors) {
  const std::string file = create("Lomake");
  const std::string target = kBase + "/" + file + "/import_okpa_xls";
  // A form with other fields but no file is refused before any workbook is read.
  auto missing = server.upload(target, {Part{"equipment", "classic"}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(body_of(missing)["error"], "Kisalomake puuttuu.");
  // A row the competitor rules refuse (a name without a surname) refuses the whole form.
  const std::string stored_before = core_test::read_file(data() / file);
  auto refused = server.upload(target, {Part{"file", workbook_fixtures::xls_fixture("okpa_powerlifting.xls"), "a.xls"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(body_of(refused)["error"], "Etunimi ja sukunimi ovat pakollisia.");
  // Nothing of the refused form may stay, not even the rows before the faulty one, and the
  // revision stays at 2 for the next import.
  EXPECT_EQ(core_test::read_file(data() / file), stored_before);

  const std::string bytes = workbook_fixtures::xls_fixture("okpa_workspace.xls");
  // The equipment field is trimmed and lowered, so " Equipped " is stored as "equipped". The
  // expected revision comes as a form field here, as the body is not JSON.
  auto answer = server.upload(target, {Part{"file", bytes, "lomake.xls"}, Part{"equipment", " Equipped "},
                                       Part{"expected_revision", "2"}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json filled = body_of(answer);
  // A row without any name is skipped and reported with its row index, unlike the row with half a
  // name above, which refuses the form.
  EXPECT_EQ(filled["import_result"].dump(),
            R"({"imported":2,"skipped":1,"skipped_preview":[{"row_index":9,"reason":"Nimi puuttuu."}]})");
  ASSERT_EQ(filled["groups"].size(), 2u);
  // The import makes the ids of its groups itself, counted from 1. They are what the competitors
  // and the weigh-in session refer to.
  EXPECT_EQ(filled["groups"][0]["id"], "import-group-1");
  EXPECT_EQ(filled["groups"][1]["name"], "Ryhmä 2");
  EXPECT_EQ(filled["competitors"][0]["group_id"], "import-group-1");
  EXPECT_EQ(filled["competitors"][1]["equipment"], "equipped");
  EXPECT_EQ(filled["competition_info"]["name"], "KEVÄTKISAT 2026");
  EXPECT_EQ(filled["competition_info"]["equipment_mode"], "equipped");
  EXPECT_EQ(filled["competition_info"]["day_plan"]["weigh_in_sessions"][0]["group_ids"],
            Json::array({"import-group-1", "import-group-2"}));
  // Two groups, two competitors and the competition's own details count as one change: the
  // revision goes from 2 to 3.
  EXPECT_EQ(filled["summary"]["revision"], 3);

  // The same form again, this time without a revision, which is allowed. The rows have to find
  // their competitors from the first import: there are still two, and the first keeps its id.
  auto again = server.upload(target, {Part{"file", bytes, "lomake.xls"}});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(body_of(again)["competitors"].size(), 2u);
  EXPECT_EQ(body_of(again)["registrations"].size(), 2u);
  EXPECT_EQ(body_of(again)["competitors"][0]["id"], filled["competitors"][0]["id"]);
  // The second import raised the revision too, so 3 is out of date by now.
  auto stale = server.upload(target, {Part{"file", bytes, "lomake.xls"}, Part{"expected_revision", "3"}});
  EXPECT_EQ(stale.status, 409);
}

TEST_F(Workspaces, ActivationReplacesTheLiveCompetitionAndKeepsLiveAccounts) {
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    // The account is put in before the workspace is created and erased after it, so a copy of the
    // accounts taken at creation would still hold it.
    core::state().USERS["poistettu@example.fi"] = Json{{"password_hash", "x"}, {"role", "secretary"}, {"active", true}};
  }
  const std::string file = create("Syksy");
  add_competitor(file, "Aino");
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().USERS.erase("poistettu@example.fi");
    // Set straight in the state, as only the phase matters here: a running competition must block
    // the switch.
    core::state().COMPETITION_FLOW["competition_phase"] = "competition_live";
  }
  auto running = send("POST", kBase + "/" + file + "/activate");
  EXPECT_EQ(running.status, 400);
  EXPECT_EQ(body_of(running)["error"], "Työtilaa ei voi aktivoida kesken käynnissä olevan kilpailun tai punnituksen.");
  // Noted before the switch, because the live file name changes with it.
  const std::string old_file = live_filename();
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().COMPETITION_FLOW["competition_phase"] = "setup";
  }
  // Drops the events collected so far, leaving those of the activation for the check below.
  server.take_event_names();
  auto activated = send("POST", kBase + "/" + file + "/activate");
  ASSERT_EQ(activated.status, 200) << activated.body;
  EXPECT_EQ(body_of(activated)["message"], "activated");
  EXPECT_EQ(pointer(), file);
  EXPECT_EQ(live_names(), std::set<std::string>{"Aino"});
  const auto events = server.take_event_names();
  // Other events may come before these three, so only the end of the list is compared. The size is
  // checked first because the indexes count back from the end.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[events.size() - 3], "update_competitors");
  EXPECT_EQ(events[events.size() - 2], "update_groups");
  EXPECT_EQ(events[events.size() - 1], "competition_flow_updated");
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    // Live accounts win over the ones stored with the workspace, in memory here and in the file
    // just below, so that a restart does not revive the account.
    EXPECT_FALSE(core::state().USERS.contains("poistettu@example.fi"));
  }
  EXPECT_FALSE(Json::parse(core_test::read_file(data() / file))["users"].contains("poistettu@example.fi"));
  // Activating the live competition again is answered as a success with its own message, not as an
  // error.
  EXPECT_EQ(body_of(send("POST", kBase + "/" + file + "/activate"))["message"], "already_active");

  // The old competition is an ordinary document again.
  EXPECT_EQ(send("PATCH", kBase + "/" + old_file + "/info", Json{{"name", "Vanha"}}).status, 200);
}

// The live competition is saved before the switch; when that write fails the
// switch never starts: the pointer and memory stay with the old competition.
TEST_F(Workspaces, AFailedSaveOfTheLiveCompetitionStopsTheActivationBeforeTheSwitch) {
  const std::string file = create("Talvi");
  add_competitor(file, "Aino");
  const std::string old_file = live_filename();
  const std::string pointer_before = pointer();
  util::AtomicWriteSeams seams;
  seams.before_step = [old_file](util::AtomicWriteStep step, const fs::path& target) {
    // Only the write of the old competition's file fails, and at its first use of a temporary
    // file. Writes to other files go through, so the switch is not stopped by anything else.
    if (step == util::AtomicWriteStep::open_temp && target.filename() == old_file) {
      throw std::runtime_error("levy täynnä");
    }
  };
  util::set_atomic_write_seams(seams);
  auto answer = send("POST", kBase + "/" + file + "/activate");
  // The hook is global to the process and has to be taken out before the second activation, which
  // writes the same file.
  util::set_atomic_write_seams({});
  EXPECT_EQ(answer.status, 500) << answer.body;
  // The pointer, the live name and the roster are checked apart: each could have moved on its own
  // if the switch had begun.
  EXPECT_EQ(pointer(), pointer_before);
  EXPECT_EQ(live_filename(), old_file);
  EXPECT_FALSE(live_names().contains("Aino"));
  // Nothing was left half way: the next activation goes through.
  EXPECT_EQ(send("POST", kBase + "/" + file + "/activate").status, 200);
  EXPECT_EQ(live_names(), std::set<std::string>{"Aino"});
}

TEST_F(Workspaces, SelectionLoadsRestoresOrStartsANewCompetition) {
  struct Refusal {
    Json body;
    int status;
    std::string error;
  };
  const std::string workspace = create("Kevät");
  add_competitor(workspace, "Aino");
  // Kept as raw text, so the check after the refusals compares the pointer file byte for byte.
  const std::string pointer_before = core_test::read_file(data() / "current_state.txt");
  Json archive = Json::parse(core_test::read_file(data() / workspace));
  archive["competition_info"]["archive_only"] = true;
  core_test::write_file(data() / "arkisto.json", archive.dump());
  core_test::write_file(data() / "okpa_event_calendar.json", R"({"events":[]})");
  // Valid JSON, but a list and not an object: being readable is not enough to make a file
  // selectable.
  core_test::write_file(data() / "lista.json", R"([1,2])");
  // Names are given with and without the ending: "arkisto" finds arkisto.json and gets the
  // archive's own refusal with 409. An unknown name cannot stand here, since it would start a new
  // competition.
  const Refusal refusals[] = {
      {Json{{"filename", "   "}}, 400, "filename required"},
      {Json{{"filename", "aftercomp_2026"}}, 400,
       "Aftercomp- tai sivutiedostoa ei voi valita aktiiviseksi kilpailutilaksi."},
      {Json{{"filename", "arkisto"}}, 409, "Brovix-arkisto avataan arkistoselaimessa, ei aktiiviseksi kilpailuksi."},
      {Json{{"filename", "okpa_event_calendar"}}, 400, "Tiedosto ei ole kilpailun tilatiedosto."},
      {Json{{"filename", "lista.json"}}, 400, "Tiedosto ei ole kilpailun tilatiedosto."},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.body.dump());
    auto answer = send("POST", "/api/storage/select_state", r.body);
    EXPECT_EQ(answer.status, r.status) << answer.body;
    EXPECT_EQ(body_of(answer)["error"], r.error);
  }
  EXPECT_EQ(core_test::read_file(data() / "current_state.txt"), pointer_before);
  EXPECT_EQ(send("POST", "/api/storage/select_state", Json{{"filename", "uusi"}}, "secretary").status, 403);

  // A new competition keeps the set-up but not the roster, position or clocks.
  EXPECT_EQ(send("POST", kBase + "/" + workspace + "/activate").status, 200);
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& s = core::state();
    // The name and the judge are set-up and must be carried over. The group, attempt 3, the
    // countdown and the running phase belong to the course of the meet and must go back to their
    // starting values.
    s.COMPETITION_INFO["name"] = "Pidetty";
    s.JUDGES[7] = core::JudgeInfo::from_json(Json{{"id", 7}, {"name", "Tuomari"}, {"club", "Seura"}, {"level", "1"}});
    s.ACTIVE_GROUP_ID = "g-x";
    s.CURRENT_ATTEMPT = 3;
    s.CURRENT_COUNTDOWN_END_TS = 123;
    s.COMPETITION_FLOW["competition_phase"] = "competition_live";
  }
  auto created = send("POST", "/api/storage/select_state", Json{{"filename", "uusi"}});
  ASSERT_EQ(created.status, 200) << created.body;
  // The given "uusi" comes back as "uusi.json", the name under which the file and the pointer are
  // kept.
  EXPECT_EQ(import_test::compact(created), R"({"message":"ok","state_filename":"uusi.json","status":"created_new"})");
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& s = core::state();
    EXPECT_TRUE(s.COMPETITORS.empty());
    EXPECT_EQ(s.COMPETITION_INFO["name"], "Pidetty");
    EXPECT_FALSE(s.CATEGORIES.empty());
    EXPECT_TRUE(s.JUDGES.contains(7));
    // A group or a clock left from the old meet would point at lifters that the empty roster does
    // not have.
    EXPECT_FALSE(s.ACTIVE_GROUP_ID.has_value());
    EXPECT_EQ(s.CURRENT_ATTEMPT, 1);
    EXPECT_FALSE(s.CURRENT_COUNTDOWN_END_TS.has_value());
    EXPECT_EQ(s.COMPETITION_FLOW["competition_phase"], "setup");
  }
  EXPECT_EQ(pointer(), "uusi.json");

  // Back to the workspace by name, then a copy only the database holds.
  auto back = send("POST", "/api/storage/select_state", Json{{"filename", workspace}});
  EXPECT_EQ(body_of(back)["status"], "loaded_existing");
  EXPECT_EQ(live_names(), std::set<std::string>{"Aino"});
  // Only the database gets this copy. The selection must find it there, report where it came from
  // and write the file, since the pointer can only lead a restart to a file in the folder.
  core::save_state_snapshot_to_db("kannasta.json", Json::parse(core_test::read_file(data() / workspace)));
  auto restored = send("POST", "/api/storage/select_state", Json{{"filename", "kannasta"}});
  EXPECT_EQ(body_of(restored)["status"], "restored_from_sqlite");
  EXPECT_TRUE(fs::exists(data() / "kannasta.json"));
}

// A stop at any step of the files a switch writes (an activation, a selection
// of a stored file, a selection of a new one) leaves the whole old or the
// whole new competition, in memory and for a restart alike.
TEST_F(Workspaces, AnInterruptedSwitchIsWholeOldOrWholeNew) {
  std::string workspace = create("Uusi");
  add_competitor(workspace, "Uusi");
  // A live competitor of the old meet, saved.
  auto live = send("POST", kBase + "/" + workspace + "/activate");
  ASSERT_EQ(live.status, 200);
  const std::string old_file = live_filename();
  // The variable is used again on purpose: the functions below capture it by reference and so
  // switch to this second workspace.
  workspace = create("Toinen");
  add_competitor(workspace, "Toinen");

  // One way of switching: how to run it, which file it leads to and whose names the new
  // competition holds. The trial number matters to the new-file case alone.
  struct Switch {
    std::string label;
    std::function<web::testing::ClientResponse(int trial)> run;
    std::function<std::string(int trial)> file;
    std::set<std::string> names;  // of the new competition
  };
  const Switch switches[] = {
      {"activation", [&](int) { return send("POST", kBase + "/" + workspace + "/activate"); },
       [&](int) { return workspace; }, {"Toinen"}},
      {"selection", [&](int) { return send("POST", "/api/storage/select_state", Json{{"filename", workspace}}); },
       [&](int) { return workspace; }, {"Toinen"}},
      {"new file",
       [&](int trial) {
         // Every trial needs a name not used before. A file left by an earlier successful trial
         // would be loaded instead of created, and the steps counted would no longer fit.
         return send("POST", "/api/storage/select_state", Json{{"filename", "uusi_" + std::to_string(trial)}});
       },
       [&](int trial) { return "uusi_" + std::to_string(trial) + ".json"; }, {}},
  };
  // Each trial must start from the same live competition, whichever side the previous one ended
  // on. An ASSERT here leaves only this function, not the test.
  auto back_to_old = [&] {
    ASSERT_EQ(body_of(send("POST", "/api/storage/select_state", Json{{"filename", old_file}}))["status"],
              "loaded_existing");
  };
  for (const Switch& change : switches) {
    SCOPED_TRACE(change.label);
    // The login-session store of the web layer is not part of the competition.
    int seen = 0;
    util::AtomicWriteSeams counting;
    counting.before_step = [&](util::AtomicWriteStep, const fs::path& target) {
      if (target.filename() != "login_sessions.json") ++seen;
    };
    // Done before the hook is set, so the writes of the way back are not counted with the switch.
    back_to_old();
    util::set_atomic_write_seams(counting);
    // A full run without a stop gives the number of steps. Trial -1 makes the file "uusi_-1.json",
    // a name that no stop below uses.
    ASSERT_EQ(change.run(-1).status, 200);
    util::set_atomic_write_seams({});
    const int steps = seen;
    // Guards against an empty loop: with no steps counted, the test would pass without stopping
    // anything.
    ASSERT_GT(steps, 3);
    for (int stop = 0; stop < steps; ++stop) {
      SCOPED_TRACE("stop at step " + std::to_string(stop));
      back_to_old();
      int step = 0;
      util::AtomicWriteSeams stopping;
      stopping.before_step = [&](util::AtomicWriteStep, const fs::path& target) {
        if (target.filename() == "login_sessions.json") return;
        // The counter passes the stop once, so exactly one step fails. With stop 2, steps 0 and 1
        // go through, the third throws, and any write after it, such as one that undoes the
        // switch, works again.
        if (step++ == stop) throw std::runtime_error("stopped");
      };
      util::set_atomic_write_seams(stopping);
      auto answer = change.run(stop);
      // Taken out before anything is checked, so that the next way back to the old competition can
      // write.
      util::set_atomic_write_seams({});
      // Both answers are allowed because a stop does not have to fail the switch; what each answer
      // promises is checked below.
      EXPECT_TRUE(answer.status == 200 || answer.status == 500) << answer.body;
      const std::string target = change.file(stop);
      const std::string on_disk = pointer();
      EXPECT_TRUE(on_disk == target || on_disk == old_file) << on_disk;
      // The pointer and the file it names have to agree: whichever competition it names, that file
      // must hold the full roster of that side. This is what a restart would load.
      EXPECT_EQ(file_names(on_disk), on_disk == target ? change.names : std::set<std::string>{"Uusi"});
      if (answer.status == 200) {
        EXPECT_EQ(live_filename(), target);
        EXPECT_EQ(live_names(), change.names);
      } else {
        // A failed answer has to mean the old competition everywhere: in memory, where a half-done
        // switch would mix the two, and in the pointer.
        EXPECT_EQ(live_filename(), old_file);
        EXPECT_EQ(live_names(), std::set<std::string>{"Uusi"});
        EXPECT_EQ(on_disk, old_file);
        // A workspace existed before the switch and rightly stays. A new file must leave no trace
        // in the folder or the database, or the next selection of that name would load it as an
        // existing competition.
        if (target != workspace) {
          EXPECT_FALSE(fs::exists(data() / target));
          EXPECT_FALSE(core::load_state_snapshot_from_db(target).has_value());
        }
      }
    }
  }
}

}  // namespace preparation_workspaces_test
