// The update job, the download of the OpenIPF ZIP and the two routes.
#include "reference/openipf_updater.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <thread>

#include "reference/openipf.hpp"
#include "reference/reference_data.hpp"
#include "util/crypto.hpp"
#include "util/http_client.hpp"
#include "util/settings.hpp"
#include "util/text.hpp"
#include "web/body_spool.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace reference {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// The texts in this group reach the browser as they stand, either in the "error" field of a
// refusal or in the job record that the status route returns.
constexpr const char* kTooLargeUpload = "ZIP-tiedoston enimmäiskoko on 200 Mt.";
constexpr const char* kTooLargeDownload = "OpenIPF ZIP ylittää 200 Mt:n kokorajan.";
constexpr const char* kShortDownload = "OpenIPF-lataus jäi kesken. Vanha aineisto säilytettiin.";
constexpr const char* kDownloadTimeLimit = "OpenIPF-latauksen aikaraja ylittyi.";
// Stands in for a failure whose own message is not meant for the user, such as a path that could
// not be written or a database error. run() chooses it.
constexpr const char* kGenericFailure =
    "Aineiston päivitys epäonnistui. Tarkista verkkoyhteys ja ZIP-tiedosto; vanha aineisto säilytettiin.";
constexpr const char* kCannotStart = "Päivitystä ei voitu aloittaa. Tarkista levytila ja kirjoitusoikeudet.";
constexpr const char* kChooseZip = "Valitse OpenIPF ZIP -tiedosto.";
constexpr const char* kBadRequest = "Virheellinen OpenIPF-päivityspyyntö.";

// The error_code overload reports a failure through its argument instead of throwing, so this can
// run inside destructors and catch blocks. A file that is already gone is no error, which makes
// repeated calls for one path harmless.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// A file that is closed on every path.
struct OutFile {
  // Stays null when fopen fails, and the destructor then has nothing to close.
  std::FILE* file = nullptr;
  ~OutFile() {
    if (file != nullptr) std::fclose(file);
  }
};

}  // namespace

// ---- download -----------------------------------------------------------------------------

