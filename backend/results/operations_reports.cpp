// The operations reports: class standings across all groups with actual and
// projected places, a lifter's third-attempt tactics with an optional
// proposed weight, and the print pack of work lists (the secretary's check
// list, the platform crew's rack and opener sheet, a speaker card per
// lifter). They read the competition inside the operations wrapper (under
// STATE_IO_LOCK) and change nothing.
//
// A body weight of 0 means "not weighed" everywhere here: it compares as
// heavier than any known weight and prints as "-".
#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/engine/engine.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "flow/attempt_changes.hpp"
#include "results/protocol.hpp"
#include "results/reports.hpp"
#include "util/time.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace results {
namespace {

// Infinity sorts after every finite weight yet equals itself, so two lifters who are not weighed
// count as level on body weight. compared_lot uses it the same way for a missing lot.
constexpr double MISSING_WEIGHT = std::numeric_limits<double>::infinity();

// Any name other than "squat" or "bench" becomes the deadlift, so pass only names that
// lifts_of_mode gives.
core::Lift lift_of(const std::string& name) {
  return name == "squat" ? core::Lift::squat : name == "bench" ? core::Lift::bench : core::Lift::deadlift;
}

// "classic_bp" gives the bench alone; a mode without the "_bp" ending gives three lifts. Keep the
// order: category_standings applies a proposed weight to the last name in the list.
std::vector<std::string> lifts_of_mode(const std::string& mode) {
  if (mode.ends_with("_bp")) return {"bench"};
  return {"squat", "bench", "deadlift"};
}

// The body weight as compared: unknown (0 or less) is heavier than any known.
double compared_weight(const core::Competitor& c) {
  return c.body_weight.value() > 0 ? c.body_weight.value() : MISSING_WEIGHT;
}
// Lot 0 counts as no lot, and lifters without one sort last.
double compared_lot(const core::Competitor& c) {
  return c.lot_no && *c.lot_no != 0 ? static_cast<double>(*c.lot_no) : MISSING_WEIGHT;
}

// Gives the first attempt that has a weight, is not skipped and still lacks at least one light.
// With 100 fully judged and 105 waiting for lights the answer is 105. An attempt without a weight
// is passed over rather than ending the search, and 0 means nothing is pending.
double pending_weight(const core::Competitor& c, core::Lift lift) {
  const std::size_t index = core::lift_index(lift);
  for (int n = 0; n < 3; ++n) {
    const auto& weight = c.attempts[index][n];
    if (!weight) continue;
    const auto& row = c.decisions[index][n];
    bool lacks_light = std::any_of(row.begin(), row.end(), [](const core::Light& l) { return !l || l->empty(); });
    if (lacks_light && !c.skipped_attempts[index][n]) return weight->value();
  }
  return 0;
}

Json number_or_null(std::optional<double> value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

// Works in two passes: totals are summed per lifter and gathered by category and mode, then each
// class is sorted and placed on its own. Without keys all classes are included, whereas an empty
// set of keys gives none. The entries hold the caller's pointers, so the competitors must stay in
// place during the call.
Json category_standings(const std::vector<const core::Competitor*>& competitors,
                        const std::optional<std::set<std::pair<std::string, std::string>>>& keys,
                        const std::optional<StandingsProposal>& proposal) {
  struct Entry {
    const core::Competitor* c;
    std::optional<double> result;
    std::optional<double> projected;
  };
  std::map<std::pair<std::string, std::string>, std::vector<Entry>> classes;
  for (const core::Competitor* c : competitors) {
    // Unofficial and absent lifters drop out before any place is counted, so they never push
    // another lifter down. Withdrawn lifters stay in with their actual result.
    if (!c->is_official || c->is_absent) continue;
    std::pair<std::string, std::string> key{c->category_id, c->competition_mode};
    if (keys && !keys->count(key)) continue;
    const std::vector<std::string> lifts = lifts_of_mode(c->competition_mode);
    double sum = 0, predicted = 0;
    bool complete = true, all_predicted = true;
    for (const std::string& name : lifts) {
      const core::Lift lift = lift_of(name);
      const double best = c->best_lift(lift);
      // One lift without a positive best leaves the lifter with no total, whatever the other lifts
      // add up to.
      if (best <= 0) complete = false;
      sum += best;
      // A prediction never falls below what is already lifted. With a best of 200 and 210 pending
      // it is 210; a proposal of 205 on the last lift replaces the pending weight and gives 205,
      // while a proposal of 190 gives 200.
      double prediction = std::max(best, pending_weight(*c, lift));
      if (proposal && proposal->competitor_id == c->id && name == lifts.back())
        prediction = std::max(best, proposal->weight);
      if (prediction <= 0) all_predicted = false;
      predicted += prediction;
    }
    Entry entry{c, complete ? std::optional<double>(sum) : std::nullopt, std::nullopt};
    // A withdrawn lifter is projected at the actual total, since the pending weights will not
    // count. For others the fallback is empty: a lift without a prediction has no best either, so
    // there is no result.
    entry.projected = all_predicted && !c->withdrawn ? std::optional<double>(predicted) : entry.result;
    classes[key].push_back(entry);
  }
  Json answer = Json::array();
  for (auto& [key, entries] : classes) {
    // Higher totals come first, then the lighter lifter, then the lower lot. A missing total
    // counts as 0 and sorts last, because a complete total is positive. The lot only orders the
    // rows; it does not decide a place.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      return std::make_tuple(-a.result.value_or(0), compared_weight(*a.c), compared_lot(*a.c)) <
             std::make_tuple(-b.result.value_or(0), compared_weight(*b.c), compared_lot(*b.c));
    });
    // The place is one more than the number of lifters strictly ahead on total or, at equal
    // totals, on body weight. Totals 500, 500 and 490 with the first two equally heavy give 1, 1
    // and 3. Nothing here depends on the order of the rows, so projected places can be counted
    // from a list sorted by actual result.
    auto place_of = [&](const Entry& entry, auto value) -> Json {
      std::optional<double> own = value(entry);
      if (!own) return nullptr;
      std::int64_t place = 1;
      for (const Entry& other : entries) {
        std::optional<double> theirs = value(other);
        if (!theirs) continue;
        if (*theirs > *own || (*theirs == *own && compared_weight(*other.c) < compared_weight(*entry.c))) ++place;
      }
      return place;
    };
    // True when another lifter has the same total and the same compared body weight, which is when
    // place_of gives both the same place. Lifters without a total never tie.
    auto shares = [&](const Entry& entry, auto value) {
      std::optional<double> own = value(entry);
      if (!own) return false;
      return std::any_of(entries.begin(), entries.end(), [&](const Entry& other) {
        return other.c != entry.c && value(other) == own && compared_weight(*other.c) == compared_weight(*entry.c);
      });
    };
    auto result_of = [](const Entry& e) { return e.result; };
    auto projected_of = [](const Entry& e) { return e.projected; };
    Json rows = Json::array();
    for (const Entry& entry : entries) {
      const core::Competitor& c = *entry.c;
      std::string name = c.first_name + " " + c.last_name;
      // An empty first or last name leaves a space at the edge, which is cut here; a name of
      // spaces alone becomes empty text.
      std::size_t start = name.find_first_not_of(' ');
      name = start == std::string::npos ? "" : name.substr(start, name.find_last_not_of(' ') - start + 1);
      rows.push_back(Json{{"id", c.id},
                          {"name", name},
                          {"club", c.club_name},
                          {"category_id", c.category_id},
                          {"mode", c.competition_mode},
                          {"lot", c.lot_no ? Json(*c.lot_no) : Json(nullptr)},
                          {"body_weight", c.body_weight.value() > 0 ? Json(c.body_weight.value()) : Json(nullptr)},
                          {"result", number_or_null(entry.result)},
                          {"projected", number_or_null(entry.projected)},
                          {"withdrawn", c.withdrawn},
                          {"tie_needs_order", shares(entry, result_of)},
                          {"place", place_of(entry, result_of)},
                          {"projected_place", place_of(entry, projected_of)},
                          {"projected_tie", shares(entry, projected_of)}});
    }
    answer.push_back(Json{{"category_id", key.first}, {"mode", key.second}, {"rows", rows}});
  }
  return answer;
}

