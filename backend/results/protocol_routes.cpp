// GET "/api/export_okpa_tsv", GET "/api/export_okpa_html", GET
// "/api/export_poytakirja_excel" and POST "/api/export_okpa_tsv_custom".
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/engine/engine.hpp"
#include "core/model/globals.hpp"
#include "core/model/values.hpp"
#include "core/store/state_file.hpp"
#include "results/protocol.hpp"
#include "results/protocol_export.hpp"
#include "util/atomic_file.hpp"
#include "util/child_process.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"
#include "util/settings.hpp"
#include "util/time.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace results {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTsvType = "text/tab-separated-values; charset=utf-8";
// Which type goes out depends on who made the workbook: this one for the .xls of the external
// program, kXlsxType for the .xlsx from write_protocol_workbook.
constexpr const char* kXlsType = "application/vnd.ms-excel";
constexpr const char* kXlsxType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

// Zero or less means no override, and program_time_limit then falls back to
// POYTAKIRJA_PROGRAM_TIME_LIMIT.
std::atomic<long long> g_time_limit_ms{0};
// True while an ExportSlot lives. It is shared by the whole process, so it must be changed only
// through that class.
std::atomic<bool> g_export_running{false};

std::chrono::milliseconds program_time_limit() {
  const long long ms = g_time_limit_ms.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : POYTAKIRJA_PROGRAM_TIME_LIMIT;
}

// The live state document, copied under the lock.
Json load_competition_data() {
  // Released on return, so building lines or running a program works on the copy without blocking
  // other users of the state.
  std::lock_guard lock(core::STATE_IO_LOCK);
  return core::_serialize_state();
}

// A missing status_filter and an empty one both become "official_only"; other text goes on as
// given. The mode is read only when with_mode is set, and an empty one leaves ProtocolFilter's own
// default in place.
ProtocolFilter filter_of(const web::Request& request, bool with_mode) {
  ProtocolFilter filter;
  const std::string status = request.arg("status_filter").value_or("");
  filter.status_filter = status.empty() ? "official_only" : status;
  filter.group_ids = request.args("group_id");
  if (with_mode) {
    const std::string mode = request.arg("mode").value_or("");
    if (!mode.empty()) filter.mode = mode;
  }
  return filter;
}

web::Response download(std::string body, const char* content_type, const std::string& filename) {
  web::Response response = web::Response::text(std::move(body), 200, content_type);
  response.headers.set("Content-Disposition", web::attachment_header(filename));
  return response;
}

web::Response api_export_okpa_tsv(web::Request& request) {
  const Json document = load_competition_data();
  // The empty second argument is the category order, which only the custom route fills in.
  const auto lines = build_tsv_lines(document, {}, filter_of(request, false));
  return download(join_tsv_lines(lines), kTsvType, "okpa_virallinen.tsv");
}

web::Response api_export_okpa_html(web::Request& request) {
  const Json document = load_competition_data();
  const auto lines = build_tsv_lines(document, {}, filter_of(request, false));
  // Used when the document has no "competition_info", so the page builder still gets an object. It
  // is static because a reference to it is passed on, with no copy.
  static const Json kNoInfo = Json::object();
  const auto info = document.find("competition_info");
  const std::string page = build_protocol_html_page(lines, info != document.end() ? *info : kNoInfo);
  return download(page, "text/html; charset=utf-8", "okpa_virallinen.html");
}

// The category order of a custom request: each key as text with its value
// as a number; values that are no number are skipped.
std::map<std::string, double> category_order_of(const Json& body) {
  std::map<std::string, double> order;
  // A body that is no object gives end() here, so the next check covers it together with a missing
  // key. The result is then an empty order, not an error.
  const auto raw = body.is_object() ? body.find("category_order") : body.end();
  if (raw == body.end() || !raw->is_object()) return order;
  for (auto it = raw->begin(); it != raw->end(); ++it) {
    const Json& value = it.value();
    // For example {"A": 2, "B": "1.5", "C": true, "D": "2x"} gives A 2, B 1.5 and C 1, while D is
    // left out.
    if (value.is_number() || value.is_boolean()) {
      order[it.key()] = value.is_boolean() ? (value.get<bool>() ? 1.0 : 0.0) : value.get<double>();
    } else if (value.is_string()) {
      const std::string text = core::trim_text(value.get_ref<const std::string&>());
      char* end = nullptr;
      const double number = std::strtod(text.c_str(), &end);
      // The number must use up the whole text: for "2x" strtod stops at the x, so *end is not the
      // terminator. Empty text needs its own test, because there end already points at the
      // terminator and the text would count as 0.
      if (!text.empty() && end != nullptr && *end == '\0') order[it.key()] = number;
    }
  }
  return order;
}

