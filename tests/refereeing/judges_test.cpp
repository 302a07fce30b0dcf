// The judges register (hand edits, ids, CSV import, points) and the judge
// assignments with the referee slots they give, through the served routes.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "core/view/competitor_view.hpp"
#include "support/app_test_support.hpp"
#include "support/emit_recorder.hpp"
#include "util/settings.hpp"
#include "web/session.hpp"
#include "web/test_client.hpp"

namespace refereeing_judges_test {

using Json = nlohmann::ordered_json;
using core_test::InProcessServer;
using core_test::TempDir;

// Each test runs a real HTTP server in the test process over its own temporary folder. SetUp seeds
// the accounts straight into the shared core state. Requests then go through call() or
// upload_csv() with a session cookie for the chosen user, and the JSON replies are checked. For
// many refusals a test also takes the state file's text beforehand and compares it afterwards,
// which shows that nothing was saved. The core state is global to the process, so it has to be
// cleared between tests and before a simulated restart.
class JudgesTest : public ::testing::Test {
 protected:
  // The server is already running when the accounts are written, so the write holds STATE_IO_LOCK.
  void SetUp() override {
    // The setting names pisteet as a user who may change points. That account has the same role as
    // secretary, so PointsUpdate can tell the setting's effect from the role's.
    server_ = std::make_unique<InProcessServer>(
        dir_.path(), InProcessServer::Options{{{"RAKTO_JUDGE_POINTS_USERS", "pisteet"}}});
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& s = core::state();
    for (auto [user, role] : std::vector<std::pair<const char*, const char*>>{{"admin", "admin"},
                                                                             {"secretary", "secretary"},
                                                                             {"jadmin", "judge_admin"},
                                                                             {"pisteet", "secretary"},
                                                                             {"matti", "judge"},
                                                                             {"liisa", "judge"},
                                                                             {"judge2", "judge"}}) {
      s.USERS[user] = Json{{"username", user}, {"role", role}, {"active", true}};
    }
    // The accounts are saved at once, so a state file exists before a test takes its text for
    // comparison.
    core::save_state();
  }
  // The server stops before the state is cleared, so no request can still be using the state.
  // Without the clearing, judges and ids of one test would leak into the next.
  void TearDown() override {
    server_.reset();
    core_test::clear_core_state();
  }
  // The role in the cookie is the one stored for the account. at() throws when the user is not in
  // USERS, so an account has to be seeded before a request is made in its name.
  web::testing::HeaderList as(const std::string& user, const std::string& type = "application/json") {
    const std::string cookie = server_->session_cookie(user, core::state().USERS.at(user)["role"].get<std::string>());
    return {{"Cookie", cookie}, {"Content-Type", type}};
  }
  // A null body is sent as an empty string, not as the JSON text "null"; the GET and DELETE calls
  // pass nullptr for this.
  web::testing::ClientResponse call(const std::string& method, const std::string& target, const Json& body,
                                    const std::string& user = "jadmin") {
    web::testing::Client client("127.0.0.1", server_->port());
    return client.request(method, target, body.is_null() ? "" : body.dump(), as(user));
  }
  // Builds the multipart body by hand so that the content reaches the server byte for byte,
  // including bytes that are not UTF-8. The line break before the closing boundary belongs to the
  // boundary, not to the file. A different field name makes a well-formed upload that lacks the
  // expected file part.
  web::testing::ClientResponse upload_csv(const std::string& content, const std::string& field = "file") {
    const std::string boundary = "XyZbound";
    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field +
                       "\"; filename=\"t.csv\"\r\nContent-Type: text/csv\r\n\r\n" + content + "\r\n--" + boundary +
                       "--\r\n";
    web::testing::Client client("127.0.0.1", server_->port());
    return client.request("POST", "/api/judges/import_csv", body,
                          as("jadmin", "multipart/form-data; boundary=" + boundary));
  }
  static Json parse(const web::testing::ClientResponse& r) { return Json::parse(r.body); }
  // Creates a judge, or updates one when the body carries a known id. The status check is an
  // EXPECT, so a refusal is reported with its reply text and the test goes on.
  Json add_judge(const Json& body) {
    auto r = call("POST", "/api/judges", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return parse(r)["judge"];
  }
  std::string state_file_text() { return core_test::read_file(core::get_state_file()); }

  // Declared before server_, so it is destroyed after it. The folder also outlives
  // server_.reset(), which lets a test start a second server on the same files.
  TempDir dir_;
  std::unique_ptr<InProcessServer> server_;
};

// Follows the id counter through deletions and a restart: judges get 1 and 2, 2 is deleted, the
// next gets 3, that is deleted too, and after the restart the next gets 4.
TEST_F(JudgesTest, CreateUpdateDeleteAndIdsNeverReused) {
  // The spaces around the name are there to be trimmed; the reply must hold the bare name.
  const Json first = add_judge(Json{{"name", " Matti Meikäläinen "}, {"club", "Seura"}, {"level", "K1"},
                                    {"username", "matti"}, {"judge_number", "123"}});
  EXPECT_EQ(first["id"], 1);
  EXPECT_EQ(first["name"], "Matti Meikäläinen");
  EXPECT_EQ(first["assignment_count"], 0);
  EXPECT_EQ(first["confirmed_assignment_count"], 0);
  EXPECT_EQ(first["active"], true);

  // Refusals change nothing.
  const std::string saved = state_file_text();
  struct Case {
    Json body;
    int status;
    std::string error;
  };
  // The first two bodies carry id 1, so they are refused updates of an existing judge, while the
  // others try to create one or send a bad id. "Matti" fails although the account matti exists,
  // because usernames are compared with case. 9007199254740992 is 2 to the power 53, the first
  // value past the range where a double holds each integer apart from its neighbours.
  for (const auto& c : std::vector<Case>{
           {Json{{"id", 1}, {"name", "Matti"}}, 400, "Tuomarin taso on pakollinen."},
           {Json{{"id", 1}, {"level", "K1"}, {"name", ""}}, 400, "Tuomarin nimi on pakollinen."},
           {Json{{"name", "X"}, {"level", "K1"}, {"username", "nobody"}}, 400,
            "Tuomarin kayttajatunnusta ei loydy kayttajahallinnasta."},
           {Json{{"name", "X"}, {"level", "K1"}, {"username", "Matti"}}, 400,
            "Tuomarin kayttajatunnusta ei loydy kayttajahallinnasta."},
           {Json{{"id", "abc"}, {"name", "X"}, {"level", "K1"}}, 400, "Virheellinen tuomari-id."},
           // Too large to be shown back exactly or to have a successor id.
           {Json{{"id", std::numeric_limits<std::int64_t>::max()}, {"name", "X"}, {"level", "K1"}}, 400, "Virheellinen tuomari-id."},
           {Json{{"id", "9007199254740992"}, {"name", "X"}, {"level", "K1"}}, 400, "Virheellinen tuomari-id."},
           // Above the signed range: refused, not read as a negative id.
           {Json{{"id", std::numeric_limits<std::uint64_t>::max()}, {"name", "X"}, {"level", "K1"}}, 400, "Virheellinen tuomari-id."},
           {Json{{"name", Json::array()}, {"level", "K1"}}, 400, "Virheellinen JSON."},
       }) {
    auto r = call("POST", "/api/judges", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_EQ(parse(r)["error"], c.error) << c.body.dump();
  }
  // One comparison after the loop covers all the cases, since a write by any of them would still
  // show in the file.
  EXPECT_EQ(state_file_text(), saved);

  // An update without club clears it, keeps the number.
  const Json updated = add_judge(Json{{"id", "1"}, {"name", "Matti M"}, {"level", "K2"}, {"active", 0}});
  EXPECT_EQ(updated["club"], "");
  EXPECT_EQ(updated["judge_number"], "123");
  EXPECT_EQ(updated["active"], false);

  const Json second = add_judge(Json{{"name", "Liisa"}, {"level", "KV1"}});
  EXPECT_EQ(second["id"], 2);
  auto assignment = call("POST", "/api/judge_assignments", Json{{"judge_id", 2}, {"task_role", "jury"}});
  ASSERT_EQ(assignment.status, 200);
  // Index 1 is Liisa, the second judge in the list. The count is worked out from the assignments,
  // so it rises without the judge being edited.
  EXPECT_EQ(parse(call("GET", "/api/judges", nullptr))[1]["assignment_count"], 1);

  auto unknown = call("DELETE", "/api/judges/99", nullptr);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(parse(unknown)["error"], "Tuomaria ei loytynyt.");
  ASSERT_EQ(call("DELETE", "/api/judges/2", nullptr).status, 200);
  // The only assignment belonged to judge 2, so an empty list shows that deleting a judge takes
  // the judge's assignments along.
  EXPECT_TRUE(parse(call("GET", "/api/judge_assignments", nullptr, "secretary")).empty());

  // The deleted highest id is never handed out again, and a body id at or
  // below the mark that names no judge is not a way to revive it.
  auto revive = call("POST", "/api/judges", Json{{"id", 2}, {"name", "Uusi"}, {"level", "K1"}});
  EXPECT_EQ(revive.status, 404);
  EXPECT_EQ(parse(revive)["error"], "Tuomaria ei loytynyt.");
  EXPECT_EQ(add_judge(Json{{"name", "Uusi"}, {"level", "K1"}})["id"], 3);
  ASSERT_EQ(call("DELETE", "/api/judges/3", nullptr).status, 200);

  // The mark survives a restart.
  server_.reset();
  core_test::clear_core_state();
  server_ = std::make_unique<InProcessServer>(dir_.path(), InProcessServer::Options{});
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    // Judges 2 and 3 were deleted, which leaves judge 1.
    EXPECT_EQ(core::state().JUDGES.size(), 1u);
    // call() looks up the role of jadmin in USERS, so the account must be there before the next
    // request.
    core::state().USERS["jadmin"] = Json{{"username", "jadmin"}, {"role", "judge_admin"}, {"active", true}};
  }
  // Counting from the highest remaining judge, 1, would give 2. The expected 4 needs the saved
  // mark.
  EXPECT_EQ(add_judge(Json{{"name", "Neljäs"}, {"level", "K1"}})["id"], 4);
  // An id above the mark creates a judge under it.
  EXPECT_EQ(add_judge(Json{{"id", 10}, {"name", "Kymmenes"}, {"level", "K1"}})["id"], 10);
  // Creating judge 10 moved the mark up to 10, so the next free id is 11 and the gap from 5 to 9
  // stays unused.
  EXPECT_EQ(add_judge(Json{{"name", "Seuraava"}, {"level", "K1"}})["id"], 11);
}

TEST_F(JudgesTest, CsvImport) {
  // The CSV itself is valid; only the form field has the wrong name, so the error must be about
  // the missing file.
  auto missing = upload_csv("Name;Club;Level\nA;B;K1\n", "other");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(parse(missing)["error"], "CSV-tiedosto puuttuu.");
  EXPECT_EQ(parse(upload_csv("  \n "))["error"], "Tyhja CSV-data.");

  // Latin-1 bytes: "Ä" is 0xC4.
  const std::string latin1 = std::string("Name;Club;Level;Active;Username\n") + "\xC4ij\xE4 Virta;Sepp\xE4;;Ei;matti\n" +
                             ";Ei nime\xE4;K1;;\n" + "\"Leena; Lahti\";Voima;KV2;kyll\xE4;ghost\n";
  auto imported = upload_csv(latin1);
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(parse(imported), (Json{{"message", "ok"}, {"imported", 2}}));
  const Json judges = parse(call("GET", "/api/judges", nullptr));
  ASSERT_EQ(judges.size(), 2u);
  // The reply is UTF-8, so matching these names proves that the Latin-1 bytes were converted.
  EXPECT_EQ(judges[0]["name"], "Äijä Virta");
  EXPECT_EQ(judges[0]["club"], "Seppä");
  // An empty level is filled with K2, whereas the JSON route refuses a body without a level.
  EXPECT_EQ(judges[0]["level"], "K2");
  EXPECT_EQ(judges[0]["active"], false);
  EXPECT_EQ(judges[0]["username"], "matti");
  EXPECT_EQ(judges[1]["name"], "Leena; Lahti");
  EXPECT_EQ(judges[1]["active"], true);
  // ghost has no account. The import keeps the judge and drops the username, while the JSON route
  // answers 400 for the same mistake.
  EXPECT_EQ(judges[1]["username"], "");

  // Comma separated, with a byte-order mark and no active column; a second
  // import adds again.
  EXPECT_EQ(parse(upload_csv("\xEF\xBB\xBFname,level\nPekka,K1\n"))["imported"], 1);
  EXPECT_EQ(parse(upload_csv("\xEF\xBB\xBFname,level\nPekka,K1\n"))["imported"], 1);
  const Json after = parse(call("GET", "/api/judges", nullptr));
  ASSERT_EQ(after.size(), 4u);
  // The same name imported twice gives two judges with ids of their own, 3 and 4; rows are not
  // matched against the register.
  EXPECT_EQ(after[2]["id"], 3);
  EXPECT_EQ(after[3]["id"], 4);
  EXPECT_EQ(after[3]["active"], true);
}

// A refused file must leave no partial import, so each case checks both the state file and the
// judge list in memory.
TEST_F(JudgesTest, CsvImportCapsItsSizeAndRowsBeforeAnyJudgeIsAdded) {
  add_judge(Json{{"name", "Matti"}, {"level", "K1"}});
  const std::string saved = state_file_text();
  // Gives a header and count data rows: rows(2) is "name;club", "J0;B" and "J1;B".
  auto rows = [](std::size_t count) {
    std::string text = "name;club\n";
    for (std::size_t i = 0; i < count; ++i) text += "J" + std::to_string(i) + ";B\n";
    return text;
  };
  struct Case {
    const char* name;
    std::string content;
    int status;
    std::string error;
  } refusals[] = {
      {"one row past the cap", rows(5001), 400, "CSV-tiedostossa on yli 5000 tuomaririviä."},
      {"past 10 MiB", "name\n" + std::string(10 * 1024 * 1024, 'A'), 413, "Tiedosto ylittää 10 Mt kokorajan."},
  };
  // The second file is 5 bytes of header line plus 10485760 bytes of data, so it passes the limit
  // by its header alone. It is refused with 413 for its size, while the row limit gives 400.
  for (const Case& c : refusals) {
    auto refused = upload_csv(c.content);
    EXPECT_EQ(refused.status, c.status) << c.name;
    EXPECT_EQ(parse(refused)["error"], c.error) << c.name;
    EXPECT_EQ(state_file_text(), saved) << c.name;
    EXPECT_EQ(parse(call("GET", "/api/judges", nullptr)).size(), 1u) << c.name;
  }
  // Blank lines are no rows: a register at the cap imports whole.
  auto at_cap = upload_csv(rows(5000) + "\n\n\n");
  ASSERT_EQ(at_cap.status, 200) << at_cap.body;
  EXPECT_EQ(parse(at_cap)["imported"], 5000);
}

// Points are sent as changes to be added, not as new totals.
TEST_F(JudgesTest, PointsUpdate) {
  add_judge(Json{{"name", "Matti"}, {"level", "K1"}});
  auto refused = call("POST", "/api/judges/update_points", Json{{"judge_id", 1}, {"vn_delta", 1}}, "secretary");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(parse(refused)["error"], "Ei oikeuksia päivittää tuomareita.");
  // The changes come as a whole number, a fraction and text with a decimal comma: 2 + 1.5 + 0.5
  // gives the total 4. The id is accepted as text here as well.
  auto ok = call("POST", "/api/judges/update_points", Json{{"judge_id", "1"}, {"vn_delta", 2}, {"pp_delta", 1.5},
                                                           {"pun_delta", "0,5"}},
                 "pisteet");
  ASSERT_EQ(ok.status, 200) << ok.body;
  const Json judge = parse(ok)["judge"];
  EXPECT_EQ(judge["vn"], 2.0);
  EXPECT_EQ(judge["total"], 4.0);
  // This reply carries the judge without the assignment counts that the judge edit route adds.
  EXPECT_FALSE(judge.contains("assignment_count"));
  // Only one change is sent. The others count as zero, and the total goes from 4 to 5.
  auto again = call("POST", "/api/judges/update_points", Json{{"judge_id", 1}, {"pun_delta", 1}}, "admin");
  EXPECT_EQ(parse(again)["judge"]["total"], 5.0);

  const std::string saved = state_file_text();
  // In the last body each change is a finite double, but their sum of 2e308 is past the largest
  // one, about 1.8e308. It has to be refused, since JSON has no way to write infinity.
  for (const Json& body : {Json{{"judge_id", "x"}}, Json{{"judge_id", 1}, {"vn_delta", "paljon"}},
                           Json{{"judge_id", Json::array()}}, Json{{"judge_id", 1}, {"pp_delta", Json::object()}},
                           Json{{"judge_id", 1}, {"vn_delta", 1e308}, {"pp_delta", 1e308}}}) {
    EXPECT_EQ(call("POST", "/api/judges/update_points", body, "admin").status, 400) << body.dump();
  }
  // A body without judge_id is answered as an unknown judge with 404, not as a malformed id with
  // 400.
  auto unknown = call("POST", "/api/judges/update_points", Json{{"vn_delta", 1}}, "admin");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(parse(unknown)["error"], "Tuntematon tuomari_id.");
  EXPECT_EQ(state_file_text(), saved);
}

TEST_F(JudgesTest, AssignmentsAndSlots) {
  add_judge(Json{{"name", "Matti"}, {"level", "K1"}, {"username", "matti"}});
  add_judge(Json{{"name", "Liisa"}, {"level", "K1"}, {"username", "liisa"}});

  auto bad_status = call("POST", "/api/judge_assignments", Json{{"judge_id", 1}, {"status", "maybe"}});
  EXPECT_EQ(bad_status.status, 400);
  EXPECT_EQ(parse(bad_status)["error"], "Virheellinen assignment-status.");
  // Only judges 1 and 2 exist, so 7 is a well-formed id that names nobody; "x" below is not an id
  // at all and gets another error.
  auto unknown = call("POST", "/api/judge_assignments", Json{{"judge_id", 7}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(parse(unknown)["error"], "Tuomaria ei loydy.");
  EXPECT_EQ(parse(call("POST", "/api/judge_assignments", Json{{"judge_id", "x"}}))["error"], "Virheellinen judge_id.");

  auto create = [&](int judge, const std::string& role, const std::string& status) {
    auto r = call("POST", "/api/judge_assignments", Json{{"judge_id", judge}, {"task_role", role}, {"status", status}});
    EXPECT_EQ(r.status, 200) << r.body;
    return parse(r)["assignment"];
  };
  const Json asked = create(1, "judge_left", "asked");
  const Json confirmed = create(1, "judge_right", "confirmed");
  EXPECT_EQ(asked["status"], "asked");
  EXPECT_EQ(asked["username"], "matti");
  // matti is asked for judge_left and confirmed for judge_right. The confirmed seat decides,
  // although the other was created first.
  EXPECT_EQ(core::view_services::resolve_judge_slot("matti", "judge"), 2);
  // With a capital letter the name matches no assignment, and the role "judge" alone gives no
  // slot.
  EXPECT_EQ(core::view_services::resolve_judge_slot("Matti", "judge"), std::nullopt);
  // judge2 has no assignment here and still gets a slot, so an assignment is not the only source
  // of one.
  EXPECT_EQ(core::view_services::resolve_judge_slot("judge2", "judge_left"), 1);

  // Only a declined seat gives no slot: the light is refused.
  const Json declined = create(2, "judge_main", "declined");
  // The test adds no competitor "c", yet the expected error is about the judge.
  auto light = call("POST", "/api/judge_decision",
                    Json{{"competitor_id", "c"}, {"lift_type", "squat"}, {"attempt_number", 1}, {"decision", "good"}},
                    "liisa");
  EXPECT_EQ(light.status, 400);
  EXPECT_EQ(parse(light)["error"], "Tuntematon tuomari: 'liisa'");

  // PATCH: an invalid status with a new role changes nothing; reasons only
  // with "declined".
  const std::string target = "/api/judge_assignments/" + asked["id"].get<std::string>();
  // The new role is valid on its own. It must still not be stored, because the status sent with it
  // is refused.
  auto bad_patch = call("PATCH", target, Json{{"status", "x"}, {"task_role", "jury"}});
  EXPECT_EQ(bad_patch.status, 400);
  EXPECT_EQ(parse(call("GET", "/api/judge_assignments", nullptr))[0]["task_role"], "judge_left");
  // The assignment is still "asked" at this point, so the reason is dropped while the request
  // itself succeeds.
  EXPECT_EQ(parse(call("PATCH", target, Json{{"decline_reason", "ei"}}))["assignment"]["decline_reason"], "");
  EXPECT_EQ(parse(call("PATCH", target, Json{{"status", "declined"}, {"decline_reason", " sairas "}}))["assignment"]
                ["decline_reason"],
            "sairas");
  // Leaving "declined" wipes the stored reason, so an old "sairas" cannot stay on a confirmed
  // seat.
  EXPECT_EQ(parse(call("PATCH", target, Json{{"status", "confirmed"}}))["assignment"]["decline_reason"], "");
  EXPECT_EQ(call("PATCH", "/api/judge_assignments/none", Json{{"notes", "x"}}).status, 404);

  // Answers: only the assignment's own user.
  auto foreign = call("POST", "/api/judge_assignments/respond",
                      Json{{"assignment_id", confirmed["id"]}, {"response", "declined"}}, "liisa");
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(parse(foreign)["error"], "Tama tehtava ei kuulu kirjautuneelle kayttajalle.");
  // matti owns this assignment, so the request gets past the ownership check and fails on the
  // value.
  EXPECT_EQ(parse(call("POST", "/api/judge_assignments/respond",
                       Json{{"assignment_id", confirmed["id"]}, {"response", "maybe"}}, "matti"))["error"],
            "Virheellinen response-arvo.");
  // A declined judge may change the answer to confirmed.
  auto answered = call("POST", "/api/judge_assignments/respond",
                       Json{{"assignment_id", declined["id"]}, {"response", "confirmed"}, {"reason", "x"}}, "liisa");
  ASSERT_EQ(answered.status, 200) << answered.body;
  EXPECT_EQ(parse(answered)["assignment"]["status"], "confirmed");
  // The same user was refused a light above; once the judge_main seat is confirmed it gives slot
  // 1.
  EXPECT_EQ(core::view_services::resolve_judge_slot("liisa", "judge"), 1);
  // Three assignments exist, and the list leaves out the one that belongs to liisa.
  const Json mine = parse(call("GET", "/api/judge/me/assignments", nullptr, "matti"));
  EXPECT_EQ(mine.size(), 2u);

  const std::string del = "/api/judge_assignments/" + declined["id"].get<std::string>();
  EXPECT_EQ(call("DELETE", del, nullptr).status, 200);
  // The second DELETE of the same id must report it as not found, which shows that the first one
  // removed it.
  EXPECT_EQ(parse(call("DELETE", del, nullptr))["error"], "Tehtavaa ei loydy.");
}

}  // namespace refereeing_judges_test
