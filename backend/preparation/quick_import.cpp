/*
 * Takes a table of lifters into the meet through two admin routes. The preview only parses the
 * upload and answers with the result. The commit holds the state lock throughout and works in two
 * passes: the first resolves category, existing lifter and lot of each row into a plan and
 * collects errors, the second writes the plan to registrations, competitors and groups inside a
 * rollback and saves. The plan keeps pointers into the state tables, so the lock must cover both
 * passes. Journal entries and pushes to the browsers follow the save.
 */
#include "preparation/quick_import.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/media/profile_media.hpp"
#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/pipeline/request_pipeline.hpp"
#include "core/pipeline/push.hpp"
#include "core/store/state_file.hpp"
#include "core/view/competitor_view.hpp"
#include "flow/flow_services.hpp"
#include "flow/secretary_control.hpp"
#include "preparation/competition_import.hpp"
#include "preparation/groups.hpp"
#include "preparation/import_rollback.hpp"
#include "preparation/parsers.hpp"
#include "preparation/registration_imports.hpp"
#include "preparation/registrations.hpp"
#include "util/json.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace preparation {

using Json = nlohmann::ordered_json;
using core::Competitor;
using core::Group;
using core::Lift;
using core::Registrant;

namespace {

std::string name_key(const Json& value) { return core::casefold_text(core::collapse_whitespace(core::value_text(value))); }

std::optional<std::int64_t> row_birth_year(const ImportRow& row) { return row.birth_year; }

// A registration keeps 0 for an unknown birth year.
Json registration_birth_year(const Registrant& r) { return r.birth_year == 0 ? Json(nullptr) : Json(r.birth_year); }
// The null here and the null made from a registration's 0 let an unknown year compare equal in
// both tables and in a row without one.
Json competitor_birth_year(const Competitor& c) { return c.birth_year ? Json(*c.birth_year) : Json(nullptr); }

QuickImportIdentity row_identity(const ImportRow& row) {
  return quick_import_identity(row.first_name, row.last_name,
                               row.birth_year ? Json(*row.birth_year) : Json(nullptr));
}

// The records of one table indexed by identity and by name, so that a commit
// of many rows matches each without walking the table again.
template <class Record>
class IdentityIndex {
 public:
  template <class Table, class BirthYear>
  IdentityIndex(Table& table, BirthYear birth_year_of) {
    // The index stores pointers to the table's own records, not copies, so a find result can be
    // written through. It must not outlive those records.
    for (auto it = table.begin(); it != table.end(); ++it) {
      const Record& record = it->second;
      QuickImportIdentity identity = quick_import_identity(record.first_name, record.last_name, birth_year_of(record));
      // The name entry is made first because the next line moves the identity away.
      by_name_[{std::get<0>(identity), std::get<1>(identity)}].push_back(&it.value());
      exact_[std::move(identity)].push_back(&it.value());
    }
  }

  // The one record of the row's identity; without a birth year in the row,
  // the one record of its two names.
  Record* find(const ImportRow& row) const {
    const QuickImportIdentity wanted = row_identity(row);
    // Two or more records under one key count as no match, so an ambiguous row picks nobody. For a
    // row without a year this step looks for a record whose year is unknown too: if one lifter of
    // these names has no year and another has 1990, the first is returned.
    if (auto it = exact_.find(wanted); it != exact_.end() && it->second.size() == 1) return it->second.front();
    // A row that gives a year must not fall back to the names: a row with 1990 and a lifter of the
    // same names born in 1985 are two people.
    if (row_birth_year(row)) return nullptr;
    auto it = by_name_.find({std::get<0>(wanted), std::get<1>(wanted)});
    return it != by_name_.end() && it->second.size() == 1 ? it->second.front() : nullptr;
  }

 private:
  std::map<QuickImportIdentity, std::vector<Record*>> exact_;
  std::map<std::pair<std::string, std::string>, std::vector<Record*>> by_name_;
};

IdentityIndex<Competitor> competitor_index() {
  return IdentityIndex<Competitor>(core::state().COMPETITORS, competitor_birth_year);
}
IdentityIndex<Registrant> registration_index() {
  return IdentityIndex<Registrant>(core::state().REGISTRATIONS, registration_birth_year);
}

}  // namespace

QuickImportIdentity quick_import_identity(const Json& first_name, const Json& last_name, const Json& birth_year) {
  std::optional<std::int64_t> year;
  if (!birth_year.is_null() && !(birth_year.is_string() && birth_year.get_ref<const std::string&>().empty())) {
    year = whole_number_from_json(birth_year, true);
  }
  return {name_key(first_name), name_key(last_name), year};
}

