// Device tokens: issue, the ordered verification checks, the secrets and the
// revocation list shared with the relay.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/devices/tokens/tokens.hpp"
#include "support/bounded_wait.hpp"
#include "support/device_tokens_test_support.hpp"
#include "util/crypto.hpp"
#include "util/settings.hpp"
#include "util/time.hpp"

namespace core_devices_tokens_tokens_test {

using Json = nlohmann::ordered_json;
using device_tokens::CompanionTokenError;
using companion_test::DataFolder;

// TokenTest puts this value in the environment and sign() passes it directly, so tokens built by
// hand and tokens from issue_device_token verify under one key.
constexpr const char* kSecret = "test-installation-secret-0123456789abcdef";

// An empty result means the action raised no CompanionTokenError, so "" in the case tables below
// stands for "accepted". An exception of another type is not caught and fails the test instead of
// passing for a refusal.
std::string refusal_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const CompanionTokenError& error) {
    return error.what();
  }
  return "";
}

// Leaving device or role as nullopt states no expectation about it. An empty string is an
// expectation of its own: for one and the same token, role "" is refused below while nullopt is
// accepted.
std::string verify_refusal(const std::string& token, std::optional<std::string> device = std::nullopt,
                           std::optional<std::string> role = std::nullopt) {
  return refusal_of([&] { device_tokens::verify_device_token(token, device, role); });
}

// A valid payload as the server issues it, to be changed by a case.
Json base_payload() {
  // One clock reading gives both iat and exp, so they lie exactly 600 seconds apart. The fields
  // also agree with each other: role is in roles, role_subjects has the same keys as roles, and
  // subject_id equals the primary role's subject "7". A case breaks one of these at a time, so
  // keep them consistent when adding a field.
  const auto now = static_cast<std::int64_t>(util::unix_time());
  return Json{{"v", 1},
              {"device_id", "phone-0001-abcd"},
              {"role", "judge_main"},
              {"roles", {"judge_main", "jury"}},
              {"role_subjects", {{"judge_main", "7"}, {"jury", ""}}},
              {"subject_id", "7"},
              {"competition_id", "SM 2027"},
              {"jti", "0123456789abcdef0123456789abcdef"},
              {"iat", now},
              {"exp", now + 600}};
}

// GoogleTest builds a new fixture object for each test, so the data folder and the secret setting
// are set up afresh each time. The CompanionSecret tests below do not use it, because they choose
// their own secret settings.
struct TokenTest : ::testing::Test {
  DataFolder data;
  util::ScopedEnv secret{"RAKTO_COMPANION_TOKEN_SECRET", kSecret};

  // Signs whatever payload it is given, without the checks of issue_device_token. That is how a
  // test reaches the later verification steps with contents that issuing would refuse.
  std::string sign(const Json& payload) { return device_tokens::sign_device_token_payload(payload, kSecret); }
};

TEST_F(TokenTest, LifetimeIsClampedAndTheTokenCarriesItsPayload) {
  // Both values are in seconds. Requests of 10 and -5 are raised to 300, a request of 1000000000
  // is cut to 15552000 (180 days of 86400), and the default passes through unchanged as 3888000
  // (45 days).
  struct Case {
    std::int64_t ttl;
    std::int64_t lifetime;
  } cases[] = {{10, 300}, {1000000000, 15552000}, {device_tokens::DEFAULT_TOKEN_TTL_SECONDS, 3888000}, {-5, 300}};
  for (const Case& c : cases) {
    device_tokens::TokenRequest request;
    // The blanks around the device id and the subject are deliberate: the payload must hold the
    // trimmed forms, or the later comparison with the bare device id would fail.
    request.device_id = "  phone-0001-abcd ";
    request.role = "declaration";
    request.subject_id = " 42 ";
    request.ttl_seconds = c.ttl;
    auto issued = device_tokens::issue_device_token(request);
    const Json& payload = *issued.payload;
    EXPECT_EQ(payload["exp"].get<std::int64_t>() - payload["iat"].get<std::int64_t>(), c.lifetime) << c.ttl;
    EXPECT_EQ(payload["device_id"], "phone-0001-abcd");
    // The request gives neither a role list nor a subject map. The list is then made of the
    // primary role alone, and subject_id becomes that role's entry in the map.
    EXPECT_EQ(payload["roles"], Json::array({"declaration"}));
    EXPECT_EQ(payload["role_subjects"], Json({{"declaration", "42"}}));
    EXPECT_EQ(payload["subject_id"], "42");
    EXPECT_EQ(payload["competition_id"], "");
    EXPECT_EQ(payload["jti"].get<std::string>().size(), 32u);
    // Camera and join fields are left out altogether when not requested, unlike competition_id,
    // which is written as an empty string.
    EXPECT_FALSE(payload.contains("camera_slot") || payload.contains("join_scope"));
    Json verified = device_tokens::verify_device_token(issued.token, "phone-0001-abcd", "declaration");
    EXPECT_EQ(verified["jti"], payload["jti"]);
  }
}

