// One upload while its body arrives (a route with RouteOptions::streamed_body):
// its place under the bounds of uploads in flight, its spool, the parser that
// takes over from the header's and the piece it reads into. The connection
// reads (web/server_http_session.cpp); the intake keeps what each read
// brought. Internal to the server: Beast's HTTP parser is part of it.
#pragma once

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "web/body_budget.hpp"
#include "web/http.hpp"
#include "web/upload_spool.hpp"

namespace web::detail {

struct ServerCore;

class UploadIntake {
 public:
  using HeaderParser = boost::beast::http::request_parser<boost::beast::http::string_body>;
  using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

  // A place for the upload of `party`, whose header `header` has parsed,
  // with its declared length reserved when `reserve_declared` (credentials
  // that passed), else counted as it arrives; null when the uploads in
  // flight have none (the request is then refused busy, its body unread).
  // `on_shed` ends it when it makes way for another.
  static std::unique_ptr<UploadIntake> admit(const ServerCore& core, const Party& party, bool reserve_declared,
                                             std::uint64_t limit, HeaderParser& header, BodyBudget::Shed on_shed);
  // A body past its route's limit, declared so: nothing of it is read.
  static std::shared_ptr<SpooledBody> past_limit() { return SpooledBody::past_limit(); }

  // Whether the whole body came with its header (nothing left to read).
  bool whole() const { return body_ready_; }
  // The parser the connection reads with (once the body is not whole),
  // and the same pointed at an empty piece for the next read.
  Parser& parser() { return *parser_; }
  Parser& parser_for_next_read();

  enum class Step {
    more,          // read on
    whole,         // the body is in the spool
    past_limit,    // the body went past its route's limit: nothing of it is kept
    past_bound,    // the uploads in flight hold every spool byte they may
    write_failed,  // the spool could not be written
  };
  // Keeps what the last read put into the piece.
  Step keep_piece();

  // The body, for the request's handler.
  std::shared_ptr<SpooledBody> take_body() { return std::move(body_); }

 private:
  UploadIntake(std::shared_ptr<SpooledBody> body, std::uint64_t limit, HeaderParser& header);

  static constexpr std::size_t kPieceBytes = 64 * 1024;

  std::shared_ptr<SpooledBody> body_;
  const std::uint64_t limit_;
  bool body_ready_ = false;
  // Takes over from the header's parser: a string body would reserve the
  // whole declared length up front.
  std::optional<Parser> parser_;
  std::vector<char> piece_;
};

}  // namespace web::detail
