// The parse of a page: libxml2's HTML parser fed the page as scan.hpp gives
// it, through its input callback, so that neither the page nor the parser's
// view of it is ever copied whole, with its own tree builders (SAX2) behind
// handlers of ours that measure the parse and stop it at its budget.
//
// Measuring. libxml2 takes its memory through the allocator set with
// xmlMemSetup once for the process; while a thread parses, the allocator
// counts what it hands out and takes back for that parse. The thread's
// processor time is a system call, so it is read at every 256th event or
// error and at every read of the page (each some 4 KB of it).
//
// Stopping. Past the budget the parse is stopped at the next event, error or
// read: the parser is given no more of the page and its events build no more
// of the tree. It then reads to the end of what it holds (a few kilobytes)
// and returns; the page is refused. xmlStopParser is not used: it frees the
// parser's input under the parser function that reports the event, which
// then steps past the empty input it leaves.
//
// Memory running out. libxml2 does not come back whole from a failed
// allocation in every place (some loops then never end). So it never sees
// one: an allocation malloc cannot make comes from a reserve set aside
// before the parse, and stops the parse; such a page is refused. The
// reserve covers the largest allocations the parser can make from what it
// holds (reserve.hpp), counted from the bytes it is given: sized before the
// parse from the count of those bytes, and made larger before it is given
// more than that count.
#include <libxml/HTMLparser.h>
#include <libxml/SAX2.h>
#include <libxml/globals.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <string>

#include "util/html/document.hpp"
#include "util/html/meter.hpp"
#include "util/html/scan.hpp"
#include "util/html/shape.hpp"
#include "util/html/turns.hpp"

