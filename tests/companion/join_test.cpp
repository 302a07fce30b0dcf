// The staff-approved join of phones through the served pipeline: the join
// event, a phone's request, the desk's lookup and approval, the phone's
// confirmation, and the device checks and revocation that follow.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "companion/companion.hpp"
#include "companion/join.hpp"
#include "core/devices/tokens/tokens.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "support/app_test_support.hpp"
#include "util/crypto.hpp"
#include "util/settings.hpp"
#include "util/time.hpp"
#include "web/http.hpp"
#include "web/session.hpp"
#include "web/test_client.hpp"

namespace companion_join_test {

using Json = nlohmann::ordered_json;
using core_test::InProcessServer;
using core_test::TempDir;

// The phone's secret. Creating a request sends just the hash below, and later calls show the
// secret itself in the Authorization header.
const std::string kProof = std::string(64, 'a');
// The hash is taken over the 64 characters as text, not over the 32 bytes they would decode to as
// hex.
const std::string kProofHash = util::sha256_hex(std::string(64, 'a'));

// Fixture that plays both sides of a join over HTTP against a served app. phone() speaks with the
// join proof, desk() with a staff login and its nonce, and the helpers below chain them into the
// usual order: create, look up, approve, confirm. State that has no route here is written directly
// under STATE_IO_LOCK.
class Join : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<InProcessServer>(dir_.path(), InProcessServer::Options{});
    // Relay events end in this empty sender, so approvals and revocations send nothing out of the
    // test.
    companion::set_companion_relay_sender_for_tests([](const core::RelayEvent&) {});
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& s = core::state();
    // The keys are also the user names that cookie() puts in its sessions, so a role without an
    // entry here has no account behind it.
    for (const char* role : {"admin", "secretary"}) s.USERS[role] = Json{{"username", role}, {"role", role}, {"active", true}};
    // c1 and c2 differ only in ä against a and share the birth year; the lookup test needs that
    // pair for its ambiguous match.
    add_competitor(s, "c1", "Mäki", 1990);
    add_competitor(s, "c2", "Maki", 1990);
    add_competitor(s, "c3", "Virtanen", 1985);
    core::JudgeInfo judge;
    judge.id = 4;
    judge.name = "Tuomari Tero";
    judge.level = "Kansallinen";
    // The key is the number 4, while the requests name the same judge as the string "4".
    s.JUDGES[4] = judge;
    s.COMPETITION_INFO["name"] = "Kevät SM";
    core::save_state();
  }
  // The dispatcher is drained while the empty sender is still in place, so no queued event meets
  // the one that is restored after it. The state is reset last, when the server is gone.
  void TearDown() override {
    companion::install_join_bench_access({});
    companion::companion_relay_dispatcher().wait_until_idle();
    companion::set_companion_relay_sender_for_tests(nullptr);
    server_.reset();
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().reset();
  }
  // Id, last name and birth year are what the tests tell people apart by; the other fields are the
  // same for everyone, the first name Anna included.
  static void add_competitor(core::State& s, const char* id, const char* last, int year) {
    s.COMPETITORS[id] = core::Competitor::from_json(
        Json{{"id", id}, {"first_name", "Anna"}, {"last_name", last}, {"gender", "female"}, {"body_weight", 60.0},
             {"squat_start", 100.0}, {"bench_start", 60.0}, {"deadlift_start", 120.0}, {"club_name", "Seura"},
             {"category_id", "N_Naiset_63_PL"}, {"birth_year", year}});
  }
  // Built at call time because the port is known only once the server runs. The desk compares the
  // Origin header with it.
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  // Skips the login page: the session is encoded with the running app's own codec, so the server
  // accepts it as its own. The fixed default nonce makes separate calls count as one login;
  // another nonce stands for a new login.
  std::string cookie(const std::string& role, const std::string& nonce = "0123456789abcdef0123456789abcdef") {
    auto codec = server_->runtime().app().session_codec();
    web::Session session;
    session.set("logged_in", true);
    session.set("username", role);
    session.set("role", role);
    session.set("operations_nonce", nonce);
    return codec->settings().name + "=" + codec->encode_value(session);
  }
  web::testing::ClientResponse call(const std::string& method, const std::string& target, const std::string& body,
                                    web::testing::HeaderList headers) {
    // Added to whatever the caller passes, for GET as well, so the callers need not repeat it.
    headers.push_back({"Content-Type", "application/json"});
    web::testing::Client client("127.0.0.1", server_->port());
    return client.request(method, target, body, headers);
  }
  // A null body is sent as an empty one, and an empty proof leaves the Authorization header out,
  // which is how the public routes are read.
  web::testing::ClientResponse phone(const std::string& method, const std::string& target, const Json& body = nullptr,
                                     const std::string& proof = kProof) {
    web::testing::HeaderList headers;
    if (!proof.empty()) headers.push_back({"Authorization", "Join " + proof});
    return call(method, "/api/companion/join" + target, body.is_null() ? "" : body.dump(), headers);
  }
  // A desk call with the desk's own origin and nonce of that login.
  web::testing::ClientResponse desk(const std::string& method, const std::string& target, const Json& body = nullptr,
                                    const std::string& role = "secretary") {
    // One cookie serves both calls, because the nonce read from the desk view is valid just for
    // the login it was given to.
    const std::string login = cookie(role);
    auto view = call("GET", "/api/companion/join/desk", "", {{"Cookie", login}, {"Origin", origin()}});
    EXPECT_EQ(view.status, 200) << view.body;
    const std::string nonce = Json::parse(view.body)["nonce"];
    return call(method, "/api/companion/join" + target, body.is_null() ? "" : body.dump(),
                {{"Cookie", login}, {"Origin", origin()}, {"X-RAKTO-Join-Nonce", nonce}});
  }
  // Reads the id from the public event on each call, so a body built after a change of the meet
  // carries the new id.
  std::string context_id() {
    auto event = phone("GET", "/event", nullptr, "");
    EXPECT_EQ(event.status, 200) << event.body;
    return Json::parse(event.body)["context_id"];
  }
  // The hint is left out when null instead of being sent as a null field. The defaults describe an
  // athlete's phone.
  Json create_body(const std::string& rid, const Json& hint = nullptr, const std::string& kind = "athlete") {
    Json body{{"context_id", context_id()}, {"request_id", rid}, {"proof_hash", kProofHash},
              {"device_name", "Annan puhelin"}, {"user_name", "Anna"}, {"actor_kind", kind}};
    if (!hint.is_null()) body["athlete_hint"] = hint;
    return body;
  }
  // A request id of 32 equal characters: rid('1') is thirty-two ones. Different characters keep
  // the requests of one test apart.
  static std::string rid(char c) { return std::string(32, c); }
  // Creates a request and looks its code up at the desk: the approval payload.
  Json create_and_lookup(const std::string& id, const std::string& role = "secretary", const Json& hint = nullptr) {
    auto created = phone("POST", "/requests", create_body(id, hint));
    EXPECT_EQ(created.status, 201) << created.body;
    // The code is all that passes from the phone to the desk; the desk finds the request by it,
    // not by the request id.
    auto found = desk("POST", "/lookup", Json{{"code", Json::parse(created.body)["code"]}}, role);
    EXPECT_EQ(found.status, 200) << found.body;
    return Json::parse(found.body);
  }
  // Polls first, because the approval id exists only after the desk has approved and has to be
  // sent back with the confirmation. Pass another status to expect a refusal; the parsed answer is
  // returned either way.
  Json confirm(const std::string& id, int status = 200) {
    auto polled = phone("GET", "/requests/" + id);
    EXPECT_EQ(polled.status, 200) << polled.body;
    auto answer = phone("POST", "/requests/" + id + "/confirm",
                        Json{{"approval_id", Json::parse(polled.body)["approval_id"]}, {"confirm", true}});
    EXPECT_EQ(answer.status, status) << answer.body;
    return Json::parse(answer.body);
  }
  // Tells whether a device token counts for the main meet right now: 200 when it does, 401 when it
  // does not.
  int device_status(const std::string& token) {
    web::testing::Client client("127.0.0.1", server_->port());
    return client.request("GET", "/api/companion/me", "", {{"Authorization", "Bearer " + token}}).status;
  }

  // Declared before the server so that the folder is destroyed after it.
  TempDir dir_;
  std::unique_ptr<InProcessServer> server_;
};

