// The meet summary: class results, age-class rankings by GL points, the
// records set at the meet, whether every attempt is done, the publication and
// a short revision code for the screens; and the secretary's choice of the
// screens that show it.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/engine/engine.hpp"
#include "core/model/globals.hpp"
#include "core/model/read_model_cache.hpp"
#include "core/pipeline/kept_answer.hpp"
#include "core/model/skip_flags.hpp"
#include "core/model/state.hpp"
#include "core/pipeline/push.hpp"
#include "core/store/state_file.hpp"
#include "core/view/competitor_view.hpp"
#include "flow/extra_attempts.hpp"
#include "flow/flow_services.hpp"
#include "results/presentation.hpp"
#include "results/results.hpp"
#include "results/results_support.hpp"
#include "results/snapshot_build.hpp"
#include "rules/ipf_gl.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace results {
namespace {

// These names are both the keys of the stored screen settings and the keys a settings request may
// use, so a name added here is accepted, stored and returned without further changes.
constexpr const char* kDestinations[] = {"display", "audience", "warmup"};
constexpr const char* kSettingsRefusal = "Anna vain nayttokohtaiset totuusarvot: display, audience, warmup.";
// The note is part of the digested text as well as of the answer, so rewording it changes the
// revision even when no result has moved.
constexpr const char* kRecordNote =
    "SE-merkinta perustuu kilpailun ennatyskelpoisuuteen ja paikalliseen viitetietoon. Liitto vahvistaa ennatykset.";
// Also serves as a grouping value: lifters without an age class share this text in the ranking key
// and are ranked together.
constexpr const char* kNoAgeClass = "Ikaluokka puuttuu";
// Keys taken from a lifter's view rather than from the result entry. Their order here is the order
// they have in the answer's rows, for both ways of building the summary.
constexpr const char* kViewKeys[] = {"attempts", "decisions", "birth_year", "upcoming_sensitive_data_hidden"};

// The key is a string_view, so the search compares characters and not the addresses of the
// literals.
bool is_destination(std::string_view key) {
  return std::find(std::begin(kDestinations), std::end(kDestinations), key) != std::end(kDestinations);
}

// A missing, null or non-numeric field reads as 0.0, which lets the callers' "greater than zero"
// tests also reject absent values.
double number_of(const Json& row, const char* key) {
  const Json* value = core::json_field(row, key);
  return value != nullptr && value->is_number() ? value->get<double>() : 0.0;
}

// What the summary shows beside the results, copied under STATE_IO_LOCK in
// the hold the results were copied in: whether every attempt is done, the
// screens' settings and the categories' age classes.
struct SummaryFacts {
  // The defaulted comparison below covers these three fields. build_summary_answer uses it to tell
  // whether a kept text still holds, so a new fact that affects the text belongs in this struct.
  bool complete = false;
  Json settings;
  std::map<std::string, std::string> age_classes;  // category id -> stored age class, when set
  friend bool operator==(const SummaryFacts&, const SummaryFacts&) = default;
};

// Holding STATE_IO_LOCK.
SummaryFacts copy_summary_facts() {
  SummaryFacts facts;
  // This call and the next take STATE_IO_LOCK again while the caller already holds it, so the
  // nesting needs a lock that the same thread can take twice.
  facts.complete = all_attempts_complete();
  facts.settings = summary_settings();
  for (const auto& [id, category] : core::state().CATEGORIES) {
    std::string stored = core::trim_text(stored_text(category, "age_class"));
    // A blank stored value is left out of the map, so age_class_of falls back to the id instead of
    // showing an empty class.
    if (!stored.empty()) facts.age_classes.emplace(id, std::move(stored));
  }
  return facts;
}

// The category's age class, else the second part of its id, else none.
std::string age_class_of(const SummaryFacts& facts, const std::string& category_id) {
  // A stored class wins over the id. Otherwise "A_B_C" gives "B", "A_B" gives "B" because the part
  // then runs to the end, and "AB" or "A__C" gives the text for a missing class.
  if (auto found = facts.age_classes.find(category_id); found != facts.age_classes.end()) return found->second;
  const auto first = category_id.find('_');
  if (first != std::string::npos) {
    const auto second = category_id.find('_', first + 1);
    std::string part = category_id.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    if (!part.empty()) return part;
  }
  return kNoAgeClass;
}

// The age-class rankings of the rows: official lifters with a placing
// result (a total, no bomb-out) and GL points.
Json age_rankings_of(const Json& rows) {
  std::map<std::string, std::vector<const Json*>> rankings;  // ordered by key as text
  for (const auto& row : rows) {
    if (!row.value("is_official", false) || !row.value("finished", false)) continue;
    // These tests must stay the same as the ones behind `ranked` in make_row_parts, or the record
    // and the written text would rank different lifters.
    if (number_of(row, "result_value") <= 0.0 || number_of(row, "gl_points") <= 0.0) continue;
    const std::string key = rules::get_gender_key(core::json_field_text(row, "gender")) + ":" +
                            core::json_field_text(row, "age_class") + ":" +
                            core::json_field_text(row, "competition_mode");
    // Pointers into `rows` are kept while sorting, to avoid copying whole rows; the rows must not
    // be moved or changed until the list is built.
    rankings[key].push_back(&row);
  }
  Json list = Json::array();
  for (auto& [key, members] : rankings) {
    std::stable_sort(members.begin(), members.end(), [](const Json* a, const Json* b) {
      const double ga = number_of(*a, "gl_points");
      const double gb = number_of(*b, "gl_points");
      // Equal points are ordered by last name and then id, so the list comes out in a stable
      // order. This affects the order alone: tied lifters still share a place.
      if (ga != gb) return ga > gb;
      const std::string la = core::json_field_text(*a, "last_name");
      const std::string lb = core::json_field_text(*b, "last_name");
      if (la != lb) return la < lb;
      return core::json_field_text(*a, "id") < core::json_field_text(*b, "id");
    });
    Json entries = Json::array();
    std::int64_t place = 0;
    double previous = 0.0;
    for (std::size_t i = 0; i < members.size(); ++i) {
      const double points = number_of(*members[i], "gl_points");
      // A tie keeps the earlier place and the next different score takes its position in the list.
      // Points 90, 90, 85 give places 1, 1, 3.
      if (i == 0 || points != previous) place = static_cast<std::int64_t>(i) + 1;
      previous = points;
      // The row is copied so that points_place appears in the ranking's entry and not in the
      // category lists or in `rows`.
      Json entry = *members[i];
      entry["points_place"] = place;
      entries.push_back(std::move(entry));
    }
    // Sex and age class are part of the key, so any member could supply them; the mode's label is
    // taken from the best-placed one. Any gender key other than "F" is labelled "Miehet".
    const Json& first = *members.front();
    const std::string sex = rules::get_gender_key(core::json_field_text(first, "gender")) == "F" ? "Naiset" : "Miehet";
    Json ranking = Json::object();
    ranking["key"] = key;
    ranking["label"] = sex + " / " + core::json_field_text(first, "age_class") + " / " +
                       core::json_field_text(first, "competition_mode_label");
    ranking["entries"] = std::move(entries);
    list.push_back(std::move(ranking));
  }
  return list;
}

// The summary of a snapshot (upcoming data hidden, the publication's scope)
// and the facts copied with it; no lock is taken.
Json summary_from(const ResultsSnapshot& results, const SummaryFacts& facts) {
  // Works in two passes. The first builds complete rows from the flat results and remembers what
  // each lifter gained; the second adds the same gains to the rows inside the categories, matched
  // by id, so a lifter reads alike in both places.
  const Json& snapshot = results.record();
  // What every row of a lifter gains, wherever the row appears.
  std::unordered_map<std::string, Json> additions;
  Json rows = Json::array();
  Json records = Json::array();
  for (const auto& entry : snapshot["flat_results"]) {
    const std::string id = core::json_field_text(entry, "id");
    Json added = Json::object();
    // A lifter without a view still gets an age class, but none of the view keys.
    if (const Json* view = results.view_of(id)) {
      for (const char* key : kViewKeys) added[key] = view->value(key, Json());
      // Emptying the status while upcoming data is hidden also keeps the lifter's records out of
      // the records list, since achieved_records finds no attempts in an empty object.
      if (view->value("upcoming_sensitive_data_hidden", false)) added["record_status"] = Json::object();
    }
    added["age_class"] = age_class_of(facts, core::json_field_text(entry, "category_id"));
    Json row = entry;
    for (auto it = added.begin(); it != added.end(); ++it) row[it.key()] = it.value();
    // Must come after the merge: achieved_records reads the weights from the attempts and the
    // status from `record_status`, both of which may have just been replaced.
    for (auto& record : achieved_records(row)) records.push_back(std::move(record));
    rows.push_back(std::move(row));
    additions.emplace(id, std::move(added));
  }
  Json categories = Json::array();
  for (const auto& bucket : snapshot["category_results"]) {
    Json category = Json::object();
    for (auto it = bucket.begin(); it != bucket.end(); ++it) {
      // Only the podium and the entries hold lifter rows; the bucket's other members are copied
      // unchanged and keep their position.
      if (it.key() != "podium" && it.key() != "entries") {
        category[it.key()] = it.value();
        continue;
      }
      Json list = Json::array();
      for (const auto& entry : it.value()) {
        Json row = entry;
        if (auto found = additions.find(core::json_field_text(entry, "id")); found != additions.end()) {
          for (auto add = found->second.begin(); add != found->second.end(); ++add) row[add.key()] = add.value();
        }
        list.push_back(std::move(row));
      }
      category[it.key()] = std::move(list);
    }
    categories.push_back(std::move(category));
  }

  Json summary = Json::object();
  summary["complete"] = facts.complete;
  summary["settings"] = facts.settings;
  summary["competition"] = snapshot["competition"];
  summary["age_rankings"] = age_rankings_of(rows);
  summary["categories"] = std::move(categories);
  summary["records"] = std::move(records);
  summary["publication"] = snapshot["publication"];
  summary["record_note"] = kRecordNote;
  // Taken before the values are moved into the answer, and before the revision key exists, so the
  // code never depends on itself.
  const std::string revision = summary_revision(summary);
  // The keys in the answer's order: categories before the rankings.
  Json answer = Json::object();
  for (const char* key : {"complete", "settings", "competition", "categories", "age_rankings", "records",
                          "publication", "record_note"}) {
    answer[key] = std::move(summary[key]);
  }
  answer["revision"] = revision;
  return answer;
}

// ---- the summary written from its rows' kept texts ----------------------------------
// A change moves a few lifters, yet the summary and its revision read every
// row. So the texts of a lifter's row, in the answer's form and in the sorted
// ASCII form its revision digests, are kept with the snapshot entry they were
// made from; a build writes the summary from them. The text is always the one
// build_meet_summary's record is written as.

// The members of a row in the revision's form (`"key": value`, keys in
// code-point order), around the keys a build adds: age_class, place and
// points_place.
struct SortedRow {
  // The added keys sort as age_class, place, points_place ("pl" comes before "po"). They split the
  // remaining keys into four runs, each already joined with ", ", and any run may be empty.
  std::string before_age_class;
  std::string before_place;
  std::string before_points_place;
  std::string after_points_place;
};

// The place and the age class are deliberately absent: the place is asked from the snapshot and
// the age class from the copied facts on each build, so these parts hold nothing that depends on
// other lifters or on the category's settings.
struct SummaryRowParts {
  std::string head;  // the answer's form up to and with "place":
  std::string tail;  // the projection's keys after the place
  SortedRow sorted;
  Json records;  // the records the row set
  // What the rankings read.
  bool ranked = false;
  double gl_points = 0.0;
  std::string sex;
  std::string mode;
  std::string mode_label;
  std::string last_name;
  std::string id;
  // Used to look up the age class for the current build, which then goes into the ranking key.
  std::string category_id;
};

// Skipping empty text avoids stray separators: adding "" to "a" leaves "a", adding "b" to "" gives
// "b", and adding "b" to "a" gives "a, b".
void add_member(std::string& out, std::string_view text) {
  if (text.empty()) return;
  if (!out.empty()) out += ", ";
  out += text;
}

std::shared_ptr<const SummaryRowParts> make_row_parts(const ResultsSnapshot& results, std::size_t index) {
  auto parts = std::make_shared<SummaryRowParts>();
  const Json& view = results.entry_view(index);
  Json row = results.entry_record(index);  // `place` null, its last key
  // Done before anything is written from the row, so that the head, the sorted form and the
  // records all see the emptied status. summary_from applies the same rule.
  if (view.value("upcoming_sensitive_data_hidden", false)) row["record_status"] = Json::object();
  std::string text = util::dump_compact(row);
  // Cuts the closing `null}` so that a place can be appended later: `{"id":"7","place":null}`
  // becomes `{"id":"7","place":`. This works only while place is null and the last key.
  text.resize(text.size() - std::string_view("null}").size());
  parts->head = std::move(text);
  for (const char* key : kViewKeys) {
    parts->tail += ",\"";
    parts->tail += key;
    parts->tail += "\":";
    util::append_compact(parts->tail, view.value(key, Json()));
    // The view keys also go into the row itself, because the records and the sorted form below are
    // made from it.
    row[key] = view.value(key, Json());
  }
  parts->records = achieved_records(row);
  // The place is written by RowWriter::sorted at its own position; left in the row it would appear
  // twice in the digested text.
  row.erase("place");
  std::vector<std::pair<std::string, const Json*>> members;
  for (auto it = row.begin(); it != row.end(); ++it) members.emplace_back(it.key(), &it.value());
  // Plain byte comparison of UTF-8 strings gives code-point order, which is what the digest form
  // needs.
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, value] : members) {
    std::string text;
    util::append_spaced_ascii_sorted(text, Json(key));
    text += ": ";
    util::append_spaced_ascii_sorted(text, *value);
    // Chooses the run by comparing with the added keys. For example "birth_year" falls between
    // age_class and place, and "result_value" comes after points_place.
    std::string& segment = key < "age_class"      ? parts->sorted.before_age_class
                           : key < "place"        ? parts->sorted.before_place
                           : key < "points_place" ? parts->sorted.before_points_place
                                                  : parts->sorted.after_points_place;
    add_member(segment, text);
  }
  // Decided once per entry, from the same four conditions age_rankings_of applies to a row.
  parts->ranked = row.value("is_official", false) && row.value("finished", false) &&
                  number_of(row, "result_value") > 0.0 && number_of(row, "gl_points") > 0.0;
  parts->gl_points = number_of(row, "gl_points");
  parts->sex = rules::get_gender_key(core::json_field_text(row, "gender"));
  parts->mode = core::json_field_text(row, "competition_mode");
  parts->mode_label = core::json_field_text(row, "competition_mode_label");
  parts->last_name = core::json_field_text(row, "last_name");
  parts->id = core::json_field_text(row, "id");
  parts->category_id = core::json_field_text(row, "category_id");
  return parts;
}

