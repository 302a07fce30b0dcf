// The OpenIPF import route and the updater over HTTP: refusals in their
// order, an upload and a download run to their end, what a restart keeps.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "reference/openipf_fixture.hpp"
#include "reference/openipf_updater.hpp"
#include "reference/reference_data_fixture.hpp"
#include "support/emit_recorder.hpp"
#include "support/test_gate.hpp"
#include "util/http_client.hpp"
#include "web/test_client.hpp"

namespace reference_openipf_routes_test {

using namespace reference_test;
using namespace openipf_test;

// The download site: answers with a status, headers and pieces of a body.
class FakeDownload : public util::HttpClient {
 public:
  // One canned reply. The defaults describe an empty 200 without headers, so a test names just
  // what differs.
  struct Answer {
    int status = 200;
    util::HttpHeaderList headers;
    std::vector<std::string> pieces;
  };
  // Called once per send(), after the gate has opened. It must be set before a download starts,
  // since calling an empty std::function throws.
  std::function<Answer()> answer;
  // Filled before the gate, so a request counts as soon as it is made. An empty list proves that
  // no download was tried.
  std::vector<std::string> urls;
  core_test::Gate* gate = nullptr;  // the answer waits here when set

  // Plays the streaming side of the client: the head goes to on_head first, then the pieces go one
  // by one to on_body_piece. A false from either ends the transfer with an HttpError, so the
  // receiver can stop a download midway. The returned response carries status and headers but no
  // body.
  util::HttpResponse send(const util::HttpRequest& request) override {
    urls.push_back(request.url);
    if (gate != nullptr) {
      gate->mark_reached();
      gate->wait();
    }
    const Answer a = answer();
    util::HttpResponse head;
    head.status = a.status;
    head.headers = a.headers;
    if (request.on_head && !request.on_head(head)) throw util::HttpError(util::HttpFailure::protocol, "stopped");
    for (const auto& piece : a.pieces) {
      if (!request.on_body_piece(piece)) throw util::HttpError(util::HttpFailure::protocol, "stopped");
    }
    return head;
  }
};

// Builds a form body whose boundary XyZ must match the Content-Type that upload() sends. The text
// fields come before the file part. Names and values go in unescaped, so they must hold no quotes
// or line breaks.
std::string multipart(const std::vector<std::pair<std::string, std::string>>& fields, const std::string& filename,
                      const std::string& content) {
  std::string body;
  for (const auto& [name, value] : fields) {
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  }
  body += "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
          "\"\r\nContent-Type: application/zip\r\n\r\n" + content + "\r\n--XyZ--\r\n";
  return body;
}

class OpenIpfRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  // The job is given up to 30 seconds to settle before the server goes, because it works with
  // download_ and the folder of this fixture. server_ is null if start() did not finish.
  void TearDown() override {
    if (server_) updater()->wait_until_settled(std::chrono::seconds(30));
    server_.reset();
    core_test::clear_core_state();
  }

  // Also serves as a restart: the old server is destroyed before the new one opens the same
  // folder, so what was written to disk remains while anything held in memory is lost.
  void start(std::optional<std::string> default_region = std::nullopt) {
    server_.reset();
    core_test::InProcessServer::Options options;
    options.env = {{"RAKTO_REFERENCE_DATA_DIR", std::nullopt},
                   {"RAKTO_OPENIPF_DEFAULT_REGION", default_region},
                   {"RAKTO_OPENIPF_ZIP_PATH", std::nullopt},
                   {"RAKTO_OPENIPF_REGION", std::nullopt},
                   {"RAKTO_OPENIPF_DOWNLOAD_URL", std::nullopt},
                   {"RAKTO_SOCKETIO_CORS_ALLOWED_ORIGINS", "https://kisat.example"},
                   {"HOME", dir_.path().string()}};
    server_ = std::make_unique<core_test::InProcessServer>(dir_.path(), options);
    // The updater belongs to the server just built, so the fake site has to be set again after
    // each start; without this a job would not reach download_.
    updater()->set_download_options(reference::DownloadOptions{&download_, {}});
  }