TEST(JoinValidators, TextHintAndNames) {
  EXPECT_EQ(companion::join_checked_text(Json("  Anna  ")), "Anna");
  // Too long by count, a control character, and a number where text is expected.
  for (const Json& bad : {Json(std::string(121, 'a')), Json("a\tb"), Json(5)}) {
    EXPECT_THROW(companion::join_checked_text(bad), companion::JoinError) << bad;
  }
  // Counted before trimming.
  EXPECT_THROW(companion::join_checked_text(Json(std::string(119, 'a') + "  ")), companion::JoinError);
  // The limits are inclusive at both ends: 1900 and the current year, given as 2026, pass, and one
  // year beyond either fails. Other JSON types are not converted, so true, 1990.5 and "1990" are
  // refused too.
  const struct {
    Json year;
    bool ok;
  } years[] = {{1900, true}, {2026, true}, {1899, false}, {2027, false}, {true, false}, {1990.5, false}, {"1990", false}};
  for (const auto& c : years) {
    const Json hint{{"name", "Anna"}, {"birth_year", c.year}};
    if (c.ok) {
      EXPECT_NO_THROW(companion::join_checked_athlete_hint(hint, 2026)) << c.year;
    } else {
      // The message is compared as well, since a refused name throws the same type and would
      // otherwise pass for a refused year.
      try {
        companion::join_checked_athlete_hint(hint, 2026);
        ADD_FAILURE() << c.year;
      } catch (const companion::JoinError& e) {
        EXPECT_STREQ(e.what(), "Anna kelvollinen urheilijan syntymävuosi.");
      }
    }
  }
  // U+200B is a zero-width space: two names could look alike on the screen and still differ, so it
  // is refused and not dropped.
  EXPECT_THROW(companion::join_checked_athlete_hint(Json{{"name", "A\u200bB"}, {"birth_year", 1990}}, 2026),
               companion::JoinError);
  // Runs of spaces inside the name shrink to one, and the cleaned name is what is returned.
  EXPECT_EQ(companion::join_checked_athlete_hint(Json{{"name", "Anna   Mäki"}, {"birth_year", 1990}}, 2026)["name"],
            "Anna Mäki");
  // The key ignores case and extra spaces but keeps ä and a apart. With true as the second
  // argument the marks are folded too, which is the looser comparison behind a "diacritics" match
  // at the desk.
  EXPECT_EQ(companion::join_match_name("ANNA  Mäki"), companion::join_match_name("anna mäki"));
  EXPECT_NE(companion::join_match_name("Mäki"), companion::join_match_name("Maki"));
  EXPECT_EQ(companion::join_match_name("Mäki", true), companion::join_match_name("Maki", true));
}

