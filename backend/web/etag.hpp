#pragma once

#include <string_view>

namespace web {

struct Request;

// Whether an If-None-Match header of the request names `etag` (the weak
// comparison a GET asks for; "*" names any).
bool if_none_match(const Request& request, std::string_view etag);

}  // namespace web
