/*
 * Gives tests blocking HTTP, raw TCP and WebSocket clients on top of Boost.Asio and Beast, and
 * writes certificates with OpenSSL. Each client owns an io_context that runs only inside calls on
 * that client; there is no background thread, so timers and pending reads stand still between
 * calls. The HTTP client keeps one connection and a cookie jar across requests, and the raw
 * connection passes bytes through unchanged. The WebSocket client keeps one read pending, whose
 * messages collect in an inbox whenever a call runs the context.
 */
#include "web/test_client.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdio>
#include <deque>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "web/gzip.hpp"
#include "web/http_internal.hpp"

namespace web::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

namespace {

// Starts one asynchronous operation and runs the context until it completes.
// Only that operation counts: timers other operations left behind do not
// keep the caller waiting.
template <class Start>
beast::error_code run_op(net::io_context& io, Start&& start) {
  // The handler writes to these locals by reference. That holds because the loop ends only once
  // the handler has run or the context has no work left to run it. The generic lambda drops
  // whatever follows the error code, such as a byte count or an endpoint.
  beast::error_code result;
  bool done = false;
  start([&result, &done](beast::error_code ec, auto&&...) {
    result = ec;
    done = true;
  });
  while (!done) {
    // A context that ran out of work stays stopped, and run_one would then return 0 at once;
    // restart clears that state.
    io.restart();
    if (io.run_one() == 0 && !done) return net::error::operation_aborted;
  }
  return result;
}

// Verification is off so that the self-signed certificates made by write_self_signed_certificate
// are accepted.
std::shared_ptr<ssl::context> client_tls_context() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_verify_mode(ssl::verify_none);
  return ctx;
}

// Resolves synchronously and throws on failure; the timeouts callers set on their streams do not
// cover this step.
tcp::resolver::results_type resolve(net::io_context& io, const std::string& host, std::uint16_t port) {
  tcp::resolver resolver(io);
  return resolver.resolve(host, std::to_string(port));
}

void check(beast::error_code ec, const char* what) {
  if (ec) throw std::runtime_error(std::string(what) + ": " + ec.message());
}

}  // namespace

nlohmann::json ClientResponse::json() const {
  auto encoding = headers.get("Content-Encoding");
  if (encoding && detail::iequals(*encoding, "gzip")) return nlohmann::json::parse(gzip_decompress(body));
  return nlohmann::json::parse(body);
}

// ---------------------------------------------------------------- Client

struct Client::Impl {
  std::string host;
  std::uint16_t port;
  bool tls;
  net::io_context io;
  std::shared_ptr<ssl::context> tls_ctx;
  // At most one of plain and secure is set, chosen by `tls` at connect time.
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<TlsStream> secure;
  // A read may take in more bytes than one answer needs, so the buffer lives as long as the
  // connection. disconnect() clears it, or leftovers would be parsed as the start of the next
  // connection's answer.
  beast::flat_buffer buffer;

  beast::tcp_stream& lowest() { return plain ? *plain : beast::get_lowest_layer(*secure); }
  // Tells only that a stream object exists. A close by the server goes unnoticed until the next
  // request fails on it.
  bool connected() const { return plain || secure; }

  void disconnect() {
    if (plain) {
      beast::error_code ec;
      plain->socket().shutdown(tcp::socket::shutdown_both, ec);
    }
    plain.reset();
    secure.reset();
    buffer.clear();
  }

  void connect(std::chrono::milliseconds timeout) {
    disconnect();
    auto endpoints = resolve(io, host, port);
    if (tls) {
      if (!tls_ctx) tls_ctx = client_tls_context();
      secure = std::make_unique<TlsStream>(io, *tls_ctx);
      // Set once, this deadline spans both the TCP connect and the TLS handshake.
      beast::get_lowest_layer(*secure).expires_after(timeout);
      check(run_op(io, [&](auto h) { beast::get_lowest_layer(*secure).async_connect(endpoints, h); }), "connect");
      // The server name travels in the first handshake message, so it has to be set before
      // async_handshake.
      SSL_set_tlsext_host_name(secure->native_handle(), host.c_str());
      check(run_op(io, [&](auto h) { secure->async_handshake(ssl::stream_base::client, h); }), "TLS handshake");
    } else {
      plain = std::make_unique<beast::tcp_stream>(io);
      plain->expires_after(timeout);
      check(run_op(io, [&](auto h) { plain->async_connect(endpoints, h); }), "connect");
    }
  }

