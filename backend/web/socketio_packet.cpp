/*
 * Turns the text of a Socket.IO packet into a header plus JSON, and builds the frames that go the
 * other way. The parser reads left to right (type, namespace, ack id, data) and checks the data
 * against the type only at the end, so a caller gets a complete packet or nullopt with null data.
 * The frame builders are string assembly that writes the leading Engine.IO "4" itself. No state is
 * kept between calls.
 */
#include "web/socketio_packet.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace web::socketio {
namespace {

using nlohmann::json;

// Event names the client library keeps for itself; a client never emits them,
// so a packet naming one is forged and must not reach a handler.
constexpr std::array<std::string_view, 6> kReservedEvents = {
    "connect", "connect_error", "disconnect", "disconnecting", "newListener", "removeListener"};

constexpr std::size_t kMaxAckIdDigits = 18;  // fits in 64 bits

template <class Json>
std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// An EVENT that carried no JSON arrives here as null data and fails the array test; data[0] is
// read only once the array is known to be non-empty.
bool valid_event_data(const json& data) {
  if (!data.is_array() || data.empty() || !data[0].is_string()) return false;
  const auto& name = data[0].get_ref<const std::string&>();
  for (auto reserved : kReservedEvents) {
    if (name == reserved) return false;
  }
  return true;
}

}  // namespace

std::optional<PacketHeader> parse_client_packet(std::string_view text, json& data) {
  data = nullptr;
  if (text.empty() || text[0] < '0' || text[0] > '6') return std::nullopt;
  PacketHeader header;
  header.type = static_cast<PacketType>(text[0] - '0');
  std::size_t pos = 1;

  // `2/a,7["x"]` gives nsp "/a", ack id 7 and data ["x"]. Without a comma the whole rest is the
  // namespace, which leaves no ack id and no data.
  if (pos < text.size() && text[pos] == '/') {
    auto comma = text.find(',', pos);
    header.nsp = std::string(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    pos = comma == std::string_view::npos ? text.size() : comma + 1;
  }

  std::size_t digits = 0;
  while (pos + digits < text.size() && text[pos + digits] >= '0' && text[pos + digits] <= '9') ++digits;
  if (digits > 0) {
    if (digits > kMaxAckIdDigits) return std::nullopt;
    std::uint64_t id = 0;
    for (std::size_t i = 0; i < digits; ++i) id = id * 10 + static_cast<std::uint64_t>(text[pos + i] - '0');
    header.ack_id = id;
    pos += digits;
  }

  auto body = text.substr(pos);
  bool has_data = !body.empty();
  if (has_data) {
    try {
      data = util::parse_json_text_unordered(body);
    } catch (const util::JsonParseError&) {
      data = nullptr;
      return std::nullopt;
    }
  }

  // has_data tells an absent body from a written null: `0` is a valid CONNECT, `0null` is not.
  bool valid = false;
  switch (header.type) {
    case PacketType::connect: valid = !has_data || data.is_object(); break;
    case PacketType::disconnect: valid = !has_data; break;
    case PacketType::event: valid = valid_event_data(data); break;
    case PacketType::ack: valid = header.ack_id.has_value() && data.is_array(); break;
    case PacketType::connect_error:
    case PacketType::binary_event:
    case PacketType::binary_ack: valid = false; break;
  }
  if (!valid) {
    data = nullptr;
    return std::nullopt;
  }
  return header;
}

std::string connect_frame(const std::string& socket_sid) {
  return "40" + dump(json{{"sid", socket_sid}});
}

std::string connect_error_frame(const std::string& nsp, const std::string& message) {
  std::string frame = "44";
  if (nsp != "/") frame += nsp + ",";
  return frame + dump(json{{"message", message}});
}

std::string disconnect_frame() { return "41"; }

std::string event_frame(const std::string& event, const nlohmann::ordered_json& payload) {
  // Going through json quotes and escapes the name. The array is joined by hand because the name
  // is a json and the payload an ordered_json.
  std::string frame = "42[" + dump(json(event));
  if (!payload.is_null()) {
    frame += ',';
    frame += dump(payload);
  }
  frame += ']';
  return frame;
}

// With id 7, [1,2] gives `437[1,2]`, the value 5 gives `437[5]` and null gives `437[null]`. To
// acknowledge with one argument that is itself an array, wrap it in another array.
std::string ack_frame(std::uint64_t ack_id, const json& args) {
  std::string frame = "43" + std::to_string(ack_id);
  if (args.is_array()) return frame + dump(args);
  return frame + "[" + dump(args) + "]";
}

}  // namespace web::socketio
