// The judges register: hand edits, deletion, the CSV import and the points
// update.
//
// Judge ids are never handed out twice. Devices, coordination items and
// audit rows name a judge by id long after the judge was deleted; were the
// id reused, they would silently point at another person. New ids therefore
// come from a mark one above the highest id ever issued, which is kept in a
// small file beside the state files and only ever rises.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/engine/engine.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "refereeing/refereeing.hpp"
#include "refereeing/refereeing_support.hpp"
#include "util/atomic_file.hpp"
#include "util/csv.hpp"
#include "util/settings.hpp"
#include "util/text_encoding.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace refereeing {

namespace {

using core::JudgeInfo;
using core::state;

constexpr const char* kJudgeNotFound = "Tuomaria ei loytynyt.";
// Holds one object such as {"next_id": 13}. The number is the lowest id that may still be handed
// out, not the last one used.
constexpr const char* kJudgeIdMarkFile = "judges_id_mark.json";
constexpr std::int64_t kMaxJudgeId = 9'007'199'254'740'991;  // 2^53 - 1
// Caps of the CSV import, as the other imports have: a national register
// holds a few hundred judges, so a file past these is a mistake or an attack,
// refused before anything of it enters the state.
constexpr std::size_t kMaxJudgeCsvBytes = 10 * 1024 * 1024;
constexpr const char* kJudgeCsvTooLarge = "Tiedosto ylittää 10 Mt kokorajan.";
// Counts the non-blank records after the header, nameless ones included: 5000 pass, the 5001st
// refuses the whole file. The refusal text in import_csv spells the number out, so change both
// together.
constexpr std::size_t kMaxJudgeCsvRows = 5000;

// Does not return, which the callers rely on: they dereference optionals and iterators straight
// after a check that ends here.
[[noreturn]] void refuse(int status, const std::string& message) { throw web::DomainError(status, message); }

std::filesystem::path mark_file() { return core::paths().DATA_DIR / kJudgeIdMarkFile; }

// An absent file, broken JSON or a value that is not a whole number counts as 0, and so does a
// negative mark. next_judge_id then falls back on the highest id still in the register.
std::int64_t stored_mark() {
  std::ifstream in(mark_file(), std::ios::binary);
  if (!in) return 0;
  std::stringstream text;
  text << in.rdbuf();
  const Json value = Json::parse(text.str(), nullptr, false);
  const Json* mark = member(value, "next_id");
  return mark != nullptr && mark->is_number_integer() ? std::max<std::int64_t>(0, mark->get<std::int64_t>()) : 0;
}

// Raises the stored mark to at least `next`; written before the state is
// saved, so a failed save can only leave an id unused, never reusable.
void raise_mark(std::int64_t next) {
  // With 13 stored, a call with 9 or 13 writes nothing, so editing an old judge cannot lower the
  // mark.
  if (next <= stored_mark()) return;
  util::atomic_write_json(mark_file(), Json{{"next_id", next}});
}

Json object_body(const web::Request& request) { return request.json_object(/*empty_as_object=*/false); }

// Compares by number, whichever way JSON holds it: 7 and 7.0 both match id 7, while the text "7"
// and booleans match nothing.
bool same_id(const Json& value, std::int64_t id) {
  if (value.is_number_integer()) return value.get<std::int64_t>() == id;
  if (value.is_number_float()) return value.get<double>() == static_cast<double>(id);
  return false;
}

web::Response list_judges(web::Request&) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  Json out = Json::array();
  // Each call of judge_to_dict walks all assignments again, so the cost grows with judges times
  // assignments.
  for (const auto& [id, judge] : state().JUDGES) out.push_back(judge_to_dict(judge));
  return web::Response::json(out);
}

