// What the served meet answers from a request's headers alone, and what it
// keeps of it: a body past its route's limit gets the route's own words, the
// routes that take lists of ids take a whole meet's, refusals are journaled
// (a flood folded into counted rows) and carry their route's headers, and
// every mutating route's guards are the ones the table names.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/header_requests_fixture.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/store/event_journal.hpp"
#include "core/store/refusal_journal.hpp"
#include "core/store/synchronous_save.hpp"
#include "core/access/accounts.hpp"
#include "core/store/state_file.hpp"
#include "support/app_test_support.hpp"
#include "support/emit_recorder.hpp"
#include "web/app.hpp"
#include "web/test_client.hpp"

namespace app_refusals_test {

using Json = nlohmann::ordered_json;
using web::testing::RawConnection;

using app_test::status_of;

// A quoted id of a lifter and its comma, as the entry list sends them.
std::string id_list(std::size_t count) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    char id[48];
    std::snprintf(id, sizeof id, "%08zx-0000-4000-8000-000000000000", i);
    out += (i ? ",\"" : "\"") + std::string(id) + "\"";
  }
  return out + "]";
}

class RefusalsTest : public app_test::HeaderRequestsTest {
 protected:
  RefusalsTest() : HeaderRequestsTest({{"admin", "admin"}, {"sihteeri", "secretary"}}) {}

  // The request's answer, sent from its headers alone.
  std::string answer_to_head(const std::string& request) {
    RawConnection connection("127.0.0.1", server_->port());
    connection.send(request);
    return connection.read_until("}");
  }

  // The "api_mutation" rows stored so far, once the refusals' worker has
  // stored every row handed to it.
  std::vector<Json> mutation_rows() {
    core::refusal_journal(server_->runtime().app())->flush();
    std::vector<Json> rows;
    for (const auto& event : core::_competition_event_rows_from_storage(10000)) {
      if (event.value("event_type", "") == "api_mutation") rows.push_back(event);
    }
    return rows;
  }
};

