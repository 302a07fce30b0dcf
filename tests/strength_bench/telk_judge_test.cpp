// Judge phones over HTTP: staff invite a phone for the call on the platform,
// the phone claims it and drives the top pause, staff list and revoke. The
// server is reached as over HTTPS through the forwarded scheme a local proxy
// may set; the clock is the test's.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "strength_bench/bench_fixture.hpp"
#include "strength_bench/bench_server_fixture.hpp"
#include "strength_bench/telk_judge.hpp"
#include "support/bounded_wait.hpp"
#include "util/crypto.hpp"
#include "util/time.hpp"

namespace bench_test {
namespace strength_bench_telk_judge_test {

const std::string kJudge = "/api/strength_bench/judge";
// Both proofs have the accepted form of 64 lower-case hex digits. Two different proofs stand for
// two different phones.
const std::string kProof(64, 'a');
const std::string kOtherProof(64, 'b');

// Staff requests carry a session cookie and a write token, phone requests carry at most an
// Authorization header. Both kinds are built from view_, the panel state last loaded. A judge
// request that changes the document makes view_ outdated, so a test has to call load() before it
// sends the next command.
class TelkJudgeTest : public BenchServerTest {
 protected:
  // The clock is installed before the server starts and removed after it has stopped, so the
  // server runs on the test's time for its whole life.
  void SetUp() override {
    util::set_clock(clock_);
    BenchServerTest::SetUp();
  }
  void TearDown() override {
    BenchServerTest::TearDown();
    util::set_clock(nullptr);
  }

  // In the same unit as the document's time stamps. Time moves only when a test advances the
  // clock, so expiry times can be compared exactly and not within a tolerance.
  std::int64_t now_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now().time_since_epoch()).count();
  }

  // A live `reps` competition of two men with the first one called.
  void live_reps() {
    load();
    ok("create", {{"name", "Toistocup"}, {"date", "2026-05-16"}, {"discipline", "reps"}, {"pilot_acknowledged", true}});
    // Two athletes are needed so that next_call() still has someone to call after the first set
    // has been passed.
    for (int lot : {1, 2}) {
      ok("athlete_add", {{"name", "Nostaja " + std::to_string(lot)}, {"gender", "M"}, {"birth_year", 1980},
                         {"bodyweight", lot == 1 ? "80" : "90"}, {"age_class", "open"}, {"lot", lot}});
    }
    ok("ready", {{"confirm", true}});
    // Starting already calls the first set, so call_id() can be used without a call_next.
    ok("start", {{"confirm", true}});
  }
  std::string competition_id() { return view_.at("active_id").get<std::string>(); }
  // Valid only while a set is called. Between confirm_attempt and call_next there is no active
  // call, and the lookup throws.
  Json call_id() { return view_.at("competition").at("active").at("call_id"); }
  // Passes the called set and calls the next one.
  void next_call() {
    // The order matters: the called set has to be decided before another can be called. Tests that
    // need a live competition without a call send this first command alone.
    ok("confirm_attempt", {{"call_id", call_id()}, {"confirm", true}, {"referee", "T"}, {"verdict", "pass"},
                           {"reason", "Luopui"}});
    ok("call_next", Json::object());
  }

  // The write token of a login in `role`.
  std::string token_of(const std::string& role) {
    // Each login has its own write token, which the panel's answer hands out to that role.
    return Json::parse(get("/api/strength_bench", role).body).at("csrf_token").get<std::string>();
  }

  // Other roles fetch their own token first, so that a refusal is due to the role and not to a
  // missing token. With https false the forwarded scheme is left out and the rest of the request
  // stays the same.
  ClientResponse staff_post(const std::string& path, const Json& body, const std::string& role = "secretary",
                            bool https = true) {
    HeaderList headers{{"Cookie", cookie(role)}, {"Content-Type", "application/json"},
                       {"X-Strength-Bench-CSRF", role == "secretary" ? token_ : token_of(role)}};
    if (https) headers.emplace_back("X-Forwarded-Proto", "https");
    web::testing::Client client("127.0.0.1", server_->port());
    return client.request("POST", kJudge + path, body.dump(), headers);
  }
  ClientResponse staff_get(const std::string& path, const std::string& role = "secretary") {
    web::testing::Client client("127.0.0.1", server_->port());
    return client.get(kJudge + path, {{"Cookie", cookie(role)}, {"X-Forwarded-Proto", "https"}});
  }
  // A phone has neither cookie nor write token. An empty authorization sends no such header at
  // all, which is how a claim is made.
  ClientResponse phone_post(const std::string& path, const Json& body, const std::string& authorization = "") {
    HeaderList headers{{"Content-Type", "application/json"}};
    if (!authorization.empty()) headers.emplace_back("Authorization", authorization);
    web::testing::Client client("127.0.0.1", server_->port());
    return client.request("POST", kJudge + path, body.dump(), headers);
  }
  ClientResponse phone_get(const std::string& path, const std::string& authorization) {
    web::testing::Client client("127.0.0.1", server_->port());
    return client.get(kJudge + path, {{"Authorization", authorization}});
  }

