// A strength-bench workspace driven command by command through the pure
// transition, as the store would drive it: fresh ids, a settable time and
// the revision and selection the document holds.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "strength_bench/engine/engine.hpp"

namespace bench_test {

using strength_bench::BenchError;
using strength_bench::Json;

inline const Json kSecretary{{"username", "sihteeri"}, {"role", "secretary"}};

// Lower-case UUID text with `n` in its last group.
inline std::string test_uuid(std::uint64_t n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012llx", static_cast<unsigned long long>(n));
  return text;
}

class Bench {
 public:
  Json doc = strength_bench::empty_workspace();
  std::int64_t now_ms = 1'780'000'000'000;
  std::uint64_t next_id = 1;
  Json actor = kSecretary;

  // Applies the command against the current revision and selection.
  Json& run(const std::string& command, const Json& payload) {
    doc = strength_bench::transition(doc, command, payload, doc.at("revision"), doc.at("active_id"),
                                     test_uuid(next_id++), Json(now_ms), actor);
    return doc;
  }
  // The refusal a command meets; the document must stay exactly as it was.
  BenchError refusal(const std::string& command, const Json& payload) {
    const Json before = doc;
    try {
      run(command, payload);
    } catch (const BenchError& error) {
      EXPECT_EQ(doc, before) << command;
      return error;
    }
    ADD_FAILURE() << command << " was accepted";
    return BenchError("accepted", "accepted", 0);
  }
  std::string refused(const std::string& command, const Json& payload) { return refusal(command, payload).message(); }

  Json& competition() { return *strength_bench::selected(doc); }
  std::string active_id() const { return doc.at("active_id").get<std::string>(); }
  Json& athlete(std::size_t index) { return competition().at("athletes").at(index); }
  std::string athlete_id(std::size_t index) { return athlete(index).at("id").get<std::string>(); }
  Json call_id() { return competition().at("active").at("call_id"); }

  Json& create(const std::string& discipline, std::optional<Json> parts = std::nullopt) {
    Json payload{{"name", "Pelvostra Cup"}, {"date", "2026-05-16"}, {"discipline", discipline},
                 {"pilot_acknowledged", true}};
    if (parts) payload["parts"] = *parts;
    return run("create", payload);
  }
  // A man of 1980 with the given body weight and lot (and opener in max).
  Json& add(const std::string& name, int lot, const std::string& bodyweight, const std::string& opener = "",
            const std::string& gender = "M") {
    Json payload{{"name", name},   {"gender", gender},        {"birth_year", 1980},
                 {"bodyweight", bodyweight}, {"age_class", "open"}, {"lot", lot}};
    if (!opener.empty()) payload["opener"] = opener;
    return run("athlete_add", payload);
  }
  void start() {
    run("ready", {{"confirm", true}});
    run("start", {{"confirm", true}});
  }
  // Judges the called attempt, calling the next one first when none is called.
  void verdict(const std::string& verdict, const std::string& reason = "") {
    if (competition().at("active").is_null()) run("call_next", Json::object());
    Json payload{{"call_id", call_id()}, {"confirm", true}, {"referee", "Tuomari"}, {"verdict", verdict}};
    if (!reason.empty()) payload["reason"] = reason;
    run("confirm_attempt", payload);
  }
  Json top_pause(const std::string& command, const std::string& request_id, Json extra = Json::object()) {
    Json payload{{"call_id", call_id()}, {"request_id", request_id}};
    for (auto& item : extra.items()) payload[item.key()] = item.value();
    return payload;
  }
};

}  // namespace bench_test
