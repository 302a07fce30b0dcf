// The Melvi workbook export: the staff's snapshot of the meet written into a
// copy of the Melvi workbook by desktop Excel, driven by the installation's
// PowerShell script. The snapshot is copied under STATE_IO_LOCK; the script
// runs without it in a folder of its own, which goes whatever happens.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/engine/engine.hpp"
#include "core/model/globals.hpp"
#include "core/model/values.hpp"
#include "results/presentation.hpp"
#include "util/child_process.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace results {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNotWindows = "Melvi-vienti edellyttää Windowsia ja asennettua Microsoft Exceliä.";
constexpr const char* kTemplateMissing = "Melvi-vientipohja puuttuu tästä asennuksesta.";
constexpr const char* kTimedOut = "Excel-vienti ylitti kolmen minuutin aikarajan.";
constexpr const char* kScriptFailed =
    "Melvi-vienti epäonnistui. Tarkista, että Microsoft Excel on asennettu ja aktivoitu. Katso palvelimen loki.";
constexpr const char* kNotXls = "Excel ei tuottanut kelvollista XLS-työkirjaa.";
constexpr const char* kDownloadName = "RAKTO-Melvin-Exceli.xls";
// Bytes kept from the end of the script's error output for the server log.
constexpr std::size_t kStderrTail = 2000;
// The eight bytes a binary XLS file starts with. export_workbook checks them before handing the
// file out.
constexpr unsigned char kOle2Signature[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

bool running_on_windows() {
#ifdef _WIN32
  return true;
#else
  return false;
#endif
}

// Fails with a filesystem_error, which export_workbook turns into a 503 and stop_private_excel
// takes as nothing to stop.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw fs::filesystem_error("cannot read", path, std::make_error_code(std::errc::io_error));
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closed before the check, because buffered bytes may reach the disk only at this point; a full
  // disk would otherwise go unnoticed.
  out.close();
  if (!out) throw fs::filesystem_error("cannot write", path, std::make_error_code(std::errc::io_error));
}

// A new folder "melvi-<random>" inside `parent`.
fs::path make_work_folder(const fs::path& parent) {
  fs::create_directories(parent);
  for (int tries = 0; tries < 16; ++tries) {
    std::string name = util::new_uuid4();
    name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
    const fs::path folder = parent / ("melvi-" + name);
    // create_directory gives false when the name is already taken, and the loop then tries
    // another, up to 16 times. Other failures throw at once.
    if (fs::create_directory(folder)) return folder;
  }
  throw fs::filesystem_error("cannot create a work folder", parent, std::make_error_code(std::errc::file_exists));
}

