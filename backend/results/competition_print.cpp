// The print page of the meet's paper: attempt cards (one per lifter and lift,
// four or eight to a sheet) and handout lists by group and class, with the
// day's schedule and appointments. Everyone who will lift is printed:
// weighed-in competitors and accepted registrations not yet weighed in.
// Only the snapshot is taken under STATE_IO_LOCK; the page is built from its
// copy, every inserted value escaped by html_escape.
#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/engine/engine.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "flow/flow_services.hpp"
#include "results/protocol.hpp"
#include "results/reports.hpp"
#include "rules/category_display.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace results {
namespace {

// The vector keeps the lifts in the order squat, bench, deadlift. Its keys are the same strings
// that the rows' "lifts" lists and the "lift" query argument use, so a key changed here must
// change there too.
const std::vector<std::pair<std::string, std::string>>& LIFTS() {
  static const std::vector<std::pair<std::string, std::string>> lifts = {
      {"squat", "Jalkakyykky"}, {"bench", "Penkkipunnerrus"}, {"deadlift", "Maastanosto"}};
  return lifts;
}
// A linear search over LIFTS(). An unlisted key gives the general word "Suoritus", so a schedule
// entry with another phase name still has text to print.
std::string lift_label(const std::string& lift) {
  for (const auto& [key, label] : LIFTS())
    if (key == lift) return label;
  return "Suoritus";
}
// The keys match the modes that the two row builders put together from equipment and "_pl" or
// "_bp". An unknown mode gives an empty label.
std::string mode_label(const std::string& mode) {
  static const std::map<std::string, std::string> modes = {{"classic_pl", "Klassinen voimanosto"},
                                                           {"equipped_pl", "Varustevoimanosto"},
                                                           {"classic_bp", "Klassinen penkkipunnerrus"},
                                                           {"equipped_bp", "Varustepenkki"}};
  auto it = modes.find(mode);
  return it == modes.end() ? "" : it->second;
}

// Serves three places: the group text of a row without a group, the title of the handout sections
// for such rows, and the schedule name of a group id that is not found.
constexpr const char* UNCONFIRMED_GROUP = "Ryhmä vahvistamatta";

// Formats in the server's time zone. localtime_r fills the caller's own struct, so requests on
// several threads don't share a buffer. strftime returns 0 when the text doesn't fit, and the
// buffer can't be used then, so both failures give an empty text.
std::string local_time_text(std::int64_t seconds, const char* pattern) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return "";
  char buffer[96];
  if (std::strftime(buffer, sizeof buffer, pattern, &local) == 0) return "";
  return buffer;
}

// Joins the names with one space and trims spaces at both ends, so a missing first or last name
// leaves no stray space. A text of nothing but spaces becomes empty.
std::string name_with_year(const std::string& first, const std::string& last, std::optional<std::int64_t> year) {
  std::string name = first + " " + last;
  std::size_t start = name.find_first_not_of(' ');
  name = start == std::string::npos ? "" : name.substr(start, name.find_last_not_of(' ') - start + 1);
  // The four-digit range makes substr(2) leave exactly two digits: 1987 is printed as " / 87" and
  // 2005 as " / 05". A year outside it is left out.
  if (year && *year >= 1000 && *year <= 9999) {
    std::string digits = std::to_string(*year);
    name += " / " + digits.substr(2);
  }
  return name;
}

