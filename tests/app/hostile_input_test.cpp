// Every route of the loaded server against hostile input: bodies nested far
// past the JSON depth limit, broken and non-UTF-8 JSON, numbers with no JSON
// form, wrong types, oversized bodies and traversal in file names. Nothing
// answers 500, nothing crashes, refusals under /api/ are JSON, and a body
// that cannot be read changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/read_model_cache.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "support/app_test_support.hpp"
#include "util/json.hpp"
#include "web/app.hpp"
#include "web/session.hpp"
#include "web/socketio.hpp"
#include "web/test_client.hpp"

namespace app_hostile_input_test {

using Json = nlohmann::ordered_json;
using core_test::InProcessServer;
using core_test::TempDir;
using web::testing::ClientResponse;
using web::testing::HeaderList;

namespace fs = std::filesystem;

std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// A concrete path for a route pattern: each converter gets a value of the
// fixture (a name nobody holds where a real one could remove the caller).
std::string concrete_path(const std::string& pattern) {
  static const std::map<std::string, std::string> kValues = {
      {"cid", "c1"},        {"competitor_id", "c1"}, {"rid", "r1"},        {"gid", "G1"},
      {"username", "nobody"}, {"official_id", "o1"}, {"kind", "competitor"}, {"entity_id", "c1"},
      {"p", "app.js"},      {"identifier", "1"}};
  std::string out;
  std::size_t pos = 0;
  while (true) {
    auto open = pattern.find('<', pos);
    if (open == std::string::npos) return out + pattern.substr(pos);
    out += pattern.substr(pos, open - pos);
    auto close = pattern.find('>', open);
    std::string name = pattern.substr(open + 1, close - open - 1);
    if (auto colon = name.find(':'); colon != std::string::npos) name = name.substr(colon + 1);
    auto it = kValues.find(name);
    out += it == kValues.end() ? "x" : it->second;
    pos = close + 1;
  }
}

bool is_mutating(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// Mutating routes that take no JSON body ("METHOD pattern"): they answer as
// they would without one. Every other mutating route reads its body and
// refuses one it cannot parse. Uploads read multipart form data.
const std::set<std::string>& routes_without_json_body() {
  static const std::set<std::string> kRoutes = {
      "POST /api/logout",
      "DELETE /api/competitor/<cid>",
      "DELETE /api/group/<gid>",
      "DELETE /api/registration/<rid>",
      "DELETE /api/users/<username>",
      "POST /api/system/shutdown/prepare",
      "POST /api/competitor/<cid>/toggle_official",
      "POST /api/competitor/<cid>/profile-image",
      "DELETE /api/competitor/<cid>/profile-image",
      "POST /api/registration/<rid>/profile-image",
      "DELETE /api/registration/<rid>/profile-image",
      "POST /api/officials/<official_id>/profile-image",
      "DELETE /api/officials/<official_id>/profile-image",
      "POST /api/officials/event-logo",
      "POST /api/camera_companion/replay_clip",
      "POST /api/judge_admin/send_access/<path:username>",
      "POST /api/secretary/next_lifter",
      "POST /api/hide_overlay",
      "POST /api/stop_countdown",
      "POST /api/pause_countdown",
      "DELETE /api/category/<cid>",
      "POST /api/clubs/sync",
      "POST /api/clubs/<path:club_name>/logo",
      "DELETE /api/clubs/<path:club_name>/logo",
      "POST /api/suomisport/sync_current_competition",
      "POST /api/registrations/import_csv",
      "DELETE /api/judges/<int:judge_id>",
      "POST /api/judges/import_csv",
      "DELETE /api/judge_assignments/<assignment_id>",
      "DELETE /api/judge_admin/coordination/<item_id>",
      "POST /api/judge_admin/history/<int:audit_id>/restore",
      "DELETE /api/officials/<official_id>",
      "POST /api/registrations/import_okpa_xls",
      "POST /api/quick_import/preview",
      "POST /api/competition_workspaces/<filename>/import_okpa_xls",
      "POST /api/competition_workspaces/<filename>/activate",
      "POST /api/operations/checkpoints/<int:identifier>/preview",
      "POST /api/operations/brovix/preview",
      // Reads an unreadable body as an empty one: the TSV of all lifters.
      "POST /api/export_okpa_tsv_custom",
      // Reads an unreadable body as an empty one: the online update of the judge lists.
      "POST /api/judges/import_reference_pdf",
  };
  return kRoutes;
}

// Routes that check their write token (or the phone's or the relay's
// credential) before they read a body and answer in their own error form (the
// strength-bench panel and its judge phones: 403 without the token, 413 above
// 16 KiB, their own JSON messages; the display launch and the sport start:
// 403 off the server's own desktop or without their token, then their own
// 400); their own tests cover their bodies.
const std::set<std::string>& routes_with_own_body_rules() {
  static const std::set<std::string> kRoutes = {
      "POST /api/strength_bench",
      "POST /api/strength_bench/judge/invitations",
      "POST /api/strength_bench/judge/revoke",
      "POST /api/strength_bench/judge/claim",
      "POST /api/strength_bench/judge/clock",
      "POST /api/speaker_history/<competitor_id>/refresh",
      "POST /api/online_results/configure",
      "POST /api/online_results/connection",
      "POST /api/system/display-launch",
      "POST /api/system/sport-launch",
      "POST /api/stream_output_state/replay_clip",  // a body the clip normaliser refuses clears the reference
      // One refusal for every body that is not an object of screen flags,
      // malformed text included (its own tests cover it).
      "POST /api/meet_summary/settings",
      "PUT /api/meet_summary/settings",
      // The federation panel's upload: 403 without its nonce, then 415 for
      // anything but a multipart form.
      "POST /api/federation/preview",
      // The phones' routes and the relay's callback: the device token or the
      // relay secret first, from the headers (401), then the body as their
      // protocol reads it.
      "POST /api/companion/me/declaration",
      "POST /api/companion/me/declaration/reopen",
      "POST /api/companion/me/opening-attempt",
      "POST /api/companion/me/third-attempt",
      "POST /api/mobile_declaration/callback",
      "PATCH /api/companion/me",
      "POST /api/companion/me/action-request",
      "POST /api/companion/me/attempt-time-expiry",
      "POST /api/companion/me/coordination",
      "PATCH /api/companion/me/coordination/<item_id>",
      "POST /api/companion/me/coordination/<item_id>/respond",
      "POST /api/companion/me/judge-decision",
      "POST /api/companion/me/developer-judge-decision",
      "PATCH /api/companion/me/official-devices/<device_id>",
      "POST /api/companion/me/jury-status",
      "POST /api/companion/me/jury-vote",
      // The jury's own session (not even the administrator's) and a fallback
      // page's mode, login and action ticket, decided from the headers first.
      "POST /api/jury/override",
      "POST /api/fallback/<mode>/submit",
      // The join routes: 413 without a Content-Length or above 4096 bytes, a
      // body that is not JSON read as no value (400 "Virheellinen liittymispyyntö.").
      "POST /api/companion/join/requests",
      "POST /api/companion/join/requests/<request_id>/confirm",
      "POST /api/companion/join/requests/<request_id>/cancel",
      "POST /api/companion/join/lookup",
      "POST /api/companion/join/requests/<request_id>/approve",
      "POST /api/companion/join/requests/<request_id>/reject",
      "POST /api/companion/join/identities/resolve-legacy",
      "POST /api/companion/join/bindings/<device_id>/revoke",
      "PATCH /api/companion/join/bindings/<device_id>/display-name",
  };
  return kRoutes;
}

// Routes that fetch from an outside source; the fixture points those at a
// closed local port, so they may answer 502 (the source failed) but no other 5xx.
const std::set<std::string>& routes_reaching_outside() {
  static const std::set<std::string> kRoutes = {
      "POST /api/clubs/sync",
      "POST /api/okpa/calendar/sync",
      "POST /api/suomisport/sync_current_competition",
      "POST /api/kirvanesto_fetch_prs",
      "POST /api/hvx_fetch_prs",
      "POST /api/judges/import_reference_pdf",
  };
  return kRoutes;
}

// The records sync answers a failed fetch with its own 500 and error text.
const std::set<std::string>& routes_answering_500_for_outside_failures() {
  static const std::set<std::string> kRoutes = {"POST /api/reference/sync_se_records"};
  return kRoutes;
}

// The Melvi export needs Windows and Excel: elsewhere it answers 503.
const std::set<std::string>& routes_needing_an_optional_program() {
  static const std::set<std::string> kRoutes = {"GET /api/export_melvi_excel"};
  return kRoutes;
}

bool server_fault(int status, const std::string& route) {
  return status >= 500 && !(status == 502 && routes_reaching_outside().count(route)) &&
         !(status == 503 && routes_needing_an_optional_program().count(route)) &&
         !(status == 500 && routes_answering_500_for_outside_failures().count(route));
}

struct Call {
  std::string method;
  std::string path;
  std::string route;  // "METHOD pattern"
};

// Every method of every route, with concrete paths; the routes without a
// JSON body (deletes among them) come last, so that the fixture's records
// are still there for the others.
std::vector<Call> every_route(const web::App& app) {
  std::vector<Call> calls;
  for (const auto& route : app.routes()) {
    for (const auto& method : route.methods) {
      calls.push_back({method, concrete_path(route.pattern), method + " " + route.pattern});
    }
  }
  std::stable_partition(calls.begin(), calls.end(),
                        [](const Call& call) { return !routes_without_json_body().count(call.route); });
  return calls;
}

// Non-finite numbers anywhere in a value (they would be written as null).
bool has_non_finite_number(const Json& value) {
  std::vector<const Json*> pending{&value};
  while (!pending.empty()) {
    const Json* v = pending.back();
    pending.pop_back();
    if (v->is_number_float() && !std::isfinite(v->get<double>())) return true;
    if (v->is_structured()) {
      for (const auto& item : *v) pending.push_back(&item);
    }
  }
  return false;
}

// Nothing listens on the discard port of the loopback address.
constexpr const char* kClosedSource = "http://127.0.0.1:9/source";

class HostileInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Shutdown on: its confirmation reads its body only when it is available.
    server_ = std::make_unique<InProcessServer>(
        dir_.path(), InProcessServer::Options{.env = {{"RAKTO_ALLOW_SYSTEM_SHUTDOWN", "1"},
                                                      {"RAKTO_OKPA_CLUB_SOURCE_URL", kClosedSource},
                                                      {"RAKTO_OKPA_EVENTS_API_URL", kClosedSource},
                                                      {"SUOMISPORT_API_BASE_URL", kClosedSource},
                                                      {"SUOMISPORT_TOKEN_URL", kClosedSource},
                                                      {"RAKTO_OKPA_RECORDS_BASE_URL", kClosedSource},
                                                      {"RAKTO_KIRVANESTO_BASE_URL", kClosedSource},
                                                      {"RAKTO_KIRVANESTO_PROFILE_BASE_URL", kClosedSource},
                                                      {"RAKTO_OPENIPF_DOWNLOAD_URL", kClosedSource},
                                                      {"RAKTO_JUDGE_LIST_MAIN_URL", kClosedSource},
                                                      {"RAKTO_JUDGE_LIST_ACTIVITY_URL", kClosedSource}}});
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& s = core::state();
    for (const char* role : {"admin", "secretary"}) {
      s.USERS[role] = Json{{"username", role}, {"role", role}, {"active", true}};
    }
    for (const char* rid : {"r1", "r2"}) {
      core::Registrant r;
      r.id = rid;
      r.first_name = "Ilmo";
      r.last_name = "Lahti";
      r.gender = "female";
      r.birth_year = 1990;
      s.REGISTRATIONS[rid] = r;
    }
    for (const char* cid : {"c1", "c2"}) {
      core::Competitor c = core::Competitor::from_json(Json{{"id", cid},
                                                            {"first_name", "Aino"},
                                                            {"last_name", "Lahti"},
                                                            {"gender", "female"},
                                                            {"body_weight", 62.7},
                                                            {"squat_start", 100.0},
                                                            {"bench_start", 60.0},
                                                            {"deadlift_start", 120.0},
                                                            {"club_name", "Voima-Veikot"},
                                                            {"category_id", "N_Naiset_63_PL"}});
      for (core::Lift lift : core::LIFTS) {
        c.attempt_weight(lift, 1) = core::Number(90.0);
        c.decision_row(lift, 1) = {std::string("good"), std::string("good"), std::string("red")};
      }
      s.COMPETITORS[cid] = c;
    }
    core::Group g;
    g.id = "G1";
    g.name = "Ryhmä 1";
    g.max_size = 20;
    g.discipline = "powerlifting";
    g.competitors = {"c1", "c2"};
    s.GROUPS["G1"] = g;
    core::save_state();
    core::invalidate_read_models();
  }
  void TearDown() override {
    server_.reset();
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().reset();
    core::invalidate_read_models();
  }

