// A page's bytes as a browser decodes them before it reads them, by the HTML
// standard's encoding sniffing, in its order: a byte-order mark (UTF-8,
// UTF-16LE, UTF-16BE); else the charset of the Content-Type its server or
// its upload said; else a <meta charset> or <meta http-equiv="Content-Type"
// content="...charset=..."> found by the standard's prescan of the first
// 1,024 bytes (or, failing those, an XML declaration's encoding); else UTF-8.
// Labels are read as the Encoding standard reads them (text_encoding.hpp),
// and one it does not know, or of an encoding not decoded here, is passed
// over for the next step. A meta that names UTF-16 means UTF-8. Ill-formed
// bytes become U+FFFD, as a browser's decoder makes them.
//
// Every page is read through HtmlPage: a document or a token count made of
// bytes decodes them so itself. A page's text is never handed on as bytes,
// since it would be decoded again (a page of windows-1252 that says so would
// be read as windows-1252 twice).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/html/limits.hpp"
#include "util/text_encoding.hpp"

namespace util {

// What is known of a page besides its bytes.
struct HtmlSource {
  // The Content-Type of the answer, or of the upload's part, as it was
  // sent ("text/html; charset=windows-1252"); empty when there was none.
  std::string content_type;
  // The most bytes the page may take as UTF-8: its reader's bound of a
  // page, which a page in a single-byte encoding or UTF-16 can pass once
  // decoded.
  std::size_t max_bytes = SIZE_MAX;
};

// A page past its reader's bound once decoded (HtmlSource::max_bytes). A
// reader answers it as it answers any page past that bound.
class HtmlPageTooLarge : public HtmlTooComplex {
 public:
  explicit HtmlPageTooLarge(std::size_t max_bytes)
      : HtmlTooComplex("HTML page larger than " + std::to_string(max_bytes) + " bytes as UTF-8") {}
};

// A page decoded: its text in UTF-8, which borrows the page's bytes where
// they are that text already (a page in UTF-8 and well formed, the most
// often), so the bytes must outlive the page; and the encoding it was read
// in. Throws HtmlPageTooLarge.
class HtmlPage {
 public:
  explicit HtmlPage(std::string_view bytes, const HtmlSource& source = {});
  // Text that is no page of bytes but UTF-8 already (HTML in a JSON
  // answer): read as it is, no encoding sniffed; ill-formed UTF-8 in it as
  // U+FFFD.
  static HtmlPage utf8_text(std::string_view text);

  HtmlPage(HtmlPage&&) = default;
  HtmlPage& operator=(HtmlPage&&) = default;
  HtmlPage(const HtmlPage&) = delete;
  HtmlPage& operator=(const HtmlPage&) = delete;

  std::string_view text() const { return decoded_ ? std::string_view(text_) : borrowed_; }
  TextEncoding encoding() const { return encoding_; }

 private:
  HtmlPage() = default;
  void decode(std::string_view body, std::size_t max_bytes);

  std::string text_;
  std::string_view borrowed_;
  bool decoded_ = false;
  TextEncoding encoding_ = TextEncoding::utf8;
};

}  // namespace util
