// Engine.IO v4 packets: one type digit followed by the data. Polling bodies
// carry several packets joined by the record separator 0x1E; WebSocket frames
// carry one each. Only text packets are spoken (no binary payloads).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace web {
class TextFrame;
}

namespace web::engineio {

enum class PacketType : char {
  open = '0',
  close = '1',
  ping = '2',
  pong = '3',
  message = '4',
  upgrade = '5',
  noop = '6',
};

struct Packet {
  PacketType type;
  std::string_view data;  // the text after the type digit; views the input
};

inline constexpr char kRecordSeparator = '\x1e';

// One packet; nullopt when empty, binary ("b" + base64) or of an unknown type.
std::optional<Packet> parse_packet(std::string_view text);
// A polling body; nullopt when the body is empty or any packet is malformed.
std::optional<std::vector<Packet>> parse_payload(std::string_view body);
// Packets joined for a polling answer.
std::string encode_frames(const std::vector<std::shared_ptr<const TextFrame>>& packets);

// Errors of the transport, answered with status 400 and the JSON body
// {"code":<n>,"message":"<text>"} that clients know.
enum class ErrorCode {
  transport_unknown = 0,
  session_id_unknown = 1,
  bad_handshake_method = 2,
  bad_request = 3,
  forbidden = 4,
  unsupported_protocol_version = 5,
};
std::string error_body(ErrorCode code);

}  // namespace web::engineio