TEST(JoinStore, RateWindowsAndOwnerOnlyFile) {
  TempDir dir;
  // The lambda reads this variable by reference, so assigning to it moves the store's clock. 600
  // is a whole minute, the start of a window.
  std::int64_t now = 600;
  companion::CompanionJoin join(nullptr, dir.path() / "store" / "companion_join.sqlite3", [&] { return now; });
  // Twelve calls use up the limit of 12, and the thirteenth throws with status 429.
  for (int i = 0; i < 12; ++i) join.rate("create:x", 12);
  try {
    join.rate("create:x", 12);
    ADD_FAILURE();
  } catch (const companion::JoinError& e) {
    EXPECT_EQ(e.status, 429);
  }
  now = 660;  // the next window starts at 1
  EXPECT_NO_THROW(join.rate("create:x", 12));
  // The mask drops the file type bits and leaves the permissions: 0600 lets the owner read and
  // write and gives group and others nothing.
  struct stat info{};
  ASSERT_EQ(::stat((dir.path() / "store" / "companion_join.sqlite3").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
}

TEST(JoinStore, IdentityRegistryGrantsResolvesAndRefusesTransfers) {
  TempDir dir;
  companion::CompanionJoin join(nullptr, dir.path() / "j.sqlite3", [] { return std::int64_t{1000}; });
  // The sources are pairs of a kind and a 64-character key. One person may hold several, and any
  // of them must lead to the same person.
  const Json a{{"kind", "suomisport_account"}, {"key", std::string(64, '1')}};
  const Json b{{"kind", "competition_athlete"}, {"key", std::string(64, '2')}};
  const Json legacy{{"kind", "official_record"}, {"key", std::string(64, '3')}};
  // The registry works on the database handle that db() passes in, so it is made and used inside
  // the callback.
  join.db([&](SQLite::Database& db) {
    companion::IdentityRegistry registry(db, [] { return std::int64_t{1000}; });
    const std::string first = registry.grant(Json::array({a}), {"developer"}, "admin");
    EXPECT_EQ(registry.grant(Json::array({a, b}), {"developer"}, "admin"), first);  // the new source joins A
    // b was never granted alone; it resolves because the grant above tied it to the person who
    // already held a.
    EXPECT_EQ(registry.resolve(Json::array({b})), first);
    // An unknown source gives an empty id, not an exception.
    EXPECT_EQ(registry.resolve(Json::array({legacy})), "");
    // A grant without sources makes a separate person. It serves as the wrong target in the next
    // check.
    const std::string other = registry.grant(Json::array(), {}, "admin");
    // a already belongs to the first person, so naming another one is a conflict; the source is
    // not moved.
    EXPECT_THROW(registry.grant(Json::array({a}), {"developer"}, "admin", other), companion::IdentityConflict);
    // A grant does not make a new person for an unknown official_record source, although it does
    // so for the account source above.
    EXPECT_THROW(registry.grant(Json::array({legacy}), {"developer"}, "admin"), companion::IdentityConflict);
    EXPECT_TRUE(registry.roles("").empty());
  });
}

TEST_F(Join, EventQrAndARenamedMeet) {
  // Read without a proof: a phone that has just scanned the code has none yet.
  auto event = phone("GET", "/event", nullptr, "");
  ASSERT_EQ(event.status, 200);
  EXPECT_EQ(event.header("Cache-Control"), "no-store");
  EXPECT_EQ(event.header("Referrer-Policy"), "no-referrer");
  const Json e = Json::parse(event.body);
  const std::string id = e["context_id"];
  // The link must start with the context id; of the other parts the order is compared, since their
  // values depend on the running server.
  const std::string deep = e["deep_link"];
  EXPECT_EQ(deep.rfind("rakto://join?context_id=" + id + "&backend=", 0), 0u) << deep;
  EXPECT_LT(deep.find("&backend="), deep.find("&relay="));
  EXPECT_LT(deep.find("&relay="), deep.find("&cert_sha256="));
  const std::string join_url = e["join_url"];
  EXPECT_NE(join_url.find("/?id=companion_join&context_id=" + id), std::string::npos);
  EXPECT_NE(std::string(e["qr_url"]).find("/api/companion/join/qr.svg?context_id=" + id), std::string::npos);

  // The image is public too and is asked for by the context id, as the qr_url does.
  auto qr = phone("GET", "/qr.svg?context_id=" + id, nullptr, "");
  ASSERT_EQ(qr.status, 200);
  EXPECT_EQ(qr.header("Content-Type").value_or("").rfind("image/svg+xml", 0), 0u);
  EXPECT_EQ(qr.header("Content-Security-Policy"), "default-src 'none'");

  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    // The name is part of what the context id is made from, so renaming the meet makes the id read
    // above stale.
    core::state().COMPETITION_INFO["name"] = "Syys SM";
  }
  // A stale id is refused with 409 and a request to scan again; the phone is not quietly handed
  // the renamed meet.
  auto stale = phone("GET", "/event?context_id=" + id, nullptr, "");
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(Json::parse(stale.body)["error"], "Kilpailu on vaihtunut. Lue kilpailun QR-koodi uudelleen.");
}

TEST_F(Join, CreatingAndPollingARequest) {
  // The rate limit counts in the clock's minutes: held still, so that a slow
  // run cannot cross into the next one.
  util::set_clock(std::make_shared<util::ManualClock>());
  // The destructor puts the real clock back even when an ASSERT leaves the test early.
  struct RestoreClock {
    ~RestoreClock() { util::set_clock(nullptr); }
  } restore_clock;
  auto created = phone("POST", "/requests", create_body(rid('1')));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string code = Json::parse(created.body)["code"];
  EXPECT_TRUE(companion::join_code16(code));
  // Sending the same request again is harmless: same id, same content, same code. A phone that
  // missed the first answer can simply repeat it.
  auto again = phone("POST", "/requests", create_body(rid('1')));
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(Json::parse(again.body)["code"], code);

  // The same id with another device name is a different request, so it is refused with 409 and the
  // stored one is kept.
  Json renamed = create_body(rid('1'));
  renamed["device_name"] = "Toinen";
  // In this table a null body means GET and an empty proof stands for kProof. The last two rows
  // pair a wrong proof with a real request, and the right proof with an unknown one; both answer
  // 401.
  const struct {
    Json body;
    std::string proof;
    std::string target;
    int status;
    std::string error;
  } cases[] = {
      {renamed, "", "/requests", 409, "Pyyntötunnus on jo käytössä."},
      {create_body(rid('2'), Json{{"name", "Anna"}, {"birth_year", 1899}}), "", "/requests", 400,
       "Anna kelvollinen urheilijan syntymävuosi."},
      {nullptr, std::string(64, 'b'), "/requests/" + rid('1'), 401, "Liittymispyynnön valtuutus ei kelpaa."},
      {nullptr, kProof, "/requests/" + rid('9'), 401, "Liittymispyynnön valtuutus ei kelpaa."},
  };
  for (const auto& c : cases) {
    auto answer = phone(c.body.is_null() ? "GET" : "POST", c.target, c.body, c.proof.empty() ? kProof : c.proof);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status != 401) {
      EXPECT_EQ(Json::parse(answer.body)["error"], c.error);
    }
  }
  // "join " in lower case carries no proof.
  auto lower = call("GET", "/api/companion/join/requests/" + rid('1'), "", {{"Authorization", "join " + kProof}});
  EXPECT_EQ(lower.status, 401);
  EXPECT_EQ(Json::parse(lower.body)["error"], "Liittymispyynnön valtuutus ei kelpaa.");
  // The refusals above changed nothing: the right proof still opens the request.
  EXPECT_EQ(phone("GET", "/requests/" + rid('1')).status, 200);

  // 12 creates a minute from one address (three were made above).
  int last = 0;
  // The single statuses are not checked, just that the last of the ten is over the limit.
  for (int i = 0; i < 10; ++i) last = phone("POST", "/requests", create_body(rid('1'))).status;
  EXPECT_EQ(last, 429);
  auto limited = phone("POST", "/requests", create_body(rid('1')));
  // The wait offered is the length of the window, 60 seconds. The clock stands still, so this call
  // falls into the same used-up minute.
  EXPECT_EQ(limited.header("Retry-After"), "60");
  EXPECT_EQ(Json::parse(limited.body)["error"], "Liian monta pyyntöä. Odota hetki ja yritä uudelleen.");
}

