// Conditional and range answers of files sent by the server.
#include <cstdio>

#include "web/etag.hpp"
#include "web/http_internal.hpp"

namespace web::detail {

// Decides how a file is answered: whole, as 304, as one byte range or as 416. plan_static_file
// makes the entity tag from size and modification time, tests the request's conditions before its
// Range, and returns a plan of status, offset, length and headers without opening the file.
// parse_range turns the header into inclusive offsets, and if_none_match compares tags for the
// plan and for outside callers.
std::string file_etag(std::uint64_t size, std::int64_t mtime_ns) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "\"%llx-%llx\"", static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(mtime_ns));
  return buf;
}

namespace {

// Drops the weakness mark but keeps the quotes, so W/"5-a" and "5-a" compare equal.
std::string_view opaque_tag(std::string_view tag) {
  tag = trim(tag);
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  return tag;
}

// Weak comparison, as If-None-Match asks for.
bool etag_matches_list(std::string_view header, std::string_view etag) {
  for (auto item : split_list(header, ',')) {
    if (item == "*" || opaque_tag(item) == opaque_tag(etag)) return true;
  }
  return false;
}

// Nineteen digits at most: 9999999999999999999 still fits 64 bits, so the sum cannot overflow. On
// a bad character `out` is left partly written, so callers must check the result first.
bool parse_u64(std::string_view s, std::uint64_t& out) {
  if (s.empty() || s.size() > 19) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

enum class RangeResult { kNone, kSatisfiable, kUnsatisfiable };

// One byte range "bytes=a-b", "bytes=a-" or "bytes=-n". Several ranges or a
// malformed header are ignored (the whole file is sent).
RangeResult parse_range(std::string_view header, std::uint64_t size, std::uint64_t& first, std::uint64_t& last) {
  header = trim(header);
  if (!istarts_with(header, "bytes=")) return RangeResult::kNone;
  auto spec = trim(header.substr(6));
  if (spec.find(',') != std::string_view::npos) return RangeResult::kNone;
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeResult::kNone;
  auto a = trim(spec.substr(0, dash));
  auto b = trim(spec.substr(dash + 1));
  std::uint64_t x = 0, y = 0;
  if (a.empty()) {  // suffix: the last y bytes
    if (!parse_u64(b, y)) return RangeResult::kNone;
    if (y == 0 || size == 0) return RangeResult::kUnsatisfiable;
    // With size 10, "bytes=-4" gives 6 to 9, and "bytes=-50" gives the whole file, 0 to 9.
    first = y >= size ? 0 : size - y;
    last = size - 1;
    return RangeResult::kSatisfiable;
  }
  if (!parse_u64(a, x)) return RangeResult::kNone;
  if (b.empty()) {
    y = size == 0 ? 0 : size - 1;
  } else {
    // A reversed range such as 7-3 counts as malformed, so it is ignored and not answered 416.
    if (!parse_u64(b, y) || y < x) return RangeResult::kNone;
    if (size > 0 && y >= size) y = size - 1;
  }
  // An empty file always ends here for a range with a start, so the placeholder end of 0 set above
  // never reaches the caller.
  if (x >= size) return RangeResult::kUnsatisfiable;
  first = x;
  last = y;
  return RangeResult::kSatisfiable;
}

}  // namespace

StaticFilePlan plan_static_file(const Request& request, int handler_status, std::uint64_t size,
                                std::chrono::system_clock::time_point mtime, std::int64_t mtime_ns) {
  StaticFilePlan plan;
  plan.status = handler_status;
  plan.length = size;
  std::string etag = file_etag(size, mtime_ns);
  plan.headers.emplace_back("ETag", etag);
  plan.headers.emplace_back("Last-Modified", http_date(mtime));
  // Any other status chosen by the handler stands: conditions and ranges apply to a plain 200
  // only.
  if (handler_status != 200) return plan;
  plan.headers.emplace_back("Accept-Ranges", "bytes");

  bool not_modified = false;
  // When this header is present the date is not consulted, even if no tag matches.
  if (request.headers.contains("If-None-Match")) {
    not_modified = web::if_none_match(request, etag);
  } else if (auto ims = request.headers.get("If-Modified-Since")) {
    auto since = parse_http_date(*ims);
    // HTTP dates carry whole seconds: without the floor, a file changed at 12:00:00.7 would look
    // newer than the 12:00:00 the client was given.
    not_modified = since && std::chrono::floor<std::chrono::seconds>(mtime) <= *since;
  }
  if (not_modified && (request.method == "GET" || request.method == "HEAD")) {
    plan.status = 304;
    plan.length = 0;
    plan.send_body = false;
    return plan;
  }

  auto range = request.headers.get("Range");
  if (!range || (request.method != "GET" && request.method != "HEAD")) return plan;
  // A date here never equals the quoted tag, so it gets the whole file too.
  if (auto if_range = request.headers.get("If-Range")) {
    // Only a strong validator equal to ours keeps the range.
    if (trim(*if_range) != etag) return plan;
  }
  std::uint64_t first = 0, last = 0;
  switch (parse_range(*range, size, first, last)) {
    case RangeResult::kNone:
      return plan;
    case RangeResult::kUnsatisfiable:
      plan.status = 416;
      plan.length = 0;
      plan.send_body = false;
      plan.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return plan;
    case RangeResult::kSatisfiable:
      plan.status = 206;
      plan.offset = first;
      // Both ends are inclusive: 0-0 is one byte.
      plan.length = last - first + 1;
      plan.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                                     "/" + std::to_string(size));
      return plan;
  }
  return plan;
}

}  // namespace web::detail

namespace web {

bool if_none_match(const Request& request, std::string_view etag) {
  for (const auto& header : request.headers.get_all("If-None-Match")) {
    if (detail::etag_matches_list(header, etag)) return true;
  }
  return false;
}

}  // namespace web
