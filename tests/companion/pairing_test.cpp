// Pairing links, the claim, bearer authentication of the claimed phone and
// the staff's device administration, through the served pipeline.
#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "companion/companion.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/store/event_journal.hpp"
#include "core/store/state_file.hpp"
#include "core/system/runtime_info.hpp"
#include "support/app_test_support.hpp"
#include "support/own_addresses.hpp"
#include "util/settings.hpp"
#include "web/http.hpp"
#include "web/session.hpp"
#include "web/test_client.hpp"

namespace companion_pairing_test {

using Json = nlohmann::ordered_json;
using core_test::InProcessServer;
using core_test::TempDir;

// Starts a server inside the test process on a temporary directory, so a test can send real HTTP
// requests and then look straight into core::state(). Two locks matter: STATE_IO_LOCK guards the
// core state and mutex_ guards events_. Test bodies hold STATE_IO_LOCK in short blocks that end
// before the next request, and a new test should do the same.
class CompanionRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<InProcessServer>(dir_.path(), InProcessServer::Options{});
    // Relay events land in events_ instead of leaving the process. The lambda captures this, so it
    // must be detached again before the fixture is destroyed, which TearDown does.
    companion::set_companion_relay_sender_for_tests([this](const core::RelayEvent& event) {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
    });
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& s = core::state();
    // Each username equals its role, which lets call() pass one string for both arguments of
    // session_cookie().
    for (const char* role : {"admin", "secretary", "judge_admin", "executive"}) {
      s.USERS[role] = Json{{"username", role}, {"role", role}, {"active", true}};
    }
    core::Competitor c = core::Competitor::from_json(Json{{"id", "c1"}, {"first_name", "Anna"}, {"last_name", "Aalto"},
                                                          {"gender", "female"}, {"body_weight", 60.0}, {"squat_start", 100.0},
                                                          {"bench_start", 60.0}, {"deadlift_start", 120.0},
                                                          {"club_name", "Seura"}, {"category_id", "N_Naiset_63_PL"}});
    s.COMPETITORS["c1"] = c;
    core::JudgeInfo judge;
    judge.id = 4;
    judge.name = "Tuomari Tero";
    // The key is the integer 4, while the pairing requests name this judge by the string "4".
    s.JUDGES[4] = judge;
    // Written while STATE_IO_LOCK is still held, so the saved file matches the people just seeded.
    core::save_state();
  }
  // The order matters. Queued relay events are drained while the recording sender is still in
  // place, then the sender that points at this fixture is removed, then the server goes, and only
  // after that is the shared state cleared, so no request can meet a half-reset state.
  void TearDown() override {
    companion::companion_relay_dispatcher().wait_until_idle();
    companion::set_companion_relay_sender_for_tests(nullptr);
    server_.reset();
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().reset();
  }
  // An empty role sends no session cookie, which is how the tests act as the phone rather than as
  // staff. A null body goes out as an empty string, whereas Json::object() goes out as "{}".
  web::testing::ClientResponse call(const std::string& method, const std::string& target, const Json& body = nullptr,
                                    const std::string& role = "secretary") {
    web::testing::HeaderList headers{{"Content-Type", "application/json"}};
    if (!role.empty()) {
      const std::string cookie = server_->session_cookie(role, role);
      headers.push_back({"Cookie", cookie});
    }
    web::testing::Client client("127.0.0.1", server_->port());
    return client.request(method, target, body.is_null() ? "" : body.dump(), headers);
  }
  // Uses EXPECT rather than ASSERT because a gtest ASSERT can only return from a void function.
  // After a wrong status the helper therefore carries on, and the body printed with the failure
  // tells why.
  Json pair(const Json& body, const std::string& role = "secretary") {
    auto created = call("POST", "/api/companion/pairings", body, role);
    EXPECT_EQ(created.status, 201) << created.body;
    return Json::parse(created.body);
  }
  std::string token_of(const Json& link) {
    const std::string deep = link["deep_link"];
    const auto start = deep.find("token=") + 6;
    return deep.substr(start, deep.find('&', start) - start);
  }
  // Claims without a staff session: the token in the path is what entitles the phone. device_id is
  // written after extra is copied, so the device argument wins over one given in extra.
  Json claim(const std::string& token, const std::string& device, const Json& extra = Json::object()) {
    Json body = extra;
    body["device_id"] = device;
    auto answer = call("POST", "/api/companion/pairings/" + token + "/claim", body, "");
    EXPECT_EQ(answer.status, 200) << answer.body;
    return Json::parse(answer.body);
  }
  // Puts the header on a bare request and calls the authentication directly, without going through
  // HTTP. An empty result means the token was accepted; otherwise it is the text of the
  // CompanionTokenError. Another kind of exception is not caught and fails the test.
  std::string auth_error(const std::string& header) {
    web::Request request;
    request.headers.set("Authorization", header);
    try {
      companion::companion_device_from_request(request);
      return "";
    } catch (const device_tokens::CompanionTokenError& error) {
      return error.what();
    }
  }

  // Declared before server_, so it is destroyed after it and the server never outlives the
  // directory it was started on.
  TempDir dir_;
  std::unique_ptr<InProcessServer> server_;
  // Guards events_, which the relay sender fills while a test may be reading.
  std::mutex mutex_;
  std::vector<core::RelayEvent> events_;
};