TEST_F(TokenTest, IssueRefusesBadRoleListsAndSubjects) {
  // TokenRequest takes the role list and the subject map as pointers, so these values must outlive
  // the issue call. They are kept here rather than inside the lambdas, which capture them by
  // reference.
  const Json twice = Json::array({"judge_main", "judge_main"});
  const Json without_primary = Json::array({"jury"});
  const Json not_a_list = "judge_main";
  // The request's only role is judge_main, so a subject for jury belongs to a role that was not
  // granted.
  const Json other_role_subject = Json{{"jury", "3"}};
  // Says "3" for the primary role, while the case that uses it sets subject_id to "4"; the two
  // sources must not disagree.
  const Json conflicting_subject = Json{{"judge_main", "3"}};
  struct Case {
    const char* name;
    std::function<void(device_tokens::TokenRequest&)> change;
    std::string refusal;
  } cases[] = {
      {"blank device", [](auto& r) { r.device_id = "  "; }, "device_id puuttuu."},
      {"repeated role", [&](auto& r) { r.roles = &twice; }, "Laitteen rooliluettelo on virheellinen."},
      {"unknown role", [](auto& r) { r.role = "referee"; }, "Laitteen rooliluettelo on virheellinen."},
      {"empty role", [](auto& r) { r.role = ""; }, "Laitteen rooliluettelo on virheellinen."},
      {"roles not a list", [&](auto& r) { r.roles = &not_a_list; }, "Laitteen rooliluettelo on virheellinen."},
      {"primary missing", [&](auto& r) { r.roles = &without_primary; },
       "Laitteen ensisijainen rooli puuttuu rooliluettelosta."},
      {"subjects not a map", [&](auto& r) { r.role_subjects = &twice; }, "Laitteen henkilösidokset ovat virheelliset."},
      {"subject of another role", [&](auto& r) { r.role_subjects = &other_role_subject; },
       "Laitteen henkilösidos ei vastaa myönnettyä roolia."},
      {"two primary subjects", [&](auto& r) { r.role_subjects = &conflicting_subject; r.subject_id = "4"; },
       "Laitteen ensisijainen henkilösidos on ristiriitainen."},
      {"camera slot", [](auto& r) { r.camera_slot = "cam-1"; }, "Kameraslotti vaatii kameraroolin."},
      {"join scope", [](auto& r) { r.join_scope = "ctx"; r.actor_kind = "judge"; }, "Invalid Companion join scope."},
  };
  for (const Case& c : cases) {
    device_tokens::TokenRequest request;
    request.device_id = "phone-0001-abcd";
    request.role = "judge_main";
    // Runs after the defaults are set, so a case can override them, as "blank device" and "unknown
    // role" do. The request is new in each round, so no change carries over to the next case.
    c.change(request);
    EXPECT_EQ(refusal_of([&] { device_tokens::issue_device_token(request); }), c.refusal) << c.name;
  }
}

TEST_F(TokenTest, JoinAndCameraOptionsAreSigned) {
  const Json two_roles = Json::array({"declaration", "speaker"});
  // With no list given, the declaration role stands alone and athlete_access_only is true. Adding
  // speaker as a second role makes it false, although the primary role and the join scope are the
  // same.
  for (bool single : {true, false}) {
    device_tokens::TokenRequest request;
    request.device_id = "join-0123456789abcdef0123456789abcdef";
    request.role = "declaration";
    request.roles = single ? nullptr : &two_roles;
    request.join_scope = "context-1";
    request.actor_kind = "coach";
    request.ttl_seconds = device_tokens::JOIN_TOKEN_TTL_SECONDS;
    Json payload = device_tokens::verify_device_token(device_tokens::issue_device_token(request).token);
    EXPECT_EQ(payload["athlete_access_only"], single);
    EXPECT_EQ(payload["actor_kind"], "coach");
    EXPECT_EQ(payload["join_scope"], "context-1");
  }
  const Json camera_roles = Json::array({"camera", "speaker"});
  // A null subject is stored as "", and blanks are trimmed from both key and value, so " speaker "
  // with " 9 " ends up as speaker with "9".
  const Json subjects = Json{{"camera", nullptr}, {" speaker ", " 9 "}};
  device_tokens::TokenRequest camera;
  camera.device_id = "camera-phone-1";
  camera.role = "camera";
  camera.roles = &camera_roles;
  camera.role_subjects = &subjects;
  camera.camera_slot = " left ";
  // The expected role is speaker while the primary role is camera: it is enough that the role is
  // in the granted list.
  Json payload = device_tokens::verify_device_token(device_tokens::issue_device_token(camera).token, std::nullopt, "speaker");
  EXPECT_EQ(payload["camera_slot"], "left");
  EXPECT_EQ(payload["role_subjects"], Json({{"camera", ""}, {"speaker", "9"}}));
}

