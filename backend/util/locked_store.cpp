#include "util/locked_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "util/crypto.hpp"

namespace util {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail_io(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// Closes a descriptor on every way out.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

LockedDocumentStore::LockedDocumentStore(fs::path folder, const std::string& file_name, const std::string& lock_name)
    : directory(fs::absolute(folder)), path(directory / file_name), lock_path(directory / lock_name) {}

void LockedDocumentStore::raise_busy() const { throw StoreBusyError(); }

void LockedDocumentStore::_locked(const std::function<void()>& work) {
  fs::create_directories(directory);
  std::unique_lock guard(lock_, std::defer_lock);
  if (!guard.try_lock_for(lock_wait)) raise_busy();
  Descriptor lock_file;
  lock_file.fd = ::open(lock_path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (lock_file.fd < 0) fail_io("open " + lock_path.string());
  if (::lseek(lock_file.fd, 0, SEEK_END) == 0) {
    const char zero = '\0';
    if (::write(lock_file.fd, &zero, 1) != 1) fail_io("write " + lock_path.string());
  }
  const auto deadline = std::chrono::steady_clock::now() + lock_wait;
  while (::flock(lock_file.fd, LOCK_EX | LOCK_NB) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) raise_busy();
    std::this_thread::sleep_for(lock_retry);  // the other holder may be another process: poll
  }
  struct Unlock {
    int fd;
    ~Unlock() { ::flock(fd, LOCK_UN); }
  } unlock{lock_file.fd};
  work();
}

std::optional<std::string> LockedDocumentStore::read_bytes(std::size_t limit) const {
  Descriptor file;
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    fail_io("open " + path.string());
  }
  std::string bytes;
  char buffer[65536];
  while (bytes.size() <= limit) {
    const ssize_t got = ::read(file.fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      fail_io("read " + path.string());
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

void LockedDocumentStore::write_bytes(const std::string& bytes) const {
  const fs::path temp = directory / (".workspace-" + token_hex(16) + ".tmp");
  struct RemoveTemp {
    const fs::path& file;
    ~RemoveTemp() {
      std::error_code ignored;
      fs::remove(file, ignored);
    }
  } cleanup{temp};
  {
    Descriptor out;
    out.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out.fd < 0) fail_io("create " + temp.string());
    std::size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t put = ::write(out.fd, bytes.data() + written, bytes.size() - written);
      if (put < 0) {
        if (errno == EINTR) continue;
        fail_io("write " + temp.string());
      }
      written += static_cast<std::size_t>(put);
    }
    if (::fsync(out.fd) != 0) fail_io("fsync " + temp.string());
    const int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0) fail_io("close " + temp.string());
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) fail_io("rename " + path.string());
  Descriptor folder;
  folder.fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder.fd >= 0) ::fsync(folder.fd);
}

}  // namespace util