// Indexes the whole table for a single lookup. A caller with many rows should build one index and
// reuse it, as the commit does.
Competitor* find_quick_import_competitor(const ImportRow& row) {
  return competitor_index().find(row);
}

Registrant* find_quick_import_registration(const ImportRow& row) {
  return registration_index().find(row);
}

// A row without a category and a row with an unknown one both give empty text; the commit tells
// them apart by looking at the written text.
std::string resolve_quick_import_category(const ImportRow& row) {
  const std::string text = core::trim_text(row.category_id);
  if (text.empty()) return {};
  if (core::state().CATEGORIES.contains(text)) return text;
  return parse_short_category_id(text, row.gender, std::nullopt).value_or("");
}

// Example: opener 100 and attempt 1 at 100, import 110: both become 110. Had the desk moved
// attempt 1 to 105, the opener becomes 110 and the attempt stays 105. An import of 0 sets the
// opener to 0 and empties an attempt that still followed it; no weight at all changes nothing.
void apply_imported_opener(Competitor& competitor, Lift lift, std::optional<double> weight) {
  if (!weight) return;
  core::Number* opener = lift == Lift::squat   ? &competitor.squat_start
                         : lift == Lift::bench ? &competitor.bench_start
                                               : &competitor.deadlift_start;
  // The old opener must be read before it is overwritten, since comparing attempt 1 with it shows
  // whether the attempt was changed separately.
  const double previous = opener->value();
  const core::DecisionRow lights = competitor.decision_row(lift, 1);
  const std::optional<core::Number> first_attempt = competitor.attempt_weight(lift, 1);
  *opener = core::Number(*weight);
  // One light is enough to freeze attempt 1: a judged lift keeps the weight it was judged at,
  // while the opener has already been replaced.
  if (std::any_of(lights.begin(), lights.end(), [](const core::Light& light) { return light.has_value(); })) return;
  if (!first_attempt || first_attempt->value() == 0.0 || first_attempt->value() == previous) {
    competitor.set_attempt_weight(lift, 1, *weight != 0.0 ? std::optional<double>(*weight) : std::nullopt);
  }
}

// Copies one way, from competitor to registration, and leaves the registration's id alone. An
// unknown birth year turns into 0, the registration's own mark for it.
void sync_quick_registration_from_competitor(Registrant& registration, const Competitor& competitor) {
  registration.first_name = competitor.first_name;
  registration.last_name = competitor.last_name;
  registration.gender = competitor.gender;
  registration.birth_year = competitor.birth_year.value_or(0);
  registration.club_name = competitor.club_name;
  registration.declared_category_id = competitor.category_id;
  registration.lot_no = competitor.lot_no;
  registration.is_official = competitor.is_official;
  registration.is_absent = competitor.is_absent;
  registration.equipment = competitor.equipment;
}