// Kept from the last build, by snapshot entry.
KeptEntryParts<SummaryRowParts> g_row_parts;

// One row as the summary writes it, in both forms.
struct RowWriter {
  // The writer holds references and owns nothing, so it must not outlive the snapshot, the parts
  // and the age classes. All three vectors and lookups use the same entry index.
  const ResultsSnapshot& results;
  const std::vector<std::shared_ptr<const SummaryRowParts>>& parts;
  const std::vector<std::string>& age_classes;  // by entry

  // The head brings the opening brace and ends after `"place":`, so the place must follow at once.
  // The added keys come last, as they do when summary_from merges them. points_place is passed for
  // ranking entries and left out in category lists.
  void compact(std::string& out, std::size_t index, std::optional<std::int64_t> points_place = std::nullopt) const {
    const SummaryRowParts& row = *parts[index];
    out += row.head;
    const auto place = results.entry_place(index);
    if (place) {
      util::append_json_int(out, *place);
    } else {
      out += "null";
    }
    out += row.tail;
    out += ",\"age_class\":";
    util::append_json_string(out, age_classes[index]);
    if (points_place) {
      out += ",\"points_place\":";
      util::append_json_int(out, *points_place);
    }
    out += '}';
  }
  // Fills the gaps between the four kept runs with age_class, place and points_place. The order of
  // the calls is the key order of the digest; swapping two of them would give another revision
  // than summary_revision does.
  void sorted(std::string& out, std::size_t index, std::optional<std::int64_t> points_place = std::nullopt) const {
    const SortedRow& row = parts[index]->sorted;
    std::string members = row.before_age_class;
    std::string age_class = "\"age_class\": ";
    util::append_spaced_ascii_sorted(age_class, Json(age_classes[index]));
    add_member(members, age_class);
    add_member(members, row.before_place);
    const auto place = results.entry_place(index);
    add_member(members, "\"place\": " + (place ? std::to_string(*place) : std::string("null")));
    add_member(members, row.before_points_place);
    if (points_place) add_member(members, "\"points_place\": " + std::to_string(*points_place));
    add_member(members, row.after_points_place);
    out += '{';
    out += members;
    out += '}';
  }
  // Writes just the brackets and separators. The callback receives an entry index and must append
  // the row to the same string itself. No indexes give "[]".
  template <class Write>
  static void list(std::string& out, const std::vector<std::size_t>& indexes, std::string_view separator,
                   Write&& write) {
    out += '[';
    for (std::size_t i = 0; i < indexes.size(); ++i) {
      if (i > 0) out += separator;
      write(indexes[i]);
    }
    out += ']';
  }
};