void download_openipf(const fs::path& destination, const std::function<void(std::uint64_t, std::uint64_t)>& progress,
                      const DownloadOptions& options) {
  auto now = options.now ? options.now : [] { return std::chrono::steady_clock::now(); };
  // Taken before the connection is made, so the time limit covers connecting and waiting for
  // headers as well as the body.
  const auto started = now();
  util::HttpClient& client = options.client ? *options.client : util::default_http_client();

  // Only the handle is cleaned up here. When this function throws, a partial file stays on disk
  // and the caller removes it, as run() does.
  OutFile out;
  out.file = std::fopen(destination.c_str(), "wb");
  if (out.file == nullptr) throw std::runtime_error("cannot write " + destination.string());

  // The callbacks can only answer false to stop the transfer, so they leave the reason here or in
  // write_failed for the catch block to turn into the right exception.
  std::optional<std::string> failure;  // our own reason for stopping the transfer
  std::uint64_t announced = 0;
  std::uint64_t received = 0;
  bool head_ok = false;
  bool write_failed = false;
  // Each path that returns false sets `failure` first, and the code after send() relies on that
  // when it dereferences it.
  auto check_head = [&](const util::HttpResponse& head) {
    if (head.status != 200) {
      failure = "OpenIPF-palvelu vastasi HTTP " + std::to_string(head.status) +
                ". Yritä myöhemmin tai valitse ZIP-tiedosto.";
      return false;
    }
    announced = 0;
    if (const auto length = head.header("Content-Length")) {
      const std::string text = util::trim_text(*length);
      // Eighteen digits fit in 64 bits, so stoull cannot overflow. An empty, signed, longer or
      // otherwise odd value leaves announced at 0, which means the length is unknown and is not
      // compared at the end.
      if (!text.empty() && text.size() <= 18 && text.find_first_not_of("0123456789") == std::string::npos) {
        announced = std::stoull(text);
      }
    }
    // Refuses an oversized ZIP before its body is read. A length of exactly 209715200 bytes still
    // passes.
    if (announced > OPENIPF_MAX_ZIP_BYTES) {
      failure = kTooLargeDownload;
      return false;
    }
    head_ok = true;
    return true;
  };

  util::HttpRequest request;
  // The installation's setting, else the data set's own address; never
  // anything a request names.
  request.url = util::env_trimmed("RAKTO_OPENIPF_DOWNLOAD_URL", std::string(OPENIPF_DOWNLOAD_URL));
  if (request.url.empty()) request.url = std::string(OPENIPF_DOWNLOAD_URL);
  request.headers = {{"User-Agent", std::string(REFERENCE_USER_AGENT)}};
  request.connect_timeout = OPENIPF_DOWNLOAD_CONNECT_TIMEOUT;
  request.read_timeout = OPENIPF_DOWNLOAD_READ_TIMEOUT;
  // The check on each piece below names the limit; a site that sends a
  // byte now and then, or nothing past its headers, is cut by the whole
  // exchange's deadline.
  request.total_timeout = OPENIPF_DOWNLOAD_TIME_LIMIT;
  // One byte past the cap lets the count below name the limit itself.
  request.max_response_bytes = OPENIPF_MAX_ZIP_BYTES + OPENIPF_DOWNLOAD_PIECE_BYTES;
  request.allow_address = [](const std::string& address) { return util::is_public_address(address); };
  request.on_head = check_head;
  request.on_body_piece = [&](std::string_view piece) {
    if (!head_ok) return false;
    while (!piece.empty()) {
      // Large pieces are cut up so that the time check, the size check and the progress report run
      // at least once per 256 KiB. A piece of 600 KiB is handled as 256, 256 and 88.
      const std::string_view chunk = piece.substr(0, OPENIPF_DOWNLOAD_PIECE_BYTES);
      piece.remove_prefix(chunk.size());
      if (now() - started > OPENIPF_DOWNLOAD_TIME_LIMIT) {
        failure = kDownloadTimeLimit;
        return false;
      }
      // Counted before the write, so the chunk that crosses the cap is refused without reaching
      // the file.
      received += chunk.size();
      if (received > OPENIPF_MAX_ZIP_BYTES) {
        failure = kTooLargeDownload;
        return false;
      }
      if (std::fwrite(chunk.data(), 1, chunk.size(), out.file) != chunk.size()) {
        write_failed = true;
        return false;
      }
      if (progress) progress(received, announced);
    }
    return true;
  };

  try {
    const util::HttpResponse answer = client.send(request);
    // Covers an answer whose head was not accepted through on_head. The exception thrown here is
    // no HttpError, so the handler below lets it pass to the caller.
    if (!head_ok && !check_head(answer)) throw OpenIpfDownloadError(*failure);
  } catch (const util::HttpError& error) {
    // The order matters: a stop caused by our own callbacks is reported by its recorded reason
    // first, and the client's error kind is consulted only when there is none.
    if (write_failed) throw std::runtime_error("cannot write " + destination.string());
    if (failure) throw OpenIpfDownloadError(*failure);
    if (error.kind() == util::HttpFailure::too_large) throw OpenIpfDownloadError(kTooLargeDownload);
    if (error.kind() == util::HttpFailure::timeout && now() - started >= OPENIPF_DOWNLOAD_TIME_LIMIT) {
      throw OpenIpfDownloadError(kDownloadTimeLimit);
    }
    // The connection ended before the announced length.
    if (head_ok && announced > 0 && received < announced &&
        (error.kind() == util::HttpFailure::protocol || error.kind() == util::HttpFailure::connection)) {
      throw OpenIpfDownloadError(kShortDownload);
    }
    throw;
  }
  // fwrite may leave data in the stdio buffer, so a full disk can show up first at this flush. The
  // destructor ignores what fclose returns, which makes this the last place to notice it.
  if (std::fflush(out.file) != 0) throw std::runtime_error("cannot write " + destination.string());
  // Catches a transfer that ended without an error but brought nothing, or a different number of
  // bytes than announced.
  if (received == 0 || (announced > 0 && announced != received)) throw OpenIpfDownloadError(kShortDownload);
}

// ---- the job ------------------------------------------------------------------------------

OpenIpfUpdater::OpenIpfUpdater() : job_(Json{{"status", "idle"}}) {}