TEST_F(TokenTest, VerificationRunsItsChecksInOrder) {
  const std::string valid = sign(base_payload());
  // Cuts the middle part out of "v1.<payload>.<signature>". For "v1.abc.sig" the last dot is at 6,
  // so 6 - 3 = 3 characters from position 3 give "abc".
  const std::string payload_part = valid.substr(3, valid.rfind('.') - 3);
  std::string tampered = valid;
  // Position 5 is the third payload character, since "v1." takes 0 to 2. It is swapped for another
  // Base64 letter, so the token keeps its shape and the refusal must come from the signature
  // check.
  tampered[5] = tampered[5] == 'A' ? 'B' : 'A';  // one payload character
  // The change is made before signing, so the signature matches and the refusal has to come from a
  // check on the contents.
  auto signed_with = [&](std::function<void(Json&)> change) {
    Json payload = base_payload();
    change(payload);
    return sign(payload);
  };
  // Signs raw text instead of a JSON value, for payloads that cannot be parsed. The signature
  // covers the version tag, the dot and the encoded payload, not the payload alone.
  auto signed_text = [&](const std::string& text) {
    const std::string part = util::base64url_encode(text);
    return "v1." + part + "." + util::base64url_encode(util::hmac_sha256(kSecret, "v1." + part));
  };
  // The rows follow the order of the checks: shape, signature, parsing, version, expiry, roles,
  // subjects, camera slot, required ids. A token with tag v2 would fail the signature as well,
  // since the tag is signed, so its message shows that the shape is looked at first. For expiry, a
  // missing value counts as expired, a word is refused as having no expiry, and digits held in a
  // string are accepted.
  struct Case {
    const char* name;
    std::string token;
    std::string refusal;
  } cases[] = {
      {"blanks around", "  " + valid + "\n", ""},
      {"version tag v2", "v2" + valid.substr(2), "Virheellinen laitevaltuutus."},
      {"four parts", valid + ".x", "Virheellinen laitevaltuutus."},
      {"two parts", "v1." + payload_part, "Virheellinen laitevaltuutus."},
      {"changed payload character", tampered, "Virheellinen laitevaltuutuksen allekirjoitus."},
      {"signature not Base64", "v1." + payload_part + ".***", "Virheellinen laitevaltuutuksen allekirjoitus."},
      {"other secret", device_tokens::sign_device_token_payload(base_payload(), "another-secret"),
       "Virheellinen laitevaltuutuksen allekirjoitus."},
      {"payload not JSON", signed_text("{not json"), "Virheellinen laitevaltuutuksen sisältö."},
      {"payload not UTF-8", signed_text("{\"v\":\"\xff\"}"), "Virheellinen laitevaltuutuksen sisältö."},
      {"payload an array", signed_text("[1]"), "Laitevaltuutuksen versio ei ole tuettu."},
      {"version 2", signed_with([](Json& p) { p["v"] = 2; }), "Laitevaltuutuksen versio ei ole tuettu."},
      {"expiry a word", signed_with([](Json& p) { p["exp"] = "soon"; }), "Laitevaltuutuksen voimassaolo puuttuu."},
      {"expiry missing", signed_with([](Json& p) { p.erase("exp"); }), "Laitevaltuutus on vanhentunut."},
      {"expired", signed_with([](Json& p) { p["exp"] = p["iat"]; }), "Laitevaltuutus on vanhentunut."},
      {"expiry as text", signed_with([](Json& p) { p["exp"] = std::to_string(p["iat"].get<std::int64_t>() + 60); }),
       ""},
      {"repeated role", signed_with([](Json& p) { p["roles"] = {"judge_main", "judge_main"}; }),
       "Laitteen rooliluettelo on virheellinen."},
      {"primary not granted", signed_with([](Json& p) { p["roles"] = {"jury"}; }),
       "Laitteen ensisijainen rooli puuttuu rooliluettelosta."},
      {"subject map with an extra role",
       signed_with([](Json& p) { p["role_subjects"]["speaker"] = ""; }),
       "Laitevaltuutuksen henkilösidokset ovat virheelliset."},
      {"subject not text", signed_with([](Json& p) { p["role_subjects"]["jury"] = 5; }),
       "Laitevaltuutuksen henkilösidokset ovat virheelliset."},
      {"primary subject differs", signed_with([](Json& p) { p["subject_id"] = "8"; }),
       "Laitevaltuutuksen ensisijainen henkilösidos on ristiriitainen."},
      {"camera slot without the role", signed_with([](Json& p) { p["camera_slot"] = "cam-1"; }),
       "Laitevaltuutuksen kameraslotti on virheellinen."},
      {"no token id", signed_with([](Json& p) { p["jti"] = " "; }), "Laitevaltuutuksesta puuttuu pakollisia tietoja."},
      {"no device id", signed_with([](Json& p) { p.erase("device_id"); }),
       "Laitevaltuutuksesta puuttuu pakollisia tietoja."},
  };
  for (const Case& c : cases) EXPECT_EQ(verify_refusal(c.token), c.refusal) << c.name;

  // Blanks around both expectations are ignored, and jury is accepted although the primary role is
  // judge_main.
  EXPECT_EQ(verify_refusal(valid, " phone-0001-abcd ", " jury "), "");
  EXPECT_EQ(verify_refusal(valid, "phone-0002-abcd"), "Laitevaltuutus kuuluu toiselle laitteelle.");
  EXPECT_EQ(verify_refusal(valid, std::nullopt, "speaker"), "Laitevaltuutuksen rooli ei täsmää.");
  // An empty role matches none of the granted ones. It must not be taken for "no expectation",
  // which is nullopt.
  EXPECT_EQ(verify_refusal(valid, std::nullopt, ""), "Laitevaltuutuksen rooli ei täsmää.");
  // The device check comes before the role check.
  EXPECT_EQ(verify_refusal(valid, "phone-0002-abcd", "speaker"), "Laitevaltuutus kuuluu toiselle laitteelle.");
}

