// The one reader of HTML pages, outside or uploaded: libxml2's lenient HTML
// parser, given the page by a pass of our own that reads it as a browser
// does, by the HTML standard's tokenizer and its tree construction as far as
// that decides the tree's shape (scan.hpp, shape.hpp): an explicit, balanced
// stream that libxml2 follows, so that rows and cells are those a browser
// shows. The parser never stops the process, but what a
// page costs it cannot be told from the page: pages of a few hundred
// kilobytes can take minutes of processor time or hundreds of megabytes in
// ways no count of their tokens foresees. So each parse measures itself as
// it runs, its thread's processor time and the bytes libxml2 holds for it
// (through libxml2's allocator), at every event it reports, every error and
// every read of the page, and stops itself once past its budget: the page is
// then refused, never read cut. What the parse can cost is therefore its
// budget (HtmlLimits) and at most a few kilobytes of the page beyond it, and
// at most a few parses run at once in the process (HtmlParseTurn). A token
// count first refuses pages far past any real one without parsing them; it
// runs in the page's turn, and the page's time bound is one for its count and
// its parse together. A page nested deeper than 256 levels is refused too.
// Every walk over the tree here is iterative.
//
// Why libxml2 behind our own pass, not an HTML5 parser: the parse must stop
// itself at its budget, and libxml2 reports every event, takes the page in
// pieces as it asks and takes its memory through an allocator we set, so a
// parse is measured and stopped at every step; the standard's reading is
// the pass's, held to html5lib's by the tests (tests/util/html/), and
// libxml2 only builds the tree the pass writes out.
//
// A page is decoded first, as a browser decodes it (decode.hpp): its
// byte-order mark, else its answer's charset, else its own meta (or XML
// declaration), else UTF-8; a meta its reading meets later, while still in
// the head, may have it decoded and read again, once.
//
// Readers include this header; a program that reads pages calls
// start_html_reader() at its start. The folder, a file per concern:
//   decode.*       the page's bytes decoded as a browser decodes them (HtmlPage, HtmlSource)
//   limits.hpp     the bounds of a page and the refusals (HtmlTooComplex, HtmlBusy)
//   tokens.*       the token count and the memory estimate of a parse
//   turns.*        the turns among the process's parses
//   document.*     the parsed page (HtmlDocument) and its nodes (HtmlNode)
//   parse.cpp      the parse: libxml2 fed by the pass, behind handlers that measure it
//   meter.*        libxml2's allocator: what a parse holds, its processor time, its stop
//   reserve.*      the memory set aside for the allocations malloc cannot make
//   scan.*         the standard's tokenizer over the page
//   shape.*        the standard's tree construction as far as it shapes the tree, its foster markers:
//                  shape.cpp the run, the stack and the modes around the body, shape_body.cpp
//                  "in body" and foreign content, shape_table.cpp the table's modes,
//                  shape_rules.hpp the classes of tags they share
//   stream.cpp     the page as the parser is given it (ParserInput), the markers moved after the parse
//   references.*   character references as the HTML standard reads them
//   text.*         an element's text as a person sees it, read only as far as a reader uses it
#pragma once

#include "util/html/decode.hpp"
#include "util/html/document.hpp"
#include "util/html/limits.hpp"
#include "util/html/tokens.hpp"
#include "util/html/turns.hpp"

namespace util {

// Sets libxml2's allocator to the parse's meter and sets up its globals,
// once for the process: at the program's start, before any thread or
// library can use libxml2 (libxml2 takes its allocator to be set before its
// first use, and its setup is not safe beside other use). A parse calls it
// too, for programs that did not.
void start_html_reader();

}  // namespace util