  // Fetches the updater from the running app, so the result is right after a restart too. The cast
  // is not checked at run time: the extension under this key must be an OpenIpfUpdater.
  std::shared_ptr<reference::OpenIpfUpdater> updater() {
    return std::static_pointer_cast<reference::OpenIpfUpdater>(
        server_->runtime().app().extensions().at(reference::kOpenIpfUpdaterExtension));
  }

  // Sends a request as an administrator. The user is written anew for each call, so it is there
  // after a restart as well. The state lock is released before the request goes out; holding it
  // while waiting for the answer would block a handler that needs the same lock.
  web::testing::ClientResponse call(const std::string& method, const std::string& target, const std::string& body = "",
                                    web::testing::HeaderList headers = {}) {
    {
      std::lock_guard lock(core::STATE_IO_LOCK);
      core::state().USERS["test-admin"] = Json{{"password_hash", ""}, {"role", "admin"}, {"active", true}};
    }
    headers.emplace_back("Cookie", server_->session_cookie("test-admin", "admin"));
    web::testing::Client client("127.0.0.1", server_->port());
    return client.request(method, target, body, headers);
  }
  web::testing::ClientResponse post_json(const std::string& target, const Json& body) {
    return call("POST", target, body.dump(), {{"Content-Type", "application/json"}});
  }
  web::testing::ClientResponse upload(const std::string& body) {
    return call("POST", "/api/reference/openipf/update", body, {{"Content-Type", "multipart/form-data; boundary=XyZ"}});
  }
  // Reads the job by GET from the address that takes the update by POST.
  Json job() { return Json::parse(call("GET", "/api/reference/openipf/update").body); }
  // Waits for the background work before reading the job, so tests see its final state. EXPECT is
  // used because a fatal assertion cannot stand in a function that returns a value.
  Json settled_job() {
    EXPECT_TRUE(updater()->wait_until_settled(std::chrono::seconds(30)));
    return job();
  }
  // Lists the updater's working files in the data folder; rfind with position 0 is a prefix test.
  // An empty list after a job or a refusal shows that nothing was left behind.
  std::vector<std::string> temp_files() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(server_->data())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("openipf-update-", 0) == 0) names.push_back(name);
    }
    return names;
  }
  // Goes through a file because the ZIP writer takes a path. The same file is written again on
  // each call, and the caller keeps the bytes.
  std::string zip_bytes(const std::vector<Row>& rows) {
    const fs::path path = dir_.path() / "bytes.zip";
    write_openipf_zip(path, csv_of(rows));
    return core_test::read_file(path);
  }
  static Json body_of(const web::testing::ClientResponse& answer) { return Json::parse(answer.body); }

  core_test::TempDir dir_;
  FakeDownload download_;
  // Declared last and so destroyed first, while the download site and the folder it uses still
  // exist.
  std::unique_ptr<core_test::InProcessServer> server_;
};