TEST_F(TokenTest, ExpiryIsComparedWithTheClock) {
  // Issuing and verifying both take the time from this clock, so the test can move to the expiry
  // without sleeping.
  auto clock = std::make_shared<util::ManualClock>();
  util::set_clock(clock);
  device_tokens::TokenRequest request;
  request.device_id = "phone-0001-abcd";
  request.role = "speaker";
  // This is the shortest lifetime allowed, so it is used as given; a smaller number would be
  // raised and the steps below would no longer meet the expiry.
  request.ttl_seconds = 300;
  const std::string token = device_tokens::issue_device_token(request).token;
  clock->advance(std::chrono::seconds(299));
  EXPECT_EQ(verify_refusal(token), "");
  // 299 + 1 = 300 seconds after issue the token is refused: the moment of expiry is already
  // outside its lifetime.
  clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(verify_refusal(token), "Laitevaltuutus on vanhentunut.");
  // The clock is shared by the whole process, so later tests would keep reading the manual one
  // without this reset. The checks above are EXPECT, not ASSERT, so a failed one still lets the
  // test reach this line.
  util::set_clock(nullptr);
}

// A phone's token is checked in full once; the kept check holds only for the
// same secret and the same expectations (expiry and revocations: above and
// below, each after a first successful check).
TEST_F(TokenTest, AKeptCheckHoldsOnlyForItsSecretAndExpectations) {
  device_tokens::TokenRequest request;
  request.device_id = "phone-0001-abcd";
  request.role = "speaker";
  const std::string token = device_tokens::issue_device_token(request).token;
  // This success comes first on purpose: the refusals that follow would show nothing about a kept
  // check if the token had not already passed once.
  EXPECT_EQ(verify_refusal(token), "");
  EXPECT_EQ(verify_refusal(token, "phone-0002-abcd"), "Laitevaltuutus kuuluu toiselle laitteelle.");
  EXPECT_EQ(verify_refusal(token, std::nullopt, "jury"), "Laitevaltuutuksen rooli ei täsmää.");
  EXPECT_EQ(verify_refusal(token, "phone-0001-abcd", "speaker"), "");
  // Overrides the fixture's setting of the same variable. The token text is unchanged, so only a
  // check tied to the secret can notice the difference.
  util::ScopedEnv other("RAKTO_COMPANION_TOKEN_SECRET", "another-installation-secret-0123456789");
  EXPECT_EQ(verify_refusal(token), "Virheellinen laitevaltuutuksen allekirjoitus.");
}