TEST_F(CompanionRoutes, CreatingALinkChecksRoleRightsAndLifetime) {
  struct Case {
    Json body;
    std::string role;
    int status;
    std::string error;
  };
  // The third row also lacks a subject_id, yet expects 403, so the manager's right to the role is
  // settled before the subject is looked at. The last row fails because it neither names a person
  // nor lets the phone choose one.
  const std::vector<Case> cases{
      {{{"role", "pilot"}}, "secretary", 400, "Companion-rooli ei ole sallittu."},
      {{{"role", "developer"}}, "secretary", 403, "Kehittäjälaitteen voi valtuuttaa vain järjestelmänvalvoja."},
      {{{"role", "declaration"}}, "judge_admin", 403, "Tuomarivastaava voi parittaa vain tuomari- ja jurylaitteita."},
      {{{"role", "declaration"}, {"subject_id", "nobody"}}, "secretary", 404, "Valittua henkilöä ei löytynyt tästä kilpailusta."},
      {{{"role", "jury"}, {"allow_subject_selection", false}}, "secretary", 400, "Valitse henkilö tai salli valinta puhelimessa."},
  };
  for (const Case& c : cases) {
    auto answer = call("POST", "/api/companion/pairings", c.body, c.role);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(Json::parse(answer.body)["error"], c.error);
  }
  // Huge and infinite lifetimes clamp like any other.
  const std::vector<std::pair<Json, int>> lifetimes{{1, 2},       {60, 30},       {"abc", 15},  {1e300, 30},
                                                    {-1e300, 2},  {"1e400", 30},  {"-inf", 2}};
  // Lifetimes are held between 2 and 30 minutes: 1 becomes 2 and 60 becomes 30, while text that is
  // no number, "abc", gives 15. The string "1e400" is too large for a double and still ends at 30,
  // and "-inf" ends at 2.
  for (auto [ttl, minutes] : lifetimes) {
    Json link = pair({{"role", "speaker"}, {"ttl_minutes", ttl}});
    std::lock_guard lock(core::STATE_IO_LOCK);
    bool found = false;
    // The map is keyed by the token's hash, so the session is found by its id instead. The found
    // flag keeps the test from passing when no session matches and the checks in the loop never
    // run.
    for (const auto& [hash, session] : core::state().COMPANION_PAIRINGS) {
      if (session["id"] == link["pairing_id"]) {
        found = true;
        // The timestamps are in seconds, so a 30 minute link must show a difference of 1800.
        EXPECT_EQ(session["expires_at"].get<std::int64_t>() - session["created_at"].get<std::int64_t>(), minutes * 60);
        EXPECT_NE(hash, token_of(link));  // only the hash is stored
      }
    }
    EXPECT_TRUE(found);
  }
  Json link = pair({{"role", "declaration"}, {"subject_id", "c1"}});
  EXPECT_EQ(link["deep_link"].get<std::string>().rfind("rakto://pair?token=", 0), 0u);
  EXPECT_NE(link["deep_link"].get<std::string>().find("&backend=http%3A%2F%2F"), std::string::npos);
  EXPECT_NE(link["deep_link"].get<std::string>().find("&relay="), std::string::npos);
  EXPECT_NE(link["deep_link"].get<std::string>().find("&cert_sha256="), std::string::npos);
  EXPECT_NE(link["qr_url"].get<std::string>().find("/qr.svg"), std::string::npos);
  // A loopback request hands the phone an address it can reach.
  const auto own = core::local_ipv4s();
  EXPECT_EQ(link["backend_url"], "http://" + (own.empty() ? std::string("127.0.0.1") : own.front()) + ":" +
                                     std::to_string(server_->port()));
  // Looks through the whole saved file rather than one field, so the clear token may not reach the
  // disk under any key.
  EXPECT_EQ(core_test::read_file(core::get_state_file()).find(token_of(link)), std::string::npos);
}

