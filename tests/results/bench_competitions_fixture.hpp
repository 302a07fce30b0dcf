// Strength-bench competitions made through the panel's routes for the online
// result pages and the federation panel: a max and a reps competition and a
// two-part event, each at a point worked out by hand below.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/engine/competition_contexts.hpp"
#include "core/engine/engine.hpp"
#include "strength_bench/bench_server_fixture.hpp"

namespace bench_results_test {

using Json = nlohmann::ordered_json;

class BenchCompetitionsTest : public bench_test::BenchServerTest {
 protected:
  core::Engine& engine() { return *core::current_engine(); }

  // "Pelvostra Cup" (max, organiser Penkkiseura): "=cmd|x" (F, 2007, 60 kg,
  // class 20, lot 1, Oulu) has her 60 kg opener good and a default second
  // attempt of 62.5 kg; Eka Nostaja (M, 1980, 82.5 kg, open, lot 2, Tampere)
  // is called to his 100 kg opener.
  void build_max() {
    load();
    ok("create", Json{{"name", "Pelvostra Cup"}, {"date", "2026-05-16"}, {"discipline", "max"},
                      {"organizer", "Penkkiseura"}, {"pilot_acknowledged", true}});
    ok("athlete_add", Json{{"name", "Eka Nostaja"}, {"gender", "M"}, {"birth_year", 1980}, {"bodyweight", "82.5"},
                           {"age_class", "open"}, {"lot", 2}, {"opener", "100"}, {"club", "Rauta"},
                           {"hometown", "Tampere"}});
    ok("athlete_add", Json{{"name", "=cmd|x"}, {"gender", "F"}, {"birth_year", 2007}, {"bodyweight", "60"},
                           {"age_class", "20"}, {"lot", 1}, {"opener", "60"}, {"hometown", "Oulu"}});
    ok("ready", Json{{"confirm", true}});
    ok("start", Json{{"confirm", true}});  // calls the lightest opener: lot 1 at 60 kg
    confirm("good");
    ok("call_next", Json::object());       // Eka Nostaja's opener
  }

  // "Toistokisa" (reps): Toisto Nainen (F, 1970, 61 kg, 50+, lot 2) lifts
  // 42.5 kg for 20 repetitions of which 2 invalid; Toisto Mies (M, 1990,
  // 83.45 kg, open, lot 1, Lahti) is called to 85 kg.
  void build_reps() {
    load();
    ok("create", Json{{"name", "Toistokisa"}, {"date", "2026-05-17"}, {"discipline", "reps"},
                      {"pilot_acknowledged", true}});
    ok("athlete_add", Json{{"name", "Toisto Mies"}, {"gender", "M"}, {"birth_year", 1990}, {"bodyweight", "83.45"},
                           {"age_class", "open"}, {"lot", 1}, {"hometown", "Lahti"}});
    ok("athlete_add", Json{{"name", "Toisto Nainen"}, {"gender", "F"}, {"birth_year", 1970}, {"bodyweight", "61"},
                           {"age_class", "50+"}, {"lot", 2}, {"hometown", "Kuopio"}});
    ok("ready", Json{{"confirm", true}});
    ok("start", Json{{"confirm", true}});
    reps(20, 2);
    confirm("good");
    ok("call_next", Json::object());
  }
  // Toisto Mies: 12 repetitions, none invalid; then the competition ends.
  void finish_reps() {
    reps(12, 0);
    confirm("good");
    ok("complete", Json{{"confirm", true}});
  }

  // "Pelvostra Tapahtuma": a max part, then a reps part; Tapahtuma Eka (M,
  // 1985, 90 kg, lot 1, Turku) is called to his 120 kg opener in the first.
  void build_event() {
    load();
    ok("create", Json{{"name", "Pelvostra Tapahtuma"}, {"date", "2026-06-01"}, {"discipline", "max"},
                      {"parts", Json::array({"max", "reps"})}, {"pilot_acknowledged", true}});
    ok("athlete_add", Json{{"name", "Tapahtuma Eka"}, {"gender", "M"}, {"birth_year", 1985}, {"bodyweight", "90"},
                           {"age_class", "open"}, {"lot", 1}, {"opener", "120"}, {"hometown", "Turku"}});
    ok("ready", Json{{"confirm", true}});
    ok("start", Json{{"confirm", true}});
  }

  void confirm(const std::string& verdict) {
    ok("confirm_attempt", Json{{"call_id", call_id()}, {"confirm", true}, {"referee", "Tuomari"}, {"verdict", verdict}});
  }
  void reps(int total, int invalid) {
    ok("reps_entry", Json{{"call_id", call_id()}, {"total", total}, {"invalid", invalid}, {"disqualified", false}});
  }
  Json call_id() { return view_["competition"]["active"]["call_id"]; }
  // The id of an athlete of the selected competition by name.
  std::string athlete_id(const std::string& name) {
    for (const Json& athlete : view_["competition"]["athletes"]) {
      if (athlete["name"] == name) return athlete["id"];
    }
    ADD_FAILURE() << name;
    return "";
  }
  std::string competition_id() { return view_["active_id"]; }

  // The join service's context of the selected strength-bench competition.
  std::string bench_context() {
    auto service = engine().service<core::CompetitionContextsService>(core::SERVICE_COMPETITION_CONTEXTS);
    for (const Json& context : service->public_contexts()) {
      if (context["sport"].get<std::string>().starts_with("telk_")) return context["context_id"];
    }
    ADD_FAILURE() << "no strength-bench context";
    return "";
  }
};

}  // namespace bench_results_test
