/*
 * Turns a request body, spooled or in memory, into one of three things: a string in request.body,
 * a new file, or the fields and files of a multipart form. The three entry points share a reader
 * that starts at offset zero and hands out pieces until it returns 0, which is taken as the end.
 * File output goes through a sink that records a failed write in a SpoolResult instead of
 * throwing, whereas malformed or oversized input throws HttpError. The form parser is fed those
 * pieces in order and needs a closing finish() to tell a complete form from a truncated one.
 */
#include "web/body_spool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "web/errors.hpp"
#include "web/http_internal.hpp"
#include "web/upload_spool.hpp"

namespace web {

namespace {

// The body in pieces, from its spool (an upload) or from memory. A body that
// went past its route's limit has nothing to read: 413.
class BodyReader {
 public:
  // Keeps a reference, so the request must outlive the reader. As the limit is checked here, a
  // caller that builds its reader first has made no file when the 413 is thrown.
  explicit BodyReader(const Request& request) : request_(request) {
    if (request_.spooled_body && request_.spooled_body->is_past_limit()) throw HttpError(413, "request body too large");
  }
  // Copies at most max bytes from the current offset and moves the offset on by what it got. The
  // memory branch never goes beyond the body's size, so the subtraction cannot wrap and a finished
  // body gives 0.
  std::size_t next(char* out, std::size_t max) {
    std::size_t n = 0;
    if (request_.spooled_body) {
      try {
        n = request_.spooled_body->read_at(offset_, out, max);
      } catch (const std::system_error&) {
        throw HttpError(400, "the request body could not be read");
      }
    } else {
      n = std::min(max, request_.body.size() - static_cast<std::size_t>(offset_));
      std::memcpy(out, request_.body.data() + offset_, n);
    }
    offset_ += n;
    return n;
  }
  std::uint64_t size() const { return request_.spooled_body ? request_.spooled_body->size() : request_.body.size(); }

 private:
  const Request& request_;
  std::uint64_t offset_ = 0;
};

std::mutex& spool_seam_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Hands out a reference to the shared function, so callers hold spool_seam_mutex() while they
// touch it.
std::function<void(const std::filesystem::path&)>& spool_write_seam() {
  static std::function<void(const std::filesystem::path&)> seam;
  return seam;
}

// A std::system_error of the test seam, as the error of the write it stands for.
bool seam_refuses_write(const std::filesystem::path& path, int& error) {
  // The seam is copied under the lock and run outside it: the mutex is not recursive, so a seam
  // that calls set_spool_write_seam itself would otherwise deadlock.
  std::function<void(const std::filesystem::path&)> seam;
  {
    std::lock_guard lock(spool_seam_mutex());
    seam = spool_write_seam();
  }
  if (!seam) return false;
  try {
    seam(path);
  } catch (const std::system_error& refused) {
    error = refused.code().value();
    return true;
  }
  return false;
}

// A new file written in pieces; a failure is remembered, never thrown, so
// that the body is still read to its end.
class FileSink {
 public:
  // Opens nothing yet. The result is held by reference and must outlive the sink, because the
  // destructor may still record a failed close in it.
  FileSink(std::filesystem::path path, std::uint64_t max_bytes, SpoolResult& result)
      : path_(std::move(path)), max_bytes_(max_bytes), result_(result) {}
  ~FileSink() { close(); }

  void write(std::string_view piece) {
    if (piece.empty() || result_.write_failed) return;
    if (result_.too_large) return;
    // A piece that would pass the cap is refused whole, not cut. With a cap of 300 KiB and pieces
    // of 256 KiB, the first is written, the second would make 512 KiB, and the file stays at 256
    // KiB with too_large set.
    if (result_.bytes + piece.size() > max_bytes_) {
      result_.too_large = true;
      return;
    }
    if (int error = 0; seam_refuses_write(path_, error)) {
      // fail() takes its text from errno, so the seam's error is put there first.
      errno = error;
      return fail();
    }
    if (fd_ < 0) {
      // Opened at the first piece with content, so an empty body creates no file here. O_EXCL
      // makes an existing destination fail with EEXIST instead of being overwritten.
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd_ < 0) return fail();
    }
    // write() may take fewer bytes than asked, so the loop goes on with the rest. The count grows
    // by what was really written, which keeps bytes right when a later write fails.
    while (!piece.empty()) {
      const ssize_t n = ::write(fd_, piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail();
      }
      piece.remove_prefix(static_cast<std::size_t>(n));
      result_.bytes += static_cast<std::uint64_t>(n);
    }
  }