  Json revision_body() { return Json{{"revision", view_.at("revision")}, {"competition_id", view_.at("active_id")}}; }
  // A new invitation for the current call; the panel reloads after it.
  Json invite() {
    // The invitation itself raises the revision by one. Without the load() below, the next
    // revision_body() would be refused as stale.
    const ClientResponse answer = staff_post("/invitations", revision_body());
    // EXPECT is used since ASSERT works only in functions returning void. After a failure the body
    // is still parsed, so the log shows the answer first.
    EXPECT_EQ(answer.status, 201) << answer.body;
    load();
    return Json::parse(answer.body);
  }
  // The answer has no field for the bare token, so it is cut out of the link. It must be 64
  // lower-case hex digits with a further parameter behind it; if nothing matches, the result is an
  // empty string and the test has already been marked failed.
  static std::string invite_token(const Json& invitation) {
    std::smatch found;
    const std::string link = invitation.at("deep_link").get<std::string>();
    EXPECT_TRUE(std::regex_search(link, found, std::regex("&invite=([0-9a-f]{64})&")));
    return found[1];
  }
  // Calling this twice with the default proof is the same phone asking again; passing kOtherProof
  // makes it a second phone.
  ClientResponse claim(const Json& invitation, const std::string& proof = kProof) {
    return phone_post("/claim", {{"invitation", invite_token(invitation)}, {"proof", proof}});
  }
  // The raw bytes of the file. Equal texts prove that the content did not change, but not that no
  // write took place.
  std::string stored_text() { return core_test::read_file(server_->data() / "strength-bench" / "workspace.json"); }
  static std::string error_of(const ClientResponse& answer) { return Json::parse(answer.body).value("error", ""); }

  std::shared_ptr<util::ManualClock> clock_ = std::make_shared<util::ManualClock>();
};

