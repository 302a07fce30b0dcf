// A served meet with results to rank: ten lifters in four buckets (two
// women's classes, the men's 83 kg three-lift and bench), a lifter who
// failed all three squats, an unofficial guest, one without any decided
// attempt and one without a club; a club register that knows two of the
// clubs; broadcasts recorded; staff sessions by role.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/read_model_cache.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "support/app_test_support.hpp"
#include "support/emit_recorder.hpp"
#include "web/test_client.hpp"

namespace results_test {

using Json = nlohmann::ordered_json;

// One lifter: lifts in order squat, bench, deadlift; a lift of nullopt is
// not lifted, a lift of 0 failed three times (at 200 kg).
struct Lifter {
  std::string id;
  std::string first_name;
  std::string last_name;
  std::string gender;
  double body_weight;
  std::string category_id;
  std::string club;
  std::vector<std::optional<double>> lifts;
  std::string mode = "classic_pl";
  bool official = true;
};

inline const std::vector<Lifter>& meet_lifters() {
  static const std::vector<Lifter> lifters = {
      {"virta", "Anna", "Virta", "female", 61.5, "N_Naiset_63_PL", "Rauta", {120.0, 70.0, 150.0}},
      {"lahti", "Bea", "Lahti", "female", 62.0, "N_Naiset_63_PL", "Voima", {120.0, 65.0, 155.0}},
      {"niemi", "Cilla", "Niemi", "female", 60.0, "N_N40_63_PL", "Rauta", {100.0, 55.0, 145.0}},
      {"salo", "Eero", "Salo", "male", 80.5, "M_Miehet_83_PL", "Voima", {200.0, 140.0, 250.0}},
      {"aalto", "Jussi", "Aalto", "male", 82.0, "M_Miehet_83_PL", "Kuula", {210.0, 130.0, 250.0}},
      {"berg", "Kalle", "Berg", "male", 82.0, "M_Miehet_83_PL", "", {200.0, 140.0, 250.0}},
      {"carlsson", "Olli", "Carlsson", "male", 83.0, "M_Miehet_83_PL", "Voima", {0.0, 150.0, 260.0}},
      {"ek", "Pekka", "Ek", "male", 81.0, "M_Miehet_83_BP", "Kuula", {std::nullopt, 180.0, std::nullopt},
       "classic_bp"},
      {"vieras", "Urho", "Vieras", "male", 82.5, "M_Miehet_83_PL", "Kuula", {220.0, 150.0, 250.0}, "classic_pl",
       false},
      {"tyhja", "Niko", "Tyhjä", "male", 79.0, "M_Miehet_83_PL", "Kuula", {std::nullopt, std::nullopt, std::nullopt}},
  };
  return lifters;
}

inline core::Competitor make_competitor(const Lifter& l) {
  core::Competitor c = core::Competitor::from_json(Json{{"id", l.id},
                                                        {"first_name", l.first_name},
                                                        {"last_name", l.last_name},
                                                        {"gender", l.gender},
                                                        {"body_weight", l.body_weight},
                                                        {"squat_start", 100.0},
                                                        {"bench_start", 60.0},
                                                        {"deadlift_start", 120.0},
                                                        {"club_name", l.club},
                                                        {"category_id", l.category_id}});
  c.competition_mode = l.mode;
  c.is_official = l.official;
  for (std::size_t i = 0; i < 3; ++i) {
    if (!l.lifts[i]) continue;
    const core::Lift lift = core::LIFTS[i];
    if (*l.lifts[i] == 0.0) {
      for (int attempt = 1; attempt <= 3; ++attempt) {
        c.attempt_weight(lift, attempt) = core::Number(200.0);
        for (auto& light : c.decision_row(lift, attempt)) light = std::string("red");
      }
      continue;
    }
    c.attempt_weight(lift, 1) = core::Number(*l.lifts[i]);
    for (auto& light : c.decision_row(lift, 1)) light = std::string("good");
  }
  return c;
}

// The packaged club register of the program root: Rauta and Kuula are known.
inline const char* kClubRegister = R"({"generated_at": "test-1", "clubs": [
  {"full_name": "Rauta-Veikot ry", "short_name": "Rauta", "city": "Tampere"},
  {"full_name": "Kuulan Voimailijat ry", "short_name": "Kuula", "city": "Oulu"}]})";

class ResultsMeetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_test::write_file(dir_.path() / "root" / "backend" / "reference_assets" / "okpa_clubs.json", kClubRegister);
    server_ = std::make_unique<core_test::InProcessServer>(dir_.path(), core_test::InProcessServer::Options{});
    server_->runtime().stop_competition_automation();
    recorder_ = std::make_unique<core_test::EmitRecorder>(server_->runtime().socketio());
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& s = core::state();
    for (const char* role : {"admin", "executive", "secretary", "weighin"}) {
      s.USERS[role] = Json{{"username", role}, {"role", role}, {"active", true}};
    }
    core::Group group;
    group.id = "A";
    group.name = "Ryhmä A";
    group.discipline = "powerlifting";
    for (const auto& l : meet_lifters()) {
      s.COMPETITORS[l.id] = make_competitor(l);
      group.competitors.push_back(l.id);
    }
    s.GROUPS[group.id] = group;
    s.COMPETITION_INFO["name"] = "Testikisat";
  }
  void TearDown() override {
    recorder_.reset();
    server_.reset();
    core_test::clear_core_state();
  }

  web::testing::ClientResponse post(const std::string& target, const std::string& body,
                                    const std::string& role = "admin") {
    web::testing::Client client("127.0.0.1", server_->port());
    std::vector<std::pair<std::string, std::string>> list{{"Content-Type", "application/json"}};
    if (!role.empty()) list.emplace_back("Cookie", server_->session_cookie(role, role));
    return client.request("POST", target, body, list);
  }
  web::testing::ClientResponse post(const std::string& target, const Json& body, const std::string& role = "admin") {
    return post(target, body.dump(), role);
  }
  Json get_json(const std::string& target) {
    web::testing::Client client("127.0.0.1", server_->port());
    auto answer = client.get(target);
    EXPECT_EQ(answer.status, 200) << target << ": " << answer.body;
    return Json::parse(answer.body);
  }
  static Json body_of(const web::testing::ClientResponse& answer) { return Json::parse(answer.body); }
  std::string state_file_text() { return core_test::read_file(core::get_state_file()); }
  std::vector<core_test::Emitted> pushes() { return recorder_->take(); }
  // A change made in place; like every change of the meet it drops the
  // read models (the shared results snapshot among them).
  template <class F>
  auto locked(F f) {
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto result = f(core::state());
    core::invalidate_read_models();
    return result;
  }

  core_test::TempDir dir_;
  std::unique_ptr<core_test::InProcessServer> server_;
  std::unique_ptr<core_test::EmitRecorder> recorder_;
};

// The names of a list of entries, in order.
// The keys of an object in their order.
inline std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

inline std::vector<std::string> last_names(const Json& entries) {
  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(entry.value("last_name", entry.value("name", std::string())));
  return names;
}

// The entry of a lifter among the snapshot's flat results.
inline Json entry_of(const Json& snapshot, const std::string& id) {
  for (const auto& entry : snapshot["flat_results"]) {
    if (entry["id"] == id) return entry;
  }
  return nullptr;
}

}  // namespace results_test