// The secretary makes the link on the server machine itself (a loopback
// request), whose host name resolves to loopback only: the link names the
// interface's LAN address, never 127.0.0.1.
TEST_F(CompanionRoutes, ALinkMadeOnTheServerMachineNamesItsInterfaceAddress) {
  // Created after SetUp has started the server, and still the link must follow it. The address
  // therefore has to be worked out for each request, not remembered from startup.
  const core_test::NameOnLoopbackMachine machine;
  const Json link = pair({{"role", "declaration"}, {"subject_id", "c1"}});
  const std::string backend = std::string("http://") + core_test::kInterfaceAddress + ":" + std::to_string(server_->port());
  EXPECT_EQ(link["backend_url"], backend);
  // The search starts at "://" because the relay's scheme depends on the TLS settings, which this
  // test does not fix. 8787 is the relay port used when RAKTO_RELAY_PORT is not set.
  EXPECT_NE(link["relay_url"].get<std::string>().find(std::string("://") + core_test::kInterfaceAddress + ":8787"),
            std::string::npos)
      << link["relay_url"];
  EXPECT_NE(link["deep_link"].get<std::string>().find("&backend=http%3A%2F%2F192.0.2.2%3A"), std::string::npos)
      << link["deep_link"];
}

TEST_F(CompanionRoutes, ClaimIssuesATokenOnceAndBearerAuthenticationChecksIt) {
  const std::string token = token_of(pair({{"role", "declaration"}, {"subject_id", "c1"}}));
  auto bad = call("POST", "/api/companion/pairings/" + token + "/claim", Json{{"device_id", "x"}}, "");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Json::parse(bad.body)["error"], "Laitetunnus puuttuu tai sen muoto on virheellinen.");
  // The same token still works after the refused attempt above: a malformed device id must not use
  // up the link, or one bad request would force staff to make a new one.
  Json first = claim(token, "phone-one-0001", {{"device_name", "Pixel"}});
  EXPECT_EQ(first["message"], "Laite paritettu kilpailuun.");
  EXPECT_EQ(first["device"]["display_name"], "Pixel");
  ASSERT_TRUE(first["connection"].contains("relay_url"));
  // Even the phone that made the claim cannot repeat it. The answer has the same text for a wrong,
  // a used and an expired code, so it does not tell which one applies.
  auto again = call("POST", "/api/companion/pairings/" + token + "/claim", Json{{"device_id", "phone-one-0001"}}, "");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(Json::parse(again.body)["error"], "Parituskoodi on virheellinen, käytetty tai vanhentunut.");
  const std::string device_token = first["device_token"];
  EXPECT_EQ(auth_error("Bearer " + device_token), "");
  // The scheme word is matched without regard to case. A different scheme, as in the next check,
  // counts as no authorisation at all.
  EXPECT_EQ(auth_error("bearer " + device_token), "");
  EXPECT_EQ(auth_error("Token abc"), "Laitevaltuutus puuttuu.");
  // The journal never holds the clear link.
  EXPECT_EQ(core_test::read_file(core::competition_audit_file()).find(token), std::string::npos);

  // A second phone for the same competitor revokes the first.
  Json second = claim(token_of(pair({{"role", "declaration"}, {"subject_id", "c1"}})), "phone-two-0002");
  EXPECT_EQ(auth_error("Bearer " + device_token), "Laitevaltuutus on peruttu.");
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    EXPECT_EQ(core::state().COMPETITORS.at("c1").mobile_device_id, "phone-two-0002");
    // The second phone's token is still current, so renaming the state file changes just one
    // thing: the competition the server believes it is running. The next check must then fail for
    // that reason and not for a revoked token.
    core::state().COMPETITION_INFO["state_filename"] = "other.json";
  }
  EXPECT_EQ(auth_error("Bearer " + second["device_token"].get<std::string>()), "Laite on paritettu toiseen kilpailuun.");
}