  // A fresh admin session for each request, so that a logout on the way
  // ends nothing the next request relies on.
  HeaderList headers(bool admin, const std::string& content_type) {
    HeaderList out;
    if (!content_type.empty()) out.emplace_back("Content-Type", content_type);
    if (admin) {
      auto codec = server_->runtime().app().session_codec();
      web::Session session;
      session.set("logged_in", true);
      session.set("username", "admin");
      session.set("role", "admin");
      out.emplace_back("Cookie", codec->settings().name + "=" + codec->encode_value(session));
    }
    return out;
  }

  ClientResponse send(const std::string& method, const std::string& path, const std::string& body, bool admin,
                      const std::string& content_type = "application/json") {
    web::testing::Client client("127.0.0.1", server_->port());
    return client.request(method, path, body, headers(admin, content_type));
  }

  // The competition as the routes see it (the journal grows with every
  // request, refused ones too, so it is left out).
  Json roster() {
    std::lock_guard lock(core::STATE_IO_LOCK);
    const Json state = core::_serialize_state();
    Json out;
    for (const char* key : {"registrations", "competitors", "groups", "users", "competition_flow", "active"}) {
      out[key] = state.contains(key) ? state[key] : Json();
    }
    return out;
  }

  void expect_alive() {
    auto health = send("GET", "/api/health", "", false, "");
    EXPECT_EQ(health.status, 200);
  }

