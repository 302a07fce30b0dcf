// Socket.IO v5 packets, carried inside Engine.IO message packets:
//   <type>[<namespace>,][<ack id>][<JSON data>]
// The default namespace "/" is written as nothing. Binary packets (types 5
// and 6) are not spoken: this server neither sends nor accepts attachments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace web::socketio {

enum class PacketType : int {
  connect = 0,
  disconnect = 1,
  event = 2,
  ack = 3,
  connect_error = 4,
  binary_event = 5,
  binary_ack = 6,
};

struct PacketHeader {
  PacketType type;
  std::string nsp = "/";
  std::optional<std::uint64_t> ack_id;
};

// Parses and checks one packet sent by a client (the text after the Engine.IO
// message type). `data` receives the JSON data, null when absent. nullopt
// when the packet is malformed: an unknown or server-only type, a bad
// namespace or ack id, JSON that util::parse_json_text refuses (invalid, too
// deeply nested, out of range), or data of the wrong shape for the type (CONNECT: none or an object; DISCONNECT: none;
// EVENT: an array whose first element names a non-reserved event; ACK: an
// ack id and an array).
std::optional<PacketHeader> parse_client_packet(std::string_view text, nlohmann::json& data);

// Complete Engine.IO message packets ("4" + Socket.IO packet), ready to send.
// JSON text is written as UTF-8; invalid UTF-8 is replaced, never thrown on.
std::string connect_frame(const std::string& socket_sid);  // 40{"sid":"…"}
std::string connect_error_frame(const std::string& nsp, const std::string& message);
std::string disconnect_frame();  // 41
// 42["event",payload]; a null payload sends the event without arguments.
// The payload keeps its key order on the wire.
std::string event_frame(const std::string& event, const nlohmann::ordered_json& payload);
// 43<id>[…]: an array gives the arguments, any other value the one argument.
std::string ack_frame(std::uint64_t ack_id, const nlohmann::json& args);

}  // namespace web::socketio