  void close() {
    if (fd_ >= 0) {
      // Some file systems report a failed write only at close, so that counts as a write failure
      // too, unless an earlier one already set the error text. Setting fd_ to -1 afterwards lets
      // the destructor call close() again without harm.
      if (::close(fd_) != 0 && !result_.write_failed) fail();
      fd_ = -1;
    }
  }

 private:
  // Must run straight after the call that failed, before anything else can change errno.
  void fail() {
    result_.write_failed = true;
    result_.write_error = std::strerror(errno);
  }

  std::filesystem::path path_;
  std::uint64_t max_bytes_;
  SpoolResult& result_;
  int fd_ = -1;
};

}  // namespace

// An ordinary body is already in request.body and is just measured. A spooled one is gathered in a
// local string and moved in at the end, so a throw on the way leaves request.body as it was.
void read_streamed_body(Request& request, std::size_t max_bytes) {
  if (!request.spooled_body) {
    if (request.body.size() > max_bytes) throw HttpError(413);
    return;
  }
  BodyReader reader(request);
  // Checked before the string is allocated, so memory use stays within max_bytes.
  if (reader.size() > max_bytes) throw HttpError(413);
  std::string body(static_cast<std::size_t>(reader.size()), '\0');
  for (std::size_t at = 0; at < body.size();) {
    const std::size_t n = reader.next(body.data() + at, body.size() - at);
    // The spool ended before its stated size. Without this check the loop would spin forever, as
    // `at` would no longer move.
    if (n == 0) throw HttpError(400, "the request body could not be read");
    at += n;
  }
  request.body = std::move(body);
}

namespace {

// The spool file itself becomes `destination` (a second name of the same
// file, owner-only as the spool is): nothing is copied. False when the two
// folders are not on one file system (or the link is refused otherwise); the
// caller then copies. A `destination` that exists is never replaced.
bool link_spool_file(const Request& request, const std::filesystem::path& destination, SpoolResult& result) {
  // True means the outcome is settled, linked or failed, and the caller must not copy; false means
  // nothing was done and copying may still work.
  const auto& spooled = request.spooled_body;
  if (!spooled || spooled->file().empty()) return false;
  if (int error = 0; seam_refuses_write(destination, error)) {
    result.write_failed = true;
    result.write_error = std::strerror(error);
    return true;
  }
  if (::link(spooled->file().c_str(), destination.c_str()) != 0) {
    // An existing destination is final, since copying would meet the same file. Other errors, such
    // as EXDEV for two file systems, fall back to the copy.
    if (errno != EEXIST) return false;
    result.write_failed = true;
    result.write_error = std::strerror(errno);
    return true;
  }
  result.bytes = spooled->size();
  return true;
}

}  // namespace

SpoolResult spool_body_to_file(Request& request, const std::filesystem::path& destination, std::uint64_t max_bytes) {
  SpoolResult result;
  BodyReader reader(request);
  // A link takes the body whole, so it is tried just for one within the cap. A longer body goes
  // through the sink, which stops at the cap and sets too_large.
  if (reader.size() <= max_bytes && link_spool_file(request, destination, result)) return result;
  {
    // The inner block ends the sink's life before the return, so an error found while closing
    // still reaches the result.
    FileSink sink(destination, max_bytes, result);
    std::vector<char> piece(kSpoolPieceBytes);
    for (;;) {
      const std::size_t n = reader.next(piece.data(), piece.size());
      if (n == 0) break;
      sink.write(std::string_view(piece.data(), n));
      if (result.too_large) break;
    }
  }
  return result;
}

bool is_multipart_form(const Request& request) {
  const auto type = request.headers.get("Content-Type");
  return type && detail::istarts_with(detail::trim(*type), "multipart/form-data");
}

