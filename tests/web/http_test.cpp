// Request parsing, the client view behind a proxy and file answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "web/errors.hpp"
#include "web/http.hpp"
#include "web/http_internal.hpp"

namespace web_http_test {

using web::Request;
using web::detail::apply_client_view;
using web::detail::is_loopback_address;

// A repeated name gives its first value through arg and its whole list, in query order, through
// args. A name without "=" reads as an empty string, while an absent one tests false, so callers
// can tell a bare flag from a missing argument. The pair with an empty name must not disturb its
// neighbours.
TEST(Query, DecodesRepeatsPlusAndPercent) {
  Request r;
  r.query_string = "a=1&b=x+y&a=2&c=%C3%A4%2F&flag&=empty&d=%zz";
  EXPECT_EQ(r.arg("a"), "1");
  EXPECT_EQ(r.args("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(r.arg("b"), "x y");
  EXPECT_EQ(r.arg("c"), "\xC3\xA4/");
  EXPECT_EQ(r.arg("flag"), "");
  EXPECT_EQ(r.arg("d"), "%zz");  // a malformed escape stays as sent
  EXPECT_FALSE(r.arg("missing"));
}

TEST(Form, UrlencodedBody) {
  Request r;
  // The charset parameter after the semicolon must not keep the media type from being recognised.
  r.headers.set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  // The body has to be split at "&" before the escapes are decoded: decoding "p%26ss+word" first
  // would end the password at "p".
  r.body = "username=Anna&password=p%26ss+word";
  EXPECT_EQ(r.form("username"), "Anna");
  EXPECT_EQ(r.form("password"), "p&ss word");
  EXPECT_TRUE(r.files().empty());
}

// Builds a well-formed body whose fields are named by index, each with the value "v": for 2 parts,
// f0 and f1, then the closing delimiter. The refusal test uses it to land on either side of the
// part limit.
std::string multipart_body(const std::string& boundary, int parts) {
  std::string body;
  for (int i = 0; i < parts; ++i) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) + "\"\r\n\r\nv\r\n";
  }
  return body + "--" + boundary + "--\r\n";
}

TEST(Form, MultipartFieldsAndFiles) {
  Request r;
  // The quotes belong to the header's syntax, not to the boundary, so the body's delimiter lines
  // read --XyZ without them.
  r.headers.set("Content-Type", "multipart/form-data; boundary=\"XyZ\"");
  // Text before the first delimiter is dropped. The image data holds a line that starts with two
  // dashes but not with the boundary, and it must stay data. The line break just before a
  // delimiter belongs to the delimiter, so the data ends at "boundary" without it.
  r.body =
      "preamble\r\n--XyZ\r\n"
      "Content-Disposition: form-data; name=\"title\"\r\n\r\n"
      "Kisat 2026\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"logo\"; filename=\"../../etc/passwd\"\r\n"
      "Content-Type: image/png\r\n\r\n"
      "\x89PNG\r\n--not-the-boundary\r\n"
      "--XyZ--\r\n";
  EXPECT_EQ(r.form("title"), "Kisat 2026");
  auto files = r.files();
  // The title part has no filename and so is a field, not a file. ASSERT ends the test on a wrong
  // count, since the lines below index files[0].
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].field_name, "logo");
  EXPECT_EQ(files[0].filename, "../../etc/passwd");  // kept as text, never a path
  EXPECT_EQ(files[0].content_type, "image/png");
  EXPECT_EQ(files[0].data, "\x89PNG\r\n--not-the-boundary");
}