// A file past its route's limit gets the words a file just past its own
// limit gets, declared in the header and never read; a body past a limit
// that names no words gets the limit in Finnish.
TEST_F(RefusalsTest, ABodyPastItsRoutesLimitGetsTheRoutesOwnWords) {
  const std::string admin = cookie("admin", "admin") + "Origin: " + own_origin() + "\r\n";
  const std::string photo = "Profiilikuva ylittää 8 Mt:n enimmäiskoon.";
  const std::string import = "Tiedosto ylittää 10 Mt kokorajan.";
  struct Case {
    std::string what, path;
    std::size_t length;
    std::string words;
  } cases[] = {
      {"a phone photo of a lifter", "/api/competitor/c1/profile-image", 12'700'000, photo},
      {"a phone photo of an official", "/api/officials/o1/profile-image", 12'700'000, photo},
      {"a phone photo of a registration", "/api/registration/r1/profile-image", 12'700'000, photo},
      {"an event logo", "/api/officials/event-logo", 6'900'000, "Kilpailulogon enimmäiskoko on 5 Mt."},
      {"a club logo", "/api/clubs/Voimaseura/logo", 10'000'000, "Logotiedosto saa olla enintään 8 Mt."},
      {"a quick import", "/api/quick_import/preview", 12'000'000, import},
      {"a registration CSV", "/api/registrations/import_csv", 12'000'000, import},
      {"a federation entry form", "/api/registrations/import_okpa_xls", 12'000'000, import},
      {"a judges' CSV", "/api/judges/import_csv", 12'000'000, import},
      {"an archive preview", "/api/operations/brovix/preview", 10'000'000,
       "XML-tiedosto puuttuu tai ylittää 8 Mt:n kokorajan."},
      {"an OpenIPF update", "/api/reference/openipf/update", 300'000'000, "ZIP-tiedoston enimmäiskoko on 200 Mt."},
      {"a command past the small default", "/api/category", 70'000, "Pyyntö on liian suuri: enintään 64 kt."},
  };
  for (const auto& c : cases) {
    const std::string answer = answer_to_head(head("POST", c.path, c.length, admin));
    EXPECT_EQ(status_of(answer), 413) << c.what << ": " << answer;
    EXPECT_NE(answer.find(Json{{"error", c.words}}.dump()), std::string::npos) << c.what << ": " << answer;
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << c.what;
  }
}

// Every route that takes a list of ids takes the longest list a large meet
// makes; "delete selected" of a whole 2,000- or 5,000-lifter entry list is
// taken, and a bulk change of every lifter of a 2,000-lifter meet is answered
// by the bulk change's own check.
TEST_F(RefusalsTest, RoutesTakingListsOfIdsFitAWholeMeet) {
  struct ListRoute {
    std::string route;
    std::size_t ids;  // the longest list a meet sends
  };
  const ListRoute lists[] = {
      {"POST /api/competitors/delete_many", 5000},  // every lifter of the entry list
      {"PATCH /api/competitor/<cid>/group_memberships", 200},  // every group of a day plan
      {"POST /api/award_session", 500},  // highlighted lifters of a ceremony
      {"POST /api/operations/preview", 5000},  // a bulk change of every lifter
  };
  std::map<std::string, std::size_t> limits;
  for (const auto& route : server_->runtime().app().routes()) {
    for (const auto& method : route.methods) limits[method + " " + route.pattern] = route.body_limit;
  }
  for (const auto& list : lists) {
    ASSERT_TRUE(limits.count(list.route)) << list.route;
    // The ids and room for the rest of a form.
    EXPECT_GE(limits[list.route], id_list(list.ids).size() + 1024) << list.route;
  }

  web::testing::Client client("127.0.0.1", server_->port());
  const web::testing::HeaderList headers = {{"Cookie", server_->session_cookie("admin", "admin")},
                                            {"Content-Type", "application/json"}};
  for (std::size_t count : {2000, 5000}) {
    const auto answer =
        client.request("POST", "/api/competitors/delete_many", "{\"competitor_ids\":" + id_list(count) + "}", headers);
    EXPECT_EQ(answer.status, 200) << count << ": " << answer.body;
  }
  const auto bulk = client.request(
      "POST", "/api/operations/preview",
      R"({"action":"bulk","reason":"Seura vaihtui kaikille","fields":{"is_official":true},"ids":)" + id_list(2000) + "}",
      headers);
  EXPECT_EQ(bulk.status, 400) << bulk.body;
  EXPECT_EQ(Json::parse(bulk.body), (Json{{"error", "Valitse 1-200 eri kilpailijaa."}})) << bulk.body;
}

// The server's own 408, cut at a request's deadline, speaks Finnish as its
// 413s do.
TEST_F(RefusalsTest, TheServersOwnTimeoutIsInFinnish) {
  const web::Response answer = server_->runtime().app().request_timeout_answer("/api/category");
  EXPECT_EQ(answer.status, 408);
  EXPECT_EQ(Json::parse(answer.body), (Json{{"error", "Pyyntö ei saapunut kokonaan ajoissa."}}));
}

// Refusals from the headers (a credential or origin refused, no route or a
// method the path does not take) leave one row each, with their status, actor and
// address and an empty payload; what the journal leaves out (reads, the
// federation panel) stays out. The refusal carries its route's headers.
TEST_F(RefusalsTest, RefusalsFromTheHeadersAreJournaledAndCarryTheirRoutesHeaders) {
  const std::string foreign = "Origin: http://evil.example\r\n";
  struct Case {
    std::string method, path, headers;
    int status;
    bool journaled;
  } cases[] = {
      {"POST", "/api/category", "", 401, true},
      {"POST", "/api/competitors/delete_many", "", 401, true},
      {"POST", "/api/users", cookie("admin", "admin") + foreign, 403, true},
      {"POST", "/api/federation/preview", cookie("admin", "admin") + foreign, 403, false},
      {"GET", "/api/fallback/judge/state", foreign, 403, false},
      // No route, and a method its path does not take: answered unread, journaled all the same.
      {"POST", "/api/no/such/route", "", 404, true},
      {"PATCH", "/api/category", "", 405, true},
  };
  std::map<std::string, std::string> answers;
  for (const auto& c : cases) {
    // A GET declares no body (one that does is refused 400 before anything else).
    const std::string answer = answer_to_head(head(c.method, c.path, c.method == "GET" ? 0 : 10, c.headers));
    EXPECT_EQ(status_of(answer), c.status) << c.path << ": " << answer;
    answers[c.path] = answer;
  }
  // The headers its route's answers carry.
  EXPECT_NE(answers["/api/category"].find("Vary: Accept-Encoding"), std::string::npos) << answers["/api/category"];
  const std::string& fallback = answers["/api/fallback/judge/state"];
  for (const char* header : {"Cache-Control: no-store", "Referrer-Policy: no-referrer", "X-Content-Type-Options: nosniff",
                             "Content-Security-Policy: "}) {
    EXPECT_NE(fallback.find(header), std::string::npos) << header << "\n" << fallback;
  }

  const std::vector<Json> rows = mutation_rows();
  for (const auto& c : cases) {
    int found = 0;
    for (const Json& row : rows) {
      const Json& details = row["details"];
      if (details["path"] != c.path || details["method"] != c.method) continue;
      ++found;
      EXPECT_EQ(details["status_code"], c.status) << c.path;
      EXPECT_EQ(details["method"], c.method);
      EXPECT_EQ(details["remote_addr"], "127.0.0.1");
      EXPECT_EQ(details["payload"], Json::object());
      EXPECT_FALSE(details.contains("count"));
      EXPECT_EQ(row["actor"]["kind"], c.path == "/api/users" ? "user" : "network_client");
    }
    EXPECT_EQ(found, c.journaled ? 1 : 0) << c.path;
  }
}

// A refusal of a proven sender (a signed-in session) is its own row, in the
// journal before its answer arrives, whether its headers or its handler
// refused it; its row is the sender's record, not the meet's, so neither the
// memory tail nor the state file gains it.
TEST_F(RefusalsTest, AProvenSendersRefusalIsJournaledBeforeItsAnswer) {
  const std::string admin = cookie("admin", "admin");
  const std::size_t tail_before = core::state().COMPETITION_EVENT_HISTORY.size();
  struct Case {
    std::string method, path;
    std::size_t length;
    int status;
  } cases[] = {
      {"POST", "/api/no/such/route", 10, 404},         // from the headers: no route
      {"DELETE", "/api/category/no-such-category", 0, 404},  // from the handler
      {"POST", "/api/category", 10, 403},              // from the headers: the admin's rights are not the secretary's
  };
  for (const auto& c : cases) {
    const std::string extra = c.status == 403 ? cookie("sihteeri", "secretary") : admin;
    RawConnection connection("127.0.0.1", server_->port());
    connection.send(head(c.method, c.path, c.length, extra));
    const std::string answer = connection.read_until("}");
    EXPECT_EQ(status_of(answer), c.status) << c.path << ": " << answer;
    // Read from the journal file as the answer arrives: no worker to wait for.
    int found = 0;
    for (const Json& row : core::_competition_event_rows_from_storage(10000, "api_mutation")) {
      if (row["details"]["path"] == c.path && row["details"]["status_code"] == c.status) ++found;
    }
    EXPECT_EQ(found, 1) << c.path;
  }
  std::lock_guard lock(core::STATE_IO_LOCK);
  EXPECT_EQ(core::state().COMPETITION_EVENT_HISTORY.size(), tail_before);
}

// The weigh-in reset keeps its own record: no "api_mutation" row for it,
// whoever asks and whatever refuses them, its headers or its handler.
TEST_F(RefusalsTest, TheWeighInResetIsNeverJournaledAsAMutation) {
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().USERS["punnitsija"] = Json{{"username", "punnitsija"}, {"role", "weighin"}, {"active", true}};
  }
  const std::string path = "/api/registration/r1/reset_weigh_in";
  const struct {
    std::string what, headers;
    int status;
  } cases[] = {
      {"anonymous", "", 401},
      {"a weigh-in official", cookie("punnitsija", "weighin"), 403},
      {"the administrator from a foreign origin", cookie("admin", "admin") + "Origin: http://evil.example\r\n", 403},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_of(answer_to_head(head("POST", path, 10, c.headers))), c.status) << c.what;
  }
  // Refused by its handler: no such registration.
  web::testing::Client client("127.0.0.1", server_->port());
  const auto answer = client.request("POST", path, R"({"confirm":true})",
                                     {{"Cookie", server_->session_cookie("admin", "admin")},
                                      {"Content-Type", "application/json"}});
  EXPECT_GE(answer.status, 400) << answer.body;
  for (const Json& row : mutation_rows()) EXPECT_NE(row["details"]["path"], path) << row.dump();
}

