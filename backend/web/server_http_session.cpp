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
#include <limits>
#include <vector>

#include "web/errors.hpp"
#include "web/http_internal.hpp"
#include "web/server_answer.hpp"
#include "web/server_answer_writer.hpp"
#include "web/server_internal.hpp"
#include "util/crypto.hpp"
#include "web/upload_intake.hpp"

namespace web::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// The peer closed, reset or went quiet: nothing is left to answer.
bool connection_gone(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::eof ||
         ec == net::error::connection_reset || ec == net::error::operation_aborted;
}

template <class Stream>
class HttpSession : public Evictable, public std::enable_shared_from_this<HttpSession<Stream>> {
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;
  friend class AnswerWriter<HttpSession, Stream>;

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
        // A newcomer refused for want of a place has a moment to say what it asks.
        request_timeout_(slot_->refused() ? std::min<Clock::duration>(core_->options.request_timeout,
                                                                        kRefusedRequestTimeout)
                                          : Clock::duration(core_->options.request_timeout)),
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
    // The parser takes a whole request line out of the buffer: a header
    // stopped after its request line has begun although nothing is buffered.
    const bool request_begun =
        reading_ == Reading::body ||
        (reading_ == Reading::header && (buffer_.size() > 0 || (parser_ && parser_->got_some())));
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
    const bool upload = upload_ != nullptr;
    upload_.reset();
    if (cut_status_ == 503 && request_) return refuse_busy(upload ? texts().uploads_busy : texts().bodies_busy);
    if (request_) return refuse_from_header(core_->app.request_timeout_answer(request_->path));
    answer_and_close(408);
  }

 public:
  // A newer connection needs the place of this one, chosen while it waited
  // for a request. When it has since become busy with one, or a kept-alive
  // client began its next one, it stays.
  void evict() override {
    net::post(stream_.get_executor(), [weak = this->weak_from_this()] {
      auto self = weak.lock();
      if (!self || self->handed_over_) return;
      {
        std::lock_guard lock(self->io_mutex_);
        if (!self->slot_->may_be_cut()) return self->slot_->spared();
      }
      self->cut();
    });
  }

  // A newer connection needs the place of this one while it holds a request
  // a transport has not answered (a long poll): the request is given up.
  void evict_held() override {
    net::post(stream_.get_executor(), [weak = this->weak_from_this()] {
      auto self = weak.lock();
      if (!self || self->handed_over_) return;
      if (!self->awaiting_reply_) return self->slot_->spared();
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
      slot_->begun();
      start_request_clock();
      return read_header_now();
    }
    // Idle between requests until the next one's first byte.
    set_deadline(Clock::now() + keep_alive_timeout_);
    stream_.async_read_some(buffer_.prepare(kFirstReadBytes),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (self->cut_ != Cut::none) return;
                              if (ec) return self->shutdown();
                              self->slot_->begun();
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
    declared_length_ = 0;
    room_refused_ = false;
    credentialed_ = false;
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
    if (slot_->refused()) return refuse_connection();
    // A body whose framing the server does not read must not run a route,
    // nor its bytes be taken for a request.
    if (const int refusal = transfer_coding_refusal(*request_, http_version_)) {
      // Where the body ends is not known: the connection closes whatever the parser made of it.
      return refuse_from_header(Response::error_for_path(request_->path, refusal), /*close=*/true);
    }
    const bool has_body = parser_->chunked() || parser_->content_length().value_or(0) > 0;
    if (has_body && (request_->method == "GET" || request_->method == "HEAD")) {
      // Nothing reads the body of a GET (a long poll, a page, an upgrade):
      // one declared is refused unread, never counted as held.
      return refuse_from_header(Response::error_for_path(request_->path, 400));
    }
    const Mount* mount = core_->find_mount(request_->path);
    App::HeaderDecision decision;
    if (mount) {
      decision.rules.limit = mount->handler->max_body_bytes();
      if (!is_websocket_upgrade(*request_)) {
        std::optional<Response> refusal;
        try {
          refusal = mount->handler->check_http(*request_);
        } catch (...) {
          refusal = Response::error_for_path(request_->path, 400);
        }
        if (refusal) return answer_from_header(std::move(*refusal));
      }
    } else {
      decision = core_->app.decide(*request_, has_body);
    }
    // Only a sender the route's guard proved (a transport's request proves none).
    credentialed_ = request_->proven.names_sender();
    if (decision.answer) return answer_from_header(std::move(*decision.answer));
    const App::BodyRules& rules = decision.rules;
    const bool upload = rules.streamed && !is_websocket_upgrade(*request_);
    if (parser_->content_length().value_or(0) > rules.limit) {
      // An upload route answers the declared length in its own words.
      if (upload) return hand_over_upload(SpooledBody::past_limit());
      return refuse_from_header(core_->app.too_large_answer(*request_, rules.limit));
    }
    // A route that needs the length answers its absence itself, in its own
    // words, with the body unread.
    if (rules.requires_length && parser_->chunked()) return hand_over_unread();
    body_limit_ = rules.limit;
    if (upload) return start_upload(rules.limit);
    read_into_memory(rules.limit);
  }

  // Who sends the body, as the bounds of bodies count it: a sender (and its
  // account) only as the route's guard proved them, by their digests.
  Party body_party() const {
    Party party;
    party.address = peer_;
    if (credentialed_) {
      const Proof& proof = request_->proven;
      party.sender = util::sha256_hex(proof.sender);
      if (!proof.account.empty()) party.account = util::sha256_hex(proof.account);
    }
    return party;
  }

  // What ends this request's body when it makes way for another's: the
  // read is ended and the request answered 503, as at a deadline.
  BodyBudget::Shed shed_handler() {
    return [weak = this->weak_from_this(), executor = stream_.get_executor()] {
      net::post(executor, [weak] {
        if (auto self = weak.lock()) self->on_shed();
      });
    };
  }

  void on_shed() {
    std::lock_guard lock(io_mutex_);
    if (handed_over_ || cut_ != Cut::none || reading_ != Reading::body) return;
    cut_ = Cut::answer;
    cut_status_ = 503;
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().cancel(ignored);
    set_deadline(Clock::now() + write_timeout_);
  }

  // The bytes of a body as they arrive: a body without credentials is given
  // its room once its bytes come, not on its declaration.
  void on_body_bytes(std::size_t n) {
    if (n == 0 || !body_share_) return;
    body_share_->note_progress(n);
    if (parser_ && !parser_->chunked() && body_share_->reserved() < declared_length_) {
      if (!body_share_->reserve(declared_length_)) room_refused_ = true;
    }
  }

  // ------------------------------------------------------------ bodies

  // Gives the parser what is buffered and reads more while it needs more.
  // `parser()` is the parser to give the next bytes to (an upload's points
  // it at an empty piece); `step(ec)` takes each step the parser made (a part
  // of the body, its end) or its failure, and returns whether to read on.
  // One loop over what is buffered: a read of many small chunks is many steps
  // on one stack frame, never a call per chunk. While the parser looks for
  // the end of a chunk-size line or of the trailer, what the connection
  // buffers is bounded (chunk_framing_limit): past it,
  // http::error::buffer_overflow.
  template <class NextParser, class Step>
  void read_framed(NextParser parser, Step step) {
    for (;;) {
      auto& next = parser();
      std::size_t bound = buffer_.max_size();
      if (buffer_.size() > 0) {
        beast::error_code ec;
        const std::size_t used = next.put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec != http::error::need_more || used > 0) {
          if (step(ec == http::error::need_more ? beast::error_code{} : ec)) continue;
          return;
        }
        const std::string_view pending(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        bound = chunk_framing_limit(pending, core_->options.max_header_bytes);
        core_->note_framing_buffered(buffer_.size());
        if (buffer_.size() >= bound) {
          step(http::error::buffer_overflow);
          return;
        }
      }
      // The read's handler runs from the I/O loop, not from here: the next
      // round starts on a fresh stack.
      stream_.async_read_some(buffer_.prepare(std::min(ServerOptions::kRequestReadBytes, bound - buffer_.size())),
                              [self = this->shared_from_this(), parser = std::move(parser), step = std::move(step)](
                                  beast::error_code ec, std::size_t n) mutable {
                                self->buffer_.commit(n);
                                self->body_bytes_received_ += n;
                                self->on_body_bytes(n);
                                if (ec == net::error::eof) ec = http::error::partial_message;
                                if (ec || self->cut_ != Cut::none) {
                                  step(ec);
                                  return;
                                }
                                self->read_framed(std::move(parser), std::move(step));
                              });
      return;
    }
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
      // Credentials that passed may have their declared length counted at
      // once; any other body is counted as its bytes arrive.
      declared_length_ = parser_->content_length().value_or(0);
      const Party party = body_party();
      const bool now = credentialed_ || buffer_.size() > 0;
      body_share_ = core_->held_bodies->admit(party, credentialed_ ? Standing::credentialed : Standing::anonymous,
                                              now ? declared_length_ : 0, shed_handler());
      if (!body_share_) return refuse_busy(texts().bodies_busy);
      // The parser made room for the declared length at the header: a body
      // not counted yet holds none until its bytes come.
      if (!now) parser_->get().body().shrink_to_fit();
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
    read_framed([this]() -> auto& { return *parser_; },
                [self = this->shared_from_this()](beast::error_code ec) { return self->on_body_read(ec); });
  }

  // One step of the body; true: read on.
  bool on_body_read(beast::error_code ec) {
    reading_ = Reading::none;
    if (cut_ != Cut::none) return answer_cut(), false;
    if (ec == http::error::body_limit) return refuse_from_header(core_->app.too_large_answer(*request_, body_limit_)), false;
    if (ec == net::error::no_buffer_space || room_refused_) return refuse_busy(texts().bodies_busy), false;
    if (ec) return on_broken_body(ec), false;
    if (parser_->is_done()) return on_body_complete(), false;
    reading_ = Reading::body;
    set_deadline(std::min(body_deadline(), Clock::now() + body_idle_timeout_));
    return true;
  }

  // ------------------------------------------------------------ uploads

  // The body of an upload route goes whole into the spool here, on the I/O
  // side, under the same deadlines as any body; only then does a worker
  // take the request, so no worker waits on the client's pace.
  void start_upload(std::uint64_t limit) {
    upload_ = UploadIntake::admit(*core_, body_party(), credentialed_ || buffer_.size() > 0, limit, *parser_,
                                  shed_handler());
    if (!upload_) return refuse_busy(texts().uploads_busy);
    keep_alive_ = parser_->get().keep_alive();
    if (upload_->whole()) return hand_over_upload(upload_->take_body());
    parser_.reset();  // the intake's parser took over
    if (upload_->parser().chunked()) upload_->parser().on_chunk_header(on_chunk_header_);
    continue_then([self = this->shared_from_this()] { self->read_upload(); });
  }

  void read_upload() {
    reading_ = Reading::body;
    set_deadline(std::min(body_deadline(), Clock::now() + body_idle_timeout_));
    read_framed([this]() -> auto& { return upload_->parser_for_next_read(); },
                [self = this->shared_from_this()](beast::error_code ec) { return self->on_upload_read(ec); });
  }

  // One step of the upload's body; true: read on.
  bool on_upload_read(beast::error_code ec) {
    reading_ = Reading::none;
    if (cut_ != Cut::none) return answer_cut(), false;
    if (ec == http::error::need_buffer) ec = {};  // the piece is full: not an error
    if (ec) {
      upload_.reset();
      return on_broken_body(ec), false;
    }
    switch (upload_->keep_piece()) {
      case UploadIntake::Step::more:
        reading_ = Reading::body;
        set_deadline(std::min(body_deadline(), Clock::now() + body_idle_timeout_));
        return true;
      case UploadIntake::Step::whole:
      case UploadIntake::Step::past_limit:  // the route answers it
        hand_over_upload(upload_->take_body());
        return false;
      case UploadIntake::Step::past_bound:
        upload_.reset();
        refuse_busy(texts().uploads_busy);
        return false;
      case UploadIntake::Step::write_failed:
        upload_.reset();
        refuse_busy(texts().spool_failed);
        return false;
    }
    return false;
  }

  // The request goes to a worker with its body whole in the spool, or past
  // its limit and unread: the connection then closes after the answer.
  void hand_over_upload(std::shared_ptr<SpooledBody> body) {
    upload_.reset();
    slot_->busy();
    clear_deadline();
    keep_alive_ = keep_alive_ && !body->is_past_limit();
    head_ = false;
    body->complete();
    request_->spooled_body = std::move(body);
    hand_to_worker();
  }

  // A body the route needs the length of came without one: the request goes
  // to its handler with the body unread, and the connection closes after the
  // answer.
  void hand_over_unread() {
    slot_->busy();
    clear_deadline();
    keep_alive_ = false;
    head_ = false;
    if (!credentialed_) linger_bytes_left_ = kAnonymousLingerBytes;
    hand_to_worker();
  }

  // The App answers the request on a worker. Its body's room goes back once
  // the handler has taken it, before the answer is written.
  void hand_to_worker() {
    core_->workers->post([self = this->shared_from_this()] {
      Response answer = self->core_->app.handle(*self->request_);
      self->body_taken(*self->request_);
      self->answer_from_worker(std::move(answer));
    });
  }

  // What the request's body held is given back: its handler or its
  // transport has taken it. Nothing reads a body meanwhile.
  void body_taken(Request& request) {
    std::string().swap(request.body);
    request.spooled_body.reset();
    body_share_.reset();
  }

  // The words of the server's own refusals (the application's, App::set_texts).
  const FrameworkTexts& texts() const { return core_->app.texts(); }

  // The connection table was full with none in the way that may make way:
  // the newcomer learns why, and its connection closes.
  void refuse_connection() {
    Response busy = Response::error_for_path(request_->path, 503);
    busy.headers.set("Retry-After", std::to_string(ServerOptions::kUploadRetryAfterSeconds));
    answer_from_header(std::move(busy), /*close=*/true);
  }

  // Past a bound of what the server holds: the client may try again soon.
  void refuse_busy(const std::string& message) {
    Response busy = Response::error_for_path(request_->path, 503, message);
    busy.headers.set("Retry-After", std::to_string(ServerOptions::kUploadRetryAfterSeconds));
    refuse_from_header(std::move(busy));
  }

  // The server's own answer from the header (a limit, a bound, a deadline):
  // finished as the App's answers from the header are, then written.
  void refuse_from_header(Response response, bool close = false) {
    core_->app.finish_header_answer(*request_, response);
    answer_from_header(std::move(response), close);
  }

  // Writes an answer given with the body unread. When no body was declared
  // (or it was all read) the connection stays as the request asked; else
  // what the client still sends is drained for a bounded time, then closed.
  void answer_from_header(Response response, bool close = false) {
    head_ = request_->method == "HEAD";
    const bool nothing_unread = !close && parser_ && parser_->is_done() && !upload_;
    keep_alive_ = nothing_unread && parser_->get().keep_alive();
    if (!keep_alive_ && !credentialed_) linger_bytes_left_ = kAnonymousLingerBytes;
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
    if (body_share_) body_share_->complete();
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
      // Its address holds its share of held connections, or anonymous ones
      // hold theirs of the table: refused before the upgrade.
      if (!slot_->hold_upgraded(shown_by(*mount))) return answer_and_close(503);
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
    hand_to_worker();
  }

  // What the transport knows of the peer of the request it is to hold.
  PeerShown shown_by(const Mount& mount) {
    try {
      return mount.handler->shown_by(*request_);
    } catch (...) {
      return PeerShown::nothing;
    }
  }

  // A transport may answer much later (long polling) and from any thread.
  void hand_to_transport(const Mount& mount) {
    if (!slot_->hold_request(shown_by(mount))) return answer_and_close(503);  // as an upgrade above
    awaiting_reply_ = true;
    reply_timer_.expires_after(core_->options.transport_reply_timeout);
    reply_timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (ec || !self->awaiting_reply_) return;
      self->awaiting_reply_ = false;
      self->slot_->release_hold();
      self->keep_alive_ = false;
      self->write_response(Response::error_for_path(self->request_->path, 504));
    });
    const std::shared_ptr<Request> request = request_;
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
    // The transport has taken what the body said: a long poll's wait holds
    // no body.
    body_taken(*request);
  }

  // ------------------------------------------------------------ writing

  AnswerBytes::Framing framing() const { return {.keep_alive = keep_alive_, .http_version = http_version_}; }

  // Called on the worker thread that ran the App: on a plain connection an
  // answer held in memory is sent from there (AnswerWriter::send_from_worker).
  void answer_from_worker(Response response) {
    if constexpr (!kTls) {
      if (response.file_path.empty()) return writer_.send_from_worker(std::move(response), head_, framing());
    }
    net::post(stream_.get_executor(), [self = this->shared_from_this(), response = std::move(response)]() mutable {
      self->write_response(std::move(response));
    });
  }

  void write_response(Response response) { writer_.write(request_.get(), std::move(response), head_, framing()); }

  void arm_write_deadline() { set_deadline(Clock::now() + write_timeout_); }

  void after_write(beast::error_code ec) {
    // An answered upload's spool, and a body's share of the bound, go now,
    // not when the connection ends.
    if (request_) request_->spooled_body.reset();
    body_share_.reset();
    if (ec) return shutdown();
    if (!keep_alive_) return shutdown();
    first_request_ = false;
    request_.reset();
    writer_.clear();
    read_header();
  }

  void answer_and_close(int status) {
    keep_alive_ = false;
    head_ = false;
    const std::string path = request_ ? request_->path : unread_request_path();
    write_response(status == 408 ? core_->app.request_timeout_answer(path) : Response::error_for_path(path, status));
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
                                                                                            std::size_t n) {
      if (ec) return;
      if (n >= self->linger_bytes_left_) {
        beast::error_code ignored;
        beast::get_lowest_layer(self->stream_).socket().close(ignored);
        return;
      }
      self->linger_bytes_left_ -= n;
      self->linger();
    });
  }

  static constexpr std::size_t kFirstReadBytes = 4096;  // read while idle between requests
  // A party without credentials whose request was refused gets no more than
  // this drained: a refusal flood then costs the server little.
  static constexpr std::uint64_t kAnonymousLingerBytes = 64 * 1024;
  static constexpr std::chrono::seconds kLingerTimeout{2};
  static constexpr std::chrono::seconds kTlsShutdownTimeout{5};
  static constexpr std::chrono::seconds kRefusedRequestTimeout{5};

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
  // The request's decision from its header, and its body as the bounds count it.
  bool credentialed_ = false;  // a sender whose credentials a route's own check let on
  std::uint64_t body_limit_ = 0;
  std::uint64_t declared_length_ = 0;
  bool room_refused_ = false;  // a body's bytes came and no room was made for them
  int cut_status_ = 408;       // the answer when a read is ended (Cut::answer): a deadline, or made way
  // What is drained of a refused body before the connection closes.
  std::uint64_t linger_bytes_left_ = std::numeric_limits<std::uint64_t>::max();
  std::unique_ptr<std::array<char, 4096>> linger_buffer_;
  unsigned http_version_ = 11;
  AnswerWriter<HttpSession, Stream> writer_{*this, stream_};  // after stream_, which it writes to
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