TEST_F(TelkJudgeTest, StaffRefusalsChangeNothing) {
  live_reps();
  // Taken once before the refusals and compared once after them, so a single check covers the
  // whole series.
  const std::string before = stored_text();
  // Drops the announcements of the set-up commands, so that pushes() holds only what follows.
  recorder_->clear();

  // The same request would be accepted with the forwarded scheme, so this answer is due to the
  // missing HTTPS alone.
  const ClientResponse plain = staff_post("/invitations", revision_body(), "secretary", false);
  EXPECT_EQ(plain.status, 503);
  EXPECT_EQ(body_text(plain),
            R"({"error":"Judge pairing requires the server's HTTPS origin.","code":"connection_config"})");
  expect_private_headers(plain);

  // The role is checked before the entry is looked up: invitation 0123 and device x do not exist,
  // and the answer is still "forbidden" and not "not found".
  const std::string forbidden = R"({"error":"Only admin/secretary may manage judge access.","code":"forbidden"})";
  EXPECT_EQ(body_text(staff_get("/registry", "executive")), forbidden);
  EXPECT_EQ(body_text(staff_get("/invitations/0123/qr.svg", "executive")), forbidden);
  EXPECT_EQ(body_text(staff_post("/invitations", revision_body(), "executive")), forbidden);
  Json revoke = revision_body();
  revoke["device_id"] = "x";
  EXPECT_EQ(body_text(staff_post("/revoke", revoke, "executive")), forbidden);
  EXPECT_EQ(staff_get("/registry", "weighin").status, 403);
  // Without a login the answer is 401; a login with the wrong role gets 403.
  EXPECT_EQ(web::testing::Client("127.0.0.1", server_->port()).get(kJudge + "/registry").status, 401);
  // The panel's write token guards the judge writes too.
  HeaderList no_token{{"Cookie", cookie("secretary")}, {"Content-Type", "application/json"}, {"X-Forwarded-Proto", "https"}};
  // Cookie, scheme and body are all in order here, and only the write token header is absent.
  EXPECT_EQ(web::testing::Client("127.0.0.1", server_->port())
                .request("POST", kJudge + "/invitations", revision_body().dump(), no_token)
                .status,
            403);

  Json stale = revision_body();
  // One below the current revision is what a panel would send that missed the last change.
  stale["revision"] = view_.at("revision").get<int>() - 1;
  const ClientResponse stale_answer = staff_post("/invitations", stale);
  EXPECT_EQ(stale_answer.status, 409);
  EXPECT_EQ(body_text(stale_answer), R"({"error":"Workspace changed. Reload before acting.","code":"stale_revision"})");
  // A number inside a string is not converted. The type is checked before the value is compared
  // with the document's revision.
  stale["revision"] = "3";
  EXPECT_EQ(error_of(staff_post("/invitations", stale)), "Revision must be an integer between 0 and 9007199254740991.");
  EXPECT_EQ(error_of(staff_post("/invitations", {{"revision", view_.at("revision")}})), "Missing command field(s).");
  EXPECT_EQ(stored_text(), before);
  EXPECT_TRUE(pushes().empty());

  // Confirmed without calling the next set, so the competition is live but has no active call to
  // invite a judge for.
  ok("confirm_attempt", {{"call_id", call_id()}, {"confirm", true}, {"referee", "T"}, {"verdict", "pass"}, {"reason", "Luopui"}});
  const std::string without_call = stored_text();
  const ClientResponse no_call = staff_post("/invitations", revision_body());
  EXPECT_EQ(no_call.status, 409);
  EXPECT_EQ(body_text(no_call), R"({"error":"No active repetition call.","code":"context_changed"})");
  EXPECT_EQ(stored_text(), without_call);
  EXPECT_EQ(pushes().size(), 1u);  // the staff command's own
}

TEST_F(TelkJudgeTest, InvitationAnswerQrCodeAndTheOpenLimit) {
  live_reps();
  // Read before the invitation, as the answer and the announcement must both name this revision
  // plus one.
  const std::int64_t revision = view_.at("revision").get<std::int64_t>();
  recorder_->clear();
  const ClientResponse created = staff_post("/invitations", revision_body());
  ASSERT_EQ(created.status, 201) << created.body;
  expect_private_headers(created);
  const Json invitation = Json::parse(created.body);
  std::vector<std::string> keys;
  for (const auto& item : invitation.items()) keys.push_back(item.key());
  // The keys are collected in the order of the reply, so this fixes the order of the fields as
  // well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"revision", "competition_id", "invitation_id", "expires_at_ms", "connection",
                                            "deep_link", "qr_url"}));
  EXPECT_EQ(invitation.at("revision"), revision + 1);
  EXPECT_EQ(invitation.at("competition_id"), competition_id());
  const std::string id = invitation.at("invitation_id").get<std::string>();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}")));
  // An invitation lasts 300000 ms, which is 5 minutes, counted from the moment it is made.
  EXPECT_EQ(invitation.at("expires_at_ms"), now_ms() + 300000);
  const Json& connection = invitation.at("connection");
  const std::string backend = connection.at("backend_url").get<std::string>();
  // The test's own client speaks plain HTTP, so the https here comes from the forwarded scheme.
  EXPECT_EQ(backend.rfind("https://", 0), 0u) << backend;
  EXPECT_TRUE(connection.contains("relay_url"));
  EXPECT_EQ(connection.at("certificate_sha256"), "");
  EXPECT_EQ(invitation.at("qr_url"), kJudge + "/invitations/" + id + "/qr.svg");

  // The link carries the backend form-encoded and the token the server keys
  // by its signing key; the document keeps only the token's digest.
  std::string encoded;
  // Colon and slash are the characters of this origin that need encoding: "://" turns into
  // "%3A%2F%2F", and the colon before the port into "%3A".
  for (char c : backend) encoded += c == ':' ? "%3A" : c == '/' ? "%2F" : std::string(1, c);
  const std::string key = server_->runtime().app().session_codec()->signing_key();
  // The token is a keyed hash of a JSON array with a version label, the purpose and the
  // invitation's id. It can be computed again from the id whenever it is needed, for example for
  // the QR code, so it does not have to be stored. A space more in that text would give another
  // token.
  const std::string token = util::hmac_sha256_hex(key, R"(["rakto-telk-v1","invite",")" + id + R"("])");
  EXPECT_EQ(invitation.at("deep_link"), "rakto://telk-judge?backend=" + encoded + "&invite=" + token + "&cert_sha256=");
  const std::string stored = stored_text();
  EXPECT_EQ(stored.find(token), std::string::npos);
  // A claim can be checked against this digest, while the file alone does not reveal the token.
  EXPECT_NE(stored.find(util::sha256_hex(token)), std::string::npos);
  const Json audit = Json::parse(stored).at("audit").back();
  EXPECT_EQ(audit.at("command"), "judge_invite");
  EXPECT_EQ(audit.at("actor"), (Json{{"username", "secretary"}, {"role", "secretary"}}));
  // The audit names the invitation and its call by id and leaves out the token and the link.
  EXPECT_EQ(audit.at("payload"), (Json{{"invitation_id", id}, {"call_id", call_id()}}));
  EXPECT_EQ(audit.at("generated_id"), nullptr);
  const auto sent = pushes();
  ASSERT_EQ(sent.size(), 1u);
  // The announcement says that something changed and where, but carries nothing of the invitation
  // itself.
  EXPECT_EQ(sent[0].payload, (Json{{"revision", revision + 1}, {"competition_id", competition_id()}}));

  const ClientResponse qr = staff_get("/invitations/" + id + "/qr.svg");
  ASSERT_EQ(qr.status, 200) << qr.body;
  EXPECT_EQ(qr.header("Content-Type").value_or(""), "image/svg+xml");
  EXPECT_EQ(qr.header("Content-Security-Policy").value_or(""), "default-src 'none'; style-src 'unsafe-inline'");
  EXPECT_EQ(qr.header("Referrer-Policy").value_or(""), "no-referrer");
  expect_private_headers(qr);
  EXPECT_NE(qr.body.find("<path fill=\"#000\" d=\"M"), std::string::npos);
  EXPECT_EQ(staff_get("/invitations/ffff/qr.svg").status, 404);
  // Only the call the invitation was made for shows it.
  load();
  // The invitation has not expired at this point. It is refused because the call it was made for
  // is no longer the active one.
  next_call();
  EXPECT_EQ(body_text(staff_get("/invitations/" + id + "/qr.svg")),
            R"({"error":"Call changed.","code":"context_changed"})");

  // 20 open at once over every competition; used, revoked and expired ones
  // do not count.
  load();
  // The first invitation still counts as open although its call has passed, so these 17 bring the
  // number to 18.
  for (int i = 1; i < 18; ++i) invite();  // 18 open
  // This is the 19th open one, and claiming it brings the count back to 18.
  const Json used = invite();
  ASSERT_EQ(claim(used).status, 200);  // used: no longer open
  // The claim raised the revision without the panel knowing, so the view has to be loaded before
  // the next invitation.
  load();
  // Again the 19th, and revoking it returns the count to 18. The two invitations after that make
  // 19 and 20, and the one after them is refused.
  const Json revoked = invite();
  Json revoke = revision_body();
  revoke["invitation_id"] = revoked.at("invitation_id");
  ASSERT_EQ(staff_post("/revoke", revoke).status, 200);
  load();
  invite();
  invite();  // with 19 open the 20th is accepted
  const ClientResponse limit = staff_post("/invitations", revision_body());
  EXPECT_EQ(limit.status, 409);
  EXPECT_EQ(body_text(limit), R"({"error":"Too many open judge invitations.","code":"limit"})");
  // Advancing by exactly the lifetime is enough, so an invitation has expired at the very
  // millisecond named in expires_at_ms.
  clock_->advance(std::chrono::milliseconds(300000));  // all of them expire
  // The call has changed for this invitation as well, but expiry is looked at first: the answer is
  // now 404 where it was "Call changed" before.
  EXPECT_EQ(staff_get("/invitations/" + id + "/qr.svg").status, 404);
  EXPECT_EQ(body_text(claim(invitation)),
            R"({"error":"Judge invitation is invalid or expired.","code":"unauthorized"})");
  // Succeeds only because expired invitations have stopped counting towards the 20.
  invite();
}