  template <class F>
  beast::error_code with_stream(F&& f) {
    if (plain) return f(*plain);
    return f(*secure);
  }
};

Client::Client(std::string host, std::uint16_t port, bool tls) : impl_(std::make_unique<Impl>()) {
  impl_->host = std::move(host);
  impl_->port = port;
  impl_->tls = tls;
}

Client::~Client() = default;

void Client::close() { impl_->disconnect(); }

// Builds the request once and sends it over the open connection, or a new one. Only the final
// answer updates the jar. Failures throw; an HTTP error status does not, it is returned like any
// other.
ClientResponse Client::request(const std::string& method, const std::string& target, const std::string& body,
                               const HeaderList& headers) {
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  bool has_host = false, has_cookie = false;
  for (const auto& [name, value] : headers) {
    if (detail::iequals(name, "Host")) has_host = true;
    if (detail::iequals(name, "Cookie")) has_cookie = true;
    // insert keeps repeated names, so a test can send the same header twice.
    req.insert(name, value);
  }
  if (!has_host) req.set(http::field::host, impl_->host + ":" + std::to_string(impl_->port));
  if (!has_cookie && !cookies_.empty()) {
    std::string cookie;
    for (const auto& [name, value] : cookies_) {
      if (!cookie.empty()) cookie += "; ";
      cookie += name + "=" + value;
    }
    req.set(http::field::cookie, cookie);
  }
  req.body() = body;
  // Writes the framing headers that match the body. A GET without a body skips this and carries
  // only the caller's headers, Host and Cookie.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") req.prepare_payload();

  // A second round happens only when a reused connection turned out to be dead. disconnect() has
  // run by then, so that round opens a fresh connection and a failure on it throws. The request is
  // sent again in full, whatever its method.
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool reused = impl_->connected();
    if (!reused) {
      impl_->connect(timeout_);
      ++connections_opened_;
    }
    // Renewed for each attempt; it covers the write and the reading of every interim and final
    // answer together.
    impl_->lowest().expires_after(timeout_);
    auto ec = impl_->with_stream([&](auto& stream) {
      return run_op(impl_->io, [&](auto h) { http::async_write(stream, req, h); });
    });
    // A parser handles a single message, so each answer gets a new one through emplace.
    std::optional<http::response_parser<http::string_body>> parser;
    auto read_answer = [&] {
      parser.emplace();
      // Beast limits response bodies by default; tests may fetch larger ones.
      parser->body_limit(std::numeric_limits<std::uint64_t>::max());
      // An answer to HEAD can announce a Content-Length without sending a body; unless told to
      // skip it, the parser would wait for those bytes until the deadline.
      parser->skip(method == "HEAD");
      return impl_->with_stream([&](auto& stream) {
        return run_op(impl_->io, [&](auto h) { http::async_read(stream, impl_->buffer, *parser, h); });
      });
    };
    // After a failed write nothing is read. 101 ends the loop below although it is a 1xx, because
    // no further HTTP answer follows it.
    if (!ec) ec = read_answer();
    // An interim 100 Continue is followed by the real answer.
    while (!ec && parser->get().result_int() / 100 == 1 && parser->get().result_int() != 101) ec = read_answer();
    if (ec) {
      impl_->disconnect();
      // A kept-alive connection the server had already closed: one fresh try.
      if (reused && (ec == http::error::end_of_stream || ec == net::error::connection_reset ||
                     ec == net::error::broken_pipe || ec == net::error::eof)) {
        continue;
      }
      throw std::runtime_error("request " + method + " " + target + " failed: " + ec.message());
    }
    auto res = parser->release();
    ClientResponse out;
    out.status = static_cast<int>(res.result_int());
    for (const auto& field : res) out.headers.add(std::string(field.name_string()), std::string(field.value()));
    out.body = std::move(res.body());
    // The jar is keyed by name alone; Path, Domain and Expires are not looked at. `sid=abc;
    // Path=/` stores sid as "abc", while an empty value or a max-age=0 removes the name.
    for (const auto& set_cookie : out.headers.get_all("Set-Cookie")) {
      std::string_view text = set_cookie;
      auto first = text.substr(0, text.find(';'));
      auto eq = first.find('=');
      if (eq == std::string_view::npos) continue;
      std::string name(detail::trim(first.substr(0, eq)));
      std::string value(detail::trim(first.substr(eq + 1)));
      bool expired = detail::to_lower(text).find("max-age=0") != std::string::npos;
      if (expired || value.empty()) {
        cookies_.erase(name);
      } else {
        cookies_[name] = value;
      }
    }
    // The server will not answer again on this connection, so it is dropped now and the next
    // request counts as a new connection rather than a retry.
    if (!res.keep_alive()) impl_->disconnect();
    return out;
  }
  throw std::runtime_error("request " + method + " " + target + " failed: connection closed");
}

