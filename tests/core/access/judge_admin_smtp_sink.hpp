// A loopback SMTP server for the mail tests: ESMTP with STARTTLS or implicit
// TLS over a throwaway certificate, AUTH PLAIN and LOGIN, and the received
// messages kept for the test. One connection at a time, blocking sockets
// with short time-outs so that a confused client never hangs a test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "util/crypto.hpp"

namespace smtp_test {

// The constructor sets up the certificate, the listener and the port, then starts one thread. That
// thread accepts connections and hands them to serve(), which speaks the protocol and appends
// finished messages to mails_. Tests point a client at port() and look at mails() and
// connections() to see what arrived.
class SmtpSink {
 public:
  // The sink keeps its own Options, so on_data and the flags must be set before it is constructed.
  // Both PEM files are needed even when STARTTLS is not offered, because the constructor throws
  // without them.
  struct Options {
    std::string bind_address = "127.0.0.1";
    bool offer_starttls = true;
    bool implicit_tls = false;
    std::string cert_file;
    std::string key_file;
    // Runs on the sink's thread while a message's DATA is being received.
    std::function<void()> on_data;
  };
  // One entry per completed DATA. Sender and recipients keep whatever followed the colon, angle
  // brackets included; data has CRLF line ends and lacks the closing dot line.
  struct Mail {
    std::string mail_from;
    std::vector<std::string> recipients;
    std::string data;
    bool over_tls = false;
    std::string auth;  // "user\0password" as the client sent it
  };

  explicit SmtpSink(Options options) : options_(std::move(options)) {
    // Writes to a client that hung up must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, options_.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, options_.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("sink certificate");
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 lets the kernel pick a free port, so sinks never collide. getsockname reads the
    // choice back for port().
    address.sin_port = 0;
    ::inet_pton(AF_INET, options_.bind_address.c_str(), &address.sin_addr);
    // From listen on, the kernel queues connections, so a client may connect before the thread
    // reaches its first accept.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 4) != 0) {
      throw std::runtime_error("sink listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, because run() uses the listener, the TLS context and the options without a
    // lock.
    thread_ = std::thread([this] { run(); });
  }
  // The thread must be joined before the listener and the context go, since it uses both. An idle
  // sink ends within about 50 ms; one in the middle of a connection ends when serve() returns, as
  // serve() does not look at stop_.
  ~SmtpSink() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }
  SmtpSink(const SmtpSink&) = delete;
  SmtpSink& operator=(const SmtpSink&) = delete;

  std::uint16_t port() const { return port_; }
  // Returns a copy made under the lock, so the test can read it while the thread goes on
  // appending.
  std::vector<Mail> mails() {
    std::lock_guard lock(mutex_);
    return mails_;
  }
  // Counts accepted sockets, including those whose TLS handshake fails or that deliver no mail.
  int connections() const { return connections_.load(); }

