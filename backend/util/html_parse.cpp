// The parse of a page: libxml2's HTML parser fed the page as html_scan gives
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
// before the parse, large enough for the largest buffer the page can need,
// and stops the parse; such a page is refused.
#include <libxml/HTMLparser.h>
#include <libxml/SAX2.h>
#include <libxml/globals.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlmemory.h>
#include <malloc.h>
#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "util/html.hpp"
#include "util/html_scan.hpp"

namespace util {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

std::string size_text(std::size_t bytes) {
  return bytes % kMiB == 0 ? std::to_string(bytes / kMiB) + " MiB" : std::to_string(bytes) + " bytes";
}

std::string seconds_text(std::chrono::milliseconds time) {
  const auto ms = time.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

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
}

std::chrono::nanoseconds thread_time() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// ---- the reserve ------------------------------------------------------------------------------

// Memory set aside before a parse for the allocations malloc cannot make
// during it: blocks are cut one after another and never reused; the parse
// is stopped at once, so few are cut. Each block starts with its size.
class Reserve {
 public:
  explicit Reserve(std::size_t bytes) {
    void* area = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (area == MAP_FAILED) return;
    base_ = static_cast<char*>(area);
    size_ = bytes;
  }
  ~Reserve() {
    // A block libxml2 still held would be freed later, by free(): such a
    // reserve is left mapped (it cannot happen: the document of a stopped
    // parse is freed with its parser, and the thread's last error reset).
    if (base_ != nullptr && live_ == 0) ::munmap(base_, size_);
  }
  Reserve(const Reserve&) = delete;
  Reserve& operator=(const Reserve&) = delete;

  bool ready() const { return base_ != nullptr; }
  bool owns(const void* block) const {
    const auto* at = static_cast<const char*>(block);
    return base_ != nullptr && at >= base_ && at < base_ + size_;
  }
  void* take(std::size_t bytes) {
    const std::size_t need = kHeader + ((bytes + 15) & ~std::size_t{15});
    if (base_ == nullptr || need > size_ - used_) return nullptr;
    char* block = base_ + used_;
    std::memcpy(block, &bytes, sizeof bytes);
    used_ += need;
    ++live_;
    return block + kHeader;
  }
  static std::size_t size_of(const void* block) {
    std::size_t bytes = 0;
    std::memcpy(&bytes, static_cast<const char*>(block) - kHeader, sizeof bytes);
    return bytes;
  }
  void give_back() { --live_; }

 private:
  static constexpr std::size_t kHeader = 16;
  char* base_ = nullptr;
  std::size_t size_ = 0;
  std::size_t used_ = 0;
  std::size_t live_ = 0;
};

// ---- the meter ---------------------------------------------------------------------------------

enum class Stop { none, time, memory, memory_ran_out };

class ParseMeter {
 public:
  ParseMeter(const HtmlLimits& limits, std::size_t reserve_bytes)
      : max_bytes_(limits.max_tree_bytes),
        runs_out_at_(limits.memory_runs_out_at),
        max_time_(limits.max_parse_time),
        started_(thread_time()),
        reserve_(reserve_bytes) {}

  bool ready() const { return reserve_.ready(); }
  void attach(htmlParserCtxtPtr context) { context_ = context; }
  Stop stop() const { return stop_; }
  bool ran_out() const { return ran_out_; }
  std::size_t peak() const { return peak_; }
  std::chrono::nanoseconds elapsed() const { return thread_time() - started_; }

  // At every event and error of the parser and every read of the page;
  // false once the parse is stopped.
  bool checkpoint(bool read_clock) {
    if (stop_ != Stop::none) return false;
    if (ran_out_) {
      halt(Stop::memory_ran_out);
    } else if (held_ > max_bytes_) {
      halt(Stop::memory);
    } else if ((read_clock || (++events_ & 255) == 0) && elapsed() > max_time_) {
      halt(Stop::time);
    }
    return stop_ == Stop::none;
  }

  void* allocate(std::size_t bytes) {
    void* block = held_ + bytes > runs_out_at_ ? nullptr : std::malloc(bytes);
    if (block == nullptr) return from_reserve(bytes);
    add(malloc_usable_size(block));
    return block;
  }
  void release(void* block) {
    if (reserve_.owns(block)) {
      remove(Reserve::size_of(block));
      reserve_.give_back();
      return;
    }
    remove(malloc_usable_size(block));
    std::free(block);
  }
  void* reallocate(void* block, std::size_t bytes) {
    if (block == nullptr) return allocate(bytes);
    if (reserve_.owns(block)) {
      void* moved = allocate(bytes);
      if (moved != nullptr) std::memcpy(moved, block, std::min(bytes, Reserve::size_of(block)));
      release(block);
      return moved;
    }
    const std::size_t before = malloc_usable_size(block);
    void* moved = held_ - std::min(held_, before) + bytes > runs_out_at_ ? nullptr : std::realloc(block, bytes);
    if (moved == nullptr) {
      moved = from_reserve(bytes);
      if (moved == nullptr) return nullptr;
      std::memcpy(moved, block, std::min(before, bytes));
      release(block);
      return moved;
    }
    remove(before);
    add(malloc_usable_size(moved));
    return moved;
  }