TEST(Form, MultipartRefusals) {
  struct Case {
    std::string content_type;
    std::string body;
    int status;
  } cases[] = {
      {"multipart/form-data", "--a\r\n\r\nx\r\n--a--", 400},                                       // no boundary
      {"multipart/form-data; boundary=a", "no delimiter at all", 400},                           // missing
      {"multipart/form-data; boundary=a", "--a\r\nContent-Disposition: form-data; name=x\r\n\r\nunterminated", 400},
      {"multipart/form-data; boundary=a", "--a\r\nContent-Type: text/plain\r\n\r\nv\r\n--a--", 400},  // no name
      {"multipart/form-data; boundary=a", multipart_body("a", 1001), 413},                      // too many parts
  };
  // The parse happens behind form(), so asking for a field is enough to bring out the refusal. A
  // normal return lands in ADD_FAILURE, and an exception of another type escapes the loop and
  // fails the test.
  for (const auto& c : cases) {
    Request r;
    r.headers.set("Content-Type", c.content_type);
    r.body = c.body;
    try {
      (void)r.form("x");
      ADD_FAILURE() << "accepted: " << c.body.substr(0, 40);
    } catch (const web::HttpError& e) {
      EXPECT_EQ(e.status(), c.status) << c.body.substr(0, 40);
    }
  }
  // The accepted side of the limit: 1000 parts, f0 to f999, parse down to the last one, while the
  // 1001 parts above get 413.
  Request ok;
  ok.headers.set("Content-Type", "multipart/form-data; boundary=a");
  ok.body = multipart_body("a", 1000);
  EXPECT_EQ(ok.form("f999"), "v");
}

// Any body that is there but is not JSON is a 400 with one text; only an
// empty (or blank) body may stand for "no value".
TEST(Json, BodyThatIsNotJsonIs400AndEmptyBodyIsNullWhenAllowed) {
  // Folds both outcomes into one string, either "parsed" or status and detail, so a single
  // comparison checks the two together. The declared return type is needed because the branches
  // return a literal and a std::string.
  auto refusal = [](const Request& r, bool empty_as_null) -> std::string {
    try {
      (void)r.json(empty_as_null);
      return "parsed";
    } catch (const web::HttpError& e) {
      return std::to_string(e.status()) + " " + e.detail();
    }
  };
  // The words are the application's (App::set_texts): a request carries them.
  web::FrameworkTexts texts;
  texts.invalid_json = "Virheellinen JSON.";
  const std::string refused = "400 Virheellinen JSON.";
  // Besides cut-off syntax, these are NaN, which JSON has no literal for, a number too large for a
  // double, a string with invalid UTF-8, a byte-order mark alone, which does not count as blank,
  // and nesting that is too deep, unclosed or balanced. Allowing an empty body must change none of
  // the answers.
  for (std::string body : {std::string("{\"first_name\": \"x\","), std::string("{nope"), std::string("NaN"),
                           std::string("[1e999]"), std::string("{\"a\":\"\xff\"}"), std::string("\xEF\xBB\xBF"),
                           std::string(100000, '['), std::string(257, '[') + std::string(257, ']')}) {
    Request r;
    // The request holds a pointer, so texts has to outlive the requests made in these loops.
    r.texts = &texts;
    r.body = body;
    EXPECT_EQ(refusal(r, false), refused) << body.substr(0, 40);
    EXPECT_EQ(refusal(r, true), refused) << body.substr(0, 40);
  }
  // Whitespace alone counts as empty: null when the caller allows it, the usual 400 when not.
  for (std::string blank : {std::string(), std::string(" \r\n\t")}) {
    Request r;
    r.texts = &texts;
    r.body = blank;
    EXPECT_TRUE(r.json(true).is_null());
    EXPECT_EQ(refusal(r, false), refused);
  }
  Request r;
  r.body = "{nope";
  EXPECT_EQ(refusal(r, false), "400 Invalid JSON.") << "the stand-in without the application's words";
  r.body = "\xEF\xBB\xBF{\"b\":2,\"a\":1}";
  EXPECT_EQ(r.json().begin().key(), "b");  // key order kept, byte-order mark skipped
  // 256 levels are the deepest nesting accepted; the balanced 257 in the list above is refused.
  r.body = std::string(256, '[') + std::string(256, ']');
  EXPECT_TRUE(r.json().is_array());
  // A subtype ending in +json counts as JSON too, with its parameters ignored.
  r.headers.set("Content-Type", "application/problem+json; charset=utf-8");
  EXPECT_TRUE(r.is_json());
}