TEST_F(Join, DeskGuardsLookupAndApprovalRefusals) {
  const std::string login = cookie("secretary");
  // The login is valid, so the refusal comes from the foreign Origin alone.
  auto foreign = call("GET", "/api/companion/join/desk", "", {{"Cookie", login}, {"Origin", "http://evil.example"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(Json::parse(foreign.body)["error"], "Liittymispöytä avataan palvelimen omasta osoitteesta.");
  // A request without an Origin header is let in, as browsers leave it out of ordinary same-origin
  // GETs.
  auto view = call("GET", "/api/companion/join/desk", "", {{"Cookie", login}});
  ASSERT_EQ(view.status, 200);
  const std::string nonce = Json::parse(view.body)["nonce"];
  // After a new login (a new login nonce) the old desk nonce is worthless.
  auto relogged = call("POST", "/api/companion/join/lookup", Json{{"code", "1234567890123456"}}.dump(),
                       {{"Cookie", cookie("secretary", std::string(32, 'e'))}, {"Origin", origin()},
                        {"X-RAKTO-Join-Nonce", nonce}, {"Content-Type", "application/json"}});
  // User, role and origin are the same as before; only the login nonce differs. A 403 and not a
  // 404 shows that the desk nonce is checked before the code is looked up.
  EXPECT_EQ(relogged.status, 403);
  EXPECT_EQ(Json::parse(relogged.body)["error"], "Päivitä liittymispöytä ja vahvista uudelleen.");

  // 15 digits fail on the form of the code, 400; 16 digits have the right form but belong to no
  // request, 404.
  const struct {
    Json code;
    int status;
    std::string error;
  } lookups[] = {{"123456789012345", 400, "Lue 16 numeron viivakoodi tai kirjoita se käsin."},
                 {"1234567890123456", 404, "Viivakoodia ei löytynyt."}};
  for (const auto& c : lookups) {
    auto answer = desk("POST", "/lookup", Json{{"code", c.code}});
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(Json::parse(answer.body)["error"], c.error);
  }

  // The hint differs from c1 in case and spacing only, so c1 matches exactly. c2 matches once ä is
  // folded to a. With two candidates the status is ambiguous, and the exact one comes first.
  const Json payload = create_and_lookup(rid('1'), "secretary", Json{{"name", "anna  MÄKI"}, {"birth_year", 1990}});
  EXPECT_EQ(payload["athlete_match"]["status"], "ambiguous");
  ASSERT_EQ(payload["athlete_match"]["suggestions"].size(), 2u);
  EXPECT_EQ(payload["athlete_match"]["suggestions"][0], (Json{{"subject_id", "c1"}, {"match", "exact"}}));
  EXPECT_EQ(payload["athlete_match"]["suggestions"][1], (Json{{"subject_id", "c2"}, {"match", "diacritics"}}));
  // The desk returns this value with its approval, which ties the decision to the choices it was
  // shown.
  const std::string fingerprint = payload["approval_context"];
  // Each row breaks a different rule: no athlete chosen, a developer role given by a secretary,
  // two referee roles on one device, a fingerprint that does not match, and a field the route does
  // not know.
  const struct {
    Json body;
    int status;
    std::string error;
  } approvals[] = {
      {Json::object(), 409, "Valitse kilpailusta löytyvä urheilija."},
      {Json{{"roles", {"declaration", "developer"}}, {"subject_id", "c1"}, {"approval_context", fingerprint}}, 403,
       "Kehittäjäroolin voi myöntää vain järjestelmänvalvoja."},
      {Json{{"roles", {"judge_left", "jury"}}, {"official_subject_id", "4"}, {"approval_context", fingerprint}}, 400,
       "Yhdelle laitteelle voi valita vain yhden tuomari- tai jurytehtävän."},
      {Json{{"roles", {"declaration"}}, {"subject_id", "c1"}, {"approval_context", std::string(64, '0')}}, 409,
       "Liittymisvalinnat ovat vanhentuneet. Lue koodi uudelleen."},
      {Json{{"subject_id", "c1"}, {"extra", 1}}, 400, "Virheellinen liittymispyyntö."},
  };
  // The rows share one request, which works because a refused approval does not use it up.
  for (const auto& c : approvals) {
    auto answer = desk("POST", "/requests/" + rid('1') + "/approve", c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(Json::parse(answer.body)["error"], c.error);
  }
  // Every refusal left the request waiting.
  EXPECT_EQ(Json::parse(phone("GET", "/requests/" + rid('1')).body)["state"], "waiting");
}

TEST_F(Join, ConfirmationIssuesOneTokenThatWorksUntilRevoked) {
  // Asked while no phone has joined yet (the store is then skipped for later
  // pushes), the devices still include the phone that joins afterwards.
  const Json before = core::companion_current_device_entries();
  // The entries are keyed by device id, and phones that joined through this flow carry the prefix
  // join-.
  for (const auto& entry : before.items()) EXPECT_NE(entry.key().rfind("join-", 0), 0u);
  create_and_lookup(rid('1'));
  // The subject alone is enough here: with no roles ticked and nothing inherited, neither roles
  // nor a fingerprint have to be sent.
  auto approved = desk("POST", "/requests/" + rid('1') + "/approve", Json{{"subject_id", "c1"}});
  ASSERT_EQ(approved.status, 200) << approved.body;
  // Kept for the end of the test, where the same approval is confirmed again after the revocation.
  auto polled = Json::parse(phone("GET", "/requests/" + rid('1')).body);
  // The string "true" is not the boolean. The refusal leaves the approval open, so the proper
  // confirmation below still succeeds.
  auto text_true = phone("POST", "/requests/" + rid('1') + "/confirm",
                         Json{{"approval_id", polled["approval_id"]}, {"confirm", "true"}});
  EXPECT_EQ(text_true.status, 400);
  EXPECT_EQ(Json::parse(text_true.body)["error"], "Vahvista toimitsijan tekemät valinnat puhelimessa.");

  const Json claim = confirm(rid('1'));
  const std::string token = claim["device_token"];
  const std::string device = claim["device"]["device_id"];
  EXPECT_EQ(device.rfind("join-", 0), 0u);
  EXPECT_EQ(claim["me_url"], "/api/companion/me");
  // The token is given at the top level of the answer and not repeated in the device's
  // description.
  EXPECT_FALSE(claim["device"].contains("device_token"));
  // Confirming twice returns the same token, not a second one, so a phone that lost the answer can
  // ask again.
  EXPECT_EQ(confirm(rid('1'))["device_token"], token);
  EXPECT_EQ(device_status(token), 200);
  // Read while the token still verifies; after the revocation the test searches the list for this
  // id.
  const auto jti = device_tokens::verify_device_token(token)["jti"].get<std::string>();
  EXPECT_TRUE(core::companion_current_device_entries().contains(device));
  // Nobody wrote to COMPANION_DEVICES in this test: the targeting finds the joined phone through
  // its binding.
  EXPECT_EQ(core::companion_target_device_ids("athlete", "c1"), std::vector<std::string>{device});

  auto revoked = desk("POST", "/bindings/" + device + "/revoke", Json::object());
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  EXPECT_EQ(Json::parse(revoked.body), (Json{{"revoked", true}, {"device_id", device}}));
  EXPECT_EQ(device_status(token), 401);
  // Besides the refused binding, the token's own id is now in the list that the token module
  // reads.
  EXPECT_TRUE(device_tokens::read_revocation_list().count(jti));
  // Sent by hand with the old approval id, because the repeat that returned the token before must
  // now answer 410 and give out nothing.
  auto again = phone("POST", "/requests/" + rid('1') + "/confirm",
                     Json{{"approval_id", polled["approval_id"]}, {"confirm", true}});
  EXPECT_EQ(again.status, 410);
  EXPECT_EQ(Json::parse(again.body)["error"], "Laitevaltuutus on peruttu tai vanhentunut.");
  // A revoked binding stays known, so changing its name answers 410, but it is no longer open to
  // changes.
  auto renamed = desk("PATCH", "/bindings/" + device + "/display-name", Json{{"display_name", "Uusi"}});
  EXPECT_EQ(renamed.status, 410);
  EXPECT_EQ(Json::parse(renamed.body)["error"], "Laitteen valtuutus on peruttu.");
  EXPECT_FALSE(core::companion_current_device_entries().contains(device));
}

TEST_F(Join, ChangedPersonsStopConfirmationAndCurrency) {
  create_and_lookup(rid('1'));
  ASSERT_EQ(desk("POST", "/requests/" + rid('1') + "/approve", Json{{"subject_id", "c1"}}).status, 200);
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    // Changed after the approval and before the confirmation, the gap this test is about.
    core::state().COMPETITORS["c1"].first_name = "Anni";
  }
  // The approval holds for the person as the desk saw them. When the name changes from Anna to
  // Anni, the phone has to start again.
  const Json refused = confirm(rid('1'), 409);
  EXPECT_EQ(refused["error"], "Kilpailun henkilövalinnat ovat muuttuneet. Aloita liittyminen uudelleen.");

  // A referee phone of a judge set inactive stops counting.
  const Json payload = create_and_lookup(rid('2'));
  // A referee role is bound through official_subject_id, here the judge with number 4, and not
  // through an athlete's subject_id.
  auto approved = desk("POST", "/requests/" + rid('2') + "/approve",
                       Json{{"roles", {"jury"}}, {"official_subject_id", "4"}, {"approval_context", payload["approval_context"]}});
  ASSERT_EQ(approved.status, 200) << approved.body;
  const Json claim = confirm(rid('2'));
  const std::string token = claim["device_token"];
  web::testing::Client client("127.0.0.1", server_->port());
  auto paused = client.request("POST", "/api/companion/me/jury-status", Json{{"paused", true}}.dump(),
                               {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}});
  EXPECT_EQ(paused.status, 200) << paused.body;
  // The pause is set with the phone's own token and shows up in the merged device entries that
  // other parts read.
  EXPECT_EQ(core::companion_current_device_entries()[claim["device"]["device_id"].get<std::string>()]["jury_paused"], true);
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    // Nothing is done to the token or the binding; only the judge behind them changes.
    core::state().JUDGES[4].active = false;
  }
  // Whether the phone counts is worked out from the present state at each call, so the unchanged
  // token is refused at once.
  auto refused_call = client.request("GET", "/api/companion/me", "", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(refused_call.status, 401);
  EXPECT_EQ(Json::parse(refused_call.body)["error"], "Laitevaltuutus ei kuulu tähän kilpailuun tai se on peruttu.");
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().JUDGES[4].active = true;
  }
  EXPECT_EQ(device_status(token), 200);  // the change undone, the phone counts again
  // Another state file (another competition id) makes it not current.
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    // The state file name is the competition's id. With toinen.json the binding belongs to another
    // competition and the token gives 401; with state.json back it works again.
    core::state().COMPETITION_INFO["state_filename"] = "toinen.json";
  }
  EXPECT_EQ(device_status(token), 401);
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().COMPETITION_INFO["state_filename"] = "state.json";
  }
  EXPECT_EQ(device_status(token), 200);
  // The token is accepted, so the answer is 409 and not 401: this home view serves read-only
  // competitions, and a phone of the main meet is sent to its own.
  auto main_home = client.request("GET", "/api/companion/join/me", "", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(main_home.status, 409);
  EXPECT_EQ(Json::parse(main_home.body)["error"], "Käytä urheilijan kilpailunäkymää.");
}