TEST_F(CompanionRoutes, AdministrationRenamesRebindsAndDeletes) {
  Json claimed = claim(token_of(pair({{"role", "jury"}, {"subject_id", "4"}})), "jury-phone-0001");
  const std::string old_token = claimed["device_token"];
  claim(token_of(pair({{"role", "speaker"}})), "speaker-phone-01");

  auto listed = call("GET", "/api/companion/devices", nullptr, "judge_admin");
  ASSERT_EQ(listed.status, 200);
  Json list = Json::parse(listed.body);
  ASSERT_EQ(list["devices"].size(), 1u);  // no speaker for a limited manager
  EXPECT_FALSE(list["devices"][0]["online"].get<bool>());
  EXPECT_NE(list["relay_error"], "");  // no relay here
  // This has to come before the null check. operator[] on a non-const Json object inserts a null
  // for an absent key, so is_null() alone would also pass if token_id were left out.
  ASSERT_TRUE(list["devices"][0].contains("token_id"));
  EXPECT_TRUE(list["devices"][0]["token_id"].is_null());

  // A name of blanks counts as empty, and 121 characters is too long; both are refused with the
  // same message.
  for (const Json& body : {Json{{"display_name", " "}}, Json{{"display_name", std::string(121, 'a')}}}) {
    auto answer = call("PATCH", "/api/companion/devices/jury-phone-0001", body);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(Json::parse(answer.body)["error"], "Laitteen näkyvä nimi on virheellinen.");
  }
  // A judge_admin may manage this jury phone but not turn it into a speaker, or a patch would get
  // round the limit set on creating links.
  auto speaker = call("PATCH", "/api/companion/devices/jury-phone-0001", Json{{"role", "speaker"}}, "judge_admin");
  EXPECT_EQ(speaker.status, 403);

  // An empty patch changes no field and still issues a new token, which ends the old one at once.
  auto rebound = call("PATCH", "/api/companion/devices/jury-phone-0001", Json::object());
  ASSERT_EQ(rebound.status, 200) << rebound.body;
  Json answer = Json::parse(rebound.body);
  EXPECT_EQ(answer["message"], "Laitteen rooli ja kayttaja paivitettiin.");
  EXPECT_NE(answer["device_token"], old_token);
  EXPECT_NE(auth_error("Bearer " + old_token), "");
  EXPECT_EQ(auth_error("Bearer " + answer["device_token"].get<std::string>()), "");
  // The event is sent through the dispatcher and may come later than the HTTP answer, so events_
  // is read only after the queue is empty. The five second limit turns a stuck dispatcher into a
  // failure instead of a hang.
  ASSERT_TRUE(companion::companion_relay_dispatcher().wait_until_idle(5.0));
  {
    std::lock_guard lock(mutex_);
    bool pushed = false;
    for (const auto& event : events_) {
      if (event.event_type == "pairing_updated" && event.device_ids == std::vector<std::string>{"jury-phone-0001"}) {
        // Staff made the request, so the phone learns its new token from this event. It must equal
        // the token in the answer, since the old one no longer works. If several events match, the
        // last one decides.
        pushed = Json::parse(event.payload)["deviceToken"] == answer["device_token"];
      }
    }
    EXPECT_TRUE(pushed);
  }

  auto missing = call("DELETE", "/api/companion/devices/unknown-device-01");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(Json::parse(missing.body)["error"], "Laitetta ei löytynyt tästä kilpailusta.");
  auto removed = call("DELETE", "/api/companion/devices/jury-phone-0001");
  EXPECT_EQ(removed.status, 200);
  EXPECT_NE(auth_error("Bearer " + answer["device_token"].get<std::string>()), "");
}

TEST_F(CompanionRoutes, AnUnwritableRevocationListRefusesTheDeleteWithNothingChanged) {
  claim(token_of(pair({{"role", "speaker"}})), "speaker-phone-01");
  const auto file = dir_.path() / "revocations-dir";
  // A directory at the file's path makes writing fail whatever rights the test runs with.
  std::filesystem::create_directories(file / "companion_revocations.json");  // a folder where the file should be
  // Set after the claim, so pairing runs with the usual list and only the delete meets the
  // unwritable one.
  util::ScopedEnv env("RAKTO_COMPANION_REVOCATION_FILE", (file / "companion_revocations.json").string());
  auto refused = call("DELETE", "/api/companion/devices/speaker-phone-01");
  EXPECT_EQ(refused.status, 500);
  std::lock_guard lock(core::STATE_IO_LOCK);
  // The device must still be listed after the 500. Had it been dropped first, staff would see it
  // as gone while its token had never reached the revocation list.
  EXPECT_TRUE(core::state().COMPANION_DEVICES.contains("speaker-phone-01"));
}

