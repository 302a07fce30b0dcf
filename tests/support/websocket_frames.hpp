// WebSocket bytes as a client writes them, for tests that speak to a server
// over a raw connection: frames cut where a test wants, never-read answers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace web_test {

enum class Opcode : std::uint8_t { continuation = 0x0, text = 0x1, binary = 0x2, close = 0x8, ping = 0x9 };

// One client frame carrying `payload` (masked with a zero key, so its
// bytes stay readable); `fin` false leaves its message unfinished.
inline std::string client_frame(Opcode opcode, std::string_view payload, bool fin = true) {
  std::string out;
  out += static_cast<char>((fin ? 0x80 : 0x00) | static_cast<std::uint8_t>(opcode));
  const std::uint64_t size = payload.size();
  int length_bytes = 0;
  if (size < 126) {
    out += static_cast<char>(0x80 | size);
  } else if (size <= 0xffff) {
    out += static_cast<char>(0x80 | 126);
    length_bytes = 2;
  } else {
    out += static_cast<char>(0x80 | 127);
    length_bytes = 8;
  }
  for (int i = length_bytes - 1; i >= 0; --i) out += static_cast<char>((size >> (8 * i)) & 0xff);
  out.append(4, '\0');  // the masking key
  out += payload;
  return out;
}

// The upgrade request of a WebSocket to `target`.
inline std::string upgrade_request(std::string_view target) {
  return "GET " + std::string(target) +
         " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// A server's close frame with `code` and `reason` (unmasked), as it arrives.
inline std::string server_close_frame(std::uint16_t code, std::string_view reason) {
  std::string out;
  out += static_cast<char>(0x88);
  out += static_cast<char>(2 + reason.size());
  out += static_cast<char>(code >> 8);
  out += static_cast<char>(code & 0xff);
  out += reason;
  return out;
}

}  // namespace web_test
