// A served meet at its end for the summary and the Melvi screens: Ryhmä A
// (three women, one of them N40), Ryhmä B (five men: two with equal GL points,
// one who failed all three squats, an unofficial guest), every attempt
// decided; Valtonen in no group. Ryhmä C (two lifters with openers only) can
// be entered later. Publication scope "all"; staff sessions by role.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/read_model_cache.hpp"
#include "core/model/state.hpp"
#include "core/pipeline/kept_answer.hpp"
#include "core/store/state_file.hpp"
#include "results/presentation.hpp"
#include "support/app_test_support.hpp"
#include "support/emit_recorder.hpp"
#include "web/test_client.hpp"

namespace results_meet_summary_fixture {

using Json = nlohmann::ordered_json;

// One row of test data that make_competitor turns into a core::Competitor. The rows are written as
// plain brace lists, so the order of the fields matters, and lifts must hold three entries because
// make_competitor reads indexes 0 to 2 without a check.
struct Lifter {
  std::string id;
  std::string last_name;
  std::string gender;
  double body_weight;
  std::string category_id;
  std::int64_t lot;
  // Best squat, bench, deadlift (attempts at -20, -10 and the best, all
  // good); 0 fails the lift three times at 200 kg; nullopt leaves it open.
  std::vector<std::optional<double>> lifts;
  // Last, so that a row may leave it out; only Vieras sets it to false.
  bool official = true;
};

// The order here is the order in the group, since add_group appends the ids as it reads them.
// Virta and Lahti share a category and a best squat of 120, but total 345 and 335.
inline const std::vector<Lifter>& group_a() {
  static const std::vector<Lifter> lifters = {
      {"lahti", "Lahti", "female", 62.0, "N_Naiset_63_PL", 1, {120.0, 65.0, 150.0}},
      {"virta", "Virta", "female", 61.5, "N_Naiset_63_PL", 2, {120.0, 70.0, 155.0}},
      {"niemi", "Niemi", "female", 60.0, "N_N40_63_PL", 3, {100.0, 55.0, 145.0}},
  };
  return lifters;
}

// Aalto and Berg have the same body weight and lifts (590 in total), so only name and lot tell
// them apart. Vieras has the highest total, 620, so counting the guest among the official lifters
// would change who leads.
inline const std::vector<Lifter>& group_b() {
  static const std::vector<Lifter> lifters = {
      {"salo", "Salo", "male", 80.5, "M_Miehet_83_PL", 1, {200.0, 130.0, 230.0}},
      {"aalto", "Aalto", "male", 82.0, "M_Miehet_83_PL", 2, {210.0, 140.0, 240.0}},
      {"berg", "Berg", "male", 82.0, "M_Miehet_83_PL", 3, {210.0, 140.0, 240.0}},
      {"carlsson", "Carlsson", "male", 83.0, "M_Miehet_83_PL", 4, {0.0, 150.0, 260.0}},
      {"vieras", "Vieras", "male", 82.5, "M_Miehet_83_PL", 5, {220.0, 150.0, 250.0}, false},
  };
  return lifters;
}

// Builds the lifter from JSON, then writes the attempts and their lights straight into the record.
// The start weights come from squat_start and fixed values, not from the lifts, so they need not
// match the first attempt.
inline core::Competitor make_competitor(const Lifter& l, double squat_start = 100.0) {
  core::Competitor c = core::Competitor::from_json(Json{{"id", l.id},
                                                        {"first_name", "Testi"},
                                                        {"last_name", l.last_name},
                                                        {"gender", l.gender},
                                                        {"body_weight", l.body_weight},
                                                        {"lot_no", l.lot},
                                                        {"squat_start", squat_start},
                                                        {"bench_start", 60.0},
                                                        {"deadlift_start", 120.0},
                                                        {"club_name", "Rauta"},
                                                        {"category_id", l.category_id}});
  c.competition_mode = "classic_pl";
  c.is_official = l.official;
  for (std::size_t i = 0; i < 3; ++i) {
    // An open lift gets neither attempt weights nor lights here; a caller who wants an opener in
    // place sets it afterwards, as enter_group_c does.
    if (!l.lifts[i]) continue;
    const core::Lift lift = core::LIFTS[i];
    for (int attempt = 1; attempt <= 3; ++attempt) {
      const bool failed = *l.lifts[i] == 0.0;
      // A best of 210 gives 190, 200 and 210; a failed lift stays at 200 for all three attempts.
      c.attempt_weight(lift, attempt) = core::Number(failed ? 200.0 : *l.lifts[i] - 10.0 * (3 - attempt));
      for (auto& light : c.decision_row(lift, attempt)) light = std::string(failed ? "red" : "good");
    }
  }
  return c;
}

// Runs a server in the test's own process, so the tests and the routes work on the same
// core::state(). start() and stop() are a pair: a test that needs other environment values can
// stop and start again on the same directory.
class MeetSummaryTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  void TearDown() override { stop(); }

