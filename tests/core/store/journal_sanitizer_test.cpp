/*
 * Checks how _safe_audit_value prepares a JSON value for the audit journal: it redacts values by
 * their key, caps the size of texts, maps and lists, and cuts off deep nesting. Each test builds a
 * value, passes it in and compares the returned copy, with no fixture or shared state.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "core/store/event_journal.hpp"

namespace core_store_journal_sanitizer_test {

using json = nlohmann::ordered_json;
using core::_safe_audit_value;

std::string repeat(const std::string& unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(AuditSanitizer, CredentialLikeKeysAreRedactedWhateverTheirValue) {
  struct Case {
    const char* key;
    bool redacted;
  } cases[] = {
      {"password", true},      {"new_password", true}, {"Device_Token", true}, {"pin_code", true},
      {"mapping", true},       {"shipping", true},     {" Secret ", true},     {"stream_key", true},
      {"Authorization", true}, {"password_hash", true},
      {"username", false},     {"name", false},        {"weight", false},      {"stream_url", false},
  };
  for (const auto& c : cases) {
    const json value = {{"a", 1}};  // a map: redaction replaces it whole
    const json out = _safe_audit_value(json{{c.key, value}});
    if (c.redacted) {
      EXPECT_EQ(out[c.key], "[redacted]") << c.key;
    } else {
      EXPECT_EQ(out[c.key], value) << c.key;
    }
  }
}

TEST(AuditSanitizer, TextMapsAndListsAreCapped) {
  const std::string text500 = repeat("a", 500);
  EXPECT_EQ(_safe_audit_value(text500), text500);
  // The marker comes on top of the 500 characters kept, so a cut text is longer than the cap
  // itself.
  EXPECT_EQ(_safe_audit_value(text500 + "b"), text500 + "...[truncated]");
  // Characters, not bytes: a cut never splits a two-byte letter.
  EXPECT_EQ(_safe_audit_value(repeat("ä", 501)), repeat("ä", 500) + "...[truncated]");
  EXPECT_EQ(_safe_audit_value(repeat("ä", 500)), repeat("ä", 500));

  json map = json::object();
  // The ordered JSON type keeps insertion order, so the 40 entries that stay are the first ones
  // added, k0 to k39.
  for (int i = 0; i < 45; ++i) map["k" + std::to_string(i)] = i;
  const json capped_map = _safe_audit_value(map);
  ASSERT_EQ(capped_map.size(), 40u);
  EXPECT_EQ(capped_map.begin().key(), "k0");
  EXPECT_TRUE(capped_map.contains("k39"));
  EXPECT_FALSE(capped_map.contains("k40"));

  json list = json::array();
  for (int i = 0; i < 60; ++i) list.push_back(i);
  const json capped_list = _safe_audit_value(list);
  ASSERT_EQ(capped_list.size(), 50u);
  EXPECT_EQ(capped_list.back(), 49);
}

TEST(AuditSanitizer, DepthThreeReadsNestedAndScalarsStay) {
  // The outer map is depth 0, the map under "a" depth 1 and the one under "b" depth 2. Its values
  // are at depth 3 and become "[nested]", even the plain number 1, while the scalars at depth 1
  // stay as they are.
  const json in = {{"a", {{"b", {{"c", 1}, {"d", json::array({1})}}}}}, {"n", nullptr}, {"t", true}, {"x", 1.5}};
  const json expected = {{"a", {{"b", {{"c", "[nested]"}, {"d", "[nested]"}}}}}, {"n", nullptr}, {"t", true}, {"x", 1.5}};
  EXPECT_EQ(_safe_audit_value(in), expected);
  // The second argument is the depth to start from: at 3 the whole value is replaced, at 2 the map
  // stays and its values are replaced.
  EXPECT_EQ(_safe_audit_value(json{{"k", 1}}, 3), "[nested]");
  EXPECT_EQ(_safe_audit_value(json{{"k", {{"j", 1}}}}, 2), json({{"k", "[nested]"}}));
}

}  // namespace core_store_journal_sanitizer_test
