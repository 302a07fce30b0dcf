/*
 * Moves a streamed upload's body from the connection's reads into its spool. admit() must first
 * win a place among the uploads in flight; only then are the spool and the intake built. The
 * connection then repeats parser_for_next_read(), a read and keep_piece() for as long as the step
 * is `more`. When nothing is left to read after the header, no parser is made, so whole() has to
 * be asked before the parser is used.
 */
#include "web/upload_intake.hpp"

#include <limits>
#include <string_view>

#include "web/http_internal.hpp"
#include "web/server_internal.hpp"

namespace web::detail {

std::unique_ptr<UploadIntake> UploadIntake::admit(const ServerCore& core, const Party& party, bool reserve_declared,
                                                  std::uint64_t limit, HeaderParser& header,
                                                  BodyBudget::Shed on_shed) {
  // A chunked body declares no length, so it too starts at 0 and is counted as it arrives.
  const std::uint64_t declared = reserve_declared ? header.content_length().value_or(0) : 0;
  auto place = core.uploads->admit(party, party.sender.empty() ? Standing::anonymous : Standing::credentialed,
                                   declared, std::move(on_shed));
  if (!place) return nullptr;
  auto body = std::make_shared<SpooledBody>(core.spool, core.options.upload_memory_bytes, std::move(place));
  return std::unique_ptr<UploadIntake>(new UploadIntake(std::move(body), limit, header));
}

UploadIntake::UploadIntake(std::shared_ptr<SpooledBody> body, std::uint64_t limit, HeaderParser& header)
    : body_(std::move(body)), limit_(limit), body_ready_(header.is_done()) {
  if (body_ready_) return;
  // Takes the header parser's state, so the caller's `header` is spent from here on.
  parser_.emplace(std::move(header));
  // The route's limit is kept here, as the body arrives (keep_piece).
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  piece_.resize(kPieceBytes);
}

UploadIntake::Parser& UploadIntake::parser_for_next_read() {
  auto& piece = parser_->get().body();
  piece.data = piece_.data();
  piece.size = piece_.size();
  return *parser_;
}

UploadIntake::Step UploadIntake::keep_piece() {
  // Beast lowers `size` to the room left in the piece: 65536 offered and 61440 left means 4096
  // bytes arrived.
  const std::size_t got = piece_.size() - parser_->get().body().size;
  if (got > 0) {
    // Checked before the append, so the excess is never spooled. With a limit of 100 and 90 kept,
    // 10 more bytes pass and 11 drop the whole body.
    if (body_->size() + got > limit_) {
      body_->drop_past_limit();
      return Step::past_limit;
    }
    switch (body_->append(std::string_view(piece_.data(), got))) {
      case SpooledBody::Append::kept:
        break;
      case SpooledBody::Append::past_bound:
        return Step::past_bound;
      case SpooledBody::Append::write_failed:
        return Step::write_failed;
    }
  }
  return parser_->is_done() ? Step::whole : Step::more;
}

}  // namespace web::detail