TEST_F(CompanionRoutes, TheQrCodeIsOneSvgPathOfAnOpenLink) {
  const std::string token = token_of(pair({{"role", "speaker"}}));
  auto qr = call("GET", "/api/companion/pairings/" + token + "/qr.svg", nullptr, "");
  // The QR generator is optional in the build, so its absence is a proper answer with its own
  // message, and the rest of the test is skipped.
  if (qr.status == 503) {
    EXPECT_EQ(Json::parse(qr.body)["error"], "QR-koodikirjasto puuttuu palvelimelta.");
    GTEST_SKIP() << "built without a QR generator";
  }
  ASSERT_EQ(qr.status, 200);
  EXPECT_EQ(qr.header("Content-Type").value_or(""), "image/svg+xml; charset=utf-8");
  // The picture encodes a link that can still be claimed, so it must not stay in a cache.
  EXPECT_EQ(qr.header("Cache-Control").value_or(""), "no-store");
  EXPECT_EQ(qr.header("Content-Security-Policy").value_or(""), "default-src 'none'; style-src 'unsafe-inline'");
  EXPECT_NE(qr.body.find("<svg"), std::string::npos);
  std::size_t paths = 0;
  // Moving on from at + 1 steps past the match just found, so each "<path" is counted once.
  for (auto at = qr.body.find("<path"); at != std::string::npos; at = qr.body.find("<path", at + 1)) ++paths;
  EXPECT_EQ(paths, 1u);
  // This is one unit square in relative SVG commands: right 1, down 1, left 1, close. Together
  // with the count of one it shows that the squares share a single path instead of having an
  // element each.
  EXPECT_NE(qr.body.find("h1v1h-1z"), std::string::npos);  // the modules are in it

  claim(token, "speaker-phone-01");  // a used link has no code any more
  auto gone = call("GET", "/api/companion/pairings/" + token + "/qr.svg", nullptr, "");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(Json::parse(gone.body)["error"], "Parituskoodi on virheellinen, käytetty tai vanhentunut.");
}

TEST_F(CompanionRoutes, AnUnreadableRevocationListRefusesEveryBearerToken) {
  const std::string device_token = claim(token_of(pair({{"role", "speaker"}})), "speaker-phone-01")["device_token"];
  // Proves the token good before the list is broken, so the later refusal can only come from the
  // list.
  ASSERT_EQ(auth_error("Bearer " + device_token), "");
  core_test::write_file(dir_.path() / "broken-revocations.json", "{not json");
  util::ScopedEnv env("RAKTO_COMPANION_REVOCATION_FILE", (dir_.path() / "broken-revocations.json").string());
  // With an unreadable list the server cannot tell whether a token was revoked, so it refuses even
  // one that was valid a moment ago.
  EXPECT_EQ(auth_error("Bearer " + device_token), "Peruttujen laitevaltuutusten luetteloa ei voitu lukea.");
}