struct Ranking {
  std::string key;
  std::string label;
  // Entry indexes in ranking order; places[i] belongs to members[i].
  std::vector<std::size_t> members;
  std::vector<std::int64_t> places;
};

// Works in three stages: group and rank the entries, write the sorted form and digest it, then
// write the answer. The digest has to come first because the answer ends with the revision. Both
// texts are put together from the same kept parts and must describe the same summary as
// summary_from.
core::AnswerText write_summary(const ResultsSnapshot& results, const SummaryFacts& facts) {
  const std::size_t count = results.entry_count();
  const std::vector<std::shared_ptr<const SummaryRowParts>> parts = g_row_parts.of(results, make_row_parts);
  std::vector<std::string> age_classes(count);
  // Looked up on each build, since a category's age class can change while the lifter's kept parts
  // stay valid.
  for (std::size_t i = 0; i < count; ++i) age_classes[i] = age_class_of(facts, parts[i]->category_id);
  const RowWriter rows{results, parts, age_classes};

  // The rankings, by key as text.
  std::map<std::string, Ranking> by_key;
  for (std::size_t i = 0; i < count; ++i) {
    if (!parts[i]->ranked) continue;
    // The same key text as in age_rankings_of; the map's order over it is the order of the
    // rankings in both forms.
    const std::string key = parts[i]->sex + ":" + age_classes[i] + ":" + parts[i]->mode;
    by_key[key].members.push_back(i);
  }
  std::vector<Ranking> rankings;
  for (auto& [key, ranking] : by_key) {
    // Same order as in age_rankings_of: points descending, then last name, then id. A change to
    // one comparison has to be made in the other too.
    std::stable_sort(ranking.members.begin(), ranking.members.end(), [&](std::size_t a, std::size_t b) {
      const SummaryRowParts& x = *parts[a];
      const SummaryRowParts& y = *parts[b];
      if (x.gl_points != y.gl_points) return x.gl_points > y.gl_points;
      if (x.last_name != y.last_name) return x.last_name < y.last_name;
      return x.id < y.id;
    });
    std::int64_t place = 0;
    for (std::size_t i = 0; i < ranking.members.size(); ++i) {
      const double points = parts[ranking.members[i]]->gl_points;
      // Compares with the member just before, so equal points repeat its place and a lower score
      // takes its index plus one.
      if (i == 0 || points != parts[ranking.members[i - 1]]->gl_points) place = static_cast<std::int64_t>(i) + 1;
      ranking.places.push_back(place);
    }
    const SummaryRowParts& first = *parts[ranking.members.front()];
    ranking.key = key;
    ranking.label = std::string(first.sex == "F" ? "Naiset" : "Miehet") + " / " + age_classes[ranking.members.front()] +
                    " / " + first.mode_label;
    rankings.push_back(std::move(ranking));
  }
  Json records = Json::array();
  for (const auto& row : parts) {
    // Copied, not moved, because the parts are shared and serve later builds. The records follow
    // entry order, and within a lifter the order achieved_records gave.
    for (const auto& record : row->records) records.push_back(record);
  }
  const Json& competition = results.competition();
  const Json& publication = results.publication();

  // The revision: the summary without it, keys in code-point order.
  std::string sorted = "{\"age_rankings\": [";
  // From here to the digest the text is written by hand in the form append_spaced_ascii_sorted
  // produces: ", " between members, ": " after keys, and keys in code-point order. A key added to
  // the summary must be inserted at its sorted position, or this revision and summary_revision
  // would differ for the same data.
  for (std::size_t r = 0; r < rankings.size(); ++r) {
    const Ranking& ranking = rankings[r];
    if (r > 0) sorted += ", ";
    sorted += "{\"entries\": ";
    // Counts along with the list, which visits the members in order, so each row gets the place
    // stored at its own position.
    std::size_t position = 0;
    RowWriter::list(sorted, ranking.members, ", ",
                    [&](std::size_t index) { rows.sorted(sorted, index, ranking.places[position++]); });
    sorted += ", \"key\": ";
    util::append_spaced_ascii_sorted(sorted, Json(ranking.key));
    sorted += ", \"label\": ";
    util::append_spaced_ascii_sorted(sorted, Json(ranking.label));
    sorted += '}';
  }
  sorted += "], \"categories\": [";
  for (std::size_t b = 0; b < results.bucket_count(); ++b) {
    const ResultsSnapshot::Bucket bucket = results.bucket(b);
    // The fields shared by a category are read from its first member, so a bucket must have at
    // least one.
    const Json& first = results.entry_record(bucket.members.front());
    if (b > 0) sorted += ", ";
    sorted += '{';
    bool first_member = true;
    // Writes the separator and the key, then lets the callback append the value. The calls below
    // must stay in sorted key order, from category_full_name to result_value_label.
    auto sorted_member = [&](const char* key, auto&& write) {
      if (!first_member) sorted += ", ";
      first_member = false;
      sorted += '"';
      sorted += key;
      sorted += "\": ";
      write();
    };
    for (const char* key : {"category_full_name", "category_id", "category_label", "competition_mode",
                            "competition_mode_label", "discipline"}) {
      sorted_member(key, [&] { util::append_spaced_ascii_sorted(sorted, first[key]); });
    }
    sorted_member("entries", [&] {
      RowWriter::list(sorted, bucket.members, ", ", [&](std::size_t index) { rows.sorted(sorted, index); });
    });
    sorted_member("finished_count", [&] { sorted += std::to_string(bucket.finished); });
    sorted_member("key", [&] { util::append_spaced_ascii_sorted(sorted, Json(bucket.key)); });
    sorted_member("official_count", [&] { sorted += std::to_string(bucket.official); });
    sorted_member("podium", [&] {
      RowWriter::list(sorted, results.podium(b), ", ", [&](std::size_t index) { rows.sorted(sorted, index); });
    });
    sorted_member("result_value_label", [&] { util::append_spaced_ascii_sorted(sorted, first["result_value_label"]); });
    sorted += '}';
  }
  sorted += "], \"competition\": ";
  util::append_spaced_ascii_sorted(sorted, competition);
  sorted += facts.complete ? ", \"complete\": true" : ", \"complete\": false";
  sorted += ", \"publication\": ";
  util::append_spaced_ascii_sorted(sorted, publication);
  sorted += ", \"record_note\": ";
  util::append_spaced_ascii_sorted(sorted, Json(kRecordNote));
  sorted += ", \"records\": ";
  util::append_spaced_ascii_sorted(sorted, records);
  sorted += ", \"settings\": ";
  util::append_spaced_ascii_sorted(sorted, facts.settings);
  sorted += '}';
  // Twenty hex digits are 80 bits of the hash: short enough to send along, and long enough that
  // two different summaries hardly ever share a code.
  const std::string revision = util::sha256_hex(sorted).substr(0, 20);
  // Lets go of the digested text before the answer's buffer is reserved, so the two large strings
  // need not exist together.
  sorted = std::string();

  // The answer, keys in its own order; cut between categories and rankings.
  core::AnswerText out;
  std::string& text = out.text;
  std::size_t size = 64 * 1024;
  for (const auto& row : parts) size += row->head.size() + row->tail.size() + 64;
  // A row can be written up to three times: in its category's entries, on the podium and in a
  // ranking. The 64 bytes per row allow for the place, age class and points place. It is an
  // estimate; the string still grows if needed.
  text.reserve(3 * size);
  text += facts.complete ? "{\"complete\":true,\"settings\":" : "{\"complete\":false,\"settings\":";
  util::append_compact(text, facts.settings);
  text += ",\"competition\":";
  util::append_compact(text, competition);
  text += ",\"categories\":[";
  for (std::size_t b = 0; b < results.bucket_count(); ++b) {
    out.cut();
    if (b > 0) text += ',';
    // The snapshot writes the category's own fields and calls back for the rows, which thus get
    // the added keys.
    results.write_bucket(text, b, [&rows](std::string& into, std::size_t index) { rows.compact(into, index); });
  }
  text += "],\"age_rankings\":[";
  for (std::size_t r = 0; r < rankings.size(); ++r) {
    const Ranking& ranking = rankings[r];
    out.cut();
    if (r > 0) text += ',';
    text += "{\"key\":";
    util::append_json_string(text, ranking.key);
    text += ",\"label\":";
    util::append_json_string(text, ranking.label);
    text += ",\"entries\":";
    std::size_t position = 0;
    RowWriter::list(text, ranking.members, ",",
                    [&](std::size_t index) { rows.compact(text, index, ranking.places[position++]); });
    text += '}';
  }
  out.cut();
  text += "],\"records\":";
  util::append_compact(text, records);
  text += ",\"publication\":";
  util::append_compact(text, publication);
  text += ",\"record_note\":";
  util::append_json_string(text, kRecordNote);
  text += ",\"revision\":";
  util::append_json_string(text, revision);
  // The closing newline belongs to the response text and is not part of what the revision digests.
  text += "}\n";
  return out;
}

