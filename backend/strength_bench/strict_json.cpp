/*
 * Parses JSON text while refusing repeated object keys, which the library's ordinary parser would
 * accept silently. StrictBuilder receives the parser's events and builds the value in place;
 * returning false from an event stops the parse. parse_strict_json then turns the outcome into
 * either the value or a BenchError with status 400.
 */
#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "strength_bench/bench_support.hpp"
#include "strength_bench/engine/rules.hpp"
#include "util/json.hpp"

namespace strength_bench {

namespace {

// Builds the value from the parser's events, stopping at the first repeated
// key of an object.
class StrictBuilder : public nlohmann::json_sax<Json> {
 public:
  Json root;
  bool duplicate = false;

  bool null() override { return put(Json()); }
  bool boolean(bool value) override { return put(Json(value)); }
  bool number_integer(number_integer_t value) override { return put(Json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return put(Json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return std::isfinite(value) && put(Json(value)); }
  bool string(string_t& value) override { return put(Json(std::move(value))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool key(string_t& value) override {
    // For {"a":1,"a":2} the parse stops at the second "a", before its value is read.
    if (stack_.back()->contains(value)) {
      duplicate = true;
      return false;
    }
    keys_.back() = std::move(value);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // Open containers, outermost first, as pointers into root. They stay valid because a parent
  // receives no new child, and so does not move its children, until the inner container is closed.
  std::vector<Json*> stack_;
  // One slot per open container, pushed and popped with stack_. It holds the key awaiting its
  // value; an array's slot stays empty.
  std::vector<std::string> keys_;

  // Returns the stored value's address, not the argument's, so that open can push the container
  // that later events will fill.
  Json* place(Json value) {
    if (stack_.empty()) {
      root = std::move(value);
      return &root;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    Json& slot = parent[keys_.back()];
    slot = std::move(value);
    return &slot;
  }
  bool put(Json value) {
    place(std::move(value));
    return true;
  }
  bool open(Json container) {
    // The limit counts open containers: at the limit another object or array is refused, while
    // plain values still fit.
    if (static_cast<int>(stack_.size()) >= util::kMaxJsonDepth) return false;
    stack_.push_back(place(std::move(container)));
    keys_.emplace_back();
    return true;
  }
  bool close() {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
};

}  // namespace

Json parse_strict_json(std::string_view text) {
  StrictBuilder builder;
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception&) {
    ok = false;
  }
  // A repeated key also makes the parse return false, so it must be tested first to get its own
  // message.
  if (builder.duplicate) throw BenchError("Duplicate JSON field.", "invalid_json", 400);
  if (!ok) throw BenchError("Invalid JSON.", "invalid_json", 400);
  // root is a member, so without the explicit move the whole tree would be copied.
  return std::move(builder.root);
}

}  // namespace strength_bench
