// Officials' coordination through the web routes: the judge administrator's
// messages and task requests, the judge's answers, and the two-way link
// between a task request and the judge assignment made from it.
#include <string>
#include <vector>

#include "officials_desk_fixture.hpp"
#include "refereeing/coordination.hpp"

namespace refereeing_coordination_test {

using Json = nlohmann::ordered_json;
using refereeing_test::OfficialsDeskTest;

// Adds the coordination calls to the officials' desk. Messages go through the administrator's
// route, answers through the judge's own, and assignments are read straight from the state, so
// both sides of a link can be compared.
class CoordinationTest : public OfficialsDeskTest {
 protected:
  // The status defaults to 201 as nearly all sends are meant to succeed; a mismatch is recorded
  // and the body is still parsed.
  Json send(const Json& body, int status = 201) {
    auto r = call("POST", "/api/judge_admin/coordination", body);
    EXPECT_EQ(r.status, status) << r.body;
    return parse(r);
  }
  web::testing::ClientResponse respond(const std::string& user, const std::string& id, const Json& body) {
    return call("POST", "/api/judge/me/coordination/" + id + "/respond", body, user);
  }
  Json assignment(const std::string& id) {
    return locked([&](core::State& s) {
      // The copy is made under the lock. An unknown id gives null, which makes the caller's
      // comparison of a field fail instead of ending the test with an error.
      for (const Json& a : s.JUDGE_ASSIGNMENTS) {
        if (a["id"] == id) return a;
      }
      return Json();
    });
  }
  std::size_t item_count() { return refereeing::list_official_coordination(nullptr, 2000).size(); }
};

TEST_F(CoordinationTest, SendingChecksEveryFieldAndStoresOnlyTheDatabaseRow) {
  // 1600 characters once blanks are collapsed, letters outside ASCII counted once.
  const std::string exact = std::string(800, 'a') + " \n\t  " + [] {
    std::string s;
    for (int i = 0; i < 799; ++i) s += "ä";
    return s;
  }();
  // Taken before sending, to show that a stored item does not touch the competition's state file.
  const std::string before = state_file_text();
  // The judge's id is accepted as text and returned as the number 1, and the blanks around the
  // competition name are dropped.
  const Json sent = send({{"judge_id", "1"}, {"body", exact}, {"competition_name", " SM "}});
  EXPECT_EQ(sent["message"], "Viesti lähetetty.");
  EXPECT_EQ(sent["assignment"], nullptr);
  const Json item = sent["item"];
  EXPECT_EQ(item["id"].get<std::string>().rfind("official-", 0), 0u);
  EXPECT_EQ(item["kind"], "message");
  EXPECT_EQ(item["status"], "sent");
  EXPECT_EQ(item["sender_username"], "jadmin");
  EXPECT_EQ(item["sender_name"], "Jaana Admin");
  EXPECT_EQ(item["recipient_judge_id"], 1);
  EXPECT_EQ(item["recipient_username"], "matti");
  EXPECT_EQ(item["competition_name"], "SM");
  // The size here is in bytes: each "ä" takes two in UTF-8, so 1600 characters make 800 + 1 + 1598
  // = 2399.
  EXPECT_EQ(item["body"].get<std::string>().size(), 800u + 1u + 799u * 2u);
  // Items live in the database only, and a message is not pushed to browsers.
  EXPECT_EQ(state_file_text(), before);
  EXPECT_TRUE(recorder_->payloads("official_coordination_updated").empty());

  struct Case {
    const char* name;
    Json body;
    std::string error;
  };
  // Each case breaks one rule. The first adds a single letter to the longest text allowed, and an
  // inactive, unknown or unreadable judge gets the same message.
  const std::vector<Case> cases{
      {"1601 characters", {{"judge_id", 1}, {"body", exact + "b"}}, "Teksti saa olla enintään 1600 merkkiä."},
      {"inactive judge", {{"judge_id", 3}, {"body", "Hei"}}, "Valitse aktiivinen tuomari tai juryjäsen."},
      {"unknown judge", {{"judge_id", 99}, {"body", "Hei"}}, "Valitse aktiivinen tuomari tai juryjäsen."},
      {"unreadable judge", {{"judge_id", "yksi"}, {"body", "Hei"}}, "Valitse aktiivinen tuomari tai juryjäsen."},
      {"unknown kind", {{"judge_id", 1}, {"kind", "x"}, {"body", "Hei"}}, "Tuntematon yhteydenpitotyyppi."},
      {"blank body", {{"judge_id", 1}, {"body", " \n "}}, "Kirjoita viesti tai tehtävän ohje."},
      {"request without task", {{"judge_id", 1}, {"kind", "assignment"}, {"body", "Hei"}}, "Valitse tehtävän rooli."},
  };
  for (const Case& c : cases) {
    auto r = call("POST", "/api/judge_admin/coordination", c.body);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(error_of(r), c.error) << c.name;
  }
  // Still the one message from above: none of the refused sends left a row.
  EXPECT_EQ(item_count(), 1u);

  // The web form accepts any task text; the administrator's change keeps the link side alone.
  const Json request = send({{"judge_id", 2}, {"kind", "assignment"}, {"body", "Tule"}, {"task_role", "kahvio"}})["item"];
  EXPECT_EQ(request["status"], "asked");
  EXPECT_EQ(request["task_role"], "kahvio");
  auto bogus = call("PATCH", "/api/judge_admin/coordination/" + request["id"].get<std::string>(), {{"status", "bogus"}});
  EXPECT_EQ(bogus.status, 400);
  EXPECT_EQ(error_of(bogus), "Tuntematon tila.");
  // Sent as another role, which may change items as well. The note is collapsed like the body: the
  // double blank inside becomes one.
  auto patched = call("PATCH", "/api/judge_admin/coordination/" + request["id"].get<std::string>(),
                      {{"status", "cancelled"}, {"manager_note", "  ei  tarvita "}}, "executive");
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(parse(patched)["message"], "Yhteydenpito päivitettiin.");
  EXPECT_EQ(parse(patched)["item"]["status"], "cancelled");
  EXPECT_EQ(parse(patched)["item"]["manager_note"], "ei tarvita");
  for (const char* method : {"PATCH", "DELETE"}) {
    auto missing = call(method, "/api/judge_admin/coordination/official-none", Json::object());
    EXPECT_EQ(missing.status, 404) << method;
    EXPECT_EQ(error_of(missing), "Viestiä tai tehtäväpyyntöä ei löytynyt.") << method;
  }

  // Newest change first; the judge sees its own; others are refused the board.
  const Json all = parse(call("GET", "/api/judge_admin/coordination", nullptr))["items"];
  // The request comes first although it was sent last and also changed last, while the message has
  // not been touched since it was sent.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["id"], request["id"]);
  const Json own = parse(call("GET", "/api/judge/me/coordination", nullptr, "matti"))["items"];
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0]["id"], item["id"]);
  // An account without a judge behind it gets an empty list rather than a refusal, unlike the
  // secretary, who is turned away from both routes.
  EXPECT_EQ(parse(call("GET", "/api/judge/me/coordination", nullptr, "admin"))["items"], Json::array());
  EXPECT_EQ(call("GET", "/api/judge_admin/coordination", nullptr, "secretary").status, 403);
  EXPECT_EQ(call("GET", "/api/judge/me/coordination", nullptr, "secretary").status, 403);

  auto deleted = call("DELETE", "/api/judge_admin/coordination/" + item["id"].get<std::string>(), nullptr);
  ASSERT_EQ(deleted.status, 200);
  EXPECT_EQ(parse(deleted), (Json{{"message", "Merkintä poistettiin."}, {"id", item["id"]}}));
  EXPECT_EQ(item_count(), 1u);
}