TEST_F(OpenIpfRoutesTest, ImportRouteAnswersAndRefuses) {
  const fs::path good = dir_.path() / "good.zip";
  write_openipf_zip(good, csv_of({Row{}, Row{}}));
  // The region is accepted with a capital letter here and comes back as finland. The update route
  // refuses the same spelling.
  auto answer = post_json("/api/reference/import_openipf", Json{{"zip_path", good.string()}, {"region", "Finland"}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json result = body_of(answer);
  // The JSON type keeps insertion order, so this comparison fixes the order of the keys as well as
  // their names.
  std::vector<std::string> keys;
  for (auto it = result.begin(); it != result.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"message", "db_path", "row_count", "source_zip_path", "source_csv_name",
                                            "source_version", "started_at", "region"}));
  EXPECT_EQ(result["message"], "ok");
  EXPECT_EQ(result["row_count"], 2);
  EXPECT_EQ(result["region"], "finland");
  EXPECT_EQ(body_of(call("GET", "/api/reference/status"))["last_openipf_import"]["region_label"], "Suomi");

  // Two CSV files leave it open which one to import. The answer is a 500 whose text joins a
  // general prefix with the cause.
  write_zip(dir_.path() / "two.zip", {{"a.csv", "x"}, {"b.csv", "y"}});
  answer = post_json("/api/reference/import_openipf", Json{{"zip_path", (dir_.path() / "two.zip").string()}});
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(body_of(answer)["error"],
            "OpenIPF-import epaonnistui: OpenIPF ZIP -tiedoston pitää sisältää yksi CSV-aineisto.");

  // An explicit path is the only place looked at, and it must be a ZIP file.
  write_openipf_zip(server_->data() / "exports" / "openipf-finland.zip", csv_of({Row{}}));
  core_test::write_file(dir_.path() / "notes.txt", "x");
  // A missing file, a file of another type and a folder get the same 404.
  for (const std::string& path : {(dir_.path() / "missing.zip").string(), (dir_.path() / "notes.txt").string(),
                                   dir_.path().string()}) {
    answer = post_json("/api/reference/import_openipf", Json{{"zip_path", path}});
    EXPECT_EQ(answer.status, 404) << path;
    EXPECT_EQ(body_of(answer)["error"], "openipf zip file not found") << path;
  }
  // Still the two rows of the first import. The ZIP in exports holds one row, so a count of 1
  // would mean that it had been imported instead.
  EXPECT_EQ(body_of(call("GET", "/api/reference/status"))["openipf_rows_count"], 2);
}

TEST_F(OpenIpfRoutesTest, UpdateRefusalsInTheirOrder) {
  // This origin is in the allowed list that start() sets for Socket.IO, and is refused all the
  // same: that list does not open the update route.
  auto answer = call("POST", "/api/reference/openipf/update", "{}",
                     {{"Origin", "https://kisat.example"}, {"Content-Type", "application/json"}});
  EXPECT_EQ(answer.status, 403);
  EXPECT_EQ(body_of(answer)["error"], "Päivityspyyntö on tehtävä hirsolatun omalta sivulta.");

  // Declared too large: answered from the header, the body never sent.
  web::testing::RawConnection raw("127.0.0.1", server_->port());
  // The length is one byte over 201 MiB (201 x 1048576 = 210763776). A raw connection is needed to
  // declare a body without sending it.
  raw.send("POST /api/reference/openipf/update HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " +
           server_->session_cookie("test-admin", "admin") +
           "\r\nContent-Type: application/json\r\nContent-Length: 210763777\r\n\r\n");
  const std::string refused = raw.read_until("Mt.");
  EXPECT_NE(refused.find("413"), std::string::npos) << refused;
  EXPECT_NE(refused.find("ZIP-tiedoston enimmäiskoko on 200 Mt."), std::string::npos) << refused;

  struct Case {
    std::string body;
    std::string error;
  };
  // The first two bodies are valid JSON but not objects. The last one names no region and is
  // refused just for its missing file, so with no default configured the region check lets it
  // through.
  for (const Case& c : std::vector<Case>{
           {"[1]", "Virheellinen OpenIPF-päivityspyyntö."},
           {"null", "Virheellinen OpenIPF-päivityspyyntö."},
           {R"({"region": )", "Virheellinen JSON."},
           {R"({"region": "global"})", "Valitse OpenIPF-alue: Suomi tai Pohjoismaat + Baltia."},
           {R"({"region": "Finland"})", "Valitse OpenIPF-alue: Suomi tai Pohjoismaat + Baltia."},
           {R"({"source": "ftp", "region": "finland"})", "Valitse verkkopäivitys tai ZIP-tiedosto."},
           {R"({"source": "upload"})", "Valitse OpenIPF ZIP -tiedosto."}}) {
    answer = call("POST", "/api/reference/openipf/update", c.body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(answer.status, 400) << c.body;
    EXPECT_EQ(body_of(answer)["error"], c.error) << c.body;
  }
  // Only the reserved job fails; the refusals before it leave it as it was.
  const Json failed = job();
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["source"], "upload");
  EXPECT_EQ(failed["error"], "Valitse OpenIPF ZIP -tiedosto.");
  // Unlike the completed job in the upload test, a job refused while its request is handled gets
  // no finish time.
  EXPECT_FALSE(failed.contains("finished_at"));

  // The file name decides here: a .csv gets the same text as no file at all.
  answer = upload(multipart({{"region", "finland"}}, "openipf.csv", "x"));
  EXPECT_EQ(body_of(answer)["error"], "Valitse OpenIPF ZIP -tiedosto.");
  // The ending is matched without regard to case, so this upload gets as far as the check for an
  // empty file.
  answer = upload(multipart({{"region", "finland"}}, "openipf.ZIP", ""));
  EXPECT_EQ(body_of(answer)["error"], "ZIP-tiedosto on tyhjä.");
  EXPECT_TRUE(temp_files().empty());
  EXPECT_TRUE(download_.urls.empty());

  // The updater offers two regions only: a default of global is no choice.
  start("global");
  answer = call("POST", "/api/reference/openipf/update", "{}", {{"Content-Type", "application/json"}});
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(body_of(answer)["error"], "Valitse OpenIPF-alue: Suomi tai Pohjoismaat + Baltia.");
  // The region is checked before a job is reserved, so the refusal leaves the new server's job
  // idle.
  EXPECT_EQ(job(), Json({{"status", "idle"}}));
}

