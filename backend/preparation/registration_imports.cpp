/*
 * Turns an uploaded CSV or a federation competition form into registrations of the open
 * competition. Both handlers hold the state lock from start to end, check the size, parse
 * everything into local values and only then change the registrations and save inside an
 * ImportRollback run. The CSV import adds a new registration for each usable row. The form import
 * first looks for a registration with the same name and birth year, updates it if found, and
 * carries the change on to the competitor weighed in from it. Both rely on parse_short_category_id
 * to turn a short class code into a category key of the competition.
 */
#include "preparation/registration_imports.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/media/profile_media.hpp"
#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/model/records.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "core/view/competitor_view.hpp"
#include "flow/day_plan.hpp"
#include "flow/flow_services.hpp"
#include "preparation/competition_import.hpp"
#include "preparation/import_rollback.hpp"
#include "preparation/parsers.hpp"
#include "preparation/registrations.hpp"
#include "reference/okpa_form.hpp"
#include "reference/openipf_lookup.hpp"
#include "util/csv.hpp"
#include "util/text_encoding.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace preparation {

using Json = nlohmann::ordered_json;
using core::Registrant;

namespace {

[[noreturn]] void refuse(int status, std::string message, Json extra = Json::object()) {
  throw web::DomainError(status, std::move(message), std::move(extra));
}

// Unlike std::isspace this doesn't depend on the locale and is defined for negative char values,
// so bytes of UTF-8 letters can be passed in.
bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Blanks inside the text go as well, so "83 M 40" becomes "83M40".
std::string without_blanks(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (!ascii_space(c)) out.push_back(c);
  }
  return out;
}

// Only a to z change, by the ASCII distance of 32; the bytes of other UTF-8 letters stay as they
// are.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

bool is_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A decimal written with digits and a point or comma; nullopt for anything
// else, number words such as "nan" and "inf" included.
std::optional<double> strict_decimal_text(std::string_view raw) {
  // A decimal comma is read as a point, so "102,5" gives 102.5.
  std::string text = core::trim_text(raw);
  for (char& c : text) {
    if (c == ',') c = '.';
  }
  const auto value = decimal_from_json(Json(text));
  if (!value) return std::nullopt;
  // The parser alone may accept number words, so every character is checked too. The letter e
  // stays allowed for exponents such as "1e2".
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) return std::nullopt;
  }
  return value;
}

}  // namespace

// ---- short class codes -----------------------------------------------------------------------

std::optional<std::string> parse_short_category_id(std::string_view code, std::string_view gender,
                                                   std::optional<std::string_view> discipline_hint) {
  // Reads the code from left to right and builds a key of prefix, age class, weight and
  // discipline. For example "83 m4" becomes "83M4": weight 83, letter M, age 4 read as 40, which
  // gives "M_M40_83_PL". It reads the global categories, so the caller must hold the state lock,
  // as both importers do.
  if (code.empty()) return std::nullopt;
  const std::string text = ascii_upper(without_blanks(code));
  // weight digits, optional "+", the sex letter, optional age digits
  std::size_t i = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  // A code has to start with a weight; one that begins with the letter gives nullopt.
  if (i == 0) return std::nullopt;
  const std::string weight_digits = text.substr(0, i);
  const bool open_ended = i < text.size() && text[i] == '+';
  if (open_ended) ++i;
  if (i >= text.size() || (text[i] != 'M' && text[i] != 'N')) return std::nullopt;
  const char letter = text[i++];
  const std::string age_digits = text.substr(i);
  // Anything but digits after the letter makes the whole code invalid, so "83MX" gives nullopt.
  if (!age_digits.empty() && !is_digits(age_digits)) return std::nullopt;

  const bool male = gender == "male" || letter == 'M';
  const std::string prefix = male ? "M" : "N";
  std::string age_class = male ? "Miehet" : "Naiset";
  // A lone "4" is short for 40. Ages outside the set keep the open class name "Miehet" or
  // "Naiset".
  const std::string age = age_digits == "4" ? "40" : age_digits;
  static const std::set<std::string> kAgeClasses = {"14", "18", "23", "40", "50", "60", "70"};
  if (kAgeClasses.contains(age)) age_class = prefix + age;

  // An open-ended class drops its digits and uses 999, so "120+M" gives "M_Miehet_999_PL".
  // Otherwise leading zeros go, so "083" matches the key with 83, and a weight of only zeros stays
  // "0".
  std::string weight = "999";
  if (!open_ended) {
    const std::size_t nonzero = weight_digits.find_first_not_of('0');
    weight = nonzero == std::string::npos ? "0" : weight_digits.substr(nonzero);
  }
  std::string discipline = "PL";
  // "BP" anywhere in the hint, in any letter case, selects the bench-only key; no hint, or another
  // one, means "PL".
  if (discipline_hint && ascii_upper(core::trim_text(*discipline_hint)).find("BP") != std::string::npos) {
    discipline = "BP";
  }
  std::string key = prefix + "_" + age_class + "_" + weight + "_" + discipline;
  // A well-formed code still gives nullopt when the competition has no such category, so callers
  // never store a key that can't be looked up.
  if (!core::state().CATEGORIES.contains(key)) return std::nullopt;
  return key;
}

