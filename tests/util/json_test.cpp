#include "util/json.hpp"
#include "util/json_large.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace util_json_test {

using Json = nlohmann::ordered_json;
using util::dump_canonical;
using util::dump_compact;
using util::dump_indent2;
using util::dump_spaced;
using util::parse_json_text;

// Whole and fractional numbers, non-ASCII text, nesting and an escaped
// control character, in a fixed key order that is not sorted.
constexpr const char* kSample =
    R"({"weight":100,"bar":100.0,"tiny":1e-05,"neg":-0.0,"name":"Äijä 💪","ctl":"a\u0001b\"\\","del":"x)"
    "\x7f"
    R"(y","list":[1,2.5,null,true],"empty":{},"nested":{"z":[],"a":0.1}})";

TEST(JsonWriters, CompactRoundTripKeepsOrderNumberKindsAndRawUtf8) {
  const Json value = parse_json_text(kSample);
  EXPECT_EQ(dump_compact(value), kSample);
  // Whole numbers stay whole and fractional ones fractional.
  EXPECT_TRUE(value["weight"].is_number_integer());
  EXPECT_TRUE(value["bar"].is_number_float());
}

TEST(JsonWriters, IndentTwoMatchesTheUsualPrettyForm) {
  const Json value = parse_json_text(R"({"b":[1,{"x":"ö"}],"a":{},"c":[],"d":2.0})");
  EXPECT_EQ(dump_indent2(value),
            "{\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": \"ö\"\n"
            "    }\n"
            "  ],\n"
            "  \"a\": {},\n"
            "  \"c\": [],\n"
            "  \"d\": 2.0\n"
            "}");
}

TEST(JsonWriters, SpacedFormUsesCommaBlankAndColonBlankOnOneLine) {
  const Json value = parse_json_text(R"({"b":[1,2.5,{"k":"ä"}],"a":{},"c":[]})");
  EXPECT_EQ(dump_spaced(value), R"({"b": [1, 2.5, {"k": "ä"}], "a": {}, "c": []})");
  EXPECT_EQ(util::dump_spaced_ascii(Json::array({"Äijä", "😀"})), R"(["\u00c4ij\u00e4", "\ud83d\ude00"])");
}

TEST(JsonWriters, CanonicalSortsKeysByCodePointAtEveryLevel) {
  const Json value = parse_json_text(R"({"b":1,"ä":{"y":1,"x":[{"d":1,"c":2}]},"Z":100.0,"a":"ö"})");
  EXPECT_EQ(dump_canonical(value), R"({"Z":100.0,"a":"ö","b":1,"ä":{"x":[{"c":2,"d":1}],"y":1}})");
}

TEST(JsonWriters, CanonicalRefusesNonFiniteNumbers) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    Json value = {{"ok", 1}, {"deep", Json::array({Json{{"x", bad}}})}};
    EXPECT_THROW(dump_canonical(value), util::JsonValueError);
  }
}

TEST(JsonReader, AcceptsByteOrderMarkAndRefusesInvalidText) {
  EXPECT_EQ(parse_json_text("\xEF\xBB\xBF{\"a\":1}")["a"], 1);
  for (const char* bad : {"", "{", "{\"a\":1}x", "[1,]", "NaN", "{'a':1}", "\xEF\xBB\xBF"}) {
    EXPECT_THROW(parse_json_text(bad), util::JsonParseError) << bad;
  }
}

TEST(JsonReader, RepeatedKeyKeepsFirstPlaceAndLastValue) {
  EXPECT_EQ(dump_compact(parse_json_text(R"({"a":1,"b":2,"a":3})")), R"({"a":3,"b":2})");
  // The same in an object large enough to be looked up through an index
  // (long keys too, whose text lives outside the string itself).
  std::string text = "{";
  const std::string long_part(40, 'x');
  for (int i = 0; i < 200; ++i) {
    text += "\"k" + std::to_string(i) + (i % 2 ? long_part : "") + "\":" + std::to_string(i) + ",";
  }
  text += "\"k7" + long_part + "\":\"last\",\"k8\":\"again\",\"k0\":null}";
  const Json many = parse_json_text(text);
  EXPECT_EQ(many, Json::parse(text));
  ASSERT_EQ(many.size(), 200u);
  EXPECT_EQ(many.begin().key(), "k0");
  EXPECT_TRUE(many["k0"].is_null());
  EXPECT_EQ(many["k7" + long_part], "last");
  EXPECT_EQ(many["k8"], "again");
  EXPECT_EQ(std::next(many.begin(), 8).key(), "k8");
}

