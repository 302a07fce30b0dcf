// The server's spool of upload bodies (routes with RouteOptions::streamed_body):
// the I/O side reads each such body whole before a worker takes its request,
// in memory up to a small size and then into a file of the server's spool
// folder; the handler reads it there (web/body_spool.hpp). Uploads in flight
// are bounded (web/body_budget.hpp) per socket peer address, per sender and
// in all, in count and spool bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "web/body_budget.hpp"

namespace web {

namespace detail {

// The server's spool folder: owner-only, its files named by the server so
// that a start can clear what an earlier run left.
class SpoolFolder {
 public:
  // Makes `path` (owner-only) and removes the spool files in it; an empty
  // path stands for a private folder under the system's temporary folder,
  // made when the first file needs it and removed with the object. Throws
  // std::system_error when `path` cannot be made.
  explicit SpoolFolder(std::filesystem::path path);
  ~SpoolFolder();
  SpoolFolder(const SpoolFolder&) = delete;
  SpoolFolder& operator=(const SpoolFolder&) = delete;

  // Empty while a temporary folder has not been needed yet.
  std::filesystem::path path() const;
  // Opens a new spool file (created, never replaced, mode 0600) and names
  // it in `file`; -1 with errno set when it cannot (or once closed).
  int create_file(std::filesystem::path& file) const;
  // Removes the spool files in the folder; the number removed.
  std::size_t clear() const;
  // The process is ending: no file is made from now on, and those there
  // are removed (an upload still arriving keeps its open file, unnamed).
  void close() const;

  static bool is_spool_file_name(std::string_view name);

 private:
  mutable std::mutex mutex_;
  mutable std::filesystem::path path_;  // guarded by mutex_ while temporary_ and empty
  mutable bool closed_ = false;         // guarded by mutex_
  const bool temporary_;
};

}  // namespace detail

// One upload body as the server received it. The I/O side appends to it one
// piece at a time; once it is handed over with its request it no longer
// changes and any thread may read it. Its file goes with the object.
class SpooledBody {
 public:
  // A body kept in memory up to `memory_bytes`, then in a file of `folder`;
  // `place` is its share of the uploads in flight.
  SpooledBody(std::shared_ptr<const detail::SpoolFolder> folder, std::size_t memory_bytes,
              std::unique_ptr<detail::BodyShare> place);
  // A body past its route's limit, of which nothing is kept.
  static std::shared_ptr<SpooledBody> past_limit();
  ~SpooledBody();
  SpooledBody(const SpooledBody&) = delete;
  SpooledBody& operator=(const SpooledBody&) = delete;

  enum class Append {
    kept,
    past_bound,    // the uploads in flight hold every spool byte they may
    write_failed,  // the spool file could not be made or written (write_error says why)
  };
  Append append(std::string_view bytes);
  // The body went past its route's limit: what was kept is dropped, the
  // file removed and its bytes given back.
  void drop_past_limit();
  const std::string& write_error() const { return write_error_; }
  // The body is whole and handed to its handler: its place and bytes stay
  // counted, and never make way for another upload (BodyShare::complete).
  void complete();

  bool is_past_limit() const { return past_limit_; }
  std::uint64_t size() const { return size_; }
  // Up to `max` bytes from `offset`; 0 at the end. Throws std::system_error
  // when the file cannot be read.
  std::size_t read_at(std::uint64_t offset, char* out, std::size_t max) const;
  // The spool file holding the body; empty while it is held in memory.
  const std::filesystem::path& file() const { return file_; }

 private:
  SpooledBody() = default;
  void remove_file();

  std::shared_ptr<const detail::SpoolFolder> folder_;
  std::size_t memory_bytes_ = 0;
  std::unique_ptr<detail::BodyShare> place_;
  std::string memory_;
  std::filesystem::path file_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  bool past_limit_ = false;
  std::string write_error_;
};

}  // namespace web
