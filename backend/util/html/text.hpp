// The text of an element of a parsed page, read only as far as a reader can
// use it. A page can put megabytes of text into one heading or cell, and the
// same text sits under every heading, cell and table it is nested in: read
// whole each time it is asked for, one page of a few megabytes costs
// gigabytes and minutes. Every reader of outside pages compares a few words
// of a heading or keeps a short cell, so it reads a bounded prefix instead:
// at most the characters it asks for. What a reading passes over on the way
// (white space, the options of a select, elements and unshown text) is
// bounded by the page instead: the readings of one page's text together read
// at most 32 times the page (HtmlDocument's allowance, a unit for
// each character and node read); past it a reading stops where it is and
// its text is cut. A real page is read a few times over at most, so its
// texts are never cut so; a hostile one (megabytes of blanks nested under
// hundreds of cells) gets cut texts, never minutes.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "util/html/document.hpp"

namespace util {

struct CappedText {
  std::string text;  // at most the asked number of characters (code points)
  bool cut = false;  // the element's text goes on past them
};

// The element's text pieces, each trimmed of white space, empty ones left
// out, joined by single blanks (as HtmlDocument::joined_text), with every
// run of white space made one blank when `collapse` is set (as
// collapse_whitespace of that), but at most `max_chars` characters of it.
// Reading stops there (or where the page's allowance is spent: the text is
// then cut as well). Elements under `node` for which `skip` answers true are
// left out with their content.
CappedText capped_text(HtmlNode node, std::size_t max_chars, bool collapse = false,
                       const std::function<bool(HtmlNode)>& skip = {});

// The element's text as a person sees it on the page, read as far as
// capped_text reads (at most `max_chars` characters, within the page's
// allowance): the text of its text nodes in document order, leaving out what
// a browser does not show (script, style, template, noscript, iframe,
// noembed and noframes content, of any namespace, comments, and the options
// of a select but its shown one: the last with `selected`, else the first);
// an HTML <br> and the start and end of an HTML block (kBlockElements) read
// as a blank; every run of ASCII white space one blank; trimmed. Readers
// read cells and headings through it; tests/util/html/html5lib_rows.py
// reads html5lib's tree by the same rule. Elements under `node` for which
// `skip` answers true are left out too, with their content.
CappedText shown_text(HtmlNode node, std::size_t max_chars, const std::function<bool(HtmlNode)>& skip = {});

// The text, ending in `mark` when it was cut: "…" for what a person reads, or
// a character no label or number holds, so a cut text matches none.
std::string marked_text(CappedText text, std::string_view mark = "\u2026");

}  // namespace util