// A flood of refusals from senders that prove nothing (no route, a body to no
// route, an unknown id, wrong passwords until the login's throttle answers
// 429), and of anonymous requests that succeed (logouts), leaves the meet's
// tail and its state file as they were: the replay capture the automatic
// upload looks up is still there. Every request is counted in the journal,
// in far fewer rows.
TEST_F(RefusalsTest, ARefusalFloodLeavesTheMeetsTailAndStateFileAsTheyWere) {
  Json tail_before;
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::set_competition_event_memory_limit(100);
    for (int i = 0; i < 99; ++i) core::append_competition_audit_event("competition_transition", "Vaihe " + std::to_string(i));
    Json capture = Json{{"id", "replay-capture-1"}, {"event_type", "replay_capture_ready"}, {"summary", "Uusinta"}};
    core::persist_competition_event(capture);
    tail_before = Json(core::state().COMPETITION_EVENT_HISTORY);
    core::SynchronousSaveScope write_now;
    core::save_state();
  }
  const std::string state_file = core_test::read_file(core::get_state_file());

  web::testing::Client client("127.0.0.1", server_->port());
  const web::testing::HeaderList json_body = {{"Content-Type", "application/json"}};
  std::map<int, std::uint64_t> answered;
  for (int i = 0; i < 200; ++i) {
    ++answered[client.request("POST", "/api/no/such/" + std::to_string(i)).status];
    ++answered[client.request("DELETE", "/api/category/" + std::to_string(i), "x", json_body).status];
    ++answered[status_of(answer_to_head(head("POST", "/api/unknown/" + std::to_string(i), 1, "")))];
  }
  for (int i = 0; i < 60; ++i) {
    ++answered[client.request("POST", "/api/login", R"({"username":"admin","password":"väärä salasana"})", json_body)
                   .status];
  }
  // Requests anyone may make and that succeed are no meet's events either.
  for (int i = 0; i < 100; ++i) ++answered[client.request("POST", "/api/logout", "{}", json_body).status];
  EXPECT_EQ(answered[200], 100u);
  EXPECT_EQ(answered[404], 400u);
  EXPECT_EQ(answered[401], 200u + core::kLoginFailureLimit);
  EXPECT_EQ(answered[429], 60u - core::kLoginFailureLimit);

  // Stored by now, folds included.
  const std::vector<Json> rows = mutation_rows();
  std::uint64_t counted = 0;
  for (const Json& row : rows) counted += row["details"].value("count", std::uint64_t{1});
  EXPECT_EQ(counted, 760u);
  EXPECT_LT(rows.size(), 100u);

  std::lock_guard lock(core::STATE_IO_LOCK);
  EXPECT_EQ(Json(core::state().COMPETITION_EVENT_HISTORY), tail_before);
  EXPECT_EQ(core_test::read_file(core::get_state_file()), state_file);
  core::set_competition_event_memory_limit(core::kDefaultEventMemoryLimit);
}