  static void expect_json_refusal(const ClientResponse& answer, const std::string& what) {
    ASSERT_TRUE(answer.header("Content-Type").has_value()) << what;
    EXPECT_EQ(answer.header("Content-Type")->substr(0, 16), "application/json") << what;
    EXPECT_TRUE(answer.json().contains("error")) << what << " " << answer.body;
  }

  TempDir dir_;
  std::unique_ptr<InProcessServer> server_;
};

// A body nested 15,000 levels deep, as JSON and as a multipart field, to
// every method of every route, with and without an admin session.
TEST_F(HostileInputTest, DeepJsonToEveryRouteIsRefusedAndTheServerStaysUp) {
  // Far past the depth limit, and within the small body limit of most routes
  // even twice over in a form.
  const std::string deep = nested(15000);
  const std::string boundary = "hostile-boundary";
  const std::string multipart = "--" + boundary +
                                "\r\nContent-Disposition: form-data; name=\"payload\"\r\n\r\n" + deep + "\r\n--" +
                                boundary +
                                "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"deep.json\"\r\n"
                                "Content-Type: application/json\r\n\r\n" +
                                deep + "\r\n--" + boundary + "--\r\n";
  const auto calls = every_route(server_->runtime().app());
  ASSERT_GT(calls.size(), 40u);
  std::size_t refused_as_json = 0;
  for (const auto& call : calls) {
    const bool reads_json = is_mutating(call.method) && !routes_without_json_body().count(call.route) &&
                            !routes_with_own_body_rules().count(call.route);
    for (bool admin : {true, false}) {
      const std::string what = call.method + " " + call.path + (admin ? " (admin)" : " (anonymous)");
      auto answer = send(call.method, call.path, deep, admin);
      EXPECT_FALSE(server_fault(answer.status, call.route)) << what << ": " << answer.status;
      if (reads_json) {
        EXPECT_TRUE(answer.status == 400 || answer.status == 401 || answer.status == 403)
            << what << ": " << answer.status << " " << answer.body.substr(0, 200);
        if (answer.status == 400) {
          EXPECT_EQ(answer.json(), (nlohmann::json{{"error", "Virheellinen JSON."}})) << what;
          ++refused_as_json;
        }
      }
      if (is_mutating(call.method)) {
        auto as_form = send(call.method, call.path, multipart, admin, "multipart/form-data; boundary=" + boundary);
        EXPECT_FALSE(server_fault(as_form.status, call.route)) << what << " multipart: " << as_form.status;
        if (reads_json) {
          EXPECT_TRUE(as_form.status == 400 || as_form.status == 401 || as_form.status == 403)
              << what << " multipart: " << as_form.status;
        }
      }
    }
  }
  EXPECT_GT(refused_as_json, 30u);
  expect_alive();
}

