// The meet of the working papers (forms, attempt cards, standings, print
// pack): "Kevät SM 2025" with a bench lifter who is not weighed, two tied
// powerlifters, one with a pending deadlift, an unofficial guest, an absent
// lifter, one without a lot and an accepted registration not yet weighed in.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "support/app_test_support.hpp"
#include "support/emit_recorder.hpp"
#include "web/test_client.hpp"

namespace reports_test {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Builds the competitor through from_json, with all three starting weights at 0 for the caller to
// replace. The lot is set afterwards because it is optional: std::nullopt gives a lifter without a
// lot. A body weight of 0 stands for one who has not been weighed.
inline core::Competitor lifter(const std::string& id, const std::string& first, const std::string& last,
                               const std::string& gender, double body_weight, const std::string& category,
                               std::optional<std::int64_t> lot) {
  core::Competitor c = core::Competitor::from_json(Json{{"id", id},
                                                        {"first_name", first},
                                                        {"last_name", last},
                                                        {"gender", gender},
                                                        {"body_weight", body_weight},
                                                        {"squat_start", 0},
                                                        {"bench_start", 0},
                                                        {"deadlift_start", 0},
                                                        {"club_name", "Testiseura ry"},
                                                        {"category_id", category}});
  c.lot_no = lot;
  return c;
}

// Declares a weight and, with lights, decides it.
inline void attempt(core::Competitor& c, core::Lift lift, int number, double weight, const char* light = nullptr) {
  c.attempt_weight(lift, number) = core::Number(weight);
  // Each light of the row gets the same text, so a decided attempt is unanimous. With no light
  // given the row is left untouched and the attempt stays undecided.
  if (light != nullptr)
    for (auto& l : c.decision_row(lift, number)) l = std::string(light);
}

// Gives one passed first attempt in each lift and the same weights as starting weights, so the
// total is the plain sum: 190, 107.5 and 230 make 527.5.
inline void three_lifts(core::Competitor& c, double squat, double bench, double deadlift) {
  attempt(c, core::Lift::squat, 1, squat, "good");
  attempt(c, core::Lift::bench, 1, bench, "good");
  attempt(c, core::Lift::deadlift, 1, deadlift, "good");
  c.squat_start = core::Number(squat);
  c.bench_start = core::Number(bench);
  c.deadlift_start = core::Number(deadlift);
}

// Every test gets its own directory, server and freshly filled meet. SetUp starts the server first
// and then writes the meet into the shared core state, which TearDown clears again for the next
// test.
class ReportsMeetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Local times must read the same on every machine: with UTC the start time below is 10:00.
    // tzset makes the C library take up the changed variable.
    setenv("TZ", "UTC", 1);
    tzset();
    const char* source = std::getenv("RAKTO_TEST_SOURCE_DIR");
    // The path below is built from this pointer, and a null one must not reach fs::path.
    ASSERT_NE(source, nullptr);
    fs::path templates = dir_.path() / "root" / "backend" / "templates" / "okpa";
    fs::create_directories(templates);
    // The form templates are copied into the test's own root before the server is started on that
    // directory.
    for (const char* name : {"kilp_tarv_lomakkeet_vn.xlsx", "kilp_tarv_lomakkeet_pp.xlsx"})
      fs::copy_file(fs::path(source) / "backend" / "templates" / "okpa" / name, templates / name);
    server_ = std::make_unique<core_test::InProcessServer>(dir_.path(), core_test::InProcessServer::Options{});
    server_->runtime().stop_competition_automation();
    // The server is already running, so the state is filled under its lock, which is held until
    // SetUp returns.
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& s = core::state();
    // The user name equals the role, which is what get() relies on when it asks for a session
    // cookie with the role as both.
    for (const char* role : {"admin", "executive", "secretary", "weighin", "speaker"})
      s.USERS[role] = Json{{"username", role}, {"role", role}, {"active", true}};
    auto& info = s.COMPETITION_INFO;
    info["name"] = "Kevät SM 2025";
    info["date"] = "2025-03-14";
    info["start_time"] = 1741946400;  // 2025-03-14 10:00 UTC
    info["organizer"] = "Testiseura ry";
    info["location"] = "Tampere";
    info["day_plan"] = Json{{"weigh_in_sessions", Json::array({Json{{"start_time", "7:00"}}})}};