TEST_F(TelkJudgeTest, ClaimMeClockAndReplay) {
  live_reps();
  const Json invitation = invite();
  // Input of the wrong form and a well-formed but unknown token get different messages. The 64
  // zeros further down have the right form and therefore reach the lookup.
  EXPECT_EQ(error_of(phone_post("/claim", {{"invitation", "x"}, {"proof", kProof}})), "Invalid judge invitation/proof.");
  // Hex digits in upper case are refused, so one proof cannot be written in two ways.
  EXPECT_EQ(phone_post("/claim", {{"invitation", invite_token(invitation)}, {"proof", std::string(64, 'A')}}).status,
            401);
  EXPECT_EQ(error_of(phone_post("/claim", {{"invitation", std::string(64, '0')}, {"proof", kProof}})),
            "Judge invitation is invalid or expired.");

  // The panel's body rules hold for the phone too.
  web::testing::Client raw("127.0.0.1", server_->port());
  EXPECT_EQ(raw.request("POST", kJudge + "/claim", "{}", {{"Content-Type", "text/plain"}}).status, 415);
  // A repeated field is refused while the body is read, before the invitation or the proof is
  // looked at.
  EXPECT_EQ(body_text(raw.request("POST", kJudge + "/claim", R"({"proof":"a","proof":"b"})",
                                  {{"Content-Type", "application/json"}})),
            R"({"error":"Duplicate JSON field.","code":"invalid_json"})");

  recorder_->clear();
  const ClientResponse claimed = claim(invitation);
  ASSERT_EQ(claimed.status, 200) << claimed.body;
  expect_private_headers(claimed);
  const Json device = Json::parse(claimed.body);
  std::vector<std::string> keys;
  for (const auto& item : device.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"revision", "competition_id", "server_time_ms", "device_id", "capabilities",
                                            "clock_commands", "competition", "token", "expires_at_ms"}));
  // A first claim is a change of the document like a staff command, so it raises the revision by
  // one.
  EXPECT_EQ(device.at("revision"), invitation.at("revision").get<int>() + 1);
  EXPECT_EQ(device.at("capabilities"), Json::array({"telk.top_pause"}));
  EXPECT_EQ(device.at("clock_commands"), Json::array({"top_pause_start", "top_pause_resume", "top_pause_reset"}));
  // The grant lasts 43200000 ms, which is 12 hours, counted from the claim and not from the
  // invitation.
  EXPECT_EQ(device.at("expires_at_ms"), now_ms() + 43200000);
  const Json& active = device.at("competition").at("active");
  EXPECT_EQ(active.at("call_id"), call_id());
  EXPECT_EQ(active.at("top_pause").at("status"), "ready");
  EXPECT_EQ(device.at("competition").at("phase"), "live");
  const std::string token = device.at("token").get<std::string>();
  const std::string device_id = device.at("device_id").get<std::string>();
  const std::string key = server_->runtime().app().session_codec()->signing_key();
  // The device token is derived from the invitation's id and the phone's proof. The same phone
  // gets the same token when it asks again, and another proof would lead to another token.
  EXPECT_EQ(token, util::hmac_sha256_hex(key, R"(["rakto-telk-v1","device",")" +
                                                  invitation.at("invitation_id").get<std::string>() + R"(",")" +
                                                  kProof + R"("])"));
  EXPECT_EQ(stored_text().find(token), std::string::npos);
  const Json claim_audit = Json::parse(stored_text()).at("audit").back();
  EXPECT_EQ(claim_audit.at("command"), "judge_claim");
  // A phone acts under its device id and has no username, which sets its audit entries apart from
  // those of staff.
  EXPECT_EQ(claim_audit.at("actor"), (Json{{"role", "telk_judge"}, {"device_id", device_id}}));

  // The same phone again: the same token, nothing written, still announced.
  const std::string after_claim = stored_text();
  // A phone that lost the first answer can simply repeat the claim. The count of two pushes below
  // is one for the claim and one for this repeat.
  const ClientResponse again = claim(invitation);
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(Json::parse(again.body).at("token"), token);
  EXPECT_EQ(Json::parse(again.body).at("device_id"), device_id);
  EXPECT_EQ(stored_text(), after_claim);
  EXPECT_EQ(pushes().size(), 2u);
  // An invitation belongs to the first proof that claimed it, even while it is still within its
  // five minutes.
  const ClientResponse other = claim(invitation, kOtherProof);
  EXPECT_EQ(other.status, 401);
  EXPECT_EQ(body_text(other), R"({"error":"Invitation was already claimed by another device.","code":"unauthorized"})");

  // The device's own authorization scheme only.
  EXPECT_EQ(body_text(phone_get("/me", "Bearer " + token)),
            R"({"error":"Separate judge authorization required.","code":"unauthorized"})");
  // One digit short, so the token is refused for its form. The 64 letters on the next line have
  // the right form but belong to no grant, hence the other message.
  EXPECT_EQ(error_of(phone_get("/me", "TelkJudge " + token.substr(1))), "Judge authorization required.");
  EXPECT_EQ(error_of(phone_get("/me", "TelkJudge " + std::string(64, 'c'))), "Judge authorization expired or revoked.");
  const ClientResponse me = phone_get("/me", "TelkJudge " + token);
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(Json::parse(me.body).at("device_id"), device_id);
  // The token is handed out by a claim only; the later answers have the same state without it.
  EXPECT_FALSE(Json::parse(me.body).contains("token"));

  load();
  const std::string auth = "TelkJudge " + token;
  // Revision and call are read from view_ each time the lambda runs, so a body built after a
  // load() fits the new state.
  const auto clock_body = [&](const std::string& command, const std::string& request_id, Json competition) {
    return Json{{"command", command}, {"revision", view_.at("revision")}, {"competition_id", competition},
                {"payload", {{"call_id", call_id()}, {"request_id", request_id}}}};
  };
  // Revision, competition and call are all current, so the command name alone decides. Passing a
  // set stays with staff.
  const ClientResponse not_granted = phone_post("/clock", clock_body("confirm_attempt", "phone-request-0001", competition_id()), auth);
  EXPECT_EQ(not_granted.status, 403);
  EXPECT_EQ(body_text(not_granted), R"({"error":"Only upper-pause clock commands are granted.","code":"forbidden"})");
  // A refused request does not use up its request_id: the same id is accepted for the real start
  // further down.
  const ClientResponse wrong = phone_post("/clock", clock_body("top_pause_start", "phone-request-0001", "00000000-0000-4000-8000-000000000000"), auth);
  EXPECT_EQ(wrong.status, 409);
  EXPECT_EQ(body_text(wrong), R"({"error":"Wrong competition.","code":"context_changed"})");
  EXPECT_EQ(phone_post("/clock", clock_body("top_pause_start", "phone-request-0001", competition_id()), "Bearer " + token).status, 401);

  recorder_->clear();
  // Kept as one object, so that the replay sends exactly the same body, including the revision
  // from before the start.
  const Json start = clock_body("top_pause_start", "phone-request-0001", competition_id());
  const ClientResponse started = phone_post("/clock", start, auth);
  ASSERT_EQ(started.status, 200) << started.body;
  const Json running = Json::parse(started.body);
  EXPECT_EQ(running.at("revision"), view_.at("revision").get<int>() + 1);
  EXPECT_EQ(running.at("competition").at("active").at("top_pause").at("status"), "running");
  // The pause ends 5000 ms after the start, taken from the server's clock; the phone sends no time
  // of its own.
  EXPECT_EQ(running.at("competition").at("active").at("top_pause").at("deadline_at_ms"), now_ms() + 5000);
  const Json clock_audit = Json::parse(stored_text()).at("audit").back();
  EXPECT_EQ(clock_audit.at("command"), "top_pause_start");
  EXPECT_EQ(clock_audit.at("actor"), (Json{{"role", "telk_judge"}, {"device_id", device_id}}));
  // A replay: the same answer's revision, nothing written, announced again.
  const std::string after_start = stored_text();
  // Its revision is now one behind, yet the known request_id makes it a replay and not a stale
  // command. The answer names the revision of the first start.
  const ClientResponse replayed = phone_post("/clock", start, auth);
  ASSERT_EQ(replayed.status, 200) << replayed.body;
  EXPECT_EQ(Json::parse(replayed.body).at("revision"), running.at("revision"));
  EXPECT_EQ(stored_text(), after_start);
  const auto sent = pushes();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].payload, (Json{{"revision", running.at("revision")}, {"competition_id", competition_id()}}));

  // The grant outlives its call: the next call's top pause too.
  load();
  // Moves on to the second athlete. The phone keeps its token and only has to name the new call.
  next_call();
  const ClientResponse next = phone_post("/clock", clock_body("top_pause_start", "phone-request-0002", competition_id()), auth);
  EXPECT_EQ(next.status, 200) << next.body;
  // but an invitation made for the previous call cannot be claimed any more.
  EXPECT_EQ(body_text(claim(invitation)),
            R"({"error":"Call changed; ask staff for a fresh invitation.","code":"context_changed"})");

  // After 12 hours the grant has ended.
  clock_->advance(std::chrono::hours(12));
  EXPECT_EQ(error_of(phone_get("/me", auth)), "Judge authorization expired or revoked.");
}