Group& quick_import_group_for_row(std::string_view requested_name, std::string_view discipline,
                                  std::vector<std::string>& created_ids) {
  auto& groups = core::state().GROUPS;
  const std::int64_t cap =
      discipline == "bench_only" ? QUICK_IMPORT_BENCH_ONLY_GROUP_CAP : QUICK_IMPORT_POWERLIFTING_GROUP_CAP;
  const std::string requested = core::trim_text(requested_name);
  auto folded = [](std::string_view name) { return core::casefold_text(core::trim_text(name)); };
  auto has_room = [&](const Group& g) {
    // A group's own limit counts only below the import's cap: in powerlifting a max_size of 10
    // closes the group at 10 lifters, one of 30 or of 0 at 14.
    const std::int64_t own = g.max_size > 0 ? g.max_size : cap;
    return static_cast<std::int64_t>(g.competitors.size()) < std::min(own, cap);
  };
  auto create = [&](const std::string& name) -> Group& {
    Group g;
    g.id = core::new_uuid4();
    g.name = name;
    g.max_size = cap;
    g.discipline = std::string(discipline);
    const std::string id = g.id;
    groups.insert_or_assign(id, std::move(g));
    created_ids.push_back(id);
    return groups.find(id).value();
  };

  const std::string wanted = folded(requested);
  for (auto it = groups.begin(); it != groups.end(); ++it) {
    const Group& g = it->second;
    if (g.discipline != discipline || !has_room(g)) continue;
    if (requested.empty() || folded(g.name) == wanted) return it.value();
  }

  if (requested.empty()) {
    // A name is passed over only when a full group of the same discipline has it. A bench group
    // called Ryhmä A therefore does not stop a powerlifting Ryhmä A from being created. Position
    // 26 gives Ryhmä Z, position 27 gives Ryhmä 27.
    for (std::int64_t position = 1;; ++position) {
      const std::string name = position <= 26 ? "Ryhmä " + std::string(1, static_cast<char>('A' + position - 1))
                                              : "Ryhmä " + std::to_string(position);
      const std::string key = folded(name);
      Group* first = nullptr;
      for (auto it = groups.begin(); it != groups.end(); ++it) {
        if (it->second.discipline == discipline && folded(it->second.name) == key) {
          first = &it.value();
          break;
        }
      }
      if (first == nullptr) return create(name);
      if (has_room(*first)) return *first;
    }
  }

  // Here a name counts as taken whatever the discipline of its group, unlike the automatic names:
  // if a bench group holds the requested name A, a powerlifting row gets A 2. With A full, A 2 is
  // filled next, and A 3 is created only when both are full.
  for (std::int64_t number = 1;; ++number) {
    const std::string name = number == 1 ? requested : requested + " " + std::to_string(number);
    const std::string key = folded(name);
    bool name_taken = false;
    for (auto it = groups.begin(); it != groups.end(); ++it) {
      if (folded(it->second.name) != key) continue;
      name_taken = true;
      // The search goes on after a full group, since a later one may carry the same name and still
      // have room.
      if (it->second.discipline == discipline && has_room(it->second)) return it.value();
    }
    if (!name_taken) return create(name);
  }
}

namespace {

// Ends the handler by an exception, so the code after a check may rely on the checked condition.
[[noreturn]] void refuse(int status, std::string message, Json extra = Json::object()) {
  throw web::DomainError(status, std::move(message), std::move(extra));
}

// Returns nullopt for broken JSON only; a valid text of another kind, such as a list, passes and
// is refused by the caller's object check.
std::optional<Json> parse_mapping(std::string_view text) {
  try {
    return util::parse_json_text(text);
  } catch (const util::JsonParseError&) {
    return std::nullopt;
  }
}

web::Response quick_import_preview(web::Request& request) {
  // The preview reads no competition table: the file (up to 10 MiB) is read
  // with the request's hold of the state lock given up, so the meet does
  // not wait for it.
  auto io = core::release_request_state_lock_for_io();
  const std::vector<web::UploadedFile> files = request.files();
  const web::UploadedFile* upload = core::find_upload(files, "file");
  if (upload == nullptr) refuse(400, "Valitse tuotava tiedosto.");
  if (upload->data.size() > MAX_IMPORT_BYTES) refuse(413, std::string(IMPORT_TOO_LARGE_MESSAGE));
  std::string mapping_text = request.form("mapping").value_or("");
  // A missing or blank mapping means the same as an empty object, so the form field is optional.
  if (core::trim_text(mapping_text).empty()) mapping_text = "{}";
  const auto mapping = parse_mapping(mapping_text);
  if (!mapping) refuse(400, "Kenttäkartoitus ei ole kelvollista JSON-dataa.");
  if (!mapping->is_object()) refuse(400, "Kenttäkartoituksen pitää olla olio.");
  const std::string filename = upload->filename.empty() ? "tuonti.csv" : upload->filename;
  try {
    return web::Response::json(preview_competition_file(filename, upload->data, *mapping));
  } catch (const ValidationError& e) {
    refuse(400, e.what());
  }
}

// A row after the commit's checks, with the lifter it matched.
struct PlannedRow {
  ImportRow row;
  Competitor* competitor = nullptr;
  // For a matched competitor this is the registration it is linked to, otherwise the one found by
  // identity; null if there is neither.
  Registrant* registration = nullptr;
};

// Stands in for an id as the holder of a lot while the lifter has no record yet. The separator
// keeps the names apart, so that the parts ab and c give another key than a and bc.
std::string identity_owner_key(const QuickImportIdentity& identity) {
  // Never a competitor id (a UUID) nor a "registration:" owner.
  const auto& [first, last, year] = identity;
  return "import-row:" + first + '\x1f' + last + '\x1f' + (year ? std::to_string(*year) : std::string());
}

Json error_issue(std::string field, std::string message) {
  return ImportIssue{"error", std::move(field), std::move(message)}.to_json();
}

// The checks all run before the first write to the state, and the strategy plays no part in them:
// under skip, a row whose lifter exists can still stop the whole import by an error. Skip passes
// over existing competitors only; a row that matches just a registration still creates a
// competitor.
web::Response quick_import_commit(web::Request& request) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  const ClubNameBatch club_names;
  auto& s = core::state();
  Json body = request.json_object(/*empty_as_object=*/true);
  const Json* rows = core::json_field(body, "rows");
  if (rows == nullptr || !rows->is_array() || rows->empty()) refuse(400, "Valitse vähintään yksi tuotava kilpailija.");
  if (rows->size() > MAX_IMPORT_ROWS) refuse(400, "Yhdellä kertaa voi tuoda enintään 1000 kilpailijaa.");
  std::string strategy = "skip";
  if (const Json* raw = core::json_field(body, "conflict_strategy"); raw != nullptr && core::value_truthy(*raw)) {
    // Only a text can name a strategy; anything else is refused below.
    strategy = raw->is_string() ? core::ascii_lower(core::trim_text(raw->get_ref<const std::string&>())) : "?";
  }
  if (strategy != "skip" && strategy != "update") refuse(400, "Tuntematon päällekkäisten tietojen käsittelytapa.");

