// A page's bytes as a browser decodes them before it reads them, by the HTML
// standard's encoding sniffing, in its order: a byte-order mark (UTF-8,
// UTF-16LE, UTF-16BE); else the charset of the Content-Type its server or
// its upload said (the Content-Type read as the list it may be); else a
// <meta charset> or <meta http-equiv="Content-Type"
// content="...charset=..."> found by the standard's prescan of the first
// 1,024 bytes (or, failing those, an XML declaration's encoding, UTF-16
// among them: "<?xml" in UTF-16 at the page's start); else UTF-8.
//
// The last two are a guess the page's reading may correct, as browsers
// correct it: the first meta naming an encoding that the tree construction
// meets while the tree is still in the head (never in a template's
// contents, nor after body content, a template or a stray end tag: the
// shaper's met_meta, shape.hpp) decides, and a page it says is in another
// encoding is decoded once more in that one and read again
// (HtmlPage::met_meta). A meta after that is heeded by the standard's text
// but by no browser: word-processor HTML pasted into a page's body carries
// one, naming an encoding the page is not in. A page
// read as UTF-16 stays so (the standard's "change the encoding" makes it
// sure at its first meta). Labels are read as the Encoding standard reads
// them (text_encoding.hpp); one it does not know is passed over for the
// next step. A meta that names UTF-16 means UTF-8. Ill-formed bytes become
// U+FFFD, as a browser's decoder makes them.
//
// A page whose final encoding is one of the standard's not decoded here
// (the East Asian multi-byte ones) is refused (HtmlEncodingNotDecoded):
// read as another encoding, its bytes could make markup its writer never
// wrote. An answer's charset makes it final at once; a guess (the prescan's,
// an XML declaration's) is final once the page's reading met no meta that
// corrects it. Until then the page is read by its markup alone (each run of
// bytes outside ASCII as one stand-in), as browsers look for such a meta in
// its bytes.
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
// in. Throws HtmlPageTooLarge, and HtmlEncodingNotDecoded for an encoding
// not decoded here that its answer's charset names (or a guess of one whose
// markup alone is past the bound, as the page is then in any encoding).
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
  // may decode it once more (met_meta). While the guess is an encoding not
  // decoded here, it is the page's markup alone.
  std::string_view text() const { return decoded_ ? std::string_view(text_) : borrowed_; }
  // The encoding the page is read in; final once it has been read.
  TextEncoding encoding() const { return encoding_; }
  // Whether the encoding is still a guess (no byte-order mark, no charset
  // of the answer, no meta the reading heeded): a meta may change it.
  bool tentative() const { return tentative_; }

  // The HTML standard's "change the encoding", for a meta the page's
  // reading met in the head while its encoding was a guess: a meta that
  // names no encoding changes nothing; while the page is read as UTF-16,
  // one that names any makes UTF-16 sure; one that names the encoding the
  // page is in makes it sure; one that names another decodes the page once
  // more in that one, sure of it now, and answers true: what was read of the
  // page is to be read again (its text() has changed). Throws
  // HtmlEncodingNotDecoded for an encoding not decoded here, and
  // HtmlPageTooLarge. The page's text is the page's reading's to change: a
  // page is read by one thread, and its text is taken once it has been read.
  bool met_meta(const HtmlMeta& meta) const;
  // The page's reading has ended: its encoding is final. Throws
  // HtmlEncodingNotDecoded when the guess it ends with is an encoding not
  // decoded here (its text is then no reading of the page).
  void read_through() const;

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
  // The standard's name of the guessed encoding when it is one not decoded
  // here ("Shift_JIS"), empty otherwise; text() is then the page's markup.
  mutable std::string_view undecoded_;
};

}  // namespace util