TEST_F(TelkJudgeTest, RevocationRegistryAndChangedContext) {
  live_reps();
  const Json first = invite();
  const Json claimed = Json::parse(claim(first).body);
  const std::string auth = "TelkJudge " + claimed.at("token").get<std::string>();
  // The claim changed the document, so a second invitation needs the new revision.
  load();
  const Json second = invite();
  const Json other_phone = Json::parse(claim(second, kOtherProof).body);
  load();

  // Exactly one of the two ids has to be given. Both together and neither of them get the same
  // message.
  Json both = revision_body();
  both["device_id"] = "a";
  both["invitation_id"] = "b";
  EXPECT_EQ(body_text(staff_post("/revoke", both)), R"({"error":"Choose one device or invitation.","code":"invalid"})");
  EXPECT_EQ(error_of(staff_post("/revoke", revision_body())), "Choose one device or invitation.");
  Json number = revision_body();
  number["device_id"] = 5;
  EXPECT_EQ(error_of(staff_post("/revoke", number)), "Invalid registry ID.");
  // The id has the right form but was not handed out, so the request passes the checks of the
  // input and fails at the lookup.
  Json unknown = revision_body();
  unknown["device_id"] = "0123456789abcdef0123456789abcdef";
  const ClientResponse missing = staff_post("/revoke", unknown);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(body_text(missing), R"({"error":"Registry entry not found.","code":"not_found"})");

  // The registry lists both grants without a digest.
  const ClientResponse listed = staff_get("/registry");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const Json registry = Json::parse(listed.body);
  EXPECT_EQ(registry.at("invitations").size(), 2u);
  EXPECT_EQ(registry.at("devices").size(), 2u);
  EXPECT_EQ(registry.at("csrf_token"), token_);
  EXPECT_EQ(registry.at("invitations").at(0).dump().find("hash"), std::string::npos);
  EXPECT_EQ(listed.body.find("_hash"), std::string::npos);
  // The whole object is compared, so an extra field such as a stored digest would fail the test
  // too.
  EXPECT_EQ(registry.at("devices").at(0),
            (Json{{"device_id", claimed.at("device_id")}, {"competition_id", competition_id()},
                  {"created_at_ms", now_ms()}, {"expires_at_ms", now_ms() + 43200000}, {"revoked", false}}));

  // Revoking the claimed invitation revokes its device.
  Json revoke = revision_body();
  // Built without another load(), which also shows that the refused revocations above left the
  // revision alone.
  revoke["invitation_id"] = first.at("invitation_id");
  recorder_->clear();
  const ClientResponse revoked = staff_post("/revoke", revoke);
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  const Json after = Json::parse(revoked.body);
  EXPECT_EQ(after.at("revision"), view_.at("revision").get<int>() + 1);
  EXPECT_EQ(after.at("csrf_token"), token_);
  // Only the invitation was named, but the device that came from it is revoked along with it.
  EXPECT_EQ(after.at("devices").at(0).at("revoked"), true);
  EXPECT_EQ(after.at("invitations").at(0).at("revoked"), true);
  EXPECT_EQ(pushes().size(), 1u);
  const Json audit = Json::parse(stored_text()).at("audit").back();
  EXPECT_EQ(audit.at("command"), "judge_revoke");
  EXPECT_EQ(audit.at("payload"), (Json{{"invitation_id", first.at("invitation_id")}}));
  EXPECT_EQ(body_text(phone_get("/me", auth)),
            R"({"error":"Judge authorization expired or revoked.","code":"unauthorized"})");
  EXPECT_EQ(error_of(claim(first)), "Judge invitation is invalid or expired.");
  // Revoking again is a change of its own.
  load();
  // The body still has the revision from before the first revocation. With the current one it is
  // accepted, although the entry is revoked already.
  revoke["revision"] = view_.at("revision");
  EXPECT_EQ(staff_post("/revoke", revoke).status, 200);

  // Once the competition is over the other phone's grant has nothing to act on.
  load();
  const std::string other_auth = "TelkJudge " + other_phone.at("token").get<std::string>();
  // The first phone's revocation leaves the second phone's grant alone.
  EXPECT_EQ(phone_get("/me", other_auth).status, 200);
  next_call();
  // The second athlete's set is decided here, so no set is left open when the competition is
  // completed.
  ok("confirm_attempt", {{"call_id", call_id()}, {"confirm", true}, {"referee", "T"}, {"verdict", "pass"}, {"reason", "Luopui"}});
  ok("complete", {{"confirm", true}});
  // The token is still known and within its 12 hours, so the answer is a conflict with the state
  // (409) and not a missing authorization (401).
  const ClientResponse over = phone_get("/me", other_auth);
  EXPECT_EQ(over.status, 409);
  EXPECT_EQ(body_text(over), R"({"error":"TELK repetition context changed.","code":"context_changed"})");
  EXPECT_EQ(staff_post("/invitations", revision_body()).status, 409);

  // The grants survive a restart.
  restart();
  load();
  const ClientResponse kept = staff_get("/registry");
  EXPECT_EQ(Json::parse(kept.body).at("devices").size(), 2u);
}