ClientResponse Client::get(const std::string& target, const HeaderList& headers) {
  return request("GET", target, "", headers);
}

ClientResponse Client::post_json(const std::string& target, const nlohmann::json& body, const HeaderList& headers) {
  HeaderList all = headers;
  // Added after the caller's headers without replacing any: a Content-Type passed in `headers` is
  // sent as well.
  all.emplace_back("Content-Type", "application/json");
  return request("POST", target, body.dump(), all);
}

// ---------------------------------------------------------------- RawConnection

struct RawConnection::Impl {
  net::io_context io;
  // Declared after io so that it is destroyed first; a socket must not outlive its context.
  tcp::socket socket{io};
  bool closed = false;

  // Reads once; false when nothing arrived within `timeout` (the socket stays usable).
  bool read_once(std::chrono::steady_clock::duration timeout, std::string& out) {
    char buf[8192];
    bool done = false;
    beast::error_code result;
    std::size_t got = 0;
    socket.async_read_some(net::buffer(buf), [&](beast::error_code ec, std::size_t n) {
      result = ec;
      got = n;
      done = true;
    });
    io.restart();
    // Returns as soon as the read completes, since no other work is queued; otherwise it gives up
    // after `timeout`.
    io.run_for(timeout);
    if (!done) {
      // The pending handler refers to buf and the other locals, so it must run before this
      // function returns. cancel() makes it complete with operation_aborted, and run() waits for
      // that.
      socket.cancel();
      io.restart();
      io.run();
    }
    out.append(buf, got);
    // An abort comes from the timeout above and leaves the connection open; end of stream and
    // every other error mark it closed for good.
    if (result && result != net::error::operation_aborted) closed = true;
    return got > 0 || closed;
  }
};

RawConnection::RawConnection(const std::string& host, std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  auto endpoints = resolve(impl_->io, host, port);
  net::connect(impl_->socket, endpoints);
}

RawConnection::RawConnection(const std::string& host, std::uint16_t port, const std::string& from)
    : impl_(std::make_unique<Impl>()) {
  auto endpoints = resolve(impl_->io, host, port);
  const tcp::endpoint target = *endpoints.begin();
  // Binding needs an open socket and must come before connect. Port 0 lets the system pick a free
  // local port; `from` has to be of the same address family as the target. Only the first resolved
  // endpoint is tried.
  impl_->socket.open(target.protocol());
  impl_->socket.bind(tcp::endpoint(net::ip::make_address(from), 0));
  impl_->socket.connect(target);
}

RawConnection::~RawConnection() = default;

void RawConnection::send(std::string_view data) {
  net::write(impl_->socket, net::buffer(data.data(), data.size()));
}

bool RawConnection::try_send(std::string_view data) {
  beast::error_code ec;
  net::write(impl_->socket, net::buffer(data.data(), data.size()), ec);
  return !ec;
}

// Takes the full timeout unless the peer closes; when the awaited text is known, read_until
// returns sooner.
std::string RawConnection::read_for(std::chrono::milliseconds timeout) {
  std::string out;
  wait_closed(timeout, &out);
  return out;
}

// The result can hold bytes past the marker, and these are not kept for the next read. A timeout
// or a close returns what has arrived so far, so callers check for the marker themselves.
std::string RawConnection::read_until(std::string_view marker, std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!impl_->closed && out.find(marker) == std::string::npos) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    impl_->read_once(deadline - now, out);
  }
  return out;
}