TEST_F(CoordinationTest, AnswersMoveTheTaskRequestAndItsAssignmentTogether) {
  // The sync flag makes the request create a judge assignment in the same call; the answer carries
  // both.
  const Json sent = send({{"judge_id", 1},
                          {"kind", "assignment"},
                          {"body", "Päätuomariksi  lauantaina"},
                          {"task_role", "judge_main"},
                          {"competition_name", "SM-kisat"},
                          {"competition_date", "2026-05-01"},
                          {"sync_to_competition", true}});
  EXPECT_EQ(sent["message"], "Tehtäväpyyntö lähetetty.");
  const std::string id = sent["item"]["id"];
  const Json linked = sent["assignment"];
  EXPECT_EQ(linked["status"], "asked");
  EXPECT_EQ(linked["judge_id"], 1);
  EXPECT_EQ(linked["username"], "matti");
  EXPECT_EQ(linked["task_role"], "judge_main");
  // The assignment is filled from the request: the date becomes the session label and the body,
  // with its double blank collapsed, the notes.
  EXPECT_EQ(linked["session_label"], "2026-05-01");
  EXPECT_EQ(linked["notes"], "Päätuomariksi lauantaina");
  // Each side stores the other's id. Both are needed, because answers come in on either side and
  // have to find the other.
  EXPECT_EQ(linked["coordination_id"], id);
  EXPECT_EQ(sent["item"]["synced_assignment_id"], linked["id"]);
  const std::string assignment_id = linked["id"];

  // Refusals: another judge's item, an answer a message cannot take, an unknown item.
  const std::string message = send({{"judge_id", 1}, {"body", "Tiedoksi"}})["item"]["id"];
  auto foreign = respond("liisa", id, {{"status", "confirmed"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(error_of(foreign), "Merkintä ei kuulu tälle tuomarille.");
  auto wrong = respond("matti", message, {{"status", "confirmed"}});
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(error_of(wrong), "Tätä vastausta ei voi käyttää merkintään.");
  auto unknown = respond("matti", "official-none", Json::object());
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(error_of(unknown), "Merkintää tai tuomaria ei löytynyt.");
  // "sent" is a state of a message and not an answer, so it is refused even though the item
  // belongs to this judge.
  EXPECT_EQ(respond("matti", id, {{"status", "sent"}}).status, 400);
  // None of the refused answers may have reached the assignment.
  EXPECT_EQ(assignment(assignment_id)["status"], "asked");

  // Clears what the earlier calls pushed, so the exact comparison below sees this answer alone.
  recorder_->clear();
  auto confirmed = respond("matti", id, {{"status", "confirmed"}});
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  EXPECT_EQ(parse(confirmed)["message"], "Vastaus tallennettiin.");
  EXPECT_EQ(parse(confirmed)["item"]["status"], "confirmed");
  EXPECT_EQ(assignment(assignment_id)["status"], "confirmed");
  // One push, carrying only the item's id and none of its text.
  EXPECT_EQ(recorder_->payloads("official_coordination_updated"), (std::vector<Json>{{{"item_id", id}}}));

  // An answer can be changed later: the confirmed task is declined, and the collapsed note becomes
  // the reason on the assignment.
  auto declined = respond("matti", id, {{"status", "declined"}, {"response_note", " Olen  estynyt "}});
  ASSERT_EQ(declined.status, 200);
  EXPECT_EQ(assignment(assignment_id)["status"], "declined");
  EXPECT_EQ(assignment(assignment_id)["decline_reason"], "Olen estynyt");
  // A later "read" is no answer to the task: the refusal and its reason stay.
  ASSERT_EQ(respond("matti", id, Json::object()).status, 200);
  EXPECT_EQ(assignment(assignment_id)["status"], "declined");
  EXPECT_EQ(assignment(assignment_id)["decline_reason"], "Olen estynyt");
  EXPECT_EQ(refereeing::get_official_coordination(id).value()["status"], "read");

  // The administrator's changes leave the other side alone.
  ASSERT_EQ(call("PATCH", "/api/judge_admin/coordination/" + id, {{"status", "cancelled"}}).status, 200);
  EXPECT_EQ(assignment(assignment_id)["status"], "declined");
  ASSERT_EQ(call("PATCH", "/api/judge_assignments/" + assignment_id, {{"status", "planned"}}).status, 200);
  EXPECT_EQ(refereeing::get_official_coordination(id).value()["status"], "cancelled");

  // The judge's answer on the assignment reaches the item.
  ASSERT_EQ(call("POST", "/api/judge_assignments/respond",
                 {{"assignment_id", assignment_id}, {"response", "declined"}, {"reason", "Sairas"}}, "matti")
                .status,
            200);
  Json item = refereeing::get_official_coordination(id).value();
  EXPECT_EQ(item["status"], "declined");
  EXPECT_EQ(item["response_note"], "Sairas");
  ASSERT_EQ(call("POST", "/api/judge_assignments/respond", {{"assignment_id", assignment_id}, {"response", "confirmed"}},
                 "matti")
                .status,
            200);
  item = refereeing::get_official_coordination(id).value();
  // Confirming also empties the note, as "Sairas" would otherwise remain as the reason of a
  // refusal that no longer holds.
  EXPECT_EQ(item["status"], "confirmed");
  EXPECT_EQ(item["response_note"], "");

  // Deleting the item leaves its assignment.
  ASSERT_EQ(call("DELETE", "/api/judge_admin/coordination/" + id, nullptr).status, 200);
  // The assignment keeps the judge's last answer and goes on without the item it was made from.
  EXPECT_EQ(assignment(assignment_id)["status"], "confirmed");
}

TEST_F(CoordinationTest, AJudgeRecreatedUnderANewIdSeesTheOldItemsButMayNotAnswerThem) {
  const std::string id = send({{"judge_id", 1}, {"body", "Vanha viesti"}})["item"]["id"];
  // Erased and added again with the same username but id 4, while the stored item still names
  // judge 1.
  locked([](core::State& s) {
    s.JUDGES.erase(1);
    return 0;
  });
  add_judge(4, "Matti Meikäläinen", "matti");
  // The list is found by username, so the old message still shows. The right to answer goes by the
  // judge's id, and 1 is not 4, so the answer is refused with 403.
  const Json own = parse(call("GET", "/api/judge/me/coordination", nullptr, "matti"))["items"];
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0]["id"], id);
  auto refused = respond("matti", id, Json::object());
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(error_of(refused), "Merkintä ei kuulu tälle tuomarille.");
}

TEST_F(CoordinationTest, ItemsAndTheSyncedAssignmentSurviveARestart) {
  const Json sent = send({{"judge_id", 2},
                          {"kind", "assignment"},
                          {"body", "Jury"},
                          {"task_role", "jury"},
                          {"sync_to_competition", true}});
  // The two sides are kept in different places, the item in the database and the assignment in the
  // competition's state, so both ids are checked after the restart.
  restart();
  const Json items = parse(call("GET", "/api/judge_admin/coordination", nullptr))["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["synced_assignment_id"], sent["assignment"]["id"]);
  EXPECT_EQ(assignment(sent["assignment"]["id"])["coordination_id"], sent["item"]["id"]);
  // The link still joins them after the restart.
  ASSERT_EQ(respond("liisa", sent["item"]["id"], {{"status", "confirmed"}}).status, 200);
  EXPECT_EQ(assignment(sent["assignment"]["id"])["status"], "confirmed");
}

}  // namespace refereeing_coordination_test