// The same nesting inside a Socket.IO event over long polling.
TEST_F(HostileInputTest, DeepSocketIoEventIsDroppedAndTheServerStaysUp) {
  std::atomic<int> handled{0};
  server_->runtime().socketio().on("hostile", [&](const web::SocketContext&, const nlohmann::json&, auto) { ++handled; });
  web::testing::Client client("127.0.0.1", server_->port());
  auto open = client.get("/socket.io/?EIO=4&transport=polling");
  ASSERT_EQ(open.status, 200);
  const std::string sid = nlohmann::json::parse(open.body.substr(1)).at("sid").get<std::string>();
  const std::string target = "/socket.io/?EIO=4&transport=polling&sid=" + sid;
  ASSERT_EQ(client.request("POST", target, "40", {{"Content-Type", "text/plain;charset=UTF-8"}}).body, "ok");
  ASSERT_EQ(client.get(target).body.substr(0, 2), "40");
  client.request("POST", target, "42[\"hostile\"," + nested(100000) + "]", {{"Content-Type", "text/plain;charset=UTF-8"}});
  // The session is closed: its next poll is refused as unknown.
  auto after = client.get(target);
  EXPECT_EQ(after.status, 400) << after.body;
  EXPECT_EQ(after.json()["code"], 1) << after.body;
  EXPECT_EQ(handled.load(), 0);
  expect_alive();
}