// Creates or edits one judge. The changes go into a copy that replaces the register's entry only
// after the last check, so a refused request leaves judge and mark as they were. Fields not set
// here, such as the points, survive an edit.
web::Response save_judge(web::Request& request) {
  const Json body = object_body(request);
  auto& judges = state().JUDGES;
  const Json* id_value = member(body, "id");
  std::int64_t id = 0;
  // A blank text as id counts as no id, so a form sent with an empty id field creates a new judge.
  const bool id_given = id_value != nullptr && !(id_value->is_string() && core::trim_text(id_value->get<std::string>()).empty());
  if (id_given) {
    const auto number = whole_number(*id_value);
    // Beyond the largest whole number a browser holds exactly, the id could
    // neither be shown back nor have a successor (the mark would overflow).
    if (!number || id_value->is_boolean() || *number > kMaxJudgeId) refuse(400, "Virheellinen tuomari-id.");
    id = *number;
    if (judges.find(id) == judges.end() && id <= next_judge_id()) refuse(404, kJudgeNotFound);
  } else {
    id = next_judge_id();
  }
  auto existing = judges.find(id);
  JudgeInfo judge = existing != judges.end() ? existing->second : JudgeInfo{};
  judge.id = id;
  // Name and judge number keep their old value when the body lacks them. Club, level, user name,
  // device and notes are assigned in any case, so an edit has to send them again.
  if (member(body, "name") != nullptr) judge.name = body_text(body, "name");
  judge.name = core::trim_text(judge.name);
  judge.club = body_text(body, "club");
  judge.level = body_text(body, "level");
  judge.username = body_text(body, "username");
  judge.device_id = body_text(body, "device_id");
  judge.notes = body_text(body, "notes");
  if (member(body, "judge_number") != nullptr) judge.judge_number = body_text(body, "judge_number");
  const auto active = body.find("active");
  // Without the key the judge becomes active, even one who was inactive before the edit.
  judge.active = active == body.end() ? true : core::value_truthy(*active);

  if (judge.name.empty()) refuse(400, "Tuomarin nimi on pakollinen.");
  if (judge.level.empty()) refuse(400, "Tuomarin taso on pakollinen.");
  if (!judge.username.empty() && state().USERS.find(judge.username) == state().USERS.end()) {
    refuse(400, "Tuomarin kayttajatunnusta ei loydy kayttajahallinnasta.");
  }

  // Saving id 12 lifts the mark to at least 13 before the judge enters the state.
  raise_mark(id + 1);
  judges[id] = judge;
  core::save_state();
  return web::Response::json(Json{{"message", "ok"}, {"judge", judge_to_dict(judge)}});
}

web::Response delete_judge(web::Request& request) {
  const auto param = request.route_params.find("judge_id");
  const auto id = param == request.route_params.end() ? std::nullopt : whole_number(Json(param->second));
  auto& judges = state().JUDGES;
  if (!id || judges.find(*id) == judges.end()) refuse(404, kJudgeNotFound);
  // Must run before the erase. If 12 is the highest id, next_judge_id gives 13 now; after the
  // erase it could fall back to a lower number, and 12 would be issued again.
  raise_mark(next_judge_id());
  judges.erase(*id);
  auto& assignments = state().JUDGE_ASSIGNMENTS;
  // The judge's assignments leave in the same save as the judge, so this path stores no assignment
  // that names the deleted id.
  assignments.erase(std::remove_if(assignments.begin(), assignments.end(),
                                   [&](const Json& a) {
                                     const auto it = a.find("judge_id");
                                     return a.is_object() && it != a.end() && same_id(*it, *id);
                                   }),
                    assignments.end());
  core::save_state();
  return web::Response::json(Json{{"message", "ok"}});
}

std::string lower_trim(const std::string& text) { return core::unicode_lower(core::trim_text(text)); }

