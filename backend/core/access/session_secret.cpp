#include "core/access/session_secret.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "core/model/globals.hpp"
#include "util/settings.hpp"

namespace core {
namespace {

namespace fs = std::filesystem;

std::string base64url_nopad(const unsigned char* data, std::size_t size) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((size * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size - i == 1) {
    unsigned v = data[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (size - i == 2) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

void fill_random(unsigned char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::getrandom(buffer + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    done += static_cast<std::size_t>(n);
  }
}

enum class ReadResult { kOk, kMissing, kFailed };

ReadResult read_key_file(const fs::path& file, std::string& out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::error_code ec;
    bool present = fs::exists(file, ec);
    if (!present && !ec) return ReadResult::kMissing;
    // Another start may have linked the file in between our open and the
    // check: read it once more before calling it unreadable.
    if (!present || !fs::is_regular_file(file, ec)) return ReadResult::kFailed;
    in.clear();
    in.open(file, std::ios::binary);
    if (!in) return ReadResult::kFailed;
  }
  try {
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return ReadResult::kFailed;
    out = util::trim_blanks(content);
  } catch (const std::exception&) {
    return ReadResult::kFailed;  // a folder, or a read error
  }
  return ReadResult::kOk;
}

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

enum class CreateResult { kCreated, kExists, kFailed };

// Creates `file` holding `content`, owner-only, never replacing a file that
// exists. The content is written to a private temporary file first and linked
// into place, so another process never sees the key file empty or half written.
CreateResult create_exclusively(const fs::path& file, const std::string& content) {
  unsigned char suffix_bytes[6];
  fill_random(suffix_bytes, sizeof suffix_bytes);
  fs::path temp = file;
  temp += ".tmp-" + std::to_string(::getpid()) + "-" + base64url_nopad(suffix_bytes, sizeof suffix_bytes);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return CreateResult::kFailed;
  bool written = write_all(fd, content) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written) {
    ::unlink(temp.c_str());
    return CreateResult::kFailed;
  }
  int rc = ::link(temp.c_str(), file.c_str());
  int link_errno = errno;
  ::unlink(temp.c_str());
  if (rc == 0) return CreateResult::kCreated;
  if (link_errno == EEXIST) return CreateResult::kExists;
  if (link_errno != EPERM && link_errno != EOPNOTSUPP && link_errno != EXDEV) return CreateResult::kFailed;

  // A file system without hard links: plain exclusive creation.
  fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST ? CreateResult::kExists : CreateResult::kFailed;
  written = write_all(fd, content) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written) {
    // Our own half-written file: remove it so that the next start tries again.
    ::unlink(file.c_str());
    return CreateResult::kFailed;
  }
  return CreateResult::kCreated;
}

}  // namespace

std::string generate_session_secret() {
  std::array<unsigned char, 48> bytes{};
  fill_random(bytes.data(), bytes.size());
  return base64url_nopad(bytes.data(), bytes.size());
}

std::string load_or_create_session_secret() {
  return load_or_create_session_secret(util::env_trimmed("RAKTO_SECRET_KEY"), paths().SECRET_KEY_FILE);
}

std::string load_or_create_session_secret(const std::string& configured_key, const fs::path& key_file) {
  std::string configured = util::trim_blanks(configured_key);
  if (!configured.empty()) return configured;

  std::string content;
  ReadResult read = key_file.empty() ? ReadResult::kFailed : read_key_file(key_file, content);
  if (read == ReadResult::kOk && !content.empty()) return content;

  if (read == ReadResult::kMissing) {
    std::string key = generate_session_secret();
    std::error_code ec;
    fs::create_directories(key_file.parent_path(), ec);
    if (!ec) {
      switch (create_exclusively(key_file, key + "\n")) {
        case CreateResult::kCreated:
          return key;
        case CreateResult::kExists:
          // Another process created it between our read and our creation.
          if (read_key_file(key_file, content) == ReadResult::kOk && !content.empty()) return content;
          break;
        case CreateResult::kFailed:
          break;
      }
    }
  }
  // Unreadable file, uncreatable folder or file, or an empty key file (left
  // as it is): a key for this run only.
  return generate_session_secret();
}

}  // namespace core