// Null and empty text both print as "-", so callers pass null for an unknown value. A numeric 0 is
// not treated as missing and goes through the number format.
std::string print_value(const Json& value) {
  if (value.is_null()) return "-";
  if (value.is_string()) return value.get<std::string>().empty() ? "-" : value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_number()) return format_number(value.get<double>(), ',');
  return value.dump();
}

namespace {

// The pointers lead into the live COMPETITORS map, so the list is good only while the operations
// wrapper keeps the state from changing.
std::vector<const core::Competitor*> all_competitors() {
  std::vector<const core::Competitor*> list;
  for (const auto& [id, c] : core::state().COMPETITORS) list.push_back(&c);
  return list;
}

web::Response related_standings(web::Request& request) {
  const auto& s = core::state();
  std::optional<std::string> group_id = request.arg("group_id");
  // Only an absent argument falls back to the active group. An id that matches no group is no
  // error: the keys stay empty and the answer has no categories.
  if (!group_id) group_id = s.ACTIVE_GROUP_ID;
  std::set<std::pair<std::string, std::string>> keys;
  std::string group_name;
  if (group_id) {
    auto group = s.GROUPS.find(*group_id);
    if (group != s.GROUPS.end()) {
      group_name = group->second.name;
      // The group only chooses which classes to show. The standings themselves are computed over
      // all competitors, so places count lifters from other groups too. The set merges members of
      // the same class, and ids without a competitor are skipped.
      for (const std::string& member : group->second.competitors) {
        auto c = s.COMPETITORS.find(member);
        if (c != s.COMPETITORS.end()) keys.emplace(c->second.category_id, c->second.competition_mode);
      }
    }
  }
  return web::Response::json(
      Json{{"categories", category_standings(all_competitors(), keys, std::nullopt)}, {"group", group_name}, {"scope", "all_groups"}});
}

// The operations number reader for the proposed weight.
double proposed_weight(const std::string& raw) {
  // A decimal comma is accepted: "102,5" is read as "102.5".
  std::string text = raw;
  std::replace(text.begin(), text.end(), ',', '.');
  Json value = text;
  std::optional<double> number = reads_as_number(&value);
  if (!number) throw web::DomainError(400, "Paino: anna kelvollinen numero.");
  // The finite test catches NaN, which would slip through the comparison with 0.5. No upper limit
  // or plate step is checked here.
  if (!std::isfinite(*number) || *number < 0.5) throw web::DomainError(400, "Paino: arvo ei ole sallittu.");
  return *number;
}

web::Response tactics(web::Request& request) {
  const auto& s = core::state();
  const std::string id = request.route_params["identifier"];
  auto found = s.COMPETITORS.find(id);
  if (found == s.COMPETITORS.end()) throw web::DomainError(400, "Urheilijaa ei löytynyt.");
  const core::Competitor& c = found->second;
  std::optional<StandingsProposal> proposal;
  // An empty weight counts as none given, so the standings then use the pending attempts.
  if (std::optional<std::string> weight = request.arg("weight"); weight && !weight->empty())
    proposal = StandingsProposal{c.id, proposed_weight(*weight)};
  // A single key limits the answer to this lifter's own class. The proposal enters only the
  // standings; the tactics are built from the competitor as stored.
  std::set<std::pair<std::string, std::string>> keys{{c.category_id, c.competition_mode}};
  return web::Response::json(Json{
      {"categories", category_standings(all_competitors(), keys, proposal)},
      {"tactics", flow::build_third_attempt_tactics(c)},
      {"note", "Ennuste ei muuta ilmoitettuja painoja. Tasapainoisessa tasatuloksessa ratkaisee tuloksen saavuttamisjärjestys."}});
}

// The keys must cover every name lifts_of_mode can return, because print_pack looks them up with
// at(), which throws on an unknown one.
const std::map<std::string, std::string>& LIFT_LABELS() {
  static const std::map<std::string, std::string> labels = {
      {"squat", "Kyykky"}, {"bench", "Penkkipunnerrus"}, {"deadlift", "Maastanosto"}};
  return labels;
}
// A mode that is not in the table prints as its raw code.
std::string pack_mode_label(const std::string& mode) {
  static const std::map<std::string, std::string> labels = {{"classic_pl", "Klassinen voimanosto"},
                                                            {"equipped_pl", "Varustevoimanosto"},
                                                            {"classic_bp", "Klassinen penkki"},
                                                            {"equipped_bp", "Varustepenkki"}};
  auto it = labels.find(mode);
  return it == labels.end() ? mode : it->second;
}

// One printed sheet. The cells stay JSON until render_pack turns them into text, and each row must
// have as many cells, in the same order, as there are headers, since nothing checks this.
struct Section {
  std::string title;
  std::vector<std::string> headers;
  std::vector<std::vector<Json>> rows;
};

Json opt(const std::optional<std::int64_t>& value) { return value ? Json(*value) : Json(nullptr); }
Json weight_or_null(const std::optional<core::Number>& value) { return value ? Json(value->value()) : Json(nullptr); }

std::string full_name(const core::Competitor& c) {
  std::string name = c.first_name + " " + c.last_name;
  std::size_t start = name.find_first_not_of(' ');
  return start == std::string::npos ? "" : name.substr(start, name.find_last_not_of(' ') - start + 1);
}

// Builds the whole page as one string. Every text passed in goes through html_escape, and any new
// field needs the same, because names and clubs are free text.
std::string render_pack(const std::string& competition, const std::string& date, const std::string& group_label,
                        const std::string& generated, const std::vector<Section>& sections) {
  // The print rules give each section its own page, without a break after the last so that no
  // blank page follows. They also repeat the table head on continued pages, keep a row in one
  // piece and hide the button on paper.
  std::string h = "<!DOCTYPE html>\n<html lang=\"fi\"><head><meta charset=\"utf-8\"><title>" + html_escape(competition) +
                  " - tulostepaketti</title>\n<style>\n"
                  "body{font-size:14px;font-family:Georgia,serif;color:#161616;margin:24px}h1{font-size:24px}h2{font-size:20px}"
                  "table{border-collapse:collapse;width:100%;margin:16px 0}"
                  "th,td{border:1px solid #777;padding:7px;text-align:left}th{background:#eee}"
                  "thead{display:table-header-group}tr{page-break-inside:avoid;break-inside:avoid}"
                  ".sheet{page-break-after:always;break-after:page}.sheet:last-of-type{page-break-after:auto;break-after:auto}"
                  ".muted{color:#555}button{padding:12px}"
                  "@page{size:A4 landscape;margin:12mm}@media print{button{display:none}body{margin:0}}\n"
                  "</style></head><body>\n"
                  "<button type=\"button\" onclick=\"window.print()\">Tulosta / tallenna PDF</button>\n";
  // With no sections, as for speaker cards without lifters, the page holds only the button.
  for (const Section& section : sections) {
    h += "<section class=\"sheet\"><h1>" + html_escape(competition) + "</h1><p>" + html_escape(date) + " · " +
         html_escape(section.title) + " · " + html_escape(group_label) + "</p><table><thead><tr>";
    for (const std::string& header : section.headers) h += "<th>" + html_escape(header) + "</th>";
    h += "</tr></thead><tbody>";
    for (const auto& row : section.rows) {
      h += "<tr>";
      for (const Json& cell : row) h += "<td>" + html_escape(print_value(cell)) + "</td>";
      h += "</tr>";
    }
    h += "</tbody></table><p class=\"muted\">RAKTO · Tilanne " + html_escape(generated) +
         ". Työlista, ei virallisen tulospöytäkirjan korvike.</p></section>\n";
  }
  h += "</body></html>\n";
  return h;
}

web::Response print_pack(web::Request& request) {
  const auto& s = core::state();
  std::vector<std::string> group_ids = request.args("group_id");
  std::map<std::string, std::string> selected;  // by id: ordered by group id
  // One unknown id refuses the whole request, so a pack is never printed with a chosen group
  // silently left out. An id given twice is kept once.
  for (const std::string& id : group_ids) {
    auto group = s.GROUPS.find(id);
    if (group == s.GROUPS.end()) throw web::DomainError(400, "Valittua ryhmää ei löytynyt.");
    selected[id] = group->second.name;
  }
  std::vector<const core::Competitor*> lifters;
  for (const auto& [id, c] : s.COMPETITORS) {
    // With no group chosen every competitor is included. The loop runs over competitors rather
    // than groups, so a lifter in two chosen groups appears once. Unlike the standings, this list
    // keeps absent and unofficial lifters.
    if (!selected.empty()) {
      bool member = std::any_of(selected.begin(), selected.end(), [&](const auto& entry) {
        // The result of find is used without a test because each selected id was found in GROUPS
        // above.
        const auto& members = s.GROUPS.find(entry.first)->second.competitors;
        return std::find(members.begin(), members.end(), id) != members.end();
      });
      if (!member) continue;
    }
    lifters.push_back(&c);
  }
  // Lifters without a lot go to the end, and the stable sort keeps equal lots in the order of
  // COMPETITORS.
  std::stable_sort(lifters.begin(), lifters.end(),
                   [](const core::Competitor* a, const core::Competitor* b) { return compared_lot(*a) < compared_lot(*b); });
  const std::string pack = request.arg("pack").value_or("all");
  if (pack != "all" && pack != "speaker" && pack != "platform" && pack != "secretary")
    throw web::DomainError(400, "Valitse tulostepaketti.");
  // Categories are loose JSON, so the type is tested before the name is read. A missing, empty or
  // non-text name falls back to the category id.
  auto class_name = [&](const core::Competitor& c) -> Json {
    auto category = s.CATEGORIES.find(c.category_id);
    if (category != s.CATEGORIES.end() && category->second.is_object()) {
      auto name = category->second.find("name");
      if (name != category->second.end() && name->is_string() && !name->get<std::string>().empty()) return *name;
    }
    return c.category_id;
  };
  auto body_weight = [](const core::Competitor& c) -> Json {
    return c.body_weight.value() > 0 ? Json(c.body_weight.value()) : Json(nullptr);
  };
  std::vector<Section> sections;
  // In the "all" pack the sheets follow the order of these blocks: secretary, platform, then
  // speaker cards.
  if (pack == "all" || pack == "secretary") {
    Section section{"Sihteerin tarkistuslista",
                    {"LOT", "Nostaja", "Seura", "Sarja", "Muoto", "Punnitus", "Kyykky", "Penkki", "Veto"},
                    {}};
    for (const core::Competitor* c : lifters)
      section.rows.push_back({opt(c->lot_no), full_name(*c), c->club_name, class_name(*c), pack_mode_label(c->competition_mode),
                              body_weight(*c), c->squat_start.value(), c->bench_start.value(), c->deadlift_start.value()});
    sections.push_back(std::move(section));
  }
  if (pack == "all" || pack == "platform") {
    Section section{"Lavamiehistön teline- ja aloituspainot",
                    {"LOT", "Nostaja", "Kyykkyteline", "Penkkiteline", "Turvat", "Korokkeet", "Kyykky", "Penkki", "Veto"},
                    {}};
    for (const core::Competitor* c : lifters) {
      // The hand-off mark "A" shares the cell with the rack height, so this text is formed here
      // and not at rendering. A missing height with a hand-off prints as "- A".
      std::string bench_rack = print_value(opt(c->bench_rack)) + (c->bench_handoff ? " A" : "");
      section.rows.push_back({opt(c->lot_no), full_name(*c), opt(c->squat_rack), bench_rack, opt(c->bench_safety),
                              c->bench_blocks_cm, c->squat_start.value(), c->bench_start.value(), c->deadlift_start.value()});
    }
    sections.push_back(std::move(section));
  }
  if (pack == "all" || pack == "speaker") {
    // A section per lifter puts each card on its own page. It has one row per lift of the mode:
    // three for a full competition, one for bench only.
    for (const core::Competitor* c : lifters) {
      Section section{"Kuuluttajakortti · " + full_name(*c), {"LOT", "Seura", "Sarja", "Muoto", "Laji", "1", "2", "3"}, {}};
      for (const std::string& lift : lifts_of_mode(c->competition_mode)) {
        const std::size_t index = core::lift_index(lift_of(lift));
        section.rows.push_back({opt(c->lot_no), c->club_name, class_name(*c), pack_mode_label(c->competition_mode),
                                LIFT_LABELS().at(lift), weight_or_null(c->attempts[index][0]),
                                weight_or_null(c->attempts[index][1]), weight_or_null(c->attempts[index][2])});
      }
      sections.push_back(std::move(section));
    }
  }
  std::string competition;
  if (auto name = s.COMPETITION_INFO.find("name"); name != s.COMPETITION_INFO.end() && name->is_string())
    competition = name->get<std::string>();
  if (competition.empty()) competition = "Kilpailu";
  std::string date;
  // Text is printed as stored, another non-null value as its JSON form, and a missing or null date
  // leaves the place empty.
  if (auto value = s.COMPETITION_INFO.find("date"); value != s.COMPETITION_INFO.end() && !value->is_null())
    date = value->is_string() ? value->get<std::string>() : value->dump();
  std::string group_label;
  // The map is ordered by id, so the names follow group ids and not the order in the request.
  for (const auto& [id, name] : selected) group_label += (group_label.empty() ? "" : ", ") + name;
  if (group_label.empty()) group_label = "Kaikki ryhmät";
  std::time_t now = static_cast<std::time_t>(util::unix_time());
  std::tm local{};
  // localtime_r fills the tm on this stack rather than a shared buffer, so requests on other
  // threads cannot alter it. The time is in the server's zone, which %Z prints beside it.
  localtime_r(&now, &local);
  char generated[96];
  std::strftime(generated, sizeof generated, "%d.%m.%Y %H.%M.%S %Z", &local);
  return web::Response::html(render_pack(competition, date, group_label, generated, sections));
}

}  // namespace

// All three handlers read the shared state without locking it themselves, so each must stay inside
// guarded. The standings are open to the audience; the tactics and the print pack sit behind a
// login check with the staff roles, placed outside the guarded handler.
void register_reports(core::Engine& engine, const RouteWrapper& guarded) {
  register_competition_print(engine);
  web::App& app = engine.app();
  const std::vector<std::string> staff = {"admin", "secretary", "executive", "speaker"};
  app.route("GET", "/api/public/related_standings",
            web::unguarded("the standings the audience's pages show", guarded(related_standings)),
            web::RouteOptions{"related_standings"});
  app.route("GET", "/api/operations/tactics/<identifier>", core::login_required(guarded(tactics), staff),
            web::RouteOptions{"tactics"});
  app.route("GET", "/api/operations/print-pack", core::login_required(guarded(print_pack), staff),
            web::RouteOptions{"print_pack"});
}

}  // namespace results