TEST_F(CompanionRoutes, RemovingACameraPhoneReleasesItsStreamCamerasAndWritesTheInstallation) {
  claim(token_of(pair({{"role", "camera"}})), "camera-phone-0001", {{"device_name", "Takakamera"}});
  std::int64_t revision = 0;
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    Json& output = core::state().STREAM_OUTPUT_STATE;
    // Three cameras cover the three cases: front_diagonal is bound to the phone and owns its
    // source, side is bound to it with a source that has no owner, and rear_high belongs to
    // another phone.
    output["camera_device_bindings"]["front_diagonal"] = "camera-phone-0001";
    output["camera_source_owners"]["front_diagonal"] = "camera-phone-0001";
    output["camera_sources"]["front_diagonal"] = "rtmp://127.0.0.1:1935/live/phone";
    // Bound to the phone, but its source set by the desk: the source stays.
    output["camera_device_bindings"]["side"] = "camera-phone-0001";
    output["camera_source_owners"]["side"] = "";
    output["camera_sources"]["side"] = "rtmp://127.0.0.1:1935/live/desk";
    output["camera_device_bindings"]["rear_high"] = "other-camera-001";
    output["camera_sources"]["rear_high"] = "rtmp://127.0.0.1:1935/live/other";
    // Read under the same lock as the edits above, as the starting point for the check that the
    // delete raises it by one.
    revision = output["revision"].get<std::int64_t>();
    core::save_state();
  }
  auto removed = call("DELETE", "/api/companion/devices/camera-phone-0001");
  ASSERT_EQ(removed.status, 200) << removed.body;
  Json output;
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    // Copied under the lock, so the checks below need no lock and compare one consistent moment.
    output = core::state().STREAM_OUTPUT_STATE;
    EXPECT_FALSE(core::state().CAMERA_COMPANIONS.contains("camera-phone-0001"));
  }
  // Two bindings are cleared in a single change, so the revision rises by one and not once per
  // camera.
  EXPECT_EQ(output["revision"], revision + 1);
  // Released entries become empty strings; the camera keys themselves stay.
  EXPECT_EQ(output["camera_device_bindings"]["front_diagonal"], "");
  EXPECT_EQ(output["camera_source_owners"]["front_diagonal"], "");
  EXPECT_EQ(output["camera_sources"]["front_diagonal"], "");
  EXPECT_EQ(output["camera_device_bindings"]["side"], "");
  EXPECT_EQ(output["camera_sources"]["side"], "rtmp://127.0.0.1:1935/live/desk");
  EXPECT_EQ(output["camera_device_bindings"]["rear_high"], "other-camera-001");
  EXPECT_EQ(output["camera_sources"]["rear_high"], "rtmp://127.0.0.1:1935/live/other");

  // The venue's installation file holds the same, and no longer the phone.
  const Json installation = Json::parse(core_test::read_file(core::paths().STREAM_INSTALLATION_FILE));
  EXPECT_FALSE(installation["camera_companions"].contains("camera-phone-0001"));
  EXPECT_EQ(installation["stream_output_state"]["camera_device_bindings"], output["camera_device_bindings"]);
  EXPECT_EQ(installation["stream_output_state"]["camera_sources"], output["camera_sources"]);
}

TEST_F(CompanionRoutes, AnAuthenticatedDeviceIsTheActorOfItsRequest) {
  const std::string jury_token = claim(token_of(pair({{"role", "jury"}, {"subject_id", "4"}})), "jury-phone-0001")["device_token"];
  const std::string speaker_token =
      claim(token_of(pair({{"role", "speaker"}})), "speaker-phone-01", {{"device_name", "Kuuluttajan puhelin"}})["device_token"];
  struct Case {
    std::string token;
    Json actor;
  };
  // A device bound to a person is named after that person, here the judge, while one without a
  // subject goes by the device name given at the claim.
  const std::vector<Case> cases{
      {jury_token, Json{{"kind", "device"}, {"username", ""}, {"role", "jury"}, {"name", "Tuomari Tero"},
                        {"subject_id", "4"}, {"device_id", "jury-phone-0001"}}},
      {speaker_token, Json{{"kind", "device"}, {"username", ""}, {"role", "speaker"}, {"name", "Kuuluttajan puhelin"},
                           {"subject_id", ""}, {"device_id", "speaker-phone-01"}}},
  };
  for (const Case& c : cases) {
    web::Request request;
    request.headers.set("Authorization", "Bearer " + c.token);
    // The actor is read from the same request afterwards, so authentication must run first: it is
    // what ties the device to the request.
    companion::companion_device_from_request(request);
    EXPECT_EQ(core::_request_audit_actor(&request).to_json(), c.actor);
  }
  web::Request refused;
  refused.headers.set("Authorization", "Bearer not-a-token");
  EXPECT_THROW(companion::companion_device_from_request(refused), device_tokens::CompanionTokenError);
  // A refused token leaves no device behind on the request, which is then recorded as a plain
  // network client.
  EXPECT_EQ(core::_request_audit_actor(&refused).kind, "network_client");
  // A service its route's guard proved (the relay by its secret) is named as
  // such, so its rows stay the meet's own.
  web::Request relay;
  // Filled in by hand here in place of a route guard. The account becomes the actor's name, while
  // the sender text does not appear in the actor.
  relay.proven = web::Proof{.sender = "relay-secret", .account = "relay"};
  EXPECT_EQ(core::_request_audit_actor(&relay).to_json(),
            (Json{{"kind", "service"}, {"username", ""}, {"role", ""}, {"name", "relay"}, {"subject_id", ""},
                  {"device_id", ""}}));
}

