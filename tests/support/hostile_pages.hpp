// Pages that cost libxml2's HTML parser far more than their tokens tell, at a
// size of the caller's, and the pieces they are made of: one set for the
// reader's tests, the address-space test and the hostile pages bench.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace test_support {

inline std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// `head`, then `piece` as often as fits in `bytes`.
inline std::string filled(const std::string& head, const std::string& piece, std::size_t bytes) {
  const std::size_t times = bytes > head.size() ? (bytes - head.size()) / piece.size() : 0;
  return head + repeat(piece, times);
}

// References of names the parser does not know, each distinct: `&n0x &n1x …`
// to `bytes` after `head`.
inline std::string distinct_references(std::string head, std::size_t bytes) {
  for (std::size_t i = 0;; ++i) {
    const std::string name = "&n" + std::to_string(i) + "x ";
    if (head.size() + name.size() > bytes) return head;
    head += name;
  }
}

// End tags of distinct names, `</q0></q1>…`, to `bytes`.
inline std::string distinct_end_tags(std::size_t bytes) {
  std::string page;
  for (std::size_t i = 0;; ++i) {
    const std::string tag = "</q" + std::to_string(i) + ">";
    if (page.size() + tag.size() > bytes) return page;
    page += tag;
  }
}

// End tags of 17 names, cycled to `bytes`, under 250 SVG elements: each
// names no element open, and once walked all the elements open twice (in
// foreign content and again in body), past a cache of the 16 last.
inline std::string deep_foreign_end_tags(std::size_t bytes) {
  std::string page = "<svg>" + repeat("<g>", 250);
  for (std::size_t i = 0;; ++i) {
    const std::string tag = "</z" + std::to_string(i % 17) + ">";
    if (page.size() + tag.size() > bytes) return page;
    page += tag;
  }
}

// The path of a logo drawn inline: one value of 1,200 numbers.
inline std::string inline_logo_path() {
  std::string path = "M0 0";
  for (int i = 0; i < 1'200; ++i) path += " " + std::to_string(i % 97) + "." + std::to_string(i % 7);
  return path;
}

struct HostilePage {
  const char* name;
  std::string page;
};

// Each costly shape at `bytes`: tags and values never closed, names the
// parser keeps in its dictionary, blank texts after many comments (each
// walks the document's top level), stray end tags deep in the tree and in
// foreign content, tokens
// the parser reports as errors, and a paragraph implied for every text.
inline std::vector<HostilePage> costly_shapes(std::size_t bytes) {
  return {
      {"<p repeated, no >", filled("", "<p", bytes)},
      {"<a  repeated", filled("", "<a ", bytes)},
      {"<p a=\" repeated", filled("", "<p a=\"", bytes)},
      {"distinct references in a paragraph", distinct_references("<p>", bytes)},
      {"distinct end tags", distinct_end_tags(bytes)},
      {"end tags of 17 names deep in foreign content", deep_foreign_end_tags(bytes)},
      {"78,000 comments, <body>, blank texts and stray end tags",
       filled(repeat("<!---->", 78'000) + "<body>", " </x>", bytes)},
      {"stray end tags deep in the tree", filled("<a><div>" + repeat("<b>", 250), "</a>", bytes)},
      {"unknown references", filled("<p>", "&x;", bytes)},
      {"lone ampersands", filled("<p>", "& ", bytes)},
      {"control characters", filled("<p>", "\x01\x02", bytes)},
      {"a paragraph implied for every text after </body>", filled("<p>x</body>", "<hr>x", bytes)},
      {"a paragraph implied for every text after <body/>", filled("<body/>", "<hr>x", bytes)},
      {"a paragraph implied for every text after <head/>", filled("<head/>", "<hr>x", bytes)},
  };
}

}  // namespace test_support
