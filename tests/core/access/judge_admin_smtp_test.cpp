// Setup mail over SMTP to a loopback server with a throwaway certificate:
// STARTTLS and implicit TLS with verification, login, and the refusals.
#include <gtest/gtest.h>

#include <atomic>

#include "core/access/judge_admin_smtp_sink.hpp"
#include "core/access/password_setup.hpp"
#include "support/accounts_test_support.hpp"
#include "util/smtp.hpp"

namespace core_access_judge_admin_smtp_test {

using accounts_test::AccountServer;
using accounts_test::EnvList;
using accounts_test::Json;
using accounts_test::login;
using smtp_test::SmtpSink;

// Serves as both the user name and the mail address of the manager in settings().
constexpr const char* kManager = "valvoja@liitto.fi";

// The order of the members matters: cert and key are built from dir, and the constructor body then
// writes to those paths.
struct Certificate {
  core_test::TempDir dir;
  std::string cert = (dir.path() / "cert.pem").string();
  std::string key = (dir.path() / "key.pem").string();
  Certificate() { web::testing::write_self_signed_certificate(cert, key); }
  // Gives the default sink, which offers STARTTLS on 127.0.0.1. Tests change the copy before they
  // construct a sink from it.
  SmtpSink::Options sink() const {
    SmtpSink::Options options;
    options.cert_file = cert;
    options.key_file = key;
    return options;
  }
};

// The text after a header name, for a header on one line or folded onto several.
std::string header_value(const std::string& message, const std::string& name) {
  // The leading CRLF ties the name to the start of a line. Callers therefore put a CRLF before the
  // message, or its very first header would not be found.
  std::size_t at = message.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  // Skips the CRLF, the name and the colon with its space: for "To" that is 2 + 4 = 6 characters.
  at += name.size() + 4;
  std::string value;
  for (;;) {
    std::size_t end = message.find("\r\n", at);
    value += message.substr(at, end - at);
    // A next line that begins with a space continues the header. Its CRLF is dropped and the space
    // stays in the value.
    if (message.compare(end + 2, 1, " ") != 0) return value;
    at = end + 2;
  }
}

// Joined text of RFC 2047 Base64 words.
std::string decode_words(const std::string& value) {
  std::string out;
  std::size_t at = 0;
  while ((at = value.find("=?utf-8?b?", at)) != std::string::npos) {
    // The length of the marker "=?utf-8?b?". Text between the words, such as the folding space, is
    // skipped, and a value without such words gives an empty string.
    at += 10;
    std::size_t end = value.find("?=", at);
    // A word that is not valid Base64 turns into a question mark, so the comparison in the test
    // fails visibly.
    out += util::base64_decode(value.substr(at, end - at)).value_or("?");
    at = end + 2;
  }
  return out;
}

// The body starts after the first empty line, hence the 4 for two CRLFs. Line breaks inside the
// Base64 text are taken out before decoding, and text that cannot be decoded gives an empty
// string.
std::string decoded_body(const std::string& message) {
  std::string encoded = message.substr(message.find("\r\n\r\n") + 4);
  std::string joined;
  for (char c : encoded) {
    if (c != '\r' && c != '\n') joined += c;
  }
  return util::base64_decode(joined).value_or("");
}

class SetupMail : public ::testing::Test {
 protected:
  static core::AccountSettings settings() {
    core::AccountSettings s;
    s.judge_admin_managers = {{kManager, "Valvoja Virtanen", kManager}};
    return s;
  }
  // The spaces around the user name are deliberate: the login that reaches the sink must be
  // "postimies" without them.
  EnvList smtp_env(std::uint16_t port) {
    return {{"RAKTO_SMTP_HOST", "127.0.0.1"},         {"RAKTO_SMTP_PORT", std::to_string(port)},
            {"RAKTO_SMTP_USERNAME", " postimies "},   {"RAKTO_SMTP_PASSWORD", "salainen"},
            {"RAKTO_SMTP_FROM", "kisat@seura.fi"}};
  }
  Certificate certificate;
};

TEST_F(SetupMail, StartTlsDeliveryWithLoginAndTheStateLockReleased) {
  // Atomic because the sink's thread writes it and the test's thread reads it.
  std::atomic<bool> lock_free_during_data{false};
  SmtpSink::Options options = certificate.sink();
  options.on_data = [&] {
    // Runs on the sink's thread, which does not hold the lock itself. try_lock fails if the server
    // keeps the state locked while it sends, and a lock that was taken is given back at once.
    bool taken = core::STATE_IO_LOCK.try_lock();
    if (taken) core::STATE_IO_LOCK.unlock();
    lock_free_during_data = taken;
  };
  // The sink comes before the server because its port goes into the server's environment.
  SmtpSink sink(options);
  AccountServer server(smtp_env(sink.port()), settings());
  core::ensure_judge_admin_seed_users();
  // The certificate is self-signed, so it has to be its own trust anchor for the verification to
  // succeed.
  core::set_mail_trust_anchors(certificate.cert);

  auto answer = server.client()->post_json("/api/judge_admin/request_access", {{"username", kManager}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(accounts_test::compact(answer), R"({"message":"ok","delivery":"smtp"})");
  auto mails = sink.mails();
  ASSERT_EQ(mails.size(), 1u);
  const auto& mail = mails[0];
  EXPECT_TRUE(mail.over_tls);
  // The length is given because the text holds a NUL: 9 + 1 + 8 = 18. Without it the string would
  // end after "postimies".
  EXPECT_EQ(mail.auth, std::string("postimies\0salainen", 18));
  EXPECT_EQ(mail.mail_from, "<kisat@seura.fi>");
  EXPECT_EQ(mail.recipients, std::vector<std::string>{"<valvoja@liitto.fi>"});
  const std::string message = "\r\n" + mail.data;
  EXPECT_EQ(header_value(message, "From"), "kisat@seura.fi");
  EXPECT_EQ(header_value(message, "To"), kManager);
  EXPECT_EQ(decode_words(header_value(message, "Subject")), "RAKTO – aseta salasanasi tuomaritietojen hallintaan");
  EXPECT_EQ(header_value(message, "Content-Type"), "text/plain; charset=utf-8");
  const std::string body = decoded_body(message);
  // rfind with position 0 finds the text at the very start or not at all, so this checks a prefix.
  EXPECT_EQ(body.rfind("Hei Valvoja Virtanen,\r\n\r\nRAKTO tuomaritietojen hallintapaneeli", 0), 0u);
  // The check stops at the token's name, as its value is not known to the test.
  EXPECT_NE(body.find("Avaa tämä linkki: https://localhost:5000/?id=judge_admin_access&token="), std::string::npos);
  EXPECT_TRUE(lock_free_during_data);
  // A mail that went out by SMTP must not leave a preview log in the data directory.
  EXPECT_FALSE(std::filesystem::exists(server.data() / core::kMailPreviewLogName));
}

// Calls the mail function directly, without an account server. No user name is set, so no login
// may take place, and the bare line feeds of the text must arrive as CRLF.
TEST_F(SetupMail, ImplicitTlsDelivery) {
  SmtpSink::Options options = certificate.sink();
  options.implicit_tls = true;
  SmtpSink sink(options);
  util::SmtpSettings settings;
  settings.host = "127.0.0.1";
  settings.port = sink.port();
  settings.sender = "kisat@seura.fi";
  settings.implicit_tls = true;
  settings.ca_file = certificate.cert;
  util::send_smtp_mail(settings, {"vastaanottaja@seura.fi", "Plain subject", "rivi 1\nrivi 2\n"});
  auto mails = sink.mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_TRUE(mails[0].over_tls);
  EXPECT_TRUE(mails[0].auth.empty());
  EXPECT_EQ(header_value("\r\n" + mails[0].data, "Subject"), "Plain subject");
  EXPECT_EQ(decoded_body("\r\n" + mails[0].data), "rivi 1\r\nrivi 2\r\n");
}

TEST_F(SetupMail, UnverifiedOrUnencryptedServersGetNothing) {
  struct Case {
    const char* what;
    bool offer_starttls;
    const char* address;
    bool trust_certificate;
  };
  for (const Case& c : {Case{"no STARTTLS offered", false, "127.0.0.1", true},
                        Case{"untrusted certificate", true, "127.0.0.1", false},
                        Case{"certificate of another host", true, "127.0.0.2", true}}) {
    SmtpSink::Options options = certificate.sink();
    options.offer_starttls = c.offer_starttls;
    options.bind_address = c.address;
    // A new sink for each case, so connections() starts from zero.
    SmtpSink sink(options);
    util::SmtpSettings settings;
    settings.host = c.address;
    settings.port = sink.port();
    settings.sender = "kisat@seura.fi";
    settings.username = "postimies";
    settings.password = "salainen";
    if (c.trust_certificate) settings.ca_file = certificate.cert;
    EXPECT_THROW(util::send_smtp_mail(settings, {"a@seura.fi", "s", "b"}), util::SmtpError) << c.what;
    // Exactly one connection shows that the client did reach the server and did not try again in a
    // weaker way after the refusal.
    EXPECT_EQ(sink.connections(), 1) << c.what;
    EXPECT_TRUE(sink.mails().empty()) << c.what;
  }
}

TEST_F(SetupMail, AddressesThatCouldAddHeadersOrRecipientsAreRefused) {
  // Covers a line break, a second recipient, brackets, a space, a letter outside ASCII, a missing
  // and a doubled @, and an empty address.
  for (const char* address : {"a@b.fi\r\nBcc: x@y.fi", "a@b.fi, x@y.fi", "<a@b.fi>", "a b@c.fi", "ä@b.fi", "ab.fi",
                              "a@b@c.fi", ""}) {
    EXPECT_FALSE(util::is_plain_mail_address(address)) << address;
    // build_mail_message checks the address itself, so a caller that skipped is_plain_mail_address
    // still cannot build the message.
    EXPECT_THROW(util::build_mail_message("kisat@seura.fi", {address, "s", "b"}), std::invalid_argument);
  }
  EXPECT_TRUE(util::is_plain_mail_address("etu.suku+kisat@seura-1.fi"));
  // A line break in the subject could add a header just as one in the address could, so it is
  // refused too.
  EXPECT_THROW(util::build_mail_message("kisat@seura.fi", {"a@b.fi", "s\r\nBcc: x@y.fi", "b"}), std::invalid_argument);
}

TEST_F(SetupMail, AFailedSendingIsReportedAtLoginAndDoesNotCountAgainstTheAccount) {
  SmtpSink::Options plain = certificate.sink();
  plain.offer_starttls = false;
  // Held by pointer so that it can be shut down in the middle of the test, while the server lives
  // on.
  auto refusing = std::make_unique<SmtpSink>(plain);
  AccountServer server(smtp_env(refusing->port()), settings());
  core::ensure_judge_admin_seed_users();
  core::set_mail_trust_anchors(certificate.cert);

  // A login with an empty password also triggers the setup mail. The sink offers no STARTTLS, so
  // the sending fails, and the answer has to say so.
  auto failed = login(*server.client(), kManager, "");
  EXPECT_EQ(failed.status, 403);
  EXPECT_EQ(Json::parse(failed.body)["delivery"], "failed");
  refusing.reset();

  SmtpSink working(certificate.sink());
  // The server keeps running and picks up the new port, so the mail settings are read from the
  // environment after its start.
  util::ScopedEnv port("RAKTO_SMTP_PORT", std::to_string(working.port()));
  // The same login follows at once and must be delivered, which shows that the failed sending did
  // not use up the account's allowance.
  auto sent = login(*server.client(), kManager, "");
  EXPECT_EQ(Json::parse(sent.body)["delivery"], "smtp");
  EXPECT_EQ(working.mails().size(), 1u);
}

}  // namespace core_access_judge_admin_smtp_test
