// The OpenIPF updater: an administrator refreshes the stored OpenIPF rows
// without holding up the meet, by a download of the OpenIPF bulk ZIP from its
// fixed address or by an upload from the browser. The request only reserves
// the one update job and receives or prepares the file; the thread
// "openipf-update" downloads and imports it, and the browser polls the job.
//
// Lock contract: the updater's own lock guards the job record only (never
// held during I/O); the worker thread never takes STATE_IO_LOCK, and the
// POST route gives it up (release_io) before it reads its body.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "web/app.hpp"

namespace util {
class HttpClient;
}

namespace reference {

// The largest download or upload.
inline constexpr std::uint64_t OPENIPF_MAX_ZIP_BYTES = 209'715'200;
// The largest declared body of the POST: the ZIP and its multipart framing.
inline constexpr std::uint64_t OPENIPF_MAX_UPDATE_BODY_BYTES = OPENIPF_MAX_ZIP_BYTES + 1024 * 1024;
inline constexpr std::string_view OPENIPF_DOWNLOAD_URL =
    "https://openpowerlifting.gitlab.io/opl-csv/files/openipf-latest.zip";
// Shown to the user as the source of the data; never fetched.
inline constexpr std::string_view OPENIPF_SOURCE_PAGE = "https://openpowerlifting.gitlab.io/opl-csv/bulk-csv.html";
inline constexpr std::size_t OPENIPF_DOWNLOAD_PIECE_BYTES = 256 * 1024;
inline constexpr std::chrono::seconds OPENIPF_DOWNLOAD_CONNECT_TIMEOUT{15};
inline constexpr std::chrono::seconds OPENIPF_DOWNLOAD_READ_TIMEOUT{45};
inline constexpr std::chrono::seconds OPENIPF_DOWNLOAD_TIME_LIMIT{600};
// The name of the worker thread.
inline constexpr const char* kOpenIpfUpdateThreadName = "openipf-update";
// The key of the updater in the app's extensions.
inline constexpr const char* kOpenIpfUpdaterExtension = "openipf_updater";

// A failure of the download, with the text the user sees.
class OpenIpfDownloadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DownloadOptions {
  util::HttpClient* client = nullptr;  // nullptr: the process's client
  // Monotonic time; tests move it on.
  std::function<std::chrono::steady_clock::time_point()> now;
};

// Downloads the OpenIPF ZIP (RAKTO_OPENIPF_DOWNLOAD_URL, by default
// OPENIPF_DOWNLOAD_URL; HTTPS to a public address only, no redirects
// followed) into `destination` (replaced), reporting
// (bytes received, bytes announced or 0) after each piece written. Throws
// OpenIpfDownloadError for a status other than 200, a ZIP above 200 MiB,
// the 600 s limit and a short body; other failures as they come.
void download_openipf(const std::filesystem::path& destination,
                      const std::function<void(std::uint64_t, std::uint64_t)>& progress,
                      const DownloadOptions& options = {});

class OpenIpfUpdater : public std::enable_shared_from_this<OpenIpfUpdater> {
 public:
  OpenIpfUpdater();

  // A copy of the job: {status: idle} at first.
  nlohmann::ordered_json snapshot() const;
  // Merges the fields into the job.
  void progress(const nlohmann::ordered_json& values);
  // A refused source or region throws std::invalid_argument with the user's
  // text; false when a job is busy; true when the job is now "receiving".
  bool reserve(const std::string& source, const std::string& region);
  // The worker's part: download (for a download), import, the end status;
  // removes `path` at the end.
  void run(const std::filesystem::path& path, const std::string& source, const std::string& region);
  // run() on a new detached thread named "openipf-update" (which keeps the
  // updater alive: create it with make_shared).
  void start(const std::filesystem::path& path, const std::string& source, const std::string& region);

  void set_download_options(DownloadOptions options);
  // Waits until no job is busy; false when `timeout` passed first (tests).
  bool wait_until_settled(std::chrono::milliseconds timeout) const;

 private:
  static bool busy(const nlohmann::ordered_json& job);

  mutable std::mutex mutex_;
  mutable std::condition_variable settled_;
  nlohmann::ordered_json job_;
  DownloadOptions download_;
};

// Creates the updater, stores it in the app's extensions as
// "openipf_updater" and declares GET and POST /api/reference/openipf/update
// for admin and executive, guarded by `login_required` (the session's check
// before the body). `release_io` gives up the request's state lock for the
// life of the object it returns; empty: nothing to give up. The POST's
// own-origin rule is part of its guard, so both are decided before the
// upload is read.
void register_reference_update_routes(web::App& app,
                                      std::function<web::Guarded(web::Guarded, std::vector<std::string>)>
                                          login_required,
                                      std::function<std::shared_ptr<void>()> release_io = {});

}  // namespace reference