// The broken body that once reset every result.
TEST_F(HostileInputTest, BrokenBodyToResetResultsChangesNoResult) {
  const Json before = roster();
  for (std::string body : {std::string(R"({"first_name": "x",)"), std::string("{\"lift_type\": \"bench\xff\"}"),
                           std::string("NaN")}) {
    auto answer = send("POST", "/api/competitors/reset_results", body, true);
    EXPECT_EQ(answer.status, 400) << body;
    EXPECT_EQ(answer.json(), (nlohmann::json{{"error", "Virheellinen JSON."}})) << body;
  }
  EXPECT_EQ(roster(), before);
  // An empty body keeps its meaning: every result is reset.
  auto empty = send("POST", "/api/competitors/reset_results", "", true);
  EXPECT_EQ(empty.status, 200) << empty.body;
  EXPECT_NE(roster()["competitors"], before["competitors"]);
}

// Bodies that cannot be read at all change nothing on any mutating route.
TEST_F(HostileInputTest, UnreadableBodiesChangeNothingOnAnyMutatingRoute) {
  const std::vector<std::string> bodies = {
      R"({"first_name": "x",)", "{\"name\": \"\xff\xfe\"}", "NaN", "[Infinity]", R"({"body_weight": -Infinity})",
      R"({"body_weight": 1e999})", "{'first_name': 'x'}", nested(300),
  };
  const Json before = roster();
  for (const auto& call : every_route(server_->runtime().app())) {
    if (!is_mutating(call.method) || routes_without_json_body().count(call.route) ||
        routes_with_own_body_rules().count(call.route)) {
      continue;
    }
    for (const auto& body : bodies) {
      auto answer = send(call.method, call.path, body, true);
      EXPECT_EQ(answer.status, 400) << call.method << " " << call.path << " " << body.substr(0, 40) << ": "
                                    << answer.body.substr(0, 200);
    }
  }
  EXPECT_EQ(roster(), before);
  expect_alive();
}

