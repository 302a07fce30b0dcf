// The bytes of one answer as a connection writes them: its head (status line
// and headers, the framing headers the server's own) and its body, held or
// shared with other answers, built once and then written in parts however
// the writing goes (a send from the worker, an asynchronous write, a file's
// head before its chunks).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/http.hpp"

namespace web::detail {

class AnswerBytes {
 public:
  // How the connection goes on after the answer: its Connection header.
  struct Framing {
    bool keep_alive = false;
    unsigned http_version = 11;
  };

  // The head alone (a file's, whose body is written in chunks); no body.
  // Header text with line breaks is dropped so that no value taken from
  // outside can split the answer. `extra` headers follow the answer's own;
  // `skip_validators` leaves out ETag and Last-Modified, `skip_content_type`
  // the Content-Type.
  void set_head(int status, const Headers& headers, std::optional<std::uint64_t> content_length, Framing framing,
                const std::vector<std::pair<std::string, std::string>>* extra = nullptr,
                bool skip_validators = false, bool skip_content_type = false);
  // The head and body of an answer held in memory; no body for HEAD
  // (`head_only`), 1xx, 204 and 304. A shared body is held, not copied.
  void set(Response& response, bool head_only, Framing framing);
  // Lets go of the body, and of a large body's room.
  void clear();

  std::string_view head() const { return head_; }
  std::string_view body() const { return body_out_; }
  std::size_t size() const { return head_.size() + body_out_.size(); }

 private:
  std::string head_;
  std::string body_;
  std::shared_ptr<const std::string> shared_body_;
  std::string_view body_out_;  // one of the two above
};

}  // namespace web::detail
