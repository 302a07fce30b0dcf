/*
 * Splits polling text into typed packets, joins queued frame texts back into one body, and builds
 * the JSON body of transport errors. Parsed packets point into the caller's text, which has to
 * outlive them.
 */
#include "web/engineio_packet.hpp"

#include "web/transport.hpp"

namespace web::engineio {

std::optional<Packet> parse_packet(std::string_view text) {
  if (text.empty() || text[0] < '0' || text[0] > '6') return std::nullopt;
  // The cast works because the enumerators are the digit characters themselves: "4hi" gives a
  // message packet with data "hi".
  return Packet{static_cast<PacketType>(text[0]), text.substr(1)};
}

std::optional<std::vector<Packet>> parse_payload(std::string_view body) {
  std::vector<Packet> packets;
  while (true) {
    auto end = body.find(kRecordSeparator);
    auto packet = parse_packet(body.substr(0, end));
    // An empty piece fails as well, so a body ending in a separator is rejected whole, packets
    // already parsed included.
    if (!packet) return std::nullopt;
    packets.push_back(*packet);
    if (end == std::string_view::npos) break;
    body.remove_prefix(end + 1);
  }
  return packets;
}

std::string encode_frames(const std::vector<std::shared_ptr<const TextFrame>>& packets) {
  // Counts the separators between neighbours; the empty list is set apart because 0 - 1 would
  // wrap.
  std::size_t size = packets.empty() ? 0 : packets.size() - 1;
  for (const auto& p : packets) size += p->text().size();
  std::string body;
  body.reserve(size);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (i > 0) body += kRecordSeparator;
    body += packets[i]->text();
  }
  return body;
}

std::string error_body(ErrorCode code) {
  const char* message = "Bad request";
  switch (code) {
    case ErrorCode::transport_unknown: message = "Transport unknown"; break;
    case ErrorCode::session_id_unknown: message = "Session ID unknown"; break;
    case ErrorCode::bad_handshake_method: message = "Bad handshake method"; break;
    case ErrorCode::bad_request: message = "Bad request"; break;
    case ErrorCode::forbidden: message = "Forbidden"; break;
    case ErrorCode::unsupported_protocol_version: message = "Unsupported protocol version"; break;
  }
  return "{\"code\":" + std::to_string(static_cast<int>(code)) + ",\"message\":\"" + message + "\"}";
}

}  // namespace web::engineio