TEST_F(TokenTest, LegacyPayloadGetsItsRoleListAndSubjects) {
  // A payload that has only the single role and subject_id. Verification fills in roles and
  // role_subjects from them in the payload it returns, trimming " 7 " to "7", so callers can read
  // the lists in either case.
  Json legacy = base_payload();
  legacy.erase("roles");
  legacy.erase("role_subjects");
  legacy["subject_id"] = " 7 ";
  Json payload = device_tokens::verify_device_token(sign(legacy), std::nullopt, "judge_main");
  EXPECT_EQ(payload["roles"], Json::array({"judge_main"}));
  EXPECT_EQ(payload["role_subjects"], Json({{"judge_main", "7"}}));
  EXPECT_TRUE(device_tokens::device_token_has_role(payload, " judge_main "));
  EXPECT_FALSE(device_tokens::device_token_has_role(payload, "jury"));
  // Here roles is a plain string rather than a list. It grants nothing, and the matching role
  // field does not make up for it.
  EXPECT_FALSE(device_tokens::device_token_has_role(Json{{"role", "jury"}, {"roles", "jury"}}, "jury"));
}

// The token format reproduced by an independent implementation (Python's
// standard library): its tokens verify here, and ours are byte for byte what
// it writes for the same payload.
TEST_F(TokenTest, TokensAgreeWithAnIndependentImplementation) {
  const std::string script = data.path() / "token.py";
  // The script fixes the exact form of a token: keys sorted, no blanks after separators, non-ASCII
  // text left as UTF-8, Base64 in its URL alphabet without the "=" padding. A change to any of
  // these on the C++ side makes the comparison below fail.
  companion_test::write_file(script, R"(import base64, hashlib, hmac, json, os
secret = os.environ["TOKEN_TEST_SECRET"].encode("utf-8")
def b64(data): return base64.urlsafe_b64encode(data).decode("ascii").rstrip("=")
payload = json.loads(os.environ["TOKEN_TEST_PAYLOAD"])
part = b64(json.dumps(payload, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8"))
print("v1." + part + "." + b64(hmac.new(secret, ("v1." + part).encode("ascii"), hashlib.sha256).digest()))
)");
  Json payload = base_payload();
  // Quotes, a backslash and a slash are characters that JSON writers may escape differently. The
  // keys are also out of order: ordered_json keeps the order of insertion, so signing must sort
  // them itself to match sort_keys.
  payload["role_subjects"] = Json{{"jury", "Äijälä \"A\"/\\"}, {"judge_main", "7"}};
  payload["competition_id"] = "Kevät-SM 2027 — Åbo\u2028";
  payload["z_extra"] = Json{{"b", {1, 2.5, true, nullptr}}, {"a", "\x1f\t"}};
  // The secret and the payload travel as environment variables, so their quotes and backslashes
  // never pass through the shell's command line.
  util::ScopedEnv secret_env("TOKEN_TEST_SECRET", kSecret);
  util::ScopedEnv payload_env("TOKEN_TEST_PAYLOAD", payload.dump());
  std::string python_token;
  {
    // The error stream is joined to the output, so if Python fails its message ends up in
    // python_token and is shown by the exit status check. The test needs python3 on the search
    // path.
    FILE* out = ::popen(("python3 " + script + " 2>&1").c_str(), "r");
    ASSERT_NE(out, nullptr);
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, out) != nullptr) python_token += buffer;
    // pclose waits for the script and returns its status. Anything but 0 ends the test here,
    // before an error text is compared as if it were a token.
    ASSERT_EQ(::pclose(out), 0) << python_token;
  }
  while (!python_token.empty() && python_token.back() == '\n') python_token.pop_back();
  EXPECT_EQ(device_tokens::sign_device_token_payload(payload, kSecret), python_token);
  Json verified = device_tokens::verify_device_token(python_token, "phone-0001-abcd", "jury");
  EXPECT_EQ(verified["role_subjects"]["jury"], "Äijälä \"A\"/\\");
}

TEST_F(TokenTest, PairingHashIsKeyedAndTrimmed) {
  // A blank pairing token gives an empty string, not the HMAC of empty text, so it cannot be
  // mistaken for the hash of a real one.
  EXPECT_EQ(device_tokens::pairing_token_hash("   "), "");
  EXPECT_EQ(device_tokens::pairing_token_hash(" abc "), util::hmac_sha256_hex(kSecret, "abc"));
}

