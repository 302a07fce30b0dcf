#include "flow/lift_sequence.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/store/state_file.hpp"
#include "flow/flow_services.hpp"
#include "util/time.hpp"
#include "web/app.hpp"
#include "web/http.hpp"

namespace core {
namespace {

using json = nlohmann::ordered_json;

bool is_lift_key(std::string_view lift) { return lift_from_key(lift).has_value(); }

std::string lowered(std::string_view text) { return ascii_lower(trim_text(text)); }

std::string uppered(std::string_view text) {
  std::string out = trim_text(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

const Group* find_group(std::string_view group_id) {
  const auto& groups = state().GROUPS;
  auto it = groups.find(std::string(group_id));
  return it == groups.end() ? nullptr : &it->second;
}

bool group_is_bench_only(const Group& group) { return lowered(group.discipline) == "bench_only"; }

// The category's own value of `key` as text; "" when the record is no map or
// lacks the key.
std::string own_field(std::string_view category_id, const JsonTable& categories, const char* key) {
  auto it = categories.find(std::string(category_id));
  if (it == categories.end()) return {};
  return json_field_text(it->second, key);
}

template <class F>
void for_each_competitor_of(std::string_view category_id, const Table<Competitor>& competitors, F&& visit) {
  for (const auto& [id, competitor] : competitors) {
    if (competitor.category_id == category_id) visit(competitor);
  }
}

// Police championship: the groups lifted as powerlifting (named police groups
// when there are any), each in group order.
std::vector<std::string> police_groups_for_lift(std::string_view lift_type,
                                                const std::vector<std::string>& group_order) {
  std::vector<const Group*> ordered;
  for (const auto& id : group_order) {
    if (const Group* group = find_group(id)) ordered.push_back(group);
  }
  // Here the discipline is taken exactly as stored: only "bench_only" is a bench group.
  auto powerlifting = [](const Group* g) { return g->discipline != "bench_only"; };
  auto has_members = [](const Group* g) { return !g->competitors.empty(); };

  std::vector<const Group*> police;
  for (const Group* g : ordered) {
    if (powerlifting(g) && has_members(g) && contains(casefold_text(g->name), "poliisi")) police.push_back(g);
  }
  std::vector<const Group*> powerlifting_set = police;
  if (powerlifting_set.empty()) {
    for (const Group* g : ordered) {
      if (powerlifting(g) && has_members(g)) powerlifting_set.push_back(g);
    }
  }

  std::vector<std::string> out;
  auto push_all = [&out](const std::vector<const Group*>& groups) {
    for (const Group* g : groups) out.push_back(g->id);
  };
  if (lift_type == "squat" || lift_type == "deadlift") {
    push_all(powerlifting_set);
    return out;
  }
  if (lift_type != "bench") return out;

  std::vector<const Group*> bench_groups;
  for (const Group* g : ordered) {
    if (!powerlifting(g) && has_members(g)) bench_groups.push_back(g);
  }
  if (bench_groups.empty()) {
    push_all(powerlifting_set);
    return out;
  }
  // A lifter entered in both benches with the bench-only group; a powerlifting
  // group still benches when any of its members is left.
  std::unordered_set<std::string> benching;
  for (const Group* g : bench_groups) benching.insert(g->competitors.begin(), g->competitors.end());
  push_all(bench_groups);
  for (const Group* g : powerlifting_set) {
    const bool uncovered = std::any_of(g->competitors.begin(), g->competitors.end(),
                                       [&benching](const std::string& id) { return !benching.contains(id); });
    if (uncovered) out.push_back(g->id);
  }
  return out;
}

bool mode_supports_lift(std::string_view mode, std::string_view lift_type) {
  if (!is_lift_key(lift_type)) return false;
  if (lowered(mode).ends_with("_bp")) return lift_type == "bench";
  return true;
}

}  // namespace

bool competition_is_bench_only() {
  return lowered(json_field_text(state().COMPETITION_INFO, "competition_type")) == "bench_only";
}

namespace {

std::string normalized_phase_text(std::string_view text) {
  const std::string phase = lowered(text);
  const bool known = std::find(DISCIPLINE_PHASES.begin(), DISCIPLINE_PHASES.end(), phase) != DISCIPLINE_PHASES.end();
  if (competition_is_bench_only()) {
    return phase == "bench" || phase == "awards" || phase == "complete" ? phase : "bench";
  }
  return known ? phase : "squat";
}

}  // namespace

std::string normalized_discipline_phase() {
  const json* stored = json_field(state().COMPETITION_FLOW, "discipline_phase");
  return normalized_phase_text(stored ? value_text(*stored) : std::string("squat"));
}

std::string normalized_discipline_phase(const json& value) {
  if (value.is_null()) return normalized_discipline_phase();
  return normalized_phase_text(value_text(value));
}

bool group_supports_lift(std::string_view group_id, std::string_view lift_type) {
  if (!is_lift_key(lift_type)) return false;
  if (competition_is_bench_only()) return lift_type == "bench";
  if (group_id.empty()) return true;
  const Group* group = find_group(group_id);
  if (group && group_is_bench_only(*group)) return lift_type == "bench";
  return true;
}

std::vector<std::string> competition_lift_sequence() {
  // Which lifts some group supports does not depend on the group order.
  std::vector<std::string> sequence;
  const auto& groups = state().GROUPS;
  for (std::string_view lift : LIFT_KEYS) {
    const bool supported = std::any_of(groups.begin(), groups.end(),
                                       [lift](const auto& entry) { return group_supports_lift(entry.first, lift); });
    if (supported) sequence.emplace_back(lift);
  }
  if (!sequence.empty()) return sequence;
  if (competition_is_bench_only()) return {"bench"};
  return {"squat", "bench", "deadlift"};
}

std::vector<std::string> competition_groups_for_lift(std::string_view lift_type,
                                                     const std::vector<std::string>& group_order) {
  if (normalized_competition_profile() == "police_championship") return police_groups_for_lift(lift_type, group_order);
  std::vector<std::string> out;
  for (const auto& id : group_order) {
    if (find_group(id) && group_supports_lift(id, lift_type)) out.push_back(id);
  }
  return out;
}

std::vector<std::string> competition_groups_for_lift(std::string_view lift_type) {
  return competition_groups_for_lift(lift_type, flow::current_group_order());
}

bool competitor_supports_lift(const Competitor& competitor, std::string_view lift_type) {
  return mode_supports_lift(competitor.competition_mode, lift_type);
}

bool competitor_supports_lift(const json& competitor, std::string_view lift_type) {
  return mode_supports_lift(json_field_text(competitor, "competition_mode"), lift_type);
}

bool is_bench_only_group(std::string_view group_id) {
  if (competition_is_bench_only()) return true;
  const Group* group = find_group(group_id);
  return group && group_is_bench_only(*group);
}

bool is_bench_only_for_active_group() {
  if (competition_is_bench_only()) return true;
  const auto& active = state().ACTIVE_GROUP_ID;
  return active && is_bench_only_group(*active);
}

// ---- category inference -------------------------------------------------------------

std::string infer_category_gender(std::string_view category_id, const JsonTable& categories,
                                  const Table<Competitor>& competitors) {
  const std::string own = uppered(own_field(category_id, categories, "gender"));
  if (own == "F" || own == "M") return own;
  bool women = false;
  bool men = false;
  for_each_competitor_of(category_id, competitors, [&](const Competitor& c) {
    const std::string gender = uppered(c.gender);
    women = women || gender == "F";
    men = men || gender == "M";
  });
  if (women) return "F";
  if (men) return "M";
  if (category_id.starts_with("N_") || category_id.starts_with("F_")) return "F";
  if (category_id.starts_with("M_")) return "M";
  return "";
}

std::string infer_category_equipment(std::string_view category_id, const JsonTable& categories,
                                     const Table<Competitor>& competitors) {
  const std::string own = lowered(own_field(category_id, categories, "equipment"));
  if (own == "classic" || own == "equipped") return own;
  bool classic = false;
  bool equipped = false;
  for_each_competitor_of(category_id, competitors, [&](const Competitor& c) {
    std::string equipment = lowered(c.equipment);
    if (equipment != "classic" && equipment != "equipped") {
      equipment = trim_text(c.competition_mode).starts_with("equipped_") ? "equipped" : "classic";
    }
    (equipment == "equipped" ? equipped : classic) = true;
  });
  return equipped && !classic ? "equipped" : "classic";
}

std::string infer_category_discipline(std::string_view category_id, const JsonTable& categories,
                                      const Table<Competitor>& competitors) {
  const std::string own = lowered(own_field(category_id, categories, "discipline"));
  if (own == "pl" || own == "bp") return own;
  bool bench = false;
  bool powerlifting = false;
  for_each_competitor_of(category_id, competitors, [&](const Competitor& c) {
    const std::string mode = lowered(c.competition_mode);
    if (mode.empty()) return;
    (mode.ends_with("_bp") ? bench : powerlifting) = true;
  });
  if (bench || powerlifting) return bench && !powerlifting ? "bp" : "pl";
  const std::string name = casefold_text(own_field(category_id, categories, "name"));
  if (contains(name, "bp") || contains(name, "penkki") || contains(name, "bench")) return "bp";
  return "pl";
}

json export_okpa_categories() {
  const State& s = state();
  json list = json::array();
  for (const auto& [category_id, category] : s.CATEGORIES) {
    if (!category.is_object()) continue;
    auto stored = [&category](const char* key, json fallback) {
      auto it = category.find(key);
      return it == category.end() ? fallback : *it;
    };
    const bool has_lifters = std::any_of(s.COMPETITORS.begin(), s.COMPETITORS.end(), [&](const auto& entry) {
      return entry.second.category_id == category_id;
    });
    json item = json::object();
    item["category_id"] = category_id;
    item["name"] = stored("name", "");
    item["age_class"] = stored("age_class", "");
    item["weight_class_kg"] = stored("weight_class_kg", 0.0);
    item["gender"] = infer_category_gender(category_id, s.CATEGORIES, s.COMPETITORS);
    item["equipment"] = infer_category_equipment(category_id, s.CATEGORIES, s.COMPETITORS);
    item["discipline"] = infer_category_discipline(category_id, s.CATEGORIES, s.COMPETITORS);
    // Groups carry no category, so no category is ever tied to one.
    item["has_groups"] = false;
    item["has_lifters"] = has_lifters;
    list.push_back(std::move(item));
  }
  return list;
}

// ---- age class ---------------------------------------------------------------------------

std::pair<std::optional<std::string>, std::optional<int>> infer_age_class(std::string_view gender,
                                                                          std::string_view birth_date) {
  std::optional<int> year;
  for (std::size_t i = 0; i + 4 <= birth_date.size() && !year; ++i) {
    const std::string_view run = birth_date.substr(i, 4);
    if (std::all_of(run.begin(), run.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      year = std::stoi(std::string(run));
    }
  }
  if (!year) return {std::nullopt, std::nullopt};

  const auto today = std::chrono::floor<std::chrono::days>(util::clock().now());
  const int current_year = static_cast<int>(std::chrono::year_month_day(today).year());
  const int age = current_year - *year;
  const std::string sex = lowered(gender);
  if (age < 14 || age > 120 || (sex != "male" && sex != "female")) return {std::nullopt, year};

  static constexpr std::array<std::pair<int, std::string_view>, 7> kBands{
      {{70, "70"}, {60, "60"}, {50, "50"}, {40, "40"}, {24, ""}, {19, "23"}, {14, "18"}}};
  const bool male = sex == "male";
  for (const auto& [from, suffix] : kBands) {
    if (age < from) continue;
    if (suffix.empty()) return {std::string(male ? "Miehet" : "Naiset"), year};
    return {std::string(male ? "M" : "N") + std::string(suffix), year};
  }
  return {std::nullopt, year};
}

// ---- routes and hooks -----------------------------------------------------------------------

web::Response api_export_okpa_categories(web::Request& /*request*/) {
  json list;
  {
    // A GET holds no lock from the pipeline; read the tables under it.
    std::lock_guard lock(STATE_IO_LOCK);
    list = export_okpa_categories();
  }
  return web::Response::json(list);
}

void register_rules_routes(web::App& app) {
  app.route("GET", "/api/export_okpa_categories", api_export_okpa_categories,
            web::RouteOptions{"api_export_okpa_categories"});
}

void install_rules_persistence_hooks() {
  PersistenceHooks& hooks = persistence_hooks();
  hooks.normalized_discipline_phase = [] { return normalized_discipline_phase(); };
  hooks.competition_lift_sequence = [] { return competition_lift_sequence(); };
}

}  // namespace core
