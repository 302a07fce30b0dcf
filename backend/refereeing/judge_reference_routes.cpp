// The register's side of the judge reference: the import that rebuilds the
// store (outside the state lock) and copies its records into the register,
// and the store's status.
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/engine/engine.hpp"
#include "core/model/globals.hpp"
#include "core/model/judges.hpp"
#include "core/model/state.hpp"
#include "core/pipeline/request_pipeline.hpp"
#include "core/store/state_file.hpp"
#include "refereeing/judge_reference.hpp"
#include "refereeing/refereeing.hpp"
#include "refereeing/refereeing_support.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace refereeing {

namespace {

using core::JudgeInfo;
using core::state;

// A missing or non-numeric value reads as 0.0, so the text "12" gives 0.0 and does not throw.
// Integers are accepted and converted.
double number_of(const Json& record, const char* key) {
  const Json* value = member(record, key);
  return value != nullptr && value->is_number() ? value->get<double>() : 0.0;
}

// Accepts JSON integers only: 3 gives 3, while 3.5 and even 3.0 are held as floats and give 0.
std::int64_t count_of(const Json& record, const char* key) {
  const Json* value = member(record, key);
  return value != nullptr && value->is_number_integer() ? value->get<std::int64_t>() : 0;
}

// Only a JSON true counts. The number 1 or the text "true" reads as false.
bool flag_of(const Json& record, const char* key) {
  const Json* value = member(record, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

// The register judge a record belongs to: by judge number, else the first of
// the same name in register order.
std::optional<std::int64_t> find_existing_judge_reference(const Json& record) {
  const auto& judges = state().JUDGES;
  const std::string number = text_of(record, "judge_number");
  if (!number.empty()) {
    for (const auto& [id, judge] : judges) {
      if (core::trim_text(judge.judge_number) == number) return id;
    }
  }
  // Reached also when the record has a number that no judge carries, so such a record can still
  // attach by name. Both sides go through the same normalisation, and an empty key must stop here
  // or it would match a judge whose own key is empty.
  const std::string key = core::normalize_name_key_text(text_of(record, "name"));
  if (key.empty()) return std::nullopt;
  for (const auto& [id, judge] : judges) {
    if (core::normalize_name_key_text(judge.name) == key) return id;
  }
  return std::nullopt;
}

// Two rules apply here. Name, club, number and level keep the judge's trimmed current value when
// the record has none; the remaining fields are overwritten even by an empty text or zero, so a
// value absent from the record is cleared in the register.
void apply_reference_payload_to_judge(JudgeInfo& judge, const Json& record) {
  auto keep_or = [](const std::string& value, const std::string& current) {
    return value.empty() ? core::trim_text(current) : value;
  };
  judge.name = keep_or(text_of(record, "name"), judge.name);
  judge.club = keep_or(text_of(record, "club"), judge.club);
  judge.judge_number = keep_or(text_of(record, "judge_number"), judge.judge_number);
  judge.level = keep_or(text_of(record, "level"), judge.level);
  // Reached with an empty level only when neither the record nor the judge had one.
  if (judge.level.empty()) judge.level = "K2";
  judge.current_card_ok = flag_of(record, "current_card_ok");
  judge.next_card_ok = flag_of(record, "next_card_ok");
  judge.current_points_raw = text_of(record, "current_points_raw");
  judge.vn = number_of(record, "current_vn");
  judge.pp = number_of(record, "current_pp");
  judge.pun = number_of(record, "current_weighin");
  judge.total = number_of(record, "current_total");
  judge.international_card_date = text_of(record, "international_card_date");
  judge.international_upgrade_date = text_of(record, "international_upgrade_date");
  judge.historic_vn = count_of(record, "historic_vn");
  judge.historic_pp = count_of(record, "historic_pp");
  judge.historic_total = count_of(record, "historic_total");
  judge.recent_vn = count_of(record, "recent_vn");
  judge.recent_pp = count_of(record, "recent_pp");
  judge.recent_total = count_of(record, "recent_total");
  judge.reference_imported_at = text_of(record, "imported_at");
  judge.reference_source = text_of(record, "source_tag");
}

web::Response import_reference_pdf(web::Request& request) {
  Json body = Json::object();
  try {
    body = request.json_object(/*empty_as_object=*/true);
  } catch (...) {
    body = Json::object();  // an unreadable body reads as an empty one
  }
  // A directory of another type is read as its text (a list or map is
  // refused), never as a missing one that would start a download.
  const std::string directory = body_text(body, "directory");
  const Json* online_value = member(body, "online");
  // An explicit "online" value wins over the directory, which is then ignored if online is true.
  // Without it, an empty body means a download and {"directory": "/x"} a local import; {"online":
  // false} alone passes an empty directory on, and the store looks through its default folders.
  const bool online = online_value != nullptr ? core::value_truthy(*online_value) : directory.empty();

  Json result;
  try {
    // The guard must have a name: an unnamed temporary would end at once, before the slow work
    // starts. It lives to the end of the try block, so the error answers and the register update
    // below run after it has gone.
    auto io = core::release_request_state_lock_for_io();
    result = online ? sync_judge_reference_online() : sync_judge_reference_pdfs(directory);
  } catch (const JudgeReferenceError& error) {
    // A folder that was not found is the caller's input and gives 400, a failed download gives
    // 502, and an invalid list or store leaves the switch for the 500 below.
    switch (error.kind()) {
      case JudgeReferenceError::Kind::not_found:
        return web::Response::json(Json{{"error", error.what()}}, 400);
      case JudgeReferenceError::Kind::download:
        return web::Response::json(
            Json{{"error",
                  "OKPA:n tuomarilähteiden verkkopäivitys epäonnistui. Aiempi toimiva rekisteri säilyi "
                  "muuttumattomana."},
                 {"details", error.what()}},
            502);
      case JudgeReferenceError::Kind::invalid:
        break;
    }
    return web::Response::json(
        Json{{"error", "Tuomariviitedatan päivitys epäonnistui. Aiempi toimiva rekisteri säilyi muuttumattomana."},
             {"details", error.what()}},
        500);
  } catch (const std::exception& error) {
    // Other standard exceptions end here, such as a file system error or a database error raised
    // outside the store's own transaction handling.
    return web::Response::json(
        Json{{"error", "Tuomariviitedatan päivitys epäonnistui. Aiempi toimiva rekisteri säilyi muuttumattomana."},
             {"details", error.what()}},
        500);
  }

  // Taken only after the store is rebuilt, and held through the lookups, the changes and the save,
  // so that they form one step for others using this lock.
  std::lock_guard lock(core::STATE_IO_LOCK);
  std::int64_t imported = 0;
  std::int64_t updated = 0;
  for (const auto& record : result["records"]) {
    const auto existing = find_existing_judge_reference(record);
    if (!existing) {
      // A record with no level, number or international card date is too thin to create a judge.
      // It is neither added nor counted, though the same record would update a judge who already
      // exists.
      if (text_of(record, "level").empty() && text_of(record, "judge_number").empty() &&
          text_of(record, "international_card_date").empty()) {
        continue;
      }
      JudgeInfo fresh;
      fresh.id = next_judge_id();
      fresh.name = text_of(record, "name");
      fresh.club = text_of(record, "club");
      fresh.level = text_of(record, "level").empty() ? "K2" : text_of(record, "level");
      apply_reference_payload_to_judge(fresh, record);
      // Stored before the next record is looked up, so a later record with the same number or name
      // updates this judge and does not add a second one.
      state().JUDGES[fresh.id] = fresh;
      ++imported;
    } else {
      // Works on a copy and writes it back under the same id, so fields that the record does not
      // cover keep their values.
      JudgeInfo judge = state().JUDGES.at(*existing);
      apply_reference_payload_to_judge(judge, record);
      state().JUDGES[*existing] = judge;
      ++updated;
    }
  }
  // One save after the whole loop, not one per judge.
  core::save_state();
  return web::Response::json(Json{{"message", "ok"},
                                  {"imported", imported},
                                  {"updated", updated},
                                  {"record_count", result["record_count"]},
                                  {"level_counts", result["level_counts"]},
                                  {"snapshot_path", result["snapshot_path"]},
                                  {"sqlite_path", result["sqlite_path"]},
                                  {"source_dir", result["source_dir"]},
                                  {"sources", result["sources"]},
                                  {"imported_at", result["imported_at"]}});
}

web::Response reference_status(web::Request&) {
  // The const object must already hold the keys read below, because operator[] on a const JSON
  // object may not be used with a missing key. The loader fills them in even when no import has
  // been run. It also creates the folders and tables if needed, so this GET can write to disk.
  const Json store = load_existing_judge_reference();
  return web::Response::json(Json{{"record_count", store["record_count"]},
                                  {"level_counts", store["level_counts"]},
                                  {"sources", store["sources"]},
                                  {"imported_at", store["imported_at"]},
                                  {"source_dir", store["source_dir"]}});
}

}  // namespace

void register_judge_reference_routes(core::Engine& engine) {
  using core::login_required;
  web::App& app = engine.app();
  const std::vector<std::string> managers{"judge_admin", "executive"};
  app.route("POST", "/api/judges/import_reference_pdf", login_required(import_reference_pdf, managers),
            web::RouteOptions{"import_judges_reference_pdf"});
  app.route("GET", "/api/judges/reference_status", login_required(reference_status, managers),
            web::RouteOptions{"judges_reference_status"});
}

}  // namespace refereeing