  void start(std::vector<std::pair<std::string, std::optional<std::string>>> env) {
    core_test::InProcessServer::Options options;
    options.env = std::move(env);
    server_ = std::make_unique<core_test::InProcessServer>(dir_.path(), options);
    server_->runtime().stop_competition_automation();
    // Listens on this server's socketio, so it is made after the server and has to go before it.
    recorder_ = std::make_unique<core_test::EmitRecorder>(server_->runtime().socketio());
    // The server is already up, so the lock is held until the whole meet is entered; add_group
    // relies on it too.
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& s = core::state();
    for (const char* role : {"admin", "executive", "secretary", "weighin"}) {
      // The user name equals the role, which is why send() can pass the role twice to
      // session_cookie.
      s.USERS[role] = Json{{"username", role}, {"role", role}, {"active", true}};
    }
    add_group("A", "Ryhmä A", group_a());
    add_group("B", "Ryhmä B", group_b());
    s.COMPETITORS["valtonen"] =
        make_competitor({"valtonen", "Valtonen", "male", 90.0, "M_Miehet_93_PL", 0, {std::nullopt, std::nullopt, std::nullopt}});
    s.COMPETITION_INFO["name"] = "Testikisat";
    s.COMPETITION_INFO["organizer"] = "Rauta-Veikot ry";
    s.COMPETITION_INFO["results_publication_scope"] = "all";
    core::invalidate_read_models();
  }
  // The recorder goes before the server it listens to. The core state belongs to the process, not
  // to the fixture, so it is cleared last to keep this meet out of the next test.
  void stop() {
    recorder_.reset();
    server_.reset();
    core_test::clear_core_state();
  }

  // Takes no lock and empties no read models: the caller does both, as start() does. A lifter or
  // group already stored under the same id is replaced.
  static void add_group(const std::string& id, const std::string& name, const std::vector<Lifter>& lifters,
                        double squat_start = 100.0) {
    core::Group group;
    group.id = id;
    group.name = name;
    group.discipline = "powerlifting";
    for (const auto& l : lifters) {
      core::state().COMPETITORS[l.id] = make_competitor(l, squat_start);
      group.competitors.push_back(l.id);
    }
    // Stored once the list of ids is full, because the assignment copies the group and later
    // additions to the local one would not reach the state.
    core::state().GROUPS[group.id] = group;
  }

  // Ryhmä C: Toinen (opener 140) and Tuleva (opener 150), nothing decided.
  void enter_group_c() {
    edit([](core::State& s) {
      core::Group group;
      group.id = "C";
      group.name = "Ryhmä C";
      group.discipline = "powerlifting";
      // The first entry spells out the tuple type, and the second takes its type from it.
      for (const auto& [id, last, opener] : {std::tuple<const char*, const char*, double>{"toinen", "Toinen", 140.0},
                                            {"tuleva", "Tuleva", 150.0}}) {
        Lifter l{id, last, "male", 92.0, "M_Miehet_93_PL", 0, {std::nullopt, std::nullopt, std::nullopt}};
        core::Competitor c = make_competitor(l, opener);
        // make_competitor left the lot at 0 from the row above; Toinen gets 1 and Tuleva 2.
        c.lot_no = std::string(id) == "toinen" ? 1 : 2;
        c.attempt_weight(core::Lift::squat, 1) = core::Number(opener);
        s.COMPETITORS[id] = c;
        group.competitors.push_back(id);
      }
      s.GROUPS[group.id] = group;
    });
  }

  // Changes the state as a route would, without a route: memory, then the
  // read models emptied.
  template <class F>
  void edit(F f) {
    // Held over both the change and the emptying, so that nobody who takes the same lock meets the
    // new state with old read models.
    std::lock_guard lock(core::STATE_IO_LOCK);
    f(core::state());
    core::invalidate_read_models();
  }

  // An empty role sends no session cookie, so the request is anonymous. The default here is admin,
  // while get() defaults to anonymous.
  web::testing::ClientResponse send(const std::string& method, const std::string& target, const std::string& body,
                                    const std::string& role = "admin",
                                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    web::testing::Client client("127.0.0.1", server_->port());
    headers.emplace_back("Content-Type", "application/json");
    if (!role.empty()) headers.emplace_back("Cookie", server_->session_cookie(role, role));
    return client.request(method, target, body, headers);
  }
  web::testing::ClientResponse get(const std::string& target, const std::string& role = "",
                                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    return send("GET", target, "", role, std::move(headers));
  }
  Json get_json(const std::string& target) {
    auto answer = get(target);
    EXPECT_EQ(answer.status, 200) << target << ": " << answer.body;
    // Kept screens: a browser keeps the answer and asks again with its tag.
    EXPECT_EQ(answer.header("Cache-Control"), "no-cache") << target;
    // Written from their rows' kept texts, they are the records built afresh.
    if (target == "/api/meet_summary") EXPECT_EQ(answer.body, core::answer_text(results::build_meet_summary()));
    // Compares text, not parsed values, so the order of the keys and the way numbers are written
    // count too.
    if (target == "/api/melvi_display") EXPECT_EQ(answer.body, core::answer_text(results::melvi_snapshot()));
    return Json::parse(answer.body);
  }
  static Json body_of(const web::testing::ClientResponse& answer) { return Json::parse(answer.body); }
  std::string state_file_text() { return core_test::read_file(core::get_state_file()); }
  std::vector<core_test::Emitted> pushes() { return recorder_->take(); }

  // Declared before the server so that it is destroyed after it: the server runs on this path.
  core_test::TempDir dir_;
  std::unique_ptr<core_test::InProcessServer> server_;
  std::unique_ptr<core_test::EmitRecorder> recorder_;
};

// Keeps the order of the entries; one without a last name gives an empty string, so positions
// still match.
inline std::vector<std::string> last_names(const Json& entries) {
  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(entry.value("last_name", std::string()));
  return names;
}

// The ordered Json type keeps keys as they were inserted, so a test can check their order as well
// as their presence.
inline std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

}  // namespace results_meet_summary_fixture
