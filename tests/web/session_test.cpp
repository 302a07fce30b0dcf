// Signed cookie sessions: round trip, tampering, the 12-hour age, the
// cookie attributes, and the registry of live session ids.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "util/time.hpp"
#include "web/session.hpp"

namespace web_session_test {

using namespace std::chrono_literals;

// The keys of a signed-in record, as the application hands them to the codec.
const web::LoginKeys kLoginKeys{.signed_in = "logged_in", .owner = "username", .id = "session_id"};

// Every test gets a fresh fixture, and the clock starts at 1765000000 so that expiry dates can be
// compared as literal text. The codec is built before SetUp installs the clock, so the tests rely
// on it asking for the time at each call rather than at construction.
struct SessionCodecTest : ::testing::Test {
  std::shared_ptr<util::ManualClock> clock =
      std::make_shared<util::ManualClock>(std::chrono::system_clock::from_time_t(1765000000));
  web::SessionCodec codec{"signing-key", web::CookieSettings{}};

  void SetUp() override { util::set_clock(clock); }
  // The clock is global to the process, so it is withdrawn after each test. Otherwise later tests
  // would run on a time that stands still.
  void TearDown() override { util::set_clock(nullptr); }

  // The keys match the signed_in and owner names in kLoginKeys, but no session_id is set. The
  // registry tests depend on that gap.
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
  // Filling a session from a cookie does not count as a change; only edits made after decoding do.
  EXPECT_FALSE(back.modified());
  EXPECT_TRUE(back.get_bool("logged_in"));
  EXPECT_EQ(back.get_string("username"), "sihteeri");

