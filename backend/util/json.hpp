// JSON reading and the four text forms the server writes:
//  - compact: "," and ":" with no blanks (state file, journal lines);
//  - indent-2: two-blank indentation, ": " after keys (side files, repairs);
//  - spaced: one line with ", " and ": " (checkpoint payloads);
//  - canonical: compact with every object's keys sorted by code point, for
//    digests; NaN and infinite numbers are refused.
// Every writer keeps non-ASCII characters as raw UTF-8 (only the quote, the
// backslash and control characters are escaped), writes whole numbers as whole
// numbers and fractional ones in their shortest round-trip form ("100.0").
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace util {

// Text that is not one JSON value.
class JsonParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value that has no JSON text in the canonical form (NaN, infinity).
class JsonValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Deepest nesting of arrays and objects the readers accept. Copies, writers
// and conversions of JSON values recurse once per level, so every text that
// comes from outside (request bodies, Socket.IO packets, cookies, state and
// import files) is held to this limit when it is parsed; nothing the server
// writes itself nests anywhere near it.
inline constexpr int kMaxJsonDepth = 256;

// Parses one JSON value; a leading UTF-8 byte-order mark is skipped. Object key
// order is kept; a repeated key keeps its first place and its last value.
// Throws JsonParseError on anything else: malformed text, bytes that are not
// UTF-8, nesting deeper than kMaxJsonDepth, or a number too large for a
// double (it would have no JSON form when written back).
nlohmann::ordered_json parse_json_text(std::string_view text);
// The same reader for the unordered value type (sessions, Socket.IO data).
nlohmann::json parse_json_text_unordered(std::string_view text);

std::string dump_compact(const nlohmann::ordered_json& value);
std::string dump_indent2(const nlohmann::ordered_json& value);
std::string dump_spaced(const nlohmann::ordered_json& value);
// Throws JsonValueError for NaN or an infinite number anywhere in the value.
std::string dump_canonical(const nlohmann::ordered_json& value);

// The spaced one-line form with every non-ASCII character as a \u escape
// (surrogate pairs above U+FFFF), the default form of common JSON libraries.
std::string dump_spaced_ascii(const nlohmann::ordered_json& value);
// The same with every object's keys in code-point order, appended to `out`.
void append_spaced_ascii_sorted(std::string& out, const nlohmann::ordered_json& value);

// Appends the compact form to `out` (saves a copy for large documents).
void append_compact(std::string& out, const nlohmann::ordered_json& value);

// Pieces of the compact form, for writers that stream records without
// building a JSON value first. Each writes exactly what dump_compact writes
// for the same value.
void append_json_string(std::string& out, std::string_view text);
void append_json_double(std::string& out, double value);  // NaN and infinity as null
void append_json_int(std::string& out, long long value);

// A JSON value held behind a pointer, so that records declared in headers can
// carry free-form JSON members without the full JSON header. Copies are deep.
// It reads as null when default-constructed or moved from.
class JsonBox {
 public:
  JsonBox();
  JsonBox(const nlohmann::ordered_json& value);  // NOLINT(google-explicit-constructor)
  JsonBox(nlohmann::ordered_json&& value);       // NOLINT(google-explicit-constructor)
  JsonBox(const JsonBox& other);
  JsonBox(JsonBox&& other) noexcept;
  JsonBox& operator=(const JsonBox& other);
  JsonBox& operator=(JsonBox&& other) noexcept;
  JsonBox& operator=(const nlohmann::ordered_json& value);
  JsonBox& operator=(nlohmann::ordered_json&& value);
  ~JsonBox();

  nlohmann::ordered_json& get();
  const nlohmann::ordered_json& get() const;
  nlohmann::ordered_json& operator*() { return get(); }
  const nlohmann::ordered_json& operator*() const { return get(); }
  nlohmann::ordered_json* operator->() { return &get(); }
  const nlohmann::ordered_json* operator->() const { return &get(); }

 private:
  std::unique_ptr<nlohmann::ordered_json> value_;
};

}  // namespace util
