// Signed cookie sessions: round trip, tampering, the 12-hour age and the
// cookie attributes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "util/time.hpp"
#include "web/session.hpp"

namespace {

using namespace std::chrono_literals;

struct SessionCodecTest : ::testing::Test {
  std::shared_ptr<util::ManualClock> clock =
      std::make_shared<util::ManualClock>(std::chrono::system_clock::from_time_t(1765000000));
  web::SessionCodec codec{"signing-key", web::CookieSettings{}};

  void SetUp() override { util::set_clock(clock); }
  void TearDown() override { util::set_clock(nullptr); }

  static web::Session logged_in() {
    web::Session s;
    s.set("username", "sihteeri");
    s.set("role", "secretary");
    s.set("logged_in", true);
    return s;
  }
};

TEST_F(SessionCodecTest, RoundTripKeepsRecordAndPermanence) {
  web::Session s = logged_in();
  s.set_permanent(true);
  web::Session back = codec.decode_value(codec.encode_value(s));
  EXPECT_EQ(back.data(), s.data());
  EXPECT_TRUE(back.permanent());
  EXPECT_FALSE(back.modified());
  EXPECT_TRUE(back.get_bool("logged_in"));
  EXPECT_EQ(back.get_string("username"), "sihteeri");

  // Found among other cookies, and the first valid one of our name wins.
  std::string header = "theme=dark; session=garbage; session=" + codec.encode_value(s) + "; x=1";
  EXPECT_EQ(codec.decode_cookie_header(header).get_string("role"), "secretary");
}

TEST_F(SessionCodecTest, TamperedOrForeignValuesGiveEmptySession) {
  std::string value = codec.encode_value(logged_in());
  std::vector<std::string> bad;
  for (std::size_t i : {std::size_t(0), value.find('.') + 1, value.size() - 1}) {
    std::string v = value;
    v[i] = v[i] == 'A' ? 'B' : 'A';
    bad.push_back(v);
  }
  bad.push_back(value.substr(0, value.size() - 2));
  bad.push_back(value + "x");
  bad.push_back("");
  bad.push_back("...");
  bad.push_back(web::SessionCodec("another-key", {}).encode_value(logged_in()));
  for (const auto& v : bad) {
    web::Session s = codec.decode_value(v);
    EXPECT_TRUE(s.empty()) << v;
    EXPECT_FALSE(s.get_bool("logged_in")) << v;
  }
}

TEST_F(SessionCodecTest, SignatureOlderThanTwelveHoursIsIgnored) {
  std::string value = codec.encode_value(logged_in());
  clock->advance(12h);
  EXPECT_FALSE(codec.decode_value(value).empty());
  clock->advance(1s);
  EXPECT_TRUE(codec.decode_value(value).empty());
  // A value signed far in the future is not ours either.
  std::string future = codec.encode_value(logged_in());
  clock->advance(-1h);
  EXPECT_TRUE(codec.decode_value(future).empty());
}

TEST_F(SessionCodecTest, CookieAttributes) {
  web::Session s = logged_in();
  std::string plain = codec.set_cookie_header(s);
  EXPECT_TRUE(plain.starts_with("session="));
  EXPECT_NE(plain.find("; HttpOnly"), std::string::npos);
  EXPECT_NE(plain.find("; Path=/"), std::string::npos);
  EXPECT_NE(plain.find("; SameSite=Lax"), std::string::npos);
  EXPECT_EQ(plain.find("Expires"), std::string::npos);  // not permanent: a browser-session cookie
  EXPECT_EQ(plain.find("Secure"), std::string::npos);
  EXPECT_EQ(plain.find("Domain"), std::string::npos);

  s.set_permanent(true);
  web::SessionCodec custom("k", web::CookieSettings{"rakto", "Strict", true, "kisat.example.fi", 12h});
  std::string permanent = custom.set_cookie_header(s);
  EXPECT_TRUE(permanent.starts_with("rakto="));
  // 1765000000 + 12 h
  EXPECT_NE(permanent.find("; Expires=Sat, 06 Dec 2025 17:46:40 GMT"), std::string::npos) << permanent;
  EXPECT_NE(permanent.find("; Max-Age=43200"), std::string::npos);
  EXPECT_NE(permanent.find("; Secure"), std::string::npos);
  EXPECT_NE(permanent.find("; Domain=kisat.example.fi"), std::string::npos);
  EXPECT_NE(permanent.find("; SameSite=Strict"), std::string::npos);

  web::Session cleared = logged_in();
  cleared.clear();
  std::string deletion = codec.set_cookie_header(cleared);
  EXPECT_TRUE(deletion.starts_with("session=;"));
  EXPECT_NE(deletion.find("Max-Age=0"), std::string::npos);
}

TEST(Session, ModificationTracking) {
  web::Session s;
  EXPECT_FALSE(s.modified());
  s.erase("absent");
  EXPECT_FALSE(s.modified());
  s.replace_data({{"a", 1}});
  EXPECT_FALSE(s.modified());
  web::Session copy = s;
  copy.erase("a");
  EXPECT_TRUE(copy.modified());
  EXPECT_FALSE(s.modified());
  EXPECT_TRUE(s.contains("a"));
  web::Session moved = std::move(copy);
  EXPECT_TRUE(copy.empty());  // a moved-from session reads as empty
  EXPECT_FALSE(copy.get_bool("a"));
  for (const auto& [value, truth] : std::vector<std::pair<nlohmann::json, bool>>{
           {false, false}, {nullptr, false}, {0, false}, {"", false}, {nlohmann::json::array(), false},
           {nlohmann::json::object(), false}, {"x", true}, {1, true}, {0.5, true}, {true, true}}) {
    web::Session t;
    t.set("k", value);
    EXPECT_EQ(t.get_bool("k"), truth) << value.dump();
  }
}

}  // namespace