// Phones and the panel share the document's section and its revision check:
// of writers racing on one revision exactly one gets through.
TEST_F(TelkJudgeTest, RacingClaimsAndCommandsApplyOnce) {
  live_reps();
  const Json invitation = invite();
  // Each thread writes to its own element, and the vector keeps its size while they run, so the
  // results need no lock.
  std::vector<int> claims(6);
  {
    std::vector<core_test::BoundedThread> phones;
    for (std::size_t i = 0; i < claims.size(); ++i) {
      // The index is captured by value because the loop goes on while the thread runs. The letters
      // a to f are hex digits, so every phone has a valid proof of its own.
      phones.emplace_back([&, i] { claims[i] = claim(invitation, std::string(64, "abcdef"[i])).status; });
    }
    for (auto& phone : phones) phone.join();
  }
  EXPECT_EQ(std::count(claims.begin(), claims.end(), 200), 1);
  // A claim carries no revision, so the losers do not get a 409. They are told that the invitation
  // belongs to another device.
  EXPECT_EQ(std::count(claims.begin(), claims.end(), 401), 5);
  const auto winner = std::find(claims.begin(), claims.end(), 200) - claims.begin();
  // The winner's token was not kept, but repeating its claim with the same proof returns it and
  // leaves the document as it was.
  const std::string auth =
      "TelkJudge " + Json::parse(claim(invitation, std::string(64, "abcdef"[winner])).body).at("token").get<std::string>();

  load();
  // Call and revision are read once before the threads start, so all eight writers compete for the
  // same state.
  const Json call = call_id();
  const Json revision = view_.at("revision");
  std::vector<int> answers(8);
  {
    std::vector<core_test::BoundedThread> writers;
    for (std::size_t i = 0; i < answers.size(); ++i) {
      writers.emplace_back([&, i] {
        if (i % 2 == 0) {
          // Each phone request has a request_id of its own. With a shared one, a later request
          // would be answered as a replay with 200 and the count below would be wrong.
          const Json body{{"command", "top_pause_start"}, {"revision", revision}, {"competition_id", competition_id()},
                          {"payload", {{"call_id", call}, {"request_id", "racing-phone-000" + std::to_string(i)}}}};
          answers[i] = phone_post("/clock", body, auth).status;
        } else {
          // The odd threads are the panel entering repetitions for the same call, so the two kinds
          // of writer meet on one revision.
          const Json body{{"command", "reps_entry"}, {"revision", revision}, {"competition_id", competition_id()},
                          {"payload", {{"call_id", call}, {"total", static_cast<int>(i)}, {"invalid", 0}, {"disqualified", false}}}};
          answers[i] = post(body.dump(), write_headers()).status;
        }
      });
    }
    for (auto& writer : writers) writer.join();
  }
  // Either kind may win. What counts is that one writer gets through and the other seven see a
  // changed revision.
  EXPECT_EQ(std::count(answers.begin(), answers.end(), 200), 1);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), 409), 7);
  const Json stored = Json::parse(stored_text());
  EXPECT_EQ(stored.at("revision"), revision.get<int>() + 1);
  // The audit has one entry for each revision, so its length shows that no second writer left a
  // trace.
  EXPECT_EQ(stored.at("audit").size(), revision.get<std::size_t>() + 1);
}

