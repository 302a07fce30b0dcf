/*
 * Checks the text forms of Socket.IO and Engine.IO packets in both directions. Client text goes
 * through the Socket.IO parser, which returns a header and fills a separate JSON value, or returns
 * nothing and leaves that value null. The parser takes text without the Engine.IO type digit,
 * whereas the frames built for sending already start with it. Polling payloads are tested one
 * layer below, where several packets are joined into one body and split again.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "web/engineio_packet.hpp"
#include "web/socketio_packet.hpp"
#include "web/transport.hpp"

namespace web_socketio_packet_test {

using nlohmann::json;
using web::socketio::PacketType;

// One accepted text and what it must parse to. A payload that is absent from the text is expected
// as JSON null.
struct ParseCase {
  std::string text;
  PacketType type;
  std::string nsp;
  std::optional<std::uint64_t> ack_id;
  std::string data;  // JSON of the expected data
};

TEST(SocketIoPacket, ParsesWellFormedClientPackets) {
  // The digits after the type and namespace are the ack id: 212["hello"] is type 2 with id 12. A
  // namespace ends at the comma or at the end of the text. Brackets inside a string do not count
  // as nesting, and 255 arrays inside the event array make 256 levels, which still pass.
  const std::vector<ParseCase> cases = {
      {"0", PacketType::connect, "/", {}, "null"},
      {R"(0{"token":"x"})", PacketType::connect, "/", {}, R"({"token":"x"})"},
      {"0/admin,", PacketType::connect, "/admin", {}, "null"},
      {"0/admin", PacketType::connect, "/admin", {}, "null"},
      {R"(0/admin,{"a":1})", PacketType::connect, "/admin", {}, R"({"a":1})"},
      {"1", PacketType::disconnect, "/", {}, "null"},
      {R"(2["hello",1,{"x":"äö"}])", PacketType::event, "/", {}, R"(["hello",1,{"x":"äö"}])"},
      {R"(212["hello"])", PacketType::event, "/", 12, R"(["hello"])"},
      {R"(2/admin,5["x"])", PacketType::event, "/admin", 5, R"(["x"])"},
      {R"(2["[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["])",
       PacketType::event, "/", {}, R"(["[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["])"},
      {R"(2["a",)" + std::string(255, '[') + std::string(255, ']') + "]", PacketType::event, "/", {},
       R"(["a",)" + std::string(255, '[') + std::string(255, ']') + "]"},  // at the depth limit
      {"31[true]", PacketType::ack, "/", 1, "[true]"},
      {"3999999999999999999[]", PacketType::ack, "/", 999999999999999999ULL, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    json data;
    auto header = web::socketio::parse_client_packet(c.text, data);
    // The header is dereferenced below, so a failed parse has to stop the test here.
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->type, c.type);
    EXPECT_EQ(header->nsp, c.nsp);
    EXPECT_EQ(header->ack_id, c.ack_id);
    // Both sides are compared as parsed values, so spacing and key order in the expected text do
    // not matter.
    EXPECT_EQ(data, json::parse(c.data));
  }
}

TEST(SocketIoPacket, RefusesMalformedClientPackets) {
  // One level past the server-wide limit (the event array is the first
  // level), and far past it.
  std::string deep = R"(2["a",)" + std::string(256, '[') + std::string(256, ']') + "]";
  // Refusing this one must not itself use up the stack, so the depth has to be caught while
  // parsing rather than afterwards.
  std::string deepest = R"(2["a",)" + std::string(100000, '[') + std::string(100000, ']') + "]";
  const std::vector<std::string> cases = {
      "",
      "7",
      "x",
      "0[]",                               // CONNECT data must be an object
      R"(0"s")",
      "0null",
      "1{}",                               // DISCONNECT carries nothing
      "2",                                 // EVENT without data
      "2{}",
      "2[]",
      "2[1]",                              // the name must be a string
      R"(2["disconnect"])",                // reserved names are forged
      R"(2["connect_error",{}])",
      R"(2["a")",                          // truncated JSON
      R"(2["a"]x)",                        // trailing garbage
      R"(2["a"]["b"])",
      "3[1]",                              // ACK without an id
      "31{}",
      R"(4{"message":"x"})",               // CONNECT_ERROR is the server's
      R"(51-["a",{"_placeholder":true,"num":0}])",  // attachments are not spoken
      R"(21234567890123456789["a"])",      // ack id beyond 64 bits
      deep,                                // nesting that would overflow the stack later
      deepest,
      R"(2["a",1e999])",                   // no JSON form when written back
      "2[\"a\xff\"]",                      // not UTF-8
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    // Starting from a non-null value shows that the parser resets its output itself on failure, so
    // a caller cannot pick up stale data.
    json data = "sentinel";
    EXPECT_FALSE(web::socketio::parse_client_packet(text, data).has_value());
    EXPECT_TRUE(data.is_null());
  }
}

TEST(SocketIoPacket, EncodesServerFrames) {
  using namespace web::socketio;
  // The leading 4 is the Engine.IO message type and the second digit the Socket.IO type. The
  // default namespace is left out, while any other is written with a comma after it.
  EXPECT_EQ(connect_frame("abc"), R"(40{"sid":"abc"})");
  EXPECT_EQ(connect_error_frame("/admin", "Invalid namespace"), R"(44/admin,{"message":"Invalid namespace"})");
  EXPECT_EQ(connect_error_frame("/", "Ei"), R"(44{"message":"Ei"})");
  EXPECT_EQ(disconnect_frame(), "41");
  EXPECT_EQ(event_frame("update", json{{"name", "Äijä"}}), R"(42["update",{"name":"Äijä"}])");
  // A null payload adds no argument at all, and quotes in the event name are escaped.
  EXPECT_EQ(event_frame("ping\"x", nullptr), R"(42["ping\"x"])");
  // An array is sent as one argument and is not spread into several.
  EXPECT_EQ(event_frame("e", json::array({1, 2})), R"(42["e",[1,2]])");
  // A pushed object keeps its key order.
  EXPECT_EQ(event_frame("update_groups", nlohmann::ordered_json{{"id", "g"}, {"name", "A"}, {"competitors", nlohmann::ordered_json::array()}}),
            R"(42["update_groups",{"id":"g","name":"A","competitors":[]}])");
  // Unlike in an event, an array here is the argument list itself, so it is not wrapped again. The
  // object below is wrapped into a list of one, and id 0 is written out like any other.
  EXPECT_EQ(ack_frame(7, json::array({1, "a"})), R"(437[1,"a"])");
  EXPECT_EQ(ack_frame(0, json{{"ok", true}}), R"(430[{"ok":true}])");
  // Invalid UTF-8 from a caller must not make an emit throw.
  EXPECT_EQ(event_frame("e", json(std::string("a\xff"))), "42[\"e\",\"a\xEF\xBF\xBD\"]");
}

TEST(EngineIoPacket, SplitsAndJoinsPollingPayloads) {
  using namespace web::engineio;
  // The separator is the byte 0x1e. The literals are split because a hex escape takes in every hex
  // digit that follows it, so a joined "\x1e2" would be read as one longer escape.
  auto packets = parse_payload("4hello\x1e" "2\x1e" "40");
  ASSERT_TRUE(packets.has_value());
  ASSERT_EQ(packets->size(), 3u);
  EXPECT_EQ((*packets)[0].type, web::engineio::PacketType::message);
  EXPECT_EQ((*packets)[0].data, "hello");
  EXPECT_EQ((*packets)[1].type, web::engineio::PacketType::ping);
  // Only the first character is the Engine.IO type. The remaining 0 is a Socket.IO CONNECT, left
  // for the next layer.
  EXPECT_EQ((*packets)[2].data, "0");

  // A leading or trailing separator leaves an empty packet, which is refused. One bad packet
  // rejects the whole payload, as in the last case, where the first packet is valid.
  for (std::string bad : {"", "4a\x1e", "\x1e" "4a", "9x", "bAAAA", "4a\x1e" "7"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_payload(bad).has_value());
  }

  auto a = std::make_shared<const web::TextFrame>("4x");
  auto b = std::make_shared<const web::TextFrame>("2");
  // Separators go between frames only, and the same shared frame may appear more than once in a
  // list.
  EXPECT_EQ(encode_frames({a, b, a}), "4x\x1e" "2\x1e" "4x");
  EXPECT_EQ(encode_frames({}), "");
  EXPECT_EQ(error_body(ErrorCode::session_id_unknown), R"({"code":1,"message":"Session ID unknown"})");
}

}  // namespace web_socketio_packet_test
