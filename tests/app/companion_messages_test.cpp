// The companion message board and the competition event feed through the
// served routes, for phones and officials' browser sessions.
#include "companion_meet_fixture.hpp"

namespace app_companion_messages_test {

using companion_test::CompanionMeetTest;
using Json = nlohmann::ordered_json;

// The token argument stands for a phone and the session argument for a browser user. A test passes
// one of the two, or neither to act as someone without credentials.
class MessageBoard : public CompanionMeetTest {
 protected:
  // Returns the raw answer, since many tests here want a refusal. The argument order differs from
  // call, which takes the session before the token, so swapping them compiles and sends the wrong
  // credential.
  web::testing::ClientResponse post(const Json& body, const std::string& token, const std::string& session = "") {
    return call("POST", "/api/companion/messages", body, session, token);
  }
  // Reads the board as one reader sees it. The status check is an EXPECT because gtest's fatal
  // assertions cannot be used in a function that returns a value. After a failure, parsing still
  // goes on with whatever body came back.
  Json board(const std::string& token, const std::string& session = "") {
    auto answer = call("GET", "/api/companion/messages", nullptr, session, token);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return Json::parse(answer.body);
  }
  // Keeps the order of the listed messages, so comparing the result checks the sequence as well as
  // which messages are visible.
  std::vector<std::string> bodies(const Json& listed) {
    std::vector<std::string> out;
    for (const Json& m : listed["messages"]) out.push_back(m["body"]);
    return out;
  }
};

// The steps build on each other: the jury's message gives the id that X replies to, and X's
// question gives the id the jury answers. A failed post therefore ends the test through ASSERT.
TEST_F(MessageBoard, WhoMayWriteToWhomAndWhatTheyRead) {
  const std::string jury = pair("jury", "4", "device-phone-jury");
  const std::string speaker = pair("speaker", "", "device-phone-speaker");
  const std::string athlete_x = pair("declaration", "c1", "device-phone-x");
  const std::string athlete_y = pair("declaration", "c2", "device-phone-y");

  struct Case {
    std::string name;
    Json body;
    std::string token;
    std::string session;
    int status;
    // Empty means that only the status is compared, as in the bad token row.
    std::string error;
  };
  // One character more than the 800 that the refusal text names, so the two must change together.
  std::string umlauts;
  for (int i = 0; i < 801; ++i) umlauts += "ä";
  // A session user without an official role gets the same 401 and text as a caller with no
  // credentials at all, while a known phone choosing a recipient outside its role gets 403. The
  // reply row gives no recipient_scope, so it is the unknown message id that decides its 404.
  const std::vector<Case> cases{
      {"nobody", {{"body", "Hei"}, {"recipient_scope", "public"}}, "", "", 401,
       "Kirjautuminen tai laitevaltuutus puuttuu."},
      {"no official role", {{"body", "Hei"}, {"recipient_scope", "public"}}, "", "nobody", 401,
       "Kirjautuminen tai laitevaltuutus puuttuu."},
      {"bad token", {{"body", "Hei"}, {"recipient_scope", "public"}}, "abc", "", 401, ""},
      {"speaker to jury", {{"body", "Hei"}, {"recipient_scope", "jury"}}, speaker, "", 403,
       "Valittu vastaanottaja ei ole sallittu tälle roolille."},
      {"too long", {{"body", umlauts}, {"recipient_scope", "public"}}, speaker, "", 400,
       "Viesti saa olla enintään 800 merkkiä."},
      {"blank", {{"body", " \n\t "}, {"recipient_scope", "public"}}, speaker, "", 400,
       "Kirjoita viesti ennen lähettämistä."},
      {"athlete without subject", {{"body", "Hei"}, {"recipient_scope", "athlete"}}, jury, "", 400,
       "Valitse viestin vastaanottaja."},
      {"reply to nothing", {{"body", "Hei"}, {"reply_to_id", "msg-none"}}, jury, "", 404,
       "Vastattavaa viestiä ei löytynyt tai siihen ei ole oikeutta."},
  };
  for (const Case& c : cases) {
    auto answer = post(c.body, c.token, c.session);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    if (!c.error.empty()) {
      EXPECT_EQ(Json::parse(answer.body)["error"], c.error) << c.name;
    }
  }
  // No refused post may leave a message behind. The checks below also need this empty start,
  // because they compare whole boards and read the message at index 0.
  EXPECT_TRUE(locked([](core::State& s) { return s.COMPANION_MESSAGES.empty(); }));
  // Two plain strings in braces make a JSON array, not an object, so the order counts too. The
  // jury is absent here, which matches the 403 of the "speaker to jury" row.
  EXPECT_EQ(board(speaker)["allowed_recipients"], (Json{"secretary", "public"}));

  // The jury writes to athlete X only: X's phone and the jury see it, Y's does not.
  forget_sent();
  auto to_x = post({{"body", "  Tule   juryn luo  "}, {"recipient_scope", "athlete"}, {"recipient_subject_id", "c1"},
                    {"category", "nonsense"}},
                   jury);
  ASSERT_EQ(to_x.status, 201) << to_x.body;
  const Json posted = Json::parse(to_x.body)["message"];
  // The outer blanks are dropped and the run of three spaces inside becomes one.
  EXPECT_EQ(posted["body"], "Tule juryn luo");
  // An unknown category falls back to the general one and does not cause a refusal.
  EXPECT_EQ(posted["category"], "general");
  EXPECT_EQ(posted["sender_name"], "Jussi Jury");
  // The answer must lack these keys altogether; a key present with an empty or null value would
  // fail as well. They hold the device ids and user names behind a message.
  for (const char* hidden : {"sender_device_id", "sender_username", "recipient_device_id", "recipient_username"}) {
    EXPECT_FALSE(posted.contains(hidden)) << hidden;
  }
  // One event addresses both phones, the sender's and the recipient's, and Y's device id must not
  // be in its list.
  const auto relayed = sent_of("companion_message");
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(relayed[0].event.device_ids, (std::vector<std::string>{"device-phone-jury", "device-phone-x"}));
  EXPECT_EQ(bodies(board(athlete_x)), std::vector<std::string>{"Tule juryn luo"});
  EXPECT_TRUE(bodies(board(athlete_y)).empty());
  // The flag depends on who reads: the jury sent this message, so it is outgoing on the jury's
  // board.
  EXPECT_EQ(board(jury)["messages"][0]["is_outgoing"], true);

  // X answers; the jury's reply goes back to X's phone alone.
  auto question = post({{"body", "Miksi?"}, {"reply_to_id", posted["id"]}}, athlete_x);
  ASSERT_EQ(question.status, 201) << question.body;
  const Json asked = Json::parse(question.body)["message"];
  // The post named no recipient, so the scope comes from the message replied to. That one was sent
  // from a paired phone, which gives a direct answer to its sender.
  EXPECT_EQ(asked["recipient_scope"], "direct");
  EXPECT_EQ(asked["reply_to"]["sender_name"], "Jussi Jury");
  // A reply joins the thread of the message it answers and does not open one of its own.
  EXPECT_EQ(asked["thread_id"], posted["thread_id"]);
  auto reply = post({{"body", "Siksi."}, {"reply_to_id", asked["id"]}}, jury);
  ASSERT_EQ(reply.status, 201) << reply.body;
  EXPECT_EQ(Json::parse(reply.body)["message"]["recipient_scope"], "direct");
  // The board runs from oldest to newest and includes the reader's own messages: "Miksi?" was sent
  // by X.
  EXPECT_EQ(bodies(board(athlete_x)), (std::vector<std::string>{"Tule juryn luo", "Miksi?", "Siksi."}));
  EXPECT_TRUE(bodies(board(athlete_y)).empty());

  // The desk resolves a message to the secretary; the speaker may not.
  auto to_desk = post({{"body", "Mikki rikki"}, {"recipient_scope", "secretary"}}, speaker);
  ASSERT_EQ(to_desk.status, 201);
  const std::string desk_id = Json::parse(to_desk.body)["message"]["id"];
  // An empty object is enough to resolve a message. The caller here is the browser user named
  // speaker, not the speaker phone that wrote the message.
  auto by_speaker = call("PATCH", "/api/companion/messages/" + desk_id, Json::object(), "speaker");
  EXPECT_EQ(by_speaker.status, 403);
  EXPECT_EQ(Json::parse(by_speaker.body)["error"], "Vain sihteeri tai jury voi ratkaista viestin.");
  // Asked by the secretary, who may resolve messages, so the answer comes from the unknown id and
  // not from missing rights.
  EXPECT_EQ(call("PATCH", "/api/companion/messages/msg-none", Json::object(), "secretary").status, 404);
  auto by_desk = call("PATCH", "/api/companion/messages/" + desk_id, Json::object(), "secretary");
  ASSERT_EQ(by_desk.status, 200) << by_desk.body;
  EXPECT_EQ(Json::parse(by_desk.body)["message"]["resolved"], true);
  // Holds the user name of the session that resolved the message.
  EXPECT_EQ(Json::parse(by_desk.body)["message"]["resolved_by"], "secretary");
  // A web executive does not read the desk's messages.
  EXPECT_TRUE(bodies(board("", "executive")).empty());
}

// Calls the visibility rule directly with hand-made messages and actors, which reaches
// combinations that would be laborious to set up through the routes. The end returns to the routes
// for the reply.
TEST_F(MessageBoard, VisibilityRulesAndRepliesToSystemMessages) {
  // Messages must carry the current competition's id, or the rule that hides other competitions
  // would decide every row.
  const std::string competition = companion::current_companion_competition_id();
  // Builds a complete system message whose sender and recipient identities are empty, so that only
  // the scope, the subject and the fields in extra decide who sees it.
  auto message = [&](const std::string& scope, const std::string& subject, const Json& extra = Json::object()) {
    Json m{{"id", "msg-x"},           {"competition_id", competition}, {"category", "general"},
           {"body", "x"},             {"sender_kind", "system"},       {"sender_role", "jury"},
           {"sender_device_id", ""},  {"sender_username", ""},         {"recipient_scope", scope},
           {"recipient_subject_id", subject}, {"recipient_device_id", ""}, {"recipient_username", ""}};
    // A key in extra replaces the default: {"recipient_username", "executive"} overwrites the
    // empty name set above.
    for (auto it = extra.begin(); it != extra.end(); ++it) m[it.key()] = it.value();
    return m;
  };
  companion::CompanionActor referee;
  referee.kind = "device";
  referee.role = referee.paired_role = "judge_left";
  referee.roles = {"judge_left"};
  referee.subject_id = "2";
  referee.device_id = "device-phone-left";
  referee.role_subjects = Json::object();
  companion::CompanionActor executive;
  executive.kind = "web";
  executive.role = "executive";
  executive.username = "executive";
  executive.role_subjects = Json::object();
  // Copies the web kind and the empty role_subjects, then changes only the role and user name, so
  // the two desk rows differ by who the reader is.
  companion::CompanionActor admin = executive;
  admin.role = admin.username = "admin";
  struct Case {
    std::string name;
    Json message;
    // Points at the actors declared above, which must outlive the table.
    const companion::CompanionActor* actor;
    bool visible;
  };
  // The last two rows show which rule wins. Both messages are public, and the first even carries
  // the referee's own device id as sender, yet another competition or another media context still
  // hides them.
  const std::vector<Case> cases{
      {"own judge", message("judge", "2"), &referee, true},
      {"another judge", message("judge", "3"), &referee, false},
      {"all judges", message("judges", ""), &referee, true},
      {"desk to executive", message("secretary", ""), &executive, false},
      {"desk to admin", message("secretary", ""), &admin, true},
      {"direct to the executive", message("direct", "", {{"recipient_username", "executive"}}), &executive, true},
      {"direct to another", message("direct", "", {{"recipient_username", "someone"}}), &executive, false},
      {"officials", message("officials", ""), &referee, true},
      {"other competition, own message", message("public", "", {{"competition_id", "other.json"},
                                                                 {"sender_device_id", "device-phone-left"}}),
       &referee, false},
      {"replay of other media", message("public", "", {{"category", "attempt_replay"}, {"media_context_id", "old"}}),
       &referee, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(companion::companion_message_visible_to_actor(c.message, *c.actor), c.visible) << c.name;
  }

  // A reply to the jury's system message (no device, no user name) goes to the jury.
  const std::string athlete = pair("declaration", "c1", "device-phone-x");
  // Stored directly, because a posted message would carry a sender. push_back returns nothing, so
  // the comma gives the lambda a value to return.
  locked([&](core::State& s) { return s.COMPANION_MESSAGES.push_back(message("athlete", "c1")), 0; });
  auto reply = post({{"body", "Selvä"}, {"reply_to_id", "msg-x"}}, athlete);
  ASSERT_EQ(reply.status, 201) << reply.body;
  // With neither a device id nor a user name to answer, the scope is taken from sender_role, which
  // is "jury" here; compare the direct scope that a reply to a phone gets.
  EXPECT_EQ(Json::parse(reply.body)["message"]["recipient_scope"], "jury");
}

TEST_F(MessageBoard, TheBoardKeepsItsLast500AndSurvivesARestart) {
  const std::string speaker = pair("speaker", "", "device-phone-speaker");
  std::string first_id;
  // One more than the board keeps, so exactly one message, "viesti 1", drops out and "viesti 2"
  // becomes the oldest.
  for (int i = 1; i <= 501; ++i) {
    auto answer = post({{"body", "viesti " + std::to_string(i)}, {"recipient_scope", "public"}}, speaker);
    ASSERT_EQ(answer.status, 201) << answer.body;
    if (i == 1) first_id = Json::parse(answer.body)["message"]["id"];
  }
  const Json messages = locked([](core::State& s) { return Json(s.COMPANION_MESSAGES); });
  ASSERT_EQ(messages.size(), 500u);
  EXPECT_EQ(messages.front()["body"], "viesti 2");
  // A dropped message can no longer be answered; its id behaves like one that never existed. As
  // this post is refused, "viesti 501" stays the newest for the file check below.
  EXPECT_EQ(post({{"body", "vastaus"}, {"reply_to_id", first_id}}, speaker).status, 404);
  // Read from the state file itself, so the limit and the newest message are checked in what a
  // later start would load, not only in memory.
  const Json saved = Json::parse(state_file_text())["companion_messages"];
  EXPECT_EQ(saved.size(), 500u);
  EXPECT_EQ(saved.back()["body"], "viesti 501");
}

TEST_F(MessageBoard, EventFeedHidesLightsFromRefereesAndClampsItsLimit) {
  const std::string referee = pair("judge_main", "1", "device-phone-main");
  const std::string developer = pair("developer", "", "device-phone-dev");
  const std::string athlete = pair("declaration", "c1", "device-phone-x");
  // Puts one judge_decision event in the history for the two views below.
  ASSERT_EQ(call("POST", "/api/companion/me/judge-decision", {{"decision", "good"}}, "", referee).status, 200);
  // The query has to bring its own question mark. Each call also checks that the answer may not be
  // cached.
  auto feed = [&](const std::string& token, const std::string& query) {
    auto answer = call("GET", "/api/competition_events" + query, nullptr, "", token);
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.headers.get("Cache-Control").value_or(""), "no-store");
    return Json::parse(answer.body)["events"];
  };
  // The same query by two phones: the referee gets an empty list with status 200, not a refusal,
  // even though the light was its own, and the developer gets the event.
  EXPECT_TRUE(feed(referee, "?event_type=judge_decision").empty());
  EXPECT_EQ(feed(developer, "?event_type=judge_decision").size(), 1u);

  // Written straight into the history under the lock. Even numbers belong to c1, which makes 600
  // of 1200, and each third one is open, which makes 400.
  locked([](core::State& s) {
    for (int i = 0; i < 1200; ++i) {
      s.COMPETITION_EVENT_HISTORY.push_back(Json{{"id", "e" + std::to_string(i)},
                                                 {"event_type", "note"},
                                                 {"visibility", "officials"},
                                                 {"competitor_id", i % 2 == 0 ? "c1" : "c2"},
                                                 {"status", i % 3 == 0 ? "open" : "done"}});
    }
    return 0;
  });
  // Zero, a fraction and a number beyond 64 bits fall back to 100 events. Whole numbers outside
  // the range are clamped instead: 5000 becomes 1000 and -4 becomes 1.
  EXPECT_EQ(feed(referee, "?limit=0").size(), 100u);
  EXPECT_EQ(feed(referee, "?limit=5000").size(), 1000u);
  EXPECT_EQ(feed(referee, "?limit=99999999999999999999").size(), 100u);
  EXPECT_EQ(feed(referee, "?limit=2.5").size(), 100u);
  EXPECT_EQ(feed(referee, "?limit=-4").size(), 1u);
  // The limit keeps the newest events, and the newest comes last.
  EXPECT_EQ(feed(referee, "?limit=5").back()["id"], "e1199");
  // The filter has to run before the limit. The newest 1000 events, e200 to e1199, hold only 333
  // open ones, so limiting first could not give 400.
  EXPECT_EQ(feed(referee, "?limit=1000&status=open").size(), 400u);
  // An athlete phone sees the events of its own athlete only.
  const Json own = feed(athlete, "?limit=1000");
  // Visibility too is applied before the limit: the newest 1000 of the added events hold only 500
  // of c1's.
  EXPECT_EQ(own.size(), 600u);
  for (const Json& event : own) EXPECT_EQ(event["competitor_id"], "c1");
}

}  // namespace app_companion_messages_test
