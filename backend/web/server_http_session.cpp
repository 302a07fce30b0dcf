// One HTTP/1.1 connection, plain or TLS: reads a request header, decides
// from it whether and where the body is read (the route's guard, its limit,
// the bounds of what the server holds), reads the whole body (an upload's
// into the server's spool) with what it buffers of the framing bounded, runs
// the App on the worker pool (or hands the request to a mounted transport)
// and writes the answer; a request cut at its deadline is answered 408.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <vector>

#include "web/errors.hpp"
#include "web/http_internal.hpp"
#include "web/server_internal.hpp"
#include "web/upload_intake.hpp"

namespace web::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// The Date header, formatted once per second per thread.
const std::string& current_http_date() {
  thread_local std::time_t cached_second = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    cached_second = now;
    cached = http_date(std::chrono::system_clock::from_time_t(now));
  }
  return cached;
}

// The peer closed, reset or went quiet: nothing is left to answer.
bool connection_gone(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::eof ||
         ec == net::error::connection_reset || ec == net::error::operation_aborted;
}

bool header_owned_by_server(std::string_view name) {
  return iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") || iequals(name, "Connection") ||
         iequals(name, "Date");
}

constexpr std::size_t kFileChunkBytes = 64 * 1024;

template <class Stream>
class HttpSession : public Evictable, public std::enable_shared_from_this<HttpSession<Stream>> {
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

 public:
  template <class... Args>
  HttpSession(std::shared_ptr<ServerCore> core, std::unique_ptr<ConnectionSlot> slot, std::string peer,
              std::string local_address, int local_port, Args&&... stream_args)
      : core_(std::move(core)),
        slot_(std::move(slot)),
        stream_(std::forward<Args>(stream_args)...),
        peer_(std::move(peer)),
        local_address_(std::move(local_address)),
        local_port_(local_port),
        request_timeout_(core_->options.request_timeout),
        min_body_bytes_per_second_(core_->options.min_body_bytes_per_second),
        body_idle_timeout_(core_->options.body_idle_timeout),
        keep_alive_timeout_(core_->options.keep_alive_timeout),
        write_timeout_(core_->options.write_timeout),
        reply_timer_(stream_.get_executor()),
        watchdog_(stream_.get_executor()),
        buffer_(std::max(core_->options.max_header_bytes, ServerOptions::kRequestReadBytes)) {
    // Deadlines are kept by our own watchdog: a timer armed per read or
    // write costs more than the rest of a small request.
    beast::get_lowest_layer(stream_).expires_never();
  }

  ~HttpSession() {
    if (file_fd_ >= 0) ::close(file_fd_);
  }