// ---- secrets ---------------------------------------------------------------------

TEST(CompanionSecret, SharedRelaySecretAloneIsBothSecretsAndNoFileIsTouched) {
  DataFolder data;
  // Five characters are accepted from the environment once trimmed. The file is treated more
  // strictly: a text of 31 characters is refused further down.
  util::ScopedEnv shared("RAKTO_RELAY_SHARED_SECRET", "  short  ");
  EXPECT_EQ(device_tokens::load_or_create_companion_secret(), "short");
  EXPECT_EQ(device_tokens::relay_control_secret(), "short");
  device_tokens::TokenRequest request;
  request.device_id = "phone-0001-abcd";
  request.role = "jury";
  const std::string token = device_tokens::issue_device_token(request).token;
  // Recomputes the signature over everything before the last dot, with "short" as the key. This
  // proves that the trimmed relay secret really signs tokens and is not merely returned by the
  // getter.
  EXPECT_EQ(token.substr(token.rfind('.') + 1),
            util::base64url_encode(util::hmac_sha256("short", token.substr(0, token.rfind('.')))));
  EXPECT_FALSE(std::filesystem::exists(data.secret_file()));

  // The token secret wins over it for signatures, never for the control secret.
  util::ScopedEnv token_secret("RAKTO_COMPANION_TOKEN_SECRET", "token-secret");
  EXPECT_EQ(device_tokens::load_or_create_companion_secret(), "token-secret");
  EXPECT_EQ(device_tokens::relay_control_secret(), "short");
  // The token was signed with "short". Once a token secret is set it is the only one tried, so
  // tokens signed with the relay secret stop verifying.
  EXPECT_EQ(verify_refusal(token), "Virheellinen laitevaltuutuksen allekirjoitus.");
  EXPECT_FALSE(std::filesystem::exists(data.secret_file()));
}

TEST(CompanionSecret, FreshFolderGetsAnOwnerOnlyFileThatIsThenReused) {
  DataFolder data;
  // A setting of blanks counts as no setting, which sends the call to the file in the data folder.
  util::ScopedEnv blank("RAKTO_COMPANION_TOKEN_SECRET", "   ");
  const std::string secret = device_tokens::load_or_create_companion_secret();
  const std::string file_text = companion_test::read_file(data.secret_file());
  // The newline is part of the file but not of the secret; a reader that kept it would compute
  // different signatures.
  EXPECT_EQ(file_text, secret + "\n");
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(data.secret_file().c_str(), &info), 0);
  // The mask keeps the permission bits and drops the file type bits that st_mode also carries.
  // 0600 is read and write for the owner and nothing for anyone else.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(device_tokens::load_or_create_companion_secret(), secret);
  // Without a shared relay secret the control secret is derived: the hex HMAC of a fixed label,
  // keyed with the token secret. Changing the label or the key gives a different control secret.
  EXPECT_EQ(device_tokens::relay_control_secret(), util::hmac_sha256_hex(secret, "rakto-relay-control-v1"));
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data.path()), std::filesystem::directory_iterator()), 1);
}

TEST(CompanionSecret, RacingFirstUsesAgreeOnOneSecret) {
  DataFolder data;
  // Sized before the threads start, so each one writes to its own element and the vector never
  // reallocates under them.
  std::vector<std::string> seen(8);
  std::vector<core_test::BoundedThread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value because the loop goes on changing i while the threads run.
    threads.emplace_back([&, i] { seen[i] = device_tokens::load_or_create_companion_secret(); });
  }
  for (auto& t : threads) t.join();
  for (const auto& secret : seen) EXPECT_EQ(secret, seen.front());
  // Equal return values are not enough: the file must hold the same secret, or the next process
  // would start with another one.
  EXPECT_EQ(companion_test::read_file(data.secret_file()), seen.front() + "\n");
}

TEST(CompanionSecret, ShortFileIsRefusedAtEveryUseAndNeverOverwritten) {
  DataFolder data;
  const std::string short_text = std::string(31, 'x') + "\n";
  companion_test::write_file(data.secret_file(), short_text);
  // The second round shows that the first refusal did not lead to a new secret being created in
  // place of the short one.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(refusal_of([] { device_tokens::load_or_create_companion_secret(); }),
              "Companion-salaisuustiedosto on virheellinen.");
  }
  // Verification needs the secret before it can judge a signature, so a bad secret file is
  // reported under its own message and not as a bad token.
  EXPECT_EQ(verify_refusal("v1.e30.x"), "Companion-salaisuustiedosto on virheellinen.");
  EXPECT_EQ(companion_test::read_file(data.secret_file()), short_text);

  // The file setting is read at every use.
  const auto other = data.path() / "elsewhere" / "secret.key";
  util::ScopedEnv file("RAKTO_COMPANION_SECRET_FILE", other.string());
  EXPECT_EQ(device_tokens::load_or_create_companion_secret().size(), 64u);
  EXPECT_TRUE(std::filesystem::exists(other));
}