web::Response api_export_okpa_tsv_custom(web::Request& request) {
  Json body = Json::object();
  try {
    body = request.json(/*empty_as_null=*/true);
  } catch (const web::HttpError&) {
    body = Json::object();  // an unreadable body counts as an empty one
  }
  ProtocolFilter filter;
  // The query string is not read on this route: the status is fixed to "all" and no group is
  // chosen. Only the category order comes from the caller.
  filter.status_filter = "all";
  const Json document = load_competition_data();
  const auto lines = build_tsv_lines(document, category_order_of(body), filter);
  return download(join_tsv_lines(lines), kTsvType, "okpa_virallinen_custom.tsv");
}

// ---- workbook -----------------------------------------------------------------------

class ExportSlot {
 public:
  // The exchange sets the flag only if it was false, so of two simultaneous requests one wins and
  // the other gets 429 at once instead of waiting. When the constructor throws, the destructor
  // does not run, so a refused request cannot clear the flag of the export that holds it.
  ExportSlot() {
    bool expected = false;
    if (!g_export_running.compare_exchange_strong(expected, true)) {
      throw web::DomainError(429, "Pöytäkirjan Excel-vienti on jo käynnissä.");
    }
  }
  ~ExportSlot() { g_export_running.store(false); }
  ExportSlot(const ExportSlot&) = delete;
  ExportSlot& operator=(const ExportSlot&) = delete;
};

// "poytakirja_<local YYYYmmdd_HHMMSS>_<8 hex>": unique even for two exports
// of the same second.
std::string export_stem() {
  const std::time_t now = std::chrono::system_clock::to_time_t(util::clock().now());
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
  // Four random bytes give the 8 hex digits. prune_poytakirja_exports recognises files by exactly
  // this shape and cuts the stamp out at fixed offsets, so the prefix, the stamp format and the
  // token length must change together with it.
  return std::string("poytakirja_") + stamp + "_" + util::token_hex(4);
}

std::string poytakirja_program() {
#ifdef _WIN32
  return util::env_trimmed("RAKTO_POYTAKIRJA_PROGRAM", "powershell");
#else
  // An empty name makes api_export_poytakirja_excel write the workbook itself instead of starting
  // a program.
  return util::env_trimmed("RAKTO_POYTAKIRJA_PROGRAM", "");
#endif
}