TEST_F(OpenIpfRoutesTest, UploadRunsToTheEndAndARestartForgetsTheJob) {
  // Lies inside nordic_baltic but outside finland, so the same row can be accepted in one job and
  // refused in another.
  Row swede;
  swede.country = "Sweden";
  swede.federation = "SVEF";
  auto answer = upload(multipart({{"region", "nordic_baltic"}}, "OpenIPF.zip", zip_bytes({Row{}, swede})));
  // 202 means that the work goes on after the answer; the outcome has to be read from the job.
  ASSERT_EQ(answer.status, 202) << answer.body;
  const Json started = body_of(answer);
  EXPECT_EQ(started["source"], "upload");
  EXPECT_EQ(started["region"], "nordic_baltic");
  // An upload names the source's page, as no file address was used.
  EXPECT_EQ(started["source_url"], std::string(reference::OPENIPF_SOURCE_PAGE));
  EXPECT_TRUE(started["started_at"].is_string());

  const Json done = settled_job();
  ASSERT_EQ(done["status"], "completed") << done.dump();
  EXPECT_EQ(done["result"]["row_count"], 2);
  EXPECT_EQ(done["result"]["region"], "nordic_baltic");
  EXPECT_TRUE(done["finished_at"].is_string());
  EXPECT_TRUE(temp_files().empty());

  // A ZIP whose rows are all refused fails the job with the import's text.
  answer = upload(multipart({{"region", "finland"}}, "x.zip", zip_bytes({swede})));
  ASSERT_EQ(answer.status, 202) << answer.body;
  EXPECT_EQ(settled_job()["error"], "Valitulle alueelle ei löytynyt tuloksia. Vanha aineisto säilytettiin.");
  // A file that is no ZIP gets the general text.
  answer = upload(multipart({{"region", "finland"}}, "x.zip", "not a zip"));
  ASSERT_EQ(answer.status, 202) << answer.body;
  EXPECT_EQ(settled_job()["error"],
            "Aineiston päivitys epäonnistui. Tarkista verkkoyhteys ja ZIP-tiedosto; vanha aineisto säilytettiin.");
  EXPECT_TRUE(temp_files().empty());

  start();
  EXPECT_EQ(job(), Json({{"status", "idle"}}));
  const Json status = body_of(call("GET", "/api/reference/status"));
  // The two rows of the first upload outlived two failed jobs and the restart, as they are in the
  // database and not in the job.
  EXPECT_EQ(status["openipf_rows_count"], 2);
  EXPECT_EQ(status["active_openipf_import"]["region"], "nordic_baltic");
}