// The file's text is kept only while the file stays the one read: a secret
// written over it (also of the same length, at once) or a file put in its
// place is used from the next use on.
TEST(CompanionSecret, AChangedOrReplacedFileIsUsedAtOnce) {
  DataFolder data;
  // One repeated letter marks which write a result came from, and the fixed length of 48 means
  // that the file size cannot give a change away.
  const auto secret_of = [](char c) { return std::string(48, c); };
  companion_test::write_file(data.secret_file(), secret_of('a') + "\n");
  EXPECT_EQ(device_tokens::load_or_create_companion_secret(), secret_of('a'));
  // Written over within the same clock tick, length unchanged.
  companion_test::write_file(data.secret_file(), secret_of('b') + "\n");
  EXPECT_EQ(device_tokens::load_or_create_companion_secret(), secret_of('b'));

  // Once the file has settled its text is kept, and still any change shows.
  auto clock = std::make_shared<util::ManualClock>();
  util::set_clock(clock);
  // Moves the time well past the file's last change. Until then a further write could fall in the
  // same tick and leave the timestamp as it was.
  clock->advance(std::chrono::seconds(10));
  EXPECT_EQ(device_tokens::load_or_create_companion_secret(), secret_of('b'));
  // Asked twice on purpose: the first call can store the settled text and the second can use the
  // kept copy, so the replacement below is tried against a filled cache.
  EXPECT_EQ(device_tokens::load_or_create_companion_secret(), secret_of('b'));
  const auto replacement = data.path() / "replacement.key";
  companion_test::write_file(replacement, secret_of('c') + "\n");
  // The new file has the same name and length as the one kept, so the change must be noticed by
  // something other than those two.
  std::filesystem::rename(replacement, data.secret_file());
  EXPECT_EQ(device_tokens::load_or_create_companion_secret(), secret_of('c'));
  EXPECT_EQ(device_tokens::load_or_create_companion_secret(), secret_of('c'));
  companion_test::write_file(data.secret_file(), secret_of('d') + "dd\n");
  EXPECT_EQ(device_tokens::load_or_create_companion_secret(), secret_of('d') + "dd");
  // With the file gone the kept text must not be served. A new 64-character secret is created and
  // written, as in a fresh folder.
  std::filesystem::remove(data.secret_file());
  const std::string created = device_tokens::load_or_create_companion_secret();
  EXPECT_EQ(created.size(), 64u);
  EXPECT_EQ(companion_test::read_file(data.secret_file()), created + "\n");
  util::set_clock(nullptr);
}

// ---- revocations ---------------------------------------------------------------------

TEST_F(TokenTest, RevokedTokenIsRefusedAndAnUnreadableListRefusesEveryToken) {
  device_tokens::TokenRequest request;
  request.device_id = "phone-0001-abcd";
  request.role = "speaker";
  auto issued = device_tokens::issue_device_token(request);
  const std::string jti = (*issued.payload)["jti"];
  EXPECT_EQ(verify_refusal(issued.token), "");  // no list yet

  device_tokens::revoke_device_token(jti, (*issued.payload)["exp"]);
  EXPECT_EQ(verify_refusal(issued.token), "Laitevaltuutus on peruttu.");

  // A second token with its own id that is not revoked, so the refusals in the table come from the
  // state of the list and not from an entry for this token.
  const std::string other = device_tokens::issue_device_token(request).token;
  // A list that cannot be read refuses even tokens that are not in it, since nobody can tell what
  // it held. A blank file counts as an empty list, and an entry whose time is past has no effect.
  struct Case {
    const char* name;
    std::string content;
    std::string refusal;
  } cases[] = {
      {"not JSON", "{broken", "Peruttujen laitevaltuutusten luetteloa ei voitu lukea."},
      {"a list", "[\"" + jti + "\"]", "Peruttujen laitevaltuutusten luetteloa ei voitu lukea."},
      {"blank", " \n", ""},
      {"expired entry", "{\"" + jti + "\": 1}", ""},
  };
  for (const Case& c : cases) {
    companion_test::write_file(data.revocation_file(), c.content);
    EXPECT_EQ(verify_refusal(other), c.refusal) << c.name;
  }
}