namespace {

// The parts of a multipart body as its bytes arrive.
class MultipartStream {
 public:
  // The options and the form are kept by reference and must outlive the parser.
  MultipartStream(std::string boundary, const SpoolFormOptions& options, SpooledForm& form)
      : delimiter_("\r\n--" + boundary), options_(options), form_(form) {
    buffer_ = "\r\n";  // the first delimiter has no line break before it
  }

  void feed(std::string_view bytes) {
    buffer_.append(bytes);
    process();
  }

  // The done state is reached just by the closing delimiter with its two dashes, so a body cut off
  // earlier is refused here.
  void finish() {
    if (state_ != State::done) throw HttpError(400, "multipart body ended early");
  }

 private:
  enum class State { preamble, after_delimiter, headers, body, done };

  // Runs the state machine over the buffer until it needs more bytes or the form is done. Whatever
  // is left waits in buffer_ for the next feed(), so a piece may end anywhere, even inside a
  // delimiter or a header.
  void process() {
    for (;;) {
      switch (state_) {
        case State::preamble:
        case State::body: {
          const std::size_t at = buffer_.find(delimiter_, scan_from_);
          if (at == std::string::npos) {
            // Everything but a possible start of the delimiter is part content.
            const std::size_t keep = std::min(buffer_.size(), delimiter_.size() - 1);
            // For the boundary B the delimiter has 5 bytes, so up to 4 are held back. A buffer of
            // "abc\r\n-" passes on "ab" and keeps "c\r\n-"; when "-B" follows, the delimiter is
            // found at 1 and "c" is the last content.
            const std::size_t take = buffer_.size() - keep;
            if (state_ == State::body) content(std::string_view(buffer_).substr(0, take));
            buffer_.erase(0, take);
            scan_from_ = 0;
            return;
          }
          if (state_ == State::body) {
            content(std::string_view(buffer_).substr(0, at));
            end_part();
          }
          buffer_.erase(0, at + delimiter_.size());
          scan_from_ = 0;
          state_ = State::after_delimiter;
          break;
        }
        case State::after_delimiter: {
          if (buffer_.size() < 2) return;
          if (buffer_.compare(0, 2, "--") == 0) {
            state_ = State::done;
            buffer_.clear();
            return;
          }
          const std::size_t eol = buffer_.find("\r\n");
          if (eol == std::string::npos) {
            // Bounds how much is buffered while waiting for a line end that may not come.
            if (buffer_.size() > 256) throw HttpError(400, "malformed multipart delimiter");
            return;
          }
          // Only transport padding may stand between the delimiter and its line end.
          if (buffer_.find_first_not_of(" \t") < eol) throw HttpError(400, "malformed multipart delimiter");
          buffer_.erase(0, eol + 2);
          // The closing delimiter was handled above and is not counted: with max_parts at 100, the
          // 101st part is refused.
          if (++parts_ > options_.max_parts) throw HttpError(413, "too many parts");
          state_ = State::headers;
          break;
        }
        case State::headers: {
          // A part without headers has its empty line at once.
          if (buffer_.size() < 2) return;
          if (buffer_.compare(0, 2, "\r\n") == 0) {
            begin_part({});
            buffer_.erase(0, 2);
            scan_from_ = 0;
            state_ = State::body;
            break;
          }
          const std::size_t end = buffer_.find("\r\n\r\n");
          if (end == std::string::npos) {
            if (buffer_.size() > 16 * 1024) throw HttpError(413, "part header too large");
            return;
          }
          // The view points into buffer_, so the headers are parsed before the erase. It takes in
          // the last header's line break: for "A: b\r\n\r\n", end is 4, 6 bytes are parsed and 8
          // erased.
          begin_part(std::string_view(buffer_).substr(0, end + 2));
          buffer_.erase(0, end + 4);
          scan_from_ = 0;
          state_ = State::body;
          break;
        }
        case State::done:
          buffer_.clear();  // the epilogue is ignored
          return;
      }
    }
  }

