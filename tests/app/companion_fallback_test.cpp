// The fallback browser pages over a whole meet: the pages and their headers,
// the same-origin check, who may use the judge and athlete views, and the
// signed action tickets that tie a submit to the state the user saw.
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "companion_meet_fixture.hpp"
#include "flow/declarations.hpp"
#include "util/time.hpp"
#include "web/session.hpp"

namespace app_companion_fallback_test {

using companion_test::CompanionMeetTest;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Tests of the fallback views use three kinds of caller: a judge with a session cookie signed by
// the server's own codec, a phone with a bearer token from pair, and a caller with neither. A
// state request returns an action_token when there is something to do, and a submit sends it back
// in the X-RAKTO-Action header. The token is tied to the state it was issued for, so a test that
// changes the meet has to fetch the state again before a submit can succeed.
class Fallback : public CompanionMeetTest {
 protected:
  void SetUp() override {
    CompanionMeetTest::SetUp();
    const char* source = std::getenv("RAKTO_TEST_SOURCE_DIR");
    // Building a path from a null pointer is undefined, so this has to be fatal. Google Test then
    // skips the test body but still runs TearDown.
    ASSERT_NE(source, nullptr);
    const fs::path target = server_->root() / "backend" / "templates" / "fallback";
    fs::create_directories(target);
    // The real templates are copied under the server's own root, so the tests read the pages that
    // are shipped. Without the overwrite option copy_file would fail on a file that is already
    // there.
    for (const char* name : {"page.html", "app.js", "style.css"}) {
      fs::copy_file(fs::path(source) / "backend" / "templates" / "fallback" / name, target / name,
                    fs::copy_options::overwrite_existing);
    }
    locked([](core::State& s) {
      s.USERS["paa"] = Json{{"username", "paa"}, {"role", "judge_main"}, {"active", true}};
      return 0;
    });
  }
  void TearDown() override {
    // The clock is shared by the whole process. Resetting it here, and not at the end of the test
    // that sets it, also covers a test that stops early at a failed assertion.
    util::set_clock(nullptr);
    CompanionMeetTest::TearDown();
  }
  // A judge's session as the fallback login leaves it.
  std::string judge_cookie(bool fallback_login = true) {
    // The server's own codec encodes the cookie, so the server accepts it as one of its own
    // sessions without any login request.
    auto codec = server_->runtime().app().session_codec();
    web::Session session;
    session.set("logged_in", true);
    session.set("username", "paa");
    session.set("role", "judge_main");
    session.set("operations_nonce", "nonce-1");
    // The scope ties the login to the competition and its operation epoch as they are at this
    // call. Without it the session is otherwise complete, yet the judge view answers 401 and asks
    // for a new login.
    if (fallback_login) {
      session.set("fallback_scope", nlohmann::json::array({companion::current_companion_competition_id(),
                                                          core::COMPETITION_OPERATION_EPOCH.load()}));
    }
    return codec->settings().name + "=" + codec->encode_value(session);
  }
  // Adds no identity of its own, so a test decides exactly which Cookie, Authorization, Origin or
  // Host header is sent. The headers come by value because a content type is appended when there
  // is a body.
  web::testing::ClientResponse raw(const std::string& method, const std::string& target,
                                   web::testing::HeaderList headers, const std::string& body = "") {
    web::testing::Client client("127.0.0.1", server_->port());
    if (!body.empty()) headers.push_back({"Content-Type", "application/json"});
    return client.request(method, target, body, headers);
  }
  // A null body sends none, and an empty ticket leaves the action header out altogether.
  web::testing::ClientResponse judge(const std::string& method, const std::string& what, const Json& body = Json(),
                                     const std::string& ticket = "") {
    web::testing::HeaderList headers{{"Cookie", judge_cookie()}};
    if (!ticket.empty()) headers.push_back({"X-RAKTO-Action", ticket});
    return raw(method, "/api/fallback/judge/" + what, headers, body.is_null() ? "" : body.dump());
  }
  Json judge_state() {
    auto answer = judge("GET", "state");
    // EXPECT is used because the ASSERT macros return without a value and so cannot be used in a
    // function that returns Json.
    EXPECT_EQ(answer.status, 200) << answer.body;
    return Json::parse(answer.body);
  }
  static std::string error_of(const web::testing::ClientResponse& answer) {
    return Json::parse(answer.body).value("error", "");
  }
};

TEST_F(Fallback, PagesCarryTheirHeadersAndOnlyTheirNames) {
  struct Case {
    std::string path;
    int status;
  };
  // The list mixes pages with 401 and 404 answers on purpose: the headers checked below must be
  // there on errors as well as on successful pages.
  const std::vector<Case> cases{{"/fallback/", 200},           {"/fallback/judge.html", 200},
                                {"/fallback/athlete.html", 200}, {"/fallback/other.html", 404},
                                {"/fallback/assets/app.js", 200}, {"/fallback/assets/style.css", 200},
                                {"/fallback/assets/x.js", 404},   {"/api/fallback/judge/state", 401},
                                {"/api/fallback/other/state", 404}};
  for (const Case& c : cases) {
    auto answer = raw("GET", c.path, {});
    EXPECT_EQ(answer.status, c.status) << c.path;
    EXPECT_EQ(answer.headers.get("Cache-Control").value_or(""), "no-store") << c.path;
    EXPECT_EQ(answer.headers.get("Referrer-Policy").value_or(""), "no-referrer") << c.path;
    EXPECT_EQ(answer.headers.get("X-Content-Type-Options").value_or(""), "nosniff") << c.path;
    EXPECT_NE(answer.headers.get("Content-Security-Policy").value_or("").find("script-src 'self'"), std::string::npos)
        << c.path;
  }
  // Nothing of a crafted Host header reaches the page as markup.
  auto page = raw("GET", "/fallback/judge.html", {{"Host", "x\"><script>alert(1)</script>"}});
  EXPECT_EQ(page.body.find("<script>alert"), std::string::npos);
  auto plain = raw("GET", "/fallback/judge.html", {});
  EXPECT_NE(plain.body.find("data-mode=\"judge\""), std::string::npos);
  EXPECT_NE(plain.body.find("/fallback/\""), std::string::npos);
}

// The refusals show the order of the checks: a foreign origin is turned away with 403 before
// anyone is asked to log in, and the same request from the server's own origin gets as far as the
// 401 for a missing login.
TEST_F(Fallback, WhoMayUseTheViews) {
  const std::string own = "http://127.0.0.1:" + std::to_string(server_->port());
  auto foreign = raw("GET", "/api/fallback/judge/state", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(error_of(foreign), "Avaa varanäkymä kilpailupalvelimen omasta osoitteesta.");
  // The origin is sent with a trailing slash and still counts as the server's own; the proof is
  // that the login check is what answers.
  auto same = raw("GET", "/api/fallback/judge/state", {{"Origin", own + "/"}});
  EXPECT_EQ(same.status, 401);
  EXPECT_EQ(error_of(same), "Kirjaudu tai avaa toimitsijan antama parituslinkki.");

  // User and role are right here; only the fallback scope is missing, so the text speaks of a
  // changed competition and not of the role.
  auto core_login = raw("GET", "/api/fallback/judge/state", {{"Cookie", judge_cookie(/*fallback_login=*/false)}});
  EXPECT_EQ(core_login.status, 401);
  EXPECT_EQ(error_of(core_login), "Kilpailu vaihtui. Kirjaudu varanäkymään uudelleen.");
  auto speaker = raw("GET", "/api/fallback/judge/state", {{"Cookie", server_->session_cookie("speaker", "speaker")}});
  EXPECT_EQ(speaker.status, 403);
  EXPECT_EQ(error_of(speaker), "Kirjautuneella käyttäjällä ei ole tuomarin roolia.");

  // Both tokens are valid, but neither role is a judge's, so the answer is 403. The nonsense token
  // further down is not recognised at all and gives 401.
  for (const auto& [role, subject] : std::vector<std::pair<std::string, std::string>>{{"developer", ""},
                                                                                     {"declaration", "c2"}}) {
    const std::string token = pair(role, subject, "device-fallback-" + role);
    auto refused = raw("GET", "/api/fallback/judge/state", {{"Authorization", "Bearer " + token}});
    EXPECT_EQ(refused.status, 403) << role;
    EXPECT_EQ(error_of(refused), "Valtuutus ei salli tätä varanäkymää.") << role;
  }
  auto bad_token = raw("GET", "/api/fallback/athlete/state", {{"Authorization", "Bearer nonsense"}});
  EXPECT_EQ(bad_token.status, 401);
}

TEST_F(Fallback, ATicketHoldsForTwentySecondsAndOneExactAttempt) {
  // The manual clock is installed before the first state is fetched, so the ticket's issue time
  // and its later check are read from the same clock. It moves only when advanced, so the age is
  // exactly 21 seconds, one past the limit.
  auto clock = std::make_shared<util::ManualClock>();
  util::set_clock(clock);
  Json state = judge_state();
  // Slot 1 is the middle one of the three lights, counted from zero; the same index is read from
  // decision_row below.
  EXPECT_EQ(state["judge_slot"], 1);
  EXPECT_EQ(state["active"]["competitor_id"], "c1");
  ASSERT_TRUE(state["action_token"].is_string()) << state.dump();

  // Too old.
  clock->advance(std::chrono::seconds(21));
  auto stale = judge("POST", "submit", {{"decision", "good"}}, state["action_token"]);
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(error_of(stale), "Näkymä vanheni. Päivitä ja tarkista tiedot.");
  EXPECT_EQ(judge("POST", "submit", {{"decision", "good"}}, state["action_token"].get<std::string>() + "x").status,
            409);

  // The weight changed after the view was fetched.
  state = judge_state();
  // The lifter and the attempt stay the same and the clock has not moved since the fetch, so only
  // the new weight of 102.5 can make the ticket invalid.
  locked([](core::State& s) {
    s.COMPETITORS.at("c1").attempt_weight(core::Lift::squat, 1) = core::Number(102.5);
    return 0;
  });
  auto changed = judge("POST", "submit", {{"decision", "good"}}, state["action_token"]);
  EXPECT_EQ(changed.status, 409);
  EXPECT_EQ(error_of(changed), "Kilpailutilanne vaihtui. Päivitä näkymä ennen lähettämistä.");
  // The refused submit must not have written a light either. Attempts are counted from 1 and light
  // slots from 0.
  EXPECT_FALSE(locked([](core::State& s) { return s.COMPETITORS.at("c1").decision_row(core::Lift::squat, 1)[1]; }));

  // A fresh view: the light lands in the head referee's slot.
  state = judge_state();
  auto light = judge("POST", "submit", {{"decision", "good"}}, state["action_token"]);
  ASSERT_EQ(light.status, 200) << light.body;
  EXPECT_EQ(locked([](core::State& s) { return s.COMPETITORS.at("c1").decision_row(core::Lift::squat, 1)[1]; }),
            std::optional<std::string>("good"));
  // The judge's next view shows the stored light, with null for the two slots still undecided.
  EXPECT_EQ(judge_state()["active"]["decisions"], Json::array({nullptr, "good", nullptr}));
}

TEST_F(Fallback, TicketsOnlyWhenThereIsSomethingToDo) {
  const std::string athlete = pair("declaration", "c2", "device-fallback-athlete");
  const auto athlete_state = [&] {
    auto answer = raw("GET", "/api/fallback/athlete/state", {{"Authorization", "Bearer " + athlete}});
    EXPECT_EQ(answer.status, 200) << answer.body;
    return Json::parse(answer.body);
  };
  EXPECT_TRUE(athlete_state()["action_token"].is_null());  // no window
  locked([](core::State& s) {
    // An attempt whose time expiry is still pending gives the judge no ticket, although a lifter
    // is on the platform.
    s.COMPETITION_FLOW["attempt_time_expiry"] = Json{{"status", "pending"}, {"competitor_id", "c1"}};
    return 0;
  });
  EXPECT_TRUE(judge_state()["action_token"].is_null());
  locked([](core::State& s) {
    // The expiry is removed before the break begins, so the missing judge ticket below is due to
    // the break alone. The countdown opened for c2 gives the athlete a ticket in that same break.
    s.COMPETITION_FLOW.erase("attempt_time_expiry");
    s.COMPETITION_FLOW["competition_phase"] = "break";
    flow::_start_declaration_countdown("c2", "squat", 1, 60);
    return 0;
  });
  EXPECT_TRUE(judge_state()["action_token"].is_null());
  const Json open = athlete_state();
  EXPECT_EQ(open["window"]["competitor_id"], "c2");
  ASSERT_TRUE(open["action_token"].is_string()) << open.dump();

  // The athlete declares within the window.
  locked([](core::State& s) {
    s.COMPETITORS.at("c2").attempt_weight(core::Lift::squat, 1) = core::Number(100.0);
    return 0;
  });
  // The state is fetched again because the weight of attempt 1 has just been changed, and a ticket
  // issued before that change may no longer match.
  const Json now = athlete_state();
  const Json& window = now["window"];
  // The window's own end_ts is sent back with the weight. The attempt named is 1, the one the
  // window belongs to, but the declared weight is stored for attempt 2. The decimal comma in
  // "102,5" is read as 102.5.
  auto declared = raw("POST", "/api/fallback/athlete/submit",
                      {{"Authorization", "Bearer " + athlete}, {"X-RAKTO-Action", now["action_token"]}},
                      Json{{"lift_type", "squat"}, {"attempt", 1}, {"end_ts", window["end_ts"]}, {"weightKg", "102,5"}}
                          .dump());
  ASSERT_EQ(declared.status, 200) << declared.body;
  EXPECT_EQ(locked([](core::State& s) { return s.COMPETITORS.at("c2").attempt_weight(core::Lift::squat, 2); }),
            std::optional<core::Number>(core::Number(102.5)));
}

TEST_F(Fallback, DeskListsAthletesByLotWithoutLotLast) {
  locked([](core::State& s) {
    // The id c0 would come first if the list were sorted by id. With the lot number removed it
    // must come after c1 and c2.
    core::Competitor extra = flow_test::lifter("c0", 0);
    extra.lot_no.reset();
    s.COMPETITORS["c0"] = extra;
    return 0;
  });
  auto listed = call("GET", "/api/fallback/athletes", Json(), "secretary");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const Json answer = Json::parse(listed.body);
  std::vector<std::string> order;
  for (const Json& row : answer["athletes"]) order.push_back(row["id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"c1", "c2", "c0"})) << listed.body;
  EXPECT_EQ(Json::parse(listed.body)["athletes"][0]["name"], "Etu Suku-c1");
  EXPECT_EQ(call("GET", "/api/fallback/athletes", Json(), "speaker").status, 403);
}

}  // namespace app_companion_fallback_test