TEST_F(TokenTest, RevocationWritesKeepTheLiveEntriesSorted) {
  const auto now = static_cast<std::int64_t>(util::unix_time());
  // A blank token id is ignored without an error, and the list file is not even created.
  device_tokens::revoke_device_token("  ", 5);
  EXPECT_FALSE(std::filesystem::exists(data.revocation_file()));
  // Seeds an entry that expired long ago, one whose time is not a number, and a live one. The next
  // write keeps only the live one.
  companion_test::write_file(data.revocation_file(),
                             "{\"old\": 10, \"bad\": \"soon\", \"live\": " + std::to_string(now + 100) + "}");
  // The expiry may come as a floating number, as text or as an integer. The fraction is dropped,
  // so now + 50.9 is stored as now + 50.
  device_tokens::revoke_device_token("b-token", static_cast<double>(now) + 50.9);
  device_tokens::revoke_device_token("a-token", std::to_string(now + 60));
  device_tokens::revoke_device_token("a-token", now + 70);  // the later call wins
  device_tokens::revoke_device_token("c-token", nullptr);   // no expiry: 180 days
  const std::string text = companion_test::read_file(data.revocation_file());
  Json revoked = Json::parse(text);
  // The exact expiry of c-token depends on when the call ran, so its value is copied from the
  // result here and checked on its own below. The entries old and bad must be gone.
  EXPECT_EQ(revoked, Json::parse("{\"a-token\": " + std::to_string(now + 70) + ", \"b-token\": " +
                                 std::to_string(now + 50) + ", \"c-token\": " +
                                 revoked["c-token"].dump() + ", \"live\": " + std::to_string(now + 100) + "}"));
  // 15552000 seconds are 180 days. It is a lower bound because the clock may have moved on since
  // now was read.
  EXPECT_GE(revoked["c-token"].get<std::int64_t>(), now + 15552000);
  EXPECT_LT(text.find("a-token"), text.find("b-token"));
  EXPECT_EQ(text.substr(0, 4), "{\n  ");
  EXPECT_EQ(text.back(), '\n');

  companion_test::write_file(data.revocation_file(), "{broken");
  // A list that cannot be parsed stops the write. Starting over with a new list would lose the
  // revocations the broken file may still hold, so its text must stay as it was.
  EXPECT_THROW(device_tokens::revoke_device_token("d-token", now + 10), std::runtime_error);
  EXPECT_EQ(companion_test::read_file(data.revocation_file()), "{broken");
}

// Every token check reads the list: its file's text is read once while the
// file stays the one read, and any change to it shows at the next check.
TEST_F(TokenTest, TheRevocationListIsReadOnceWhileItsFileIsUnchanged) {
  device_tokens::TokenRequest request;
  request.device_id = "phone-0001-abcd";
  request.role = "speaker";
  auto issued = device_tokens::issue_device_token(request);
  const std::string jti = (*issued.payload)["jti"];
  device_tokens::revoke_device_token(jti, (*issued.payload)["exp"]);

  auto clock = std::make_shared<util::ManualClock>();
  util::set_clock(clock);
  clock->advance(std::chrono::seconds(10));  // the file has settled
  // The counter may already stand above zero from earlier reads in the same process, so the test
  // looks at the difference.
  const std::uint64_t before = device_tokens::revocation_file_reads();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(verify_refusal(issued.token), "Laitevaltuutus on peruttu.");
  // The first of the five checks reads the settled file and keeps its text; the other four use
  // that text yet still refuse the token.
  EXPECT_EQ(device_tokens::revocation_file_reads() - before, 1u);

  // The revocation lapses (another text of the same length) and the token is taken again.
  std::string text = companion_test::read_file(data.revocation_file());
  // The search starts after the token id, because the id can contain digits itself and would
  // otherwise be taken for the expiry.
  const std::size_t digits = text.find_first_of("0123456789", text.find(jti) + jti.size());
  const std::size_t end = text.find_first_not_of("0123456789", digits);
  // Puts blanks and a final 1 over the old number: ten digits become nine blanks and "1". The text
  // is still valid JSON of the same length, but the expiry is now long past.
  text.replace(digits, end - digits, std::string(end - digits - 1, ' ') + "1");
  companion_test::write_file(data.revocation_file(), text);
  EXPECT_EQ(verify_refusal(issued.token), "");
  util::set_clock(nullptr);
}

}  // namespace core_devices_tokens_tokens_test
