#include "util/safe_xml.hpp"

#include <expat.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <memory>

namespace util {

namespace {

// Namespace URI and local name are joined by this byte in expat's names;
// it cannot occur in a name or URI of a well-formed document.
constexpr char kSeparator = '\x01';

// Far deeper than any document read here; a tree nested deeper would also be
// freed by a recursion that a worker thread's stack may not hold.
constexpr std::size_t kMaxDepth = 256;

struct ParserDeleter {
  void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};

struct Context {
  XML_Parser parser = nullptr;
  XmlHandler* handler = nullptr;
  std::size_t max_elements = 0;
  std::size_t elements = 0;
  std::size_t depth = 0;
  bool stopped = false;
  XmlFailure failure = XmlFailure::malformed;
};

std::string expat_name(const XML_Char* raw) {
  std::string name(raw);
  const auto at = name.find(kSeparator);
  if (at == std::string::npos) return name;
  return "{" + name.substr(0, at) + "}" + name.substr(at + 1);
}

void stop(Context* context, XmlFailure failure) {
  if (context->stopped) return;
  context->stopped = true;
  context->failure = failure;
  XML_StopParser(context->parser, XML_FALSE);
}

void XMLCALL on_start(void* user, const XML_Char* name, const XML_Char** attributes) {
  auto* context = static_cast<Context*>(user);
  if (context->stopped) return;
  if (++context->elements > context->max_elements) {
    stop(context, XmlFailure::too_many_elements);
    return;
  }
  if (++context->depth > kMaxDepth) {
    stop(context, XmlFailure::too_deep);
    return;
  }
  XmlAttributes list;
  for (const XML_Char** a = attributes; a && a[0]; a += 2) list.emplace_back(expat_name(a[0]), a[1]);
  context->handler->start_element(expat_name(name), std::move(list));
}

void XMLCALL on_end(void* user, const XML_Char* name) {
  auto* context = static_cast<Context*>(user);
  if (context->stopped) return;
  --context->depth;
  context->handler->end_element(expat_name(name));
}

void XMLCALL on_text(void* user, const XML_Char* data, int length) {
  auto* context = static_cast<Context*>(user);
  if (!context->stopped) context->handler->text(std::string_view(data, static_cast<std::size_t>(length)));
}

void XMLCALL on_doctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  stop(static_cast<Context*>(user), XmlFailure::declaration);
}

void XMLCALL on_entity(void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                       const XML_Char*, const XML_Char*) {
  stop(static_cast<Context*>(user), XmlFailure::declaration);
}

// Never reached with a DOCTYPE refused; kept so that no external entity is
// ever fetched even if it were.
int XMLCALL on_external_entity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
  return XML_STATUS_ERROR;
}

class TreeBuilder : public XmlHandler {
 public:
  void start_element(const std::string& name, XmlAttributes attributes) override {
    XmlNode node;
    node.name = name;
    node.attributes = std::move(attributes);
    if (stack_.empty()) {
      root_ = std::move(node);
      stack_.push_back(&root_);
    } else {
      XmlNode* parent = stack_.back();
      parent->children.push_back(std::move(node));
      stack_.push_back(&parent->children.back());
    }
  }
  void end_element(const std::string&) override {
    if (!stack_.empty()) stack_.pop_back();
  }
  void text(std::string_view data) override {
    if (stack_.empty()) return;
    XmlNode* node = stack_.back();
    // The text before the first child, as a tree reader keeps it.
    if (node->children.empty()) node->text.append(data);
  }
  XmlNode take() { return std::move(root_); }

 private:
  XmlNode root_;
  // Pointers stay valid: only the innermost open element gets children, and
  // every element below it on the stack is already placed.
  std::vector<XmlNode*> stack_;
};

}  // namespace

void read_xml(std::string_view content, XmlHandler& handler, std::size_t max_elements) {
  std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreateNS(nullptr, kSeparator));
  if (!parser) throw XmlError(XmlFailure::malformed, "XML parser could not start");
  Context context;
  context.parser = parser.get();
  context.handler = &handler;
  context.max_elements = max_elements;
  XML_SetUserData(parser.get(), &context);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  XML_SetCharacterDataHandler(parser.get(), on_text);
  XML_SetStartDoctypeDeclHandler(parser.get(), on_doctype);
  XML_SetEntityDeclHandler(parser.get(), on_entity);
  XML_SetExternalEntityRefHandler(parser.get(), on_external_entity);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);

  // Fed in pieces that fit an int, as the parser's length is one.
  constexpr std::size_t kPiece = 1 << 20;
  std::size_t offset = 0;
  XML_Status status = XML_STATUS_OK;
  do {
    const std::size_t n = std::min(kPiece, content.size() - offset);
    const bool last = offset + n == content.size();
    status = XML_Parse(parser.get(), content.data() + offset, static_cast<int>(n), last ? XML_TRUE : XML_FALSE);
    offset += n;
    if (status != XML_STATUS_OK || last) break;
  } while (true);
  if (context.stopped) {
    const char* message = context.failure == XmlFailure::declaration ? "XML declarations are not allowed"
                          : context.failure == XmlFailure::too_deep  ? "XML elements nested too deeply"
                                                                     : "too many XML elements";
    throw XmlError(context.failure, message);
  }
  if (status != XML_STATUS_OK) {
    throw XmlError(XmlFailure::malformed, XML_ErrorString(XML_GetErrorCode(parser.get())));
  }
}

bool mentions_xml_declaration(std::string_view content) {
  std::string upper;
  upper.reserve(content.size());
  for (char c : content) {
    if (c != '\0') upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  for (std::size_t at = upper.find("<!"); at != std::string::npos; at = upper.find("<!", at + 2)) {
    std::size_t i = at + 2;
    while (i < upper.size() && std::isspace(static_cast<unsigned char>(upper[i]))) ++i;
    const std::string_view rest = std::string_view(upper).substr(i);
    if (rest.starts_with("DOCTYPE") || rest.starts_with("ENTITY")) return true;
  }
  return false;
}

std::string_view xml_local_name(std::string_view name) {
  if (!name.empty() && name.front() == '{') {
    const auto close = name.find('}');
    if (close != std::string_view::npos) return name.substr(close + 1);
  }
  return name;
}

const std::string* XmlNode::attribute(std::string_view key) const {
  for (const auto& [name, value] : attributes) {
    if (name == key) return &value;
  }
  return nullptr;
}

const XmlNode* XmlNode::child(std::string_view child_name) const {
  for (const auto& node : children) {
    if (node.name == child_name) return &node;
  }
  return nullptr;
}

XmlNode read_xml_tree(std::string_view content, std::size_t max_elements) {
  TreeBuilder builder;
  read_xml(content, builder, max_elements);
  return builder.take();
}

}  // namespace util