TEST_F(Join, InheritedDeveloperNeedsTheFingerprintAndIdentitiesShowToAdminsOnly) {
  // Looked up and approved as admin, because a secretary may not grant the developer role.
  const Json first = create_and_lookup(rid('1'), "admin");
  auto granted = desk("POST", "/requests/" + rid('1') + "/approve",
                      Json{{"roles", {"declaration", "developer"}}, {"subject_id", "c3"},
                           {"approval_context", first["approval_context"]}},
                      "admin");
  ASSERT_EQ(granted.status, 200) << granted.body;
  const Json claim = confirm(rid('1'));
  EXPECT_EQ(claim["device"]["roles"], (Json{"declaration", "developer"}));
  // The developer role is tied to a person id and not just to this phone, which is what lets the
  // next join inherit it.
  EXPECT_EQ(claim["device"]["principal_id"].get<std::string>().rfind("person-", 0), 0u);

  // The same athlete joins again; a secretary approves without ticking roles.
  const Json second = create_and_lookup(rid('2'));
  // The athlete would bring an inherited developer role along, so approving without the
  // fingerprint is refused. The desk has to show that it saw the role.
  auto blind = desk("POST", "/requests/" + rid('2') + "/approve", Json{{"subject_id", "c3"}});
  EXPECT_EQ(blind.status, 409);
  EXPECT_EQ(Json::parse(blind.body)["error"], "Liittymisvalinnat ovat vanhentuneet. Lue koodi uudelleen.");
  auto seen = desk("POST", "/requests/" + rid('2') + "/approve",
                   Json{{"subject_id", "c3"}, {"approval_context", second["approval_context"]}});
  ASSERT_EQ(seen.status, 200) << seen.body;
  // The secretary could not have granted developer, yet the phone gets it, because the person
  // already holds it.
  EXPECT_EQ(Json::parse(seen.body)["assignment"]["roles"], (Json{"declaration", "developer"}));
  EXPECT_EQ(confirm(rid('2'))["device"]["roles"], (Json{"declaration", "developer"}));

  // Both roles may read the identities, but the pending migrations are in the admin's answer
  // alone.
  auto admin_view = desk("GET", "/identities", nullptr, "admin");
  ASSERT_EQ(admin_view.status, 200) << admin_view.body;
  EXPECT_TRUE(Json::parse(admin_view.body).contains("pending_migrations"));
  EXPECT_EQ(Json::parse(admin_view.body)["approved_principals"][0]["label"], "Anna Virtanen");
  EXPECT_FALSE(Json::parse(desk("GET", "/identities").body).contains("pending_migrations"));
  // Tying an old record to a person needs confirm to be true; otherwise the call ends with 400.
  auto unconfirmed = desk("POST", "/identities/resolve-legacy",
                          Json{{"subject_kind", "official_record"}, {"subject_key", std::string(64, '3')},
                               {"principal_id", "person-x"}, {"confirm", false}},
                          "admin");
  EXPECT_EQ(unconfirmed.status, 400);
  EXPECT_EQ(Json::parse(unconfirmed.body)["error"], "Explicit migration confirmation is required.");
}