// Fetched without a session, since a phone has none before the app is installed. The same running
// server answers 404 and then 200, so the path is read from the environment on each request.
TEST_F(CompanionRoutes, TheApkIsServedAsAnAttachmentWhenPresent) {
  util::ScopedEnv env("RAKTO_COMPANION_ANDROID_APK", (dir_.path() / "missing.apk").string());
  auto absent = call("GET", "/api/companion/android-apk", nullptr, "");
  EXPECT_EQ(absent.status, 404);
  EXPECT_EQ(Json::parse(absent.body)["error"], "Android-asennuspakettia ei ole vielä rakennettu palvelimelle.");
  core_test::write_file(dir_.path() / "app.apk", "PK-apk-bytes");
  util::ScopedEnv present("RAKTO_COMPANION_ANDROID_APK", (dir_.path() / "app.apk").string());
  auto served = call("GET", "/api/companion/android-apk", nullptr, "");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "PK-apk-bytes");
  EXPECT_NE(served.header("Content-Disposition").value_or("").find("RAKTO-Tolvari.apk"), std::string::npos);
}

// The addresses a phone is given, from the request it was paired through.
TEST(CompanionConnectionUrls, FollowTheRequestAndTheRelaySettings) {
  struct Case {
    std::string scheme;
    std::string host;
    int port;
    std::vector<std::pair<std::string, std::string>> env;
    std::string backend;
    std::string relay;
  };
  // The backend address takes scheme, host and port from the request: IPv6 gets brackets, and 443
  // on https or 80 on http is left out. The relay's scheme comes from RAKTO_RELAY_USE_SSL, then
  // RAKTO_USE_SSL, then TLS. A public base URL replaces the relay address entirely, after its
  // blanks and closing slash are trimmed.
  const std::vector<Case> cases{
      {"https", "fd00::5", 443, {{"RAKTO_USE_SSL", "0"}}, "https://[fd00::5]", "http://[fd00::5]:8787"},
      {"http", "10.0.0.7", 5000, {{"RAKTO_USE_SSL", "0"}, {"RAKTO_RELAY_PORT", "9000"}}, "http://10.0.0.7:5000",
       "http://10.0.0.7:9000"},
      {"http", "10.0.0.7", 80, {{"RAKTO_RELAY_PUBLIC_BASE_URL", " https://relay.example:9443/ "}}, "http://10.0.0.7",
       "https://relay.example:9443"},
      // A relay on TLS is only reachable over TLS.
      {"https", "10.0.0.7", 5000, {{"RAKTO_USE_SSL", "0"}, {"RAKTO_RELAY_USE_SSL", "1"}}, "https://10.0.0.7:5000",
       "https://10.0.0.7:8787"},
      {"https", "10.0.0.7", 5000, {}, "https://10.0.0.7:5000", "https://10.0.0.7:8787"},  // TLS unless turned off
      {"https", "10.0.0.7", 5000, {{"RAKTO_USE_SSL", "1"}, {"RAKTO_RELAY_USE_SSL", "0"}}, "https://10.0.0.7:5000",
       "http://10.0.0.7:8787"},
  };
  for (const Case& c : cases) {
    // Holds the overrides until the end of the iteration; they must still be in force when the
    // addresses are worked out below.
    std::vector<std::unique_ptr<util::ScopedEnv>> env;
    // All four names are overridden for each row, with an empty optional where the row is silent,
    // so a value set on the developer's machine cannot change the result.
    for (const char* name : {"RAKTO_RELAY_PUBLIC_BASE_URL", "RAKTO_RELAY_USE_SSL", "RAKTO_USE_SSL", "RAKTO_RELAY_PORT"}) {
      std::optional<std::string> value;
      for (const auto& [set, given] : c.env) {
        if (set == name) value = given;
      }
      env.push_back(std::make_unique<util::ScopedEnv>(name, value));
    }
    web::Request request;
    request.scheme = c.scheme;
    request.host = c.host;
    request.port = c.port;
    const companion::ConnectionUrls urls = companion::companion_connection_urls(request);
    EXPECT_EQ(urls.backend_url, c.backend) << c.host << ":" << c.port;
    EXPECT_EQ(urls.relay_url, c.relay) << c.host << ":" << c.port;
  }
}

}  // namespace companion_pairing_test