TEST(ClientView, LoopbackAddresses) {
  for (const char* a : {"127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.1", "[::1]"}) {
    EXPECT_TRUE(is_loopback_address(a)) << a;
  }
  // Near misses: too few or too many octets, an octet above 255, a mapped address outside 127/8,
  // and "1127.0.0.1", which a search for "127." inside the text would let through. A host name is
  // not an address, even localhost.
  for (const char* a : {"10.0.0.1", "128.0.0.1", "127.0.0", "127.0.0.1.5", "127.0.0.256", "::2", "", "localhost",
                        "::ffff:10.0.0.1", "1127.0.0.1"}) {
    EXPECT_FALSE(is_loopback_address(a)) << a;
  }
}

// The same headers go with either peer, so a differing result can come from the peer address
// alone. Using add for X-Forwarded-For keeps two separate headers, the second holding the value
// that counts.
Request proxied_request(const std::string& peer) {
  Request r;
  r.peer_address = peer;
  r.headers.add("Host", "127.0.0.1:5000");
  r.headers.add("X-Forwarded-For", "203.0.113.9, 10.0.0.5");
  r.headers.add("X-Forwarded-For", "192.168.1.20");
  r.headers.add("X-Forwarded-Proto", "https");
  r.headers.add("X-Forwarded-Host", "kisat.example.fi");
  r.headers.add("X-Forwarded-Port", "8443");
  return r;
}

TEST(ClientView, ForwardedHeadersOnlyFromLoopbackPeer) {
  Request local = proxied_request("127.0.0.1");
  // The last argument says whether forwarded headers are believed, and the caller derives it from
  // the peer. The false before it yields http unless a believed header says otherwise.
  apply_client_view(local, false, is_loopback_address(local.peer_address));
  EXPECT_EQ(local.remote_addr, "192.168.1.20");  // the last value: the hop our proxy added
  EXPECT_EQ(local.peer_address, "127.0.0.1");
  EXPECT_EQ(local.scheme, "https");
  EXPECT_EQ(local.host, "kisat.example.fi");
  EXPECT_EQ(local.port, 8443);
  // The port is written out because 8443 is not the default for https.
  EXPECT_EQ(local.own_origin(), "https://kisat.example.fi:8443");

  // From a peer that is not loopback the forwarded values are all passed over, and host and port
  // come from the Host header instead.
  Request remote = proxied_request("192.168.1.77");
  apply_client_view(remote, false, is_loopback_address(remote.peer_address));
  EXPECT_EQ(remote.remote_addr, "192.168.1.77");
  EXPECT_EQ(remote.scheme, "http");
  EXPECT_EQ(remote.host, "127.0.0.1");
  EXPECT_EQ(remote.port, 5000);
  EXPECT_EQ(remote.own_origin(), "http://127.0.0.1:5000");
}

TEST(ClientView, ImplausibleForwardedValuesAreIgnored) {
  Request r;
  r.peer_address = "::1";
  r.headers.add("Host", "[::1]");
  r.headers.add("X-Forwarded-Proto", "javascript");
  r.headers.add("X-Forwarded-Host", "evil.example/<script>");
  r.headers.add("X-Forwarded-Port", "99999");
  // Forwarded headers are believed here, yet each value fails on its own: an unknown scheme, a
  // host with illegal characters, a port above 65535. The scheme then follows the true in the
  // second argument, and as Host names no port, 443 follows from https and is left out of the
  // origin.
  apply_client_view(r, true, true);
  EXPECT_EQ(r.scheme, "https");
  EXPECT_EQ(r.host, "[::1]");
  EXPECT_EQ(r.port, 443);
  EXPECT_EQ(r.own_origin(), "https://[::1]");
}

TEST(ClientView, WithoutHostHeaderTheServerAddressStandsIn) {
  Request r;
  r.peer_address = "10.0.0.8";
  apply_client_view(r, false, false, "192.168.1.2", 5000);
  EXPECT_EQ(r.own_origin(), "http://192.168.1.2:5000");
  Request v6;
  v6.peer_address = "fe80::2";
  // An IPv6 address is given bare and needs brackets in an origin, where its colons would
  // otherwise run into a port.
  apply_client_view(v6, true, false, "fe80::1", 443);
  EXPECT_EQ(v6.own_origin(), "https://[fe80::1]");
}