namespace {

// ---- registration CSV ----------------------------------------------------------------------------

const web::UploadedFile* upload_within_limit(const std::vector<web::UploadedFile>& files) {
  // The result points into `files` and is null when no file was sent; the caller must keep the
  // vector alive while it uses the upload.
  const web::UploadedFile* upload = core::find_upload(files, "file");
  if (upload != nullptr && upload->data.size() > MAX_IMPORT_BYTES) refuse(413, std::string(IMPORT_TOO_LARGE_MESSAGE));
  return upload;
}

// Used for CSV headers and cells as well as for names, so all of these compare without regard to
// letter case or outer blanks.
std::string lower_trimmed(std::string_view text) { return core::unicode_lower(core::trim_text(text)); }

// Columns read from each row of a registration CSV; further ones are ignored.
constexpr std::size_t kMaxCsvColumns = 4096;

// Reads the whole text into `imported` first and stores it at the end, so a refusal over the
// header leaves the registrations untouched. Rows that can't be used are counted, not reported one
// by one.
web::Response import_registrations_csv(web::Request& request) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  auto& s = core::state();
  // The size is decided before anything else, so an oversized upload never
  // reaches the state.
  const std::vector<web::UploadedFile> files = request.files();
  const web::UploadedFile* upload = upload_within_limit(files);
  std::string text;
  if (upload != nullptr) {
    const std::string_view bytes = util::strip_utf8_bom(upload->data);
    // Spreadsheets often save in a one-byte encoding. A lone byte 0xE4 isn't valid UTF-8, so the
    // file is then read as Latin-1 and the byte becomes "ä".
    text = util::is_valid_utf8(bytes) ? std::string(bytes) : util::decode_latin1(upload->data);
  } else {
    if (request.body.size() > MAX_IMPORT_BYTES) refuse(413, std::string(IMPORT_TOO_LARGE_MESSAGE));
    // Without a file part the request body itself is the CSV. Here invalid bytes don't switch the
    // encoding; the conversion is lossy instead.
    text = util::utf8_lossy(util::strip_utf8_bom(request.body));
  }
  text = core::trim_text(text);
  if (text.empty()) refuse(400, "Tyhjä CSV-data");

  const std::string_view first_line = std::string_view(text).substr(0, text.find('\n'));
  // The semicolon has to be strictly more frequent in the first line; a tie, such as a header with
  // neither sign, means comma.
  const char delimiter =
      std::count(first_line.begin(), first_line.end(), ';') > std::count(first_line.begin(), first_line.end(), ',')
          ? ';'
          : ',';
  std::map<std::string, std::size_t> columns;  // later columns of the same name win
  bool header_read = false;
  std::optional<std::size_t> equipment_column;
  // Starts with the lots already given and grows with each row read, so a lot is handed out once
  // over the old registrations and the file together.
  std::set<std::int64_t> held_lots;
  for (const auto& [id, registration] : s.REGISTRATIONS) {
    if (registration.lot_no) held_lots.insert(*registration.lot_no);
  }
  std::vector<Registrant> imported;
  std::size_t skipped = 0;
  const ClubNameBatch club_names;

