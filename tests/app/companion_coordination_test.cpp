// Officials' coordination from the judge and jury phones: who may send and
// change items, what each phone's view holds, the judge's answer from its
// phone, and the relay and Socket.IO notices.
#include <string>
#include <vector>

#include "companion_meet_fixture.hpp"
#include "refereeing/companion_officials.hpp"
#include "refereeing/coordination.hpp"
#include "support/emit_recorder.hpp"

namespace app_companion_coordination_test {

using companion_test::CompanionMeetTest;
using Json = nlohmann::ordered_json;

// Two phones are paired before each test: the head referee's, bound to judge 1, and the left
// referee's, bound to judge 2. Requests go through the served routes with a phone's token, so role
// checks, storage and notices are exercised together. Notices are watched in two separate logs:
// sent_of and forget_sent handle the relay events meant for phones, and recorder_ holds what the
// browsers get over Socket.IO. Clearing one log leaves the other as it was.
class CoordinationPhones : public CompanionMeetTest {
 protected:
  void SetUp() override {
    CompanionMeetTest::SetUp();
    // The recorder is built on the running server's Socket.IO object, so the base set-up has to
    // come first.
    recorder_ = std::make_unique<core_test::EmitRecorder>(server_->runtime().socketio());
    // Judge 1 has a judge_admin account: the head referee's phone is a manager phone.
    manager_ = pair("judge_main", "1", "device-phone-main");
    left_ = pair("judge_left", "2", "device-phone-left");
  }
  void TearDown() override {
    // Released before the base tears down, because the recorder was built on an object that
    // belongs to the server's runtime.
    recorder_.reset();
    CompanionMeetTest::TearDown();
  }
  // The path is a suffix: empty lists or sends, "/id" changes an item and "/id/respond" answers
  // it. The user argument stays empty so that the token alone identifies the caller.
  web::testing::ClientResponse phone(const std::string& method, const std::string& path, const std::string& token,
                                     const Json& body = Json::object()) {
    return call(method, "/api/companion/me/coordination" + path, method == "GET" ? Json() : body, "", token);
  }
  // Falls back to the whole body when the answer has no error key, so a failed comparison prints
  // what the server really said.
  static std::string error_of(const web::testing::ClientResponse& r) { return Json::parse(r.body).value("error", r.body); }

  std::unique_ptr<core_test::EmitRecorder> recorder_;
  std::string manager_, left_;
};

// Several refusals share status 403, so each row also compares the exact text; only that tells
// which check answered.
TEST_F(CoordinationPhones, OnlyManagerAndDeveloperPhonesCoordinate) {
  const std::string speaker = pair("speaker", "", "device-phone-speaker");
  const std::string developer = pair("developer", "", "device-phone-dev");
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::string token;
    Json body;
    int status;
    std::string error;
  };
  // No item called official-x is ever stored. The 403 rows that name it therefore show that the
  // phone's role is judged before the item is looked up; otherwise they would answer 404.
  const std::vector<Case> cases{
      {"referee phone sends", "POST", "", left_, {{"judge_id", 2}, {"body", "Hei"}}, 403,
       "Laitteella ei ole tuomariviestinnän hallintaoikeutta."},
      {"speaker phone reads", "GET", "", speaker, {}, 403, "Laite ei ole tuomari- tai jurylaitteena."},
      {"speaker phone answers", "POST", "/official-x/respond", speaker, {}, 403,
       "Laite ei ole tuomari- tai jurylaitteena."},
      {"unknown task role", "POST", "", manager_,
       {{"judge_id", 2}, {"kind", "assignment"}, {"body", "Hei"}, {"task_role", "foo"}}, 400, "Valitse tehtävän rooli."},
      {"inactive judge", "POST", "", manager_, {{"judge_id", 6}, {"body", "Hei"}}, 400,
       "Valitse aktiivinen tuomari tai juryjäsen."},
      {"referee phone changes", "PATCH", "/official-x", left_, {{"status", "read"}}, 403,
       "Laitteella ei ole tuomarilaitteiden hallintaoikeutta."},
      {"developer answers", "POST", "/official-x/respond", developer, {}, 403,
       "Kehittäjän valvontanäkymä ei kuittaa tehtävää tuomarin puolesta."},
      {"not a bearer", "GET", "", "Token abc", {}, 401, "Laitevaltuutus puuttuu."},
  };
  for (const Case& c : cases) {
    auto r = phone(c.method, c.path, c.token, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(error_of(r), c.error) << c.name;
  }
  // A refusal must also leave nothing behind, so the stored items are read directly once every row
  // above has run.
  EXPECT_TRUE(refereeing::list_official_coordination(nullptr, 10).empty());

  // The manager phone's view: every judge to choose from and the nine tasks.
  auto view = phone("GET", "", manager_);
  ASSERT_EQ(view.status, 200) << view.body;
  EXPECT_EQ(view.headers.get("Cache-Control").value_or(""), "no-store");
  const Json manager_view = Json::parse(view.body);
  EXPECT_EQ(manager_view["can_coordinate_officials"], true);
  EXPECT_EQ(manager_view["read_only"], false);
  EXPECT_EQ(manager_view["viewer_subject_id"], "1");
  // The size is asserted before the index below, because reading past the end of a const Json
  // array is undefined.
  ASSERT_EQ(manager_view["task_roles"].size(), 9u);
  EXPECT_EQ(manager_view["task_roles"][3], (Json{{"id", "judge_main"}, {"label", "Päätuomari"}}));
  std::vector<std::string> names;
  // Names are collected in the order served, so the comparison fixes the order as well as the
  // content. The viewer's own judge, number 1, is among the choices.
  for (const Json& judge : manager_view["judges"]) names.push_back(judge["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Aino Aalto", "Bertta Berg", "Cecilia Carlsson", "Jussi Jury", "Kalle Koski"}));
  EXPECT_EQ(manager_view["judges"][0], (Json{{"id", "1"}, {"name", "Aino Aalto"}, {"username", "tj"}, {"level", "III"},
                                             {"club", "Seura"}}));
  EXPECT_TRUE(manager_view["competition"].contains("name"));
  // The same route answers a referee phone too, but with the capability off and judges as an empty
  // array rather than a missing key.
  const Json referee_view = Json::parse(phone("GET", "", left_).body);
  EXPECT_EQ(referee_view["can_coordinate_officials"], false);
  EXPECT_EQ(referee_view["judges"], Json::array());
  EXPECT_EQ(referee_view["viewer_subject_id"], "2");

