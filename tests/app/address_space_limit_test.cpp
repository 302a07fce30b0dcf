// The server as a host that limits its address space runs it: uploads whose
// tree a parser could grow thousands of times past the page, or whose parse
// costs far more than its tokens tell, are each answered (refused, busy or
// read), the same process goes on serving, and real pages with one long value
// are read whole. A parser that cannot survive a failed allocation, or that
// builds such a tree, takes the whole server down here instead.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/app_test_support.hpp"
#include "support/hostile_pages.hpp"
#include "support/server_child.hpp"
#include "web/test_client.hpp"

namespace app_address_space_limit_test {

using core_test::TempDir;
using Json = nlohmann::json;
using test_support::distinct_references;
using test_support::filled;
using test_support::repeat;

constexpr rlim_t kAddressSpace = rlim_t{1434} << 20;  // 1.4 GiB
// The largest upload the preview takes.
constexpr std::size_t kUploadBytes = 2 * 1024 * 1024;
constexpr const char* kAdminPassword = "address-space-admin-password";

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

// A records page of 120 rows whose hidden div of distinct references brings
// it to `bytes`.
std::string records_page_with_hidden_names(std::size_t bytes) {
  std::string tables;
  for (const char* lift : {"Jalkakyykky", "Penkkipunnerrus", "Maastanosto", "Yhteistulos"}) {
    tables += std::string("<h2>") + lift + " (kg)</h2><table>";
    for (int row = 0; row < 30; ++row) {
      tables += "<tr><td>83 kg</td><td>Nostaja " + std::to_string(row) +
                " / 95</td><td>Voimaseura</td><td>82,5</td><td>250,5</td><td>9.3.2024</td><td>Helsinki</td></tr>";
    }
    tables += "</table>";
  }
  const std::string head = "<!DOCTYPE html><html><body><div style=\"display:none\">";
  const std::string tail = "</div>" + tables + "</body></html>";
  return distinct_references(head, bytes - tail.size()) + tail;
}

// Three lifters in the powerlifting layout the preview reads, after `header`.
std::string result_page(const std::string& header = "") {
  std::string page =
      header + "<h2>Miehet 83 kg</h2><table><tr><th>Sij.</th><th>M/N</th><th>Sarja</th><th>Paino</th><th>Nimi</th>"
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

TEST(AddressSpaceLimit, HostileUploadsAreAnsweredAndTheServerServesOn) {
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
  // The bound of every answer: a parse stops itself within a second of its
  // processor time, and the machine may be running every other test.
  client.set_timeout(std::chrono::seconds(30));
  ASSERT_EQ(health_status(client), 200) << server.ended();

  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_EQ(client.post_json("/api/login", Json{{"username", "admin"}, {"password", kAdminPassword}}).status, 200);
  const auto contexts = client.get("/api/federation/contexts", {{"Origin", origin}});
  ASSERT_EQ(contexts.status, 200) << contexts.body;
  const std::string nonce = contexts.json().value("nonce", "");
  const web::testing::HeaderList upload = {{"Origin", origin},
                                           {"Content-Type", "multipart/form-data; boundary=XyZzy"},
                                           {"X-RAKTO-Federation-Nonce", nonce}};

  const auto upload_answer = [&](const std::string& name, const std::string& page) {
    web::testing::ClientResponse answer;
    try {
      answer = client.request("POST", "/api/federation/preview", upload_form(page), upload);
    } catch (const std::exception& error) {
      ADD_FAILURE() << name << ": no answer (" << error.what() << "), the server " << server.ended();
    }
    return answer;
  };

  // Each answered: read (200), refused (4xx with its reason) or busy (503),
  // never a failure of the server's own.
  std::vector<test_support::HostilePage> hostile = {
      {"500 formatting elements reopened at 20,000 items", formatting_items_page()},
      {"ten elements of 999 attributes before 3,100 titles and tables", formatting_attributes_page("title")},
      {"ten elements of 999 attributes before 3,100 scripts and tables", formatting_attributes_page("script")},
      {"a records page with a hidden div of distinct references", records_page_with_hidden_names(kUploadBytes)},
  };
  for (test_support::HostilePage& shape : test_support::costly_shapes(kUploadBytes)) hostile.push_back(std::move(shape));
  for (const auto& c : hostile) {
    ASSERT_LE(c.page.size(), kUploadBytes) << c.name;
    const web::testing::ClientResponse answer = upload_answer(c.name, c.page);
    EXPECT_TRUE(answer.status == 200 || answer.status == 503 || (answer.status >= 400 && answer.status < 500))
        << c.name << ": " << answer.status << " " << answer.body.substr(0, 200);
    if (answer.status != 0 && answer.status != 200) {
      const Json body = Json::parse(answer.body, nullptr, false);
      EXPECT_TRUE(body.is_object() && body.contains("error") && body["error"].is_string() &&
                  !body["error"].get<std::string>().empty())
          << c.name << ": " << answer.body.substr(0, 200);
    }
    ASSERT_TRUE(server.running()) << c.name << ": the server " << server.ended();
    client.close();
    EXPECT_EQ(health_status(client), 200) << c.name;
  }

  // Real pages whose one long value is what they cost: read whole.
  const std::string path = test_support::inline_logo_path();
  const struct {
    const char* name;
    std::string header;
  } real[] = {
      {"an inline SVG logo of 1,200 numbers", "<header><svg viewBox=\"0 0 99 99\"><path d=\"" + path + "\"/></svg></header>"},
      {"a 100 KB data: logo",
       "<header><img alt=Logo src=\"data:image/png;base64," + filled("", "iVBORw0KGgoAAAANSUhEUgAA+/", 100'000) +
           "\"></header>"},
      {"a 107 KB __VIEWSTATE", "<form><input type=hidden name=__VIEWSTATE value=\"" +
                                    filled("", "dDwtMTA4NjU3NTU0Mjs7Pj4=", 107'000) + "\"></form>"},
      {"nothing besides", ""},
  };
  for (const auto& c : real) {
    const web::testing::ClientResponse answer = upload_answer(c.name, result_page(c.header));
    ASSERT_EQ(answer.status, 200) << c.name << ": " << answer.body.substr(0, 200);
    EXPECT_EQ(answer.json()["rows"].size(), 3u) << c.name;
  }
  EXPECT_TRUE(server.running()) << server.ended();
  EXPECT_EQ(health_status(client), 200);
}

}  // namespace app_address_space_limit_test