 private:
  struct Connection {
    int fd = -1;
    SSL* ssl = nullptr;
    std::string buffer;
    // The TLS session goes first, because its closing message still travels over the descriptor,
    // and SSL_free leaves a descriptor given by SSL_set_fd open.
    ~Connection() {
      if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
      }
      if (fd >= 0) ::close(fd);
    }
    // True only when the text was sent. serve() ignores the result: a broken connection shows at
    // its next line().
    bool send(const std::string& text) {
      if (ssl) return SSL_write(ssl, text.data(), static_cast<int>(text.size())) > 0;
      return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    // Returns the next line without its CRLF and keeps the rest for later: "RSET\r\nNOOP\r\n"
    // gives "RSET" and leaves "NOOP\r\n". An empty line is an empty string, whereas nullopt means
    // that the peer closed, an error occurred or the time-out passed.
    std::optional<std::string> line() {
      for (;;) {
        std::size_t end = buffer.find("\r\n");
        if (end != std::string::npos) {
          std::string out = buffer.substr(0, end);
          buffer.erase(0, end + 2);
          return out;
        }
        char chunk[4096];
        int n = ssl ? SSL_read(ssl, chunk, sizeof chunk) : static_cast<int>(::recv(fd, chunk, sizeof chunk, 0));
        if (n <= 0) return std::nullopt;
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
    }
    // Once ssl is set, send() and line() go through TLS. After a failed handshake serve() returns,
    // and the destructor frees the session.
    bool start_tls(SSL_CTX* ctx) {
      ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      return SSL_accept(ssl) == 1;
    }
  };

  static std::string upper(std::string text) {
    // The cast matters because toupper is undefined for negative values, which a plain char may
    // hold.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  }

  void run() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      // The short wait lets the loop look at stop_ about twenty times a second. Time-outs and
      // errors both lead back to that check.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      ++connections_;
      // Set before serve(), so the 5 seconds per read or write also bound the TLS handshake.
      timeval timeout{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
      // Lives for one pass of the loop, so the socket closes whichever way serve() returns.
      Connection connection;
      connection.fd = fd;
      serve(connection);
    }
  }

  void serve(Connection& c) {
    if (options_.implicit_tls && !c.start_tls(ctx_)) return;
    c.send("220 sink.test ESMTP\r\n");
    Mail mail;
    // Kept apart from mail because the login comes before MAIL, which starts a fresh Mail and
    // copies this in.
    std::string auth;
    while (auto line = c.line()) {
      const std::string command = upper(line->substr(0, line->find(' ')));
      const std::string argument = line->find(' ') == std::string::npos ? "" : line->substr(line->find(' ') + 1);
      if (command == "EHLO" || command == "HELO") {
        std::string reply = "250-sink.test\r\n";
        if (options_.offer_starttls && !c.ssl) reply += "250-STARTTLS\r\n";
        // A hyphen after 250 announces another line; the space in the last one ends the reply.
        reply += "250-AUTH PLAIN LOGIN\r\n250 8BITMIME\r\n";
        c.send(reply);
      } else if (command == "STARTTLS") {
        c.send("220 ready\r\n");
        // Bytes that came in before the handshake were plain text and must not be read as commands
        // of the TLS session.
        c.buffer.clear();
        if (!c.start_tls(ctx_)) return;
      } else if (command == "AUTH") {
        const std::string mechanism = upper(argument.substr(0, argument.find(' ')));
        std::string initial = argument.find(' ') == std::string::npos ? "" : argument.substr(argument.find(' ') + 1);
        if (mechanism == "PLAIN") {
          // The client may send its response on the AUTH line itself or wait for the 334 prompt.
          if (initial.empty()) {
            c.send("334 \r\n");
            initial = c.line().value_or("");
          }
          std::string decoded = util::base64_decode(initial).value_or("");
          auth = decoded.size() > 1 ? decoded.substr(1) : decoded;  // drop the empty authorisation id
        } else {
          c.send("334 VXNlcm5hbWU6\r\n");
          std::string user = util::base64_decode(c.line().value_or("")).value_or("");
          c.send("334 UGFzc3dvcmQ6\r\n");
          std::string password = util::base64_decode(c.line().value_or("")).value_or("");
          // Builds the same "user\0password" form as PLAIN. The counted constructor is needed,
          // since a "\0" literal would add nothing.
          auth = user + std::string(1, '\0') + password;
        }
        // Any credentials are accepted; the test judges them through Mail::auth.
        c.send("235 ok\r\n");
      } else if (command == "MAIL") {
        mail = Mail{};
        mail.mail_from = argument.substr(argument.find(':') + 1);
        mail.over_tls = c.ssl != nullptr;
        mail.auth = auth;
        c.send("250 ok\r\n");
      } else if (command == "RCPT") {
        mail.recipients.push_back(argument.substr(argument.find(':') + 1));
        c.send("250 ok\r\n");
      } else if (command == "DATA") {
        c.send("354 go ahead\r\n");
        // The client now waits for the final reply, so the callback sees the program in the middle
        // of a sending. mutex_ is not held here.
        if (options_.on_data) options_.on_data();
        while (auto data_line = c.line()) {
          if (*data_line == ".") break;
          mail.data += *data_line + "\r\n";
        }
        {
          // Stored before the 250 goes out, so a client that has its reply can rely on mails()
          // holding the message.
          std::lock_guard lock(mutex_);
          mails_.push_back(mail);
        }
        c.send("250 queued\r\n");
      } else if (command == "QUIT") {
        c.send("221 bye\r\n");
        return;
      } else if (command == "RSET" || command == "NOOP") {
        c.send("250 ok\r\n");
      } else {
        c.send("502 unknown\r\n");
      }
    }
  }

  Options options_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Mail> mails_;
};

}  // namespace smtp_test