// Builds the row of a weighed-in or entered competitor. It must have the same keys as
// print_row_of_registration, because the filters and render() read both kinds of row alike. The
// memberships are pairs of group id and group name.
Json print_row_of_competitor(const core::Competitor& c, const Json& categories, bool bench_meet,
                             const std::vector<std::pair<std::string, std::string>>& memberships) {
  // Either the whole meet or the lifter's own category can limit the lifter to bench: an id ending
  // in "_BP" is enough.
  const bool bench_only = bench_meet || c.category_id.ends_with("_BP");
  std::string mode = c.competition_mode;
  // A stored mode wins. Without one it is derived: equipment "equipped" outside bench gives
  // "equipped_pl", and any other equipment text counts as classic.
  if (mode.empty()) mode = std::string(c.equipment == "equipped" ? "equipped" : "classic") + (bench_only ? "_bp" : "_pl");
  std::vector<std::string> lifts;
  // A stored mode ending in "_bp" also leaves only the bench, even when neither the meet nor the
  // category said so.
  if (bench_only || mode.ends_with("_bp")) lifts = {"bench"};
  else lifts = {"squat", "bench", "deadlift"};
  Json group_ids = Json::array();
  std::vector<std::string> names;
  // The ids are kept for the group filter and the sections, the names are joined for display. A
  // lifter in groups A and B gets both ids and the text "A, B".
  for (const auto& [group_id, group_name] : memberships) {
    group_ids.push_back(group_id);
    names.push_back(group_name);
  }
  std::string group;
  for (std::size_t i = 0; i < names.size(); ++i) group += (i ? ", " : "") + names[i];
  Json attempts = Json::object();
  for (const std::string& lift : lifts) {
    core::Lift which = lift == "squat" ? core::Lift::squat : lift == "bench" ? core::Lift::bench : core::Lift::deadlift;
    const std::size_t index = core::lift_index(which);
    Json entries = Json::array();
    // Three entries are made for each lift whether or not anything is declared, because render()
    // reads indexes 0 to 2 without checking.
    for (int n = 0; n < 3; ++n) {
      Json weight = nullptr;
      if (const auto& declared = c.attempts[index][n]) weight = declared->value();
      // amount() is empty for null, zero and negative weights, so a first attempt without a usable
      // declared weight shows the opener instead. The second and third attempts have no such
      // fallback and stay blank.
      if (n == 0 && amount(weight).empty()) {
        const core::Number opener = which == core::Lift::squat ? c.squat_start
                                    : which == core::Lift::bench ? c.bench_start
                                                                 : c.deadlift_start;
        weight = opener.value();
      }
      std::string result;
      // The skip mark is tested before the lights, so a skipped attempt is shown as skipped
      // whatever its row of decisions holds.
      if (c.skipped_attempts[index][n]) {
        result = "Väliin";
      } else {
        const auto& row = c.decisions[index][n];
        // A result is printed only when every light of the row is set. With good, good and one
        // still unset the cell stays blank, although two good lights would already decide it.
        if (std::all_of(row.begin(), row.end(), [](const core::Light& l) { return l && !l->empty(); })) {
          int good = static_cast<int>(std::count_if(row.begin(), row.end(), [](const core::Light& l) { return *l == "good"; }));
          // The majority decides: good, good and one other light pass, one good light fails. Every
          // set value other than "good" counts against the lift.
          result = good >= 2 ? "Hyväksytty" : "Hylätty";
        }
      }
      entries.push_back(Json{{"weight", amount(weight)}, {"result", result}});
    }
    attempts[lift] = entries;
  }
  // The "c:" prefix keeps competitor keys apart from the "r:" keys of registrations even if the
  // two ids are equal. "lot" is text for printing, while "sort_lot" keeps the number for sorting
  // and is removed by print_snapshot.
  return Json{{"key", "c:" + c.id},
              {"competitor_id", c.id},
              {"registration_id", c.registration_id.value_or("")},
              {"name", name_with_year(c.first_name, c.last_name, c.birth_year)},
              {"lot", c.lot_no ? amount(Json(*c.lot_no)) : ""},
              {"club", c.club_name},
              {"category_id", c.category_id},
              {"category", category_label(c.category_id, categories)},
              {"mode", mode},
              {"mode_label", mode_label(mode)},
              {"group_ids", group_ids},
              {"group", group.empty() ? UNCONFIRMED_GROUP : group},
              {"body_weight", amount(Json(c.body_weight.value()))},
              {"weighed", c.body_weight.value() > 0},
              {"withdrawn", c.withdrawn},
              {"lifts", lifts},
              {"attempts", attempts},
              {"sort_lot", c.lot_no ? Json(*c.lot_no) : Json(nullptr)}};
}

