// Club points: the places of the official results turned into points by the
// competition's scheme, summed per club and ranked.
#include <algorithm>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/view/competitor_view.hpp"
#include "results/results.hpp"
#include "results/results_support.hpp"
#include "results/snapshot_build.hpp"
#include "rules/result_ranking.hpp"
#include "util/time.hpp"

namespace results {
namespace {

// Entries with a blank club name are gathered under this one name and are ranked together as a
// single club.
constexpr const char* kUnknownClub = "Tuntematon";

// A missing brand key becomes an empty string, so the rows and placements of the report carry the
// same keys for each club.
Json brand_field(const Json& brand, const char* key) {
  const Json* value = core::json_field(brand, key);
  return value != nullptr ? *value : Json("");
}

// The running sums of one club. The club's name is kept in name; standing.club_name is filled only
// in the copies made for sorting.
struct ClubRow {
  rules::ClubStanding standing;
  std::string name;
  Json brand;
  std::int64_t scorer_count = 0;
  Json scorers = Json::array();
};

}  // namespace

std::vector<std::int64_t> stored_club_points_scheme() {
  // build_club_points_report calls this while it already holds the lock, so STATE_IO_LOCK has to
  // stay a mutex that the same thread can take again.
  std::lock_guard lock(core::STATE_IO_LOCK);
  const Json* stored = core::json_field(core::state().COMPETITION_INFO, "club_points_scheme");
  return rules::normalized_club_points_scheme(stored != nullptr ? *stored : Json());
}

Json build_club_points_report() {
  SharedMeetCopy meet;
  std::vector<std::int64_t> scheme;
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    // The meet and the scheme are copied under one lock, so they belong to the same state; the
    // slower building and ranking then run on the copies after it is released.
    meet = copy_meet_locked();
    scheme = stored_club_points_scheme();
  }
  SnapshotOptions options;
  options.status_filter = "official_only";
  return club_points_report_from(*snapshot_from(meet, options), scheme);
}

Json club_points_report_from(const ResultsSnapshot& snapshot, const std::vector<std::int64_t>& scheme) {
  std::vector<ClubRow> clubs;
  std::unordered_map<std::string, std::size_t> club_index;
  Json categories = Json::array();
  for (std::size_t b = 0; b < snapshot.bucket_count(); ++b) {
    const ResultsSnapshot::Bucket bucket = snapshot.bucket(b);
    // A bucket must have at least one member, as front() on an empty list is undefined. The first
    // member supplies the labels for the whole category.
    const Json& first = snapshot.entry_record(bucket.members.front());
    Json placements = Json::array();
    for (std::size_t index : bucket.members) {
      const Json& entry = snapshot.entry_record(index);
      const std::optional<std::int64_t> placed = snapshot.entry_place(index);
      // An entry that is not official or has no place earns no points and is left out of the
      // scorers and the placements alike.
      if (!entry["is_official"].get<bool>() || !placed) continue;
      const std::int64_t place = *placed;
      const std::int64_t points = rules::club_points_for_place(scheme, place);
      // Clubs are told apart by the trimmed name alone, so spellings that differ in letter case
      // make separate clubs.
      std::string name = core::trim_text(core::value_text(entry["club_name"]));
      if (name.empty()) name = kUnknownClub;
      // clubs.size() is the index the new row is about to get. Indexes stay right while the vector
      // grows, and the map is not used again after the sort reorders the rows.
      auto [at, added] = club_index.try_emplace(name, clubs.size());
      if (added) {
        ClubRow row;
        row.name = name;
        row.brand = core::view_services::club_brand(name);
        clubs.push_back(std::move(row));
      }
      ClubRow& club = clubs[at->second];
      const Json& gl_points = entry["gl_points"];
      club.standing.points += points;
      // Counts placed official entries, including one whose place is worth zero points.
      club.scorer_count += 1;
      // A value that is not a number adds 0.0 to the total, but is passed on unchanged in the
      // scorer and placement records.
      club.standing.gl_points_total += gl_points.is_number() ? gl_points.get<double>() : 0.0;
      if (place == 1) ++club.standing.first_places;
      if (place == 2) ++club.standing.second_places;
      if (place == 3) ++club.standing.third_places;
      club.scorers.push_back(Json{{"name", entry["name"]},
                                  {"category_label", entry["category_label"]},
                                  {"competition_mode_label", entry["competition_mode_label"]},
                                  {"place", place},
                                  {"points", points},
                                  {"result_value", entry["result_value"]},
                                  {"gl_points", gl_points}});
      Json placement = Json::object();
      for (const char* key : {"club_name", "club_full_name", "club_city", "club_logo_url", "club_logo_status"}) {
        placement[key] = brand_field(club.brand, key);
      }
      placement["competitor_name"] = entry["name"];
      placement["place"] = place;
      placement["points"] = points;
      placement["result_value"] = entry["result_value"];
      placement["gl_points"] = gl_points;
      placements.push_back(std::move(placement));
    }
    // A category without a placed official entry is left out of the report.
    if (placements.empty()) continue;
    categories.push_back(Json{{"category_key", bucket.key},
                              {"category_label", first["category_label"]},
                              {"competition_mode_label", first["competition_mode_label"]},
                              {"placements", std::move(placements)}});
  }

  // The ranking rule needs the club name inside the standing, so it is set on copies. Clubs the
  // rule does not separate keep the order in which they first appeared in the results.
  std::stable_sort(clubs.begin(), clubs.end(), [](const ClubRow& a, const ClubRow& b) {
    rules::ClubStanding left = a.standing;
    rules::ClubStanding right = b.standing;
    left.club_name = a.name;
    right.club_name = b.name;
    return rules::club_ranks_before(left, right);
  });
  Json rows = Json::array();
  std::int64_t rank = 0;
  for (auto& club : clubs) {
    Json row = Json::object();
    for (const char* key : {"club_name", "club_full_name", "club_city", "club_logo_url", "club_logo_status"}) {
      row[key] = brand_field(club.brand, key);
    }
    row["points"] = club.standing.points;
    row["scorer_count"] = club.scorer_count;
    row["first_places"] = club.standing.first_places;
    row["second_places"] = club.standing.second_places;
    row["third_places"] = club.standing.third_places;
    // The same number as first_places, given under a second key.
    row["category_wins"] = club.standing.first_places;
    row["gl_points_total"] = club.standing.gl_points_total;
    row["scorers"] = std::move(club.scorers);
    // Places run 1, 2, 3 without gaps or sharing, even for clubs with equal points; the sort alone
    // decides who comes first.
    row["place"] = ++rank;
    rows.push_back(std::move(row));
  }

  Json report = Json::object();
  report["generated_at"] = util::current_iso_timestamp();
  report["status_filter"] = "official_only";
  report["scheme"] = scheme;
  report["clubs"] = std::move(rows);
  report["categories"] = std::move(categories);
  return report;
}

}  // namespace results
