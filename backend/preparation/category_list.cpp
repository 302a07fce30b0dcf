/*
 * Publishes the competition's categories as a JSON list and fills in the gender, equipment and
 * discipline that a category record leaves open. Each inference takes the record's own value when
 * it is a recognised one, and otherwise looks at the competitors whose category_id matches. Gender
 * and discipline have a further fallback in the id or the name. The route handler takes
 * STATE_IO_LOCK and then calls export_okpa_categories, which reads the shared state without
 * locking, so any other caller must hold the lock too.
 */
#include "preparation/category_list.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "web/app.hpp"
#include "web/http.hpp"

namespace preparation {

using namespace core;

namespace {

using json = nlohmann::ordered_json;

std::string lowered(std::string_view text) { return ascii_lower(trim_text(text)); }

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// bytes of UTF-8 letters can be where char is signed.
std::string uppered(std::string_view text) {
  std::string out = trim_text(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The category's own value of `key` as text; "" when the record is no map or
// lacks the key.
std::string own_field(std::string_view category_id, const JsonTable& categories, const char* key) {
  auto it = categories.find(std::string(category_id));
  if (it == categories.end()) return {};
  return json_field_text(it->second, key);
}

// Walks the whole competitor table on each call and compares ids exactly, case included.
template <class F>
void for_each_competitor_of(std::string_view category_id, const Table<Competitor>& competitors, F&& visit) {
  for (const auto& [id, competitor] : competitors) {
    if (competitor.category_id == category_id) visit(competitor);
  }
}

}  // namespace

// ---- category inference -------------------------------------------------------------

std::string infer_category_gender(std::string_view category_id, const JsonTable& categories,
                                  const Table<Competitor>& competitors) {
  // Case and surrounding blanks are forgiven, so " f " counts as "F", but a word such as "female"
  // is not recognised and the search goes on to the competitors.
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
  // The prefixes are case-sensitive: "N_63" gives "F", while "n_63" matches nothing and ends in an
  // empty string.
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
    // A competitor without a recognised equipment value is judged by the mode: "equipped_bp"
    // counts as equipped, and anything else, an empty mode included, as classic. So each
    // competitor of the category counts for one side.
    if (equipment != "classic" && equipment != "equipped") {
      equipment = trim_text(c.competition_mode).starts_with("equipped_") ? "equipped" : "classic";
    }
    (equipment == "equipped" ? equipped : classic) = true;
  });
  // One classic lifter is enough to make the category classic, and so is having no competitors at
  // all.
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
    // A competitor without a mode has no say; if none has one, both flags stay false and the name
    // decides.
    if (mode.empty()) return;
    (mode.ends_with("_bp") ? bench : powerlifting) = true;
  });
  // A category with one "classic_bp" lifter and one "classic_pl" lifter is "pl"; bench needs all
  // the modes that are given to agree.
  if (bench || powerlifting) return bench && !powerlifting ? "bp" : "pl";
  // Case folding lets "Penkki M83" match "penkki". The words are searched anywhere in the name,
  // not just as whole words.
  const std::string name = casefold_text(own_field(category_id, categories, "name"));
  if (contains(name, "bp") || contains(name, "penkki") || contains(name, "bench")) return "bp";
  return "pl";
}

json export_okpa_categories() {
  const State& s = state();
  json list = json::array();
  for (const auto& [category_id, category] : s.CATEGORIES) {
    if (!category.is_object()) continue;
    // The fallback covers only an absent key; a stored null goes out as null.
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

// ---- the route -----------------------------------------------------------------------------

web::Response api_export_okpa_categories(web::Request& /*request*/) {
  json list;
  {
    // A GET holds no lock from the pipeline; read the tables under it.
    std::lock_guard lock(STATE_IO_LOCK);
    // The list is a finished copy by the time the lock is released, so the response is built
    // without holding up other users of the state.
    list = export_okpa_categories();
  }
  return web::Response::json(list);
}

void register_category_list_routes(web::App& app) {
  app.route("GET", "/api/export_okpa_categories",
            web::unguarded("the public category list, shared with the federation", api_export_okpa_categories),
            web::RouteOptions{"api_export_okpa_categories"});
}

}  // namespace preparation