    core::Competitor dahl = lifter("dahl", "Dan", "Dahl", "male", 0, "M_Miehet_93_BP", 1);
    dahl.competition_mode = "classic_bp";
    dahl.bench_start = core::Number(102.5);
    attempt(dahl, core::Lift::bench, 1, 102.5, "good");
    attempt(dahl, core::Lift::bench, 2, 107.5, "red");
    dahl.bench_rack = 7;
    dahl.bench_handoff = true;
    // Ahola and Aho tie on body weight, 92.0, and on total, 527.5. Their lots are 2 and 10, which
    // sort one way as numbers and the other way as text.
    core::Competitor ahola = lifter("ahola", "Aki", "Ahola", "male", 92.0, "M_Miehet_93_PL", 2);
    ahola.birth_year = 1990;
    three_lifts(ahola, 190, 107.5, 230);
    core::Competitor aho = lifter("aho", "Ari", "Aho", "male", 92.0, "M_Miehet_93_PL", 10);
    three_lifts(aho, 190, 107.5, 230);
    core::Competitor cronberg = lifter("cronberg", "Carl", "Cronberg", "male", 91.0, "M_Miehet_93_PL", 3);
    three_lifts(cronberg, 200, 110, 240);
    // three_lifts has just passed the deadlift, so its lights are cleared again. The 240 stays
    // declared but undecided: 200 and 110 are lifted, and a good deadlift would make 550, ahead of
    // the tied pair's 527.5.
    cronberg.decision_row(core::Lift::deadlift, 1) = {};
    core::Competitor vieras = lifter("vieras", "Vilma", "Vieras", "female", 70.0, "N_Naiset_999_PL", 11);
    vieras.is_official = false;
    core::Competitor poissa = lifter("poissa", "Paavo", "Poissa", "male", 80.0, "M_Miehet_93_PL", 12);
    poissa.is_absent = true;
    // Ties the absent lifter to the registration with this id made further down, which carries the
    // same lot, 12.
    poissa.registration_id = "reg-poissa";
    core::Competitor nolot = lifter("nolot", "Niilo", "Nolot", "male", 130.0, "M_Miehet_999_PL", std::nullopt);
    // The state receives copies, so a change to one of these lifters after this line would not
    // reach the meet. Nolot is stored here but listed in neither group below.
    for (core::Competitor* c : {&dahl, &ahola, &aho, &cronberg, &vieras, &poissa, &nolot}) s.COMPETITORS[c->id] = *c;

    core::Group first;
    first.id = "g1";
    first.name = "Ryhmä 1";
    first.discipline = "powerlifting";
    first.competitors = {"ahola", "aho", "cronberg", "vieras", "poissa"};
    core::Group bench;
    bench.id = "g2";
    bench.name = "Penkki";
    bench.discipline = "bench_only";
    bench.competitors = {"dahl"};
    s.GROUPS[first.id] = first;
    s.GROUPS[bench.id] = bench;

    core::Registrant rea;
    rea.id = "reg-rea";
    rea.first_name = "Rea";
    rea.last_name = "Rekisteri";
    rea.gender = "female";
    rea.club_name = "Testiseura ry";
    rea.declared_category_id = "N_Naiset_63_PL";
    rea.lot_no = 20;
    s.REGISTRATIONS[rea.id] = rea;
    // Copied from Rea, so whatever is not set again below, such as the club and the declared
    // category, is the same in both entries.
    core::Registrant absent_entry = rea;
    absent_entry.id = "reg-poissa";
    absent_entry.first_name = "Paavo";
    absent_entry.last_name = "Poissa";
    absent_entry.lot_no = 12;
    s.REGISTRATIONS[absent_entry.id] = absent_entry;
  }
  void TearDown() override {
    // The server goes first, so that no request is still reading the state while it is cleared.
    server_.reset();
    core_test::clear_core_state();
  }

  // Logs in as the given role through a cookie; an empty role sends none and so makes an anonymous
  // request. The status is left for the caller to check.
  web::testing::ClientResponse get(const std::string& target, const std::string& role = "admin") {
    web::testing::Client client("127.0.0.1", server_->port());
    std::vector<std::pair<std::string, std::string>> headers;
    if (!role.empty()) headers.emplace_back("Cookie", server_->session_cookie(role, role));
    return client.request("GET", target, "", headers);
  }
  static Json body_of(const web::testing::ClientResponse& answer) { return Json::parse(answer.body); }

  // Runs a command and gives its standard output.
  static std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    // A command that cannot be started gives an empty text, the same as one that prints nothing.
    if (pipe == nullptr) return out;
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
  }

  // Declared before the server and therefore destroyed after it, so the directory outlives the
  // server that works in it.
  core_test::TempDir dir_;
  std::unique_ptr<core_test::InProcessServer> server_;
};

}  // namespace reports_test