// Shared by the served answer and build_meet_summary, so both hide the same data; separate options
// could make their revisions disagree.
SnapshotOptions summary_options() {
  SnapshotOptions options;
  options.hide_upcoming_sensitive_data = true;
  return options;
}

// What a kept summary was made from.
struct SummaryBasis {
  // Weak, so a kept summary does not hold an old snapshot in memory. Once that snapshot is gone,
  // lock() gives null, which never equals the current one, and the text is written again.
  std::weak_ptr<const ResultsSnapshot> results;
  SummaryFacts facts;
};

// Gets a snapshot and the facts that belong to it, then compares both with what the kept text was
// made from. The text is written only when one of them differs.
core::KeptScreen::Build build_summary_answer(const std::shared_ptr<const void>& kept_basis) {
  const auto* kept = static_cast<const SummaryBasis*>(kept_basis.get());
  auto basis = std::make_shared<SummaryBasis>();
  // The facts are copied in a callback given to the snapshot call, not afterwards, so that the
  // completion flag and settings belong to the same moment as the results.
  const std::shared_ptr<const ResultsSnapshot> results =
      shared_snapshot(summary_options(), [&basis] { basis->facts = copy_summary_facts(); });
  basis->results = results;
  core::KeptScreen::Build build;
  build.generation = results->generation();
  // Snapshots are compared by identity, facts by value. If both match, the text is left unset and
  // the build carries just the generation and the new basis.
  if (kept == nullptr || kept->results.lock() != results || !(kept->facts == basis->facts)) {
    build.text = write_summary(*results, basis->facts);
  }
  build.basis = std::move(basis);
  return build;
}