namespace util {
namespace {

using html_detail::ParseMeter;
using html_detail::Stop;

constexpr std::size_t kMiB = 1024 * 1024;
// The readings of a page's text together read it at most this many times
// over (text.hpp), and a small page some megabytes of characters and nodes.
constexpr std::size_t kReadingsOfPage = 16;
constexpr std::size_t kReadingFloor = 4 * kMiB;

std::string size_text(std::size_t bytes) {
  return bytes % kMiB == 0 ? std::to_string(bytes / kMiB) + " MiB" : std::to_string(bytes) + " bytes";
}

std::string seconds_text(std::chrono::milliseconds time) {
  const auto ms = time.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

std::string stop_text(Stop stop, const HtmlLimits& limits) {
  switch (stop) {
    case Stop::time:
      return "HTML page too costly to read (more than " + seconds_text(limits.max_parse_time) + " of processor time)";
    case Stop::memory:
      return "HTML page too costly to read (more than " + size_text(limits.max_tree_bytes) + " of memory)";
    case Stop::memory_ran_out:
    case Stop::none:
      break;
  }
  return "HTML page too costly to read (the server's memory ran out)";
}

}  // namespace

void refuse_past_limits(const HtmlTokens& tokens, const HtmlLimits& limits) {
  if (tokens.elements > limits.max_elements) {
    throw HtmlTooComplex("HTML page with more than " + std::to_string(limits.max_elements) + " elements");
  }
  if (tokens.texts > limits.max_texts) {
    throw HtmlTooComplex("HTML page with more than " + std::to_string(limits.max_texts) + " texts and comments");
  }
  if (tokens.element_attributes > limits.max_element_attributes) {
    throw HtmlTooComplex("HTML page with an element of more than " + std::to_string(limits.max_element_attributes) +
                         " attributes");
  }
  if (tokens.attributes > limits.max_attributes) {
    throw HtmlTooComplex("HTML page with more than " + std::to_string(limits.max_attributes) + " attributes");
  }
  if (tokens.tree_bytes > limits.max_tree_bytes) {
    throw HtmlTooComplex("HTML page whose tree would take more than " + size_text(limits.max_tree_bytes));
  }
  if (tokens.time > limits.max_parse_time) throw HtmlTooComplex(stop_text(Stop::time, limits));
}

namespace {

// ---- the handlers --------------------------------------------------------------------------------

// Each passes the event on to libxml2's own tree builder unless the parse
// is stopped. The parser calls some of them even after it has disabled its
// events, so each asks the meter.
bool go_on() {
  ParseMeter* meter = html_detail::thread_meter();
  return meter == nullptr || meter->checkpoint(false);
}

void on_start_document(void* context) {
  if (go_on()) xmlSAX2StartDocument(context);
}
void on_end_document(void* context) {
  if (go_on()) xmlSAX2EndDocument(context);
}
void on_internal_subset(void* context, const xmlChar* name, const xmlChar* external_id, const xmlChar* system_id) {
  if (go_on()) xmlSAX2InternalSubset(context, name, external_id, system_id);
}
// The namespaces of foreign elements, which the tree keeps; never freed
// with a document (an element frees only the namespaces it declares).
xmlNs* foreign_namespace(html_detail::Ns ns) {
  const auto declared = [](const char* href, const char* prefix) {
    xmlNs made{};
    made.type = XML_NAMESPACE_DECL;
    made.href = BAD_CAST href;
    made.prefix = BAD_CAST prefix;
    return made;
  };
  static xmlNs svg = declared("http://www.w3.org/2000/svg", "svg");
  static xmlNs math = declared("http://www.w3.org/1998/Math/MathML", "math");
  return ns == html_detail::Ns::svg ? &svg : ns == html_detail::Ns::math ? &math : nullptr;
}

void on_start_element(void* context, const xmlChar* stream_name, const xmlChar** attributes) {
  if (!go_on()) return;
  auto* parser = static_cast<htmlParserCtxtPtr>(context);
  const xmlNodePtr parent = parser->node;
  // The element's own name, without what the stream gave it (shape.hpp).
  const html_detail::TreeName tree = html_detail::tree_name(reinterpret_cast<const char*>(stream_name));
  const auto* name = reinterpret_cast<const xmlChar*>(tree.name.data());
  xmlSAX2StartElement(context, name, attributes);
  const xmlNodePtr element = parser->node;
  if (element == nullptr || element == parent || element->type != XML_ELEMENT_NODE) return;
  // The tree builder splits "o:p" into a prefix it then drops and "p": the
  // element keeps its whole name, as the parser itself does.
  if (!xmlStrEqual(element->name, name)) xmlNodeSetName(element, name);
  element->ns = foreign_namespace(tree.ns);
}
void on_end_element(void* context, const xmlChar* name) {
  if (go_on()) xmlSAX2EndElement(context, name);
}
void on_characters(void* context, const xmlChar* text, int length) {
  if (go_on()) xmlSAX2Characters(context, text, length);
}
void on_ignorable_whitespace(void* context, const xmlChar* text, int length) {
  if (go_on()) xmlSAX2IgnorableWhitespace(context, text, length);
}
void on_cdata(void* context, const xmlChar* text, int length) {
  if (go_on()) xmlSAX2CDataBlock(context, text, length);
}
void on_comment(void* context, const xmlChar* text) {
  if (go_on()) xmlSAX2Comment(context, text);
}
void on_instruction(void* context, const xmlChar* target, const xmlChar* data) {
  if (go_on()) xmlSAX2ProcessingInstruction(context, target, data);
}
// Reports are formatted and kept by libxml2 before they reach here, even
// with its error output off: a page of malformed tokens costs its time in
// them.
void on_error(void*, xmlErrorPtr) { go_on(); }

void install_handlers(htmlParserCtxtPtr context) {
  xmlSAXHandler* sax = context->sax;
  sax->startDocument = on_start_document;
  sax->endDocument = on_end_document;
  sax->internalSubset = on_internal_subset;
  sax->startElement = on_start_element;
  sax->endElement = on_end_element;
  sax->characters = on_characters;
  sax->ignorableWhitespace = on_ignorable_whitespace;
  sax->cdataBlock = on_cdata;
  sax->comment = on_comment;
  sax->processingInstruction = on_instruction;
}

struct PageReader {
  html_detail::ParserInput input;
  ParseMeter& meter;
  std::size_t given = 0;
};

// Called by libxml2: nothing may be thrown through it.
int read_page(void* context, char* buffer, int length) noexcept {
  auto* reader = static_cast<PageReader*>(context);
  if (length <= 0 || !reader->meter.checkpoint(true)) return 0;
  const std::size_t read = reader->input.read(buffer, static_cast<std::size_t>(length));
  // What was read is the parser's only once the reserve covers it.
  if (!reader->meter.cover(reader->given + read)) return 0;
  reader->given += read;
  return static_cast<int>(read);
}

// The meter and the error handler of this thread for the scope of a parse.
class MeterScope {
 public:
  explicit MeterScope(ParseMeter& meter)
      : error_handler_(xmlStructuredError), error_context_(xmlStructuredErrorContext) {
    html_detail::set_thread_meter(&meter);
    xmlSetStructuredErrorFunc(nullptr, on_error);
  }
  ~MeterScope() {
    // The thread's last error holds copies made by this parse.
    xmlResetLastError();
    xmlSetStructuredErrorFunc(error_context_, error_handler_);
    html_detail::set_thread_meter(nullptr);
  }
  MeterScope(const MeterScope&) = delete;
  MeterScope& operator=(const MeterScope&) = delete;

