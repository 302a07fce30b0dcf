// A served meet for the result protocol: classic women (two open 63 kg
// lifters with equal totals, one N40), classic men 83 kg (a failed third
// bench, a lifter who never squatted, an unofficial guest), two classes made
// by hand through POST "/api/category" (a name with a tab in it), a bench
// lifter and an equipped lifter; everyone born 1990, the meet in Tampere
// with no name or date. Groups "naiset", "miehet" and the bench-only
// "penkki".
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "support/app_test_support.hpp"
#include "support/emit_recorder.hpp"
#include "web/test_client.hpp"

namespace protocol_test {

using Json = nlohmann::ordered_json;

// One attempt: the weight and whether it was good (three lights each).
struct Attempt {
  double weight;
  // Good unless stated otherwise, so `{120}` in the table is a passed lift and only a failed one
  // needs `{205, false}`.
  bool good = true;
};

// An aggregate filled by position in `protocol_lifters`, so moving a field silently shifts values
// between neighbours of the same type. The last three fields have defaults, which lets most rows
// stop after the deadlifts.
struct Lifter {
  std::string id;
  std::string first_name;
  std::string last_name;
  std::string gender;
  double body_weight;
  std::string category_id;
  std::string club;
  // A place in the vector is the attempt number less one; an empty vector means the lift was never
  // attempted.
  std::vector<Attempt> squat;
  std::vector<Attempt> bench;
  std::vector<Attempt> deadlift;
  std::string mode = "classic_pl";
  std::string equipment = "classic";
  bool official = true;
};

// Built on the first call and shared by reference from then on. Results worth knowing: Virta and
// Lahti both reach 340 (120+70+150 and 120+65+155) at different body weights. Salo and Aalto also
// tie, at 590, since Aalto's good bests are 200+100+290. The unofficial Vieras has 620, more than
// either. The tab in Risto's first name would add a cell to a TSV row if it were written out raw.
inline const std::vector<Lifter>& protocol_lifters() {
  static const std::vector<Lifter> lifters = {
      {"virta", "Anna", "Virta", "female", 61.5, "N_Naiset_63_PL", "Rauta", {{120}}, {{70}}, {{150}}},
      {"lahti", "Bea", "Lahti", "female", 62.0, "N_Naiset_63_PL", "Voima", {{120}}, {{65}}, {{155}}},
      {"niemi", "Cilla", "Niemi", "female", 60.0, "N_N40_63_PL", "Rauta", {{100}}, {{55}}, {{145}}},
      {"salo", "Eero", "Salo", "male", 80.5, "M_Miehet_83_PL", "Voima", {{200}}, {{140}}, {{250}}},
      {"aalto", "Jussi", "Aalto", "male", 82.5, "M_Miehet_83_PL", "Kuula", {{190}, {200}, {205, false}},
       {{95}, {100}, {102.5, false}}, {{260}, {280}, {290}}},
      {"carlsson", "Olli", "Carlsson", "male", 83.0, "M_Miehet_83_PL", "Voima", {}, {{150}}, {{260}}},
      {"vieras", "Urho", "Vieras", "male", 82.0, "M_Miehet_83_PL", "Kuula", {{220}}, {{150}}, {{250}}, "classic_pl",
       "classic", false},
      {"reipas", "Risto\tJ.", "Reipas", "male", 73.0, "M_Open_74_PL", "Kuula", {{180}}, {{120}}, {{200}}},
      {"suuri", "Sami", "Suuri", "male", 82.0, "M_Open_83_PL", "Voima", {{210}}, {{150}}, {{240}}},
      {"ek", "Pekka", "Ek", "male", 81.0, "M_Miehet_83_BP", "Kuula", {}, {{180}}, {}, "classic_bp"},
      {"varis", "Ville", "Varis", "male", 92.0, "M_Miehet_93_PL", "Rauta", {{260}}, {{170}}, {{260}}, "equipped_pl",
       "equipped"},
  };
  return lifters;
}

inline Json category_record(const char* name, const char* gender, const char* age, double weight,
                            const char* discipline) {
  return Json{{"name", name},         {"gender", gender},         {"age_class", age},
              {"weight_class_kg", weight}, {"discipline", discipline}, {"equipment", "classic"}};
}

// Goes through `from_json` for the basic fields, then sets the rest directly, so the row's own
// values stand whatever the parser filled in.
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
  c.equipment = l.equipment;
  c.is_official = l.official;
  c.birth_year = 1990;
  // The index `i` runs over this array and `core::LIFTS` together, so both must keep the same
  // order.
  const std::vector<Attempt>* lifts[] = {&l.squat, &l.bench, &l.deadlift};
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t a = 0; a < lifts[i]->size(); ++a) {
      const Attempt& attempt = (*lifts[i])[a];
      // Attempts count from 1 here: Aalto's third bench has `a` = 2 and becomes number 3, at 102.5
      // with red lights. Carlsson's empty squat list skips this loop, leaving his squats as
      // `from_json` made them.
      const int number = static_cast<int>(a) + 1;
      c.attempt_weight(core::LIFTS[i], number) = core::Number(attempt.weight);
      // The reference is needed to write into the row itself. All lights of an attempt get the
      // same value, so no split decisions occur in this meet.
      for (auto& light : c.decision_row(core::LIFTS[i], number)) light = std::string(attempt.good ? "good" : "red");
    }
  }
  return c;
}