std::string read_whole_file(const fs::path& path) {
  // Binary mode keeps the workbook's bytes unchanged on platforms that translate line endings.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("workbook could not be read: " + path.string());
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class PruneOnExit {
 public:
  explicit PruneOnExit(fs::path folder) : folder_(std::move(folder)) {}
  // Runs on success and on failure alike. Nothing may leave this destructor, since an exception
  // thrown while another one unwinds would end the process.
  ~PruneOnExit() {
    try {
      prune_poytakirja_exports(folder_);
    } catch (...) {
      // a file that cannot be removed now goes at the next export
    }
  }
  PruneOnExit(const PruneOnExit&) = delete;
  PruneOnExit& operator=(const PruneOnExit&) = delete;

 private:
  fs::path folder_;
};

// A write or read of the exports folder failed (a full disk): the answer says
// the save failed, as a failed state save does; the meet is untouched.
template <class Work>
auto with_export_storage(Work work) -> decltype(work()) {
  // Only the file steps are wrapped in this. The DomainErrors of run_workbook_program are thrown
  // outside it, so they keep their own status codes.
  try {
    return work();
  } catch (const std::exception& e) {
    throw core::StateSaveError(std::string("protocol workbook export: ") + e.what());
  }
}

web::Response run_workbook_program(const std::string& program, const fs::path& template_path,
                                   const fs::path& payload_path, const fs::path& workbook_path) {
  const fs::path script = core::paths().BASE_DIR / "export_poytakirja.ps1";
  if (!fs::exists(script)) throw web::DomainError(500, "Poytakirjaexportin PowerShell-skripti puuttuu.");
  util::ChildProcessOptions run;
  // PowerShell takes everything after -File as the script and its arguments, so its own options
  // must stand before it and the three path parameters after the script.
  run.argv = {program,         "-ExecutionPolicy",     "Bypass",        "-File",
              script.string(), "-TemplatePath",        template_path.string(), "-OutputPath",
              workbook_path.string(), "-PayloadPath", payload_path.string()};
  run.time_limit = program_time_limit();
  const util::ChildProcessResult result = util::run_child_process(run);
  using Outcome = util::ChildProcessResult::Outcome;
  // A failed start and a timeout are told apart first, so that they don't end in the general 500
  // below.
  if (result.outcome == Outcome::not_started) {
    throw std::runtime_error("the workbook program " + program + " could not be started: " + result.error);
  }
  if (result.outcome == Outcome::timed_out) {
    throw web::DomainError(504, "Excel-vienti ylitti kolmen minuutin aikarajan.");
  }
  // A successful exit is not enough: the program must also have left the workbook at the agreed
  // path.
  if (!result.succeeded() || !fs::exists(workbook_path)) {
    // The details come from the error output, or from the standard output when the error output is
    // blank.
    std::string details = core::trim_text(result.stderr_text);
    if (details.empty()) details = core::trim_text(result.stdout_text);
    throw web::DomainError(500, "Excel-poytakirjan generointi epaonnistui.", Json{{"details", details}});
  }
  std::string workbook = with_export_storage([&] { return read_whole_file(workbook_path); });
  return download(std::move(workbook), kXlsType, workbook_path.filename().string());
}

web::Response api_export_poytakirja_excel(web::Request& request) {
  const ProtocolFilter filter = filter_of(request, true);
  // Taken before the state is copied, so a refused request costs next to nothing. Being declared
  // before prune, it is released after the pruning, and the next export cannot start while old
  // files are being removed.
  ExportSlot slot;
  Json payload = Json::object();
  {
    // The inner scope frees this copy of the whole state before the program runs, which can take
    // long.
    const Json document = load_competition_data();
    static const Json kNoInfo = Json::object();
    const auto found = document.find("competition_info");
    const Json& info = found != document.end() && found->is_object() ? *found : kNoInfo;
    const std::string date = core::json_field_text(info, "date");
    const std::string location = core::json_field_text(info, "location");
    std::string date_place = date;
    // The comma appears only between two filled parts: date "D" and location "Hall" give "D,
    // Hall", while either one alone stands by itself.
    if (!location.empty()) date_place += date_place.empty() ? location : ", " + location;
    // This replaces the whole payload, so the heading members must be set after it.
    payload = build_poytakirja_rows(document, filter);
    payload["competition_name"] = core::json_field_text(info, "name");
    payload["organizer"] = core::json_field_text(info, "organizer");
    payload["date_place"] = date_place;
  }
  const std::string program = poytakirja_program();
  const fs::path template_path = core::paths().BASE_DIR / "templates" / "poytakirja_template.xls";
  // Only the external program uses the template, so its absence does not stop the server's own
  // workbook. The check comes before any file is written.
  if (!program.empty() && !fs::exists(template_path)) {
    throw web::DomainError(500, "Poytakirjapohjaa ei loydy palvelimelta.");
  }
  const fs::path folder = core::paths().DATA_DIR / "exports";
  with_export_storage([&] { util::create_private_directories(folder); });
  // Declared once the folder exists. It runs when the handler leaves, after the workbook's bytes
  // have been read into the response.
  PruneOnExit prune(folder);
  const std::string stem = export_stem();
  const fs::path payload_path = folder / (stem + ".json");
  // The external program reads its rows from this file. The server's own writer takes the payload
  // from memory, but the file is written in both cases under the same stem as the workbook.
  with_export_storage([&] { util::atomic_write_text(payload_path, util::dump_indent2(payload)); });
  if (!program.empty()) return run_workbook_program(program, template_path, payload_path, folder / (stem + ".xls"));
  const fs::path workbook_path = folder / (stem + ".xlsx");
  std::string workbook = with_export_storage([&] {
    write_protocol_workbook(workbook_path, payload);
    return read_whole_file(workbook_path);
  });
  return download(std::move(workbook), kXlsxType, workbook_path.filename().string());
}

}  // namespace