 private:
  void* from_reserve(std::size_t bytes) {
    ran_out_ = true;
    void* block = reserve_.take(bytes);
    if (block != nullptr) add(bytes);
    return block;
  }
  void add(std::size_t bytes) {
    held_ += bytes;
    peak_ = std::max(peak_, held_);
  }
  // Blocks of earlier work freed during the parse were not counted in.
  void remove(std::size_t bytes) { held_ -= std::min(held_, bytes); }
  void halt(Stop why) {
    stop_ = why;
    // The parser's events go on only for what it already holds; none of
    // them builds anything (see the handlers).
    if (context_ != nullptr) context_->disableSAX = 1;
  }

  htmlParserCtxtPtr context_ = nullptr;
  const std::size_t max_bytes_;
  const std::size_t runs_out_at_;
  const std::chrono::milliseconds max_time_;
  const std::chrono::nanoseconds started_;
  Reserve reserve_;
  std::size_t held_ = 0;
  std::size_t peak_ = 0;
  unsigned events_ = 0;
  bool ran_out_ = false;
  Stop stop_ = Stop::none;
};

thread_local ParseMeter* t_meter = nullptr;

void* metered_malloc(std::size_t bytes) {
  ParseMeter* meter = t_meter;
  return meter == nullptr ? std::malloc(bytes) : meter->allocate(bytes);
}

void metered_free(void* block) {
  if (block == nullptr) return;
  ParseMeter* meter = t_meter;
  if (meter == nullptr) {
    std::free(block);
  } else {
    meter->release(block);
  }
}

void* metered_realloc(void* block, std::size_t bytes) {
  ParseMeter* meter = t_meter;
  return meter == nullptr ? std::realloc(block, bytes) : meter->reallocate(block, bytes);
}

char* metered_strdup(const char* text) {
  const std::size_t bytes = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(metered_malloc(bytes));
  if (copy != nullptr) std::memcpy(copy, text, bytes);
  return copy;
}

// libxml2's allocator is set before its first use, and its globals (the
// dictionaries' lock among them) are set up once: that setup is not safe on
// several threads at once.
void init_parser_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlMemSetup(metered_free, metered_malloc, metered_realloc, metered_strdup);
    xmlInitParser();
  });
}

// ---- the handlers --------------------------------------------------------------------------------

// Each passes the event on to libxml2's own tree builder unless the parse
// is stopped. The parser calls some of them even after it has disabled its
// events, so each asks the meter.
bool go_on() { return t_meter == nullptr || t_meter->checkpoint(false); }

void on_start_document(void* context) {
  if (go_on()) xmlSAX2StartDocument(context);
}
void on_end_document(void* context) {
  if (go_on()) xmlSAX2EndDocument(context);
}
void on_internal_subset(void* context, const xmlChar* name, const xmlChar* external_id, const xmlChar* system_id) {
  if (go_on()) xmlSAX2InternalSubset(context, name, external_id, system_id);
}
void on_start_element(void* context, const xmlChar* name, const xmlChar** attributes) {
  if (!go_on()) return;
  auto* parser = static_cast<htmlParserCtxtPtr>(context);
  const xmlNodePtr parent = parser->node;
  xmlSAX2StartElement(context, name, attributes);
  // The tree builder splits "o:p" into a prefix it then drops and "p": the
  // element keeps its whole name, as the parser itself does.
  const xmlNodePtr element = parser->node;
  if (element != nullptr && element != parent && element->type == XML_ELEMENT_NODE &&
      !xmlStrEqual(element->name, name)) {
    xmlNodeSetName(element, name);
  }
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
};

// Called by libxml2: nothing may be thrown through it.
int read_page(void* context, char* buffer, int length) noexcept {
  auto* reader = static_cast<PageReader*>(context);
  if (length <= 0 || !reader->meter.checkpoint(true)) return 0;
  return static_cast<int>(reader->input.read(buffer, static_cast<std::size_t>(length)));
}

// The meter and the error handler of this thread for the scope of a parse.
class MeterScope {
 public:
  explicit MeterScope(ParseMeter& meter)
      : error_handler_(xmlStructuredError), error_context_(xmlStructuredErrorContext) {
    t_meter = &meter;
    xmlSetStructuredErrorFunc(nullptr, on_error);
  }
  ~MeterScope() {
    // The thread's last error holds copies made by this parse.
    xmlResetLastError();
    xmlSetStructuredErrorFunc(error_context_, error_handler_);
    t_meter = nullptr;
  }
  MeterScope(const MeterScope&) = delete;
  MeterScope& operator=(const MeterScope&) = delete;