  // Found among other cookies, and the first valid one of our name wins.
  std::string header = "theme=dark; session=garbage; session=" + codec.encode_value(s) + "; x=1";
  // The garbage value under the same name must be skipped, not end the search, or a stray cookie
  // could hide the valid one.
  EXPECT_EQ(codec.decode_cookie_header(header).get_string("role"), "secretary");
}

TEST_F(SessionCodecTest, TamperedOrForeignValuesGiveEmptySession) {
  std::string value = codec.encode_value(logged_in());
  std::vector<std::string> bad;
  // Damages the first character, the one after the first dot and the last one. Swapping to B when
  // the character is already A guarantees that the copy really differs.
  for (std::size_t i : {std::size_t(0), value.find('.') + 1, value.size() - 1}) {
    std::string v = value;
    v[i] = v[i] == 'A' ? 'B' : 'A';
    bad.push_back(v);
  }
  bad.push_back(value.substr(0, value.size() - 2));
  bad.push_back(value + "x");
  bad.push_back("");
  bad.push_back("...");
  // This value is well formed and differs only in its key, so nothing but the signature check can
  // turn it away.
  bad.push_back(web::SessionCodec("another-key", {}).encode_value(logged_in()));
  for (const auto& v : bad) {
    web::Session s = codec.decode_value(v);
    EXPECT_TRUE(s.empty()) << v;
    EXPECT_FALSE(s.get_bool("logged_in")) << v;
  }
}

TEST_F(SessionCodecTest, SignatureOlderThanTwelveHoursIsIgnored) {
  std::string value = codec.encode_value(logged_in());
  // The age limit is inclusive: at exactly 43200 seconds the value still decodes, and one second
  // later it gives an empty session.
  clock->advance(12h);
  EXPECT_FALSE(codec.decode_value(value).empty());
  clock->advance(1s);
  EXPECT_TRUE(codec.decode_value(value).empty());
  // A value signed far in the future is not ours either.
  std::string future = codec.encode_value(logged_in());
  // The value was signed at the current time, so moving the clock back an hour leaves its
  // signature 3600 seconds in the future.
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
  // The settings are positional: cookie name, SameSite, Secure, domain and lifetime. The 12 hours
  // show up below both as an Expires date and as Max-Age, 12 * 3600 = 43200.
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
  // Clearing a session that held data must yield a header that deletes the cookie: the same name,
  // an empty value and Max-Age=0.
  cleared.clear();
  std::string deletion = codec.set_cookie_header(cleared);
  EXPECT_TRUE(deletion.starts_with("session=;"));
  EXPECT_NE(deletion.find("Max-Age=0"), std::string::npos);
}

// The modified flag follows real changes to the record. Erasing an absent key changes nothing, and
// replace_data loads a record without marking it.
TEST(Session, ModificationTracking) {
  web::Session s;
  EXPECT_FALSE(s.modified());
  s.erase("absent");
  EXPECT_FALSE(s.modified());
  s.replace_data({{"a", 1}});
  EXPECT_FALSE(s.modified());
  web::Session copy = s;
  // A copy owns its data and its flag, so erasing here must leave the source unmodified and still
  // holding the key.
  copy.erase("a");
  EXPECT_TRUE(copy.modified());
  EXPECT_FALSE(s.modified());
  EXPECT_TRUE(s.contains("a"));
  web::Session moved = std::move(copy);
  EXPECT_TRUE(copy.empty());  // a moved-from session reads as empty
  EXPECT_FALSE(copy.get_bool("a"));
  // get_bool judges a value by its content and does not insist on a JSON boolean: null, zero and
  // empty strings, arrays or objects are false, while "x", 1 and 0.5 are true.
  for (const auto& [value, truth] : std::vector<std::pair<nlohmann::json, bool>>{
           {false, false}, {nullptr, false}, {0, false}, {"", false}, {nlohmann::json::array(), false},
           {nlohmann::json::object(), false}, {"x", true}, {1, true}, {0.5, true}, {true, true}}) {
    web::Session t;
    t.set("k", value);
    EXPECT_EQ(t.get_bool("k"), truth) << value.dump();
  }
}

TEST_F(SessionCodecTest, SecureFollowsTlsUnlessTheSettingDecides) {
  web::Session s = logged_in();
  auto has_secure = [&](const web::SessionCodec& c) {
    return c.set_cookie_header(s).find("; Secure") != std::string::npos;
  };
  struct Case {
    std::optional<bool> setting;
    bool tls;
    bool secure;
  };
  // An unset option follows TLS, while a set one wins either way: false drops Secure even under
  // TLS, and true adds it without TLS.
  for (const Case& c : {Case{std::nullopt, false, false}, Case{std::nullopt, true, true}, Case{false, true, false},
                        Case{true, false, true}}) {
    web::CookieSettings settings;
    settings.secure = c.setting;
    web::SessionCodec custom("k", settings);
    custom.set_serving_tls(c.tls);
    EXPECT_EQ(has_secure(custom), c.secure) << c.setting.value_or(-1) << " tls " << c.tls;
  }
}

// ---- registry of live session ids ------------------------------------------------------

struct SessionRegistryTest : SessionCodecTest {
  // The process id and test name keep parallel runs and neighbouring tests out of each other's
  // directories.
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("rakto-session-registry-" + std::to_string(::getpid()) + "-" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::path file = dir / "login_sessions.json";

  void SetUp() override {
    // The override hides the base version, so it has to be called explicitly or the manual clock
    // would never be installed.
    SessionCodecTest::SetUp();
    // A run that was killed may have left files under a reused process id, and the registry would
    // load them as live sessions.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir);
    SessionCodecTest::TearDown();
  }

  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

// Two codecs share one signing key here. The fixture's plain codec signs whatever it is given,
// while the guarded one also checks logins against the registry, which separates a valid signature
// from a live login.
TEST_F(SessionRegistryTest, ALoginCountsOnlyWhileItsIdIsLive) {
  auto registry = std::make_shared<web::SessionRegistry>(file.string());
  web::SessionCodec guarded("signing-key", web::CookieSettings{}, registry, kLoginKeys);

  // Signed by the right key, yet logged in without a live id: empty.
  for (const nlohmann::json& id : {nlohmann::json(), nlohmann::json("0123456789abcdef0123456789abcdef"),
                                   nlohmann::json(7)}) {
    web::Session forged = logged_in();
    if (!id.is_null()) forged.set(kLoginKeys.id, id);
    // The plain codec has to do the signing, because the guarded one would add a live id to a
    // record that lacks one.
    EXPECT_TRUE(guarded.decode_value(codec.encode_value(forged)).empty()) << id.dump();
  }
  // An anonymous record needs no id.
  web::Session anonymous;
  anonymous.set("device_id", "laite-0000001");
  EXPECT_EQ(guarded.decode_value(guarded.encode_value(anonymous)).get_string("device_id"), "laite-0000001");

  web::Session first = logged_in();
  // begin registers the id and returns it, but the caller must store it in the record before
  // signing; otherwise the cookie would not carry this id.
  const std::string id = registry->begin("sihteeri");
  first.set(kLoginKeys.id, id);
  const std::string cookie = guarded.encode_value(first);
  EXPECT_TRUE(guarded.decode_value(cookie).get_bool("logged_in"));
  EXPECT_EQ(registry->owner_of(id), "sihteeri");

  // A logged-in record without an id gets one when the server signs it.
  web::Session later = guarded.decode_value(guarded.encode_value(logged_in()));
  ASSERT_TRUE(later.get_bool("logged_in"));
  const std::string later_id = later.get_string(kLoginKeys.id);
  EXPECT_EQ(registry->owner_of(later_id), "sihteeri");

  EXPECT_TRUE(registry->end(id));
  EXPECT_FALSE(registry->end(id));
  // The cookie text and its signature are unchanged. Only the registry entry is gone, so ending a
  // session takes effect at once, without waiting for the cookie to age.
  EXPECT_TRUE(guarded.decode_value(cookie).empty());
  EXPECT_TRUE(guarded.decode_cookie_header("session=" + cookie).empty());

  const std::string other_user = registry->begin("admin");
  const std::string kept = registry->begin("sihteeri");
  // The first id was already ended, so sihteeri has two live ids left, later_id and kept. Sparing
  // kept leaves one to end, and admin's session is untouched.
  EXPECT_EQ(registry->end_owner("sihteeri", kept), 1u);  // `later_id` goes
  EXPECT_TRUE(registry->is_live(kept));
  EXPECT_TRUE(registry->is_live(other_user));
  EXPECT_FALSE(registry->is_live(later_id));
}

TEST_F(SessionRegistryTest, LiveIdsSurviveARestartInAnOwnerOnlyFileWithoutTheIds) {
  std::string live;
  std::string ended;
  {
    // The inner scope destroys this registry before the file is examined, so whatever the second
    // one knows must have come from disk.
    web::SessionRegistry registry(file.string());
    live = registry.begin("sihteeri");
    ended = registry.begin("sihteeri");
    registry.end(ended);
  }
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask strips the file type bits, leaving read and write for the owner and nothing for group
  // or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string text = read(file);
  EXPECT_EQ(text.find(live), std::string::npos);  // only digests are kept

  web::SessionRegistry reloaded(file.string());
  EXPECT_TRUE(reloaded.is_live(live));
  EXPECT_FALSE(reloaded.is_live(ended));
  EXPECT_EQ(reloaded.size(), 1u);

  // A damaged file is no failure: nobody is logged in.
  std::ofstream(file) << "{\"sessions\": [{\"id_sha256\": 1}";
  EXPECT_EQ(web::SessionRegistry(file.string()).size(), 0u);
}

// The three limits are checked in turn on one registry, so each step depends on the use times left
// by the one before.
TEST_F(SessionRegistryTest, MemoryIsBoundedPerOwnerInAllAndByDisuse) {
  web::SessionRegistry::Limits limits;
  limits.per_owner = 3;
  limits.total = 5;
  limits.retention = std::chrono::hours(24);
  web::SessionRegistry registry(std::string(), limits);

  std::vector<std::string> ids;
  // Four logins against a limit of three push out the first. The one-second steps give every
  // session a distinct time, so the eviction order is never a tie.
  for (int i = 0; i < 4; ++i) {
    ids.push_back(registry.begin("audience"));
    clock->advance(1s);
  }
  // The owner's least recently used session went; the others stay.
  EXPECT_FALSE(registry.is_live(ids[0]));
  EXPECT_TRUE(registry.is_live(ids[1]));
  clock->advance(1s);
  EXPECT_TRUE(registry.is_live(ids[1]));  // used again: now the newest

  std::string a = registry.begin("a");
  clock->advance(1s);
  std::string b = registry.begin("b");
  clock->advance(1s);
  EXPECT_EQ(registry.size(), 5u);
  // Counting seconds from the first login, ids[1] was last checked at 5, ids[3] began at 3 and
  // ids[2] at 2. With a and b the registry holds 3 + 2 = 5, so c displaces ids[2].
  std::string c = registry.begin("c");  // full: the least recently used of all goes
  EXPECT_EQ(registry.size(), 5u);
  EXPECT_FALSE(registry.is_live(ids[2]));
  EXPECT_TRUE(registry.is_live(ids[1]));
  EXPECT_TRUE(registry.is_live(c));

  clock->advance(25h);
  EXPECT_FALSE(registry.is_live(a));
  // After 25 hours of disuse all five entries are past the 24-hour retention. By the time begin
  // returns they have been dropped, leaving only the new one.
  registry.begin("d");
  EXPECT_EQ(registry.size(), 1u);
}

}  // namespace web_session_test