// Each mutating route's guards before the body, by name and in order: a
// route that lost its login guard but kept another check shows here. Roles
// are named in alphabetical order; "" is the deliberately public routes.
const std::map<std::string, std::set<std::string>>& guards_of_mutating_routes() {
  static const std::map<std::string, std::set<std::string>> kTable = {
      {"login:admin,executive,secretary",
       {
        "DELETE /api/clubs/<path:club_name>/logo",
        "DELETE /api/competition_workspaces/<filename>/competitors/<competitor_id>",
        "DELETE /api/competition_workspaces/<filename>/groups/<group_id>",
        "PATCH /api/companion/action-requests/<event_id>",
        "PATCH /api/competition_workspaces/<filename>/competitors/<competitor_id>",
        "PATCH /api/competition_workspaces/<filename>/groups/<group_id>",
        "PATCH /api/competition_workspaces/<filename>/info",
        "PATCH /api/competitor/<cid>",
        "PATCH /api/police_championship/competitors/<competitor_id>",
        "PATCH /api/secretary/competitor/<cid>/lot",
        "POST /api/clubs/<path:club_name>/logo",
        "POST /api/clubs/sync",
        "POST /api/competition_flow",
        "POST /api/competition_flow/clear_completed_segments",
        "POST /api/competition_flow/complete_current_segment",
        "POST /api/competition_flow/finish_break",
        "POST /api/competition_flow/start_break",
        "POST /api/competition_flow/technical_pause",
        "POST /api/competition_setup",
        "POST /api/competition_workspaces",
        "POST /api/competition_workspaces/<filename>/activate",
        "POST /api/competition_workspaces/<filename>/competitors",
        "POST /api/competition_workspaces/<filename>/groups",
        "POST /api/competition_workspaces/<filename>/import_okpa_xls",
        "POST /api/competitor/<cid>/set_racks",
        "POST /api/meet_summary/settings",
        "POST /api/okpa/calendar/sync",
        "POST /api/operations/apply",
        "POST /api/operations/brovix/import",
        "POST /api/operations/brovix/preview",
        "POST /api/operations/checkpoints",
        "POST /api/operations/checkpoints/<int:identifier>/preview",
        "POST /api/operations/displays/<identifier>/command",
        "POST /api/operations/okpa/import",
        "POST /api/operations/okpa/preview",
        "POST /api/operations/preview",
        "POST /api/operations/restore",
        "POST /api/operations/restore-copy",
        "POST /api/police_championship/initialize",
        "POST /api/secretary/control/advance",
        "POST /api/secretary/control/resume",
        "POST /api/secretary/extra_attempt",
        "POST /api/secretary/extra_attempt/<extra_attempt_id>/cancel",
        "PUT /api/competitor/<cid>",
        "PUT /api/meet_summary/settings",
       }},
      {"login:admin",
       {
        "DELETE /api/category/<cid>",
        "DELETE /api/competitor/<cid>",
        "DELETE /api/registration/<rid>",
        "DELETE /api/registration/<rid>/profile-image",
        "PATCH /api/registration/<rid>",
        "POST /api/attempt/clear",
        "POST /api/attempt/set_manual",
        "POST /api/category",
        "POST /api/competitor/<cid>/toggle_official",
        "POST /api/competitors/delete_many",
        "POST /api/competitors/reset_results",
        "POST /api/hide_overlay",
        "POST /api/hvx_fetch_prs",
        "POST /api/kirvanesto_fetch_prs",
        "POST /api/quick_competitor",
        "POST /api/quick_import/commit",
        "POST /api/quick_import/preview",
        "POST /api/reference/record_preview",
        "POST /api/registration",
        "POST /api/registration/<rid>/profile-image",
        "POST /api/registrations/assign_lots",
        "POST /api/registrations/import_csv",
        "POST /api/registrations/import_okpa_xls",
        "POST /api/setup/first-run/accounts",
        "POST /api/system/shutdown/confirm",
        "POST /api/system/shutdown/prepare",
        "PUT /api/registration/<rid>",
       }},
      {"login:executive,secretary",
       {
        "DELETE /api/camera_companions/<device_id>",
        "DELETE /api/competitor/<cid>/profile-image",
        "DELETE /api/officials/<official_id>",
        "DELETE /api/officials/<official_id>/profile-image",
        "DELETE /api/stream_automation/preset",
        "PATCH /api/camera_companions/<device_id>/control",
        "PATCH /api/officials/<official_id>",
        "PATCH /api/stream_automation",
        "PATCH /api/stream_output_state",
        "POST /api/award_session",
        "POST /api/award_session/control",
        "POST /api/camera_companions/<device_id>/disconnect",
        "POST /api/camera_companions/register",
        "POST /api/competition_closeout",
        "POST /api/competitor/<cid>/profile-image",
        "POST /api/officials",
        "POST /api/officials/<official_id>/profile-image",
        "POST /api/officials/event-logo",
        "POST /api/stream_automation/dry_run",
        "POST /api/stream_automation/preset",
        "POST /api/stream_output_state",
        "POST /api/stream_output_state/replay_clip",
        "POST /api/system/display-launch",
        "POST /api/system/sport-launch",
       }},
      {"device_token",
       {
        "PATCH /api/companion/me",
        "PATCH /api/companion/me/coordination/<item_id>",
        "PATCH /api/companion/me/official-devices/<device_id>",
        "POST /api/camera_companion/replay_clip",
        "POST /api/companion/me/action-request",
        "POST /api/companion/me/attempt-time-expiry",
        "POST /api/companion/me/coordination",
        "POST /api/companion/me/coordination/<item_id>/respond",
        "POST /api/companion/me/declaration",
        "POST /api/companion/me/declaration/reopen",
        "POST /api/companion/me/developer-judge-decision",
        "POST /api/companion/me/judge-decision",
        "POST /api/companion/me/jury-status",
        "POST /api/companion/me/jury-vote",
        "POST /api/companion/me/opening-attempt",
        "POST /api/companion/me/third-attempt",
        "POST /api/strength_bench/judge/clock",
       }},
      {"login:admin,secretary",
       {
        "DELETE /api/group/<gid>",
        "PATCH /api/competitor/<cid>/group_memberships",
        "PATCH /api/group/<gid>",
        "POST /api/declaration/set_next_weight",
        "POST /api/group",
        "POST /api/group/<gid>/add_competitor",
        "POST /api/group/<gid>/remove_competitor",
        "POST /api/group/<gid>/set_competition_mode",
        "POST /api/groups/create_from_group_hint",
        "POST /api/manual_decision",
        "POST /api/secretary/previous_round",
        "POST /api/registration/<rid>/reset_weigh_in",
        "POST /api/secretary/select_group",
        "POST /api/secretary/set_stage",
        "POST /api/set_attempt_weight",
        "POST /api/weigh_in_from_registration/<rid>",
        "PUT /api/group/<gid>",
       }},
      {"",
       {
        "POST /api/camera_companion/heartbeat",
        "POST /api/companion/join/requests",
        "POST /api/companion/pairings/<token>/claim",
        "POST /api/displays/heartbeat",
        "POST /api/export_okpa_tsv_custom",
        "POST /api/fallback/login",
        "POST /api/judge_admin/request_access",
        "POST /api/judge_admin/set_password",
        "POST /api/login",
        "POST /api/logout",
        "POST /api/strength_bench/judge/claim",
       }},
      {"login:executive,judge_admin",
       {
        "DELETE /api/judge_admin/coordination/<item_id>",
        "DELETE /api/judge_assignments/<assignment_id>",
        "DELETE /api/judges/<int:judge_id>",
        "PATCH /api/judge_admin/coordination/<item_id>",
        "PATCH /api/judge_assignments/<assignment_id>",
        "POST /api/judge_admin/coordination",
        "POST /api/judge_assignments",
        "POST /api/judges",
        "POST /api/judges/import_csv",
        "POST /api/judges/import_reference_pdf",
       }},
      {"login:admin,executive",
       {
        "DELETE /api/users/<username>",
        "POST /api/competition/new",
        "POST /api/reference/import_openipf",
        "POST /api/reference/rebuild_competition_pool",
        "POST /api/reference/sync_se_records",
        "POST /api/storage/select_state",
        "POST /api/suomisport/sync_current_competition",
        "POST /api/users",
       }},
      {"login:secretary",
       {
        "POST /api/admin_judge_decision",
        "POST /api/declaration_countdown/adjust",
        "POST /api/declaration_countdown/start",
        "POST /api/declaration_countdown/stop",
        "POST /api/mobile_declaration/send",
        "POST /api/secretary/advance_round",
        "POST /api/secretary/next_lifter",
        "POST /api/secretary/set_active_lifter",
       }},
      {"login:secretary,speaker",
       {
        "POST /api/adjust_countdown",
        "POST /api/opening_attempt_notice",
        "POST /api/pause_countdown",
        "POST /api/start_countdown",
        "POST /api/stop_countdown",
        "POST /api/warmup_cue/acknowledge",
       }},
      {"login:admin,secretary nonce",
       {
        "PATCH /api/companion/join/bindings/<device_id>/display-name",
        "POST /api/companion/join/bindings/<device_id>/revoke",
        "POST /api/companion/join/lookup",
        "POST /api/companion/join/requests/<request_id>/approve",
        "POST /api/companion/join/requests/<request_id>/reject",
       }},
      {"login:admin,executive,judge_admin,secretary",
       {
        "DELETE /api/companion/devices/<device_id>",
        "PATCH /api/companion/devices/<device_id>",
        "POST /api/companion/pairings",
       }},
      {"login:executive",
       {
        "POST /api/aftercomp/config",
        "POST /api/club_points_scheme",
        "POST /api/results_publication",
       }},
      {"device_token_or_official_login",
       {
        "PATCH /api/companion/messages/<message_id>",
        "POST /api/companion/messages",
       }},
      {"join_proof",
       {
        "POST /api/companion/join/requests/<request_id>/cancel",
        "POST /api/companion/join/requests/<request_id>/confirm",
       }},
      {"login",
       {
        "POST /api/account/password",
        "POST /api/judges/update_points",
       }},
      {"login:admin,developer,executive,judge_admin,secretary",
       {
        "DELETE /api/record_attempts/<competitor_id>/<lift_type>/<attempt>/officials",
        "PATCH /api/record_attempts/<competitor_id>/<lift_type>/<attempt>/officials",
       }},
      {"login:judge,judge_left,judge_main,judge_right,jury",
       {
        "POST /api/judge/me/coordination/<item_id>/respond",
        "POST /api/judge_assignments/respond",
       }},
      {"login:secretary nonce",
       {
        "POST /api/online_results/configure",
        "POST /api/online_results/connection",
       }},
      {"write_token login:admin,executive,secretary login:admin,secretary",
       {
        "POST /api/strength_bench/judge/invitations",
        "POST /api/strength_bench/judge/revoke",
       }},
      {"fallback_login",
       {
        "POST /api/fallback/<mode>/submit",
       }},
      {"login:admin nonce",
       {
        "POST /api/companion/join/identities/resolve-legacy",
       }},
      {"login:admin,executive origin",
       {
        "POST /api/reference/openipf/update",
       }},
      {"login:admin,executive,secretary,speaker refresh_rate",
       {
        "POST /api/speaker_history/<competitor_id>/refresh",
       }},
      {"login:admin,judge,judge_left,judge_main,judge_right,jury,secretary",
       {
        "POST /api/mobile_companion/send",
       }},
      {"login:admin,judge_admin",
       {
        "POST /api/judge_admin/send_access/<path:username>",
       }},
      {"login:judge,judge_left,judge_main,judge_right",
       {
        "POST /api/judge_decision",
       }},
      {"login:judge_admin",
       {
        "POST /api/judge_admin/history/<int:audit_id>/restore",
       }},
      {"login:jury",
       {
        "POST /api/jury/override",
       }},
      {"login:speaker",
       {
        "POST /api/speaker/award-category",
       }},
      {"login:admin,executive,secretary origin nonce login:admin,executive,secretary",
       {
        "POST /api/federation/preview",
       }},
      {"secret",
       {
        "POST /api/mobile_declaration/callback",
       }},
      {"write_token login:admin,executive,secretary",
       {
        "POST /api/strength_bench",
       }},
  };
  return kTable;
}

TEST_F(RefusalsTest, EveryMutatingRoutesGuardsAreTheTablesByName) {
  std::map<std::string, std::string> expected;
  for (const auto& [guards, routes] : guards_of_mutating_routes()) {
    for (const auto& route : routes) expected[route] = guards;
  }
  std::set<std::string> seen;
  for (const auto& route : server_->runtime().app().routes()) {
    std::string guards;
    for (const auto& name : route.guards) guards += (guards.empty() ? "" : " ") + name;
    for (const auto& method : route.methods) {
      if (method != "POST" && method != "PUT" && method != "PATCH" && method != "DELETE") continue;
      const std::string key = method + " " + route.pattern;
      seen.insert(key);
      auto it = expected.find(key);
      if (it == expected.end()) {
        ADD_FAILURE() << key << " (guards \"" << guards << "\") is not in the table";
        continue;
      }
      EXPECT_EQ(guards, it->second) << key;
    }
  }
  for (const auto& [route, guards] : expected) EXPECT_TRUE(seen.count(route)) << route << " is no longer declared";
}

}  // namespace app_refusals_test