  void run() {
    slot_->set_owner(this->weak_from_this());
    // The first request's time runs from the accept, TLS handshake included.
    start_request_clock();
    arm_watchdog();
    set_deadline(request_deadline_);
    if constexpr (kTls) {
      stream_.async_handshake(net::ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (ec) return;  // not a TLS client, or it went away
                                self->read_header();
                              });
    } else {
      read_header();
    }
  }

 private:
  // ------------------------------------------------------------ deadlines

  using Clock = std::chrono::steady_clock;
  static constexpr Clock::rep kNoDeadline = std::numeric_limits<Clock::rep>::max();
  static constexpr std::chrono::seconds kWatchdogTick{1};

  // What the watchdog did at a deadline: nothing yet; ended the pending read
  // of a request begun, whose handler answers 408; closed the socket.
  enum class Cut { none, answer, closed };
  // What is being read: nothing (idle between requests, a TLS handshake, an
  // answer being written), a request's header, its body.
  enum class Reading { none, header, body };

  // Any thread that owns the connection at the moment may set the deadline
  // (the worker that answered starts the next read); the watchdog runs on
  // the connection's strand.
  void set_deadline(Clock::time_point when) {
    Clock::rep at = when.time_since_epoch().count();
    deadline_.store(at, std::memory_order_release);
    if (at < watchdog_at_.load(std::memory_order_acquire)) {
      net::post(stream_.get_executor(), [weak = this->weak_from_this()] {
        if (auto self = weak.lock()) self->arm_watchdog();
      });
    }
  }

  void clear_deadline() { deadline_.store(kNoDeadline, std::memory_order_release); }

  // Wakes at the deadline (or once a second while there is none) and acts
  // when the deadline has passed (on_deadline).
  void arm_watchdog() {
    if (handed_over_) return;
    Clock::rep deadline = deadline_.load(std::memory_order_acquire);
    Clock::time_point at = deadline == kNoDeadline ? Clock::now() + kWatchdogTick
                                                   : Clock::time_point(Clock::duration(deadline));
    watchdog_at_.store(at.time_since_epoch().count(), std::memory_order_release);
    watchdog_.expires_at(at);
    watchdog_.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self || self->handed_over_) return;
      Clock::rep deadline = self->deadline_.load(std::memory_order_acquire);
      if (deadline != kNoDeadline && Clock::now().time_since_epoch().count() >= deadline) {
        return self->on_deadline();
      }
      self->arm_watchdog();
    });
  }

  // A request begun whose deadline passed while it was read is answered 408
  // (nothing of an answer is written yet): the pending read is ended, and
  // its handler answers under a deadline of its own. Anything else (an idle
  // connection, a handshake, an answer being written, the 408 itself) is
  // closed; the pending operation then ends with an error and the
  // connection goes away. The lock keeps the socket from changing while a
  // worker thread is starting the next read.
  void on_deadline() {
    std::lock_guard lock(io_mutex_);
    const bool request_begun =
        reading_ == Reading::body || (reading_ == Reading::header && buffer_.size() > 0);
    if (cut_ == Cut::none && request_begun) {
      cut_ = Cut::answer;
      beast::error_code ignored;
      beast::get_lowest_layer(stream_).socket().cancel(ignored);
      set_deadline(Clock::now() + write_timeout_);
      arm_watchdog();
      return;
    }
    close_locked();
  }

  void cut() {
    std::lock_guard lock(io_mutex_);
    close_locked();
  }

  void close_locked() {
    cut_ = Cut::closed;
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().close(ignored);
  }

  // Called by a read's handler when the watchdog ended the read.
  void answer_cut() {
    if (cut_ != Cut::answer) return;
    cut_ = Cut::closed;  // the next deadline closes
    upload_.reset();
    answer_and_close(408);
  }

 public:
  // A newer connection needs the place of this one, chosen while it waited
  // for a request. When it has since become busy with one, it stays.
  void evict() override {
    net::post(stream_.get_executor(), [weak = this->weak_from_this()] {
      auto self = weak.lock();
      if (!self || self->handed_over_) return;
      {
        std::lock_guard lock(self->io_mutex_);
        if (!self->slot_->is_waiting()) return;
      }
      self->cut();
    });
  }

  // A newer connection needs the place of this one while it holds a request
  // a transport has not answered (a long poll): the request is given up.
  void evict_held() override {
    net::post(stream_.get_executor(), [weak = this->weak_from_this()] {
      auto self = weak.lock();
      if (!self || self->handed_over_ || !self->awaiting_reply_) return;
      self->awaiting_reply_ = false;
      self->reply_timer_.cancel();
      self->cut();
    });
  }

 private:
  void start_request_clock() {
    request_deadline_ = Clock::now() + request_timeout_;
    body_bytes_received_ = 0;
  }

  // The request's own deadline, later by the time its body bytes so far earned.
  Clock::time_point body_deadline() const {
    if (min_body_bytes_per_second_ == 0) return request_deadline_;
    auto earned = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(body_bytes_received_) /
                                      static_cast<double>(min_body_bytes_per_second_)));
    return request_deadline_ + earned;
  }

  // ------------------------------------------------------------ the header

  // Called on the strand, or on the worker thread that answered the
  // previous request (see answer_from_worker).
  void read_header() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(core_->options.max_header_bytes));
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    std::lock_guard lock(io_mutex_);
    slot_->waiting();
    if (first_request_) return read_header_now();
    if (buffer_.size() > 0) {  // pipelined: the next request has begun
      start_request_clock();
      return read_header_now();
    }
    // Idle between requests until the next one's first byte.
    set_deadline(Clock::now() + keep_alive_timeout_);
    stream_.async_read_some(buffer_.prepare(kFirstReadBytes),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (self->cut_ != Cut::none) return;
                              if (ec) return self->shutdown();
                              self->buffer_.commit(n);
                              self->start_request_clock();
                              self->parse_buffered_header();
                            });
  }

  // Parses what the first read brought: a small request's whole header
  // usually, which then needs no further read.
  void parse_buffered_header() {
    beast::error_code ec;
    std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == http::error::need_more) return read_header_now();
    on_header(ec);
  }

  // The buffer's own bound keeps a header within max_header_bytes.
  void read_header_now() {
    reading_ = Reading::header;
    set_deadline(request_deadline_);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              self->on_header(ec);
                            });
  }

  // What the header decides, in this order, before any byte of the body is
  // read (and before "100 Continue"): the framing, the pre-body phase (the
  // application's checks of the headers and the route's guard), the route's
  // limit, a length the route needs, the bounds of what the server holds;
  // then the body is read into the spool or into memory.
  void on_header(beast::error_code ec) {
    reading_ = Reading::none;
    if (cut_ != Cut::none) return answer_cut();
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      core_->note_framing_buffered(buffer_.size());
      return answer_and_close(431);
    }
    if (ec) {
      // Resets end the connection quietly; a malformed request gets a 400
      // before the connection closes.
      if (connection_gone(ec)) return shutdown();
      return answer_and_close(400);
    }
    try {
      build_request();
    } catch (...) {
      return answer_and_close(400);
    }
    // A body whose framing the server does not read must not run a route,
    // nor its bytes be taken for a request.
    if (const int refusal = transfer_coding_refusal(*request_, http_version_)) return answer_and_close(refusal);
    const Mount* mount = core_->find_mount(request_->path);
    const App::BodyRules rules = mount ? App::BodyRules{.limit = mount->handler->max_body_bytes()}
                                       : core_->app.body_rules_for(request_->method, request_->path);
    // A refused request is answered with its body unread, and the connection closes.
    if (!mount) {
      if (auto refusal = core_->app.admit(*request_)) return refuse_and_close(std::move(*refusal));
    }
    const bool upload = rules.streamed && !is_websocket_upgrade(*request_);
    if (parser_->content_length().value_or(0) > rules.limit) {
      // An upload route answers the declared length in its own words.
      return upload ? hand_over_upload(SpooledBody::past_limit()) : refuse_and_close(too_large(rules.limit));
    }
    if (rules.requires_length && parser_->chunked()) return answer_and_close(411);
    if (upload) return start_upload(rules.limit);
    read_into_memory(rules.limit);
  }

  // ------------------------------------------------------------ bodies

  // Gives the parser what is buffered and reads more while it needs more,
  // then calls `done(ec)`: the parser took a step (a part of the body, its
  // end) or failed. While the parser looks for the end of a chunk-size line
  // or of the trailer, what the connection buffers is bounded
  // (chunk_framing_limit): past it, http::error::buffer_overflow.
  template <class Parser, class Done>
  void read_framed(Parser& parser, Done done) {
    std::size_t bound = buffer_.max_size();
    if (buffer_.size() > 0) {
      beast::error_code ec;
      const std::size_t used = parser.put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec != http::error::need_more || used > 0) return done(ec == http::error::need_more ? beast::error_code{} : ec);
      const std::string_view pending(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      bound = chunk_framing_limit(pending, core_->options.max_header_bytes);
      core_->note_framing_buffered(buffer_.size());
      if (buffer_.size() >= bound) return done(http::error::buffer_overflow);
    }
    stream_.async_read_some(buffer_.prepare(std::min(ServerOptions::kRequestReadBytes, bound - buffer_.size())),
                            [self = this->shared_from_this(), &parser, done = std::move(done)](
                                beast::error_code ec, std::size_t n) mutable {
                              self->buffer_.commit(n);
                              self->body_bytes_received_ += n;
                              if (ec == net::error::eof) ec = http::error::partial_message;
                              if (ec || self->cut_ != Cut::none) return done(ec);
                              self->read_framed(parser, std::move(done));
                            });
  }

  // A body that failed as it arrived: a malformed chunk, or a chunk-size
  // line or trailer past its bound, is answered 400; a client gone is not.
  void on_broken_body(beast::error_code ec) {
    if (connection_gone(ec) || ec == http::error::partial_message) return shutdown();
    answer_and_close(400);
  }

  // A body held in memory: its declared length, or a chunked body as it
  // grows, is counted under the bounds of bodies in memory from now until
  // its request is answered.
  void read_into_memory(std::uint64_t limit) {
    if (!parser_->is_done()) {
      body_share_ = core_->held_bodies->admit(peer_, {}, parser_->content_length().value_or(0));
      if (!body_share_) return refuse_busy(kBodiesBusyMessage);
      if (parser_->chunked()) parser_->on_chunk_header(on_chunk_header_);
    }
    parser_->body_limit(limit);
    if (parser_->is_done()) return on_body_complete();
    continue_then([self = this->shared_from_this()] { self->read_body(); });
  }

  // Before a chunk's data: its line is within its bound however it arrived
  // (whole in one read, or in pieces that read_framed bounds), and for a
  // body held in memory the room its string grows into (as the string would
  // grow it) is counted first.
  void on_chunk_header(std::uint64_t size, beast::string_view extensions, beast::error_code& ec) {
    if (extensions.size() >= ServerOptions::kMaxChunkLineBytes) {
      ec = http::error::buffer_overflow;
      return;
    }
    if (!body_share_ || size == 0) return;
    auto& body = parser_->get().body();
    const std::uint64_t needed = body.size() + size;
    if (needed <= body.capacity()) return;
    const std::uint64_t grown = std::max<std::uint64_t>(needed, 2 * std::uint64_t{body.capacity()});
    if (!body_share_->reserve(grown)) {
      ec = net::error::no_buffer_space;
      return;
    }
    body.reserve(static_cast<std::size_t>(grown));
  }

  // Runs `read` at once, or once "100 Continue" is written when the client
  // waits for it before it sends the body.
  template <class Read>
  void continue_then(Read read) {
    auto expect = request_->headers.get("Expect");
    if (!expect || !iequals(trim(*expect), "100-continue")) return read();
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    set_deadline(std::min(request_deadline_, Clock::now() + write_timeout_));
    net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                     [self = this->shared_from_this(), read = std::move(read)](beast::error_code ec, std::size_t) {
                       if (self->cut_ != Cut::none) return;
                       if (ec) return self->shutdown();
                       read();
                     });
  }

  void read_body() {
    // The request's deadline holds however the bytes trickle in; a pause
    // longer than the idle limit ends it sooner.
    reading_ = Reading::body;
    set_deadline(std::min(body_deadline(), Clock::now() + body_idle_timeout_));
    read_framed(*parser_, [self = this->shared_from_this()](beast::error_code ec) { self->on_body_read(ec); });
  }

  void on_body_read(beast::error_code ec) {
    reading_ = Reading::none;
    if (cut_ != Cut::none) return answer_cut();
    if (ec == http::error::body_limit) return answer_and_close(413);
    if (ec == net::error::no_buffer_space) return refuse_busy(kBodiesBusyMessage);
    if (ec) return on_broken_body(ec);
    if (parser_->is_done()) return on_body_complete();
    read_body();
  }

  // ------------------------------------------------------------ uploads

  // The body of an upload route goes whole into the spool here, on the I/O
  // side, under the same deadlines as any body; only then does a worker
  // take the request, so no worker waits on the client's pace.
  void start_upload(std::uint64_t limit) {
    upload_ = UploadIntake::admit(*core_, *request_, peer_, limit, *parser_);
    if (!upload_) return refuse_busy(kUploadsBusyMessage);
    keep_alive_ = parser_->get().keep_alive();
    if (upload_->whole()) return hand_over_upload(upload_->take_body());
    parser_.reset();  // the intake's parser took over
    if (upload_->parser().chunked()) upload_->parser().on_chunk_header(on_chunk_header_);
    continue_then([self = this->shared_from_this()] { self->read_upload(); });
  }

  void read_upload() {
    reading_ = Reading::body;
    set_deadline(std::min(body_deadline(), Clock::now() + body_idle_timeout_));
    read_framed(upload_->parser_for_next_read(),
                [self = this->shared_from_this()](beast::error_code ec) { self->on_upload_read(ec); });
  }

  void on_upload_read(beast::error_code ec) {
    reading_ = Reading::none;
    if (cut_ != Cut::none) return answer_cut();
    if (ec == http::error::need_buffer) ec = {};  // the piece is full: not an error
    if (ec) {
      upload_.reset();
      return on_broken_body(ec);
    }
    switch (upload_->keep_piece()) {
      case UploadIntake::Step::more:
        return read_upload();
      case UploadIntake::Step::whole:
      case UploadIntake::Step::past_limit:  // the route answers it
        return hand_over_upload(upload_->take_body());
      case UploadIntake::Step::past_bound:
        upload_.reset();
        return refuse_busy(kUploadsBusyMessage);
      case UploadIntake::Step::write_failed:
        upload_.reset();
        return refuse_busy(kSpoolFailedMessage);
    }
  }

  // The request goes to a worker with its body whole in the spool, or past
  // its limit and unread: the connection then closes after the answer.
  void hand_over_upload(std::shared_ptr<SpooledBody> body) {
    upload_.reset();
    slot_->busy();
    clear_deadline();
    keep_alive_ = keep_alive_ && !body->is_past_limit();
    head_ = false;
    request_->spooled_body = std::move(body);
    core_->workers->post([self = this->shared_from_this()] {
      self->answer_from_worker(self->core_->app.handle(*self->request_));
    });
  }

  static constexpr const char* kUploadsBusyMessage =
      "Palvelin ottaa juuri vastaan liian monta tiedostoa. Yritä hetken kuluttua uudelleen.";
  static constexpr const char* kSpoolFailedMessage =
      "Palvelin ei voi juuri nyt tallentaa lähetettyä tiedostoa. Yritä hetken kuluttua uudelleen.";
  static constexpr const char* kBodiesBusyMessage =
      "Palvelin ottaa juuri vastaan liian paljon tietoa. Yritä hetken kuluttua uudelleen.";

  // Past a bound of what the server holds: the client may try again soon.
  void refuse_busy(const char* message) {
    Response busy = Response::error_for_path(request_->path, 503, message);
    busy.headers.set("Retry-After", std::to_string(ServerOptions::kUploadRetryAfterSeconds));
    refuse_and_close(std::move(busy));
  }

  // Answers a request whose body is left unread, then closes the connection.
  Response too_large(std::size_t limit) {
    Response answer = core_->app.too_large_answer(*request_, limit);
    core_->app.finish_header_answer(*request_, answer);
    return answer;
  }

  void refuse_and_close(Response response) {
    keep_alive_ = false;
    head_ = request_->method == "HEAD";
    write_response(std::move(response));
  }

  void build_request() {
    auto& header = parser_->get();
    auto req = std::make_shared<Request>();
    req->method = std::string(header.method_string());
    req->target = std::string(header.target());
    std::string_view target = req->target;
    req->path = target_path(target);
    if (auto question = target.find('?'); question != std::string_view::npos) {
      req->query_string = std::string(target.substr(question + 1));
    }
    for (const auto& field : header) {
      req->headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    http_version_ = header.version();
    req->peer_address = peer_;
    apply_client_view(*req, kTls, is_loopback_address(peer_), local_address_, local_port_);
    request_ = std::move(req);
  }

  void on_body_complete() {
    slot_->busy();
    clear_deadline();
    upgrade_message_ = parser_->release();
    keep_alive_ = upgrade_message_.keep_alive();
    http_version_ = upgrade_message_.version();
    request_->body = std::move(upgrade_message_.body());
    head_ = request_->method == "HEAD";

    const Mount* mount = core_->find_mount(request_->path);
    if (is_websocket_upgrade(*request_)) {
      if (!mount) return answer_and_close(404);
      std::optional<Response> refusal;
      try {
        refusal = mount->handler->check_websocket(*request_);
      } catch (...) {
        refusal = Response::error_for_path(request_->path, 400);
      }
      if (refusal) {
        keep_alive_ = false;
        return write_response(std::move(*refusal));
      }
      if (!slot_->hold_upgraded()) return answer_and_close(503);  // its address holds its share
      handed_over_ = true;
      watchdog_.cancel();
      if constexpr (kTls) {
        start_websocket_tls(core_, &stream_, &upgrade_message_, request_, mount->handler, std::move(slot_));
      } else {
        start_websocket_plain(core_, &stream_, &upgrade_message_, request_, mount->handler, std::move(slot_));
      }
      return;
    }
    upgrade_message_ = {};
    if (mount) return hand_to_transport(*mount);

    core_->workers->post([self = this->shared_from_this()] {
      self->answer_from_worker(self->core_->app.handle(*self->request_));
    });
  }

  // A transport may answer much later (long polling) and from any thread.
  void hand_to_transport(const Mount& mount) {
    if (!slot_->hold_request()) return answer_and_close(503);  // its address holds its share
    awaiting_reply_ = true;
    reply_timer_.expires_after(core_->options.transport_reply_timeout);
    reply_timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (ec || !self->awaiting_reply_) return;
      self->awaiting_reply_ = false;
      self->slot_->release_hold();
      self->keep_alive_ = false;
      self->write_response(Response::error_for_path(self->request_->path, 504));
    });
    std::weak_ptr<HttpSession> weak = this->shared_from_this();
    auto liveness = core_->liveness;
    auto replied = std::make_shared<std::atomic<bool>>(false);
    auto reply = [weak, liveness, replied](Response response) {
      if (replied->exchange(true)) return;
      std::shared_lock lock(liveness->mutex);
      if (!liveness->alive) return;
      if (auto self = weak.lock()) {
        auto executor = self->stream_.get_executor();
        net::post(executor, [self, response = std::move(response)]() mutable {
          if (!self->awaiting_reply_) return;
          self->awaiting_reply_ = false;
          self->slot_->release_hold();
          self->reply_timer_.cancel();
          self->write_response(std::move(response));
        });
      }
    };
    try {
      mount.handler->handle_http(request_, std::move(reply));
    } catch (...) {
      if (awaiting_reply_) {
        awaiting_reply_ = false;
        slot_->release_hold();
        reply_timer_.cancel();
        keep_alive_ = false;
        write_response(Response::error_for_path(request_->path, 500));
      }
    }
  }

  // ------------------------------------------------------------ writing

  // Status line and headers of an answer. The server owns the framing
  // headers; header text with line breaks is dropped so that no value taken
  // from outside can split the answer.
  void serialize_head(int status, const Headers& headers, std::optional<std::uint64_t> content_length,
                      const std::vector<std::pair<std::string, std::string>>* extra = nullptr,
                      bool skip_validators = false, bool skip_content_type = false) {
    if (status < 100 || status > 599) status = 500;  // a handler's mistake, not a wire format
    std::string& out = head_bytes_;
    out.clear();
    out += "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    out += status_reason(status);
    out += "\r\n";
    auto add = [&out](std::string_view name, std::string_view value) {
      if (name.empty() || name.find_first_of("\r\n:") != std::string_view::npos ||
          value.find_first_of("\r\n") != std::string_view::npos) {
        return;
      }
      out += name;
      out += ": ";
      out += value;
      out += "\r\n";
    };
    for (const auto& [name, value] : headers.items()) {
      if (header_owned_by_server(name)) continue;
      if (skip_validators && (iequals(name, "ETag") || iequals(name, "Last-Modified"))) continue;
      if (skip_content_type && iequals(name, "Content-Type")) continue;
      add(name, value);
    }
    if (extra) {
      for (const auto& [name, value] : *extra) add(name, value);
    }
    add("Date", current_http_date());
    if (!keep_alive_) {
      add("Connection", "close");
    } else if (http_version_ < 11) {
      add("Connection", "keep-alive");
    }
    if (content_length) add("Content-Length", std::to_string(*content_length));
    out += "\r\n";
  }

  // Fills head_bytes_ and body_out_ for an answer held in memory.
  void prepare_answer(Response& response) {
    const int status = response.status;
    bool no_body = status < 200 || status == 204 || status == 304;
    std::optional<std::uint64_t> length;
    if (!no_body) length = response.body_view().size();
    serialize_head(status, response.headers, length);
    body_bytes_.clear();
    shared_body_.reset();
    if (!no_body && !head_) {
      // A shared body is held, not copied, until it is written.
      if (response.shared_body) {
        shared_body_ = std::move(response.shared_body);
      } else {
        body_bytes_ = std::move(response.body);
      }
    }
    body_out_ = shared_body_ ? std::string_view(*shared_body_) : std::string_view(body_bytes_);
  }

  // Called on the worker thread that ran the App. On a plain connection the
  // answer usually fits the socket buffer: it is sent from here and the next
  // read is started from here, which saves a round trip through the I/O
  // threads. Nothing else touches the connection meanwhile: no read or
  // write is pending while a request is being handled.
  void answer_from_worker(Response response) {
    if constexpr (!kTls) {
      if (response.file_path.empty()) {
        prepare_answer(response);
        std::size_t sent = send_now();
        if (sent == head_bytes_.size() + body_out_.size()) return after_write({});
        if (sent != kSendFailed) {
          return net::post(stream_.get_executor(),
                           [self = this->shared_from_this(), sent] { self->write_prepared(sent); });
        }
        keep_alive_ = false;
        return net::post(stream_.get_executor(), [self = this->shared_from_this()] { self->shutdown(); });
      }
    }
    net::post(stream_.get_executor(), [self = this->shared_from_this(), response = std::move(response)]() mutable {
      self->write_response(std::move(response));
    });
  }

  static constexpr std::size_t kSendFailed = static_cast<std::size_t>(-1);

  // One non-blocking send of what is prepared; the bytes sent, or kSendFailed.
  std::size_t send_now() {
    iovec parts[2];
    parts[0].iov_base = head_bytes_.data();
    parts[0].iov_len = head_bytes_.size();
    parts[1].iov_base = const_cast<char*>(body_out_.data());
    parts[1].iov_len = body_out_.size();
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = body_out_.empty() ? 1 : 2;
    ssize_t n = ::sendmsg(beast::get_lowest_layer(stream_).socket().native_handle(), &message,
                          MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    return kSendFailed;
  }

  void write_response(Response response) {
    if (!response.file_path.empty()) return write_file(std::move(response));
    prepare_answer(response);
    write_prepared(0);
  }

  // Writes the prepared answer from byte `offset` on. The parts go as a
  // vector holding only what is left, not as a two-element array: Asio
  // passes such an array on whole, its first element emptied once the head
  // is out, and the TLS stream then writes nothing of it (the head alone
  // fits its coalescing limit, the body does not), and a write of 0 bytes
  // ends the whole async_write as if done: the client got the head only.
  void write_prepared(std::size_t offset) {
    std::vector<net::const_buffer> buffers;
    buffers.reserve(2);
    if (offset < head_bytes_.size()) {
      buffers.push_back(net::buffer(head_bytes_) + offset);
      offset = 0;
    } else {
      offset -= head_bytes_.size();
    }
    if (offset < body_out_.size()) buffers.push_back(net::buffer(body_out_.data(), body_out_.size()) + offset);
    set_deadline(Clock::now() + write_timeout_);
    net::async_write(stream_, buffers, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      self->after_write(ec);
    });
  }

  void write_file(Response response) {
    // A NUL inside the name (from a decoded %00) would cut the name short.
    if (response.file_path.find('\0') != std::string::npos) {
      return write_response(Response::error_for_path(request_->path, 404));
    }
    int fd = ::open(response.file_path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (fd >= 0) ::close(fd);
      return write_response(Response::error_for_path(request_->path, 404));
    }
    std::int64_t mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(mtime_ns)));
    StaticFilePlan plan;
    try {
      plan = plan_static_file(*request_, response.status, static_cast<std::uint64_t>(st.st_size), mtime, mtime_ns);
    } catch (...) {
      ::close(fd);
      return write_response(Response::error_for_path(request_->path, 500));
    }
    if (plan.status == 416 && request_->path.starts_with(kApiPathPrefix)) {
      // The refusal of a range is an answer of its own, not the file's.
      ::close(fd);
      Response refusal = Response::error_for_path(request_->path, 416);
      for (const auto& [name, value] : plan.headers) refusal.headers.set(name, value);
      return write_response(std::move(refusal));
    }
    std::optional<std::uint64_t> length;
    if (plan.status != 304) length = plan.length;
    serialize_head(plan.status, response.headers, length, &plan.headers, true, plan.status == 304);
    body_bytes_.clear();
    shared_body_.reset();
    body_out_ = {};
    if (plan.send_body && !head_ && plan.length > 0) {
      file_fd_ = fd;
      file_offset_ = plan.offset;
      file_remaining_ = plan.length;
    } else {
      ::close(fd);
    }
    set_deadline(Clock::now() + write_timeout_);
    net::async_write(stream_, net::buffer(head_bytes_), [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->close_file();
        return self->after_write(ec);
      }
      self->write_file_chunk();
    });
  }

  void write_file_chunk() {
    if (file_fd_ < 0 || file_remaining_ == 0) {
      close_file();
      return after_write({});
    }
    file_chunk_.resize(kFileChunkBytes);
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(file_remaining_, kFileChunkBytes));
    ssize_t got = ::pread(file_fd_, file_chunk_.data(), want, static_cast<off_t>(file_offset_));
    if (got <= 0) {
      // The file shrank under us: the promised length can no longer be kept.
      close_file();
      keep_alive_ = false;
      return after_write(net::error::eof);
    }
    file_offset_ += static_cast<std::uint64_t>(got);
    file_remaining_ -= static_cast<std::uint64_t>(got);
    set_deadline(Clock::now() + write_timeout_);
    net::async_write(stream_, net::buffer(file_chunk_.data(), static_cast<std::size_t>(got)),
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) {
                         self->close_file();
                         return self->after_write(ec);
                       }
                       self->write_file_chunk();
                     });
  }

  void close_file() {
    if (file_fd_ >= 0) ::close(file_fd_);
    file_fd_ = -1;
    file_chunk_.clear();
    file_chunk_.shrink_to_fit();
  }

  void after_write(beast::error_code ec) {
    // An answered upload's spool, and a body's share of the bound, go now,
    // not when the connection ends.
    if (request_) request_->spooled_body.reset();
    body_share_.reset();
    if (ec) return shutdown();
    if (!keep_alive_) return shutdown();
    first_request_ = false;
    request_.reset();
    body_bytes_.clear();
    shared_body_.reset();
    body_out_ = {};
    if (body_bytes_.capacity() > kFileChunkBytes) body_bytes_.shrink_to_fit();
    read_header();
  }

  void answer_and_close(int status) {
    keep_alive_ = false;
    head_ = false;
    write_response(Response::error_for_path(request_ ? request_->path : unread_request_path(), status));
  }

  // The path of a request refused before it was built (a header too large or
  // malformed): from the request line the parser took, else from the bytes
  // still buffered, so that a refusal under /api/ is JSON too.
  std::string unread_request_path() {
    std::string_view target;
    if (parser_) target = parser_->get().target();
    const std::string_view buffered(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    if (target.empty()) target = request_line_target(buffered);
    return target_path(target);
  }

  // Called on the strand, or on a worker thread (see answer_from_worker).
  void shutdown() {
    std::lock_guard lock(io_mutex_);
    if (slot_) slot_->closing();
    beast::error_code ec;
    if constexpr (kTls) {
      set_deadline(Clock::now() + kTlsShutdownTimeout);
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {
        beast::error_code ignored;
        beast::get_lowest_layer(self->stream_).socket().close(ignored);
      });
    } else {
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      if (!ec) {
        set_deadline(Clock::now() + kLingerTimeout);  // one deadline for all of it
        linger();
      }
    }
  }

  // Reads and drops what the client still sends (say, the body of a refused
  // upload) for a moment before closing: closing with unread bytes would
  // reset the connection and the client might never see our answer.
  void linger() {
    if (!linger_buffer_) linger_buffer_ = std::make_unique<std::array<char, 4096>>();
    stream_.async_read_some(net::buffer(*linger_buffer_), [self = this->shared_from_this()](beast::error_code ec,
                                                                                            std::size_t) {
      if (!ec) self->linger();
    });
  }

  static constexpr std::size_t kFirstReadBytes = 4096;  // read while idle between requests
  static constexpr std::chrono::seconds kLingerTimeout{2};
  static constexpr std::chrono::seconds kTlsShutdownTimeout{5};

  std::shared_ptr<ServerCore> core_;
  std::unique_ptr<ConnectionSlot> slot_;  // moves to the WebSocket session on an upgrade
  Stream stream_;
  std::string peer_;
  std::string local_address_;
  int local_port_;
  const Clock::duration request_timeout_;
  const std::uint64_t min_body_bytes_per_second_;
  const Clock::duration body_idle_timeout_;
  const Clock::duration keep_alive_timeout_;
  const Clock::duration write_timeout_;
  Clock::time_point request_deadline_;
  std::uint64_t body_bytes_received_ = 0;
  std::mutex io_mutex_;  // a read started off the strand against a cut on it
  net::steady_timer reply_timer_;
  net::steady_timer watchdog_;
  std::atomic<Clock::rep> deadline_{kNoDeadline};
  std::atomic<Clock::rep> watchdog_at_{kNoDeadline};
  bool handed_over_ = false;  // the stream now belongs to a WebSocket session
  Cut cut_ = Cut::none;
  Reading reading_ = Reading::none;
  // Its bound (max_size) is what one request's framing may take: a header,
  // a chunk-size line, a trailer, besides one read.
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::request<http::string_body> upgrade_message_;
  std::shared_ptr<Request> request_;
  bool first_request_ = true;
  bool keep_alive_ = false;
  std::unique_ptr<UploadIntake> upload_;  // an upload while its body arrives
  std::unique_ptr<BodyShare> body_share_;  // a body held in memory, until it is answered
  std::function<void(std::uint64_t, beast::string_view, beast::error_code&)> on_chunk_header_ =
      [this](std::uint64_t size, beast::string_view extensions, beast::error_code& ec) {
        on_chunk_header(size, extensions, ec);
      };
  bool head_ = false;
  bool awaiting_reply_ = false;
  int file_fd_ = -1;
  std::uint64_t file_offset_ = 0;
  std::uint64_t file_remaining_ = 0;
  std::vector<char> file_chunk_;
  std::unique_ptr<std::array<char, 4096>> linger_buffer_;
  unsigned http_version_ = 11;
  std::string head_bytes_;  // the answer being written
  std::string body_bytes_;
  std::shared_ptr<const std::string> shared_body_;  // the answer's shared body while it is written
  std::string_view body_out_;                        // the body being written: one of the two above
};

}  // namespace

void start_http_session(const std::shared_ptr<ServerCore>& core, std::unique_ptr<ConnectionSlot> slot,
                        void* accepted_socket, std::string peer, std::string local_address, int local_port, bool tls) {
  tcp::socket socket = std::move(*static_cast<tcp::socket*>(accepted_socket));
  if (tls) {
    using TlsStream = beast::ssl_stream<beast::tcp_stream>;
    auto session =
        std::make_shared<HttpSession<TlsStream>>(core, std::move(slot), std::move(peer), std::move(local_address),
                                                 local_port, beast::tcp_stream(std::move(socket)), *core->tls);
    session->run();
  } else {
    auto session = std::make_shared<HttpSession<beast::tcp_stream>>(
        core, std::move(slot), std::move(peer), std::move(local_address), local_port, std::move(socket));
    session->run();
  }
}

}  // namespace web::detail