 private:
  xmlStructuredErrorFunc error_handler_;
  void* error_context_;
};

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

// The largest buffer the parser can ask for while reading the page: twice
// its longest stretch, each byte of which may become three, and some
// besides. libxml2 keeps no text longer than 10 MB.
std::size_t reserve_bytes(const HtmlTokens& tokens) {
  constexpr std::size_t kLongestText = 10'000'000;
  const std::size_t stretch = std::min(3 * tokens.longest_stretch, kLongestText + 4 * kMiB);
  return 2 * stretch + kMiB;
}

// ---- turns -------------------------------------------------------------------------------------------

struct Turns {
  Turns() {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    running_places = std::clamp<std::size_t>(cores / 2, 1, 4);
    waiting_places = running_places;
  }
  std::mutex mutex;
  std::condition_variable freed;
  std::size_t running_places = 1;
  std::size_t waiting_places = 1;
  std::size_t running = 0;
  std::size_t waiting = 0;  // requests
};

Turns& turns() {
  static Turns instance;
  return instance;
}

thread_local int t_turns_held = 0;

constexpr std::chrono::seconds kLongestTurnWait{15};
constexpr const char* kBusyText = "Palvelin lukee juuri muita sivuja. Yritä hetken kuluttua uudelleen.";

}  // namespace

HtmlParseTurn::HtmlParseTurn(Wait wait) {
  if (t_turns_held > 0) {
    nested_ = true;
    ++t_turns_held;
    return;
  }
  Turns& all = turns();
  std::unique_lock lock(all.mutex);
  const auto free_place = [&] { return all.running < all.running_places; };
  if (!free_place()) {
    if (wait == Wait::until_free) {
      all.freed.wait(lock, free_place);
    } else {
      if (all.waiting >= all.waiting_places) throw HtmlBusy(kBusyText);
      ++all.waiting;
      const bool came = all.freed.wait_for(lock, kLongestTurnWait, free_place);
      --all.waiting;
      if (!came) throw HtmlBusy(kBusyText);
    }
  }
  ++all.running;
  ++t_turns_held;
}

HtmlParseTurn::~HtmlParseTurn() {
  --t_turns_held;
  if (nested_) return;
  Turns& all = turns();
  {
    std::lock_guard lock(all.mutex);
    --all.running;
  }
  all.freed.notify_one();
}

std::size_t HtmlParseTurn::running_places() { return turns().running_places; }
std::size_t HtmlParseTurn::waiting_places() { return turns().waiting_places; }

std::size_t HtmlParseTurn::waiting_now() {
  Turns& all = turns();
  std::lock_guard lock(all.mutex);
  return all.waiting;
}

HtmlDocument::HtmlDocument(std::string_view html, const HtmlLimits& limits)
    : HtmlDocument(html, html_tokens(html), limits) {}

HtmlDocument::HtmlDocument(std::string_view html, const HtmlTokens& tokens, const HtmlLimits& limits) {
  refuse_past_limits(tokens, limits);
  // Nested in the thread's own turn where it holds one.
  const HtmlParseTurn turn;
  parse(html, tokens, limits);
}

void HtmlDocument::parse(std::string_view page, const HtmlTokens& tokens, const HtmlLimits& limits) {
  init_parser_once();
  ParseMeter meter(limits, reserve_bytes(tokens));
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
      doc_ = htmlCtxtReadIO(context, read_page, nullptr, &reader, nullptr, "UTF-8", kOptions);
      // The parser stops at its nesting bound (or when its memory runs out)
      // and keeps what it had read: such a tree is never read.
      whole = doc_ != nullptr && context->disableSAX == 0 && meter.stop() == Stop::none && !meter.ran_out();
      too_deep = meter.stop() == Stop::none && !meter.ran_out() && context->errNo == XML_ERR_INTERNAL_ERROR;
      if (!whole && doc_ != nullptr) {
        xmlFreeDoc(doc_);
        doc_ = nullptr;
      }
      htmlFreeParserCtxt(context);
    }
    cost_ = {meter.elapsed(), meter.peak()};
  }
  if (whole) return;
  if (meter.ran_out() || meter.stop() != Stop::none) throw HtmlTooComplex(stop_text(meter.stop(), limits));
  if (too_deep) throw HtmlTooComplex("HTML page nested deeper than " + std::to_string(kHtmlMaxDepth) + " elements");
  throw HtmlTooComplex("HTML page the reader could not read whole");
}

}  // namespace util