  // Maps each column name to its position. It runs outside the per-row try, so a missing column
  // refuses the whole import instead of counting as a skipped row.
  auto read_header = [&](const std::vector<std::string>& header) {
    for (std::size_t i = 0; i < header.size(); ++i) columns[lower_trimmed(header[i])] = i;
    for (const char* required : {"first_name", "last_name", "birth_year", "declared_category_id"}) {
      if (!columns.contains(required)) refuse(400, std::string("CSV:stä puuttuu sarake '") + required + "'");
    }
    if (!columns.contains("gender") && !columns.contains("laji")) {
      refuse(400, "CSV:ssä pitää olla joko 'gender' tai 'laji' -sarake");
    }
    // The order of this list decides, not the order in the file: with both "mvv" and "equipment"
    // present, "equipment" is used.
    for (const char* name : {"equipment", "equipped", "varuste", "mvv", "nvv", "mvp", "nvp"}) {
      if (auto it = columns.find(name); it != columns.end()) {
        equipment_column = it->second;
        break;
      }
    }
  };

  // A registration from one data row; nullopt for a row that is skipped.
  auto read_row = [&](const std::vector<std::string>& record) -> std::optional<Registrant> {
    static const std::set<std::string> kEquipped = {"equipped", "gear", "varuste", "varusteet", "single-ply"};
    // A row shorter than the header reads its missing trailing cells as empty.
    auto cell = [&](const char* name) -> std::string {
      // An absent column and a row that is too short both read as empty text, so the code below
      // needs no bounds checks.
      auto it = columns.find(name);
      return it != columns.end() && it->second < record.size() ? record[it->second] : std::string();
    };
    auto has = [&](const char* name) { return columns.contains(name); };
    Registrant reg;
    reg.first_name = core::trim_text(cell("first_name"));
    reg.last_name = core::trim_text(cell("last_name"));
    if (reg.first_name.empty() || reg.last_name.empty()) return std::nullopt;
    const std::string equipment =
        equipment_column && *equipment_column < record.size() ? lower_trimmed(record[*equipment_column]) : "";
    // Only the listed words mean equipped; an empty or unknown text gives "classic" and doesn't
    // drop the row.
    reg.equipment = kEquipped.contains(equipment) ? "equipped" : "classic";

    const std::string gender = lower_trimmed(cell("gender"));
    const std::string laji = cell("laji");
    // The gender column comes first. If it is empty or unknown, the first letter of "laji"
    // decides: N for female, M for male. With neither, the row is skipped.
    if (gender == "m" || gender == "male" || gender == "mies") {
      reg.gender = "male";
    } else if (gender == "f" || gender == "female" || gender == "nainen") {
      reg.gender = "female";
    } else if (!core::trim_text(laji).empty()) {
      const std::string kind = ascii_upper(without_blanks(laji));
      if (kind.starts_with("N")) reg.gender = "female";
      else if (kind.starts_with("M")) reg.gender = "male";
    }
    if (reg.gender.empty()) return std::nullopt;
    const auto birth_year = whole_number_from_json(Json(cell("birth_year")), false);
    if (!birth_year) return std::nullopt;
    reg.birth_year = *birth_year;
    const std::string code = core::trim_text(cell("declared_category_id"));
    // "laji" serves a second time here, as the discipline hint. A code that matches no category of
    // the competition skips the row.
    const auto category = code.empty() ? std::nullopt : parse_short_category_id(code, reg.gender, laji);
    if (!category) return std::nullopt;
    reg.declared_category_id = *category;
    // A missing column or an unreadable number counts as 0, so a bad personal best never costs the
    // row.
    auto record_value = [&](const char* name) {
      return core::Number(has(name) ? strict_decimal_text(cell(name)).value_or(0.0) : 0.0);
    };
    reg.pr_squat = record_value("pr_squat");
    reg.pr_bench = record_value("pr_bench");
    reg.pr_deadlift = record_value("pr_deadlift");
    reg.pr_total = record_value("pr_total");
    reg.club_name = has("club_name") ? normalize_club_name(core::trim_text(cell("club_name"))) : "";
    // Without the column everyone is official. Where the column exists, an empty cell means not
    // official, the same as "0", "no" or "ei".
    const std::string official = has("is_official") ? lower_trimmed(cell("is_official")) : "1";
    reg.is_official =
        !(official == "0" || official == "false" || official == "no" || official == "ei" || official.empty());
    if (has("lot_no")) {
      const auto lot = whole_number_from_json(Json(cell("lot_no")), false);
      // A lot that is zero, negative or already held is dropped and the row is kept without one.
      // If two rows both ask for lot 7, the first gets it. The checks that skip a row stand above,
      // so a skipped row doesn't reserve a lot.
      if (lot && *lot > 0 && !held_lots.contains(*lot)) {
        reg.lot_no = *lot;
        held_lots.insert(*lot);
      }
    }
    if (has("group")) {
      const auto group = whole_number_from_json(Json(cell("group")), false);
      if (group && *group > 0) reg.group_hint = *group;
    }
    reg.id = core::new_uuid4();
    reg.accepted = true;
    return reg;
  };