TEST_F(Join, CameraSlotsAndRelayCallbacksFollowTheBinding) {
  const Json payload = create_and_lookup(rid('1'));
  // A camera needs a slot in place of a person, and no subject id is sent.
  auto approved = desk("POST", "/requests/" + rid('1') + "/approve",
                       Json{{"roles", {"camera"}}, {"camera_slot", "front"}, {"approval_context", payload["approval_context"]}});
  ASSERT_EQ(approved.status, 200) << approved.body;
  const Json claim = confirm(rid('1'));
  const std::string device = claim["device"]["device_id"];
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    // Confirming writes to two places in the state: the slot names the device, and the device gets
    // an entry among the camera companions. Both must be cleared again on revocation.
    EXPECT_EQ(core::state().STREAM_OUTPUT_STATE["camera_device_bindings"]["front"], device);
    EXPECT_TRUE(core::state().CAMERA_COMPANIONS.contains(device));
  }
  // A reset of the stream output puts the camera back at its next check.
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().STREAM_OUTPUT_STATE["camera_device_bindings"]["front"] = "";
  }
  // Asking for the current devices is the check that repairs the slot; without this call the empty
  // value would stay.
  EXPECT_TRUE(core::companion_current_device_entries().contains(device));
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    EXPECT_EQ(core::state().STREAM_OUTPUT_STATE["camera_device_bindings"]["front"], device);
  }

  // A joined athlete phone answers the relay only for its own athlete.
  create_and_lookup(rid('2'));
  ASSERT_EQ(desk("POST", "/requests/" + rid('2') + "/approve", Json{{"subject_id", "c1"}}).status, 200);
  const std::string phone_id = confirm(rid('2'))["device"]["device_id"];
  // The subject and the role must both fit the binding. The wrong athlete, the jury role and an
  // unknown join- device are refused in turn.
  EXPECT_TRUE(companion::companion_join_callback_allowed(Json{{"deviceId", phone_id}}, "c1", "declaration"));
  EXPECT_FALSE(companion::companion_join_callback_allowed(Json{{"deviceId", phone_id}}, "c2", "declaration"));
  EXPECT_FALSE(companion::companion_join_callback_allowed(Json{{"deviceId", phone_id}}, "", "jury"));
  EXPECT_FALSE(companion::companion_join_callback_allowed(Json{{"deviceId", "join-unknown"}}, "c1", "declaration"));

  ASSERT_EQ(desk("POST", "/bindings/" + device + "/revoke", Json::object()).status, 200);
  std::lock_guard lock(core::STATE_IO_LOCK);
  // Unlike after the reset above, the slot now has to stay empty, since the binding behind it is
  // gone.
  EXPECT_EQ(core::state().STREAM_OUTPUT_STATE["camera_device_bindings"]["front"], "");
  EXPECT_FALSE(core::state().CAMERA_COMPANIONS.contains(device));
}

