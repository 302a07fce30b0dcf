// A page's bytes as a browser decodes them before it reads them, by the HTML
// standard's encoding sniffing, in its order: a byte-order mark (UTF-8,
// UTF-16LE, UTF-16BE); else the charset of the Content-Type its server or
// its upload said (the Content-Type read as the list it may be); else a
// <meta charset> or <meta http-equiv="Content-Type"
// content="...charset=..."> found by the standard's prescan of the first
// 1,024 bytes (or, failing those, an XML declaration's encoding); else UTF-8.
// The last two are a guess the page's reading may correct: the first meta
// the tree construction meets that names an encoding, wherever it stands,
// decides, and a page it says is in another encoding is decoded once more
// in that one and read again (HtmlPage::met_meta), as a browser reads it
// again. Labels are read as the Encoding standard reads them
// (text_encoding.hpp); one it does not know is passed over for the next
// step. A meta that names UTF-16 means UTF-8. Ill-formed bytes become
// U+FFFD, as a browser's decoder makes them. A page said to be in an
// encoding of the standard not decoded here (the East Asian multi-byte
// ones) is refused (HtmlEncodingNotDecoded): read as another encoding, its
// bytes could make markup its writer never wrote.
//
// Every page is read through HtmlPage: a document or a token count made of
// bytes decodes them so itself. A page's text is never handed on as bytes,
// since it would be decoded again (a page of windows-1252 that says so would
// be read as windows-1252 twice).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/html/limits.hpp"
#include "util/text_encoding.hpp"

namespace util {

// What is known of a page besides its bytes.
struct HtmlSource {
  // The Content-Type of the answer, or of the upload's part, as it was
  // sent ("text/html; charset=windows-1252"), several fields joined by
  // ", " (HttpResponse::header_list); empty when there was none.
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

// A page said to be in an encoding not decoded here; `encoding()` is the
// standard's name of it ("ISO-2022-JP"). A reader refuses it as it refuses a
// page it cannot read.
class HtmlEncodingNotDecoded : public HtmlTooComplex {
 public:
  explicit HtmlEncodingNotDecoded(std::string_view encoding)
      : HtmlTooComplex("HTML page in " + std::string(encoding) + ", an encoding not read here"),
        encoding_(encoding) {}
  const std::string& encoding() const { return encoding_; }

 private:
  std::string encoding_;
};

// The attributes of a meta the tree construction met, their references
// decoded; each unset when the meta has none (the first of a repeated one
// stands).
struct HtmlMeta {
  std::optional<std::string> charset;
  std::optional<std::string> http_equiv;
  std::optional<std::string> content;
};

// A page decoded: its text in UTF-8, which borrows the page's bytes where
// they are that text already (a page in UTF-8 and well formed, the most
// often), so the bytes must outlive the page; and the encoding it was read
// in. Throws HtmlPageTooLarge, and HtmlEncodingNotDecoded.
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

  // The page's text; final once the page has been read (html_tokens), which
  // may decode it once more (met_meta).
  std::string_view text() const { return decoded_ ? std::string_view(text_) : borrowed_; }
  TextEncoding encoding() const { return encoding_; }
  // Whether the encoding is still a guess (no byte-order mark, no charset
  // of the answer, no meta the reading met): a meta may change it.
  bool tentative() const { return tentative_; }

  // The HTML standard's "change the encoding", for a meta the page's
  // reading met while its encoding was a guess: a meta that names no
  // encoding changes nothing; one that names the encoding the page is in
  // makes it sure; one that names another decodes the page once more in
  // that one, sure of it now, and answers true: what was read of the page
  // is to be read again (its text() has changed). Throws
  // HtmlEncodingNotDecoded for an encoding not decoded here, and
  // HtmlPageTooLarge. The page's text is the page's reading's to change: a
  // page is read by one thread, and its text is taken once it has been read.
  bool met_meta(const HtmlMeta& meta) const;

 private:
  HtmlPage() = default;
  void decode(std::size_t max_bytes) const;

  // The page as it came (without its byte-order mark) and its bound.
  std::string_view bytes_;
  std::size_t max_bytes_ = SIZE_MAX;
  // What the page's reading may change once (met_meta).
  mutable std::string text_;
  mutable std::string_view borrowed_;
  mutable bool decoded_ = false;
  mutable TextEncoding encoding_ = TextEncoding::utf8;
  mutable bool tentative_ = false;
};

}  // namespace util