// The row of someone not yet weighed in. The category is the declared one, the mode comes only
// from equipment and bench status, and no group is set, so the lifter lands in the unconfirmed
// sections.
Json print_row_of_registration(const core::Registrant& r, const Json& categories, bool bench_meet) {
  const bool bench_only = bench_meet || r.declared_category_id.ends_with("_BP");
  std::string mode = std::string(r.equipment == "equipped" ? "equipped" : "classic") + (bench_only ? "_bp" : "_pl");
  std::vector<std::string> lifts;
  if (bench_only) lifts = {"bench"};
  else lifts = {"squat", "bench", "deadlift"};
  Json attempts = Json::object();
  for (const std::string& lift : lifts) {
    Json entries = Json::array();
    // Blank entries still fill all three places, so a card prints an empty table to write in and
    // render() can index it.
    for (int n = 0; n < 3; ++n) entries.push_back(Json{{"weight", ""}, {"result", ""}});
    attempts[lift] = entries;
  }
  return Json{{"key", "r:" + r.id},
              {"competitor_id", ""},
              {"registration_id", r.id},
              {"name", name_with_year(r.first_name, r.last_name, r.birth_year)},
              {"lot", r.lot_no ? amount(Json(*r.lot_no)) : ""},
              {"club", r.club_name},
              {"category_id", r.declared_category_id},
              {"category", category_label(r.declared_category_id, categories)},
              {"mode", mode},
              {"mode_label", mode_label(mode)},
              {"group_ids", Json::array()},
              {"group", UNCONFIRMED_GROUP},
              {"body_weight", ""},
              {"weighed", false},
              {"withdrawn", false},
              {"lifts", lifts},
              {"attempts", attempts},
              {"sort_lot", r.lot_no ? Json(*r.lot_no) : Json(nullptr)}};
}

// Reads a field as text without throwing: a non-object, a missing key and null all give an empty
// text, and a number or other value gives its JSON form, so 9 becomes "9".
std::string text_field(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

}  // namespace

// Only finite values above zero are printed, with a comma as the decimal mark. Zero therefore
// means "not known" here: a body weight of 0 gives an empty cell. The result also serves as a test
// for a usable weight.
std::string amount(const Json& value) {
  std::optional<double> number = reads_as_number(&value);
  if (!number || !std::isfinite(*number) || *number <= 0) return "";
  return format_number(*number, ',');
}

// Works on a copy of the category record and sets the id in it, so compact_category has the id to
// go by even when the category is not in the list.
std::string category_label(const std::string& category_id, const Json& categories) {
  Json record = Json::object();
  if (categories.is_object()) {
    auto it = categories.find(category_id);
    if (it != categories.end() && it->is_object()) record = *it;
  }
  record["category_id"] = category_id;
  std::string label = rules::compact_category(record);
  return label.empty() ? "Sarja vahvistamatta" : label;
}

