// An accepted connection before its HTTP session: the connection caps
// admit it (or refuse it), and on a TLS port that also serves loopback peers
// in plain HTTP its first byte tells which of the two it speaks.
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "web/http_internal.hpp"
#include "web/server_internal.hpp"

namespace web::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

namespace {

std::string endpoint_address(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

// A TLS port that also serves plain HTTP to loopback peers: the first byte a
// client sends tells the two apart (a TLS handshake record begins with 22).
class ProtocolSniffer : public std::enable_shared_from_this<ProtocolSniffer> {
 public:
  ProtocolSniffer(std::shared_ptr<ServerCore> core, std::unique_ptr<ConnectionSlot> slot, tcp::socket socket,
                  std::string peer, std::string local_address, int local_port)
      : core_(std::move(core)),
        slot_(std::move(slot)),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        peer_(std::move(peer)),
        local_address_(std::move(local_address)),
        local_port_(local_port) {}

  void run() {
    timer_.expires_after(core_->options.request_timeout);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      beast::error_code ignored;
      self->socket_.close(ignored);
    });
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      self->timer_.cancel();
      if (ec) return;
      unsigned char first = 0;
      std::size_t got = self->socket_.receive(net::buffer(&first, 1), tcp::socket::message_peek, ec);
      if (ec || got == 0) return;
      start_http_session(self->core_, std::move(self->slot_), &self->socket_, std::move(self->peer_),
                         std::move(self->local_address_), self->local_port_, first == 0x16);
    });
  }

 private:
  std::shared_ptr<ServerCore> core_;
  std::unique_ptr<ConnectionSlot> slot_;
  tcp::socket socket_;
  net::steady_timer timer_;
  std::string peer_;
  std::string local_address_;
  int local_port_;
};

}  // namespace

void start_http_connection(const std::shared_ptr<ServerCore>& core, void* accepted_socket) {
  tcp::socket& socket = *static_cast<tcp::socket*>(accepted_socket);
  beast::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  if (ec) return;
  std::string peer = endpoint_address(remote);
  auto slot = core->limiter->admit(peer);
  if (!slot) {
    // Over the caps with every connection in the way in use, and refusals
    // already being answered: a plain client learns why if its socket takes
    // the answer at once. What it sent already is read first, so that the
    // close is an orderly one, not a reset that could overtake the answer.
    const int fd = socket.native_handle();
    if (!core->tls) {
      static constexpr std::string_view kRefusal =
          "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      ::send(fd, kRefusal.data(), kRefusal.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    char sent[4096];
    for (int reads = 0; reads < 16 && ::recv(fd, sent, sizeof sent, MSG_DONTWAIT) > 0; ++reads) {
    }
    socket.close(ec);
    return;
  }
  socket.set_option(tcp::no_delay(true), ec);
  auto local = socket.local_endpoint(ec);
  if (ec) return;
  std::string local_address = endpoint_address(local);
  int local_port = local.port();
  if (core->tls && core->options.plain_http_for_loopback && is_loopback_address(peer)) {
    std::make_shared<ProtocolSniffer>(core, std::move(slot), std::move(socket), std::move(peer),
                                      std::move(local_address), local_port)
        ->run();
    return;
  }
  start_http_session(core, std::move(slot), &socket, std::move(peer), std::move(local_address), local_port,
                     core->tls != nullptr);
}

}  // namespace web::detail