 private:
  xmlStructuredErrorFunc error_handler_;
  void* error_context_;
};

}  // namespace

HtmlDocument::HtmlDocument(std::string_view html, const HtmlLimits& limits) : HtmlDocument(HtmlPage(html), limits) {}

HtmlDocument::HtmlDocument(std::string_view html, const HtmlTokens& tokens, const HtmlLimits& limits)
    : HtmlDocument(HtmlPage(html), tokens, limits) {}

HtmlDocument::HtmlDocument(const HtmlPage& page, const HtmlLimits& limits) {
  // The count runs in the page's turn (nested in the thread's own where it
  // holds one), and its time is the parse's too.
  const HtmlParseTurn turn;
  const HtmlTokens tokens = html_tokens(page, limits);
  refuse_past_limits(tokens, limits);
  parse(page.text(), tokens, limits);
}

HtmlDocument::HtmlDocument(const HtmlPage& page, const HtmlTokens& tokens, const HtmlLimits& limits) {
  // Counted, a page in an encoding not decoded here was refused; not
  // counted, its guess is final now.
  page.read_through();
  refuse_past_limits(tokens, limits);
  const HtmlParseTurn turn;
  parse(page.text(), tokens, limits);
}

void HtmlDocument::parse(std::string_view page, const HtmlTokens& tokens, const HtmlLimits& limits) {
  html_detail::init_libxml2();
  // One time bound for the page: what its count took is taken from the parse's.
  ParseMeter meter(limits, tokens.given_bytes, tokens.time);
  if (!meter.ready()) throw HtmlTooComplex(stop_text(Stop::memory_ran_out, limits));
  PageReader reader{html_detail::ParserInput(page), meter};
  bool whole = false;
  bool too_deep = false;
  {
    const MeterScope scope(meter);
    htmlParserCtxtPtr context = htmlNewParserCtxt();
    if (context != nullptr) {
      meter.attach(context);
      install_handlers(context);
      // No network, no error output, and short texts kept inside their nodes.
      constexpr int kOptions =
          HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_COMPACT;
      // The page is UTF-8 by now (decode.hpp), whatever it was written in.
      doc_ = htmlCtxtReadIO(context, read_page, nullptr, &reader, nullptr, "UTF-8", kOptions);
      // The parser stops at its nesting bound (or when its memory runs out)
      // and keeps what it had read: such a tree is never read.
      whole = doc_ != nullptr && context->disableSAX == 0 && meter.stop() == Stop::none && !meter.ran_out() &&
              !reader.input.too_deep() && !reader.input.ran_out();
      too_deep = meter.stop() == Stop::none && !meter.ran_out() &&
                 (context->errNo == XML_ERR_INTERNAL_ERROR || reader.input.too_deep());
      if (!whole && doc_ != nullptr) {
        xmlFreeDoc(doc_);
        doc_ = nullptr;
      }
      htmlFreeParserCtxt(context);
    }
    cost_ = {meter.elapsed(), meter.peak()};
  }
  if (whole) {
    try {
      html_detail::relocate_fostered(doc_);
    } catch (...) {
      // Thrown out of the constructor: no destructor frees the tree.
      xmlFreeDoc(doc_);
      doc_ = nullptr;
      throw;
    }
    // Every node the tree holds was given as a few bytes of the stream, and
    // every character as one at least: the whole tree is read for at most
    // twice the bytes given.
    doc_->_private = this;
    reading_left_ = kReadingsOfPage * 2 * reader.given + kReadingFloor;
    return;
  }
  if (meter.ran_out() || reader.input.ran_out() || meter.stop() != Stop::none) {
    throw HtmlTooComplex(stop_text(meter.stop(), limits));
  }
  if (too_deep) throw HtmlTooComplex("HTML page nested deeper than " + std::to_string(kHtmlMaxDepth) + " elements");
  throw HtmlTooComplex("HTML page the reader could not read whole");
}

}  // namespace util