// Reads the global state through references, so the caller must hold STATE_IO_LOCK for the whole
// call. The returned Json holds copies only and can be used after the lock is released.
Json print_snapshot(core::Engine&) {
  const auto& s = core::state();
  const Json& info = s.COMPETITION_INFO;
  Json categories = Json::object();
  for (const auto& [id, record] : s.CATEGORIES) categories[id] = record;
  Json groups = Json::object();
  // Groups are entered in the flow's order first. An id in that order without a group is passed
  // over here, and the next loop adds the groups that the order leaves out.
  for (const std::string& id : flow::current_group_order()) {
    auto it = s.GROUPS.find(id);
    if (it != s.GROUPS.end()) groups[id] = it->second.name;
  }
  for (const auto& [id, group] : s.GROUPS)
    if (!groups.contains(id)) groups[id] = group.name;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> memberships;
  // Turns the groups' member lists round into a list of groups per lifter. The none_of test keeps
  // a lifter who is listed twice in one group from getting that group twice.
  for (const auto& [id, group] : s.GROUPS)
    for (const std::string& member : group.competitors) {
      auto& list = memberships[member];
      if (std::none_of(list.begin(), list.end(), [&](const auto& m) { return m.first == id; }))
        list.emplace_back(id, group.name);
    }
  const bool bench_meet = text_field(info, "competition_type") == "bench_only";
  std::vector<Json> rows;
  std::set<std::string> claimed_registrations;
  for (const auto& [id, c] : s.COMPETITORS) {
    // The registration is claimed before the absence test. In the other order, an absent
    // competitor's accepted registration would look unclaimed and be printed by the next loop.
    if (c.registration_id) claimed_registrations.insert(*c.registration_id);
    if (c.is_absent) continue;
    // Indexing the map with a lifter who is in no group creates an empty list, which the row
    // builder shows as the unconfirmed group.
    rows.push_back(print_row_of_competitor(c, categories, bench_meet, memberships[c.id]));
  }
  for (const auto& [id, r] : s.REGISTRATIONS) {
    // A registration is printed only if it is accepted, not absent and not already represented by
    // a competitor, so nobody gets two rows.
    if (!r.accepted || r.is_absent || claimed_registrations.count(r.id)) continue;
    rows.push_back(print_row_of_registration(r, categories, bench_meet));
  }
  // Rows with a lot number come first in numeric order, so lot 3 precedes lot 12, which a text
  // comparison would reverse. Rows without a lot follow by name, ignoring case. The key comes last
  // and settles equal lots or names, so repeated prints have the same order.
  std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
    auto key = [](const Json& row) {
      const Json& lot = row["sort_lot"];
      return std::make_tuple(lot.is_null() ? 1 : 0, lot.is_null() ? 0.0 : lot.get<double>(),
                             util::casefold_text(row["name"].get<std::string>()), row["key"].get<std::string>());
    };
    return key(a) < key(b);
  });
  Json row_list = Json::array();
  for (Json& row : rows) {
    // The sort number has done its work and is not part of the snapshot.
    row.erase("sort_lot");
    row_list.push_back(std::move(row));
  }
  Json schedule = Json::array();
  for (const auto& [group_id, lift] : flow::ordered_group_lift_phases()) {
    std::string name = groups.contains(group_id) ? groups[group_id].get<std::string>() : UNCONFIRMED_GROUP;
    schedule.push_back(Json{{"group_id", group_id}, {"group", name}, {"lift", lift_label(lift)}});
  }
  std::vector<Json> appointments;
  // A missing day plan, or one that is not an object, is treated as empty, so the loops below add
  // nothing.
  const Json plan = info.contains("day_plan") && info["day_plan"].is_object() ? info["day_plan"] : Json::object();
  // Each list of the day plan is paired with the label used for entries that carry none of their
  // own.
  for (const auto& [key, fallback] : {std::pair<const char*, const char*>{"weigh_in_sessions", "Punnitus"},
                                      std::pair<const char*, const char*>{"long_breaks", "Tauko"}}) {
    if (!plan.contains(key) || !plan[key].is_array()) continue;
    for (const Json& entry : plan[key]) {
      std::string time = text_field(entry, "start_time");
      // An appointment without a start time can't be placed in the day and is left out.
      if (time.empty()) continue;
      std::string label = text_field(entry, "label");
      std::string names;
      // The first of the two keys that holds an array is used and the break ends the search, so
      // "groups" is read only when "group_ids" is not an array. An empty "group_ids" array also
      // ends it.
      for (const char* list_key : {"group_ids", "groups"}) {
        if (!entry.is_object() || !entry.contains(list_key) || !entry[list_key].is_array()) continue;
        for (const Json& id : entry[list_key])
          if (id.is_string() && groups.contains(id.get<std::string>()))
            names += (names.empty() ? "" : ", ") + groups[id.get<std::string>()].get<std::string>();
        break;
      }
      appointments.push_back(Json{{"label", label.empty() ? fallback : label},
                                  {"time", time},
                                  {"minutes", amount(entry.is_object() && entry.contains("duration_minutes") ? entry["duration_minutes"] : Json())},
                                  {"groups", names}});
    }
  }
  // Times are compared as text, which orders zero-padded clock times correctly: "09:30" before
  // "10:00". The sort is stable, so at equal times weigh-ins stay before breaks, as they were
  // added.
  std::stable_sort(appointments.begin(), appointments.end(),
                   [](const Json& a, const Json& b) { return a["time"].get<std::string>() < b["time"].get<std::string>(); });
  std::string start;
  // The start is printed only for a finite positive number below the upper bound. The tests must
  // come before the cast, since casting NaN or a double too large for int64 is undefined.
  // Otherwise the text stays empty.
  if (std::optional<double> seconds = reads_as_number(info.contains("start_time") ? &info["start_time"] : nullptr);
      seconds && std::isfinite(*seconds) && *seconds > 0 && *seconds < 253402300800.0)
    start = local_time_text(static_cast<std::int64_t>(*seconds), "%d.%m.%Y klo %H.%M %Z");
  std::string title = text_field(info, "name");
  // Only the title gets a default. Missing date and organizer stay empty texts, so render() finds
  // every key.
  return Json{{"title", title.empty() ? "Kilpailu" : title},
              {"date", text_field(info, "date")},
              {"organizer", text_field(info, "organizer")},
              {"groups", groups},
              {"rows", row_list},
              {"schedule", schedule},
              {"appointments", appointments},
              {"start", start},
              {"generated", local_time_text(static_cast<std::int64_t>(util::unix_time()), "%d.%m.%Y %H.%M.%S %Z")}};
}