TEST(Response, ErrorAnswersAreJsonUnderTheApiAndPagesElsewhere) {
  struct Case {
    std::string path;
    int status;
    std::string message;
    std::string json_body;  // empty: the standard page
  };
  // The prefix that selects JSON is "/api/" with its slash, so "/api" and "/apiary" get the page.
  // An empty message falls back to a text for the status, and a given one replaces it.
  const std::vector<Case> cases = {
      {"/api/nope", 404, "", R"({"error":"Not found"})"},
      {"/api/x", 405, "", R"({"error":"Method not allowed"})"},
      {"/api/upload", 413, "", R"({"error":"Request entity too large"})"},
      {"/api/x", 500, "", R"({"error":"Internal server error"})"},
      {"/api/x", 400, "Virheellinen JSON.", R"({"error":"Virheellinen JSON."})"},
      {"/api", 404, "", ""},
      {"/apiary", 404, "", ""},
      {"/static/x.js", 404, "", ""},
      {"/socket.io/", 400, "detail", ""},
  };
  for (const auto& c : cases) {
    auto r = web::Response::error_for_path(c.path, c.status, c.message);
    EXPECT_EQ(r.status, c.status) << c.path;
    if (c.json_body.empty()) {
      EXPECT_EQ(r.content_type(), "text/html") << c.path;
    } else {
      EXPECT_EQ(r.content_type(), "application/json") << c.path;
      // Parsing and dumping again compares the content without depending on the whitespace of the
      // answer.
      EXPECT_EQ(nlohmann::json::parse(r.body).dump(), c.json_body) << c.path;
    }
  }
}

TEST(Response, StandardErrorIsHtmlPage) {
  auto r = web::Response::standard_error(404);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.content_type(), "text/html");
  EXPECT_NE(r.body.find("Not Found"), std::string::npos);
  // With exceptions turned off, parse reports a failure as a discarded value, which shows the page
  // is not JSON.
  EXPECT_TRUE(nlohmann::json::parse(r.body, nullptr, false).is_discarded());
  EXPECT_EQ(web::Response::json({{"x", "\xff"}}).status, 200);  // invalid UTF-8 does not throw
}

// ------------------------------------------------------------ file answers

using web::detail::plan_static_file;

TEST(StaticFile, ConditionalAnswers) {
  // mtime and ns are one instant in two units, and the tag is made from size and ns. The calls
  // below must pass the same 100 and ns, or the tag would not match. The LL suffix keeps the
  // product in 64 bits.
  auto mtime = std::chrono::system_clock::from_time_t(1700000000);
  const std::int64_t ns = 1700000000LL * 1000000000;
  std::string etag = web::detail::file_etag(100, ns);
  struct Case {
    std::string header, value;
    int status;
  } cases[] = {
      {"If-None-Match", etag, 304},
      {"If-None-Match", "\"other\", W/" + etag, 304},
      {"If-None-Match", "*", 304},
      {"If-None-Match", "\"other\"", 200},
      {"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT", 304},
      {"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT", 200},
  };
  // A tag matches anywhere in the list and with a W/ prefix. 1700000000 is 22:13:20 on that day,
  // so a date equal to the file's gives 304 and one a second older gives the file.
  for (const auto& c : cases) {
    Request r;
    r.method = "GET";
    r.headers.set(c.header, c.value);
    auto plan = plan_static_file(r, 200, 100, mtime, ns);
    EXPECT_EQ(plan.status, c.status) << c.header << ": " << c.value;
    EXPECT_EQ(plan.send_body, c.status == 200);
  }

  // A tag in a second If-None-Match header counts as one in the first.
  Request two;
  two.method = "GET";
  two.headers.add("If-None-Match", "\"other\"");
  two.headers.add("If-None-Match", etag);
  EXPECT_EQ(plan_static_file(two, 200, 100, mtime, ns).status, 304);
}