// Appends to `received` without clearing it. Once the connection is marked closed, also by
// close(), it returns true at once.
bool RawConnection::wait_closed(std::chrono::milliseconds timeout, std::string* received) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string sink;
  std::string& out = received ? *received : sink;
  while (!impl_->closed) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    impl_->read_once(deadline - now, out);
  }
  return true;
}

void RawConnection::close() {
  beast::error_code ec;
  impl_->socket.close(ec);
  // Makes later reads return immediately instead of touching the closed socket.
  impl_->closed = true;
}

// ---------------------------------------------------------------- WebSocketClient

struct WebSocketClient::Impl {
  net::io_context io;
  std::shared_ptr<ssl::context> tls_ctx;
  std::unique_ptr<websocket::stream<beast::tcp_stream>> plain;
  std::unique_ptr<websocket::stream<TlsStream>> secure;
  beast::flat_buffer buffer;
  std::deque<std::string> inbox;
  bool closed = false;
  // True while a read is outstanding; Beast allows only one at a time on a stream.
  bool reading = false;

  template <class F>
  auto with_stream(F&& f) {
    if (plain) return f(*plain);
    return f(*secure);
  }

  // Starts the read that then renews itself after each message until an error marks the connection
  // closed. The handler holds `this`, which stays valid because Impl sits on the heap and owns the
  // io_context that runs it.
  void start_read() {
    if (reading || closed) return;
    reading = true;
    with_stream([&](auto& ws) {
      ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
        reading = false;
        if (ec) {
          closed = true;
          return;
        }
        inbox.push_back(beast::buffers_to_string(buffer.data()));
        // Without this the next message would be appended to the one just stored. The inbox keeps
        // the bytes only, not whether the message was text or binary.
        buffer.consume(buffer.size());
        start_read();
      });
      return 0;
    });
  }
};

WebSocketClient::WebSocketClient() : impl_(std::make_unique<Impl>()) {}
WebSocketClient::~WebSocketClient() = default;

// Failures to resolve, connect or finish the TLS handshake throw. A refused upgrade does not: the
// client is marked closed and the status of the answer is returned.
int WebSocketClient::connect(const std::string& host, std::uint16_t port, const std::string& target,
                             const HeaderList& headers, bool tls) {
  auto endpoints = resolve(impl_->io, host, port);
  if (tls) {
    impl_->tls_ctx = client_tls_context();
    impl_->secure = std::make_unique<websocket::stream<TlsStream>>(impl_->io, *impl_->tls_ctx);
    auto& lowest = beast::get_lowest_layer(*impl_->secure);
    lowest.expires_after(std::chrono::seconds(10));
    check(run_op(impl_->io, [&](auto h) { lowest.async_connect(endpoints, h); }), "connect");
    check(run_op(impl_->io,
                 [&](auto h) { impl_->secure->next_layer().async_handshake(ssl::stream_base::client, h); }),
          "TLS handshake");
  } else {
    impl_->plain = std::make_unique<websocket::stream<beast::tcp_stream>>(impl_->io);
    auto& lowest = beast::get_lowest_layer(*impl_->plain);
    lowest.expires_after(std::chrono::seconds(10));
    check(run_op(impl_->io, [&](auto h) { lowest.async_connect(endpoints, h); }), "connect");
  }
  websocket::response_type response;
  auto ec = impl_->with_stream([&](auto& ws) {
    // The websocket stream brings its own timeouts, set on the next line. The ten-second deadline
    // from connecting must be lifted, or it would later cut a healthy connection.
    beast::get_lowest_layer(ws).expires_never();
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      // set replaces a field of the same name, so a test can override what Beast wrote; repeated
      // names keep only the last value.
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    std::string host_header = host + ":" + std::to_string(port);
    return run_op(impl_->io, [&](auto h) { ws.async_handshake(response, host_header, target, h); });
  });
  int status = static_cast<int>(response.result_int());
  if (ec) {
    impl_->closed = true;
    return status == 0 ? -1 : status;
  }
  impl_->with_stream([](auto& ws) {
    ws.text(true);
    return 0;
  });
  // From here on one read stays pending, which is also how a close by the peer is noticed.
  impl_->start_read();
  return status;
}