// Takes no lock itself; the callers hold mutex_ while they pass job_. The states idle, completed
// and failed count as free, as does a record without a status.
bool OpenIpfUpdater::busy(const Json& job) {
  const std::string status = job.value("status", "");
  return status == "receiving" || status == "downloading" || status == "importing";
}

// Returns a copy, so the caller can build its response after the lock is released while the worker
// goes on changing the job.
Json OpenIpfUpdater::snapshot() const {
  std::lock_guard lock(mutex_);
  return job_;
}

void OpenIpfUpdater::progress(const Json& values) {
  {
    std::lock_guard lock(mutex_);
    // Keys not named in `values` keep their value: a byte count update leaves source, region and
    // started_at in place.
    for (auto it = values.begin(); it != values.end(); ++it) job_[it.key()] = it.value();
  }
  // Notified after the lock is released, so a woken waiter does not run straight into it. The
  // waiter tests the status again itself, so updates that leave the job busy do no harm.
  settled_.notify_all();
}

bool OpenIpfUpdater::reserve(const std::string& source, const std::string& region) {
  if (source != "download" && source != "upload") {
    throw std::invalid_argument("Valitse verkkopäivitys tai ZIP-tiedosto.");
  }
  if (region != "finland" && region != "nordic_baltic") {
    throw std::invalid_argument("Valitse OpenIPF-alue: Suomi tai Pohjoismaat + Baltia.");
  }
  // The busy test and the new record share one hold of the lock, so of two simultaneous requests
  // just one gets the job.
  std::lock_guard lock(mutex_);
  if (busy(job_)) return false;
  // Replaces the whole record instead of merging, so the result, error and byte counts of the
  // previous job do not show up in the new one.
  job_ = Json{{"status", "receiving"},
              {"source", source},
              {"region", region},
              {"started_at", utcnow_iso()},
              {"source_url", std::string(OPENIPF_SOURCE_PAGE)}};
  return true;
}

void OpenIpfUpdater::set_download_options(DownloadOptions options) {
  std::lock_guard lock(mutex_);
  download_ = std::move(options);
}

bool OpenIpfUpdater::wait_until_settled(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Returns the predicate's last value, so a job that settles right at the timeout still counts as
  // settled.
  return settled_.wait_for(lock, timeout, [&] { return !busy(job_); });
}

void OpenIpfUpdater::run(const fs::path& path, const std::string& source, const std::string& region) {
  // Backs up the explicit removals below: it also covers an exit by an exception that those
  // branches do not handle, or one thrown while the status is being written.
  struct RemoveAtEnd {
    fs::path path;
    ~RemoveAtEnd() { remove_quietly(path); }
  } remove_at_end{path};
  try {
    if (source == "download") {
      progress(Json{{"status", "downloading"}, {"bytes_received", 0}, {"bytes_total", 0}});
      DownloadOptions options;
      {
        // The options are copied out so that the lock is not held during the transfer, whose
        // progress callback takes the same mutex. A later set_download_options affects the next
        // download.
        std::lock_guard lock(mutex_);
        options = download_;
      }
      download_openipf(
          path,
          [this](std::uint64_t received, std::uint64_t total) {
            progress(Json{{"bytes_received", received}, {"bytes_total", total}});
          },
          options);
    }
    progress(Json{{"status", "importing"}});
    Json result = import_openipf_zip(path.string(), region);
    // Removed before the end status is published, so whoever sees the job completed or failed no
    // longer finds the temporary file.
    remove_quietly(path);
    progress(Json{{"status", "completed"}, {"result", std::move(result)}, {"finished_at", utcnow_iso()}});
  } catch (const OpenIpfDownloadError& error) {
    remove_quietly(path);
    progress(Json{{"status", "failed"}, {"error", error.what()}, {"finished_at", utcnow_iso()}});
  } catch (const OpenIpfImportError& error) {
    remove_quietly(path);
    // Only the import's checks of the ZIP, the CSV and its rows speak to the
    // user; a busy import lock, a file that is no ZIP or a database failure
    // get the general text.
    const bool own = error.kind() == OpenIpfImportError::Kind::content;
    progress(Json{{"status", "failed"}, {"error", own ? error.what() : kGenericFailure}, {"finished_at", utcnow_iso()}});
  } catch (const std::exception&) {
    remove_quietly(path);
    progress(Json{{"status", "failed"}, {"error", kGenericFailure}, {"finished_at", utcnow_iso()}});
  }
}