TEST_F(Join, ABodyWithoutContentLengthIsRefusedFirst) {
  // Written by hand, since the point is a request that has a chunked body and no Content-Length.
  // The body is one chunk of 2 bytes, {}, and the closing chunk of length 0.
  web::testing::RawConnection raw("127.0.0.1", server_->port());
  raw.send("POST /api/companion/join/requests HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
           "Content-Type: application/json\r\n\r\n2\r\n{}\r\n0\r\n\r\n");
  // The error is a small JSON object, so its closing brace marks the end of the answer.
  const std::string answer = raw.read_until("}");
  // The spaces around 413 tie the match to the status line. The empty object lacks the required
  // fields too, but the refusal for the missing length comes first.
  EXPECT_NE(answer.find(" 413 "), std::string::npos) << answer;
  EXPECT_NE(answer.find("Liian suuri tai virheellinen pyyntö."), std::string::npos) << answer;
}

TEST_F(Join, ARevocationIsImmediateEvenWhenTheFileCannotBeWritten) {
  create_and_lookup(rid('1'));
  ASSERT_EQ(desk("POST", "/requests/" + rid('1') + "/approve", Json{{"subject_id", "c1"}}).status, 200);
  const Json claim = confirm(rid('1'));
  const std::string token = claim["device_token"];
  // Taken before the revocation, while the token still verifies.
  const std::string jti = device_tokens::verify_device_token(token)["jti"];
  const auto file = dir_.path() / "revocations" / "companion_revocations.json";
  std::filesystem::create_directories(file);  // a folder where the file should be
  {
    // Points the list at the folder, so writing it fails while this block runs.
    util::ScopedEnv env("RAKTO_COMPANION_REVOCATION_FILE", file.string());
    // The desk still gets 200 and the token is refused at once, so neither depends on the file
    // having been written.
    EXPECT_EQ(desk("POST", "/bindings/" + claim["device"]["device_id"].get<std::string>() + "/revoke", Json::object()).status, 200);
    EXPECT_EQ(device_status(token), 401);
  }
  // remove() deletes a folder only when it is empty, and now a file can take its place.
  std::filesystem::remove(file);
  {
    util::ScopedEnv env("RAKTO_COMPANION_REVOCATION_FILE", file.string());
    // The revocation that could not be written was kept, and the flush writes it once the path is
    // usable.
    companion::companion_join_service()->flush_revocations();
    EXPECT_TRUE(device_tokens::read_revocation_list(file).count(jti));
  }
}