// Removes the folder when the export ends; a failure is ignored.
struct FolderRemoval {
  fs::path folder;
  ~FolderRemoval() {
    // The path is empty until make_work_folder has succeeded, so a failure there removes nothing.
    if (folder.empty()) return;
    // The overload with an error code does not throw for a failed removal. An exception leaving
    // this destructor would end the program.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

// Whole numbers of 1 or more only: the values go into a PowerShell command.
std::int64_t positive_integer(const Json& document, const char* key) {
  const Json* value = core::json_field(document, key);
  // Text and fractions are refused, not converted. Zero is the answer for everything unusable, and
  // stop_private_excel then does nothing.
  if (value == nullptr || !value->is_number_integer()) return 0;
  const std::int64_t number = value->get<std::int64_t>();
  return number > 0 ? number : 0;
}

web::Response export_melvi_excel(core::Engine& engine, web::Request& request) {
  MelviOptions options;
  // The staff's version: upcoming weights are not hidden, and a draft publication keeps its rows.
  options.is_public = false;
  const std::string filter = core::trim_text(request.arg("status_filter").value_or(""));
  // A missing or blank filter means official results only.
  options.status_filter = filter.empty() ? std::string("official_only") : filter;
  options.group_ids = request.args("group_id");
  if (auto mode = request.arg("mode")) options.mode = *mode;
  // A deep copy, taken under the lock; the slow work runs without it.
  const Json snapshot = melvi_snapshot(options);
  const std::string bytes = export_workbook(engine, snapshot);
  web::Response response = web::Response::text(bytes, 200, "application/vnd.ms-excel");
  response.headers.set("Content-Disposition", web::attachment_header(kDownloadName));
  response.headers.set("Cache-Control", "no-store");
  return response;
}

}  // namespace

MelviExportPlatform& melvi_export_platform() {
  // One set of settings for the process, handed out by reference, so a change made through it
  // applies to later exports too.
  static MelviExportPlatform platform = [] {
    MelviExportPlatform defaults;
    defaults.is_windows = running_on_windows;
    return defaults;
  }();
  return platform;
}

// Excel runs as a process of its own, so ending the script does not by itself end Excel. The
// script's process file gives its id and start time; since ids are reused, the command stops a
// process only if its id, the name EXCEL and the start ticks all match.
void stop_private_excel(const fs::path& process_file) {
  try {
    const Json document = util::parse_json_text(read_bytes(process_file));
    const std::int64_t id = positive_integer(document, "id");
    const std::int64_t ticks = positive_integer(document, "start_ticks");
    if (id <= 0 || ticks <= 0) return;
    const std::string command = "$p = Get-Process -Id " + std::to_string(id) +
                                " -ErrorAction SilentlyContinue; if ($p -and $p.ProcessName -eq 'EXCEL' -and "
                                "$p.StartTime.ToUniversalTime().Ticks -eq " +
                                std::to_string(ticks) + ") { Stop-Process -Id " + std::to_string(id) + " -Force }";
    const MelviExportPlatform& platform = melvi_export_platform();
    util::ChildProcessOptions run;
    run.argv = {platform.powershell, "-NoProfile", "-NonInteractive", "-Command", command};
    run.time_limit = platform.stop_time_limit;
    util::run_child_process(run);
  } catch (const std::exception&) {
    // A missing or unreadable file, or PowerShell not starting: nothing to stop.
  }
}

std::string export_workbook(core::Engine& engine, const Json& snapshot) {
  const MelviExportPlatform& platform = melvi_export_platform();
  // An unset check counts as not being on Windows. This comes before any file is looked at or any
  // folder is made.
  if (!platform.is_windows || !platform.is_windows()) throw web::DomainError(503, kNotWindows);
  const fs::path template_path =
      platform.template_path.empty() ? engine.BASE_DIR() / "templates" / "melvi_template.xls" : platform.template_path;
  const fs::path script_path =
      platform.script_path.empty() ? engine.BASE_DIR() / "export_melvi.ps1" : platform.script_path;
  // With an error code, a path that cannot be examined counts as missing instead of throwing.
  std::error_code missing;
  if (!fs::is_regular_file(template_path, missing) || !fs::is_regular_file(script_path, missing)) {
    throw web::DomainError(503, kTemplateMissing);
  }
  // Declared outside the try block so that the folder outlives everything inside it and goes on
  // return as well as on an exception.
  FolderRemoval removal;
  try {
    removal.folder = make_work_folder(engine.DATA_DIR() / "exports");
    const fs::path payload = removal.folder / "payload.json";
    const fs::path workbook = removal.folder / "melvi.xls";
    const fs::path process_file = removal.folder / "excel-process.json";
    write_bytes(payload, util::dump_compact(snapshot));

    util::ChildProcessOptions run;
    run.argv = {platform.powershell, "-NoProfile",         "-NonInteractive",     "-ExecutionPolicy",
                "Bypass",            "-File",              script_path.string(),  "-TemplatePath",
                template_path.string(), "-OutputPath",     workbook.string(),     "-PayloadPath",
                payload.string(),    "-ProcessInfoPath",   process_file.string()};
    run.time_limit = platform.time_limit;
    const util::ChildProcessResult result = util::run_child_process(run);
    if (result.outcome == util::ChildProcessResult::Outcome::timed_out) {
      // Must run before the throw: leaving the function removes the folder, and the process file
      // with it.
      stop_private_excel(process_file);
      throw web::DomainError(504, kTimedOut);
    }
    if (result.outcome == util::ChildProcessResult::Outcome::not_started) {
      throw web::DomainError(503, result.error.empty() ? std::string(kScriptFailed) : result.error);
    }
    // A script that reports success is not enough; the workbook must also exist.
    if (!result.succeeded() || !fs::is_regular_file(workbook, missing)) {
      const std::string& err = result.stderr_text;
      // Of 5000 bytes the last 2000 are logged, starting at offset 3000. The user gets only the
      // fixed message.
      const std::string tail = err.size() > kStderrTail ? err.substr(err.size() - kStderrTail) : err;
      std::cerr << "[rakto] Melvi Excel export failed: " << tail << std::endl;
      throw web::DomainError(503, kScriptFailed);
    }
    std::string bytes = read_bytes(workbook);
    // The length is tested first, so that the comparison does not read past the end of a short
    // file.
    if (bytes.size() < sizeof(kOle2Signature) ||
        !std::equal(std::begin(kOle2Signature), std::end(kOle2Signature), bytes.begin(),
                    [](unsigned char expected, char got) { return static_cast<unsigned char>(got) == expected; })) {
      throw web::DomainError(503, kNotXls);
    }
    // The bytes are in memory by now, so the removal of the folder does not affect the answer.
    return bytes;
  } catch (const fs::filesystem_error& error) {
    // Catches file errors alone; the DomainErrors thrown above pass through with their own status
    // and text.
    throw web::DomainError(503, error.code().message());
  }
}

void register_melvi_export(core::Engine& engine) {
  engine.app().route("GET", "/api/export_melvi_excel",
                     core::login_required([&engine](web::Request& request) { return export_melvi_excel(engine, request); },
                                          {"secretary", "admin", "executive"}),
                     web::RouteOptions{"export_melvi_excel"});
}

}  // namespace results