// The summary is built again after every change of the meet; what the
// results read outside it is looked at every two seconds.
constexpr double kSummaryRecheckSeconds = 2.0;

web::Response meet_summary(web::Request& request) {
  // Created at the first request and shared by later ones, so many screens asking at once are
  // served from one kept answer.
  static core::KeptScreen screen(build_summary_answer, kSummaryRecheckSeconds);
  return screen.respond(request);
}

// A non-empty object of destinations with JSON booleans; anything else,
// malformed text included, is the one refusal.
Json settings_body(const web::Request& request) {
  Json body;
  try {
    body = util::parse_json_text(request.body);
  } catch (const std::exception&) {
    throw web::DomainError(400, kSettingsRefusal);
  }
  if (!body.is_object() || body.empty()) throw web::DomainError(400, kSettingsRefusal);
  for (auto it = body.begin(); it != body.end(); ++it) {
    // One unknown key or non-boolean value refuses the whole body before anything is stored.
    // `{"display": true}` passes, while `{"display": 1}` does not.
    if (!is_destination(it.key()) || !it.value().is_boolean()) throw web::DomainError(400, kSettingsRefusal);
  }
  return body;
}

web::Response update_meet_summary_settings(web::Request& request) {
  const Json flags = settings_body(request);
  // Starts from the current settings, so a request may name just the screens it changes. With
  // display on, a body of `{"audience": true}` leaves display on, turns audience on and keeps
  // warmup as it was.
  Json settings = summary_settings();
  for (auto it = flags.begin(); it != flags.end(); ++it) settings[it.key()] = it.value();
  core::state().COMPETITION_FLOW["meet_summary_displays"] = settings;
  // Saved before the event goes out: if saving throws, no screen is told of the new settings.
  core::save_state();
  core::emit_socket_event("meet_summary_updated", Json{{"settings", settings}});
  return web::Response::json(Json{{"settings", settings}});
}

}  // namespace