// The ordered reader keeps open objects in buffers that later siblings
// reuse: a tree of varied shapes reads exactly as the library's own parser
// reads it (member order, repeated keys at any level, number kinds, escapes).
TEST(JsonReader, OrderedTreesMatchTheLibraryParser) {
  const std::string text =
      R"({"z":[{"b":1,"a":[2,{"y":{},"x":[]}],"b":-3},{"q":"\u00e4\n","p":null,"p":[true,false]},{}],)"
      R"("big":18446744073709551615,"neg":-9223372036854775808,"f":-0.0,"e":1E+2,"s":"\ud83d\udcaa",)"
      R"("nested":{"k":{"k":{"k":[[[]],[{}],{"a":{"b":{"c":1,"c":2}}}]}}},"z":"last","tail":[1,[2,[3]],4]})";
  const Json ours = parse_json_text(text);
  const Json library = Json::parse(text);
  EXPECT_EQ(ours, library);
  EXPECT_EQ(dump_compact(ours), dump_compact(library));
  EXPECT_TRUE(ours["big"].is_number_unsigned());
  EXPECT_TRUE(ours["neg"].is_number_integer());
  EXPECT_TRUE(ours["e"].is_number_float());
  EXPECT_EQ(ours.begin().key(), "z");  // a repeated key keeps its first place
  EXPECT_EQ(ours["z"], "last");
  for (const char* scalar : {"7", "\"t\"", "null", "[]", "{}"}) {
    EXPECT_EQ(parse_json_text(scalar), Json::parse(scalar)) << scalar;
  }
}

// A state file's large tables are read on several threads: the value is the
// one-thread reader's, and what that reader refuses is refused too.
TEST(JsonReader, LargeObjectsReadOnThreadsGiveTheSameValueAndErrors) {
  std::string rows = "[";
  for (int i = 0; i < 4000; ++i) {
    if (i) rows += ",";
    rows += R"({"id":"c)" + std::to_string(i) + R"(","name":"Äijä \"x\" \\ )" + std::to_string(i) +
            R"(","w":[)" + std::to_string(i) + R"(.5,null,[{"a":[]}]],"b":true})";
  }
  rows += "]";
  const std::string text = "\xEF\xBB\xBF {\"users\":{\"a\":1},\n\"rows\" : " + rows +
                           ",\"n\":-0.0,\"s\":\"}\",\"rows\":" + rows + ",\"empty\":[],\"more\":" + rows + "}\n";
  const Json once = parse_json_text(text);
  for (unsigned threads : {1u, 2u, 4u, 7u}) {
    const Json many = util::parse_json_object_text(text, threads);
    EXPECT_EQ(many, once) << threads;
    EXPECT_EQ(dump_compact(many), dump_compact(once)) << threads;
  }
  // Broken glue, a broken item, a trailing value, nesting over the limit.
  const std::string deep = std::string(static_cast<std::size_t>(util::kMaxJsonDepth) - 1, '[') +
                           std::string(static_cast<std::size_t>(util::kMaxJsonDepth) - 1, ']');
  for (const std::string& bad :
       {"{\"rows\":" + rows + " \"x\":1}", "{\"rows\":" + rows.substr(0, rows.size() - 1) + ",tru]}",
        "{\"rows\":" + rows + "} 1", "{\"rows\":" + rows + ",\"d\":[" + deep + "]}",
        "{\"rows\":" + rows + ",\"bad\\q\":1}", "[" + rows + "]x"}) {
    EXPECT_THROW(util::parse_json_object_text(bad, 4), util::JsonParseError);
    EXPECT_THROW(parse_json_text(bad), util::JsonParseError);
  }
  // Exactly at the limit inside a large table: read alike.
  const std::string at_limit = "{\"rows\":" + rows + ",\"d\":" + deep.substr(1, deep.size() - 2) + "}";
  EXPECT_EQ(util::parse_json_object_text(at_limit, 4), parse_json_text(at_limit));
}

