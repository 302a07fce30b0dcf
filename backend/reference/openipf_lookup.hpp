// Personal bests of an entrant among the OpenIPF results, found by exact name.
//
// The result rows come from the reference database's stored OpenIPF import
// (the rows of one country, sex and equipment); tests may install another
// source.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace reference {

// One meet result of the OpenIPF data (the columns the lookup reads; a
// missing value is nullopt).
struct OpenIpfResult {
  std::string name;
  std::string sex;        // "M" or "F"
  std::string equipment;  // "Raw", "Single-ply", ...
  std::string country;
  std::string event;      // "SBD", "B", ...
  std::optional<double> best3_squat_kg;
  std::optional<double> best3_bench_kg;
  std::optional<double> best3_deadlift_kg;
  std::optional<double> total_kg;
  std::optional<double> goodlift;
  std::string event_date;
};

// The rows of one country, sex and equipment.
using OpenIpfResultSource =
    std::function<std::vector<OpenIpfResult>(const std::string& country, const std::string& sex,
                                             const std::string& equipment)>;
// Installs the source of result rows; an empty function restores the
// built-in one, which reads the reference database.
void set_openipf_result_source(OpenIpfResultSource source);

struct PersonalBestQuery {
  std::string first_name;
  std::string last_name;
  std::string gender;                           // "female" or anything else for men
  std::string competition_type = "powerlifting";  // or "bench_only"
  std::string equipment_mode = "classic";       // or "equipped"
  std::string country = "Finland";
};

// {pr_squat, pr_bench, pr_deadlift, pr_total, goodlift, latest_event_date,
// match_source "openipf_exact"}: the largest of each value over the matching
// results (each may come from another meet), 0.0 where none has it; nothing
// when no result matches or the four lift maxima are all empty or 0.
std::optional<nlohmann::ordered_json> lookup_openipf_personal_bests_exact(const PersonalBestQuery& query);

}  // namespace reference
