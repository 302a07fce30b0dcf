// The server as a host that limits its address space runs it: uploads whose
// tree a parser could grow thousands of times past the page are answered with
// the reader's refusal, and the same process goes on serving. A parser that
// cannot survive a failed allocation, or that builds such a tree, takes the
// whole server down here instead.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "support/app_test_support.hpp"
#include "support/server_child.hpp"
#include "web/test_client.hpp"

namespace app_address_space_limit_test {

using core_test::TempDir;
using Json = nlohmann::json;

constexpr rlim_t kAddressSpace = rlim_t{2560} << 20;  // 2.5 GiB
constexpr const char* kAdminPassword = "address-space-admin-password";

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A definition list whose first item opens 500 formatting elements, each
// with an attribute of its own, then `<main>` and 20,000 items: 104 KB.
std::string formatting_items_page() {
  std::string page = "<dl><dt>";
  for (int i = 0; i < 500; ++i) {
    char tag[16];
    std::snprintf(tag, sizeof tag, "<b x=%03d>", i);
    page += tag;
  }
  return page + "<main><dt>x" + repeat("<dt>x", 19'900);
}

// A paragraph of ten formatting elements with 999 attributes each, closed,
// then `<T>t</T><table>x` 3,100 times: 125 KB.
std::string formatting_attributes_page(const std::string& element) {
  std::string page = "<p>";
  for (const char* tag : {"b", "i", "u", "s", "em", "strong", "small", "big", "tt", "code"}) {
    page += std::string("<") + tag;
    for (int i = 0; i < 999; ++i) page += " a" + std::to_string(i);
    page += ">";
  }
  return page + "</p>" + repeat("<" + element + ">t</" + element + "><table>x", 3'100);
}

// Three lifters in the powerlifting layout the preview reads.
std::string result_page() {
  std::string page =
      "<h2>Miehet 83 kg</h2><table><tr><th>Sij.</th><th>M/N</th><th>Sarja</th><th>Paino</th><th>Nimi</th>"
      "<th>Seura</th><th colspan=\"4\">Jalkakyykky</th><th colspan=\"4\">Penkkipunnerrus</th>"
      "<th colspan=\"4\">Maastanosto</th><th>Tulos</th><th>IPF GL</th></tr><tr>" +
      repeat("<th>1.</th><th>2.</th><th>3.</th><th>Tulos</th>", 3) + "</tr>";
  for (int r = 0; r < 3; ++r) {
    page += "<tr><td>" + std::to_string(r + 1) + "</td><td>M</td><td>83</td><td>82,1</td><td>Nostaja " +
            std::to_string(r) + " / 1990</td><td>Voima</td>" +
            repeat("<td class=\"good\">200</td><td class=\"bad\">210</td><td class=\"good\">210</td><td>210</td>", 3) +
            "<td>630</td><td>80,5</td></tr>";
  }
  return page + "</table>";
}

std::string upload_form(const std::string& page) {
  return "--XyZzy\r\nContent-Disposition: form-data; name=\"format\"\r\n\r\nhtml\r\n"
         "--XyZzy\r\nContent-Disposition: form-data; name=\"sport\"\r\n\r\nPL\r\n"
         "--XyZzy\r\nContent-Disposition: form-data; name=\"file\"; filename=\"tulokset.html\"\r\n"
         "Content-Type: text/html\r\n\r\n" +
         page + "\r\n--XyZzy--\r\n";
}

int health_status(web::testing::Client& client) {
  try {
    return client.get("/api/health").status;
  } catch (const std::exception&) {
    return 0;
  }
}

TEST(AddressSpaceLimit, PagesThatGrowATreeAreRefusedAndTheServerServesOn) {
  TempDir dir;
  core_test::ListeningChild started = core_test::start_listening_server(
      {},
      {{"RAKTO_DATA_DIR", (dir.path() / "data").string()},
       {"RAKTO_USE_SSL", "off"},
       {"RAKTO_LEGACY_ADMIN_PASSWORD", kAdminPassword}},
      {.address_space = kAddressSpace});
  ASSERT_TRUE(started.listening) << started.child->ended() << "\n" << started.child->err();
  core_test::ServerChild& server = *started.child;
  const int port = started.port;
  web::testing::Client client("127.0.0.1", static_cast<std::uint16_t>(port));
  // The bound of every answer: a sound reader refuses these pages at once.
  client.set_timeout(std::chrono::seconds(10));
  ASSERT_EQ(health_status(client), 200) << server.ended();

  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_EQ(client.post_json("/api/login", Json{{"username", "admin"}, {"password", kAdminPassword}}).status, 200);
  const auto contexts = client.get("/api/federation/contexts", {{"Origin", origin}});
  ASSERT_EQ(contexts.status, 200) << contexts.body;
  const std::string nonce = contexts.json().value("nonce", "");
  const web::testing::HeaderList upload = {{"Origin", origin},
                                           {"Content-Type", "multipart/form-data; boundary=XyZzy"},
                                           {"X-RAKTO-Federation-Nonce", nonce}};

  const struct {
    const char* name;
    std::string page;
  } hostile[] = {
      {"500 formatting elements reopened at 20,000 items", formatting_items_page()},
      {"ten elements of 999 attributes before 3,100 titles and tables", formatting_attributes_page("title")},
      {"ten elements of 999 attributes before 3,100 scripts and tables", formatting_attributes_page("script")},
  };
  for (const auto& c : hostile) {
    web::testing::ClientResponse answer;
    try {
      answer = client.request("POST", "/api/federation/preview", upload_form(c.page), upload);
    } catch (const std::exception& error) {
      ADD_FAILURE() << c.name << ": no answer (" << error.what() << "), the server " << server.ended();
    }
    EXPECT_GE(answer.status, 400) << c.name << ": " << answer.body.substr(0, 200);
    EXPECT_LT(answer.status, 500) << c.name << ": " << answer.body.substr(0, 200);
    if (answer.status != 0) {
      const Json body = Json::parse(answer.body, nullptr, false);
      EXPECT_TRUE(body.is_object() && body.contains("error") && body["error"].is_string() &&
                  !body["error"].get<std::string>().empty())
          << c.name << ": " << answer.body.substr(0, 200);
    }
    ASSERT_TRUE(server.running()) << c.name << ": the server " << server.ended();
    client.close();
    EXPECT_EQ(health_status(client), 200) << c.name;
  }

  // The same process still reads what it reads.
  const auto real = client.request("POST", "/api/federation/preview", upload_form(result_page()), upload);
  ASSERT_EQ(real.status, 200) << real.body.substr(0, 200);
  EXPECT_EQ(real.json()["rows"].size(), 3u);
  EXPECT_TRUE(server.running()) << server.ended();
}

}  // namespace app_address_space_limit_test