  // Resets the state of the previous part, reads the two headers it needs and decides where the
  // content goes: to the file, to memory, to a field or nowhere.
  void begin_part(std::string_view headers) {
    name_.reset();
    filename_.reset();
    value_.clear();
    to_file_ = false;
    to_memory_ = false;
    std::string content_type;
    while (!headers.empty()) {
      const std::size_t eol = headers.find("\r\n");
      std::string_view line = headers.substr(0, eol);
      headers.remove_prefix(eol == std::string_view::npos ? headers.size() : eol + 2);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      if (detail::iequals(detail::trim(line.substr(0, colon)), "Content-Type")) {
        content_type = std::string(detail::trim(line.substr(colon + 1)));
        continue;
      }
      if (!detail::iequals(detail::trim(line.substr(0, colon)), "Content-Disposition")) continue;
      const std::string_view value = line.substr(colon + 1);
      name_ = detail::header_param(value, "name");
      filename_ = detail::header_param(value, "filename");
    }
    if (!name_) throw HttpError(400, "multipart part without a name");
    // The first part with this name and a file name claims the file field, even when its file is
    // then refused. A later one of the same name does not replace it.
    if (filename_ && *name_ == options_.file_field && !form_.file_present) {
      form_.file_present = true;
      form_.filename = *filename_;
      form_.file_content_type = content_type;
      if (!filename_->empty() && options_.accept_file && options_.accept_file(*filename_)) {
        form_.file_accepted = true;
        sink_.emplace(options_.destination, options_.max_file_bytes, form_.file);
        to_file_ = true;
      }
    } else if (filename_ && !options_.memory_file_field.empty() && *name_ == options_.memory_file_field &&
               !form_.memory_file_present) {
      form_.memory_file_present = true;
      to_memory_ = true;
    }
  }

  void content(std::string_view bytes) {
    if (bytes.empty()) return;
    if (to_file_) {
      sink_->write(bytes);
      return;
    }
    if (to_memory_) {
      // The inner min keeps the subtraction from wrapping. With a maximum of 10 and 8 bytes held,
      // a piece of 5 adds 2 and the rest is dropped.
      const std::size_t room = options_.max_memory_file_bytes - std::min(options_.max_memory_file_bytes, form_.memory_file.size());
      form_.memory_file.append(bytes.substr(0, std::min(room, bytes.size())));
      return;
    }
    if (filename_) return;  // another file: read and dropped
    // Content arrives in pieces, so the bound is checked against what the field already holds plus
    // the new piece.
    if (value_.size() + bytes.size() > options_.max_field_bytes) throw HttpError(413, "form field too large");
    value_.append(bytes);
  }

  void end_part() {
    if (to_file_) {
      sink_->close();
      to_file_ = false;
    } else if (to_memory_) {
      to_memory_ = false;
    } else if (name_ && !filename_) {
      // emplace leaves an existing entry alone, so the first value of a repeated name stays. A
      // part without a file name lands here even if it bears the file field's name.
      form_.fields.emplace(*name_, std::move(value_));
    }
    value_.clear();
  }

  std::string delimiter_;
  const SpoolFormOptions& options_;
  SpooledForm& form_;
  std::string buffer_;
  std::size_t scan_from_ = 0;
  State state_ = State::preamble;
  std::size_t parts_ = 0;
  std::optional<std::string> name_;
  std::optional<std::string> filename_;
  std::string value_;
  bool to_file_ = false;
  bool to_memory_ = false;
  std::optional<FileSink> sink_;
};

}  // namespace

SpooledForm spool_multipart_form(Request& request, const SpoolFormOptions& options) {
  const auto type = request.headers.get("Content-Type");
  // The test of type also guards the dereference in the boundary lookup that follows.
  if (!type || !is_multipart_form(request)) throw HttpError(400, "not a multipart form");
  const auto boundary = detail::header_param(*type, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > 200) throw HttpError(400, "multipart form without a boundary");
  SpooledForm form;
  BodyReader reader(request);
  {
    MultipartStream parts(*boundary, options, form);
    std::vector<char> piece(kSpoolPieceBytes);
    for (;;) {
      const std::size_t n = reader.next(piece.data(), piece.size());
      if (n == 0) break;
      parts.feed(std::string_view(piece.data(), n));
    }
    parts.finish();
  }
  return form;
}

// Takes the lock under which writers copy the seam. A write that has already made its copy still
// runs the previous function.
void set_spool_write_seam(std::function<void(const std::filesystem::path&)> before_write) {
  std::lock_guard lock(spool_seam_mutex());
  spool_write_seam() = std::move(before_write);
}

}  // namespace web
