// Small blocking clients for in-process tests of every folder: HTTP(S) with
// keep-alive and a cookie jar, a raw socket for misbehaving-client tests, and
// a WebSocket client. Certificates for TLS tests are made on the spot.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "web/http.hpp"

namespace web::testing {

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const { return headers.get(name); }
  // Body parsed as JSON (gzip bodies are inflated first); throws when it is not JSON.
  nlohmann::json json() const;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class Client {
 public:
  // TLS connections do not verify the server certificate.
  Client(std::string host, std::uint16_t port, bool tls = false);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One request over the kept-alive connection (reconnecting when the server
  // closed it). Cookies of the jar are sent unless `headers` has a Cookie.
  ClientResponse request(const std::string& method, const std::string& target, const std::string& body = "",
                         const HeaderList& headers = {});
  ClientResponse get(const std::string& target, const HeaderList& headers = {});
  ClientResponse post_json(const std::string& target, const nlohmann::json& body, const HeaderList& headers = {});

  std::map<std::string, std::string>& cookies() { return cookies_; }
  void close();  // drops the connection; the next request opens a new one
  int connections_opened() const { return connections_opened_; }
  void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::map<std::string, std::string> cookies_;
  int connections_opened_ = 0;
  std::chrono::milliseconds timeout_{10000};
};

// A plain TCP connection that sends exactly what the test writes.
class RawConnection {
 public:
  RawConnection(const std::string& host, std::uint16_t port);
  // From the local address `from` (any of 127.0.0.0/8 stands for another
  // machine to a server on the loopback address).
  RawConnection(const std::string& host, std::uint16_t port, const std::string& from);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void send(std::string_view data);
  // The same; false instead of an exception when the peer has gone.
  bool try_send(std::string_view data);
  // Bytes that arrive within `timeout` (reading stops early when the peer closes).
  std::string read_for(std::chrono::milliseconds timeout);
  // Reads until the received bytes contain `marker`, the peer closes or `timeout` passes.
  std::string read_until(std::string_view marker, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // Reads until the peer closes or `timeout` passes; true when it closed.
  bool wait_closed(std::chrono::milliseconds timeout, std::string* received = nullptr);
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class WebSocketClient {
 public:
  WebSocketClient();
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // Performs the upgrade; returns the HTTP status of the handshake answer
  // (101 when accepted).
  int connect(const std::string& host, std::uint16_t port, const std::string& target, const HeaderList& headers = {},
              bool tls = false);
  void send_text(const std::string& text);
  void send_binary(const std::string& bytes);
  // The next message, or nullopt when none arrives within `timeout` or the
  // connection closed (see closed()).
  std::optional<std::string> receive(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  bool closed() const;
  // The status code and reason of the peer's close frame once closed() (code
  // 0 when none arrived).
  std::pair<int, std::string> close_status() const;
  void close();

 private:
  void send(const std::string& payload, bool as_text);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Writes a throwaway self-signed certificate for "localhost" / 127.0.0.1 and its key (PEM).
void write_self_signed_certificate(const std::string& cert_path, const std::string& key_path);
// The same for other names: `subject_alt_names` in OpenSSL's form
// ("DNS:example.test,DNS:www.example.test").
void write_self_signed_certificate(const std::string& cert_path, const std::string& key_path,
                                   const std::string& subject_alt_names);

}  // namespace web::testing