void OpenIpfUpdater::start(const fs::path& path, const std::string& source, const std::string& region) {
  // Everything is captured by value because the request that called this may end first.
  // shared_from_this throws unless a shared_ptr already owns the updater.
  std::thread worker([self = shared_from_this(), path, source, region] {
    // Linux allows thread names of 15 characters; this one has 14, and a longer one would be
    // rejected.
    pthread_setname_np(pthread_self(), kOpenIpfUpdateThreadName);
    self->run(path, source, region);
  });
  // Nothing joins the thread, so its outcome is visible solely through the job record.
  worker.detach();
}

// ---- routes -------------------------------------------------------------------------------

namespace {

std::string without_trailing_slash(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

web::Response refusal(int status, const std::string& message) {
  return web::Response::json(Json{{"error", message}}, status);
}

// The fields of a JSON body: a missing one counts as {}; nullopt for a body
// that is JSON but not an object. A body that is not JSON at all is refused
// (HttpError 400 "Virheellinen JSON.") rather than read as a request to
// download.
std::optional<Json> json_fields(const web::Request& request) {
  const Json body = request.json(/*empty_as_null=*/true);
  if (util::trim_text(request.body).empty()) return Json::object();
  if (!body.is_object()) return std::nullopt;
  return body;
}

std::string text_field(const Json& fields, const char* key, const std::string& fallback) {
  // An explicit null counts as a missing field, so {"region": null} gets the default region.
  const auto it = fields.find(key);
  if (it == fields.end() || it->is_null()) return fallback;
  // A value that is not text is refused by the reservation as it stands.
  return it->is_string() ? it->get<std::string>() : it->dump();
}

bool zip_named(const std::string& filename) {
  // The length test keeps the subtraction from wrapping around on short names. Case is ignored, so
  // "data.ZIP" passes; the content is not examined here.
  return filename.size() >= 4 && util::ascii_lower(filename.substr(filename.size() - 4)) == ".zip";
}

}  // namespace

void register_reference_update_routes(web::App& app,
                                      std::function<web::Guarded(web::Guarded, std::vector<std::string>)>
                                          login_required,
                                      std::function<std::shared_ptr<void>()> release_io) {
  // Both handlers and the app's extensions share this one object, which is what limits the
  // server's app to one update job at a time.
  auto updater = std::make_shared<OpenIpfUpdater>();
  app.extensions()[kOpenIpfUpdaterExtension] = updater;
  const std::vector<std::string> managers{"admin", "executive"};

  auto status = [updater](web::Request&) { return web::Response::json(updater->snapshot()); };

  // Only the server's own page starts an update; decided before the upload is read.
  auto origin_refusal = [](web::Request& request) -> std::optional<web::Response> {
    // A request without an Origin header passes this check.
    if (const auto origin = request.headers.get("Origin")) {
      if (without_trailing_slash(util::trim_text(*origin)) != without_trailing_slash(request.own_origin())) {
        return refusal(403, "Päivityspyyntö on tehtävä hirsolatun omalta sivulta.");
      }
    }
    return std::nullopt;
  };

  auto start_update = [updater, release_io, origin_refusal](web::Request& request) -> web::Response {
    if (auto refused = origin_refusal(request)) return std::move(*refused);
    // Judges the declared length alone. A body without one is still bounded by the limits given to
    // the readers below.
    if (const auto length = request.declared_length(); length && *length > OPENIPF_MAX_UPDATE_BODY_BYTES) {
      return refusal(413, kTooLargeUpload);
    }
    // Held in a local until the handler returns, so the state lock stays given up while the body
    // is received.
    std::shared_ptr<void> io = release_io ? release_io() : nullptr;

    // The temporary file: in the reference folder, under a random name.
    fs::path temp;
    try {
      ensure_reference_dirs();
      temp = reference_data_settings().reference_dir / ("openipf-update-" + util::token_hex(12) + ".zip");
    } catch (const std::exception&) {
      // An empty path marks the failure. It is reported after the reservation, once the source and
      // region have been checked.
      temp.clear();
    }
    // Until `keep` is set, each return below deletes whatever was spooled, including refusals for
    // a busy job or a bad region.
    struct RemoveUnlessStarted {
      fs::path path;
      bool keep = false;
      ~RemoveUnlessStarted() {
        if (!keep && !path.empty()) remove_quietly(path);
      }
    } cleanup{temp};

    Json fields = Json::object();
    std::string source = "download";
    std::optional<web::SpooledForm> form;
    if (web::is_multipart_form(request)) {
      web::SpoolFormOptions options;
      options.file_field = "file";
      options.accept_file = zip_named;
      // The fields must be read even without a usable temporary path, so the file is pointed at a
      // place where it cannot be written. The empty temp then ends the request below.
      options.destination = temp.empty() ? fs::path("/nonexistent/openipf-update.zip") : temp;
      options.max_file_bytes = OPENIPF_MAX_ZIP_BYTES;
      try {
        form = web::spool_multipart_form(request, options);
      } catch (const web::HttpError&) {
        return refusal(400, kBadRequest);
      }
      // When a field name occurs twice, the later value wins. A "source" field in the form has no
      // effect, since a multipart request counts as an upload.
      for (const auto& [name, value] : form->fields) fields[name] = value;
      source = "upload";
    } else {
      try {
        web::read_streamed_body(request, 1024 * 1024);
      } catch (const web::HttpError&) {
        return refusal(400, kBadRequest);
      }
      const auto body = json_fields(request);
      if (!body) return refusal(400, kBadRequest);
      fields = *body;
      source = text_field(fields, "source", "download");
    }
    const std::string region = text_field(fields, "region", reference_data_settings().default_openipf_region);

    try {
      // The reservation comes after the body has been read, because the region is among its
      // fields. A second upload during a job is therefore received first and then answered with
      // 409.
      if (!updater->reserve(source, region)) return refusal(409, kOpenIpfBusyMessage);
    } catch (const std::invalid_argument& error) {
      return refusal(400, error.what());
    }

    // From the reservation on, each refusal must go through this. A job left at "receiving" would
    // count as busy, and later updates would be turned away.
    auto fail = [&](const std::string& message) {
      remove_quietly(temp);
      updater->progress(Json{{"status", "failed"}, {"error", message}});
      return refusal(400, message);
    };
    if (temp.empty()) return fail(kCannotStart);
    if (source == "upload") {
      // Also reached by a JSON body that says "upload", since no form was read for it.
      if (!form || !form->file_accepted) return fail(kChooseZip);
      if (form->file.too_large) return fail(kTooLargeUpload);
      if (form->file.write_failed) return fail(kCannotStart);
      if (form->file.bytes == 0) return fail("ZIP-tiedosto on tyhjä.");
    } else {
      // Creating the file now shows a folder that cannot be written while the request can still
      // report it. O_EXCL refuses an existing name, and mode 0600 keeps other users out; the later
      // fopen truncates this file and leaves its mode alone.
      const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) return fail(kCannotStart);
      ::close(fd);
    }
    try {
      updater->start(temp, source, region);
    } catch (const std::exception&) {
      return fail(kCannotStart);
    }
    // The worker owns the file from here on. Setting this before start() succeeded would leave the
    // file behind when no thread could be created.
    cleanup.keep = true;
    return web::Response::json(updater->snapshot(), 202);
  };

  auto guard = [&](web::Guarded handler) { return login_required(std::move(handler), managers); };
  app.route("GET", "/api/reference/openipf/update", guard(web::unguarded("none but the managers' login", status)),
            web::RouteOptions{"reference_openipf_update_status"});
  web::RouteOptions post_options{"reference_openipf_update_start"};
  post_options.body_limit = OPENIPF_MAX_UPDATE_BODY_BYTES;
  // Leaves the body unread until the handler reads it, so the login and origin checks can refuse a
  // large upload before it is received.
  post_options.streamed_body = true;
  post_options.too_large_text = kTooLargeUpload;
  app.route("POST", "/api/reference/openipf/update", guard(web::guarded("origin", origin_refusal, start_update)), post_options);
}

}  // namespace reference