// A body that is JSON but not an object ([], null, a text, a number) never
// reads as an empty request: every route that reads a JSON body refuses it,
// as "Virheellinen JSON." unless its own refusal of a wrong body comes first,
// and nothing changes. (An empty [] once reset every result; null started a
// new competition.)
TEST_F(HostileInputTest, JsonThatIsNotAnObjectIsRefusedByEveryRouteThatReadsABody) {
  // Routes whose own check answers first ("METHOD pattern" to its answer).
  const std::map<std::string, std::pair<int, std::string>> own_refusal = {
      {"PATCH /api/companion/devices/<device_id>", {400, "Laitetunnus on virheellinen."}},
      {"POST /api/judge_decision", {400, "Puuttuva tai virheellinen data."}},
      {"POST /api/admin_judge_decision", {400, "Puuttuva tai virheellinen data."}},
      {"POST /api/manual_decision", {400, "Puuttuva tai virheellinen data."}},
      {"POST /api/operations/preview", {400, "Toiminnon tiedot ovat virheelliset."}},
      {"POST /api/reference/openipf/update", {400, "Virheellinen OpenIPF-päivityspyyntö."}},
      {"POST /api/registration/<rid>/reset_weigh_in", {400, "Urheilijakohtainen vahvistus puuttuu."}},
      {"POST /api/speaker/award-category", {400, "Pyynnön on oltava JSON-objekti."}},
      {"POST /api/stream_output_state", {400, "Stream-asetusten muodon pitää olla JSON-objekti."}},
      {"PATCH /api/stream_output_state", {400, "Stream-asetusten muodon pitää olla JSON-objekti."}},
      {"PATCH /api/stream_automation", {400, "Kamera-automaation asetusten pitää olla JSON-objekti."}},
      {"POST /api/stream_automation/preset", {400, "Esiasetuspyynnön pitää olla JSON-objekti."}},
      {"DELETE /api/stream_automation/preset", {400, "Esiasetuspyynnön pitää olla JSON-objekti."}},
      {"POST /api/stream_automation/dry_run", {400, "Kuivaharjoittelun pitää olla JSON-objekti."}},
  };
  const Json before = core::_serialize_state();
  std::size_t routes = 0;
  for (const auto& call : every_route(server_->runtime().app())) {
    if (!is_mutating(call.method) || routes_without_json_body().count(call.route) ||
        routes_with_own_body_rules().count(call.route)) {
      continue;
    }
    ++routes;
    auto own = own_refusal.find(call.route);
    for (const char* body : {"[]", "null", "\"x\"", "42", "[{}]", "true"}) {
      auto answer = send(call.method, call.path, body, true);
      const std::string what = call.method + " " + call.path + " " + body + ": " + answer.body.substr(0, 200);
      if (own != own_refusal.end()) {
        EXPECT_EQ(answer.status, own->second.first) << what;
        EXPECT_EQ(answer.json().value("error", ""), own->second.second) << what;
      } else {
        EXPECT_EQ(answer.status, 400) << what;
        EXPECT_EQ(answer.json(), (nlohmann::json{{"error", "Virheellinen JSON."}})) << what;
      }
    }
  }
  EXPECT_GT(routes, 60u);
  const Json after = core::_serialize_state();
  for (const auto& [key, value] : before.items()) {
    if (key == "competition_event_history") continue;  // the journal notes each refusal
    EXPECT_EQ(after.value(key, Json()), value) << key;
  }
  expect_alive();
}

// The longest sweep runs as a few tests, each over every kShards-th mutating
// route (in the sweep's order) on a fresh server, so that ctest can run them
// side by side.
constexpr int kShards = 4;
class HostileInputShardTest : public HostileInputTest, public ::testing::WithParamInterface<int> {};

// Wrong types, odd numbers and huge texts in every field the routes read, and
// bodies of the wrong shape: refusals or changes, never a 500, and the state
// never holds a number without a JSON form.
TEST_P(HostileInputShardTest, WrongTypesAndOddValuesNeverAnswer500) {
  const std::vector<std::string> keys = {
      "first_name", "last_name", "gender", "birth_year", "club_name", "category_id", "declared_category_id",
      "body_weight", "squat_start", "bench_start", "deadlift_start", "squat_rack", "bench_rack", "bench_safety",
      "lot_no", "group_id", "group_ids", "competitor_ids", "lift_type", "keep_openers", "is_official", "is_absent",
      "name", "max_size", "discipline", "competition_mode", "mode", "group_hint", "equipment", "attempts",
      "username", "email", "password", "current_password", "new_password", "role", "active", "display_name",
      "token", "device_id", "challenge_token", "confirmation_phrase", "include_optional", "pr_squat", "pr_total"};
  const std::vector<Json> values = {
      nullptr, true, -1, 1.7e308, "", "NaN", "-Infinity", "1e999", "../../../etc/passwd",
      Json::array(), Json::object(), Json{{"a", Json::array({1, Json::object()})}},
      std::string(5000, 'x'), util::parse_json_text(nested(200)),
  };
  std::vector<std::string> bodies = {"[1,2]", "\"x\"", "42", "null", "{}"};
  for (const auto& value : values) {
    Json body = Json::object();
    for (const auto& key : keys) body[key] = value;
    bodies.push_back(body.dump());
  }
  int mutating = 0;
  for (const auto& call : every_route(server_->runtime().app())) {
    if (!is_mutating(call.method)) continue;
    if (mutating++ % kShards != GetParam()) continue;
    for (const auto& body : bodies) {
      auto answer = send(call.method, call.path, body, true);
      EXPECT_FALSE(server_fault(answer.status, call.route))
          << answer.status << " " << call.method << " " << call.path << " " << body.substr(0, 80) << ": "
                                    << answer.body.substr(0, 200);
      if (answer.status >= 400) expect_json_refusal(answer, call.method + " " + call.path);
    }
  }
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    EXPECT_FALSE(has_non_finite_number(core::_serialize_state()));
  }
  // What was saved reads back.
  EXPECT_NO_THROW(util::parse_json_text(core_test::read_file(core::get_state_file())));
  expect_alive();
}
INSTANTIATE_TEST_SUITE_P(EveryRoute, HostileInputShardTest, ::testing::Range(0, kShards));

