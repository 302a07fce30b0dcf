// A lenient HTML5 reader (gumbo) for the pages of outside sources: elements
// in document order, their text pieces and attributes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gumbo.h>

namespace reference {

class HtmlDocument {
 public:
  explicit HtmlDocument(std::string_view html);
  ~HtmlDocument();
  HtmlDocument(const HtmlDocument&) = delete;
  HtmlDocument& operator=(const HtmlDocument&) = delete;

  const GumboNode* root() const;
  // Every element of the tag in document order.
  std::vector<const GumboNode*> elements(GumboTag tag) const;

  static std::vector<const GumboNode*> descendants(const GumboNode* node, GumboTag tag);
  // The text pieces under the node, each trimmed, empty ones dropped. Script,
  // style and noscript content is skipped when `skip_code` is set.
  static std::vector<std::string> text_pieces(const GumboNode* node, bool skip_code = false);
  // The pieces joined by single spaces.
  static std::string joined_text(const GumboNode* node);
  static std::string attribute(const GumboNode* node, const char* name);

 private:
  std::string html_;
  GumboOutput* output_ = nullptr;
};

}  // namespace reference
