// The installation secret, the relay control secret and the pairing hash.
// Every use reads the settings again and looks at the file, so a changed or
// replaced secret takes effect at once in both processes; the file's text is
// read again whenever the file is not, by its inode, size and times, the one
// last read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>

#include "core/devices/tokens/tokens.hpp"
#include "util/crypto.hpp"
#include "util/file_stamp.hpp"
#include "util/settings.hpp"
#include "util/time.hpp"

namespace device_tokens {
namespace {

namespace fs = std::filesystem;

// Same label in the server and the relay; 22 ASCII characters.
constexpr const char* kRelayControlPurpose = "rakto-relay-control-v1";

std::mutex g_data_dir_mutex;
fs::path g_data_dir;

[[noreturn]] void refuse(const char* message) { throw CompanionTokenError(message); }

fs::path absolute_path(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  return ec ? path : absolute.lexically_normal();
}

fs::path file_setting(const char* name, const char* default_name) {
  const std::string configured = util::env_trimmed(name, "");
  if (!configured.empty()) return absolute_path(configured);
  return companion_data_dir() / default_name;
}

enum class ReadResult { ok, missing, failed };

// `info`, when given, receives what the file read was.
ReadResult read_file(const fs::path& file, std::string& content, struct stat* info = nullptr) {
  // The open's own error decides "missing": a second look could find the file
  // another process has just created and call it unreadable.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? ReadResult::missing : ReadResult::failed;
  if (info != nullptr && ::fstat(fd, info) != 0) {
    ::close(fd);
    return ReadResult::failed;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return ReadResult::failed;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  content = std::move(text);
  return ReadResult::ok;
}

bool write_all(int fd, const std::string& data) {
  const char* next = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, next, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    next += n;
    left -= static_cast<std::size_t>(n);
  }
  return ::fsync(fd) == 0;
}

// Creates `file` holding `content`, owner-only, only when it does not exist.
// The content is written to a private temporary file first and then linked
// into place, so that a process that loses the race never reads a file that
// the winner has created but not yet written. Returns false when the file
// exists already; throws on other failures.
bool create_exclusively(const fs::path& file, const std::string& content) {
  const fs::path temp = file.parent_path() / ("." + file.filename().string() + "." + util::token_hex(16) + ".tmp");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) refuse("Companion-salaisuustiedostoa ei voitu luoda.");
  bool written = ::fchmod(fd, 0600) == 0 && write_all(fd, content);
  ::close(fd);
  if (!written) {
    ::unlink(temp.c_str());
    refuse("Companion-salaisuustiedostoa ei voitu kirjoittaa.");
  }
  int linked = ::link(temp.c_str(), file.c_str());
  int link_error = errno;
  ::unlink(temp.c_str());
  if (linked == 0) return true;
  if (link_error == EEXIST) return false;
  // A file system without hard links: exclusive creation of the file itself.
  fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    refuse("Companion-salaisuustiedostoa ei voitu luoda.");
  }
  written = ::fchmod(fd, 0600) == 0 && write_all(fd, content);
  ::close(fd);
  if (!written) {
    std::error_code ec;
    fs::remove(file, ec);
    refuse("Companion-salaisuustiedostoa ei voitu kirjoittaa.");
  }
  return true;
}

}  // namespace

void set_companion_data_dir(fs::path dir) {
  std::lock_guard lock(g_data_dir_mutex);
  g_data_dir = dir.empty() ? fs::path() : absolute_path(dir);
}

fs::path companion_data_dir() {
  {
    std::lock_guard lock(g_data_dir_mutex);
    if (!g_data_dir.empty()) return g_data_dir;
  }
  return util::env_path("RAKTO_DATA_DIR", "data");
}

fs::path companion_secret_file() { return file_setting("RAKTO_COMPANION_SECRET_FILE", COMPANION_SECRET_FILE_NAME); }

fs::path companion_revocation_file() {
  return file_setting("RAKTO_COMPANION_REVOCATION_FILE", COMPANION_REVOCATION_FILE_NAME);
}

namespace {

// The secret last read from a file, and what that file was then.
struct KeptSecret {
  util::FileStamp file;
  std::string secret;
};

std::mutex g_kept_secret_lock;
std::optional<KeptSecret> g_kept_secret;  // guarded by g_kept_secret_lock

std::optional<std::string> kept_secret(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return std::nullopt;
  std::lock_guard lock(g_kept_secret_lock);
  if (!g_kept_secret || !g_kept_secret->file.matches(file.native(), info)) return std::nullopt;
  return g_kept_secret->secret;
}

void keep_secret(const fs::path& file, const struct stat& info, const std::string& secret) {
  std::lock_guard lock(g_kept_secret_lock);
  if (!util::file_settled(info)) {
    g_kept_secret.reset();
    return;
  }
  g_kept_secret = KeptSecret{util::FileStamp::of(file.native(), info), secret};
}

}  // namespace

std::string load_or_create_companion_secret(const fs::path& file) {
  if (auto kept = kept_secret(file)) return *kept;
  std::string content;
  struct stat info {};
  switch (read_file(file, content, &info)) {
    case ReadResult::ok: {
      std::string secret = util::trim_blanks(content);
      if (secret.size() < COMPANION_SECRET_MIN_CHARS) refuse("Companion-salaisuustiedosto on virheellinen.");
      keep_secret(file, info, secret);
      return secret;
    }
    case ReadResult::failed:
      refuse("Companion-salaisuustiedostoa ei voitu lukea.");
    case ReadResult::missing:
      break;
  }
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  const std::string secret = util::token_urlsafe(48);
  if (create_exclusively(file, secret + "\n")) return secret;
  // Another process was first: its file is the secret (a short one is never
  // overwritten).
  if (read_file(file, content) != ReadResult::ok) refuse("Companion-salaisuustiedostoa ei voitu lukea.");
  std::string theirs = util::trim_blanks(content);
  if (theirs.size() < COMPANION_SECRET_MIN_CHARS) refuse("Companion-salaisuustiedosto on virheellinen.");
  return theirs;
}

std::string load_or_create_companion_secret() {
  std::string configured = util::env_text("RAKTO_COMPANION_TOKEN_SECRET", "");
  if (configured.empty()) configured = util::env_text("RAKTO_RELAY_SHARED_SECRET", "");
  configured = util::trim_blanks(configured);
  if (!configured.empty()) return configured;
  return load_or_create_companion_secret(companion_secret_file());
}

std::string relay_control_secret() {
  std::string shared = util::env_trimmed("RAKTO_RELAY_SHARED_SECRET", "");
  if (!shared.empty()) return shared;
  return util::hmac_sha256_hex(load_or_create_companion_secret(), kRelayControlPurpose);
}

std::string pairing_token_hash(std::string_view token) {
  const std::string trimmed = util::trim_blanks(std::string(token));
  if (trimmed.empty()) return "";
  return util::hmac_sha256_hex(load_or_create_companion_secret(), trimmed);
}

}  // namespace device_tokens