// Always returns the three destinations in their fixed order. A screen is on only when its stored
// flag is the boolean true; missing or malformed settings read as off, and unknown stored keys are
// dropped.
Json summary_settings() {
  std::lock_guard lock(core::STATE_IO_LOCK);
  const Json* stored = core::json_field(core::state().COMPETITION_FLOW, "meet_summary_displays");
  Json settings = Json::object();
  for (const char* destination : kDestinations) {
    const Json* flag = stored != nullptr && stored->is_object() ? core::json_field(*stored, destination) : nullptr;
    settings[destination] = flag != nullptr && flag->is_boolean() && flag->get<bool>();
  }
  return settings;
}

// Looks for anything still to be lifted and returns false at the first find: an unsuitable phase,
// an open extra attempt, or an undecided attempt in the lifting order. What remains must include
// at least one finished attempt.
bool all_attempts_complete() {
  std::lock_guard lock(core::STATE_IO_LOCK);
  const core::State& s = core::state();
  const std::string phase = flow::normalized_competition_phase();
  if (phase != "break" && phase != "awards" && phase != "finished" && phase != "competition_live") return false;
  for (const auto& extra : flow::normalized_extra_attempts()) {
    const std::string status = core::json_field_text(extra, "status");
    // An extra attempt with any other status, an empty one included, keeps the meet open.
    if (status != "cancelled" && status != "completed") return false;
  }
  bool met = false;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& [group_id, lift_type] : flow::ordered_group_lift_phases()) {
    const auto lift = core::lift_from_key(lift_type);
    if (!lift) continue;
    for (const auto& id : flow::active_competitors_for_group_lift(group_id, lift_type)) {
      // A lifter and lift that turn up more than once in the order are checked once.
      if (!seen.emplace(id, lift_type).second) continue;
      auto found = s.COMPETITORS.find(id);
      if (found == s.COMPETITORS.end()) continue;
      for (int attempt = 1; attempt <= 3; ++attempt) {
        // An attempt counts as done when it is decided or skipped, so a skipped attempt does not
        // hold the meet open.
        if (!flow::attempt_is_decided(found->second, *lift, attempt) &&
            !core::_attempt_is_skipped(found->second, lift_type, attempt)) {
          return false;
        }
        met = true;
      }
    }
  }
  // Without this flag a meet whose order yields no lifters would pass the loops above unchecked.
  // The search below then asks for one decided attempt anywhere, so a meet where nothing was
  // lifted is not complete.
  if (met) return true;
  for (const auto& [id, competitor] : s.COMPETITORS) {
    for (core::Lift lift : core::LIFTS) {
      for (int attempt = 1; attempt <= 3; ++attempt) {
        if (flow::attempt_is_decided(competitor, lift, attempt)) return true;
      }
    }
  }
  return false;
}