void set_poytakirja_time_limit_for_tests(std::chrono::milliseconds limit) { g_time_limit_ms.store(limit.count()); }

void prune_poytakirja_exports(const fs::path& folder, std::size_t keep) {
  // Other files in the folder are never touched. The first group is the stem, so the .json and the
  // workbook of one export fall into the same entry and are kept or removed together.
  static const std::regex kExportName(R"(^(poytakirja_\d{8}_\d{6}_[0-9a-f]{8})\.(json|xls|xlsx)$)");
  struct Export {
    std::string stem;
    fs::file_time_type newest{};
    std::vector<fs::path> files;
  };
  std::map<std::string, Export> exports;
  std::error_code error;
  // A folder that cannot be read ends the loop through the error code instead of an exception.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    std::smatch match;
    if (!std::regex_match(name, match, kExportName)) continue;
    Export& entry = exports[match[1]];
    entry.stem = match[1];
    std::error_code time_error;
    const auto written = fs::last_write_time(it->path(), time_error);
    if (!time_error && written > entry.newest) entry.newest = written;
    entry.files.push_back(it->path());
  }
  // The limit counts exports, not files: two kept exports may be four files.
  if (exports.size() <= keep) return;
  std::vector<const Export*> ordered;
  // The pointers stay valid because the map is not changed after this point.
  for (const auto& [stem, entry] : exports) ordered.push_back(&entry);
  // Newest first: by the stamp in the name, then by the files' times.
  std::sort(ordered.begin(), ordered.end(), [](const Export* a, const Export* b) {
    // "poytakirja_" is 11 characters long and the stamp YYYYmmdd_HHMMSS 15. Its zero-padded fields
    // run from year to second, so comparing the text compares the times.
    const std::string a_stamp = a->stem.substr(11, 15);
    const std::string b_stamp = b->stem.substr(11, 15);
    if (a_stamp != b_stamp) return a_stamp > b_stamp;
    return a->newest > b->newest;
  });
  for (std::size_t i = keep; i < ordered.size(); ++i) {
    // This overload reports through the error code, so a file that cannot be removed does not stop
    // the removal of the rest.
    for (const auto& file : ordered[i]->files) fs::remove(file, error);
  }
}

void register_protocol_routes(core::Engine& engine) {
  web::App& app = engine.app();
  // The results protocol is public: the official results, in the federation's formats.
  constexpr const char* kProtocol = "the public results protocol, in the federation's formats";
  app.route("GET", "/api/export_okpa_tsv", web::unguarded(kProtocol, api_export_okpa_tsv),
            web::RouteOptions{"api_export_okpa_tsv"});
  app.route("GET", "/api/export_okpa_html", web::unguarded(kProtocol, api_export_okpa_html),
            web::RouteOptions{"api_export_okpa_html"});
  app.route("GET", "/api/export_poytakirja_excel", web::unguarded(kProtocol, api_export_poytakirja_excel),
            web::RouteOptions{"api_export_poytakirja_excel"});
  // A POST because the category order travels in a JSON body; the handler itself changes nothing
  // in the state.
  app.route("POST", "/api/export_okpa_tsv_custom", web::unguarded(kProtocol, api_export_okpa_tsv_custom),
            web::RouteOptions{"api_export_okpa_tsv_custom"});
}

}  // namespace results