TEST_F(OpenIpfRoutesTest, DownloadsFromTheFixedAddressOnly) {
  const std::string zip = zip_bytes({Row{}});
  // download_ holds a plain pointer to this local gate, which is why the pointer is cleared
  // further down, before the gate goes out of scope.
  core_test::Gate gate;
  download_.gate = &gate;
  // Two pieces make the byte count a sum: 100 and then the rest. The ZIP must have at least 100
  // bytes, or substr would throw.
  download_.answer = [&] {
    return FakeDownload::Answer{200, {{"Content-Length", std::to_string(zip.size())}},
                                {zip.substr(0, 100), zip.substr(100)}};
  };
  // The server's own origin is accepted, even with a slash at the end.
  auto answer = call("POST", "/api/reference/openipf/update", R"({"region": "finland", "source": "download"})",
                     {{"Content-Type", "application/json"}, {"Origin", "http://127.0.0.1:" + std::to_string(server_->port()) + "/"}});
  ASSERT_EQ(answer.status, 202) << answer.body;
  // Waits until the job is inside send(). Without this the next upload could arrive before the
  // download had begun, and the 409 would depend on timing.
  gate.wait_reached();
  // Busy while the download runs.
  answer = upload(multipart({{"region", "finland"}}, "x.zip", zip));
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(body_of(answer)["error"], "OpenIPF-päivitys on jo käynnissä.");
  // Must come before settled_job(), which would otherwise wait out its 30 seconds on a closed
  // gate.
  gate.open();
  Json done = settled_job();
  EXPECT_EQ(done["status"], "completed") << done.dump();
  EXPECT_EQ(done["bytes_received"], zip.size());
  EXPECT_EQ(done["bytes_total"], zip.size());
  download_.gate = nullptr;

  struct Case {
    FakeDownload::Answer answer;
    std::string error;
  };
  // A redirect is reported and not followed. 50 bytes against the full declared length, and an
  // empty body with no length, both count as cut short. 209715201 is 200 x 1048576 + 1: the
  // declared length alone breaks the limit, as the body is one byte.
  for (const Case& c : std::vector<Case>{
           {{302, {{"Location", "https://elsewhere.example/x.zip"}}, {"moved"}},
            "OpenIPF-palvelu vastasi HTTP 302. Yritä myöhemmin tai valitse ZIP-tiedosto."},
           {{200, {{"Content-Length", std::to_string(zip.size())}}, {zip.substr(0, 50)}},
            "OpenIPF-lataus jäi kesken. Vanha aineisto säilytettiin."},
           {{200, {}, {}}, "OpenIPF-lataus jäi kesken. Vanha aineisto säilytettiin."},
           {{200, {{"Content-Length", "209715201"}}, {"x"}}, "OpenIPF ZIP ylittää 200 Mt:n kokorajan."}}) {
    // Holds the loop's case by reference, so the job has to settle before the next round;
    // settled_job() below sees to that.
    download_.answer = [&] { return c.answer; };
    // No source is given, and the job downloads: that is the default.
    answer = post_json("/api/reference/openipf/update", Json{{"region", "finland"}});
    ASSERT_EQ(answer.status, 202) << answer.body;
    EXPECT_EQ(settled_job()["error"], c.error);
    EXPECT_TRUE(temp_files().empty());
  }
  // Covers the redirect too: its target would show up here if it had been asked for.
  for (const auto& url : download_.urls) EXPECT_EQ(url, std::string(reference::OPENIPF_DOWNLOAD_URL));
  // The one row of the good download is still in place after four failed ones.
  EXPECT_EQ(body_of(call("GET", "/api/reference/status"))["openipf_rows_count"], 1);
}

}  // namespace reference_openipf_routes_test