// Walks the record status lift by lift and lists the attempts marked as new records, together with
// any record in the total they carry. A row without a usable status gives an empty array.
Json achieved_records(const Json& row) {
  Json achieved = Json::array();
  const Json* status = core::json_field(row, "record_status");
  const Json* attempts = status != nullptr && status->is_object() ? core::json_field(*status, "attempts") : nullptr;
  if (attempts == nullptr || !attempts->is_object()) return achieved;
  const Json* declared = core::json_field(row, "attempts");
  auto add = [&](const Json& record, const std::string& lift_type, std::int64_t attempt, Json weight) {
    // The filter sits here so that lift records and total records pass the same test.
    if (!record.is_object() || !record.value("is_new_record", false)) return;
    Json entry = Json::object();
    entry["competitor_id"] = row.value("id", Json());
    entry["name"] = row.value("name", Json());
    const std::string full = core::json_field_text(row, "club_full_name");
    // The full club name is preferred; the short one is used when it is missing or empty.
    entry["club_name"] = !full.empty() ? full : core::json_field_text(row, "club_name");
    entry["category_label"] = row.value("category_label", Json());
    entry["lift_type"] = lift_type;
    entry["attempt"] = attempt;
    const std::string label = core::json_field_text(record, "label");
    entry["label"] = label.empty() ? std::string("SE") : label;
    entry["weight"] = std::move(weight);
    entry["record"] = record;
    achieved.push_back(std::move(entry));
  };
  for (auto lift = attempts->begin(); lift != attempts->end(); ++lift) {
    if (!lift.value().is_array()) continue;
    std::int64_t position = 0;
    for (const auto& record : lift.value()) {
      // Counted before the check for an object, so empty slots keep their number: in `[null,
      // record]` the record is attempt 2 unless it states its own number.
      ++position;
      if (!record.is_object()) continue;
      const Json* number = core::json_field(record, "attempt");
      std::int64_t attempt = number != nullptr && number->is_number_integer() ? number->get<std::int64_t>() : position;
      // Keeps the number within the three attempts, so the index below cannot be negative; a
      // stated 0 becomes 1 and a 4 becomes 3.
      attempt = std::clamp<std::int64_t>(attempt, 1, 3);
      Json weight = nullptr;
      if (declared != nullptr && declared->is_object()) {
        const Json* list = core::json_field(*declared, lift.key().c_str());
        // A list too short for the attempt leaves the weight null instead of reading past the end.
        if (list != nullptr && list->is_array() && static_cast<std::int64_t>(list->size()) >= attempt) {
          weight = (*list)[static_cast<std::size_t>(attempt - 1)];
        }
      }
      add(record, lift.key(), attempt, std::move(weight));
      // Judged separately from the lift's own record: an attempt that set no lift record can still
      // give a record in the total, listed with the lifter's total as its weight.
      const Json* total = core::json_field(record, "total_record");
      if (total != nullptr) add(*total, "total", attempt, row.value("total", Json()));
    }
  }
  return achieved;
}

