// Writes a connection's answers: one held in memory (sent from the worker
// that made it when the socket takes it at once, else asynchronously) or a
// file, its head and then its chunks. The session owns the connection: it
// arms the write deadline (arm_write_deadline) and goes on once an answer is
// out (after_write, with the error that ended the write if one did). The
// writer keeps the answer's bytes, and the file, until then.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "web/http.hpp"
#include "web/http_internal.hpp"
#include "web/server_answer.hpp"

namespace web::detail {

template <class Session, class Stream>
class AnswerWriter {
 public:
  AnswerWriter(Session& session, Stream& stream) : session_(session), stream_(stream) {}
  ~AnswerWriter() { close_file(); }
  AnswerWriter(const AnswerWriter&) = delete;
  AnswerWriter& operator=(const AnswerWriter&) = delete;

  // On the worker thread that ran the App, for an answer held in memory on a
  // plain connection: it usually fits the socket's buffer, and is sent from
  // here, which saves a round trip through the I/O threads; what is left is
  // written from the I/O side. Nothing else touches the connection
  // meanwhile: no read or write is pending while a request is handled.
  void send_from_worker(Response response, bool head_only, AnswerBytes::Framing framing) {
    answer_.set(response, head_only, framing);
    const std::size_t sent = send_now();
    if (sent == answer_.size()) return session_.after_write({});
    auto self = session_.shared_from_this();
    if (sent == kSendFailed) {
      return boost::asio::post(stream_.get_executor(),
                               [self] { self->after_write(boost::asio::error::broken_pipe); });
    }
    boost::asio::post(stream_.get_executor(), [self, sent] { self->writer_.write_prepared(sent); });
  }

  // On the I/O side: the answer, or the file it names, for `request` (null
  // when the request was never built; a file is then not served).
  void write(const Request* request, Response response, bool head_only, AnswerBytes::Framing framing) {
    if (request && !response.file_path.empty()) return write_file(*request, std::move(response), head_only, framing);
    answer_.set(response, head_only, framing);
    write_prepared(0);
  }

  // Lets go of the last answer's bytes.
  void clear() { answer_.clear(); }

 private:
  friend Session;
  static constexpr std::size_t kSendFailed = static_cast<std::size_t>(-1);
  static constexpr std::size_t kFileChunkBytes = 64 * 1024;

  // One non-blocking send of what is prepared; the bytes sent, or kSendFailed.
  std::size_t send_now() {
    iovec parts[2];
    parts[0].iov_base = const_cast<char*>(answer_.head().data());
    parts[0].iov_len = answer_.head().size();
    parts[1].iov_base = const_cast<char*>(answer_.body().data());
    parts[1].iov_len = answer_.body().size();
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = answer_.body().empty() ? 1 : 2;
    ssize_t n = ::sendmsg(boost::beast::get_lowest_layer(stream_).socket().native_handle(), &message,
                          MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    return kSendFailed;
  }

  // Writes the prepared answer from byte `offset` on. The parts go as a
  // vector holding only what is left, not as a two-element array: Asio
  // passes such an array on whole, its first element emptied once the head
  // is out, and the TLS stream then writes nothing of it (the head alone
  // fits its coalescing limit, the body does not), and a write of 0 bytes
  // ends the whole async_write as if done: the client got the head only.
  void write_prepared(std::size_t offset) {
    std::vector<boost::asio::const_buffer> buffers;
    buffers.reserve(2);
    const std::string_view head = answer_.head();
    const std::string_view body = answer_.body();
    if (offset < head.size()) {
      buffers.push_back(boost::asio::buffer(head.data(), head.size()) + offset);
      offset = 0;
    } else {
      offset -= head.size();
    }
    if (offset < body.size()) buffers.push_back(boost::asio::buffer(body.data(), body.size()) + offset);
    session_.arm_write_deadline();
    boost::asio::async_write(stream_, buffers, [self = session_.shared_from_this()](boost::beast::error_code ec, std::size_t) {
      self->after_write(ec);
    });
  }

  void write_file(const Request& request, Response response, bool head_only, AnswerBytes::Framing framing) {
    // A NUL inside the name (from a decoded %00) would cut the name short.
    if (response.file_path.find('\0') != std::string::npos) {
      return write(&request, Response::error_for_path(request.path, 404), head_only, framing);
    }
    int fd = ::open(response.file_path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (fd >= 0) ::close(fd);
      return write(&request, Response::error_for_path(request.path, 404), head_only, framing);
    }
    std::int64_t mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(mtime_ns)));
    StaticFilePlan plan;
    try {
      plan = plan_static_file(request, response.status, static_cast<std::uint64_t>(st.st_size), mtime, mtime_ns);
    } catch (...) {
      ::close(fd);
      return write(&request, Response::error_for_path(request.path, 500), head_only, framing);
    }
    if (plan.status == 416 && request.path.starts_with(kApiPathPrefix)) {
      // The refusal of a range is an answer of its own, not the file's.
      ::close(fd);
      Response refusal = Response::error_for_path(request.path, 416);
      for (const auto& [name, value] : plan.headers) refusal.headers.set(name, value);
      return write(&request, std::move(refusal), head_only, framing);
    }
    std::optional<std::uint64_t> length;
    if (plan.status != 304) length = plan.length;
    answer_.set_head(plan.status, response.headers, length, framing, &plan.headers, true, plan.status == 304);
    if (plan.send_body && !head_only && plan.length > 0) {
      file_fd_ = fd;
      file_offset_ = plan.offset;
      file_remaining_ = plan.length;
    } else {
      ::close(fd);
    }
    session_.arm_write_deadline();
    boost::asio::async_write(stream_, boost::asio::buffer(answer_.head().data(), answer_.head().size()),
                             next_chunk_once_written());
  }

  void write_file_chunk() {
    if (file_fd_ < 0 || file_remaining_ == 0) {
      close_file();
      return session_.after_write({});
    }
    file_chunk_.resize(kFileChunkBytes);
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(file_remaining_, kFileChunkBytes));
    ssize_t got = ::pread(file_fd_, file_chunk_.data(), want, static_cast<off_t>(file_offset_));
    if (got <= 0) {
      // The file shrank under us: the promised length can no longer be
      // kept, and the connection ends.
      close_file();
      return session_.after_write(boost::asio::error::eof);
    }
    file_offset_ += static_cast<std::uint64_t>(got);
    file_remaining_ -= static_cast<std::uint64_t>(got);
    session_.arm_write_deadline();
    boost::asio::async_write(stream_, boost::asio::buffer(file_chunk_.data(), static_cast<std::size_t>(got)),
                             next_chunk_once_written());
  }

  // Goes on with the file's next chunk once a write is out; an error ends it.
  auto next_chunk_once_written() {
    return [self = session_.shared_from_this()](boost::beast::error_code ec, std::size_t) {
      if (ec) {
        self->writer_.close_file();
        return self->after_write(ec);
      }
      self->writer_.write_file_chunk();
    };
  }

  void close_file() {
    if (file_fd_ >= 0) ::close(file_fd_);
    file_fd_ = -1;
    file_chunk_.clear();
    file_chunk_.shrink_to_fit();
  }

  Session& session_;
  Stream& stream_;
  AnswerBytes answer_;  // the answer being written
  int file_fd_ = -1;
  std::uint64_t file_offset_ = 0;
  std::uint64_t file_remaining_ = 0;
  std::vector<char> file_chunk_;
};

}  // namespace web::detail
