// One lifter made into a results entry: the record the screens show, and
// what the bucket order reads of it, written once. The snapshot of every
// lifter and a lifter's own row make entries alike.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "results/results.hpp"
#include "rules/result_ranking.hpp"

namespace core {
struct Competitor;
}  // namespace core

namespace results {

// The member of a projection, moved out (each is read once).
inline Json take(Json& view, const char* key) {
  auto it = view.find(key);
  return it != view.end() ? std::move(*it) : Json();
}

// One entry with what the ranking reads of it, written once.
struct SnapshotEntry {
  Json record;  // `place` null: a build sets it on its copy
  rules::RankedLifter rank;  // the names are set by the holder once it stays in place
  std::string first_name;
  std::string last_name;
  bool is_official = true;
  bool finished = false;
  bool female = false;
  std::string discipline;
  std::string bucket_key;
  std::string head;  // the record written up to and with `"place":`
  Json view;         // the projection's keys of kViewKeys, and `mn`
};

// The lifter as the bucket order reads it, but for the names. `body_weight`
// is the weight as shown (null while hidden).
rules::RankedLifter ranked_lifter(const core::Competitor& competitor, const Json& body_weight);
std::string bucket_key_of(const core::Competitor& competitor);
// The entry of a lifter made afresh from its projection `view`: its record,
// written once, and the keys of its projection that the screens show beside
// it.
void fill_entry(const core::Competitor& competitor, Json view, const std::vector<std::string>& group_ids,
                const std::string& category_name, SnapshotEntry& entry);
// The entry's record alone (`place` null).
Json entry_row(const core::Competitor& competitor, Json view, const std::vector<std::string>& group_ids,
               const std::string& category_name);

}  // namespace results
