// What a request's header says of its framing, before any route or
// transport sees it: an upgrade to WebSocket, a transfer coding the server
// does not read, and how much of a chunked body's framing may be buffered.
#include <string_view>
#include <vector>

#include "web/http_internal.hpp"
#include "web/server_internal.hpp"

namespace web::detail {

bool is_websocket_upgrade(const Request& request) {
  if (request.method != "GET") return false;
  bool connection_upgrade = false;
  for (const auto& value : request.headers.get_all("Connection")) {
    for (auto token : split_list(value, ',')) {
      if (iequals(token, "upgrade")) connection_upgrade = true;
    }
  }
  if (!connection_upgrade) return false;
  for (const auto& value : request.headers.get_all("Upgrade")) {
    for (auto token : split_list(value, ',')) {
      if (iequals(token, "websocket")) return true;
    }
  }
  return false;
}

int transfer_coding_refusal(const Request& request, unsigned http_version) {
  const auto values = request.headers.get_all("Transfer-Encoding");
  if (values.empty()) return 0;
  if (http_version < 11) return 400;
  std::vector<std::string_view> codings;
  for (const auto& value : values) {
    for (auto coding : split_list(value, ',')) codings.push_back(coding);
  }
  if (codings.empty() || !iequals(codings.back(), "chunked")) return 400;
  for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
    if (iequals(codings[i], "chunked")) return 400;  // chunked twice
  }
  return codings.size() == 1 ? 0 : 501;
}

std::size_t chunk_framing_limit(std::string_view pending, std::size_t trailer_limit) {
  if (pending.starts_with("\r\n")) pending.remove_prefix(2);  // the end of the chunk before
  // A whole line the parser left is the last chunk's: the trailer follows it.
  return pending.find("\r\n") == std::string_view::npos ? ServerOptions::kMaxChunkLineBytes : trailer_limit;
}

}  // namespace web::detail