  std::vector<PlannedRow> plan;
  for (ImportRow& row : validate_canonical_rows(*rows)) plan.push_back(PlannedRow{std::move(row)});
  // The map starts from the lots held now and then collects those of the rows, in file order.
  // Entries are added or overwritten but not removed, so a lot that a row's lifter gives up stays
  // taken for the rest of this import.
  std::map<std::int64_t, std::string> lot_owners = import_lot_owners();
  const IdentityIndex<Competitor> competitors = competitor_index();
  const IdentityIndex<Registrant> registrations = registration_index();
  std::map<QuickImportIdentity, std::int64_t> first_rows;
  Json row_errors = Json::array();
  for (PlannedRow& planned : plan) {
    ImportRow& row = planned.row;
    Json errors = Json::array();
    // Warnings do not block the commit; only issues of severity error are carried over.
    for (const ImportIssue& issue : row.issues) {
      if (issue.severity == "error") errors.push_back(issue.to_json());
    }
    const std::string written_category = core::trim_text(row.category_id);
    const std::string category = resolve_quick_import_category(row);
    if (!written_category.empty() && category.empty()) {
      errors.push_back(error_issue("category_id", "Kilpailusarjaa '" + written_category + "' ei tunnistettu."));
    }
    row.category_id = category;

    const QuickImportIdentity identity = row_identity(row);
    // The year is part of the identity, so two rows of the same names with the years 1990 and 1995
    // are not duplicates. The map keeps the first row of an identity, and the message points to
    // it.
    if (auto first = first_rows.find(identity); first != first_rows.end()) {
      errors.push_back(error_issue("first_name",
                                   "Sama kilpailija on tiedostossa myös rivillä " + std::to_string(first->second) + "."));
    } else {
      first_rows.emplace(identity, row.source_row);
    }

    planned.competitor = competitors.find(row);
    // A matched competitor brings its registration through the stored link, not by name; an id
    // that is not in the table leaves it null. The registrations are searched by identity only
    // when no competitor matched.
    if (planned.competitor != nullptr) {
      if (planned.competitor->registration_id) {
        auto found = s.REGISTRATIONS.find(*planned.competitor->registration_id);
        if (found != s.REGISTRATIONS.end()) planned.registration = &found.value();
      }
    } else {
      planned.registration = registrations.find(row);
    }
    std::string owner;
    if (planned.competitor != nullptr) owner = planned.competitor->id;
    else if (planned.registration != nullptr) owner = "registration:" + planned.registration->id;

    // The lot comes from the row, else from the competitor, else from the registration, else it is
    // the lowest number without an owner: with 1, 2 and 4 taken it is 3.
    std::optional<std::int64_t> lot = row.lot_no;
    if (!lot && planned.competitor != nullptr && planned.competitor->lot_no) lot = planned.competitor->lot_no;
    if (!lot && planned.registration != nullptr && planned.registration->lot_no) lot = planned.registration->lot_no;
    if (!lot) {
      std::int64_t free = 1;
      while (lot_owners.contains(free)) ++free;
      lot = free;
    }
    // The owner text lets a lifter keep its own lot: a lot held by someone else is an error, one
    // held by the same owner is not. Without any record the identity takes the place of an id.
    const std::string reservation = owner.empty() ? identity_owner_key(identity) : owner;
    auto held = lot_owners.find(*lot);
    if (held != lot_owners.end() && held->second != reservation) {
      errors.push_back(error_issue("lot_no", "LOT " + std::to_string(*lot) + " on jo käytössä."));
    } else {
      lot_owners[*lot] = reservation;
      row.lot_no = lot;
    }

    if (!errors.empty()) {
      Json entry = Json::object();
      entry["source_row"] = row.source_row;
      entry["name"] = core::trim_text(row.first_name + " " + row.last_name);
      entry["issues"] = std::move(errors);
      row_errors.push_back(std::move(entry));
    }
  }
  // Errors are gathered over the whole file before refusing, so one answer lists everything to
  // correct.
  if (!row_errors.empty()) {
    refuse(400, "Tuontia ei tallennettu, koska riveillä on korjattavia virheitä.", Json{{"row_errors", row_errors}});
  }