  // Rows are read as they come; only the registrations to store are kept.
  util::for_each_csv_record(
      text, delimiter,
      [&](std::vector<std::string>& fields) {
        if (fields.empty()) return true;  // a blank line is no row
        // The first record that isn't blank is the header; blank lines before it don't count.
        if (!header_read) {
          header_read = true;
          read_header(fields);
          return true;
        }
        try {
          if (auto registration = read_row(fields)) imported.push_back(std::move(*registration));
          else ++skipped;
        } catch (const std::exception&) {
          ++skipped;  // a row that cannot be read is only left out
        }
        return true;
      },
      kMaxCsvColumns);
  if (!header_read) refuse(400, "CSV-otsikkorivi puuttuu");

  // With nothing to store the state isn't touched or saved, and the answer simply reports 0
  // imported.
  if (!imported.empty()) {
    // The inserts and the save belong in the same run, so that a save that fails is covered by the
    // rollback along with the inserts.
    ImportRollback rollback;
    rollback.run([&] {
      for (auto& registration : imported) s.REGISTRATIONS.insert_or_assign(registration.id, registration);
      core::save_state();
    });
  }
  return web::Response::json(Json{{"message", "ok"}, {"imported", imported.size()}, {"skipped", skipped}});
}

// ---- competition form ---------------------------------------------------------------------------

using EntryIdentity = std::tuple<std::string, std::string, std::int64_t>;

// The club and gender aren't part of the identity, so a lifter who changed club is still
// recognised.
EntryIdentity entry_identity(std::string_view first, std::string_view last, std::int64_t birth_year) {
  return {lower_trimmed(first), lower_trimmed(last), birth_year};
}

// The lot goes to `to_id`; every other registration holding it loses it,
// and so does the competitor weighed in from that registration.
void move_lot(const std::string& to_id, std::int64_t lot) {
  auto& registrations = core::state().REGISTRATIONS;
  for (auto it = registrations.begin(); it != registrations.end(); ++it) {
    // An empty lot_no never equals a number, so registrations without a lot are passed over.
    if (it->first == to_id || it->second.lot_no != lot) continue;
    it.value().lot_no.reset();
    // The sync comes after the reset, because it copies the registration as it is at that moment.
    sync_linked_competitor_from_registration(it->second);
  }
  // The receiving registration's own competitor isn't synced here; the form import does that
  // itself once all its fields are set.
  auto target = registrations.find(to_id);
  if (target != registrations.end()) target.value().lot_no = lot;
}

std::optional<std::int64_t> item_whole(const Json& item, const char* key) {
  const Json* value = core::json_field(item, key);
  // Only a JSON integer counts; a text such as "12" or a fraction gives nullopt.
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  return value->get<std::int64_t>();
}

