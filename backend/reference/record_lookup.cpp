// Record lookups from memory and the record events of a competition. The
// national records are read into a cache that is refilled whenever the
// database or its write-ahead file changes (any writer, any process) and
// after a records sync; the comparison is always against the stored
// national records, never against records set earlier in the meet.
#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "core/model/records.hpp"
#include "reference/reference_data.hpp"
#include "reference/reference_data_support.hpp"
#include "util/settings.hpp"
#include "util/text.hpp"

namespace reference {

namespace {

using RecordKey = std::tuple<std::string, std::string, std::string, std::string, std::string>;
using RecordMap = std::map<RecordKey, RecordEntry>;

// These names serve both as keys of the proposed weights and as lift_code in the record key, so
// they must match the stored codes.
constexpr std::array<std::string_view, 3> kPreviewLifts = {"squat", "bench", "deadlift"};
// Weights are stored as floating point, so equality is tested with this tolerance: 200 and
// 200.00005 count as the same weight.
constexpr double kSameWeightKg = 0.0001;

// The record-cache holder: filled by the first reader, compared and stored
// under its lock only.
struct RecordCache {
  std::mutex lock;
  // Empty means that the map must not be trusted to be current, and the next reader fills it
  // again.
  std::optional<ReferenceDbSignature> signature;
  // The map is replaced as a whole and not altered once published. A reader can go on using its
  // copy of the pointer after the lock is released, even while another thread stores a new map.
  std::shared_ptr<const RecordMap> records = std::make_shared<const RecordMap>();
};

RecordCache& record_cache() {
  // A function-local static is created once, on first use, even when several threads arrive
  // together.
  static RecordCache cache;
  return cache;
}

// A NULL column becomes an empty string, so the record key and the text fields need no separate
// null state.
std::string text_column(const SQLite::Column& column) { return column.isNull() ? std::string() : column.getString(); }

std::shared_ptr<const RecordMap> read_records() {
  auto records = std::make_shared<RecordMap>();
  auto db = open_reference_db();
  // The ORDER BY decides which duplicate survives: rows come in rising id, and the highest id of a
  // key is the one kept.
  SQLite::Statement select(*db,
                           "SELECT id, sync_run_id, competition_mode, sex_code, age_class_code, weight_class_key,"
                           " lift_code, lift_label, lifter_name, result_kg, club, event_date_iso, location, source_url"
                           " FROM national_records ORDER BY id");
  while (select.executeStep()) {
    RecordEntry entry;
    entry.id = select.getColumn(0).getInt64();
    entry.sync_run_id = select.getColumn(1).getInt64();
    entry.competition_mode = text_column(select.getColumn(2));
    entry.sex_code = text_column(select.getColumn(3));
    entry.age_class_code = text_column(select.getColumn(4));
    entry.weight_class_key = text_column(select.getColumn(5));
    entry.lift_code = text_column(select.getColumn(6));
    entry.lift_label = text_column(select.getColumn(7));
    entry.lifter_name = text_column(select.getColumn(8));
    const SQLite::Column result = select.getColumn(9);
    // A result stored as text or NULL leaves result_kg empty. The record is still found with its
    // holder and date, but no attempt can beat it.
    if (!result.isNull() && (result.isFloat() || result.isInteger())) entry.result_kg = result.getDouble();
    entry.club = text_column(select.getColumn(10));
    entry.event_date_iso = text_column(select.getColumn(11));
    entry.location = text_column(select.getColumn(12));
    entry.source_url = text_column(select.getColumn(13));
    // The key copies its strings, so moving the entry into the map afterwards does not disturb it.
    RecordKey key{entry.competition_mode, entry.sex_code, entry.age_class_code, entry.weight_class_key,
                  entry.lift_code};
    // A later row of the same key replaces the earlier one.
    (*records)[std::move(key)] = std::move(entry);
  }
  return records;
}

// The current records, refilled when the files changed since the last fill.
std::shared_ptr<const RecordMap> current_records() {
  const std::filesystem::path path = ensure_reference_db();
  // Taken before the read so that it can be compared with a second one afterwards; one signature
  // alone could not tell whether a write happened in between.
  const ReferenceDbSignature before = reference_db_signature(path);
  RecordCache& cache = record_cache();
  {
    std::lock_guard lock(cache.lock);
    if (cache.signature && *cache.signature == before) return cache.records;
  }
  // The database is read without the lock, so a slow fill does not block other readers. Two
  // threads may fill at once; each returns its own map and the last to store sets the cache.
  std::shared_ptr<const RecordMap> records = read_records();
  const ReferenceDbSignature after = reference_db_signature(path);
  std::lock_guard lock(cache.lock);
  cache.records = records;
  // A write during the read leaves no signature: the next reader fills again.
  if (after == before) {
    cache.signature = before;
  } else {
    cache.signature.reset();
  }
  // Returns the map this call read, not the cached pointer, which another thread may have replaced
  // or emptied.
  return records;
}

// The pointer leads into the map, so the caller must keep its shared_ptr for as long as it uses
// the entry. Null means that no record is stored for this combination.
const RecordEntry* find_record(const RecordMap& records, const RecordContext& context, std::string_view lift_code) {
  auto found = records.find(RecordKey{context.competition_mode, context.sex_code, context.age_class_code,
                                      context.weight_class_key, std::string(lift_code)});
  return found == records.end() ? nullptr : &found->second;
}

Json optional_number(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }

// The record's three fields of a lift item: the result is null also when
// the stored one is empty; holder and date only when no record is stored.
void put_record_fields(Json& item, const RecordEntry* entry) {
  item["record_result_kg"] = entry != nullptr ? optional_number(entry->result_kg) : Json(nullptr);
  item["record_holder_name"] = entry != nullptr ? Json(entry->lifter_name) : Json(nullptr);
  item["record_date"] = entry != nullptr ? Json(entry->event_date_iso) : Json(nullptr);
}

bool above_record(const RecordEntry* entry, std::optional<double> weight) {
  // A record must be exceeded, not equalled: with 200 kg stored, 200 gives false and 200.5 gives
  // true. A class without a stored result yields no record attempts.
  return entry != nullptr && entry->result_kg && weight && *weight > *entry->result_kg;
}

// Applied to a competitor's own mode only. The preview passes its mode on unchanged, so a blank
// one is unsupported there.
std::string mode_or_default(std::string_view mode) {
  std::string trimmed = util::trim_text(mode);
  return trimmed.empty() ? std::string("classic_pl") : trimmed;
}

}  // namespace

void invalidate_record_cache() {
  RecordCache& cache = record_cache();
  std::lock_guard lock(cache.lock);
  // Dropping the signature is what forces the refill. Maps already handed out stay valid for their
  // holders.
  cache.signature.reset();
  cache.records = std::make_shared<const RecordMap>();
}

// ---- record context -----------------------------------------------------------------------------

Json RecordContext::to_json() const {
  return Json{{"competition_mode", competition_mode},
              {"sex_code", sex_code},
              {"age_class_code", age_class_code},
              {"weight_class_key", weight_class_key}};
}

// Turns the two Finnish words for the open men's and women's classes into their codes; other text
// is trimmed and passed through.
std::string normalize_age_class_code(std::string_view text) {
  const std::string code = util::trim_text(text);
  if (code == "Miehet") return "M";
  if (code == "Naiset") return "N";
  return code;
}

std::optional<RecordContext> record_context_from_category(std::string_view category_id, std::string_view gender,
                                                          std::string_view competition_mode) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = category_id.find('_', start);
    // Empty parts are kept, so positions do not shift: "a__83" gives "a", "" and "83".
    parts.emplace_back(category_id.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  // The second part is the age class and the third the weight class. The first part and those
  // after the third are not used.
  if (parts.size() < 3) return std::nullopt;
  RecordContext context;
  context.age_class_code = normalize_age_class_code(parts[1]);
  const std::string lowered = util::ascii_lower(gender);
  // The first letter decides: f or n in either case gives "N". Other values, an empty gender
  // included, give "M".
  context.sex_code = !lowered.empty() && (lowered[0] == 'f' || lowered[0] == 'n') ? "N" : "M";
  // The number 999 marks the open top class, whose key depends on sex. "x_M_999" gives "120+" for
  // a man and "84+" for a woman.
  if (parts[2] == "999") {
    context.weight_class_key = context.sex_code == "N" ? "84+" : "120+";
  } else {
    const auto whole = util::parse_whole_number(parts[2]);
    if (!whole) return std::nullopt;
    // Printing the parsed number gives the key one plain decimal form. A part that is no whole
    // number makes the category unsupported.
    context.weight_class_key = std::to_string(*whole);
  }
  // The modes are matched exactly, without trimming or a change of case, so other spellings yield
  // no context.
  if (competition_mode != "classic_pl" && competition_mode != "equipped_pl") return std::nullopt;
  context.competition_mode = std::string(competition_mode);
  return context;
}

std::optional<RecordEntry> get_current_record_entry(const RecordContext& context, std::string_view lift_code) {
  const auto records = current_records();
  const RecordEntry* entry = find_record(*records, context, lift_code);
  // Copies the entry out, because the map behind it may be freed once this function's shared_ptr
  // is gone.
  return entry != nullptr ? std::optional<RecordEntry>(*entry) : std::nullopt;
}

// ---- preview and competitor status -------------------------------------------------------------------

Json build_record_preview(std::string_view category_id, std::string_view gender, std::string_view competition_mode,
                          const Json& proposed_weights) {
  const auto context = record_context_from_category(category_id, gender, competition_mode);
  if (!context) {
    return Json{{"supported", false}, {"context", nullptr}, {"has_record_attempt", false}, {"lifts", Json::object()}};
  }
  // Fetched once for all three lifts, so they are compared against the same state of the records.
  const auto records = current_records();
  Json lifts = Json::object();
  bool any = false;
  for (std::string_view lift : kPreviewLifts) {
    const RecordEntry* entry = find_record(*records, *context, lift);
    const Json* proposed = proposed_weights.is_object() ? core::json_field(proposed_weights, std::string(lift).c_str()) : nullptr;
    // Only numbers count: a weight given as text is not a weight here.
    const bool numeric = proposed != nullptr && proposed->is_number();
    const std::optional<double> weight = numeric ? std::optional<double>(proposed->get<double>()) : std::nullopt;
    Json item = Json::object();
    // Echoes the number as the caller sent it instead of the converted double, so an integer stays
    // an integer in the answer.
    item["proposed_kg"] = numeric ? *proposed : Json(nullptr);
    put_record_fields(item, entry);
    const bool attempt = above_record(entry, weight);
    item["is_record_attempt"] = attempt;
    any = any || attempt;
    lifts[std::string(lift)] = std::move(item);
  }
  return Json{{"supported", true}, {"context", context->to_json()}, {"has_record_attempt", any}, {"lifts", lifts}};
}

Json build_competitor_record_status(const core::Competitor& competitor) {
  const auto context =
      record_context_from_category(competitor.category_id, competitor.gender, mode_or_default(competitor.competition_mode));
  // All three keys exist from the start, so an unsupported category still gets a complete answer
  // with empty lists.
  Json attempts{{"squat", Json::array()}, {"bench", Json::array()}, {"deadlift", Json::array()}};
  bool has_new_record = false;
  bool has_pending = false;
  if (context) {
    const auto records = current_records();
    for (core::Lift lift : core::LIFTS) {
      const std::string code(core::lift_key(lift));
      const RecordEntry* entry = find_record(*records, *context, code);
      Json& list = attempts[code];
      for (int attempt = 1; attempt <= 3; ++attempt) {
        const auto& declared = competitor.attempts[core::lift_index(lift)][attempt - 1];
        const core::DecisionRow& row = competitor.decisions[core::lift_index(lift)][attempt - 1];
        int set = 0;
        int good = 0;
        for (const core::Light& light : row) {
          // Counts the lights that have been given. The attempt is final when all three are set,
          // and two good ones of the three make the lift valid.
          if (light && !light->empty()) ++set;
          if (light && *light == "good") ++good;
        }
        const std::optional<double> weight = declared ? std::optional<double>(declared->value()) : std::nullopt;
        const bool is_final = set == 3;
        const bool is_record_attempt = above_record(entry, weight);
        // With lights good, good and unset, the attempt is still pending despite its two good
        // lights; the third light, whatever it is, turns it into a new record.
        const bool is_new_record = is_record_attempt && is_final && good >= 2;
        Json item = Json::object();
        item["attempt"] = attempt;
        item["weight_kg"] = declared ? core::number_to_json(*declared) : Json(nullptr);
        put_record_fields(item, entry);
        item["is_record_attempt"] = is_record_attempt;
        item["is_new_record"] = is_new_record;
        item["is_final"] = is_final;
        has_new_record = has_new_record || is_new_record;
        // Pending means a declared weight above the record whose lights are not all in. A failed
        // attempt is final and so counts neither here nor as a new record.
        has_pending = has_pending || (is_record_attempt && !is_final);
        list.push_back(std::move(item));
      }
    }
  }
  return Json{{"supported", context.has_value()},
              {"context", context ? context->to_json() : Json(nullptr)},
              {"attempts", std::move(attempts)},
              {"has_new_record", has_new_record},
              {"has_pending_record_attempt", has_pending}};
}

std::optional<Json> get_active_record_attempt(const core::Competitor& competitor, std::string_view lift_code,
                                              int attempt_number) {
  const Json status = build_competitor_record_status(competitor);
  const Json* list = core::json_field(status["attempts"], std::string(lift_code).c_str());
  if (list == nullptr || !list->is_array()) return std::nullopt;
  // Attempt numbers start at 1, and lower ones are treated as 1. Attempt 3 gives index 2; attempt
  // 4 gives index 3, which is past the list and returns nothing.
  const std::size_t index = static_cast<std::size_t>(std::max(attempt_number, 1) - 1);
  if (index >= list->size()) return std::nullopt;
  const Json& item = (*list)[index];
  // A failed attempt above the record is returned too, since is_record_attempt looks at the weight
  // alone.
  if (item["is_record_attempt"] == true || item["is_new_record"] == true) return item;
  return std::nullopt;
}

// ---- record events ----------------------------------------------------------------------------------

bool register_competition_record_event(const CompetitionRecordEvent& event) {
  auto db = open_reference_db();
  // One writer at a time from the check to the insert: two registrations of
  // one record store one row.
  SQLite::Transaction tx(*db, SQLite::TransactionBehavior::IMMEDIATE);
  {
    // The statement lives in its own block so that it is finished before the insert and the
    // commit.
    SQLite::Statement existing(*db,
                               "SELECT 1 FROM competition_record_events WHERE competitor_id = ? AND lift_code = ?"
                               " AND attempt_number = ? AND ABS(weight_kg - ?) < ? LIMIT 1");
    existing.bind(1, event.competitor_id);
    existing.bind(2, event.lift_code);
    existing.bind(3, event.attempt_number);
    existing.bind(4, event.weight_kg);
    existing.bind(5, kSameWeightKg);
    // Leaving here destroys the transaction without a commit, which rolls it back and releases the
    // write lock.
    if (existing.executeStep()) return false;
  }
  // Ties the event to the newest completed sync, the source of the records it was compared with.
  // It stays empty, and is stored as NULL, when no sync has completed.
  std::optional<std::int64_t> sync_run;
  {
    SQLite::Statement latest(*db, "SELECT id FROM se_sync_runs WHERE status = 'completed' ORDER BY id DESC LIMIT 1");
    if (latest.executeStep()) sync_run = latest.getColumn(0).getInt64();
  }
  SQLite::Statement insert(
      *db,
      "INSERT OR IGNORE INTO competition_record_events (created_at, competitor_id, competitor_name, club_name,"
      " category_id, competition_mode, sex_code, age_class_code, weight_class_key, lift_code, attempt_number,"
      " weight_kg, previous_record_kg, record_holder_name, source_sync_run_id)"
      " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  // The running index must follow the column list above: 1 is the time, 2 to 10 are the nine
  // texts, 11 the attempt number, 12 the weight, 13 the previous record, 14 the holder and 15 the
  // sync run.
  int i = 1;
  insert.bind(i++, utcnow_iso());
  for (const std::string* text : {&event.competitor_id, &event.competitor_name, &event.club_name, &event.category_id,
                                   &event.competition_mode, &event.sex_code, &event.age_class_code,
                                   &event.weight_class_key, &event.lift_code}) {
    insert.bind(i++, *text);
  }
  insert.bind(i++, event.attempt_number);
  insert.bind(i++, event.weight_kg);
  if (event.previous_record_kg) {
    insert.bind(i++, *event.previous_record_kg);
  } else {
    // bind with an index and no value stores NULL, which keeps a missing previous record apart
    // from one of 0 kg.
    insert.bind(i++);
  }
  insert.bind(i++, event.record_holder_name);
  if (sync_run) {
    insert.bind(i++, *sync_run);
  } else {
    insert.bind(i++);
  }
  // exec returns the number of changed rows. A row that OR IGNORE skipped gives 0, so the caller
  // learns that nothing new was stored.
  const bool stored = insert.exec() > 0;
  tx.commit();
  return stored;
}

}  // namespace reference