TEST(JsonReader, RefusesAbsurdNestingInsteadOfOverflowingTheStack) {
  std::string deep(200000, '[');
  EXPECT_THROW(parse_json_text(deep), util::JsonParseError);
  // Brackets inside strings do not count.
  std::string text = "[\"" + std::string(5000, '[') + "\"]";
  EXPECT_NO_THROW(parse_json_text(text));
}

// Nested arrays and objects, `levels` deep, closed properly.
std::string nested(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += i % 2 ? "{\"k\":" : "[";
  text += "1";
  for (int i = levels - 1; i >= 0; --i) text += i % 2 ? "}" : "]";
  return text;
}

TEST(JsonReader, OneDepthLimitForBothValueKinds) {
  const int limit = util::kMaxJsonDepth;
  EXPECT_EQ(limit, 256);
  // At the limit the value is whole and can be copied and written out.
  Json at_limit = parse_json_text(nested(limit));
  Json copy = at_limit;
  EXPECT_EQ(dump_compact(copy), nested(limit));
  EXPECT_EQ(util::parse_json_text_unordered(nested(limit)).dump(), nested(limit));
  for (int levels : {limit + 1, 100000}) {
    EXPECT_THROW(parse_json_text(nested(levels)), util::JsonParseError) << levels;
    EXPECT_THROW(util::parse_json_text_unordered(nested(levels)), util::JsonParseError) << levels;
  }
  // A document may be wide at any depth; only nesting counts.
  std::string wide = "[" + std::string(200, '[') + std::string(200, ']') + "," + nested(limit - 1) + "]";
  EXPECT_NO_THROW(parse_json_text(wide));
}

TEST(JsonReader, RefusesWhatHasNoJsonFormOrIsNotUtf8) {
  for (std::string bad : {std::string("1e999"), std::string("[-1e400]"), std::string("{\"w\":1E+309}"),
                          std::string("NaN"), std::string("[Infinity]"), std::string("-Infinity"),
                          std::string("\"\xff\""), std::string("{\"\xc3\":1}"), std::string("\"\xed\xa0\x80\""),
                          std::string("[1]\xff")}) {
    EXPECT_THROW(parse_json_text(bad), util::JsonParseError) << bad;
    EXPECT_THROW(util::parse_json_text_unordered(bad), util::JsonParseError) << bad;
  }
  // Large but finite numbers and integers beyond 64 bits stay numbers.
  EXPECT_EQ(parse_json_text("1.7e308").get<double>(), 1.7e308);
  EXPECT_TRUE(parse_json_text("123456789012345678901234567890").is_number_float());
  EXPECT_EQ(util::parse_json_text_unordered(R"({"b":1,"a":2,"b":3})").dump(), R"({"a":2,"b":3})");
}

TEST(JsonWriters, StreamedPiecesMatchTheCompactForm) {
  for (std::string text : {std::string("plain"), std::string(""), std::string("tab\there \"q\" back\\slash"),
                           std::string("ctl\x01\x1f\x7f"), std::string("Äijä 💪"), std::string("bad \xff byte"),
                           std::string("cut \xc3"), std::string("overlong \xc0\xaf"), std::string("surrogate \xed\xa0\x80"),
                           std::string("nul\0inside", 11)}) {
    std::string out;
    util::append_json_string(out, text);
    EXPECT_EQ(out, dump_compact(Json(text))) << text;
  }
  for (double v : {0.0, -0.0, 100.0, 102.5, 0.1, 1e-05, 1e16, 5e-324, 1.7976931348623157e308, std::nan("")}) {
    std::string out;
    util::append_json_double(out, v);
    EXPECT_EQ(out, dump_compact(Json(v))) << v;
  }
  std::string out;
  util::append_json_int(out, -9223372036854775807LL - 1);
  EXPECT_EQ(out, "-9223372036854775808");
}

TEST(JsonBox, CopiesAreDeepAndMovedFromReadsNull) {
  util::JsonBox a(Json::array({1, 2}));
  util::JsonBox b = a;
  b->push_back(3);
  EXPECT_EQ(a->size(), 2u);
  EXPECT_EQ(b->size(), 3u);
  util::JsonBox c = std::move(b);
  EXPECT_EQ(c->size(), 3u);
  EXPECT_TRUE(std::as_const(b).get().is_null());  // NOLINT(bugprone-use-after-move)
  b->push_back(1);                                 // usable again after a move
  EXPECT_EQ(b->size(), 1u);
}

}  // namespace util_json_test