namespace {

// Strings are taken as they are, because dump() would add quotation marks. Other values are
// printed in their JSON form and then escaped as well.
std::string e(const Json& value) { return html_escape(value.is_string() ? value.get<std::string>() : value.dump()); }

// The page: cards cut into sheets of `density`, or the handout lists; the
// schedule and appointments on the lists' first sheet.
std::string render(const Json& context) {
  // The context is const, and operator[] on a const Json does not add a missing key. Each key read
  // below must therefore already be set by print_snapshot or competition_print.
  std::string h;
  h += "<!DOCTYPE html>\n<html lang=\"fi\"><head><meta charset=\"utf-8\"><title>" + e(context["title"]) +
       " - tulosteet</title>\n<style>\n"
       "body{font:13px Georgia,serif;color:#161616;margin:16px}"
       ".page{page-break-after:always;break-after:page;display:grid;gap:8px}"
       ".page:last-of-type{page-break-after:auto;break-after:auto}"
       ".density-4 .page{grid-template-columns:1fr 1fr}.density-8 .page{grid-template-columns:1fr 1fr 1fr 1fr}"
       ".card{border:1px solid #444;padding:8px;break-inside:avoid;min-height:60mm}"
       ".card h2{font-size:15px;margin:0 0 4px}.muted{color:#555}"
       "table{border-collapse:collapse;width:100%}th,td{border:1px solid #777;padding:4px;text-align:left}"
       "th{background:#eee}.lists section{break-after:page}"
       "@page{size:A4 landscape;margin:10mm}@media print{body{margin:0}.noprint{display:none}}\n"
       "</style></head>\n";
  const std::string pack = context["pack"];
  // The class on the body selects the grid in the style sheet: density-4 gives two columns and
  // density-8 four. The lists have no grid and break the page after each section.
  h += "<body class=\"" + std::string(pack == "cards" ? "cards density-" + e(context["density"]) : "lists") + "\">\n";
  h += "<header class=\"noprint\"><h1>" + e(context["title"]) + "</h1><p class=\"muted\">" + e(context["date"]) +
       " · " + e(context["organizer"]) + " · " + e(context["start"]) + " · Tulostettu " + e(context["generated"]) +
       "</p><button type=\"button\" onclick=\"window.print()\">Tulosta</button></header>\n";
  // A blank print leaves only the weight and result cells empty. Names, lots and the other details
  // are still filled in.
  const bool blank = context["blank"].get<bool>();
  if (pack == "cards") {
    for (const Json& page : context["pages"]) {
      h += "<div class=\"page\">\n";
      for (const Json& card : page) {
        const Json& row = card["row"];
        h += "<div class=\"card\" data-key=\"" + e(row["key"]) + "\" data-lift=\"" + e(card["lift"]) + "\">";
        h += "<h2>" + e(card["label"]) + "</h2>";
        h += "<p><strong>" + e(row["name"]) + "</strong> · LOT " + e(row["lot"]) + "</p>";
        h += "<p class=\"muted\">" + e(row["club"]) + " · " + e(row["category"]) + " · " + e(row["mode_label"]) +
             " · " + e(row["group"]) + " · Paino " + e(row["body_weight"]) + "</p>";
        h += "<table><thead><tr><th>Yritys</th><th>Paino</th><th>Tulos</th></tr></thead><tbody>";
        // The lift of a card was taken from the row's own "lifts", and the row builders make
        // attempts for each of those, so the lookup always finds an array of three.
        const Json& attempts = row["attempts"][card["lift"].get<std::string>()];
        for (int n = 0; n < 3; ++n) {
          h += "<tr><td>" + std::to_string(n + 1) + "</td><td>" + (blank ? "" : e(attempts[n]["weight"])) + "</td><td>" +
               (blank ? "" : e(attempts[n]["result"])) + "</td></tr>";
        }
        h += "</tbody></table></div>\n";
      }
      h += "</div>\n";
    }
  } else {
    // This first section is printed even when there are no phases or appointments. The tables then
    // have headings only.
    h += "<section><h2>Aikataulu</h2><table><thead><tr><th>Ryhmä</th><th>Laji</th></tr></thead><tbody>";
    for (const Json& entry : context["schedule"])
      h += "<tr><td>" + e(entry["group"]) + "</td><td>" + e(entry["lift"]) + "</td></tr>";
    h += "</tbody></table><table><thead><tr><th>Aika</th><th>Tapahtuma</th><th>Minuuttia</th><th>Ryhmät</th></tr></thead><tbody>";
    for (const Json& entry : context["appointments"])
      h += "<tr><td>" + e(entry["time"]) + "</td><td>" + e(entry["label"]) + "</td><td>" + e(entry["minutes"]) +
           "</td><td>" + e(entry["groups"]) + "</td></tr>";
    h += "</tbody></table></section>\n";
    // A lifter who belongs to two groups appears in the sections of both.
    for (const Json& section : context["sections"]) {
      h += "<section><h2>" + e(section["group"]) + " · " + e(section["category"]) + " · " + e(section["mode"]) +
           "</h2><table><thead><tr><th>LOT</th><th>Nostaja</th><th>Seura</th><th>Paino</th></tr></thead><tbody>";
      for (const Json& row : section["rows"])
        h += "<tr data-key=\"" + e(row["key"]) + "\"><td>" + e(row["lot"]) + "</td><td>" + e(row["name"]) + "</td><td>" +
             e(row["club"]) + "</td><td>" + e(row["body_weight"]) + "</td></tr>";
      h += "</tbody></table></section>\n";
    }
  }
  h += "</body></html>\n";
  return h;
}

// Compares Json items with a string, so an item of another type is simply unequal and does not
// throw.
bool contains_string(const Json& list, const std::string& value) {
  return std::any_of(list.begin(), list.end(), [&](const Json& item) { return item == value; });
}

// Checks the arguments, copies the state, narrows the rows by the filters, and then cuts them into
// both card pages and list sections. render() uses the one that "pack" asks for.
web::Response competition_print(core::Engine& engine, web::Request& request) {
  const std::string pack = request.arg("pack").value_or("cards");
  const std::string lift = request.arg("lift").value_or("all");
  const std::string density = request.arg("density").value_or("8");
  // The fixed choices are checked before the snapshot, so a request with a bad value never waits
  // for STATE_IO_LOCK.
  if ((pack != "cards" && pack != "lists") || (lift != "all" && lift != "squat" && lift != "bench" && lift != "deadlift") ||
      (density != "4" && density != "8"))
    throw web::DomainError(400, "Valitse kelvollinen tuloste, laji ja lappukoko.");
  Json snapshot;
  {
    // The block ends the lock's life as soon as the copy is made. Filtering and page building then
    // don't hold up anyone who changes the state.
    std::lock_guard lock(core::STATE_IO_LOCK);
    snapshot = print_snapshot(engine);
  }
  const Json& rows = snapshot["rows"];
  std::string athlete = request.arg("athlete").value_or("");
  const std::optional<std::string> competitor_id = request.arg("competitor_id");
  const std::optional<std::string> registration_id = request.arg("registration_id");
  // Either id is translated into the row key and replaces the "athlete" argument. If both are
  // given, the same row must match both. An id that matches no printed row gives 404 and not an
  // empty page.
  if (competitor_id || registration_id) {
    const Json* found = nullptr;
    for (const Json& row : rows) {
      if (competitor_id && row["competitor_id"] != *competitor_id) continue;
      if (registration_id && row["registration_id"] != *registration_id) continue;
      found = &row;
      break;
    }
    if (found == nullptr) throw web::DomainError(404, "Valittua nostajaa ei löytynyt tästä kilpailusta.");
    athlete = (*found)["key"];
  }
  Json categories = Json::object();
  // The list is built from the printed rows, so a category that exists but has nobody to print is
  // refused as a filter below.
  for (const Json& row : rows) categories[row["category_id"].get<std::string>()] = row["category"];
  const std::string group = request.arg("group_id").value_or("");
  const std::string category = request.arg("category_id").value_or("");
  const bool known_athlete =
      athlete.empty() || std::any_of(rows.begin(), rows.end(), [&](const Json& row) { return row["key"] == athlete; });
  // An unknown group, category or athlete is answered with 400, so a mistyped filter can't pass
  // for a meet with nobody in it. Empty values mean no filter.
  if ((!group.empty() && !snapshot["groups"].contains(group)) || (!category.empty() && !categories.contains(category)) ||
      !known_athlete)
    throw web::DomainError(400, "Valittu nostaja, ryhmä tai sarja ei kuulu tähän kilpailuun.");
  // The filters add up: a row must pass every one that is set. The row order from the snapshot is
  // kept.
  Json selected = Json::array();
  for (const Json& row : rows) {
    if (!group.empty() && !contains_string(row["group_ids"], group)) continue;
    if (!category.empty() && row["category_id"] != category) continue;
    if (!athlete.empty() && row["key"] != athlete) continue;
    selected.push_back(row);
  }
  // One card per lifter and lift. Three full-meet lifters with lift "all" give nine cards. A
  // bench-only lifter gives none when "squat" is asked for.
  Json cards = Json::array();
  for (const Json& row : selected)
    for (const Json& row_lift : row["lifts"])
      if (lift == "all" || row_lift == lift)
        cards.push_back(Json{{"row", row}, {"lift", row_lift}, {"label", lift_label(row_lift.get<std::string>())}});
  Json pages = Json::array();
  const std::size_t per_page = density == "4" ? 4 : 8;
  // Nine cards at eight to a page: the first round takes cards 0 to 7, the second starts at 8 and
  // makes a page with one card. With no cards there are no pages.
  for (std::size_t i = 0; i < cards.size(); i += per_page) {
    Json page = Json::array();
    for (std::size_t j = i; j < cards.size() && j < i + per_page; ++j) page.push_back(cards[j]);
    pages.push_back(page);
  }
  Json sections = Json::array();
  // Sorts one group's selected rows into classes by category and mode. The map orders the sections
  // by category id and then mode, while the rows inside keep their lot order. A group without
  // matching rows adds no section.
  auto add_sections = [&](const std::string& group_name, const std::function<bool(const Json&)>& member) {
    std::map<std::pair<std::string, std::string>, Json> by_class;
    for (const Json& row : selected)
      if (member(row)) {
        Json& list = by_class[{row["category_id"].get<std::string>(), row["mode"].get<std::string>()}];
        if (list.is_null()) list = Json::array();
        list.push_back(row);
      }
    for (auto& [key, members] : by_class)
      sections.push_back(Json{{"group", group_name},
                              {"category", categories.value(key.first, std::string())},
                              {"mode", mode_label(key.second)},
                              {"rows", members}});
  };
  for (const auto& [id, name] : snapshot["groups"].items()) {
    if (!group.empty() && id != group) continue;
    add_sections(name.get<std::string>(), [&](const Json& row) { return contains_string(row["group_ids"], id); });
  }
  // Rows without a group would match no group above and be lost from the lists, so they get
  // sections of their own, unless the user asked for one group.
  if (group.empty()) add_sections(UNCONFIRMED_GROUP, [](const Json& row) { return row["group_ids"].empty(); });
  Json context = snapshot;
  // Only the schedule is narrowed to the chosen group. The appointments stay those of the whole
  // day.
  if (!group.empty()) {
    Json kept = Json::array();
    for (const Json& entry : snapshot["schedule"])
      if (entry["group_id"] == group) kept.push_back(entry);
    context["schedule"] = kept;
  }
  context["pack"] = pack;
  context["lift"] = lift;
  context["density"] = density;
  context["group"] = group;
  context["category"] = category;
  context["athlete"] = athlete;
  context["categories"] = categories;
  context["cards"] = cards;
  context["pages"] = pages;
  context["sections"] = sections;
  context["selected"] = selected;
  Json labels = Json::object();
  for (const auto& [key, label] : LIFTS()) labels[key] = label;
  context["lift_labels"] = labels;
  // Only the exact value "1" turns blank cards on.
  context["blank"] = request.arg("blank").value_or("") == "1";
  web::Response response = web::Response::html(render(context));
  // The page holds names, birth years and body weights, so neither shared caches nor the browser
  // should store it.
  response.headers.set("Cache-Control", "private, no-store");
  response.headers.set("X-Robots-Tag", "noindex, nofollow");
  return response;
}

}  // namespace

void register_competition_print(core::Engine& engine) {
  // The lambda copies this pointer, so the engine must outlive the route.
  core::Engine* owner = &engine;
  engine.app().route("GET", "/api/operations/competition-print",
                     core::login_required([owner](web::Request& request) { return competition_print(*owner, request); },
                                          {"admin", "secretary", "executive", "speaker", "weighin"}),
                     web::RouteOptions{"competition_print"});
}

}  // namespace results
