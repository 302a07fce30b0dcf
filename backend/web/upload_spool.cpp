/*
 * Holds upload bodies in memory while they are small and in files of one private folder once they
 * outgrow that. A SpooledBody asks the SpoolFolder for a file at its first overflow, moves its
 * bytes there and stays on that file, which it unlinks when dropped or destroyed. The folder's
 * mutex guards its path and its closed flag, so closing and creating cannot overlap. Appends come
 * from one side at a time; reads use explicit offsets and leave the body unchanged.
 */
#include "web/upload_spool.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "util/crypto.hpp"

namespace web {

namespace fs = std::filesystem;

namespace detail {

// ---------------------------------------------------------------- the folder

namespace {

constexpr std::string_view kSpoolPrefix = "upload-";
constexpr std::string_view kSpoolSuffix = ".spool";

void make_private_folder(const fs::path& path) {
  fs::create_directories(path);
  if (!fs::is_directory(path)) throw std::system_error(ENOTDIR, std::generic_category(), path.string());
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
}

}  // namespace

// The strict comparison asks for at least one character between prefix and suffix, so
// "upload-.spool" does not count.
bool SpoolFolder::is_spool_file_name(std::string_view name) {
  return name.size() > kSpoolPrefix.size() + kSpoolSuffix.size() && name.starts_with(kSpoolPrefix) &&
         name.ends_with(kSpoolSuffix);
}

SpoolFolder::SpoolFolder(fs::path path) : path_(std::move(path)), temporary_(path_.empty()) {
  if (temporary_) return;
  make_private_folder(path_);
  clear();
}

// The plain remove takes only an empty folder, so a temporary one that still holds foreign files
// stays.
SpoolFolder::~SpoolFolder() {
  clear();
  if (temporary_ && !path_.empty()) {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
}

fs::path SpoolFolder::path() const {
  std::lock_guard lock(mutex_);
  return path_;
}

int SpoolFolder::create_file(fs::path& file) const {
  // Made under the lock, so that a file is either made before close() or
  // never: close() finds every file there is.
  std::lock_guard lock(mutex_);
  // Callers learn the reason from errno alone, so it is set here by hand.
  if (closed_) {
    errno = ESHUTDOWN;
    return -1;
  }
  if (path_.empty()) {
    // mkdtemp overwrites the X's in place, hence a mutable string; path_ is set only after it
    // succeeds, so a failure is tried again with the next file.
    std::string pattern = (fs::temp_directory_path() / "rakto-spool-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return -1;
    path_ = pattern;
  }
  file = path_ / (std::string(kSpoolPrefix) + util::token_hex(16) + std::string(kSpoolSuffix));
  // O_EXCL makes an existing name an error instead of opening somebody's file, and O_CLOEXEC keeps
  // the descriptor out of executed programs.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && errno == ENOENT) {
    // The folder was removed while the server ran: made again once.
    try {
      make_private_folder(path_);
    } catch (const std::exception&) {
      errno = ENOENT;
      return -1;
    }
    fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  }
  return fd;
}

void SpoolFolder::close() const {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  // Runs after the lock is released, because clear() takes the same non-recursive mutex through
  // path().
  clear();
}

std::size_t SpoolFolder::clear() const {
  const fs::path folder = path();
  if (folder.empty()) return 0;
  std::size_t removed = 0;
  std::error_code ec;
  // Errors end the walk quietly instead of throwing, which matters because the destructor calls
  // this too.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_spool_file_name(it->path().filename().native())) continue;
    std::error_code gone;
    if (fs::remove(it->path(), gone)) ++removed;
  }
  return removed;
}

}  // namespace detail

// ---------------------------------------------------------------- one body

SpooledBody::SpooledBody(std::shared_ptr<const detail::SpoolFolder> folder, std::size_t memory_bytes,
                         std::unique_ptr<detail::BodyShare> place)
    : folder_(std::move(folder)), memory_bytes_(memory_bytes), place_(std::move(place)) {}

void SpooledBody::complete() {
  if (place_) place_->complete();
}

std::shared_ptr<SpooledBody> SpooledBody::past_limit() {
  std::shared_ptr<SpooledBody> body(new SpooledBody());
  body->past_limit_ = true;
  return body;
}

SpooledBody::~SpooledBody() { remove_file(); }

// Harmless to repeat: the descriptor and the name are reset, so the destructor finds nothing to do
// after drop_past_limit().
void SpooledBody::remove_file() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!file_.empty()) ::unlink(file_.c_str());
  file_.clear();
}

SpooledBody::Append SpooledBody::append(std::string_view bytes) {
  if (bytes.empty() || past_limit_) return Append::kept;
  // Asks for the new total, not just this piece, and does so before any byte is stored.
  if (place_ && !place_->reserve(size_ + bytes.size())) return Append::past_bound;
  if (place_) place_->note_progress(bytes.size());
  // With a bound of 100 and 80 bytes held, 20 more stay in memory and 21 open the file. Once fd_
  // is set, even tiny pieces go to the file, which keeps the body in one place.
  if (fd_ < 0 && memory_.size() + bytes.size() <= memory_bytes_) {
    memory_.append(bytes);
    size_ += bytes.size();
    return Append::kept;
  }
  auto fail = [this] {
    write_error_ = std::strerror(errno);
    return Append::write_failed;
  };
  // write() may take only part of the data, so it loops over the rest and retries when a signal
  // interrupts.
  auto write_all = [this](std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };
  if (fd_ < 0) {
    if (!folder_) {
      errno = ENOENT;
      return fail();
    }
    fd_ = folder_->create_file(file_);
    if (fd_ < 0) {
      // create_file() fills in the name before it opens, so a failure must clear it, or file()
      // would name a file this body does not have.
      file_.clear();
      return fail();
    }
    // The bytes held so far go first, so file offsets equal body offsets, as read_at() expects.
    if (!write_all(memory_)) return fail();
    // Swapping with an empty string gives the buffer back; clear() would keep its capacity.
    std::string().swap(memory_);
  }
  if (!write_all(bytes)) return fail();
  size_ += bytes.size();
  return Append::kept;
}

void SpooledBody::drop_past_limit() {
  past_limit_ = true;
  std::string().swap(memory_);
  remove_file();
  size_ = 0;
  // Destroys this body's share at once instead of with the object; later appends return early on
  // past_limit_ and store nothing.
  place_.reset();
}

std::size_t SpooledBody::read_at(std::uint64_t offset, char* out, std::size_t max) const {
  if (offset >= size_ || max == 0) return 0;
  // Cut to what is left: 100 bytes held, offset 90 and max 64 give 10.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(max, size_ - offset));
  if (fd_ < 0) {
    std::memcpy(out, memory_.data() + offset, n);
    return n;
  }
  std::size_t done = 0;
  while (done < n) {
    // pread leaves the descriptor's own position alone, so several threads can read one body at
    // once.
    const ssize_t got = ::pread(fd_, out + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot read the spooled body");
    }
    // The file is shorter than size_ says, for example cut from outside; throwing keeps the loop
    // from spinning on zero-byte reads.
    if (got == 0) throw std::system_error(EIO, std::generic_category(), "the spooled body ended early");
    done += static_cast<std::size_t>(got);
  }
  return n;
}

}  // namespace web
