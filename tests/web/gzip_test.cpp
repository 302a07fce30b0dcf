// Gzip of JSON answers: which answers are compressed and what they carry.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "web/gzip.hpp"
#include "web/http.hpp"

namespace web_gzip_test {

// A JSON body of exactly `size` bytes that compresses well.
std::string json_body(std::size_t size) {
  std::string body = "{\"x\":\"";
  // The opening takes 6 characters and the closing 2, so a size of 2000 gets 1992 letters between
  // them. A size below 8 would wrap the unsigned subtraction to a huge count and make append
  // throw.
  body.append(size - body.size() - 2, 'a');
  return body + "\"}";
}

// One row of the table: an answer, the request it belongs to and what is expected of them. The
// defaults describe a JSON answer large enough to compress, so a row names only what sets it
// apart. By default the body stays plain but Vary is still expected; a row whose answer is to be
// compressed says so.
struct Case {
  const char* name;
  std::string method = "GET";
  std::string path = "/api/x";
  std::string accept = "gzip, deflate";
  int status = 200;
  std::string content_type = "application/json";
  std::size_t size = 2000;
  std::vector<std::pair<std::string, std::string>> extra_headers = {};
  bool file = false;
  bool compressed = false;
  bool vary = true;
};

TEST(CompressJsonResponse, Table) {
  // Designated initializers must follow the order in which Case declares its members. The 1023 and
  // 1024 byte rows stand on either side of the minimum passed below, and the smaller one still
  // expects Vary.
  const Case cases[] = {
      {.name = "2000 bytes", .compressed = true},
      {.name = "1023 bytes", .size = 1023},
      {.name = "1024 bytes", .size = 1024, .compressed = true},
      {.name = "problem+json", .content_type = "application/problem+json", .compressed = true},
      {.name = "charset parameter", .content_type = "Application/JSON; charset=utf-8", .compressed = true},
      {.name = "text/html", .content_type = "text/html", .vary = false},
      {.name = "no gzip accepted", .accept = "deflate, br"},
      {.name = "no Accept-Encoding", .accept = ""},
      {.name = "gzip q=0", .accept = "gzip;q=0, deflate"},
      {.name = "gzip q=0 beats *", .accept = "*, gzip;q=0"},
      {.name = "star", .accept = "*", .compressed = true},
      {.name = "star q=0", .accept = "*;q=0"},
      {.name = "gzip q=0.001", .accept = "deflate;q=1, GZIP;q=0.001", .compressed = true},
      {.name = "HEAD", .method = "HEAD", .vary = false},
      {.name = "204", .status = 204, .vary = false},
      {.name = "206", .status = 206, .vary = false},
      {.name = "304", .status = 304, .vary = false},
      {.name = "101", .status = 101, .vary = false},
      {.name = "404 JSON is compressed", .status = 404, .compressed = true},
      {.name = "socket.io path", .path = "/socket.io/x", .vary = false},
      {.name = "outside /api", .path = "/other", .compressed = true},
      {.name = "file answer", .file = true, .vary = false},
      {.name = "already encoded", .extra_headers = {{"Content-Encoding", "br"}}, .vary = false},
      {.name = "no-store, no-transform", .extra_headers = {{"Cache-Control", "no-store, No-Transform"}}, .vary = false},
      {.name = "ETag removed", .extra_headers = {{"ETag", "\"abc\""}}, .compressed = true},
      {.name = "Vary merged", .extra_headers = {{"Vary", "Origin"}}, .compressed = true},
  };
  for (const auto& c : cases) {
    web::Request request;
    request.method = c.method;
    request.path = c.path;
    // An empty accept stands for a request without the header, not for a header with an empty
    // value.
    if (!c.accept.empty()) request.headers.set("Accept-Encoding", c.accept);
    web::Response response;
    response.status = c.status;
    response.body = json_body(c.size);
    response.set_content_type(c.content_type);
    for (const auto& [k, v] : c.extra_headers) response.headers.set(k, v);
    // The body stays filled, so this row differs from the first one by the path alone.
    if (c.file) response.file_path = "/tmp/x.json";
    // Copied beforehand, because the call below changes the response in place.
    const std::string original = response.body;

    web::compress_json_response(request, response, 1024);

    // A missing header compares unequal to "gzip", and so does the "br" a row set itself; both
    // count as not compressed here.
    EXPECT_EQ(response.headers.get("Content-Encoding") == "gzip", c.compressed) << c.name;
    if (c.compressed) {
      EXPECT_LT(response.body_view().size(), original.size()) << c.name;
      EXPECT_EQ(web::gzip_decompress(response.body_view()), original) << c.name;
      EXPECT_FALSE(response.headers.contains("ETag")) << c.name;
    } else {
      EXPECT_EQ(response.body_view(), original) << c.name;
    }
    auto vary = response.headers.get("Vary").value_or("");
    // A search rather than an equality, since Vary may list other fields too.
    EXPECT_EQ(vary.find("Accept-Encoding") != std::string::npos, c.vary) << c.name << " Vary: " << vary;
    // The name is a plain char pointer; wrapping the literal in a string compares the text instead
    // of two addresses.
    if (c.name == std::string("Vary merged")) {
      EXPECT_EQ(vary, "Origin, Accept-Encoding");
    }
  }
}

TEST(CompressJsonResponse, NotSmallerIsLeftAlone) {
  // Random bytes do not shrink; the check looks at sizes, not at JSON validity.
  std::string body;
  // A fixed seed gives the same bytes on each run, so the outcome cannot vary with chance.
  unsigned state = 12345;
  while (body.size() < 2000) {
    state = state * 1103515245 + 12345;
    // The low bits of such a generator repeat after short periods, which deflate could exploit.
    // The shift drops the lowest 23, and the cast keeps the next eight.
    body += static_cast<char>(state >> 23);
  }
  web::Request request;
  request.method = "GET";
  request.headers.set("Accept-Encoding", "gzip");
  web::Response response = web::Response::text(body, 200, "application/json");
  web::compress_json_response(request, response, 1024);
  EXPECT_FALSE(response.headers.contains("Content-Encoding"));
  EXPECT_EQ(response.body_view(), body);
  // The body went out plain, yet the request's Accept-Encoding was weighed, so Vary must still
  // name it.
  EXPECT_EQ(response.headers.get("Vary"), "Accept-Encoding");
}

TEST(CompressJsonResponse, MinimumNeverBelow256) {
  web::Request request;
  request.method = "GET";
  request.headers.set("Accept-Encoding", "gzip");
  // Both bodies are a run of one letter and shrink easily, so with a minimum of 0 passed in, only
  // the floor of 256 can keep the 255-byte one plain.
  web::Response small = web::Response::text(json_body(255), 200, "application/json");
  web::compress_json_response(request, small, 0);
  EXPECT_FALSE(small.headers.contains("Content-Encoding"));
  web::Response enough = web::Response::text(json_body(256), 200, "application/json");
  web::compress_json_response(request, enough, 0);
  EXPECT_TRUE(enough.headers.contains("Content-Encoding"));
}

TEST(CompressJsonResponse, ASharedBodyIsPackedAndLeftAsItWas) {
  web::Request request;
  request.method = "GET";
  request.headers.set("Accept-Encoding", "gzip");
  const auto shared = std::make_shared<const std::string>(json_body(4000));
  web::Response response = web::Response::text("", 200, "application/json");
  // The response's own body is empty, so both the size check and the packing have to look at the
  // shared text; 0 bytes would fall below the minimum.
  response.shared_body = shared;
  web::compress_json_response(request, response, 1024);
  ASSERT_EQ(response.headers.get("Content-Encoding"), "gzip");
  EXPECT_EQ(web::gzip_decompress(response.body_view()), *shared);
  // The test still holds the shared string, as other answers might, so packing must not have
  // altered it.
  EXPECT_EQ(*shared, json_body(4000));
}

TEST(Gzip, DeterministicWithZeroMtime) {
  std::string data(5000, 'z');
  std::string a = web::gzip_compress(data);
  EXPECT_EQ(a, web::gzip_compress(data));
  // Stops the test here if the fixed ten-byte gzip header is not complete, before the bytes at
  // offset 4 are read.
  ASSERT_GE(a.size(), 10u);
  EXPECT_EQ(a.substr(4, 4), std::string(4, '\0'));  // MTIME field
  EXPECT_EQ(web::gzip_decompress(a), data);
  // Input cut in half must raise an error, not come back as a shorter text.
  EXPECT_THROW(web::gzip_decompress(a.substr(0, a.size() / 2)), std::runtime_error);
}

// A thread keeps its deflate streams: a body packed after others, of other
// sizes and at another level, comes out as a fresh stream packs it.
TEST(Gzip, AKeptStreamPacksEachBodyAfresh) {
  const std::string first = json_body(6000);
  const std::string packed = web::gzip_compress(first);
  // Longer than deflate's 32 KiB window, so a stream not properly reset would carry a full window
  // of other data into the next body.
  const std::string other = web::gzip_compress(std::string(70000, 'q'), 9);
  EXPECT_EQ(web::gzip_decompress(other), std::string(70000, 'q'));
  EXPECT_EQ(web::gzip_decompress(web::gzip_compress(json_body(300))), json_body(300));
  EXPECT_EQ(web::gzip_compress(first), packed);
  EXPECT_EQ(web::gzip_decompress(packed), first);
  std::string on_another_thread;
  // Joined before the comparison, so the string is completely written when it is read.
  std::thread([&] { on_another_thread = web::gzip_compress(first); }).join();
  EXPECT_EQ(on_another_thread, packed);
}

// Answers are compressed once and kept by their text: an equal text gets the
// same bytes, a text that differs by one byte (or in length) its own, also
// after the kept answers have outgrown their room and gone.
TEST(CompressJsonResponse, KeptAnswersServeOnlyTheirOwnText) {
  web::Request request;
  request.method = "GET";
  request.headers.set("Accept-Encoding", "gzip");
  const auto compressed = [&](const std::string& body) {
    web::Response response = web::Response::text(body, 200, "application/json");
    web::compress_json_response(request, response, 1024);
    EXPECT_EQ(response.headers.get("Content-Encoding"), "gzip");
    // Returns a copy, as the response that holds the bytes ends with this call.
    return std::string(response.body_view());
  };
  std::string one = json_body(9000);
  std::string other = one;
  // Same length and same beginning as the first text, so a lookup by size or by prefix alone would
  // hand out the wrong answer.
  other[5000] = 'b';
  const std::string packed = compressed(one);
  EXPECT_EQ(web::gzip_decompress(packed), one);
  EXPECT_EQ(web::gzip_decompress(compressed(other)), other);
  EXPECT_EQ(compressed(one), packed);
  EXPECT_EQ(web::gzip_decompress(compressed(json_body(9001))), json_body(9001));
  for (int i = 0; i < 80; ++i) {  // well over the room kept for answers
    std::string big = json_body(200 * 1024);
    // Moves the odd letter one place each round, from 100 to 179, so all 80 texts differ and none
    // can be served from an earlier round.
    big[100 + i] = 'c';
    EXPECT_EQ(web::gzip_decompress(compressed(big)), big);
  }
  EXPECT_EQ(web::gzip_decompress(compressed(other)), other);
  // Holds whether the answer was still kept or had to be packed again, since equal input gives
  // equal bytes.
  EXPECT_EQ(compressed(one), packed);
}

}  // namespace web_gzip_test
