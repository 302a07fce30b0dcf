/*
 * Turns the text of a Brovix competition XML into one finished, archive-only competition document,
 * or throws InvalidOperation at the first thing it cannot accept. Sessions and categories are read
 * before the competitors, because a competitor takes its gender from its category and its group
 * from that category's session. Figures go into a core::Competitor, while the attributes as the
 * source gave them are kept beside them under brovix_source. Doubts that need not stop the import
 * are gathered as warnings and returned with the document. Nothing is written and no state is kept
 * between calls.
 */
#include "preparation/operations/brovix_archive.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/records.hpp"
#include "core/model/values.hpp"
#include "preparation/operations/plan.hpp"
#include "util/crypto.hpp"
#include "util/safe_xml.hpp"
#include "util/text.hpp"

namespace preparation::operations {

using Json = nlohmann::ordered_json;

namespace {

// Used both by the scan of the raw text and for the XML reader's own declaration failure.
constexpr const char* kDeclarationsRefused = "XML:n DTD- ja entiteettimäärityksiä ei sallita.";
constexpr const char* kEquipmentMissing =
    "Varustemuoto puuttuu lähteestä. Vahvista se ennen arkiston tallentamista.";
constexpr const char* kExtraAttempt =
    "Ylimääräinen yritys säilytettiin alkuperäistiedoissa, ei kolmessa tulossarakkeessa.";
constexpr const char* kLightsMissing =
    "Osasta yrityksiä puuttuvat yksittäiset tuomarivalot; lähteen yhteistulos säilytetään erikseen.";

// Has to throw in every case: callers put no return or break after it, as in the error switch of
// parse_brovix, and go on to use the value they have just checked.
[[noreturn]] void refuse(const std::string& message) { throw InvalidOperation(message); }

// The lift elements in reading order and the lift each gives.
struct LiftElement {
  const char* element;
  core::Lift lift;
};
// The order here is also the order of the lifts in the stored results and attempts, since
// ordered_json keeps insertion order.
constexpr LiftElement kLifts[] = {
    {"squat", core::Lift::squat}, {"benchpress", core::Lift::bench}, {"deadlift", core::Lift::deadlift}};

// Only these exact capitals are known. Anything else, empty text included, gives nothing, and
// parse_brovix then drops all three lights of the attempt.
std::optional<std::string> light_of(const std::string& letter) {
  if (letter == "W") return "good";
  if (letter == "R") return "red";
  if (letter == "Y") return "red+yellow";
  if (letter == "B") return "red+blue";
  return std::nullopt;
}

// Values stay text, so the source record shows a figure as it was given even where the competitor
// holds a converted number.
Json attributes_of(const util::XmlNode& node) {
  Json out = Json::object();
  for (const auto& [name, value] : node.attributes) out[name] = value;
  return out;
}

// An attribute as the number checks read it: absent is null.
Json attribute_value(const util::XmlNode& node, const char* name) {
  // An attribute that is present but empty stays an empty string and is thus told apart from an
  // absent one.
  const std::string* value = node.attribute(name);
  return value ? Json(*value) : Json(nullptr);
}

// Absent and empty both give empty text. Where the difference counts, as for division and status,
// the code asks the node itself.
std::string attribute_text(const util::XmlNode& node, const char* name) {
  const std::string* value = node.attribute(name);
  return value ? *value : std::string();
}

// `missing` is used only when the element is absent, so an empty name element gives an empty
// competition name and not the default.
std::string child_text(const util::XmlNode& root, const char* name, const std::string& missing = "") {
  const util::XmlNode* child = root.child(name);
  return child ? child->text : missing;
}

// Reads the number a text begins with: "12A" gives 12, while "A12" and empty text give nothing.
std::optional<std::int64_t> leading_digits(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && std::isdigit(static_cast<unsigned char>(text[n]))) ++n;
  if (n == 0) return std::nullopt;
  // A rack position has a few digits; a longer run names no position.
  if (n > 18) return std::nullopt;
  // At most 18 digits get here, and the largest such number is below the int64 limit of about
  // 9.2e18, so stoll cannot overflow.
  return std::stoll(std::string(text.substr(0, n)));
}

// Finds a capital A standing alone: "12/3 A" and "12/A" have one, "12A" has not, because digits
// count as word characters. The casts are needed since isalnum is undefined for negative char
// values, which bytes of non-ASCII text can be.
bool has_word_a(std::string_view text) {
  auto word_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != 'A') continue;
    const bool before = i > 0 && word_char(text[i - 1]);
    const bool after = i + 1 < text.size() && word_char(text[i + 1]);
    if (!before && !after) return true;
  }
  return false;
}

