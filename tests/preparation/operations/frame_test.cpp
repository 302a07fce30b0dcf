// The operations frame over HTTP: the context route and the version header,
// previews and their confirmation, the apply of an edit, the checkpoints
// around sensitive requests of other components, and the guard.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "core/store/checkpoints.hpp"
#include "core/engine/engine.hpp"
#include "core/store/error_log.hpp"
#include "core/store/state_file.hpp"
#include "preparation/operations/operations.hpp"
#include "preparation/operations/operations_test_support.hpp"
#include "web/errors.hpp"

namespace preparation_operations_frame_test {

namespace ops = preparation::operations;
using operations_test::Body;
using operations_test::body_of;
using operations_test::Desk;
using operations_test::error_of;
using operations_test::Json;
using operations_test::journaled;

// Ten lower-case hex digits, a colon and twenty characters of any kind.
const std::regex kVersionPattern("^[0-9a-f]{10}:.{20}$");

// Newest first, so the tests below take the latest checkpoint with at(0). Checkpoints of other
// state files are not included.
Json checkpoints_of_active_file() {
  return core::Checkpoints(core::checkpoint_db_file()).list(core::get_state_file().filename().string());
}

std::vector<std::string> checkpoint_reasons() {
  std::vector<std::string> reasons;
  for (const Json& c : checkpoints_of_active_file()) reasons.push_back(c["reason"]);
  return reasons;
}

// The body of a preview that withdraws one lifter. The inner braces make an array with the single
// id, and the default reason is long enough to be accepted.
Body withdraw(const std::string& id, const std::string& reason = "Loukkaantui lämmittelyssä") {
  return Body{{"action", "withdraw"}, {"reason", reason}, {"ids", {id}}};
}

// Only the named events, in the order they were sent.
std::vector<std::string> only(const std::vector<std::string>& events, const std::set<std::string>& names) {
  std::vector<std::string> kept;
  for (const auto& e : events) {
    if (names.count(e)) kept.push_back(e);
  }
  return kept;
}

// There are two ways to a snapshot: straight from the live state, or through its serialised form.
// They must agree to the last key, or comparing a digest from one with a digest from the other
// would report changes that never happened.
TEST(OperationsFrame, TheLiveSnapshotIsTheSnapshotOfTheSerialisedState) {
  operations_test::put_roster();
  std::lock_guard lock(core::STATE_IO_LOCK);
  core::state().COMPETITION_INFO["suomisport_sport_id"] = "x";
  // Written partly in upper case, to show that a password key is left out in this spelling too.
  core::state().COMPETITION_INFO["Mail_PASSWORD"] = "y";
  const Json live = ops::live_snapshot();
  const Json serialised = core::competition_snapshot(core::_serialize_state());
  EXPECT_EQ(live, serialised);
  EXPECT_EQ(core::digest(live), core::digest(serialised));
  EXPECT_FALSE(live["competition_info"].contains("suomisport_sport_id"));
  EXPECT_FALSE(live["competition_info"].contains("Mail_PASSWORD"));
  EXPECT_EQ(live["competition_info"]["name"], "Testikisat");
  // There is no Desk in this test, so the shared state is emptied by hand for the tests that
  // follow.
  core::state().reset();
}

// The version travels twice, in the body and in a header. The test also settles which answers
// carry the header and which do not.
TEST(OperationsFrame, ContextAnswersTheNineKeysWithTheVersionHeader) {
  Desk desk;
  operations_test::put_roster();
  desk.save();

  auto answer = desk.get("/api/operations/context");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json body = body_of(answer);
  std::vector<std::string> keys;
  // Names and order are both checked, so a new key in the context has to be added here as well.
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"categories", "registrations", "competitors", "groups", "competition_info",
                                            "competition_flow", "active", "version", "checkpoints"}));
  EXPECT_TRUE(std::regex_match(body["version"].get<std::string>(), kVersionPattern)) << body["version"];
  EXPECT_EQ(answer.header("X-RAKTO-State-Version"), body["version"].get<std::string>());
  EXPECT_EQ(body["competitors"].size(), 3u);

  // This user is logged in but has the wrong role, hence 403 and not 401.
  auto weighin = desk.login("punnitsija", "weighin");
  EXPECT_EQ(weighin->get("/api/operations/context").status, 403);

  // A change answers the version after it; a refusal and a 404 answer none.
  auto created = desk.post("/api/operations/checkpoints", Body::object());
  ASSERT_EQ(created.status, 200) << created.body;
  // Making a checkpoint does not change the competition, so the version after it equals the one
  // before.
  EXPECT_EQ(created.header("X-RAKTO-State-Version"), body["version"].get<std::string>());
  // Five characters are too few for a reason, which makes this a refusal without side effects.
  auto refused = desk.post("/api/operations/preview", Body{{"action", "add"}, {"reason", "lyhyt"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_FALSE(refused.header("X-RAKTO-State-Version"));
  EXPECT_FALSE(desk.get("/api/no_such_route").header("X-RAKTO-State-Version"));
  desk.with_state([](core::State& s) { s.COMPETITION_INFO["name"] = "Toiset kisat"; });
  desk.save();
  auto after = desk.get("/api/operations/context");
  // The name is part of the competition, so changing it has to change the version.
  EXPECT_NE(after.header("X-RAKTO-State-Version"), body["version"].get<std::string>());
}

// A GET may run while someone else changes the competition. Its body could then be from before or
// after the change, so no version is given rather than one that might not fit.
TEST(OperationsFrame, AGetDuringWhichTheCompetitionChangedHasNoVersion) {
  // Builds a handler that changes the competition in the middle of its own request. The name is
  // captured by value because the handler outlives this call.
  auto save_name = [](const std::string& name) {
    return [name](web::Request&) {
      std::lock_guard lock(core::STATE_IO_LOCK);
      core::state().COMPETITION_INFO["name"] = name;
      core::save_state();
      return web::Response::json(Json{{"ok", true}});
    };
  };
  Desk desk([&](web::App& app) {
    app.route("GET", "/api/test/read_while_changed", web::unguarded("a test's route", save_name("Muutettu kesken")));
    // The same handler with the same name: the first request changes the competition, while the
    // second writes what is already there. Any difference in the answers comes from that alone, so
    // the order of the two requests matters.
    app.route("GET", "/api/test/read_while_saved", web::unguarded("a test's route", save_name("Muutettu kesken")));
  });
  operations_test::put_roster();
  desk.save();

  auto changed = desk.get("/api/test/read_while_changed");
  ASSERT_EQ(changed.status, 200);
  EXPECT_FALSE(changed.header("X-RAKTO-State-Version"));
  // A save that leaves the competition as it was keeps the version.
  auto saved = desk.get("/api/test/read_while_saved");
  ASSERT_EQ(saved.status, 200);
  EXPECT_EQ(saved.header("X-RAKTO-State-Version"), body_of(desk.get("/api/operations/context"))["version"]);
}

// The refusals come in the order in which the checks run, then the limit on open previews, and
// last a session without its nonce.
TEST(OperationsFrame, PreviewRefusalsAndTheCapOfOpenPreviews) {
  Desk desk([](web::App& app) {
    // Takes the nonce out of the caller's own session, which leaves the login valid but in the
    // state that the last refusal is about.
    app.route("POST", "/api/test/drop_nonce", web::unguarded("a test's route", [](web::Request& request) {
      request.session.erase("operations_nonce");
      return web::Response::json(Json{{"ok", true}});
    }));
  });
  operations_test::put_roster();
  desk.save();

  // With its spaces the reason has eight characters, without them five, so the length is taken
  // after trimming. The action is unknown too, which shows that the reason is checked first.
  EXPECT_EQ(error_of(desk.post("/api/operations/preview", Body{{"action", "nope"}, {"reason", " lyhyt  "}})),
            "Kirjaa vähintään 8 merkin perustelu.");
  // The same unknown action with a sufficient reason now gets as far as the check of the action.
  EXPECT_EQ(error_of(desk.post("/api/operations/preview", Body{{"action", "nope"}, {"reason", "riittävän pitkä"}})),
            "Tuntematon poikkeustoiminto.");
  // A yes or no field needs a JSON boolean; the text "true" is not converted.
  EXPECT_EQ(error_of(desk.post("/api/operations/preview",
                               Body{{"action", "add"},
                                    {"reason", "riittävän pitkä"},
                                    {"eligibility_confirmed", true},
                                    {"fields", {{"is_official", "true"}}}})),
            "is_official: tarvitaan kyllä/ei-arvo.");
  // Set for one request and removed again, because the flag blocks every kind of edit tried
  // through this preview.
  desk.with_state([](core::State& s) { s.COMPETITION_INFO["archive_only"] = true; });
  EXPECT_EQ(error_of(desk.post("/api/operations/preview", withdraw("c2"))),
            "Historiallista arkistoa ei muokata käynnissä olevana kilpailuna.");
  desk.with_state([](core::State& s) { s.COMPETITION_INFO.erase("archive_only"); });

  auto preview = desk.post("/api/operations/preview", withdraw("c2"));
  ASSERT_EQ(preview.status, 200) << preview.body;
  const Json first = body_of(preview);
  EXPECT_EQ(first["token"].get<std::string>().size(), 43u);
  EXPECT_TRUE(std::regex_match(first["token"].get<std::string>(), std::regex("^[A-Za-z0-9_-]{43}$")));
  // The lifetime in seconds. The tests step the clock by 301 to be just past it.
  EXPECT_EQ(first["expires_in"], 300);
  EXPECT_EQ(first["count"], 1);  // the withdrawn flag
  EXPECT_EQ(first["description"], "Loukkaantui lämmittelyssä");

  // The preview above and these 100 make 101 open ones, all accepted; the next one is refused.
  for (int i = 1; i < 101; ++i) ASSERT_EQ(desk.post("/api/operations/preview", withdraw("c2")).status, 200) << i;
  EXPECT_EQ(error_of(desk.post("/api/operations/preview", withdraw("c2"))),
            "Liian monta avointa esikatselua. Sulje vanhat ja yritä uudelleen.");
  // Expired previews are swept at the next preview.
  desk.clock().advance(std::chrono::seconds(301));
  EXPECT_EQ(desk.post("/api/operations/preview", withdraw("c2")).status, 200);

  // Left to the end, since this session cannot open previews any more.
  ASSERT_EQ(desk.post("/api/test/drop_nonce", Body::object()).status, 200);
  EXPECT_EQ(error_of(desk.post("/api/operations/preview", withdraw("c2"))),
            "Kirjaudu ulos ja uudelleen ennen kilpailutyökalujen käyttöä. Vanha istunto ei sisällä "
            "vahvistustunnistetta.");
}

// A preview belongs to the session that opened it and can be applied once. The refusals come
// first, with the same token, and the successful apply after them shows that they did not use it
// up.
TEST(OperationsFrame, ApplyIsConfirmedByTheSameLoginOnAnUnchangedCompetition) {
  Desk desk;
  operations_test::put_roster();
  desk.with_state([](core::State& s) {
    // A load is queued for the lifter to be withdrawn and one for another lifter, so that the
    // cleanup can be seen to hit the right one.
    s.AUTOLOAD[core::AutoloadKey{"c2", "squat", 1}] = core::AutoloadEntry{4102444800.0, core::Number(150.0), "w1"};
    s.AUTOLOAD[core::AutoloadKey{"c1", "squat", 1}] = core::AutoloadEntry{4102444800.0, core::Number(150.0), "w2"};
  });
  desk.save();
  const std::string token = body_of(desk.post("/api/operations/preview", withdraw("c2")))["token"];
  // The client is a parameter so that other logins can try the same token. The confirmation is a
  // JSON value, not a bool, so that a text can be sent in its place.
  auto apply = [&](web::testing::Client& client, Body confirm = true) {
    return client.post_json("/api/operations/apply", Body{{"token", token}, {"confirm", confirm}});
  };

  auto other = desk.login("toinen");
  EXPECT_EQ(error_of(apply(*other)), "Kirjautumisistunto vaihtui. Avaa esikatselu uudelleen.");
  // The user name is the same as the one that made the preview, so it is the login itself that is
  // compared.
  auto again = desk.login("desk");  // the same user, a new login
  EXPECT_EQ(error_of(apply(*again)), "Kirjautumisistunto vaihtui. Avaa esikatselu uudelleen.");
  // Only a real JSON true confirms. The text "true" and, in the next call, a missing key are
  // refused alike.
  EXPECT_EQ(error_of(apply(desk.client(), "true")), "Vahvista esikatsellut muutokset.");
  EXPECT_EQ(error_of(desk.client().post_json("/api/operations/apply", Body{{"token", token}})),
            "Vahvista esikatsellut muutokset.");
  EXPECT_EQ(error_of(desk.client().post_json("/api/operations/apply", Body{{"token", "x"}, {"confirm", true}})),
            "Esikatselua ei löytynyt. Aloita uudelleen.");
  // A body that is not a JSON object is refused as such; an empty one reads as empty.
  EXPECT_EQ(error_of(desk.client().request("POST", "/api/operations/apply", "{",
                                           {{"Content-Type", "application/json"}})),
            "Virheellinen JSON.");
  // Valid JSON, but an array: it is refused like broken JSON before its contents are looked at.
  EXPECT_EQ(error_of(desk.client().post_json("/api/operations/apply", Body::array({token, true}))),
            "Virheellinen JSON.");
  // An empty body gets past the JSON check as an empty object and then fails for want of the
  // confirmation.
  EXPECT_EQ(error_of(desk.client().request("POST", "/api/operations/apply", "", {{"Content-Type", "application/json"}})),
            "Vahvista esikatsellut muutokset.");

  desk.clear_emitted();
  auto done = apply(desk.client());
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(body_of(done), (Json{{"ok", true}}));
  // A successful apply uses the preview up, so sending the request twice cannot make the change
  // twice.
  EXPECT_EQ(error_of(apply(desk.client())), "Esikatselua ei löytynyt. Aloita uudelleen.");

  desk.with_state([](core::State& s) {
    EXPECT_TRUE(s.COMPETITORS.at("c2").withdrawn);
    // The queued load of the withdrawn lifter is gone and the other one is untouched.
    EXPECT_EQ(s.AUTOLOAD.size(), 1u);
    EXPECT_EQ(s.AUTOLOAD.begin()->first.competitor_id, "c1");
  });
  // The state before the edit is kept, and the reason given for the preview becomes part of the
  // checkpoint's own.
  EXPECT_EQ(checkpoint_reasons().at(0), "Ennen poikkeus- tai massamuutosta: Loukkaantui lämmittelyssä");
  EXPECT_TRUE(journaled("secretary_exception"));
  const auto events = only(desk.emitted_events(), {"update_competitors", "update_groups", "competition_flow_updated",
                                                   "operations_state_changed"});
  EXPECT_EQ(events, (std::vector<std::string>{"update_competitors", "update_groups", "competition_flow_updated",
                                              "operations_state_changed"}));
  // Checked on the unfiltered list, so nothing at all is sent after it. Whoever reloads on this
  // event finds the other pushes already out.
  EXPECT_EQ(desk.emitted_events().back(), "operations_state_changed");
  const auto version = desk.emitted().back().payload["version"].get<std::string>();
  // The version in the event is the one after the change, the same that the next read answers
  // with. An older one would make clients look out of date at once.
  EXPECT_EQ(desk.get("/api/operations/context").header("X-RAKTO-State-Version"), version);
}

// Two separate causes with one message. Each gets a fresh preview, so the second failure cannot
// come from the first cause.
TEST(OperationsFrame, AChangeOrTheEndOfTheLifetimeMakesAPreviewStale) {
  Desk desk;
  operations_test::put_roster();
  desk.save();
  const std::string stale = "Kilpailutila muuttui tai esikatselu vanheni. Tarkista uusi esikatselu.";

  std::string token = body_of(desk.post("/api/operations/preview", withdraw("c2")))["token"];
  // The decision belongs to another lifter than the one being withdrawn, and it is not even saved.
  // A preview is thus held against the whole live competition, not just against the records it
  // touches.
  desk.with_state([](core::State& s) { s.COMPETITORS.at("c1").decision_row(core::Lift::squat, 1)[0] = "good"; });
  EXPECT_EQ(error_of(desk.post("/api/operations/apply", Body{{"token", token}, {"confirm", true}})), stale);

  token = body_of(desk.post("/api/operations/preview", withdraw("c2")))["token"];
  // Nothing has changed since the second preview; only its 300 seconds are over.
  desk.clock().advance(std::chrono::seconds(301));
  EXPECT_EQ(error_of(desk.post("/api/operations/apply", Body{{"token", token}, {"confirm", true}})), stale);
}

// Follows a late entry from the preview to the stored records: the lifter, the registration it
// points to and its place in the group.
TEST(OperationsFrame, AnAddedLifterGetsTheFreeLotAndJoinsItsGroup) {
  Desk desk;
  operations_test::put_roster();
  desk.save();
  // No lot number is sent, so one has to be assigned. The body weight is text with a decimal
  // comma, which must be accepted, and the club is deliberately empty.
  const Body add = {{"action", "add"},
                    {"reason", "Jälki-ilmoittautuminen hyväksytty"},
                    {"eligibility_confirmed", true},
                    {"group_id", "g2"},
                    {"fields",
                     {{"first_name", "Onni"},
                      {"last_name", "Laine"},
                      {"gender", "male"},
                      {"birth_year", 1995},
                      {"body_weight", "82,4"},
                      {"category_id", "M_Miehet_83_PL"},
                      {"competition_mode", "classic_pl"},
                      {"club_name", ""},
                      {"squat_start", 160}}}};
  auto preview = desk.post("/api/operations/preview", add);
  ASSERT_EQ(preview.status, 200) << preview.body;
  const Json changes = body_of(preview)["changes"];
  EXPECT_EQ(changes[0]["section"], "competitors");
  // A new lifter is shown as one change of the whole record and not as one line for each field.
  EXPECT_EQ(changes[0]["field"], "*");
  auto done = desk.post("/api/operations/apply", Body{{"token", body_of(preview)["token"]}, {"confirm", true}});
  ASSERT_EQ(done.status, 200) << done.body;
  desk.with_state([](core::State& s) {
    // An ASSERT leaves just this lambda, which is enough here: the line below relies on the added
    // lifter being in the map.
    ASSERT_EQ(s.COMPETITORS.size(), 4u);
    // The id was made by the server and is not known here, so the lifter is taken from the end of
    // the map.
    const core::Competitor& added = std::prev(s.COMPETITORS.end())->second;
    EXPECT_EQ(added.lot_no, 3);
    // The empty club is stored as sent; no default takes its place.
    EXPECT_EQ(added.club_name, "");
    // The link must lead to a registration that exists, not just hold some id.
    EXPECT_TRUE(s.REGISTRATIONS.count(*added.registration_id));
    EXPECT_EQ(s.GROUPS.at("g2").competitors, std::vector<std::string>{added.id});
  });
}

// A checkpoint is left only when several things come together, so the first three requests each
// lack one of them, and the count must not move until the fourth.
TEST(OperationsFrame, SensitiveRequestsThatChangeTheCompetitionLeaveACheckpoint) {
  auto change_name = [](web::Request&) {
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().COMPETITION_INFO["name"] = "Muutettu";
    core::save_state();
    return web::Response::json(Json{{"ok", true}});
  };
  Desk desk([&](web::App& app) {
    // The same change is offered under two paths, one outside and one inside the operations
    // routes, beside a route that changes nothing.
    app.route("POST", "/api/test/import_change", web::unguarded("a test's route", change_name));
    app.route("POST", "/api/test/import_nothing", web::unguarded("a test's route", [](web::Request&) { return web::Response::json(Json::object()); }));
    app.route("POST", "/api/operations/test_import", web::unguarded("a test's route", change_name));
  });
  operations_test::put_roster();
  desk.save();
  const std::size_t before = checkpoints_of_active_file().size();

  // The change is real, but the login has the weigh-in role, and no checkpoint is made.
  auto weighin = desk.login("punnitsija", "weighin");
  ASSERT_EQ(weighin->post_json("/api/test/import_change", Body::object()).status, 200);
  // Sets the name back, so that the same handler makes a real change again the next time it is
  // called.
  desk.with_state([](core::State& s) { s.COMPETITION_INFO["name"] = "Testikisat"; });
  desk.save();
  ASSERT_EQ(desk.post("/api/test/import_nothing", Body::object()).status, 200);
  // Requests under /api/operations are left out of this mechanism, even when they change the
  // competition.
  ASSERT_EQ(desk.post("/api/operations/test_import", Body::object()).status, 200);
  desk.with_state([](core::State& s) { s.COMPETITION_INFO["name"] = "Testikisat"; });
  desk.save();
  // None of the three requests above has left a checkpoint.
  EXPECT_EQ(checkpoints_of_active_file().size(), before);

  ASSERT_EQ(desk.post("/api/test/import_change", Body::object()).status, 200);
  Json newest = checkpoints_of_active_file().at(0);
  EXPECT_EQ(newest["reason"], "Ennen toimintoa /api/test/import_change");
  EXPECT_EQ(newest["actor"], "desk");
  const Json stored = core::Checkpoints(core::checkpoint_db_file())
                          .get(newest["id"], core::get_state_file().filename().string());
  // The old name is in it, so the checkpoint holds the state before the request although it is
  // known only afterwards that the request changed something.
  EXPECT_EQ(stored["state"]["competition_info"]["name"], "Testikisat");

  auto admin = desk.login("paakayttaja", "admin");
  // The same rule on a real route, with another user, to show that the actor follows the login.
  auto deleted = admin->post_json("/api/competitors/delete_many", Body{{"competitor_ids", {"c3"}}});
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  newest = checkpoints_of_active_file().at(0);
  EXPECT_EQ(newest["reason"], "Ennen toimintoa /api/competitors/delete_many");
  EXPECT_EQ(newest["actor"], "paakayttaja");
}

// The guard is called directly, with handlers that throw, to see which exceptions become a 400 for
// the user and which are passed on.
TEST(OperationsFrame, TheGuardAnswersRefusalsAndLogsTypeFaults) {
  Desk desk;
  // Comes after the desk, since the pointer to the current engine is dereferenced here.
  ops::Operations operations(*core::current_engine());
  web::Request request;
  request.method = "POST";
  request.path = "/api/operations/x";
  auto status_and_error = [&](web::Handler handler) -> std::pair<int, std::string> {
    try {
      // guarded() gives back a new handler, which is called at once with the request built by hand
      // above.
      operations.guarded(std::move(handler))(request);
      return {200, ""};
    } catch (const web::DomainError& e) {
      return {e.status(), e.message()};
    }
  };
  // The text of the exception is meant for the user and goes out unchanged; the same holds for the
  // checkpoint fault in the next case.
  EXPECT_EQ(status_and_error([](web::Request&) -> web::Response { throw ops::InvalidOperation("Ei käy."); }),
            (std::pair<int, std::string>{400, "Ei käy."}));
  EXPECT_EQ(status_and_error([](web::Request&) -> web::Response {
              throw core::CheckpointInputError(std::string(core::CHECKPOINT_NOT_FOUND_MESSAGE));
            }),
            (std::pair<int, std::string>{400, std::string(core::CHECKPOINT_NOT_FOUND_MESSAGE)}));
  // Reading a number as a string throws the JSON library's type fault, and at() on a missing key
  // throws its out-of-range fault. Both count as bad input and get one general message, without
  // the library's text.
  EXPECT_EQ(status_and_error([](web::Request&) -> web::Response {
              Json number = 5;
              return web::Response::text(number.get<std::string>());
            }),
            (std::pair<int, std::string>{400, "Pyynnön tiedot ovat virheelliset."}));
  EXPECT_EQ(status_and_error([](web::Request&) -> web::Response {
              Json empty = Json::object();
              return web::Response::text(empty.at("missing").dump());
            }),
            (std::pair<int, std::string>{400, "Pyynnön tiedot ovat virheelliset."}));
  // Since the user sees just the general message, the log has to name the actual fault, or a
  // mistake in a handler would look like nothing more than bad input.
  const std::string log = core_test::read_file(core::runtime_error_log_path());
  EXPECT_NE(log.find("type_error"), std::string::npos) << log;
  EXPECT_NE(log.find("out_of_range"), std::string::npos) << log;
  // Anything else is the server's to answer.
  EXPECT_THROW(operations.guarded([](web::Request&) -> web::Response { throw std::runtime_error("disk"); })(request),
               std::runtime_error);
}

}  // namespace preparation_operations_frame_test