void WebSocketClient::send_text(const std::string& text) { send(text, true); }

void WebSocketClient::send_binary(const std::string& bytes) { send(bytes, false); }

// Returns only when the write has completed, because Beast reads from `text` until then. Messages
// that arrive meanwhile go to the inbox and are handed out by later receive() calls.
void WebSocketClient::send(const std::string& text, bool as_text) {
  if (impl_->closed) throw std::runtime_error("websocket send: closed");
  bool done = false;
  beast::error_code result;
  impl_->with_stream([&](auto& ws) {
    ws.text(as_text);
    ws.async_write(net::buffer(text), [&](beast::error_code ec, std::size_t) {
      result = ec;
      done = true;
    });
    return 0;
  });
  // The pending read keeps the context busy, so run handler by handler.
  while (!done) {
    impl_->io.restart();
    impl_->io.run_one();
  }
  check(result, "websocket send");
}

std::optional<std::string> WebSocketClient::receive(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Messages already queued are delivered even after the connection closed. The loop is needed
  // because a single handler run may be something other than a message, such as a timer. With a
  // timeout of 0 the context is not run and only the inbox is consulted.
  while (impl_->inbox.empty() && !impl_->closed) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    impl_->io.restart();
    impl_->io.run_one_for(deadline - now);
  }
  if (impl_->inbox.empty()) return std::nullopt;
  std::string message = std::move(impl_->inbox.front());
  impl_->inbox.pop_front();
  return message;
}

bool WebSocketClient::closed() const { return impl_->closed; }

std::pair<int, std::string> WebSocketClient::close_status() const {
  // Before connect() there is no stream to ask.
  if (!impl_->plain && !impl_->secure) return {0, ""};
  return impl_->with_stream([](auto& ws) {
    const websocket::close_reason& reason = ws.reason();
    return std::pair<int, std::string>(static_cast<int>(reason.code), std::string(reason.reason.data(), reason.reason.size()));
  });
}

void WebSocketClient::close() {
  if (impl_->closed || (!impl_->plain && !impl_->secure)) return;
  impl_->with_stream([&](auto& ws) {
    // The result is ignored, since the loop below watches `closed`, which the pending read sets
    // when it ends with an error.
    ws.async_close(websocket::close_code::normal, [](beast::error_code) {});
    return 0;
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!impl_->closed && std::chrono::steady_clock::now() < deadline) {
    impl_->io.restart();
    // Short slices let the five-second deadline be checked even while nothing arrives from the
    // peer.
    impl_->io.run_one_for(std::chrono::milliseconds(100));
  }
  // Set even when the peer did not answer in time, so a later send throws and a second close()
  // does nothing.
  impl_->closed = true;
}

// ---------------------------------------------------------------- certificates

void write_self_signed_certificate(const std::string& cert_path, const std::string& key_path) {
  write_self_signed_certificate(cert_path, key_path, "DNS:localhost,IP:127.0.0.1");
}

// Builds the certificate in memory, signs it with its own key, then writes both files. The key
// file is written only after the certificate file succeeded. Any failure in signing or writing is
// thrown at the end, once the OpenSSL objects are freed.
void write_self_signed_certificate(const std::string& cert_path, const std::string& key_path,
                                   const std::string& subject_alt_names) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("key generation failed");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from one hour ago until 24 hours from now; the early start tolerates a clock slightly
  // behind this one.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer and subject are the same name, as self-signing requires.
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The certificate stands as both issuer and subject for the extension built next.
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, subject_alt_names.c_str())) {
    // X509_add_ext stores a copy, so the extension is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers the fields and extensions, so it comes after all of them are set.
  bool ok = X509_sign(cert, key, EVP_sha256()) > 0;
  if (ok) {
    FILE* f = std::fopen(cert_path.c_str(), "wb");
    ok = f && PEM_write_X509(f, cert) == 1;
    if (f) std::fclose(f);
  }
  if (ok) {
    FILE* f = std::fopen(key_path.c_str(), "wb");
    // No cipher and no passphrase: the key is written as unencrypted PEM, which a server can load
    // without a prompt.
    ok = f && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (f) std::fclose(f);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("cannot write the test certificate");
}

}  // namespace web::testing