// Digests the sorted form, so the order in which a record's keys were added has no effect.
// write_summary builds the same text by hand and must cut the hash to the same length.
std::string summary_revision(const Json& value) {
  std::string text;
  util::append_spaced_ascii_sorted(text, value);
  return util::sha256_hex(text).substr(0, 20);
}

// Builds the summary as a record, without the kept texts or the kept screen.
Json build_meet_summary() {
  SummaryFacts facts;
  SharedMeetCopy meet;
  {
    // The meet and the facts are copied in one hold, so no change can fall between them. The
    // heavier building below runs on the copies after the lock is released.
    std::lock_guard lock(core::STATE_IO_LOCK);
    meet = copy_meet_locked();
    facts = copy_summary_facts();
  }
  return summary_from(*snapshot_from(meet, summary_options()), facts);
}

void register_meet_summary(core::Engine& engine) {
  web::App& app = engine.app();
  // Reading is open to anyone, while changing the settings needs a login with one of the listed
  // roles. POST and PUT lead to the same handler.
  app.route("GET", "/api/meet_summary", web::unguarded("the meet's summary, a public page", meet_summary),
            web::RouteOptions{"meet_summary"});
  app.route("POST,PUT", "/api/meet_summary/settings",
            core::login_required(update_meet_summary_settings, {"secretary", "admin", "executive"}),
            web::RouteOptions{"update_meet_summary_settings"});
}

}  // namespace results
