// The hardened XML reader, and the address rules and redirects of outside
// fetches.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "util/http_client.hpp"
#include "util/safe_xml.hpp"

namespace util_safe_xml_test {

// Returns the kind of XmlError that reading the text raises; the tree of a successful read is
// dropped. The default cap of 100 elements is far above what the small documents here contain, so
// it decides nothing unless a test passes its own.
util::XmlFailure failure_of(const std::string& xml, std::size_t max_elements = 100) {
  try {
    util::read_xml_tree(xml, max_elements);
  } catch (const util::XmlError& error) {
    return error.kind();
  }
  ADD_FAILURE() << "read: " << xml;
  // Reached only when the read did not throw. The function must still return something, and
  // ADD_FAILURE has already failed the test, so a caller that expects malformed cannot pass by
  // accident.
  return util::XmlFailure::malformed;
}

// Puts the byte order mark FF FE first and a zero byte after each character, so "a" becomes 61 00.
// This is right for ASCII only, since a byte of a multi-byte character would be widened by itself.
std::string utf16le(const std::string& ascii) {
  std::string out = "\xFF\xFE";
  // The braces build a two-character string from a list; with parentheses the same arguments would
  // mean a count and a fill character.
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

TEST(SafeXmlTest, DeclarationsAreRefusedByTheParserInAnyEncoding) {
  using util::XmlFailure;
  EXPECT_EQ(failure_of("<!DOCTYPE a><a/>"), XmlFailure::declaration);
  EXPECT_EQ(failure_of("<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><a>&e;</a>"), XmlFailure::declaration);
  // In this encoding zero bytes separate the letters, so a plain byte search for "<!DOCTYPE" would
  // find nothing; the refusal has to come after decoding.
  EXPECT_EQ(failure_of(utf16le("<!DOCTYPE a><a/>")), XmlFailure::declaration);
  // An entity used without any declaration counts as a syntax error, not as a declaration, and so
  // do a wrong end tag and an empty document.
  EXPECT_EQ(failure_of("<a>&undefined;</a>"), XmlFailure::malformed);
  EXPECT_EQ(failure_of("<a><b></a>"), XmlFailure::malformed);
  EXPECT_EQ(failure_of(""), XmlFailure::malformed);
}

TEST(SafeXmlTest, DeclarationsAreSeenInAnyCaseAndSpacing) {
  // This check works on text that need not be well formed: the second sample has a blank after
  // "<!", and the third has no root element.
  for (const std::string& xml : {std::string("<!doctype a><a/>"), std::string("<! ENTITY x 'y'>"), utf16le("<!DOCTYPE a>")}) {
    EXPECT_TRUE(util::mentions_xml_declaration(xml)) << xml;
  }
  // Comments and CDATA sections also begin with "<!", so those two characters alone must not count
  // as a declaration.
  EXPECT_FALSE(util::mentions_xml_declaration("<!-- a comment --><a><![CDATA[x]]></a>"));
}

TEST(SafeXmlTest, TreeNamesAndTheElementCap) {
  // The document has exactly four elements (r, c, n:c and c) and the cap is 4, so a document that
  // just reaches the cap is still read.
  const util::XmlNode root = util::read_xml_tree(
      "<r xmlns:n=\"urn:n\" k=\"v\">head<c>one</c>tail<n:c n:k=\"w\"/><c>two</c></r>", 4);
  EXPECT_EQ(root.name, "r");
  EXPECT_EQ(*root.attribute("k"), "v");
  // The text of a node is what stands before its first child; "tail", which follows the first c,
  // is not part of it.
  EXPECT_EQ(root.text, "head");
  ASSERT_EQ(root.children.size(), 3u);
  // Two children are named plain c, and the lookup gives the first. The one between them does not
  // match by local name alone, as its full name carries the namespace in braces.
  EXPECT_EQ(root.child("c")->text, "one");
  EXPECT_EQ(root.children[1].name, "{urn:n}c");
  EXPECT_EQ(root.children[1].attributes[0].first, "{urn:n}k");
  EXPECT_EQ(util::xml_local_name(root.children[1].name), "c");
  // The root counts too: r and four c make five elements, one over the cap.
  EXPECT_EQ(failure_of("<r><c/><c/><c/><c/></r>", 4), util::XmlFailure::too_many_elements);
  // The cap stops the parse where it is reached, before a later fault.
  EXPECT_EQ(failure_of("<r><c/><c/><c/><c/><broken", 4), util::XmlFailure::too_many_elements);
}

TEST(SafeXmlTest, NestingIsCappedWhileParsing) {
  // Within the element cap, yet deep enough that freeing its tree would
  // overflow a small thread stack.
  constexpr std::size_t kDepth = 100000;
  std::string xml;
  for (std::size_t i = 0; i < kDepth; ++i) xml += "<e>";
  for (std::size_t i = 0; i < kDepth; ++i) xml += "</e>";
  // The cap equals the number of elements, so the element count cannot be the cause of the
  // refusal; only the depth can.
  EXPECT_EQ(failure_of(xml, kDepth), util::XmlFailure::too_deep);
  std::string shallow;
  for (int i = 0; i < 200; ++i) shallow += "<e>";
  for (int i = 0; i < 200; ++i) shallow += "</e>";
  // Two hundred levels are still read. The size looks only at the outermost element, which holds
  // the single next one.
  EXPECT_EQ(util::read_xml_tree(shallow, 1000).children.size(), 1u);
}

TEST(AddressRulesTest, PublicAddresses) {
  for (const char* address : {"8.8.8.8", "93.184.216.34", "2606:4700::1111", "2a00:1450:4001::200e"}) {
    EXPECT_TRUE(util::is_public_address(address)) << address;
  }
  // Besides private, loopback, link-local, multicast and documentation ranges, an IPv4-mapped
  // address is refused even when the inner address is public, as with ::ffff:8.8.8.8. Host names,
  // an address with a zone and empty text are not public addresses either.
  for (const char* address :
       {"127.0.0.1", "10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.1", "169.254.169.254", "100.64.0.1",
        "100.127.255.255", "0.0.0.0", "224.0.0.1", "255.255.255.255", "192.0.2.1", "::", "::1", "::ffff:127.0.0.1",
        "::ffff:8.8.8.8", "::127.0.0.1", "fc00::1", "fd12:3456::1", "fe80::1", "ff02::1", "2001:db8::1", "fe80::1%eth0",
        "example.org", ""}) {
    EXPECT_FALSE(util::is_public_address(address)) << address;
  }
  EXPECT_TRUE(util::is_public_address("100.128.0.1"));
  EXPECT_TRUE(util::is_public_address("172.32.0.1"));
}

TEST(AddressRulesTest, SplittingResolvingAndPinning) {
  // Scheme and host come back in lower case while the user name keeps its case. The path ends
  // before the query, and its percent escapes are left undecoded.
  const auto parts = util::split_url("HTTPS://User:pw@WWW.Example.TEST:8443/a/../b%2e?q=1#f");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->scheme, "https");
  EXPECT_EQ(parts->user, "User");
  EXPECT_EQ(parts->password, "pw");
  EXPECT_EQ(parts->host, "www.example.test");
  EXPECT_EQ(parts->port, "8443");
  EXPECT_EQ(parts->path, "/a/../b%2e");  // dot segments kept for the caller's check
  EXPECT_EQ(util::split_url("https://[::1]/x")->host, "::1");
  EXPECT_FALSE(util::split_url("not an address"));
  EXPECT_EQ(util::resolve_url("https://a.test/x/y", "/z").value_or(""), "https://a.test/z");
  EXPECT_EQ(util::resolve_url("https://a.test/x/y", "https://b.test/").value_or(""), "https://b.test/");
  // Only complete escapes are decoded: C3 A4 gives the two bytes of ä and 2e gives a dot, while
  // "%zz" and the lone "%" at the end stay as they are.
  EXPECT_EQ(util::percent_decode("%C3%A4%2e%zz%"), "ä.%zz%");
  EXPECT_EQ(util::pinned_resolve_entry("a.test", 443, {"192.0.2.1", "2001:db8::1"}), "a.test:443:192.0.2.1,[2001:db8::1]");
}

// Answers each request from a script and records the addresses asked.
class ScriptedClient : public util::HttpClient {
 public:
  std::function<util::HttpResponse(const std::string& url)> reply;
  std::vector<std::string> asked;
  // The address is recorded before the script answers, so it is kept even if the reply throws. The
  // reply must be set before the first send, because calling an empty std::function throws.
  util::HttpResponse send(const util::HttpRequest& request) override {
    asked.push_back(request.url);
    return reply(request.url);
  }
};

util::HttpResponse moved(const std::string& location) {
  util::HttpResponse response;
  response.status = 302;
  response.headers = {{"Location", location}};
  return response;
}

TEST(AddressRulesTest, RedirectsStayOnTheSite) {
  struct Case {
    const char* name;
    std::string start;
    std::string location;
    bool followed;
  };
  // Each row gives a start address, the Location it answers with, and whether that may be
  // followed. Moving from http to https is accepted between the default ports 80 and 443, yet a
  // changed host, a changed port or an added user name is refused.
  const std::vector<Case> cases = {
      {"a path on the same site", "http://127.0.0.1:8080/a/", "/b/", true},
      {"the same host and port written out", "http://127.0.0.1:8080/a/", "http://127.0.0.1:8080/b/", true},
      {"plain http to https on the usual ports", "http://records.test/a/", "https://records.test/b/", true},
      {"another host", "https://records.test/a/", "https://elsewhere.test/b/", false},
      {"loopback written in hex", "https://records.test/a/", "http://0x7f000003/b/", false},
      {"another port of the same host", "http://127.0.0.1:8080/a/", "http://127.0.0.1:5000/api/", false},
      {"a port where the site names none", "https://records.test/a/", "https://records.test:8443/b/", false},
      {"a user name", "https://records.test/a/", "https://admin@records.test/b/", false},
  };
  for (const Case& c : cases) {
    ScriptedClient client;
    // Any address but the start gets the page, so a redirect followed by mistake ends in an answer
    // and fails the check on c.followed instead of going unnoticed.
    client.reply = [&](const std::string& url) {
      if (url == c.start) return moved(c.location);
      util::HttpResponse page;
      page.status = 200;
      page.body = "page";
      return page;
    };
    util::HttpRequest request;
    request.url = c.start;
    try {
      const util::HttpResponse answer = util::send_following_site_redirects(client, request, 5);
      EXPECT_TRUE(c.followed) << c.name;
      EXPECT_EQ(answer.body, "page") << c.name;
      EXPECT_EQ(client.asked.size(), 2u) << c.name;
    } catch (const util::HttpError& error) {
      EXPECT_FALSE(c.followed) << c.name << ": " << error.what();
      EXPECT_EQ(error.kind(), util::HttpFailure::redirect) << c.name;
      EXPECT_EQ(client.asked, std::vector<std::string>{c.start}) << c.name;  // nothing asked of the target
    }
  }

  // At most the given number of redirects; a 3xx without a Location is an answer.
  ScriptedClient loop;
  loop.reply = [](const std::string&) { return moved("/again/"); };
  util::HttpRequest request;
  request.url = "https://records.test/a/";
  EXPECT_THROW(util::send_following_site_redirects(loop, request, 5), util::HttpError);
  // The first request plus five redirects make six; the sixth answer is again a redirect, and that
  // one raises the error.
  EXPECT_EQ(loop.asked.size(), 6u);
  ScriptedClient bare;
  bare.reply = [](const std::string&) { return moved(""); };
  // Here the header is present but empty, and the 302 itself is handed back in the same way.
  EXPECT_EQ(util::send_following_site_redirects(bare, request, 5).status, 302);
}

}  // namespace util_safe_xml_test
