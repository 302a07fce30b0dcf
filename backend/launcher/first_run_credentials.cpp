/*
 * Reads a small JSON file of login credentials, or makes it on first use.
 * ensure_first_run_credentials decides which: an existing file goes through read_credentials,
 * which checks it; otherwise a fresh password is written to a temporary file, flushed, and linked
 * to the final name. The file itself is the only state shared between starts, so its link step
 * settles which of two concurrent starts supplies the password. Failures to read, create or write
 * it surface as util::StartupError.
 */
#include "launcher/first_run_credentials.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "util/crypto.hpp"
#include "util/json.hpp"
#include "util/settings.hpp"
#include "util/time.hpp"

namespace launcher {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Going below 12 bytes (16 characters) would create files that read_credentials refuses on the
// next start.
constexpr std::size_t kPasswordBytes = 24;             // 32 characters of URL-safe Base64
constexpr std::size_t kMinimumPasswordLength = 16;     // what the secure first run accepts
constexpr std::uintmax_t kMaximumFileBytes = 64 * 1024;  // a hand-edited file, never more

// Now in local time with its UTC offset, whole seconds: "2026-12-15T15:04:05+02:00".
std::string local_iso_timestamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(util::clock().now());
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  long offset = local.tm_gmtoff;
  const char sign = offset < 0 ? '-' : '+';
  // Made positive so that the remainder prints no second minus: -12600 gives '-', 3 and 30, thus
  // "-03:30".
  if (offset < 0) offset = -offset;
  char zone[24];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, offset / 3600, (offset % 3600) / 60);
  return std::string(stamp) + zone;
}

// A missing key and a value of another type both come back empty, so the caller needs one check
// for both.
std::string text_field(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

FirstRunCredentials read_credentials(const fs::path& file) {
  const std::string unusable = "Ensikäynnistyksen tunnustiedosto on viallinen: " + file.string();
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  // Checked before reading, so an oversized file is never loaded into memory.
  if (ec || size > kMaximumFileBytes) throw util::StartupError(unusable);
  std::ifstream in(file, std::ios::binary);
  if (!in) throw util::StartupError("Ensikäynnistyksen tunnustiedostoa ei voi lukea: " + file.string());
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Json parsed;
  try {
    parsed = util::parse_json_text(text);
  } catch (const std::exception&) {
    throw util::StartupError(unusable);
  }
  if (!parsed.is_object()) throw util::StartupError(unusable);
  FirstRunCredentials credentials;
  credentials.file = file;
  credentials.username = text_field(parsed, "username");
  credentials.password = text_field(parsed, "password");
  credentials.created_at = text_field(parsed, "created_at");
  // The length is counted in bytes. An empty created_at passes, as nothing here depends on it.
  if (credentials.username.empty() || credentials.password.size() < kMinimumPasswordLength) {
    throw util::StartupError(unusable);
  }
  return credentials;
}

// On failure this closes fd and removes the temporary file before throwing; on success fd stays
// open for the caller to flush and close.
void write_all(int fd, const std::string& content, const fs::path& temp) {
  std::size_t done = 0;
  while (done < content.size()) {
    // A write may be partial: if 50 of 120 bytes go out, the next round sends 70 from offset 50.
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close and unlink may overwrite errno.
      const int error = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      throw util::StartupError("Ensikäynnistyksen tunnustiedostoa ei voi kirjoittaa: " + std::string(std::strerror(error)));
    }
    done += static_cast<std::size_t>(n);
  }
}

// Flushes the directory entry, so that the new name survives a power loss. Best effort: failures
// are ignored, since the file is already in place.
void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

fs::path first_run_credentials_path(const fs::path& data_dir) {
  fs::path folder = fs::absolute(data_dir).lexically_normal();
  // "/srv/data/" has an empty filename, so one parent_path gives "/srv/data" and the next "/srv";
  // without this step the file would land inside the data folder.
  if (folder.filename().empty()) folder = folder.parent_path();  // "…/data/"
  return folder.parent_path() / std::string(FIRST_RUN_CREDENTIALS_FILENAME);
}

std::string new_first_run_password() { return util::token_urlsafe(kPasswordBytes); }

FirstRunCredentials ensure_first_run_credentials(const fs::path& file) {
  std::error_code ec;
  if (fs::exists(file, ec)) return read_credentials(file);

  const fs::path folder = file.parent_path();
  // The error is not checked here: if the folder is missing, the open below fails and reports it.
  fs::create_directories(folder, ec);
  FirstRunCredentials credentials;
  credentials.file = file;
  credentials.username = "admin";
  credentials.password = new_first_run_password();
  credentials.created_at = local_iso_timestamp();
  const Json content{{"username", credentials.username},
                     {"password", credentials.password},
                     {"created_at", credentials.created_at}};

  // Whole under a private temporary name, then linked into place: the link
  // fails when the file exists, so the first of two starts wins and a crash
  // never leaves a half-written file under the real name.
  const fs::path temp = folder / ("." + file.filename().string() + "." + util::token_hex(8) + ".tmp");
  // The mode is set at creation, so the password is never readable by others, and the link keeps
  // it because both names share one inode.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    throw util::StartupError("Ensikäynnistyksen tunnustiedostoa ei voi luoda: " + file.string() + " (" +
                             std::strerror(errno) + ")");
  }
  write_all(fd, content.dump(2) + "\n", temp);
  // Flushed before linking, so the final name cannot appear on disk ahead of its content.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(temp.c_str());
    throw util::StartupError("Ensikäynnistyksen tunnustiedostoa ei voi kirjoittaa: " + file.string());
  }
  const int linked = ::link(temp.c_str(), file.c_str());
  const int link_error = errno;
  ::unlink(temp.c_str());
  if (linked != 0) {
    // This start's own password is dropped for the winner's, and created stays false.
    if (link_error == EEXIST) return read_credentials(file);  // another start made it meanwhile
    throw util::StartupError("Ensikäynnistyksen tunnustiedostoa ei voi luoda: " + file.string() + " (" +
                             std::strerror(link_error) + ")");
  }
  sync_folder(folder);
  credentials.created = true;
  return credentials;
}

}  // namespace launcher