  // Every check passed: apply all rows and save, or put everything back.
  const bool bench_meet = core::json_field_text(s.COMPETITION_INFO, "competition_type") == "bench_only";
  const std::string discipline = bench_meet ? "bench_only" : "powerlifting";
  std::size_t created = 0;
  std::size_t updated = 0;
  std::size_t skipped = 0;
  std::vector<std::string> created_groups;
  std::vector<Json> transitions;
  ImportRollback rollback;
  rollback.run([&] {
    for (PlannedRow& planned : plan) {
      const ImportRow& row = planned.row;
      if (planned.competitor != nullptr && strategy == "skip") {
        ++skipped;
        continue;
      }
      const std::string equipment = row.equipment == "equipped" ? "equipped" : "classic";
      // Example: an equipped lifter gets equipped_pl in a powerlifting meet and equipped_bp in a
      // bench meet; any other equipment text counts as classic.
      const std::string mode = equipment + (bench_meet ? "_bp" : "_pl");
      Competitor* competitor = planned.competitor;
      // Read before the update overwrites lot_no, for the change check at the end of the row.
      const bool had_lot = competitor != nullptr && competitor->lot_no.has_value();
      const std::int64_t old_lot = had_lot ? *competitor->lot_no : 0;
      if (competitor != nullptr) {
        // Cells left empty in the file keep the stored birth year, club, category, body weight,
        // racks and openers. Names, gender, lot, official flag and equipment are written in every
        // case.
        Competitor& c = *competitor;
        c.first_name = row.first_name;
        c.last_name = row.last_name;
        c.gender = row.gender;
        if (row.birth_year) c.birth_year = row.birth_year;
        c.club_name = normalize_club_name(row.club_name.empty() ? c.club_name : row.club_name);
        if (!row.category_id.empty()) c.category_id = row.category_id;
        c.lot_no = row.lot_no;
        if (row.body_weight) c.body_weight = core::Number(*row.body_weight);
        c.equipment = equipment;
        c.competition_mode = mode;
        c.is_official = row.is_official;
        if (row.squat_rack) c.squat_rack = row.squat_rack;
        if (row.bench_rack) c.bench_rack = row.bench_rack;
        if (row.bench_safety) c.bench_safety = row.bench_safety;
        if (!bench_meet) apply_imported_opener(c, Lift::squat, row.squat_start);
        if (!bench_meet) apply_imported_opener(c, Lift::deadlift, row.deadlift_start);
        apply_imported_opener(c, Lift::bench, row.bench_start);
        ++updated;
      } else {
        Registrant* registration = planned.registration;
        const std::string club = normalize_club_name(row.club_name);
        // Without a registration a new one is made first, since the competitor stores its id. One
        // that already exists gets the row's values later, through the sync.
        if (registration == nullptr) {
          Registrant r;
          r.id = core::new_uuid4();
          r.first_name = row.first_name;
          r.last_name = row.last_name;
          r.gender = row.gender;
          r.birth_year = row.birth_year.value_or(0);
          r.club_name = club;
          r.declared_category_id = row.category_id;
          r.lot_no = row.lot_no;
          r.is_official = row.is_official;
          r.equipment = equipment;
          const std::string id = r.id;
          s.REGISTRATIONS.insert_or_assign(id, std::move(r));
          registration = &s.REGISTRATIONS.find(id).value();
          planned.registration = registration;
        }
        Competitor c;
        c.id = core::new_uuid4();
        c.registration_id = registration->id;
        c.first_name = row.first_name;
        c.last_name = row.last_name;
        c.gender = row.gender;
        c.birth_year = row.birth_year;
        c.body_weight = core::Number(row.body_weight.value_or(0.0));
        c.squat_start = core::Number(bench_meet ? 0.0 : row.squat_start.value_or(0.0));
        c.bench_start = core::Number(row.bench_start.value_or(0.0));
        c.deadlift_start = core::Number(bench_meet ? 0.0 : row.deadlift_start.value_or(0.0));
        c.club_name = club;
        c.category_id = row.category_id;
        c.lot_no = row.lot_no;
        c.is_official = row.is_official;
        c.squat_rack = row.squat_rack;
        c.bench_rack = row.bench_rack;
        c.bench_safety = row.bench_safety;
        c.equipment = equipment;
        c.competition_mode = mode;
        // Attempt 1 is set only for an opener above 0, so a lift without an opener gets no attempt
        // weight here. The order of the array has to match lift_index.
        const double openers[3] = {c.squat_start.value(), c.bench_start.value(), c.deadlift_start.value()};
        for (Lift lift : core::LIFTS) {
          if (openers[core::lift_index(lift)] > 0) c.set_attempt_weight(lift, 1, openers[core::lift_index(lift)]);
        }
        const std::string id = c.id;
        s.COMPETITORS.insert_or_assign(id, std::move(c));
        competitor = &s.COMPETITORS.find(id).value();
        ++created;
      }
      // Null only for an existing competitor without a usable registration link; such a lifter is
      // updated without getting a registration.
      if (planned.registration != nullptr) {
        competitor->registration_id = planned.registration->id;
        sync_quick_registration_from_competitor(*planned.registration, *competitor);
      }

      // The group is chosen while the lifter's present memberships still count.
      Group& group = quick_import_group_for_row(row.group_name, discipline, created_groups);
      const std::string group_id = group.id;
      // Removing the id from all groups before adding it leaves the lifter in exactly one group,
      // once, also when the chosen group is the one it was in.
      for (auto it = s.GROUPS.begin(); it != s.GROUPS.end(); ++it) {
        auto& members = it.value().competitors;
        members.erase(std::remove(members.begin(), members.end(), competitor->id), members.end());
      }
      s.GROUPS.find(group_id).value().competitors.push_back(competitor->id);

      // Recorded only for an existing lifter that already had a lot; getting a first lot is not a
      // change. The transition starts and ends at the same stage.
      if (had_lot && competitor->lot_no != old_lot) {
        const Json stage = flow::flow_stage_snapshot();
        Json details = Json::object();
        details["competitor_id"] = competitor->id;
        details["old_lot"] = old_lot;
        details["new_lot"] = competitor->lot_no ? Json(*competitor->lot_no) : Json(nullptr);
        transitions.push_back(flow::record_secretary_transition(
            "import_lot_update", stage, stage, "Pikakilpailun vahvistettu tiedostotuonti", &details));
      }
    }
    // Saving belongs inside the rollback: if it throws, the changes in memory are put back too.
    core::save_state();
  });
  // Journal events only for what was saved: a rolled-back commit leaves none.
  for (const Json& transition : transitions) flow::journal_secretary_transition(transition);

