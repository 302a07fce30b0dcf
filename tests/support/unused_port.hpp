// A loopback port on which nothing listens. Every address a test does not
// serve itself (the relay's above all) points at one, so that no test reaches
// a service running on the machine: an organiser's own relay on 8787 or
// server on 5000 must neither answer a test nor fail it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace test_support {

// Bound to an ephemeral port, read and closed again: the port is free and
// refuses connections until some program binds it (the kernel hands
// ephemeral ports out in turn, so not soon).
inline int unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("unused_port: no socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(fd);
  if (!bound) throw std::runtime_error("unused_port: no port");
  return ntohs(address.sin_port);
}

}  // namespace test_support
