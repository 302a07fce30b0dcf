/*
 * Turns a handler's Response into the head and body bytes of an HTTP/1.1 answer. set() measures
 * the body, has set_head() write the head and drop the previous body, then moves the new body in
 * and points body_out_ at it; clear() lets the body go.
 */
#include "web/server_answer.hpp"

#include <chrono>
#include <ctime>

#include "web/http_internal.hpp"

namespace web::detail {

namespace {

// The Date header, formatted once per second per thread.
const std::string& current_http_date() {
  // Per thread, so no lock is needed; the returned reference stays on this thread, and its text
  // changes with a later second.
  thread_local std::time_t cached_second = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    cached_second = now;
    cached = http_date(std::chrono::system_clock::from_time_t(now));
  }
  return cached;
}

// A handler's own copy of these could contradict the framing that set_head() writes itself.
bool header_owned_by_server(std::string_view name) {
  return iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") || iequals(name, "Connection") ||
         iequals(name, "Date");
}

constexpr std::size_t kKeptBodyBytes = 64 * 1024;

}  // namespace

void AnswerBytes::set_head(int status, const Headers& headers, std::optional<std::uint64_t> content_length,
                           Framing framing, const std::vector<std::pair<std::string, std::string>>* extra,
                           bool skip_validators, bool skip_content_type) {
  if (status < 100 || status > 599) status = 500;  // a handler's mistake, not a wire format
  std::string& out = head_;
  out.clear();
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += status_reason(status);
  out += "\r\n";
  // Drops a header whole if a line break in it would start another line: the value "a\r\nX: b"
  // would otherwise send a second header, X.
  auto add = [&out](std::string_view name, std::string_view value) {
    if (name.empty() || name.find_first_of("\r\n:") != std::string_view::npos ||
        value.find_first_of("\r\n") != std::string_view::npos) {
      return;
    }
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  };
  for (const auto& [name, value] : headers.items()) {
    if (header_owned_by_server(name)) continue;
    if (skip_validators && (iequals(name, "ETag") || iequals(name, "Last-Modified"))) continue;
    if (skip_content_type && iequals(name, "Content-Type")) continue;
    add(name, value);
  }
  if (extra) {
    for (const auto& [name, value] : *extra) add(name, value);
  }
  add("Date", current_http_date());
  // HTTP/1.1 connections persist by default, so only older clients need keep-alive spelled out.
  if (!framing.keep_alive) {
    add("Connection", "close");
  } else if (framing.http_version < 11) {
    add("Connection", "keep-alive");
  }
  if (content_length) add("Content-Length", std::to_string(*content_length));
  out += "\r\n";
  body_.clear();
  shared_body_.reset();
  body_out_ = {};
}

void AnswerBytes::set(Response& response, bool head_only, Framing framing) {
  const int status = response.status;
  const bool no_body = status < 200 || status == 204 || status == 304;
  std::optional<std::uint64_t> length;
  if (!no_body) length = response.body_view().size();
  set_head(status, response.headers, length, framing);
  // A head-only answer still declares the full body's length but sends none of it.
  if (!no_body && !head_only) {
    if (response.shared_body) {
      shared_body_ = std::move(response.shared_body);
    } else {
      body_ = std::move(response.body);
    }
  }
  // Taken after the move, since the view must point into this object's own storage.
  body_out_ = shared_body_ ? std::string_view(*shared_body_) : std::string_view(body_);
}

void AnswerBytes::clear() {
  body_.clear();
  shared_body_.reset();
  body_out_ = {};
  // clear() keeps capacity for reuse; only a buffer grown past 64 KiB is given back.
  if (body_.capacity() > kKeptBodyBytes) body_.shrink_to_fit();
}

}  // namespace web::detail