// Only adds judges: rows are not matched with the register, so importing a file twice creates its
// judges twice under new ids. All rows are read and converted before the state is touched, so a
// refused file adds nobody.
web::Response import_csv(web::Request& request) {
  const web::UploadedFile* file = nullptr;
  // `file` points into this list, which therefore has to live as long as the pointer is used.
  const auto files = request.files();
  for (const auto& f : files) {
    if (f.field_name == "file") {
      file = &f;
      break;
    }
  }
  if (file == nullptr) refuse(400, "CSV-tiedosto puuttuu.");
  if (file->data.size() > kMaxJudgeCsvBytes) refuse(413, kJudgeCsvTooLarge);
  std::string_view bytes = file->data;
  std::string text;
  // Left in place, the byte order mark would stick to the first header cell, and a first column
  // called "name" would not be found.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  if (util::is_valid_utf8(bytes)) {
    text = std::string(bytes);
  } else {
    text = util::decode_latin1(file->data);
  }
  text = core::trim_text(text);
  if (text.empty()) refuse(400, "Tyhja CSV-data.");

  const std::string first_line = text.substr(0, text.find_first_of("\r\n"));
  const auto semicolons = std::count(first_line.begin(), first_line.end(), ';');
  const auto commas = std::count(first_line.begin(), first_line.end(), ',');
  // Judged by the header line alone: "name;club;level" has two semicolons and no comma, so ';'
  // wins. A tie, including a header of one column, gives ','.
  const char delimiter = semicolons > commas ? ';' : ',';

  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
  bool too_many_rows = false;
  util::for_each_csv_record(
      text, delimiter,
      [&](std::vector<std::string>& fields) {
        if (header.empty() && rows.empty()) {
          for (auto& cell : fields) header.push_back(lower_trim(cell));
          // Keeps the header non-empty even if the first record has no cells; otherwise the next
          // record would be taken as the header too.
          if (header.empty()) header.push_back("");
        } else if (fields.empty()) {  // a blank line
        } else if (rows.size() == kMaxJudgeCsvRows) {
          too_many_rows = true;
          return false;
        } else {
          rows.push_back(std::move(fields));
        }
        return true;
      },
      64);
  if (too_many_rows) refuse(400, "CSV-tiedostossa on yli 5000 tuomaririviä.");
  auto column = [&](const std::vector<std::string>& row, std::string_view name) -> std::string {
    // Looks a cell up by its header name, so the column order is free. A missing column or a row
    // too short for it gives "", and of two columns with the same name the first counts.
    for (std::size_t i = 0; i < header.size() && i < row.size(); ++i) {
      if (header[i] == name) return core::trim_text(row[i]);
    }
    return "";
  };
  const bool has_active = std::find(header.begin(), header.end(), "active") != header.end();

  std::int64_t next = next_judge_id();
  std::vector<JudgeInfo> added;
  for (const auto& row : rows) {
    JudgeInfo judge;
    judge.name = column(row, "name");
    if (judge.name.empty()) continue;
    // Taken only after the name check, so nameless rows use up no id.
    judge.id = next++;
    judge.club = column(row, "club");
    judge.level = column(row, "level");
    // The import fills gaps that save_judge refuses: a missing level becomes K2, and an unknown
    // user name is dropped while the judge is kept.
    if (judge.level.empty()) judge.level = "K2";
    judge.username = column(row, "username");
    if (!judge.username.empty() && state().USERS.find(judge.username) == state().USERS.end()) judge.username.clear();
    judge.device_id = column(row, "device_id");
    judge.notes = column(row, "notes");
    const std::string active = lower_trim(column(row, "active"));
    // Everyone is active if the file has no such column. With it, just these four words switch a
    // judge off, in any letter case; an empty cell leaves the judge active.
    judge.active = !has_active || !(active == "0" || active == "false" || active == "no" || active == "ei");
    added.push_back(std::move(judge));
  }
  // `next` is now one above the last id given out, so a single write of the mark covers the whole
  // import.
  raise_mark(next);
  for (auto& judge : added) state().JUDGES[judge.id] = judge;
  core::save_state();
  return web::Response::json(Json{{"message", "ok"}, {"imported", added.size()}});
}