TEST_F(Join, AStrengthBenchCompetitionIsJoinedReadOnly) {
  // One active competition with two athletes, the second withdrawn. It holds no ranks and no
  // phase; those come from the public view below.
  const Json workspace{{"active_id", "b1"},
                       {"competitions",
                        {{"b1",
                          {{"id", "b1"}, {"name", "Penkki"}, {"date", "2026-05-01"}, {"discipline", "max"},
                           {"athletes",
                            {{{"id", "a1"}, {"name", "Pekka Penkki"}, {"birth_year", 1980}, {"lot", 1}, {"withdrawn", false}},
                             {{"id", "a2"}, {"name", "Poissa"}, {"birth_year", 1981}, {"lot", 2}, {"withdrawn", true}}}}}}}}};
  companion::JoinBenchAccess bench;
  // The workspace is captured by value, so the callback has its own copy. Returning true says that
  // the workspace was read.
  bench.read_workspace = [workspace](Json& out) {
    out = workspace;
    return true;
  };
  bench.public_view = [](const Json&) {
    return Json{{"competition",
                 {{"id", "b1"}, {"name", "Penkki"}, {"date", "2026-05-01"}, {"discipline", "max"}, {"phase", "live"},
                  {"results", {{{"athlete_id", "a1"}, {"rank", 1}}}}}}};
  };
  companion::install_join_bench_access(bench);
  // The main meet comes first and the bench competition after it. Its discipline max appears as
  // the sport telk_max.
  const auto contexts = companion::competition_public_contexts();
  ASSERT_EQ(contexts.size(), 2u);
  EXPECT_EQ(contexts[1]["sport"], "telk_max");
  EXPECT_EQ(contexts[1]["read_only"], true);
  const std::string bench_id = contexts[1]["context_id"];

  Json body = create_body(rid('1'));
  // create_body fills in the main meet's id, so it is replaced to send the phone to the bench
  // competition.
  body["context_id"] = bench_id;
  auto created = phone("POST", "/requests", body);
  ASSERT_EQ(created.status, 201) << created.body;
  auto found = desk("POST", "/lookup", Json{{"code", Json::parse(created.body)["code"]}});
  ASSERT_EQ(found.status, 200) << found.body;
  const Json payload = Json::parse(found.body);
  ASSERT_EQ(payload["subjects"].size(), 1u);  // the withdrawn athlete is no subject
  EXPECT_FALSE(payload["subjects"][0].contains("identity"));
  // The fingerprint is right, so the role is the reason for the refusal: a read-only competition
  // takes athletes who watch and no officials.
  auto speaker = desk("POST", "/requests/" + rid('1') + "/approve",
                      Json{{"roles", {"speaker"}}, {"approval_context", payload["approval_context"]}});
  EXPECT_EQ(speaker.status, 403);
  EXPECT_EQ(Json::parse(speaker.body)["error"], "Tässä kilpailussa Companion on vain urheilijan katselutilassa.");
  ASSERT_EQ(desk("POST", "/requests/" + rid('1') + "/approve", Json{{"subject_id", "a1"}}).status, 200);
  const Json claim = confirm(rid('1'));
  // The answer tells the phone which home view to use; for the main meet it was /api/companion/me.
  EXPECT_EQ(claim["me_url"], "/api/companion/join/me");
  const std::string token = claim["device_token"];
  EXPECT_EQ(device_status(token), 401);  // not a device of the main meet
  // Kept out of the current devices as well, so the main meet's targeting does not reach this
  // phone.
  EXPECT_FALSE(core::companion_current_device_entries().contains(claim["device"]["device_id"].get<std::string>()));
  web::testing::Client client("127.0.0.1", server_->port());
  auto home = client.request("GET", "/api/companion/join/me", "", {{"Authorization", "Bearer " + token}});
  ASSERT_EQ(home.status, 200) << home.body;
  const Json view = Json::parse(home.body);
  // The rank is found in the results of the public view through athlete_id a1, the subject
  // approved above.
  EXPECT_EQ(view["athlete"]["rank"], 1);
  EXPECT_EQ(view["competition"]["phase"], "live");
  // The phone is told outright that it can neither declare, officiate nor use the relay.
  EXPECT_EQ(view["capabilities"], (Json{{"declarations", false}, {"official", false}, {"relay", false}}));
  EXPECT_EQ(client.request("GET", "/api/companion/join/me", "", {}).status, 401);
  companion::install_join_bench_access({});
}

}  // namespace companion_join_test
