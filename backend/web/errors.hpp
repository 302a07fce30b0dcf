// The two kinds of failure a handler or hook raises on purpose. Anything else
// that escapes is unexpected and goes to the application's error handler.
#pragma once

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace web {

// An HTTP error answered with the framework's answer for its status (bad
// request, method not allowed, payload too large, ...): under the API prefix
// JSON {"error": detail} (the status's own text when there is no detail),
// elsewhere the standard page. Not logged.
class HttpError : public std::runtime_error {
 public:
  explicit HttpError(int status, std::string detail = "")
      : std::runtime_error(detail.empty() ? "HTTP " + std::to_string(status) : detail),
        status_(status),
        detail_(std::move(detail)) {}
  int status() const { return status_; }
  // The text shown to API clients; empty for the status's own text.
  const std::string& detail() const { return detail_; }

 private:
  int status_;
  std::string detail_;
};

// A refusal of the domain: answered as JSON {"error": message, ...extra}
// with the given status.
class DomainError : public std::runtime_error {
 public:
  DomainError(int status, std::string message,
              nlohmann::ordered_json extra = nlohmann::ordered_json::object())
      : std::runtime_error(message), status_(status), message_(std::move(message)), extra_(std::move(extra)) {}
  int status() const { return status_; }
  const std::string& message() const { return message_; }
  const nlohmann::ordered_json& extra() const { return extra_; }

 private:
  int status_;
  std::string message_;
  nlohmann::ordered_json extra_;
};

}  // namespace web