TEST_F(TelkJudgeTest, DamagedJudgeRecordsAnswer503) {
  live_reps();
  invite();
  Json document = Json::parse(stored_text());
  // Puts in a device whose id is a number and whose other fields are missing.
  document["telk_judge_access"]["devices"]["x"] = Json{{"device_id", 5}};
  core_test::write_file(server_->data() / "strength-bench" / "workspace.json", document.dump());
  // The phone's token is unknown, yet the answer is 503 and not 401: the records are checked
  // before a token is looked up in them.
  for (const ClientResponse& answer : {staff_get("/registry"), phone_get("/me", "TelkJudge " + std::string(64, 'c'))}) {
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(Json::parse(answer.body).at("code"), "storage_invalid");
  }
  // The panel itself still works.
  EXPECT_EQ(get("/api/strength_bench").status, 200);
}

// The service on a store of its own, with a document made by the pure
// transition and a clock the test holds.
TEST(TelkJudgeAccess, OpenInvitationsOfEveryCompetitionCount) {
  core_test::TempDir dir;
  auto store = std::make_shared<strength_bench::StrengthBenchStore>(dir.path());
  Bench bench;
  bench.create("reps");
  bench.add("Nostaja", 1, "80");
  bench.start();
  // The service reads this variable through the lambda on each call, so the test moves time by
  // changing it.
  std::int64_t now = bench.now_ms;
  Json document = bench.doc;
  // A reference into the document, so the entries added below become part of what is written.
  Json& invitations = strength_bench::TelkJudgeAccess::access(document).at("invitations");
  for (int i = 0; i < 20; ++i) {
    // Pads the number to the 32 digits of a real id: 7 becomes 30 zeros followed by "07", and 12
    // becomes 30 zeros followed by "12".
    const std::string id = std::string(30, '0') + (i < 10 ? "0" : "") + std::to_string(i);
    // They belong to another competition, which shows that the limit is not counted per
    // competition. Each expires one millisecond after the one before it.
    invitations[id] = Json{{"id", id}, {"competition_id", "another-competition"}, {"call_id", "c"},
                           {"created_at_ms", now}, {"expires_at_ms", now + 300000 + i}, {"used_at_ms", nullptr},
                           {"revoked", false}, {"invite_hash", std::string(64, '0')},
                           {"connection", {{"backend_url", "https://kisa.example"}, {"certificate_sha256", ""}}}};
  }
  // Writes the document directly while holding the lock. No command is involved, so the revision
  // stays the same and the body built below fits it.
  store->_locked([&] { store->_write(document); });
  strength_bench::TelkJudgeAccess service(store, "signing-key", [&] { return now; });
  const Json body{{"revision", document.at("revision")}, {"competition_id", document.at("active_id")}};
  const strength_bench::TelkJudgeConnection connection{"https://kisa.example:5000", "", std::string(64, 'e')};
  try {
    service.create(body, kSecretary, connection);
    ADD_FAILURE() << "accepted";
  } catch (const BenchError& error) {
    EXPECT_EQ(error.code(), "limit");
  }
  // At this moment only the entry with i = 0 has reached its expiry. 19 are still open, so the new
  // one is the 20th and is accepted.
  now += 300000;  // the first of the others has expired
  // The same body works again since the refused attempt did not change the revision.
  const Json created = service.create(body, kSecretary, connection);
  EXPECT_EQ(created.at("connection"),
            (Json{{"backend_url", "https://kisa.example:5000"}, {"certificate_sha256", std::string(64, 'e')}}));
  EXPECT_NE(created.at("deep_link").get<std::string>().find("&cert_sha256=" + std::string(64, 'e')), std::string::npos);

  // The connection must be the server's HTTPS origin and a real fingerprint.
  for (const std::string url : {"http://kisa.example", "https://", "https://user@kisa.example", "https://kisa.example/x",
                                "https://kisa.example?x=1", "https://kisa.example#x", "ftp://kisa.example"}) {
    try {
      service.create(body, kSecretary, {url, "", ""});
      ADD_FAILURE() << url;
    } catch (const BenchError& error) {
      EXPECT_EQ(error.message(), "Judge pairing requires the server's HTTPS origin.") << url;
    }
  }
  try {
    // "ABC" is refused as a fingerprint; the accepted one above has 64 lower-case hex digits.
    service.create(body, kSecretary, {"https://kisa.example/", "", "ABC"});
    ADD_FAILURE();
  } catch (const BenchError& error) {
    EXPECT_EQ(error.message(), "Invalid server TLS fingerprint.");
  }
  try {
    // The connection is the one accepted before, so the role is what leads to this refusal.
    service.create(body, Json{{"username", "johtaja"}, {"role", "executive"}}, connection);
    ADD_FAILURE();
  } catch (const BenchError& error) {
    EXPECT_EQ(error.message(), "Only admin/secretary may pair judges.");
  }
  // Without a signing key no grant can be made.
  now += 100;  // every other competition's invitation has expired
  strength_bench::TelkJudgeAccess keyless(store, "", [&] { return now; });
  // Read anew, so that revision and competition are current and the missing key is the one thing
  // in the way.
  const Json current = store->read();
  try {
    keyless.create({{"revision", current.at("revision")}, {"competition_id", current.at("active_id")}}, kSecretary,
                   connection);
    ADD_FAILURE();
  } catch (const BenchError& error) {
    EXPECT_EQ(error.status(), 503);
    EXPECT_EQ(error.message(), "Server signing key is not configured.");
  }
  // The refusal comes before anything is written, so the document is still the one read above.
  EXPECT_EQ(store->read(), current);
}

}  // namespace strength_bench_telk_judge_test
}  // namespace bench_test