class ProtocolMeetTest : public ::testing::Test {
 protected:
  // The order matters: the server starts first, then the admin and the ready-made categories go
  // into the state, then the POSTs run, and last come the lifters and groups that refer to them by
  // id.
  void SetUp() override {
    server_ = std::make_unique<core_test::InProcessServer>(dir_.path(), options());
    server_->runtime().stop_competition_automation();
    {
      // This lock ends with its block, before the POSTs. Held across them, it would block any
      // handler that needs the same lock while this thread waits for the answer.
      std::lock_guard lock(core::STATE_IO_LOCK);
      auto& s = core::state();
      // Must be in place before the first `post`, which signs in as this user.
      s.USERS["admin"] = Json{{"username", "admin"}, {"role", "admin"}, {"active", true}};
      s.CATEGORIES.clear();
      s.CATEGORIES["N_Naiset_63_PL"] = category_record("Naiset 63 kg PL", "female", "Naiset", 63, "classic_powerlifting");
      s.CATEGORIES["N_N40_63_PL"] = category_record("N40 63 kg PL", "female", "N40", 63, "classic_powerlifting");
      s.CATEGORIES["M_Miehet_83_PL"] = category_record("Miehet 83 kg PL", "male", "Miehet", 83, "classic_powerlifting");
      s.CATEGORIES["M_Miehet_83_BP"] = category_record("Miehet 83 kg BP", "male", "Miehet", 83, "classic_bench");
      s.CATEGORIES["M_Miehet_93_PL"] = category_record("Miehet 93 kg PL", "male", "Miehet", 93, "equipped_powerlifting");
      s.COMPETITION_INFO["name"] = "";
      s.COMPETITION_INFO["date"] = "";
      s.COMPETITION_INFO["location"] = "Tampere";
    }
    // Two classes made by hand: they carry only `weight_limit`.
    for (const auto& [id, limit] : {std::pair{"M_Open_74_PL", 74}, std::pair{"M_Open_83_PL", 83}}) {
      auto answer = post("/api/category", Json{{"category_id", id}, {"name", std::string("Open ") + std::to_string(limit)},
                                               {"gender", "male"}, {"weight_limit", limit}});
      // An `EXPECT` does not stop `SetUp`, so after a refused category the rest is still seeded
      // and later checks may fail as a consequence.
      EXPECT_EQ(answer.status, 201) << answer.body;
    }
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& s = core::state();
    // Writes to the shared state through `s`, so it may be called only while the lock above is
    // held. The member ids must match `Lifter::id`.
    auto group = [&s](const char* id, const char* name, const char* discipline, std::vector<std::string> members) {
      core::Group g;
      g.id = id;
      g.name = name;
      g.discipline = discipline;
      g.competitors = std::move(members);
      s.GROUPS[g.id] = g;
    };
    for (const auto& l : protocol_lifters()) s.COMPETITORS[l.id] = make_competitor(l);
    group("naiset", "Naiset", "powerlifting", {"virta", "lahti", "niemi"});
    group("miehet", "Miehet", "powerlifting", {"salo", "aalto", "carlsson", "vieras", "reipas", "suuri", "varis"});
    group("penkki", "Penkki", "bench_only", {"ek"});
  }
  // The server goes first, so that it is no longer there when the shared state is emptied for the
  // next test.
  void TearDown() override {
    server_.reset();
    core_test::clear_core_state();
  }
  // Override to start the server with other settings. The call comes from `SetUp`, not a
  // constructor, so a derived class's version is the one used.
  virtual core_test::InProcessServer::Options options() { return {}; }

  // Sends no session cookie, unlike `post`.
  web::testing::ClientResponse get(const std::string& target) {
    web::testing::Client client("127.0.0.1", server_->port());
    return client.get(target);
  }
  web::testing::ClientResponse post(const std::string& target, const Json& body) {
    web::testing::Client client("127.0.0.1", server_->port());
    return client.request("POST", target, body.dump(),
                          {{"Content-Type", "application/json"}, {"Cookie", server_->session_cookie("admin", "admin")}});
  }

  // Declared before `server_` because members are destroyed in reverse order: the directory
  // outlives the server that was given its path.
  core_test::TempDir dir_;
  std::unique_ptr<core_test::InProcessServer> server_;
};

// The lines of a TSV answer (it ends with a line feed) and the cells of one.
inline std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Gives one part more than there are separators and keeps empty ones: "a,,b" split at commas
  // yields "a", "" and "b", and an empty text yields one empty part.
  for (;;) {
    const std::size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return parts;
}

// "a\nb\n" splits into "a", "b" and an empty tail, which is dropped. An empty body fails the check
// but still has one part to pop. Without the final line feed the check fails too, and the last
// real line is lost.
inline std::vector<std::string> tsv_lines(const std::string& body) {
  EXPECT_TRUE(!body.empty() && body.back() == '\n');
  std::vector<std::string> lines = split(body, '\n');
  lines.pop_back();
  return lines;
}

}  // namespace protocol_test