core::Number item_record(const std::optional<Json>& best, const char* key) {
  // No match in the reference data, or a value that isn't a number, gives 0, which the import
  // treats as "no record known".
  if (!best) return core::Number(0.0);
  const Json* value = core::json_field(*best, key);
  return core::Number(value != nullptr && value->is_number() ? value->get<double>() : 0.0);
}

// Only these four words switch a flag off; an empty or unknown text leaves it on.
bool flag_off(std::string_view text) {
  const std::string value = core::ascii_lower(core::trim_text(text));
  return value == "0" || value == "false" || value == "no" || value == "off";
}

// Works in the order parse, look up personal bests, change the state, answer. Refusals of the
// upload, its size and its content all come before the first change.
web::Response import_registrations_okpa_xls(web::Request& request) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  auto& s = core::state();
  const std::vector<web::UploadedFile> files = request.files();
  const web::UploadedFile* upload = core::find_upload(files, "file");
  if (upload == nullptr) refuse(400, "Tiedosto puuttuu.");
  if (upload->data.empty()) refuse(400, "Tyhja tiedosto.");
  if (upload->data.size() > MAX_IMPORT_BYTES) refuse(413, std::string(IMPORT_TOO_LARGE_MESSAGE));
  const bool update_info = !flag_off(request.form("update_competition_info").value_or("1"));
  const std::string requested_equipment = core::ascii_lower(core::trim_text(request.form("equipment_mode").value_or("")));

  Json form;
  try {
    // The parser gets the class lookup as a callback. The callback returns text, so an unknown
    // class is handed over as an empty string.
    form = reference::parse_okpa_kisalomakkeet_xls(
        upload->data, [](std::string_view code, std::string_view gender, std::string_view hint) {
          return parse_short_category_id(code, gender, hint).value_or("");
        });
  } catch (const std::exception& e) {
    refuse(400, std::string("Kisalomakkeen luku epaonnistui: ") + e.what());
  }
  const Json& items = form["items"];
  if (items.empty()) {
    refuse(400, "Kisalomakkeesta ei loytynyt tuotavia kilpailijoita.", Json{{"skipped", form["skipped"]}});
  }

  const std::string form_type = core::json_field_text(form["competition_info"], "competition_type");
  // The form's own type comes first, then the one the competition already has, and last
  // "powerlifting".
  std::string competition_type = form_type;
  if (competition_type.empty()) competition_type = core::json_field_text(s.COMPETITION_INFO, "competition_type");
  if (competition_type.empty()) competition_type = "powerlifting";
  const std::string meet_equipment = core::json_field_text(s.COMPETITION_INFO, "equipment_mode");
  std::string batch_equipment;
  // A competition fixed to one mode overrides the request. If it is mixed or has no mode, the
  // request decides, and anything but "equipped" means classic.
  if (meet_equipment == "classic" || meet_equipment == "equipped") {
    batch_equipment = meet_equipment;
  } else {
    batch_equipment = requested_equipment == "equipped" ? "equipped" : "classic";
  }

  // Personal bests are looked up before anything changes.
  std::vector<std::optional<Json>> bests;
  std::size_t matched_reference = 0;
  // One entry is added per item, a nullopt included, so that bests[i] belongs to items[i] in the
  // loop below.
  for (const Json& item : items) {
    reference::PersonalBestQuery query;
    query.first_name = core::json_field_text(item, "first_name");
    query.last_name = core::json_field_text(item, "last_name");
    query.gender = core::json_field_text(item, "gender");
    query.competition_type = competition_type;
    query.equipment_mode = batch_equipment;
    bests.push_back(reference::lookup_openipf_personal_bests_exact(query));
    if (bests.back()) ++matched_reference;
  }

  std::map<EntryIdentity, std::string> index;
  // If several registrations share an identity, the last one in the map is the one that gets
  // updated.
  for (const auto& [id, registration] : s.REGISTRATIONS) {
    index[entry_identity(registration.first_name, registration.last_name, registration.birth_year)] = id;
  }

  std::size_t imported = 0;
  std::size_t updated = 0;
  ImportRollback rollback;
  const ClubNameBatch club_names;
  rollback.run([&] {
    for (std::size_t i = 0; i < items.size(); ++i) {
      const Json& item = items[i];
      const std::optional<Json>& best = bests[i];
      const std::string first_name = core::json_field_text(item, "first_name");
      const std::string last_name = core::json_field_text(item, "last_name");
      const std::string gender = core::json_field_text(item, "gender");
      // A missing birth year becomes 0 and goes into the identity as 0, so such an entry matches
      // only a registration that also has 0.
      const std::int64_t birth_year = item_whole(item, "birth_year").value_or(0);
      const std::string club = normalize_club_name(core::json_field_text(item, "club_name"));
      const std::string category = core::json_field_text(item, "declared_category_id");
      const Json* official = core::json_field(item, "is_official");
      // A missing or null flag counts as official; only an explicit false value makes the lifter
      // unofficial.
      const bool is_official = official == nullptr || official->is_null() || core::value_truthy(*official);
      const auto lot = item_whole(item, "lot_no");
      const auto group_hint = item_whole(item, "group_hint");
      const EntryIdentity identity = entry_identity(first_name, last_name, birth_year);

      auto existing = index.find(identity);
      // The index gives the id and the map gives the registration. Entries added earlier in this
      // run are in the index too, so a lifter listed twice in the form is added once and then
      // updated.
      auto stored = existing == index.end() ? s.REGISTRATIONS.end() : s.REGISTRATIONS.find(existing->second);
      if (stored != s.REGISTRATIONS.end()) {
        Registrant& r = stored.value();
        // Empty texts in the form leave the stored values alone, while the official flag and the
        // equipment are overwritten each time.
        if (!first_name.empty()) r.first_name = first_name;
        if (!last_name.empty()) r.last_name = last_name;
        if (!gender.empty()) r.gender = gender;
        r.birth_year = birth_year;
        if (!club.empty()) r.club_name = club;
        if (!category.empty()) r.declared_category_id = category;
        r.is_official = is_official;
        r.equipment = batch_equipment;
        const std::string id = r.id;
        // Unlike in the CSV import, the form wins: a lot held by someone else is taken from them.
        // The registration is looked up again by its id afterwards, so the rest doesn't depend on
        // `r` surviving that call.
        if (lot) move_lot(id, *lot);
        Registrant& after = s.REGISTRATIONS.find(id).value();
        if (group_hint) after.group_hint = group_hint;
        if (best) {
          // The reference data only fills records that are still 0; a value entered by hand is
          // kept.
          if (after.pr_squat.value() == 0) after.pr_squat = item_record(best, "pr_squat");
          if (after.pr_bench.value() == 0) after.pr_bench = item_record(best, "pr_bench");
          if (after.pr_deadlift.value() == 0) after.pr_deadlift = item_record(best, "pr_deadlift");
          if (after.pr_total.value() == 0) after.pr_total = item_record(best, "pr_total");
        }
        // Comes last, so that the weighed-in competitor receives the new lot and records together
        // with the other fields.
        sync_linked_competitor_from_registration(after);
        ++updated;
      } else {
        Registrant r;
        r.id = core::new_uuid4();
        r.first_name = first_name;
        r.last_name = last_name;
        r.gender = gender.empty() ? "male" : gender;
        r.birth_year = birth_year;
        r.club_name = club;
        r.declared_category_id = category;
        r.pr_squat = item_record(best, "pr_squat");
        r.pr_bench = item_record(best, "pr_bench");
        r.pr_deadlift = item_record(best, "pr_deadlift");
        r.pr_total = item_record(best, "pr_total");
        r.accepted = true;
        r.is_official = is_official;
        r.group_hint = group_hint;
        r.equipment = batch_equipment;
        // The id is copied before the registration is moved into the map. The insert must come
        // before move_lot, which finds the receiver by its id.
        const std::string id = r.id;
        s.REGISTRATIONS.insert_or_assign(id, std::move(r));
        if (lot) move_lot(id, *lot);
        index[identity] = id;
        ++imported;
      }
    }

    if (update_info) {
      Json& info = s.COMPETITION_INFO;
      const Json& from_form = form["competition_info"];
      // An empty value in the form doesn't erase what the competition already has.
      for (const char* key : {"organizer", "name", "date"}) {
        const std::string value = core::json_field_text(from_form, key);
        if (!value.empty()) info[key] = value;
      }
      const std::string place = core::json_field_text(from_form, "location");
      if (!place.empty()) {
        info["location"] = place;
        info["organizer_address"] = place;
      }
      info["competition_type"] = competition_type;
      // The mode is filled in only while it is unset. With "mixed" requested, the competition
      // becomes mixed, while the entries of this batch were stored as classic above.
      if (!core::value_truthy(info.value("equipment_mode", Json()))) {
        // Only a known mode is stored; anything else leaves the meet classic.
        const bool known = requested_equipment == "classic" || requested_equipment == "equipped" ||
                           requested_equipment == "mixed";
        info["equipment_mode"] = known ? requested_equipment : "classic";
      }
      Json plan = flow::normalize_day_plan(info.value("day_plan", Json()));
      const std::string weigh_in_time =
          flow::normalize_day_plan_time(Json(core::json_field_text(from_form, "weigh_in_time")));
      // A weigh-in is added only to a plan that has none, so sessions planned by hand stay. The
      // new session covers all current groups and lasts 90 minutes: a start at 10:00 ends at
      // 11:30.
      if (plan["weigh_in_sessions"].empty() && !weigh_in_time.empty()) {
        plan["weigh_in_sessions"].push_back(Json{{"id", "weigh_in_1"},
                                                 {"label", "Punnitus 1"},
                                                 {"start_time", weigh_in_time},
                                                 {"duration_minutes", 90},
                                                 {"group_ids", flow::current_group_order()}});
        info["day_plan"] = flow::normalize_day_plan(plan);
      }
    }
    // Stands inside the run and outside the info block, so the registrations are saved even when
    // the competition info isn't to be updated.
    core::save_state();
  });
  // Lot moves and copied entry data reach weighed-in lifters: screens must hear of it.
  core::emit_competitors_update();

  // Read from the state after the import, not from the form, so with the update switched off the
  // answer shows the competition's own values.
  const Json& info = s.COMPETITION_INFO;
  Json competition_info = Json::object();
  for (const char* key : {"organizer", "name", "location", "date", "competition_type"}) {
    competition_info[key] = core::json_field_text(info, key);
  }
  Json preview = Json::array();
  for (const Json& row : form["skipped"]) {
    // At most eight skipped rows go into the answer; skipped_count is sent beside them.
    if (preview.size() >= 8) break;
    preview.push_back(row);
  }
  Json source_info = Json::object();
  source_info["sheet_name"] = form["sheet_name"];
  source_info["importable_count"] = form["importable_count"];
  source_info["skipped_count"] = form["skipped_count"];
  source_info["skipped_preview"] = std::move(preview);
  Json answer = Json::object();
  answer["message"] = "ok";
  answer["imported"] = imported;
  answer["updated"] = updated;
  answer["matched_reference"] = matched_reference;
  answer["competition_info"] = std::move(competition_info);
  answer["source_info"] = std::move(source_info);
  return web::Response::json(answer);
}

}  // namespace

void register_registration_import_routes(web::App& app) {
  using core::login_required;
  // Both imports are for admins only. The route limit bounds the whole request, the check in the
  // handler the file alone, and both refuse with the same text.
  const std::vector<std::string> admin{"admin"};
  app.route("POST", "/api/registrations/import_csv", login_required(import_registrations_csv, admin),
            {.endpoint = "import_registrations_csv", .body_limit = MAX_IMPORT_REQUEST_BYTES, .too_large_text = std::string(IMPORT_TOO_LARGE_MESSAGE)});
  app.route("POST", "/api/registrations/import_okpa_xls", login_required(import_registrations_okpa_xls, admin),
            {.endpoint = "import_registrations_okpa_xls", .body_limit = MAX_IMPORT_REQUEST_BYTES, .too_large_text = std::string(IMPORT_TOO_LARGE_MESSAGE)});
}

}  // namespace preparation
