// A loaded server for the import routes: the packaged category table, an
// administrator's session, multipart uploads, and the Socket.IO events sent.
#pragma once

#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/read_model_cache.hpp"
#include "core/model/state.hpp"
#include "core/store/event_journal.hpp"
#include "support/app_test_support.hpp"
#include "support/emit_recorder.hpp"
#include "util/workbook_fixtures.hpp"
#include "web/app.hpp"
#include "web/session.hpp"
#include "web/socketio.hpp"
#include "web/test_client.hpp"

namespace import_test {

using Json = nlohmann::ordered_json;

// Lets import tests talk to a running server as a logged-in user with a few plain calls. Creating
// an ImportServer starts the server, loads the category table into the shared core state and
// begins recording events; upload, post and get then send requests with a fresh session cookie.
// Answers are read with body_of or compact, and the effect on the competition with import_view,
// journal or take_event_names. The core state belongs to the whole process, so keep one
// ImportServer alive at a time; its destructor clears that state. A Part without a filename is
// sent as an ordinary form field.
struct Part {
  std::string name;
  std::string value;
  std::optional<std::string> filename = std::nullopt;  // a file part when set (possibly empty)
};

// Used in the body and in the Content-Type header, which must agree. No part's value may contain a
// line that starts with "--" and this text, or the part would end there.
inline const std::string kBoundary = "tuontiraja7";

// Values are inserted as raw bytes, so binary workbooks pass unchanged. A part named a with value
// 1 becomes the boundary line, its Content-Disposition line, an empty line and 1; the closing
// boundary has two more dashes. Names and filenames are not escaped and must not contain quotes.
inline std::string multipart(const std::vector<Part>& parts) {
  std::string body;
  for (const auto& part : parts) {
    body += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
    if (part.filename) body += "; filename=\"" + *part.filename + "\"\r\nContent-Type: application/octet-stream";
    body += "\r\n\r\n" + part.value + "\r\n";
  }
  return body + "--" + kBoundary + "--\r\n";
}

// The packaged category table (ids such as "M_M40_93_PL").
inline Json packaged_categories() {
  // A missing file reads as empty text, which makes the parse throw.
  std::ifstream in(workbook_fixtures::source_root() / "backend" / "reference_assets" / "default_categories.json");
  return Json::parse(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()))["categories"];
}

inline void load_packaged_categories() {
  // The file is read before the lock is taken, so the lock covers only the copying.
  const Json categories = packaged_categories();
  std::lock_guard lock(core::STATE_IO_LOCK);
  for (auto it = categories.begin(); it != categories.end(); ++it) core::state().CATEGORIES[it.key()] = it.value();
}

class ImportServer {
 public:
  ImportServer() {
    server_ = std::make_unique<core_test::InProcessServer>(dir_.path(), core_test::InProcessServer::Options{});
    client_ = std::make_unique<web::testing::Client>("127.0.0.1", server_->port());
    load_packaged_categories();
    recorder_ = std::make_unique<core_test::EmitRecorder>(server_->runtime().socketio());
  }
  ~ImportServer() {
    client_.reset();
    server_.reset();
    core_test::clear_core_state();
  }

  core_test::InProcessServer& server() { return *server_; }

  // Makes a login without the login route: it stores an active user for the role and encodes a
  // cookie with the application's own codec. Each role has its own user, such as test-admin, and a
  // repeated call overwrites that record.
  web::testing::HeaderList session(const std::string& role = "admin") {
    {
      std::lock_guard lock(core::STATE_IO_LOCK);
      core::state().USERS["test-" + role] = Json{{"password_hash", ""}, {"role", role}, {"active", true}};
    }
    auto codec = server_->runtime().app().session_codec();
    web::Session s;
    s.set("logged_in", true);
    s.set("username", "test-" + role);
    s.set("role", role);
    return {{"Cookie", codec->settings().name + "=" + codec->encode_value(s)}};
  }

  web::testing::ClientResponse upload(const std::string& target, const std::vector<Part>& parts,
                                      const std::string& role = "admin") {
    auto headers = session(role);
    headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + kBoundary);
    return client_->request("POST", target, multipart(parts), headers);
  }
  // The body goes out as given, so a test can also send malformed JSON or another content type.
  web::testing::ClientResponse post(const std::string& target, const std::string& body,
                                    const std::string& content_type = "application/json") {
    auto headers = session();
    headers.emplace_back("Content-Type", content_type);
    return client_->request("POST", target, body, headers);
  }
  web::testing::ClientResponse get(const std::string& target) { return client_->get(target, session()); }

  std::vector<std::string> take_event_names() { return core_test::EmitRecorder::names(recorder_->take()); }

  // The journal file of the active competition, as text.
  std::string journal() {
    // Gives empty text when the file does not exist.
    std::ifstream in(core::competition_audit_file());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  // Declared first and so destroyed last: the server is given this directory's path.
  core_test::TempDir dir_;
  std::unique_ptr<core_test::InProcessServer> server_;
  std::unique_ptr<web::testing::Client> client_;
  std::unique_ptr<core_test::EmitRecorder> recorder_;
};

inline Json body_of(const web::testing::ClientResponse& answer) { return Json::parse(answer.body); }
// The answer's JSON in compact form.
inline std::string compact(const web::testing::ClientResponse& answer) { return body_of(answer).dump(); }

// Everything of the competition that an import may change, as the state file holds it.
inline Json import_view() {
  // One lock covers the whole copy, so all the parts come from the same moment. Lists keep the
  // order of the state, and two views differ if only the order has changed.
  std::lock_guard lock(core::STATE_IO_LOCK);
  const auto& s = core::state();
  Json out = Json::object();
  out["registrations"] = Json::array();
  for (const auto& [id, r] : s.REGISTRATIONS) out["registrations"].push_back(r.to_json());
  out["competitors"] = Json::array();
  for (const auto& [id, c] : s.COMPETITORS) out["competitors"].push_back(c.to_json());
  out["groups"] = Json::array();
  for (const auto& [id, g] : s.GROUPS) out["groups"].push_back(g.to_json());
  out["flow"] = s.COMPETITION_FLOW;
  out["info"] = s.COMPETITION_INFO;
  return out;
}

}  // namespace import_test