// User names that may update points besides the admin role
// (RAKTO_JUDGE_POINTS_USERS, comma separated; none by default).
std::vector<std::string> points_users() {
  std::vector<std::string> out;
  const auto raw = util::env_raw("RAKTO_JUDGE_POINTS_USERS");
  if (!raw) return out;
  std::stringstream in(*raw);
  std::string item;
  // "user1, user2,," gives two names: blanks around a name are cut and empty items dropped.
  while (std::getline(in, item, ',')) {
    item = core::trim_text(item);
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// Adds deltas to a judge's three point fields. A missing delta counts as 0, and nothing is written
// until all values have passed, so a bad third delta does not leave the first two applied.
web::Response update_points(web::Request& request) {
  const std::string username = request.session.get_string("username");
  const std::string role = request.session.get_string("role");
  const auto allowed = points_users();
  if (role != "admin" && std::find(allowed.begin(), allowed.end(), username) == allowed.end()) {
    refuse(403, "Ei oikeuksia päivittää tuomareita.");
  }
  const Json body = object_body(request);
  // Stays 0 when the body has no judge_id. Issued ids start at 1, so such a request normally ends
  // in the 404 below.
  std::int64_t id = 0;
  if (const Json* value = member(body, "judge_id")) {
    const auto number = value->is_boolean() ? std::nullopt : whole_number(*value);
    if (!number) refuse(400, "Virheellinen tuomari-id.");
    id = *number;
  }
  double deltas[3] = {0, 0, 0};
  const char* keys[3] = {"vn_delta", "pp_delta", "pun_delta"};
  for (int i = 0; i < 3; ++i) {
    const Json* value = member(body, keys[i]);
    if (value == nullptr) continue;
    const auto number = value->is_boolean() ? std::nullopt : core::number_from_json(*value);
    if (!number || !std::isfinite(number->value())) refuse(400, "Virheellinen pistemäärä.");
    deltas[i] = number->value();
  }
  auto found = state().JUDGES.find(id);
  if (found == state().JUDGES.end()) refuse(404, "Tuntematon tuomari_id.");
  JudgeInfo& judge = found.value();
  // Sums of finite deltas may still overflow; a point the state file cannot hold is refused.
  const double vn = judge.vn.value() + deltas[0];
  const double pp = judge.pp.value() + deltas[1];
  const double pun = judge.pun.value() + deltas[2];
  // The sum is tested on its own: three fields of 1e308 are each finite, but their total is not.
  if (!std::isfinite(vn) || !std::isfinite(pp) || !std::isfinite(pun) || !std::isfinite(vn + pp + pun)) {
    refuse(400, "Virheellinen pistemäärä.");
  }
  judge.vn = vn;
  judge.pp = pp;
  judge.pun = pun;
  // Computed afresh from the three fields rather than raised by the deltas, so it cannot drift
  // away from them.
  judge.total = vn + pp + pun;
  core::save_state();
  return web::Response::json(Json{{"message", "ok"}, {"judge", judge.to_json()}});
}

}  // namespace

// Lets code outside this file lift the mark under the same rule: a lower value changes nothing.
void raise_judge_id_mark(std::int64_t next) { raise_mark(next); }

// The largest of three lower bounds. With judges 3 and 7 and mark 12 the answer is 12; with the
// mark file lost it is 8; with an empty register and no mark it is 1. Nothing is reserved, so the
// caller raises the mark itself.
std::int64_t next_judge_id() {
  std::int64_t highest = 0;
  for (const auto& [id, judge] : state().JUDGES) highest = std::max(highest, id);
  return std::max({highest + 1, stored_mark(), std::int64_t{1}});
}

// The two counts are worked out on each call and are not stored with the judge, so they follow the
// assignments without any upkeep.
Json judge_to_dict(const JudgeInfo& judge) {
  Json out = judge.to_json();
  std::int64_t count = 0;
  std::int64_t confirmed = 0;
  for (const auto& assignment : state().JUDGE_ASSIGNMENTS) {
    const auto it = assignment.find("judge_id");
    if (!assignment.is_object() || it == assignment.end() || !same_id(*it, judge.id)) continue;
    ++count;
    if (text_of(assignment, "status") == "confirmed") ++confirmed;
  }
  out["assignment_count"] = count;
  out["confirmed_assignment_count"] = confirmed;
  return out;
}

void register_judge_register_routes(core::Engine& engine) {
  using core::login_required;
  web::App& app = engine.app();
  const std::vector<std::string> managers{"judge_admin", "executive"};
  app.route("GET", "/api/judges", login_required(list_judges, managers), web::RouteOptions{"list_judges"});
  app.route("POST", "/api/judges", login_required(save_judge, managers), web::RouteOptions{"save_judge"});
  app.route("DELETE", "/api/judges/<int:judge_id>", login_required(delete_judge, managers),
            web::RouteOptions{"delete_judge"});
  // The body limit leaves 1 MiB above the file cap for the form data around the file. A file
  // slightly too large thus reaches import_csv, which refuses it with the same text.
  app.route("POST", "/api/judges/import_csv", login_required(import_csv, managers),
            web::RouteOptions{.endpoint = "import_judges_csv", .body_limit = kMaxJudgeCsvBytes + 1048576,
                              .too_large_text = kJudgeCsvTooLarge});
  // No role list here: user names from the environment may be allowed too, so update_points checks
  // the rights itself.
  app.route("POST", "/api/judges/update_points", login_required(update_points), web::RouteOptions{"update_points"});
}

}  // namespace refereeing