// The bench text may carry three things: "12/3 A" gives rack 12, safety 3 and a handoff. A part
// that is not there leaves its rack or safety empty, or the handoff false.
void read_racks(const util::XmlNode& racks, core::Competitor& competitor) {
  competitor.squat_rack = leading_digits(attribute_text(racks, "squat"));
  const std::string bench = attribute_text(racks, "benchpress");
  competitor.bench_rack = leading_digits(bench);
  // Cleared first, so a text without a slash does not leave a value set earlier by from_json.
  competitor.bench_safety.reset();
  if (const auto slash = bench.find('/'); slash != std::string::npos) {
    std::size_t i = slash + 1;
    while (i < bench.size() && std::isspace(static_cast<unsigned char>(bench[i]))) ++i;
    // For "12/" the index equals the length, which substr allows; the empty rest gives no safety.
    competitor.bench_safety = leading_digits(std::string_view(bench).substr(i));
  }
  competitor.bench_handoff = has_word_a(bench);
}

// Keeps what the competitors later need next to the record that goes into the document. The
// session id is held only here, as the record does not carry it.
struct Category {
  Json record;
  std::string gender;
  std::string session_id;
};

}  // namespace

// Makes separate passes over the tree, so the document may list competitors before the categories
// or sessions they depend on. Since any refusal throws, a caller never gets a partly filled
// document.
Json parse_brovix(std::string_view content) {
  // archive_preview passes at most one byte more than the limit, and that extra byte is what fails
  // this test.
  if (content.empty() || content.size() > MAX_XML_BYTES) refuse(kArchiveTooLarge);
  // Runs on the raw text, so a document with such declarations is refused before the reader starts
  // on it.
  if (util::mentions_xml_declaration(content)) refuse(kDeclarationsRefused);
  util::XmlNode root;
  try {
    root = util::read_xml_tree(content, MAX_XML_ELEMENTS);
  } catch (const util::XmlError& error) {
    switch (error.kind()) {
      case util::XmlFailure::declaration:
        refuse(kDeclarationsRefused);
      case util::XmlFailure::too_many_elements:
        refuse("XML sisältää liian paljon elementtejä.");
      case util::XmlFailure::malformed:
      case util::XmlFailure::too_deep:
        break;
    }
    refuse("Tiedosto ei ole kelvollista XML:ää.");
  }
  if (root.name != "competition") refuse("Tiedosto ei ole Brovix-kilpailu (competition-elementti puuttuu).");

  const std::string type = child_text(root, "type");
  if (type != "BenchPress" && type != "Benchpress" && type != "Powerlifting") {
    refuse("Tuonti tukee voimanosto- ja penkkikilpailuja.");
  }
  const bool powerlifting = type == "Powerlifting";
  // Joined to the equipment kind it makes modes such as "classic_bp". archive_import relies on
  // this ending to keep the discipline when it changes the equipment.
  const std::string mode_suffix = powerlifting ? "_pl" : "_bp";

  // A set, so a remark raised by many attempts is listed once; the list comes out in text order,
  // not in order of occurrence.
  std::set<std::string> warnings;

  // Sessions anywhere in the document, by id (a later one wins).
  std::map<std::string, const util::XmlNode*> sessions;
  // Takes every session found, also one without an id or with a repeated id, which the map cannot
  // hold.
  Json session_list = Json::array();
  {
    std::vector<const util::XmlNode*> pending{&root};
    // Depth first in document order.
    while (!pending.empty()) {
      const util::XmlNode* node = pending.back();
      pending.pop_back();
      if (node->name == "session") {
        session_list.push_back(attributes_of(*node));
        const std::string id = attribute_text(*node, "entityId");
        // The pointer refers into `root`, which must stay unchanged until the groups have been
        // named.
        if (!id.empty()) sessions[id] = node;
      }
      // Pushed in reverse because the stack hands back the last one first. Otherwise siblings
      // would be read backwards and the wrong session would win a repeated id.
      for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) pending.push_back(&*it);
    }
  }

  std::map<std::string, Category> categories;
  Json category_records = Json::object();
  for (const util::XmlNode& node : root.children) {
    if (node.name != "category") continue;
    const std::string id = attribute_text(node, "entityId");
    // Competitors refer to categories by this id, so an empty or repeated one would make the
    // reference ambiguous.
    if (id.empty() || categories.count(id)) refuse("Sarjan tunniste puuttuu tai esiintyy kahdesti.");
    const std::string sex = attribute_text(node, "sex");
    if (sex != "Male" && sex != "Female") refuse("Sarjan sukupuolta ei tunnistettu.");
    const std::string* weight_class = node.attribute("weightClass");
    Json weight = nullptr;
    if (weight_class) {
      // Drops the leading signs: "-83" gives "83" and "+120" gives "120". For a text of signs
      // alone the search gives npos, on which substr would throw; the minimum turns it into the
      // length and the result into empty text.
      weight = weight_class->substr(std::min(weight_class->find_first_not_of("+-"), weight_class->size()));
    }
    const Json weight_number = number(weight, "Painoluokka", 0);
    std::string division = attribute_text(node, "division");
    // Only an absent division becomes "Open"; one given as empty stays empty.
    if (!node.attribute("division")) division = "Open";
    const std::string source_class = weight_class ? *weight_class : std::string();
    Category category;
    category.gender = sex == "Male" ? "male" : "female";
    category.session_id = attribute_text(node, "sessionId");
    Json record = Json::object();
    record["category_id"] = id;
    // Sex "Male", division "Open" and class "-83" give "Male Open -83".
    record["name"] = sex + " " + division + " " + source_class;
    record["gender"] = category.gender;
    record["age_class"] = division;
    // An open-ended class is stored as 999: "+120" becomes 999, and its own figure remains only in
    // source_weight_class and the name.
    record["weight_class_kg"] = !source_class.empty() && source_class.front() == '+' ? Json(999) : weight_number;
    record["source_weight_class"] = source_class;
    category.record = record;
    category_records[id] = record;
    categories.emplace(id, std::move(category));
  }

  const std::string root_equipment = child_text(root, "equipment");
  std::set<std::string> seen_ids;
  Json competitors = Json::array();
  Json results = Json::object();
  Json groups = Json::array();
  // Holds positions and not references, because adding a group may move the ones already in the
  // array.
  std::map<std::string, std::size_t> group_index;
  std::size_t competitor_count = 0;

  for (const util::XmlNode& node : root.children) {
    if (node.name != "competitor") continue;
    const std::string id = attribute_text(node, "entityId");
    if (id.empty() || seen_ids.count(id)) refuse("Urheilijan tunniste puuttuu tai esiintyy kahdesti.");
    seen_ids.insert(id);
    const auto category = categories.find(attribute_text(node, "categoryId"));
    // One unknown category refuses the whole file, since the competitor's gender and group would
    // have no source.
    if (category == categories.end()) refuse("Urheilija viittaa tuntemattomaan sarjaan.");
    const std::string source_name = attribute_text(node, "name");
    // Trimmed before the split below, where a leading space would otherwise give an empty last
    // name. The source record keeps the untrimmed text.
    const std::string full_name = util::trim_text(source_name);
    if (full_name.empty()) refuse("Urheilijan nimi puuttuu.");
    // The first competitor past the limit is refused before its attempts are read. An archive with
    // none is caught after the loop.
    if (++competitor_count > MAX_ARCHIVE_COMPETITORS) refuse("Arkistossa tulee olla 1-5000 urheilijaa.");

    // The first word is taken as the last name: "Last First Middle" gives last name "Last" and
    // first name "First Middle". A single word becomes the first name and leaves the last name
    // empty.
    std::string first_name = full_name;
    std::string last_name;
    if (const auto space = full_name.find(' '); space != std::string::npos) {
      last_name = full_name.substr(0, space);
      first_name = full_name.substr(space + 1);
    }

    std::string equipment = attribute_text(node, "equipment");
    if (equipment.empty()) equipment = root_equipment;
    if (equipment.empty()) warnings.insert(kEquipmentMissing);
    const std::string lowered = util::ascii_lower(equipment);
    // Anything but the two equipped spellings counts as classic, a missing value included. The
    // result is provisional, as archive_import overwrites it with the confirmed choice.
    const std::string kind = lowered == "eq" || lowered == "equipped" ? "equipped" : "classic";

    Json base = Json::object();
    base["id"] = id;
    base["first_name"] = first_name;
    base["last_name"] = last_name;
    base["gender"] = category->second.gender;
    base["body_weight"] = number(attribute_value(node, "weight"), "Punnituspaino", 0);
    // The openers start at zero and are replaced by the first attempts further down; a lift the
    // XML does not have keeps its zero.
    base["squat_start"] = 0;
    base["bench_start"] = 0;
    base["deadlift_start"] = 0;
    base["club_name"] = attribute_text(node, "club");
    base["category_id"] = category->first;
    base["birth_year"] = number(attribute_value(node, "year"), "Syntymävuosi", 1, true, true);
    base["lot_no"] = number(attribute_value(node, "number"), "LOT", 1, true, true);
    base["competition_mode"] = kind + mode_suffix;
    base["equipment"] = kind;
    // Goes through from_json here and to_json at the end, so the archive holds competitors in the
    // model's own form.
    core::Competitor competitor = core::Competitor::from_json(base);

    Json source = Json::object();
    source["name"] = source_name;
    source["status"] = node.attribute("status") ? Json(*node.attribute("status")) : Json(nullptr);
    Json lift_results = Json::object();
    Json lift_attempts = Json::object();
    for (const LiftElement& lift : kLifts) {
      const util::XmlNode* element = node.child(lift.element);
      if (!element) continue;
      const std::string key(core::lift_key(lift.lift));
      const std::size_t index = core::lift_index(lift.lift);
      lift_results[key] = attributes_of(*element);
      Json attempt_list = Json::array();
      std::set<std::int64_t> seen_numbers;
      for (const util::XmlNode& attempt : element->children) {
        if (attempt.name != "attempt") continue;
        const std::int64_t serie = number(attribute_value(attempt, "serie"), "Yritys", 1, true).get<std::int64_t>();
        // Recorded before the check on the number, so a fourth attempt is still kept in the source
        // data.
        attempt_list.push_back(attributes_of(attempt));
        // Leaves before the duplicate test, so repeated numbers above three are not refused.
        if (serie > 3) {
          warnings.insert(kExtraAttempt);
          continue;
        }
        // A second attempt with the same number would overwrite the slot of the first.
        if (!seen_numbers.insert(serie).second) refuse("Samassa lajissa on päällekkäinen yritysnumero.");
        const Json weight = number(attribute_value(attempt, "weight"), "Yrityspaino", 0, false, true);
        // Attempts 1 to 3 go to slots 0 to 2.
        const std::size_t slot = static_cast<std::size_t>(serie - 1);
        competitor.attempts[index][slot] =
            weight.is_null() ? std::nullopt : std::optional<core::Number>(core::Number(weight.get<double>()));
        // Starts with no lights and is stored that way when neither the referees nor the status
        // settle the attempt.
        core::DecisionRow row{};
        bool lights = false;
        const std::string referees = attribute_text(attempt, "referees");
        // Split at each bar, empty parts included: "W|R|W" gives three known lights, while "W|R|"
        // gives three parts of which the last is unknown. Empty text gives one empty part.
        std::vector<std::string> parts;
        for (std::size_t start = 0;;) {
          const auto bar = referees.find('|', start);
          parts.push_back(referees.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
          if (bar == std::string::npos) break;
          start = bar + 1;
        }
        if (parts.size() == 3 && std::all_of(parts.begin(), parts.end(), [](const std::string& p) {
              return light_of(p).has_value();
            })) {
          for (std::size_t i = 0; i < 3; ++i) row[i] = light_of(parts[i]);
          lights = true;
        }
        // Consulted only when the three lights could not all be read, so complete lights win over
        // a status that says otherwise.
        const std::string status = attribute_text(attempt, "status");
        if (!lights) {
          if (status == "GoodLift" || status == "NoLift") {
            // The joint result is spread over all three lights, which then do not show how the
            // referees voted one by one; the warning says so.
            const std::string light = status == "GoodLift" ? "good" : "red";
            row = {light, light, light};
            warnings.insert(kLightsMissing);
          } else if (!status.empty() && status != "None" && status != "Unknown" && status != "NotStarted") {
            // The text comes from the file, so it is cut to 50 characters before it enters a
            // message. The lights of the attempt stay empty.
            warnings.insert("Yritystila " + util::cut_chars(status, 50) +
                            " säilytettiin alkuperäistiedoissa ilman tulkintaa.");
          }
        }
        competitor.decisions[index][slot] = row;
      }
      lift_attempts[key] = std::move(attempt_list);
      // The opener is the weight in the first slot. Without it the opener is zero, even when a
      // second attempt has a weight.
      const auto& first = competitor.attempts[index][0];
      const core::Number opener = first ? *first : core::Number::whole(0);
      if (lift.lift == core::Lift::squat) competitor.squat_start = opener;
      if (lift.lift == core::Lift::bench) competitor.bench_start = opener;
      if (lift.lift == core::Lift::deadlift) competitor.deadlift_start = opener;
    }
    const util::XmlNode* total = node.child("total");
    lift_results["total"] = total ? attributes_of(*total) : Json::object();
    source["results"] = std::move(lift_results);
    source["attempts"] = std::move(lift_attempts);
    if (const util::XmlNode* racks = node.child("racks")) {
      source["racks"] = attributes_of(*racks);
      read_racks(*racks, competitor);
    }

    competitors.push_back(competitor.to_json());
    results[id] = std::move(source);

    // A category without a session puts its competitors into the group "unassigned".
    const std::string group_id = category->second.session_id.empty() ? "unassigned" : category->second.session_id;
    auto found = group_index.find(group_id);
    if (found == group_index.end()) {
      // The name falls back to the id when the session is not in the document or has no title.
      std::string name = group_id;
      if (auto session = sessions.find(group_id); session != sessions.end()) {
        const std::string title = attribute_text(*session->second, "title");
        if (!title.empty()) name = title;
      }
      Json group = Json::object();
      group["id"] = group_id;
      group["name"] = name;
      group["max_size"] = 999;
      group["discipline"] = powerlifting ? "powerlifting" : "bench_only";
      group["competitors"] = Json::array();
      groups.push_back(std::move(group));
      // A group arises with its first competitor, so groups stand in that order and a session
      // nobody belongs to gets none.
      found = group_index.emplace(group_id, groups.size() - 1).first;
    }
    groups[found->second]["competitors"].push_back(id);
  }
  if (competitor_count == 0) refuse("Arkistossa tulee olla 1-5000 urheilijaa.");

  Json journal_counts = Json::object();
  if (const util::XmlNode* journal = root.child("journal")) {
    for (const util::XmlNode& entry : journal->children) {
      // Only the number of entries per element name is kept: three entries of one name give 3, and
      // their contents are dropped.
      journal_counts[entry.name] = journal_counts.value(entry.name, 0) + 1;
    }
  }
  Json brovix_source = Json::object();
  // Taken over the bytes as received, not over the parsed tree, so the same competition saved with
  // other spacing gets another hash.
  brovix_source["sha256"] = util::sha256_hex(content);
  brovix_source["rules"] = child_text(root, "rules");
  const util::XmlNode* formula = root.child("formula");
  brovix_source["formula"] = formula ? attributes_of(*formula) : Json::object();
  brovix_source["results"] = std::move(results);
  brovix_source["journal_counts"] = std::move(journal_counts);
  brovix_source["sessions"] = std::move(session_list);

  Json info = Json::object();
  info["name"] = child_text(root, "name", "Brovix-arkisto");
  // Ten characters hold a date written as year-month-day and cut off a time that follows it.
  info["date"] = util::cut_chars(child_text(root, "dateFrom"), 10);
  info["location"] = child_text(root, "location");
  info["competition_type"] = powerlifting ? "powerlifting" : "bench_only";
  info["workspace_status"] = "archive";
  info["archive_only"] = true;
  info["brovix_source"] = std::move(brovix_source);

  Json document = Json::object();
  document["competition_info"] = std::move(info);
  document["competitors"] = std::move(competitors);
  document["categories"] = std::move(category_records);
  document["groups"] = std::move(groups);
  document["registrations"] = Json::array();
  document["active"] = Json::object();
  document["competition_flow"] = Json{{"competition_phase", "finished"}};
  // archive_preview shows this list, and archive_import removes it before the archive is stored.
  Json warning_list = Json::array();
  for (const auto& w : warnings) warning_list.push_back(w);
  document["warnings"] = std::move(warning_list);
  return document;
}

}  // namespace preparation::operations