  Json warnings = Json::array();
  if (!created_groups.empty()) {
    warnings.push_back("Tuonti loi automaattisesti " + std::to_string(created_groups.size()) + " kilpailuryhmää.");
  }
  core::emit_competitors_update();
  emit_groups_update();
  core::emit_socket_event("competition_flow_updated", nlohmann::json(flow::build_competition_flow_payload()));

  Json answer = Json::object();
  answer["message"] = "ok";
  answer["created"] = created;
  answer["updated"] = updated;
  answer["skipped"] = skipped;
  answer["groups_created"] = created_groups.size();
  answer["warnings"] = std::move(warnings);
  answer["secretary_control"] = flow::build_secretary_control_payload();
  return web::Response::json(answer);
}

}  // namespace

void register_quick_import_routes(web::App& app) {
  using core::login_required;
  const std::vector<std::string> admin{"admin"};
  app.route("POST", "/api/quick_import/preview", login_required(quick_import_preview, admin),
            {.endpoint = "quick_import_preview", .body_limit = MAX_IMPORT_REQUEST_BYTES, .too_large_text = std::string(IMPORT_TOO_LARGE_MESSAGE)});
  // The commit takes JSON rows, not the file, under the same body limit and message as the
  // preview.
  app.route("POST", "/api/quick_import/commit", login_required(quick_import_commit, admin),
            {.endpoint = "quick_import_commit", .body_limit = MAX_IMPORT_REQUEST_BYTES, .too_large_text = std::string(IMPORT_TOO_LARGE_MESSAGE)});
}

}  // namespace preparation
