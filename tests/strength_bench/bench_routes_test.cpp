// The strength-bench routes over HTTP: guards and their answers, a max
// competition run through the command route, the downloads, the pushes and a
// restart.
#include <gtest/gtest.h>

#include <string>

#include "strength_bench/bench_server_fixture.hpp"
#include "util/crypto.hpp"
#include "web/session.hpp"

namespace bench_test {
namespace strength_bench_bench_routes_test {

// The base fixture asks for the options each time it starts the server, so the setting below also
// holds after restart().
class BenchRoutesTest : public BenchServerTest {
 protected:
  core_test::InProcessServer::Options options() override {
    core_test::InProcessServer::Options options;
    // Allows this origin for Socket.IO, so that the later refusal of the same origin shows the
    // write route does not go by this list.
    options.env = {{"RAKTO_SOCKETIO_CORS_ALLOWED_ORIGINS", "https://muu.example"}};
    return options;
  }
};

// Each refused write differs from a valid one in one respect, and the same create body is accepted
// at the end, which shows that the body was never the cause.
TEST_F(BenchRoutesTest, GuardsAnswerEveryRefusalUncached) {
  // An empty role makes the helper send no cookie at all.
  const ClientResponse open = get("/api/strength_bench/public", "");
  ASSERT_EQ(open.status, 200);
  expect_private_headers(open);
  Json body = Json::parse(open.body);
  EXPECT_TRUE(body.at("server_time_ms").is_number_integer());
  // The clock value changes from run to run, so it is checked for type and removed before the
  // exact text comparison.
  body.erase("server_time_ms");
  EXPECT_EQ(body.dump(), R"({"revision":0,"active_id":null,"competition":null,"sport":null})");

  const ClientResponse anonymous = get("/api/strength_bench", "");
  EXPECT_EQ(anonymous.status, 401);
  expect_private_headers(anonymous);
  // This login is valid but its role is not enough, hence 403 where the request without a login
  // got 401.
  for (const char* target : {"/api/strength_bench", "/api/strength_bench/export.csv", "/api/strength_bench/checkpoint.json"}) {
    const ClientResponse weighin = get(target, "weighin");
    EXPECT_EQ(weighin.status, 403) << target;
    EXPECT_EQ(body_text(weighin), R"({"error":"Insufficient privileges"})") << target;
    expect_private_headers(weighin);
  }

  // Fetches the write token that write_headers() sends. Without it the later posts would carry an
  // empty token and fail on that alone.
  load();
  // Revision 0 and a null selection match the empty workspace. This stays true through the test as
  // long as no refused write changes it.
  const std::string create =
      Json{{"command", "create"}, {"revision", 0}, {"competition_id", nullptr},
           {"payload", {{"name", "Kisa"}, {"date", "2026-05-16"}, {"discipline", "max"}, {"pilot_acknowledged", true}}}}
          .dump();
  const ClientResponse no_token = post(create, {{"Cookie", cookie("secretary")}, {"Content-Type", "application/json"}});
  EXPECT_EQ(no_token.status, 403);
  EXPECT_EQ(body_text(no_token), R"({"error":"Reload the control panel before writing.","code":"csrf"})");
  expect_private_headers(no_token);

  // The token is the HMAC of the compact ASCII list [label, nonce, user, role].
  const std::string key = server_->runtime().app().session_codec()->signing_key();
  // User and role are both "secretary" because the cookie helper fills both from the role. The
  // list is hashed as text, so a space or another order would give a different token.
  EXPECT_EQ(token_, util::hmac_sha256_hex(key, R"(["rakto-bench-write-v1.0","nonce-of-this-login","secretary","secretary"])"));
  // Another login (another nonce) makes the old token useless.
  HeaderList other_login = write_headers();
  // Headers are replaced by position: write_headers() puts the cookie at 0, the content type at 1
  // and the token at 2. Reordering them there would break these cases.
  other_login[0].second = cookie("secretary", "nonce-of-the-next-login");
  EXPECT_EQ(post(create, other_login).status, 403);
  HeaderList no_nonce = write_headers();
  // With an empty nonce the helper leaves the field out of the session. The answer is then
  // csrf_session rather than csrf, so a client can tell an old login from a bad token.
  no_nonce[0].second = cookie("secretary", "");
  const ClientResponse stale_session = post(create, no_nonce);
  EXPECT_EQ(stale_session.status, 403);
  EXPECT_EQ(Json::parse(stale_session.body).at("code"), "csrf_session");

  HeaderList foreign = write_headers();
  foreign.emplace_back("Origin", "https://muu.example");
  const ClientResponse cross = post(create, foreign);
  EXPECT_EQ(cross.status, 403);
  EXPECT_EQ(body_text(cross), R"({"error":"Kirjaaminen toiselta verkkosivustolta ei ole sallittu."})");

  HeaderList plain = write_headers();
  plain[1].second = "text/plain";
  const ClientResponse wrong_type = post(create, plain);
  EXPECT_EQ(wrong_type.status, 415);
  EXPECT_EQ(body_text(wrong_type), R"({"error":"JSON content type required.","code":"invalid_json"})");

  // Written as raw text because a Json object cannot hold the same key twice. The nested case
  // shows that the check reaches below the top level.
  const ClientResponse duplicate = post(R"({"command":"create","command":"select","revision":0,"competition_id":null,"payload":{}})", write_headers());
  EXPECT_EQ(duplicate.status, 400);
  EXPECT_EQ(body_text(duplicate), R"({"error":"Duplicate JSON field.","code":"invalid_json"})");
  const ClientResponse nested = post(R"({"command":"create","revision":0,"competition_id":null,"payload":{"a":{"b":1,"b":2}}})", write_headers());
  EXPECT_EQ(Json::parse(nested.body).at("error"), "Duplicate JSON field.");
  EXPECT_EQ(Json::parse(post("{\"command\":", write_headers()).body).at("error"), "Invalid JSON.");

  // 16,385 bytes in chunks, without a declared length.
  const std::string big(16385, ' ');
  std::string raw = "POST /api/strength_bench HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n";
  // Sends the valid cookie, type and token, so that size is the one thing left to refuse.
  for (const auto& [name, value] : write_headers()) raw += name + ": " + value + "\r\n";
  char size[16];
  std::snprintf(size, sizeof size, "%zx", big.size());
  raw += "\r\n" + std::string(size) + "\r\n" + big + "\r\n0\r\n\r\n";
  web::testing::RawConnection connection("127.0.0.1", server_->port());
  connection.send(raw);
  // The error object is flat, so its first closing brace ends the body and the headers have
  // arrived by then.
  const std::string answer = connection.read_until("}");
  EXPECT_NE(answer.find("HTTP/1.1 413"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"({"error":"Request is too large.","code":"too_large"})"), std::string::npos) << answer;
  EXPECT_NE(answer.find("no-store"), std::string::npos);

  // Nothing of the refused writes reached the document or the clients.
  EXPECT_EQ(Json::parse(get("/api/strength_bench/public", "").body).at("revision"), 0);
  EXPECT_TRUE(pushes().empty());
  HeaderList own = write_headers();
  // The port is known only once the server runs, so the server's own origin is built here. It
  // shows that an Origin header as such is no ground for refusal.
  own.emplace_back("Origin", "http://127.0.0.1:" + std::to_string(server_->port()));
  EXPECT_EQ(post(create, own).status, 200);
}

// Runs two lifters through one attempt each, with refusals in between, then checks pushes,
// downloads and a restart against that state. The later counts and rows depend on the exact
// commands sent here.
TEST_F(BenchRoutesTest, MaxCompetitionThroughTheCommandRoute) {
  load();
  const ClientResponse no_selection = get("/api/strength_bench/checkpoint.json");
  EXPECT_EQ(no_selection.status, 400);
  EXPECT_EQ(body_text(no_selection), R"({"error":"Select a competition first.","code":"invalid"})");
  // Unlike the checkpoint, the CSV needs no selection and comes back as the header row alone. The
  // 3 stands for the byte order mark, and sizes are in bytes, so each "ä" counts as two.
  const ClientResponse empty_csv = get("/api/strength_bench/export.csv");
  EXPECT_EQ(empty_csv.body.size(), 3 + std::string("ohjelmisto,kilpailu,päivämäärä,laji,vaihe,sukupuoli,ikäluokka,painoluokka,sija,nimi,seura,punnituspaino_kg,tulos,tila,paikkakunta\r\n").size());

  const Json create{{"name", "Pelvostra Cup"}, {"date", "2026-05-16"}, {"discipline", "max"}, {"pilot_acknowledged", true}};
  Json twice_max = create;
  twice_max["parts"] = {"max", "max"};
  EXPECT_EQ(refused("create", twice_max), "Choose maximum then repetitions, or repetitions then maximum.");
  ok("create", create);
  // Kept as a copy, because view_ is replaced after each accepted command.
  const std::string competition = view_.at("active_id").get<std::string>();
  const auto athlete = [](const std::string& name, int lot, const std::string& bodyweight, const std::string& club) {
    return Json{{"name", name}, {"gender", "M"}, {"birth_year", 1980}, {"bodyweight", bodyweight},
                {"age_class", "open"}, {"lot", lot}, {"opener", "100"}, {"club", club}};
  };
  ok("athlete_add", athlete("Eka Nostaja", 1, "80", "Seura"));
  // Lot 1 is already Eka's. The refusal leaves the revision alone, so the next line can go on from
  // the same view.
  EXPECT_EQ(refused("athlete_add", athlete("Toka Nostaja", 1, "125", "=SUM(A1)")), "Drawn lot is already assigned.");
  ok("athlete_add", athlete("Toka Nostaja", 2, "125", "=SUM(A1)"));
  ok("ready", {{"confirm", true}});
  ok("start", {{"confirm", true}});
  // Starting has already called the first attempt, so no call_next is needed before the verdict.
  Json call = view_.at("competition").at("active");
  ok("confirm_attempt", {{"call_id", call.at("call_id")}, {"confirm", true}, {"referee", "Tuomari"}, {"verdict", "good"}});
  // A reference into view_, good until the next accepted command replaces it. The refusal below
  // leaves view_ as it is, but eka must not be used after the call_next that follows.
  const Json& eka = view_.at("competition").at("athletes").at(0);
  // A good 100 has set the second attempt to 102.5, which is the smallest allowed increase of 2.5.
  EXPECT_EQ(eka.at("attempts").at(1).at("load"), "102.5");
  // Declaring 100 again after a good 100 is no increase, so it is refused.
  EXPECT_EQ(refused("declare", {{"athlete_id", eka.at("id")}, {"attempt", 2}, {"load", "100"}}),
            "Pilot policy: do not lower a prior attempt; increase after success by at least 2.5 kg.");
  ok("call_next", Json::object());
  call = view_.at("competition").at("active");
  ok("clock_start", {{"call_id", call.at("call_id")}});
  // A verdict is held back while the clock runs; the same verdict passes further down once the
  // clock has been stopped.
  EXPECT_EQ(refused("confirm_attempt", {{"call_id", call.at("call_id")}, {"confirm", true}, {"referee", "T"}, {"verdict", "good"}}),
            "Stop the clock explicitly before confirming.");

  // Built by hand because command() sends the latest revision. One revision behind is enough for a
  // 409, even though stopping the clock is otherwise valid here.
  const Json envelope{{"command", "clock_stop"}, {"revision", view_.at("revision").get<int>() - 1},
                      {"competition_id", competition}, {"payload", {{"call_id", call.at("call_id")}}}};
  const ClientResponse stale = post(envelope.dump(), write_headers());
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(body_text(stale), R"({"error":"Workspace or selection changed. Reload and review.","code":"stale_revision"})");
  EXPECT_EQ(refused("complete", {{"confirm", true}}), "Unfinished attempts remain.");
  ok("clock_stop", {{"call_id", call.at("call_id")}});
  ok("confirm_attempt", {{"call_id", call.at("call_id")}, {"confirm", true}, {"referee", "T"}, {"verdict", "good"}});

  // One push per applied command, none for a refusal.
  const auto sent = pushes();
  // Ten accepted commands: create, two athlete_add, ready, start, two confirm_attempt, call_next,
  // clock_start and clock_stop. The six refusals add nothing.
  ASSERT_EQ(sent.size(), 10u);
  EXPECT_EQ(sent.back().payload, (Json{{"revision", view_.at("revision")}, {"competition_id", competition}}));

  const ClientResponse csv = get("/api/strength_bench/export.csv");
  EXPECT_EQ(csv.status, 200);
  expect_private_headers(csv);
  EXPECT_EQ(csv.header("Content-Type").value_or(""), "text/csv; charset=utf-8");
  EXPECT_EQ(csv.header("Content-Disposition").value_or(""), "attachment; filename=\"pelvostra-tulokset.csv\"");
  EXPECT_EQ(csv.body.substr(0, 3), "\xEF\xBB\xBF");
  const std::string lines = csv.body.substr(3);
  EXPECT_EQ(lines.substr(0, lines.find("\r\n")),
            "ohjelmisto,kilpailu,päivämäärä,laji,vaihe,sukupuoli,ikäluokka,painoluokka,sija,nimi,seura,"
            "punnituspaino_kg,tulos,tila,paikkakunta");
  // Fields that begin with + or = get a leading apostrophe, so a spreadsheet reads them as text
  // and not as a formula. At 125 kg Toka is in +120 and Eka at 80 kg in 83, so both are placed
  // first.
  EXPECT_NE(lines.find("\r\nEI SERTIFIOITU,Pelvostra Cup,2026-05-16,maksimipelvostra,käynnissä,M,avoin,'+120,1,Toka Nostaja,'=SUM(A1),125,100,tulos,\r\n"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find(",83,1,Eka Nostaja,Seura,80,100,tulos,\r\n"), std::string::npos) << lines;

  const ClientResponse checkpoint = get("/api/strength_bench/checkpoint.json");
  EXPECT_EQ(checkpoint.status, 200);
  EXPECT_EQ(checkpoint.header("Content-Disposition").value_or(""), "attachment; filename=\"rakto-bench-checkpoint.json\"");
  // rfind with position 0 tests for a prefix. The prefix stops before the revision number, and the
  // spaces after colons and commas are part of the expected text.
  EXPECT_EQ(checkpoint.body.rfind(R"({"format": "rakto-strength-bench-checkpoint", "schema": 1, "workspace_revision": )", 0), 0u);
  EXPECT_EQ(Json::parse(checkpoint.body).at("competitions").at(0).at("id"), competition);

  // A restart reads the same document.
  const Json before = Json::parse(get("/api/strength_bench/public", "").body);
  // Stopping clears the core state but keeps the data folder, so what is read back has to come
  // from disk.
  restart();
  const Json after = load();
  EXPECT_EQ(after.at("revision"), before.at("revision"));
  EXPECT_EQ(after.at("competition").at("athletes").size(), 2u);
  // A write after the restart shows that the reloaded revision and token are usable, not just
  // readable.
  ok("call_next", Json::object());
}

// Takes an event from its first part to its second, then repeats a top pause request to tell a
// replay from a new request and from a reused ID.
TEST_F(BenchRoutesTest, EventPartsAndTopPauseReplays) {
  load();
  ok("create", {{"name", "Tapahtuma"}, {"date", "2026-05-16"}, {"discipline", "max"}, {"pilot_acknowledged", true},
                {"parts", {"max", "reps"}}});
  const std::string first = view_.at("active_id").get<std::string>();
  const std::string second = view_.at("event").at("parts").at(1).at("id").get<std::string>();
  // The second part cannot be opened by selecting it; next_part has to open it first, after which
  // select works in both directions.
  EXPECT_EQ(refused("select", {{"target_id", second}}), "Use the confirmed part transition before opening the second part.");
  ok("athlete_add", {{"name", "Eka Nostaja"}, {"gender", "M"}, {"birth_year", 1980}, {"bodyweight", "90"},
                     {"age_class", "open"}, {"lot", 1}, {"opener", "100"}});
  ok("ready", {{"confirm", true}});
  ok("start", {{"confirm", true}});
  // One lifter has three attempts. The first is called by start, and later ones need call_next.
  // Judging all three is what lets complete through, which was refused in the previous test with
  // attempts left.
  for (int i = 0; i < 3; ++i) {
    if (view_.at("competition").at("active").is_null()) ok("call_next", Json::object());
    ok("confirm_attempt", {{"call_id", view_.at("competition").at("active").at("call_id")}, {"confirm", true},
                           {"referee", "T"}, {"verdict", "pass"}, {"reason", "Luopui"}});
  }
  ok("complete", {{"confirm", true}});
  const std::string athlete_id = view_.at("competition").at("athletes").at(0).at("id").get<std::string>();
  // The extra braces make a list holding one object, not a bare object.
  ok("next_part", {{"confirm", true}, {"athletes", {{{"athlete_id", athlete_id}}}}});
  EXPECT_EQ(view_.at("active_id"), second);
  // The first part can still be selected and viewed, but changes to it are refused.
  ok("select", {{"target_id", first}});
  EXPECT_EQ(refused("organizer_update", {{"organizer", "Seura"}}), "Earlier event parts are read-only.");
  ok("select", {{"target_id", second}});
  ok("ready", {{"confirm", true}});
  ok("start", {{"confirm", true}});

  // Copied, since the same call ID is needed after view_ has moved on.
  const Json call_id = view_.at("competition").at("active").at("call_id");
  const Json start{{"call_id", call_id}, {"request_id", "judge-request-000001"}};
  ok("top_pause_start", start);
  const Json applied = view_;
  // A new request ID makes this a second start, which the running pause refuses with clock_state.
  const ClientResponse again = command("top_pause_start", {{"call_id", call_id}, {"request_id", "judge-request-000002"}});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(Json::parse(again.body).at("code"), "clock_state");
  EXPECT_EQ(Json::parse(again.body).at("error"), "Reset/resume the upper pause before starting again.");

  // The same request sent again against the revision it was made for.
  recorder_->clear();
  // Repeats the first request exactly, with the revision from before it was applied. That revision
  // is now stale, yet the known request ID gets 200 and the revision does not move.
  const Json replay{{"command", "top_pause_start"}, {"revision", applied.at("revision").get<int>() - 1},
                    {"competition_id", second}, {"payload", start}};
  const ClientResponse replayed = post(replay.dump(), write_headers());
  EXPECT_EQ(replayed.status, 200) << replayed.body;
  EXPECT_EQ(Json::parse(replayed.body).at("revision"), applied.at("revision"));
  EXPECT_EQ(pushes().size(), 1u);  // a replay is announced too
  Json changed = replay;
  // Same request ID but another payload. The answer is idempotency_conflict and not
  // stale_revision, so the ID is compared before the revision.
  changed["payload"]["reason"] = "toinen";
  const ClientResponse conflict = post(changed.dump(), write_headers());
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(body_text(conflict), R"({"error":"Request ID was already used for a different command.","code":"idempotency_conflict"})");
}

TEST_F(BenchRoutesTest, StorageFailuresAnswer503AndKeepTheFile) {
  const auto file = server_->data() / "strength-bench" / "workspace.json";
  // This is well-formed JSON, so the refusal comes from checking the content and not from a parse
  // error.
  const std::string invalid = R"({"schema":1,"revision":5,"active_id":null,"competitions":{},"audit":[{},{},{},{}]})";
  core_test::write_file(file, invalid);
  for (const char* target : {"/api/strength_bench/public", "/api/strength_bench"}) {
    const ClientResponse answer = get(target);
    EXPECT_EQ(answer.status, 503) << target;
    expect_private_headers(answer);
    EXPECT_EQ(Json::parse(answer.body),
              (Json{{"error", "Kilpailutiedosto on virheellinen. Säilytä tiedosto ja palauta tarkistettu varmuuskopio. "
                              "Tietoja ei nollattu."},
                    {"code", "storage_invalid"}}));
  }
  // The file must keep its exact bytes: neither read may reset it or write it anew.
  EXPECT_EQ(core_test::read_file(file), invalid);

  // The file has to go first, as a folder cannot be created under a name that a file holds.
  std::filesystem::remove(file);
  std::filesystem::create_directories(file);  // a folder where the file should be: unreadable
  const ClientResponse broken = get("/api/strength_bench/public", "");
  EXPECT_EQ(broken.status, 503);
  // Storage that cannot be read gets its own code, apart from storage_invalid for a file that was
  // read but did not pass.
  EXPECT_EQ(Json::parse(broken.body).at("code"), "storage_error");
  EXPECT_EQ(Json::parse(broken.body).at("error"), "Kilpailun tallennustila ei ole käytettävissä. Tallennusta ei vahvistettu.");
}

}  // namespace strength_bench_bench_routes_test
}  // namespace bench_test