// A body larger than the limit is refused before it is read, as JSON under
// /api/ (on a route open to anyone: a guarded one refuses first from the
// headers); refusals of the framework (404, 405) are JSON there too.
TEST_F(HostileInputTest, FrameworkRefusalsUnderTheApiAreJson) {
  web::testing::RawConnection raw("127.0.0.1", server_->port());
  raw.send("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Content-Length: 17000000\r\n\r\n");
  const std::string reply = raw.read_until("}\n");
  EXPECT_NE(reply.find(" 413 "), std::string::npos) << reply;
  EXPECT_NE(reply.find("application/json"), std::string::npos) << reply;
  EXPECT_NE(reply.find(R"({"error":"Pyyntö on liian suuri: enintään 64 kt."})"), std::string::npos) << reply;

  auto missing = send("GET", "/api/no-such-route", "", true, "");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json(), (nlohmann::json{{"error", "Not found"}}));
  auto wrong_method = send("PATCH", "/api/competitors/reset_results", "{}", true);
  EXPECT_EQ(wrong_method.status, 405);
  EXPECT_EQ(wrong_method.json(), (nlohmann::json{{"error", "Method not allowed"}}));
  // Outside the API the browser application and the standard pages stay.
  auto page = send("GET", "/judge/left", "", false, "");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, core_test::kIndexHtml);
  auto asset = send("GET", "/static/missing.js", "", false, "");
  EXPECT_EQ(asset.status, 404);
  EXPECT_EQ(asset.header("Content-Type").value_or(""), "text/html; charset=utf-8");
  expect_alive();
}

// Traversal in file names and path parameters reaches no file outside its
// folder and writes nothing outside the data folder.
TEST_F(HostileInputTest, TraversalInFileNamesAndPathsStaysInside) {
  core_test::write_file(dir_.path() / "secret.txt", "SECRET-CONTENT");
  const std::string boundary = "trav";
  for (const char* name : {"../../../secret.txt", "..\\..\\pwned.png", "/tmp/pwned.png", "%2e%2e%2fpwned.png"}) {
    const std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                             name + "\"\r\nContent-Type: image/png\r\n\r\n\x89PNG\r\n\x1a\npwned\r\n--" + boundary +
                             "--\r\n";
    for (const char* path : {"/api/competitor/c1/profile-image", "/api/registration/r1/profile-image",
                             "/api/officials/o1/profile-image", "/api/officials/event-logo"}) {
      auto answer = send("POST", path, body, true, "multipart/form-data; boundary=" + boundary);
      EXPECT_LT(answer.status, 500) << path << " " << name;
    }
  }
  for (const char* path : {"/static/..%2F..%2F..%2Fsecret.txt", "/static/%2e%2e/%2e%2e/%2e%2e/secret.txt",
                           "/api/public/profile-images/competitor/..%2F..%2F..%2Fsecret.txt",
                           "/api/public/profile-images/..%2F..%2F..%2F/secret.txt",
                           "/api/public/award-images/..%2F..%2Fsecret.txt", "/api/competitor/..%2F..%2Fsecret.txt"}) {
    auto answer = send("GET", path, "", true, "");
    EXPECT_LT(answer.status, 500) << path;
    EXPECT_EQ(answer.body.find("SECRET-CONTENT"), std::string::npos) << path;
  }
  EXPECT_EQ(core_test::read_file(dir_.path() / "secret.txt"), "SECRET-CONTENT");
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().filename().string().find("pwned"), std::string::npos) << entry.path();
  }
  EXPECT_FALSE(fs::exists("/tmp/pwned.png"));
  expect_alive();
}

}  // namespace app_hostile_input_test