  // A phone whose judge left the register.
  const std::string right = pair("judge_right", "3", "device-phone-right");
  // The judge is erased only after pairing, so the token is still valid while its subject is gone.
  // That gives 404, not the 401 of a bad token or the 403 of a wrong role.
  locked([](core::State& s) { return s.JUDGES.erase(3); });
  auto orphan = phone("GET", "", right);
  EXPECT_EQ(orphan.status, 404);
  EXPECT_EQ(error_of(orphan), "Laitteeseen sidottua tuomaria ei löytynyt.");
}

// The steps build on each other: by the time the views are read there are three items, one each
// for judges 2, 5 and 1, and the later steps reuse the first and the third.
TEST_F(CoordinationPhones, SendingChangingAndAnsweringFromPhones) {
  forget_sent();
  recorder_->clear();
  // A message keeps no task; the recipient's phone is woken, the browsers told.
  auto sent = phone("POST", "", manager_, {{"judge_id", "2"}, {"body", "Tule  lavalle"}, {"task_role", "jury"}});
  ASSERT_EQ(sent.status, 201) << sent.body;
  const Json item = Json::parse(sent.body)["item"];
  EXPECT_EQ(Json::parse(sent.body)["message"], "Viesti lähetetty.");
  // The request gave no kind, so it became a message and its task_role "jury" was dropped. The
  // judge id was accepted as the string "2", and the double space in the body was reduced to one.
  EXPECT_EQ(item["task_role"], "");
  EXPECT_EQ(item["body"], "Tule lavalle");
  EXPECT_EQ(item["sender_username"], "tj");
  EXPECT_EQ(item["sender_name"], "Aino Aalto");
  const std::string id = item["id"];
  auto woken = sent_of("official_coordination_updated");
  ASSERT_EQ(woken.size(), 1u);
  // Only the recipient's device is listed; the sending manager phone is not woken by its own
  // message.
  EXPECT_EQ(woken[0].event.device_ids, (std::vector<std::string>{"device-phone-left"}));
  // Json is ordered_json here, whose objects compare equal only with their keys in the same order,
  // so this fixes the order of the payload too. The message text is not part of it.
  EXPECT_EQ(Json::parse(woken[0].event.payload), (Json{{"itemId", id}, {"kind", "message"}, {"createdAt", item["created_at"]}}));
  EXPECT_EQ(recorder_->payloads("official_coordination_updated"), (std::vector<Json>{{{"item_id", id}}}));

  // A judge without a phone gets no relay event; the item is stored all the same.
  forget_sent();
  auto quiet = phone("POST", "", manager_,
                     {{"judge_id", 5}, {"kind", "assignment"}, {"body", "Punnitus"}, {"task_role", "weighin"},
                      {"sync_to_competition", true}});
  ASSERT_EQ(quiet.status, 201) << quiet.body;
  // Judge 5 has no phone paired in this test. The 201 and the assignment with status "asked" show
  // that sending does not depend on there being a device to wake.
  EXPECT_EQ(Json::parse(quiet.body)["message"], "Tehtäväpyyntö lähetetty.");
  EXPECT_EQ(Json::parse(quiet.body)["assignment"]["status"], "asked");
  EXPECT_TRUE(sent_of("official_coordination_updated").empty());

  // The developer phone sends under its own name.
  const std::string developer = pair("developer", "", "device-phone-dev");
  // This item is addressed to judge 1, which makes it the foreign item that the left referee's
  // phone tries to answer at the end.
  const Json from_developer = Json::parse(phone("POST", "", developer, {{"judge_id", 1}, {"body", "Testi"}}).body)["item"];
  EXPECT_EQ(from_developer["sender_username"], "developer");

  // Each phone sees what it may: the referee only its own items.
  const Json referee_items = Json::parse(phone("GET", "", left_).body)["items"];
  ASSERT_EQ(referee_items.size(), 1u);
  EXPECT_EQ(referee_items[0]["id"], id);
  EXPECT_EQ(Json::parse(phone("GET", "", manager_).body)["items"].size(), 3u);
  // The payload builder is called directly with just the device fields it needs here. Role and
  // subject narrow the list to judge 2's single item, while the developer role without a subject
  // gets all three.
  const Json panel = refereeing::companion_official_payload(Json{{"role", "judge_left"}, {"subject_id", "2"}});
  ASSERT_EQ(panel["coordination"].size(), 1u);
  EXPECT_EQ(panel["coordination"][0]["id"], id);
  EXPECT_EQ(refereeing::companion_official_payload(Json{{"role", "developer"}})["coordination"].size(), 3u);

  // The manager's change wakes the recipient's phone and the browsers.
  forget_sent();
  recorder_->clear();
  auto changed = phone("PATCH", "/" + id, manager_, {{"manager_note", "Kiitos"}});
  ASSERT_EQ(changed.status, 200) << changed.body;
  const Json after = Json::parse(changed.body)["item"];
  EXPECT_EQ(after["manager_note"], "Kiitos");
  woken = sent_of("official_coordination_updated");
  ASSERT_EQ(woken.size(), 1u);
  // A change uses the same event name as a new item; the payload tells them apart by carrying
  // updatedAt instead of createdAt.
  EXPECT_EQ(Json::parse(woken[0].event.payload), (Json{{"itemId", id}, {"kind", "message"}, {"updatedAt", after["updated_at"]}}));
  EXPECT_EQ(recorder_->payloads("official_coordination_updated").size(), 1u);
  // A manager phone passes the role check, so here the missing item itself is reported with 404.
  auto missing = phone("PATCH", "/official-none", manager_, {{"status", "read"}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(error_of(missing), "Viestiä tai tehtäväpyyntöä ei löytynyt.");

  // The judge answers from its phone, only its own items.
  forget_sent();
  auto answered = phone("POST", "/" + id + "/respond", left_, {{"response_note", "Selvä"}});
  ASSERT_EQ(answered.status, 200) << answered.body;
  // The answer held only a note and no status, and that alone moved the message to "read".
  EXPECT_EQ(Json::parse(answered.body)["item"]["status"], "read");
  EXPECT_EQ(Json::parse(answered.body)["item"]["response_note"], "Selvä");
  EXPECT_TRUE(sent_of("official_coordination_updated").empty());
  // The item exists but belongs to judge 1, hence 403; the unknown id below gives 404.
  auto foreign = phone("POST", "/" + from_developer["id"].get<std::string>() + "/respond", left_);
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(error_of(foreign), "Merkintä ei kuulu tälle tuomarille.");
  auto unknown = phone("POST", "/official-none/respond", left_);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(error_of(unknown), "Merkintää tai tuomaria ei löytynyt.");
}

}  // namespace app_companion_coordination_test