TEST(StaticFile, Ranges) {
  auto mtime = std::chrono::system_clock::from_time_t(1700000000);
  // Offset and length select bytes of a 100-byte file, and both ends of a range are inclusive, so
  // 0-9 is 10 bytes. A suffix counts from the end: -5 starts at 95, and -500 is cut to the whole
  // file but stays 206. 50-1000 stops at 99. 100- starts past the last byte and gets 416, while a
  // reversed range or another unit is ignored.
  struct Case {
    std::string range;
    int status;
    std::uint64_t offset, length;
    std::string content_range;
  } cases[] = {
      {"bytes=0-9", 206, 0, 10, "bytes 0-9/100"},
      {"bytes=90-", 206, 90, 10, "bytes 90-99/100"},
      {"bytes=-5", 206, 95, 5, "bytes 95-99/100"},
      {"bytes=-500", 206, 0, 100, "bytes 0-99/100"},
      {"bytes=50-1000", 206, 50, 50, "bytes 50-99/100"},
      {"bytes=100-", 416, 0, 0, "bytes */100"},
      {"bytes=-0", 416, 0, 0, "bytes */100"},
      {"bytes=0-1,5-6", 200, 0, 100, ""},  // several ranges: the whole file
      {"bytes=9-3", 200, 0, 100, ""},
      {"items=0-1", 200, 0, 100, ""},
  };
  for (const auto& c : cases) {
    Request r;
    r.method = "GET";
    r.headers.set("Range", c.range);
    auto plan = plan_static_file(r, 200, 100, mtime, 1);
    EXPECT_EQ(plan.status, c.status) << c.range;
    EXPECT_EQ(plan.offset, c.offset) << c.range;
    EXPECT_EQ(plan.length, c.length) << c.range;
    // Stays empty when the plan has no Content-Range, which is what the 200 cases expect.
    std::string content_range;
    for (const auto& [k, v] : plan.headers) {
      if (k == "Content-Range") content_range = v;
    }
    EXPECT_EQ(content_range, c.content_range) << c.range;
  }
  // If-Range with another validator drops the range; a handler's own status is kept.
  Request r;
  r.method = "GET";
  r.headers.set("Range", "bytes=0-9");
  r.headers.set("If-Range", "\"stale\"");
  EXPECT_EQ(plan_static_file(r, 200, 100, mtime, 1).status, 200);
  EXPECT_EQ(plan_static_file(r, 404, 100, mtime, 1).status, 404);
}

// One check of "this machine itself, directly" for every route that tells
// its own machine more than the venue network: a loopback peer, in any of
// its written forms, that names no proxy hop.
TEST(FromThisMachine, LoopbackPeersWithoutAProxyHop) {
  struct Case {
    const char* peer;
    bool local;
  };
  // The peer is judged as text without a name lookup, so "localhost", an empty address and one
  // with a trailing space are all refused.
  for (const Case& c : {Case{"127.0.0.1", true}, Case{"127.8.9.10", true}, Case{"::1", true}, Case{"[::1]", true},
                        Case{"0:0:0:0:0:0:0:1", true}, Case{"::ffff:127.0.0.1", true}, Case{"::FFFF:127.0.0.2", true},
                        Case{"192.168.1.20", false}, Case{"::ffff:192.168.1.20", false}, Case{"fe80::1", false},
                        Case{"128.0.0.1", false}, Case{"127.0.0.256", false}, Case{"", false},
                        Case{"localhost", false}, Case{"127.0.0.1 ", false}}) {
    web::Request request;
    request.peer_address = c.peer;
    EXPECT_EQ(web::from_this_machine(request), c.local) << c.peer;
  }
  for (const char* header : {"Forwarded", "X-Forwarded-For", "x-forwarded-host", "X-Forwarded-Port", "X-Real-IP"}) {
    web::Request proxied;
    proxied.peer_address = "127.0.0.1";
    proxied.headers.add(header, "127.0.0.1");
    EXPECT_TRUE(web::names_proxy_hop(proxied)) << header;
    EXPECT_FALSE(web::from_this_machine(proxied)) << header;
  }
  web::Request plain;
  plain.peer_address = "127.0.0.1";
  // A name that merely resembles the forwarded headers does not count as a hop.
  plain.headers.add("X-Forward", "x");
  EXPECT_FALSE(web::names_proxy_hop(plain));
  EXPECT_TRUE(web::from_this_machine(plain));
}

}  // namespace web_http_test
