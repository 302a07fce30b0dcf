// The HTML standard's tree construction as far as it decides the tree's
// shape (shape.hpp). Each walk of the stack is bounded by its depth, at most
// kHtmlMaxDepth.
#include "util/html/shape.hpp"

#include <algorithm>

#include "util/html/limits.hpp"
#include "util/html/references.hpp"

namespace util::html_detail {
namespace {

using T = Tag;

bool one_of(Tag tag, std::initializer_list<Tag> tags) { return std::find(tags.begin(), tags.end(), tag) != tags.end(); }

bool is_formatting(Tag tag) {
  return one_of(tag, {T::a, T::b, T::big, T::code, T::em, T::font, T::i, T::nobr, T::s, T::small, T::strike,
                      T::strong, T::tt, T::u});
}

// The start tags before which the standard's "in body" reconstructs the
// active formatting elements.
bool reconstructed_before(Tag tag) {
  return !one_of(tag, {T::address, T::article, T::aside, T::blockquote, T::center, T::details, T::dialog, T::dir,
                       T::div, T::dl, T::fieldset, T::figcaption, T::figure, T::footer, T::header, T::hgroup,
                       T::main, T::menu, T::nav, T::ol, T::p, T::section, T::summary, T::ul, T::h1, T::h2, T::h3,
                       T::h4, T::h5, T::h6, T::pre, T::listing, T::form, T::li, T::dd, T::dt, T::plaintext,
                       T::table, T::hr, T::param, T::source, T::track, T::textarea, T::iframe, T::noembed,
                       T::noframes, T::base, T::basefont, T::bgsound, T::link, T::meta, T::script, T::style,
                       T::title, T::template_, T::rp, T::rt, T::html, T::body, T::frameset, T::caption, T::col,
                       T::colgroup, T::frame, T::head, T::tbody, T::td, T::tfoot, T::th, T::thead, T::tr});
}

bool is_heading(Tag tag) { return one_of(tag, {T::h1, T::h2, T::h3, T::h4, T::h5, T::h6}); }

// The start tags that body, template and after-head content hand to the
// in-head rules.
bool in_head_content(Tag tag) {
  return one_of(tag, {T::base, T::basefont, T::bgsound, T::link, T::meta, T::noframes, T::script, T::style,
                      T::template_, T::title});
}

// The elements the standard calls special, as html5lib lists them.
bool special_html(Tag tag) {
  return one_of(tag, {T::address, T::applet, T::area, T::article, T::aside, T::base, T::basefont, T::bgsound,
                      T::blockquote, T::body, T::br, T::button, T::caption, T::center, T::col, T::colgroup, T::dd,
                      T::details, T::dir, T::div, T::dl, T::dt, T::embed, T::fieldset, T::figure, T::footer,
                      T::form, T::frame, T::frameset, T::h1, T::h2, T::h3, T::h4, T::h5, T::h6, T::head,
                      T::header, T::hr, T::html, T::iframe, T::image, T::img, T::input, T::li, T::link,
                      T::listing, T::marquee, T::menu, T::meta, T::nav, T::noembed, T::noframes, T::noscript,
                      T::object, T::ol, T::p, T::param, T::plaintext, T::pre, T::script, T::section, T::select,
                      T::style, T::table, T::tbody, T::td, T::template_, T::textarea, T::tfoot, T::th, T::thead,
                      T::title, T::tr, T::ul, T::wbr, T::xmp});
}

bool mathml_text_point(Tag tag, Ns ns) { return ns == Ns::math && one_of(tag, {T::mi, T::mo, T::mn, T::ms, T::mtext}); }
bool svg_html_point(Tag tag, Ns ns) { return ns == Ns::svg && one_of(tag, {T::foreignobject, T::desc, T::title}); }

// The start tags that end foreign content.
bool breaks_out(const Token& token, std::string_view page) {
  if (one_of(token.tag, {T::b, T::big, T::blockquote, T::body, T::br, T::center, T::code, T::dd, T::div, T::dl, T::dt,
                         T::em, T::embed, T::h1, T::h2, T::h3, T::h4, T::h5, T::h6, T::head, T::hr, T::i, T::img,
                         T::li, T::listing, T::menu, T::meta, T::nobr, T::ol, T::p, T::pre, T::ruby, T::s,
                         T::small, T::span, T::strong, T::strike, T::sub, T::sup, T::table, T::tt, T::u, T::ul,
                         T::var})) {
    return true;
  }
  if (token.tag != T::font) return false;
  for (const Attribute& attribute : token.attributes) {
    const std::string_view name = page.substr(attribute.name_begin, attribute.name_end - attribute.name_begin);
    if (names_lower(name, "color") || names_lower(name, "face") || names_lower(name, "size")) return true;
  }
  return false;
}

// The value of the token's attribute of that name, as the page writes it
// (references left as they are: the values compared here hold none).
std::string_view attribute_value(const Token& token, std::string_view page, std::string_view lower_name) {
  for (const Attribute& attribute : token.attributes) {
    if (names_lower(page.substr(attribute.name_begin, attribute.name_end - attribute.name_begin), lower_name)) {
      return page.substr(attribute.value_begin, attribute.value_end - attribute.value_begin);
    }
  }
  return {};
}

}  // namespace

Shaper::Shaper(std::string_view page) : tokenizer_(page) {}

bool Shaper::next(std::vector<Step>& steps) {
  if (done_) return false;
  steps_ = &steps;
  tokenizer_.next(token_);
  if (skip_newline_) {
    skip_newline_ = false;
    if (token_.kind == TokenKind::characters) {
      const std::string_view p = page();
      std::size_t& begin = token_.begin;
      if (p[begin] == '\r') {
        ++begin;
        if (begin < token_.end && p[begin] == '\n') ++begin;
      } else if (p[begin] == '\n') {
        ++begin;
      }
      token_.first_solid = std::max(token_.first_solid, begin);
      if (begin == token_.end) return true;
    }
  }
  foster_ = false;
  const bool end_tag = token_.kind == TokenKind::end_tag;
  if (end_tag) {
    const State before = state();
    for (const Unchanged& seen : unchanged_) {
      if (seen.used && seen.tag == token_.tag && seen.hash == token_.name_hash && seen.state == before) return true;
    }
    const std::size_t written = steps.size();
    while (!done_ && dispatch()) {
    }
    if (steps.size() == written && state() == before) {
      unchanged_[unchanged_next_] = Unchanged{token_.tag, token_.name_hash, before, true};
      unchanged_next_ = (unchanged_next_ + 1) % std::size(unchanged_);
    }
  } else {
    while (!done_ && dispatch()) {
    }
  }
  tokenizer_.set_foreign(!stack_.empty() && stack_.back().ns != Ns::html);
  return true;
}

Shaper::State Shaper::state() const {
  State s;
  s.stack = stack_.size();
  s.top = stack_.empty() ? 0 : stack_.back().serial;
  s.active = active_.size();
  s.last_active = active_.empty() ? 0 : active_.back().serial;
  s.clones = clones_.size();
  s.templates = template_modes_.size();
  s.removed = removed_;
  s.mode = mode_;
  s.original = original_mode_;
  s.form = form_;
  return s;
}

bool Shaper::use_foreign() const {
  if (stack_.empty() || token_.kind == TokenKind::end_of_page) return false;
  const Open& node = stack_.back();
  if (node.ns == Ns::html) return false;
  const bool start = token_.kind == TokenKind::start_tag;
  const bool characters = token_.kind == TokenKind::characters;
  if (mathml_text_point(node.tag, node.ns) &&
      ((start && token_.tag != T::mglyph && token_.tag != T::malignmark) || characters)) {
    return false;
  }
  if (node.ns == Ns::math && node.tag == T::annotation_xml && start && token_.tag == T::svg) return false;
  if ((node.html_point || svg_html_point(node.tag, node.ns)) && (start || characters)) return false;
  return true;
}

bool Shaper::dispatch() {
  if (token_.kind == TokenKind::comment || token_.kind == TokenKind::doctype) {
    if (token_.kind == TokenKind::doctype && mode_ == Mode::initial) quirks_ = token_.quirks;
    if (mode_ == Mode::initial && token_.kind == TokenKind::doctype) mode_ = Mode::before_html;
    return false;
  }
  if (use_foreign()) return foreign();
  return in_mode();
}

bool Shaper::in_mode() {
  switch (mode_) {
    case Mode::initial: return initial();
    case Mode::before_html: return before_html();
    case Mode::before_head: return before_head();
    case Mode::in_head: return in_head();
    case Mode::in_head_noscript: return in_head_noscript();
    case Mode::after_head: return after_head();
    case Mode::in_body: return in_body();
    case Mode::text: return text_mode();
    case Mode::in_table: return in_table();
    case Mode::in_caption: return in_caption();
    case Mode::in_column_group: return in_column_group();
    case Mode::in_table_body: return in_table_body();
    case Mode::in_row: return in_row();
    case Mode::in_cell: return in_cell();
    case Mode::in_select: return in_select();
    case Mode::in_select_in_table: return in_select_in_table();
    case Mode::in_template: return in_template();
    case Mode::after_body:
    case Mode::after_after_body: return after_body();
  }
  return false;
}

// ---- the stack -------------------------------------------------------------------------------

bool Shaper::current_is_table_section() const {
  if (stack_.empty()) return false;
  const Open& node = stack_.back();
  return node.ns == Ns::html && one_of(node.tag, {T::table, T::tbody, T::tfoot, T::thead, T::tr});
}

bool Shaper::same_name(const Open& open) const {
  if (token_.tag != T::other || open.tag != T::other) return open.tag == token_.tag;
  if (open.hash != token_.name_hash || open.name_end - open.name_begin != token_.name_end - token_.name_begin) {
    return false;
  }
  const std::string_view p = page();
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t k = 0; k < open.name_end - open.name_begin; ++k) {
    if (lower(p[open.name_begin + k]) != lower(p[token_.name_begin + k])) return false;
  }
  return true;
}

bool Shaper::special(const Open& open) const {
  if (open.ns == Ns::html) return special_html(open.tag);
  return mathml_text_point(open.tag, open.ns) || (open.ns == Ns::math && open.tag == T::annotation_xml) ||
         svg_html_point(open.tag, open.ns);
}

bool Shaper::in_scope(Tag tag, Scope scope) const {
  for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
    const Open& node = *it;
    if (node.removed) continue;
    if (is(node, tag)) return true;
    if (scope == Scope::select) {
      if (!(node.ns == Ns::html && (node.tag == T::optgroup || node.tag == T::option))) return false;
      continue;
    }
    if (scope == Scope::table) {
      if (node.ns == Ns::html && one_of(node.tag, {T::html, T::table, T::template_})) return false;
      continue;
    }
    if (node.ns == Ns::html) {
      if (one_of(node.tag, {T::applet, T::caption, T::html, T::table, T::td, T::th, T::marquee, T::object,
                            T::template_})) {
        return false;
      }
      if (scope == Scope::list_item && (node.tag == T::ol || node.tag == T::ul)) return false;
      if (scope == Scope::button && node.tag == T::button) return false;
    } else if (special(node)) {
      return false;
    }
  }
  return false;
}

bool Shaper::in_table_scope_any(std::initializer_list<Tag> tags) const {
  for (Tag tag : tags) {
    if (in_scope(tag, Scope::table)) return true;
  }
  return false;
}

bool Shaper::on_stack(Tag tag) const {
  for (const Open& node : stack_) {
    if (!node.removed && is(node, tag)) return true;
  }
  return false;
}

void Shaper::insert(Tag tag, Ns ns, bool with_attributes) {
  if (stack_.size() >= kHtmlMaxDepth) {
    too_deep_ = done_ = true;
    return;
  }
  Open open;
  open.tag = tag;
  open.ns = ns;
  if (with_attributes) {
    open.name_begin = token_.name_begin;
    open.name_end = token_.name_end;
    open.hash = token_.name_hash;
  }
  const bool html = ns == Ns::html;
  open.written = templates_ == 0;
  if (open.written) {
    std::vector<Step>& steps = *steps_;
    if (html && tag == T::body && head_in_stream_) {
      steps.push_back(Step{Step::Kind::close, T::head});
      head_in_stream_ = false;
    }
    place(foster_ && current_is_table_section());
    Step step{Step::Kind::open, tag, ns, with_attributes, open.name_begin, open.name_end};
    steps.push_back(step);
    if (html && tag == T::template_) {
      steps.push_back(Step{Step::Kind::close, tag, ns, false, open.name_begin, open.name_end});
      open.closed = true;
    }
  }
  if (html && tag == T::template_) ++templates_;
  open.serial = ++serials_;
  if (html && is_formatting(tag)) {
    // At most three of a name after the last marker (the standard's
    // Noah's Ark clause keeps the list bounded the same way).
    std::size_t same = 0;
    std::size_t earliest = active_.size();
    for (std::size_t i = active_.size(); i-- > 0 && active_[i].serial != 0;) {
      if (active_[i].tag == tag) {
        ++same;
        earliest = i;
      }
    }
    if (same >= 3) active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(earliest));
    active_.push_back(Active{open.serial, tag});
  } else if (html && one_of(tag, {T::td, T::th, T::caption, T::applet, T::object, T::marquee, T::template_})) {
    active_.push_back(Active{});
  }
  if (ns == Ns::math && tag == T::annotation_xml) {
    const std::string_view encoding = attribute_value(token_, page(), "encoding");
    open.html_point = names_lower(encoding, "text/html") || names_lower(encoding, "application/xhtml+xml");
  }
  stack_.push_back(open);
}

void Shaper::insert_void() {
  insert_token();
  if (!done_) pop();
}

void Shaper::insert_text(std::size_t from) {
  if (templates_ > 0 || from >= token_.end || stack_.empty()) return;
  const Open& node = stack_.back();
  if (is(node, T::html) || is(node, T::head)) return;
  place(foster_ && current_is_table_section());
  Step step{Step::Kind::text};
  step.begin = from;
  step.end = token_.end;
  step.text = token_.text;
  steps_->push_back(step);
}

// Before a node is written where the current node's children go: a node the
// standard foster-parents goes into the marker open at this level (opened
// when there is none), any other closes that marker. Consecutive fostered
// nodes share one marker, so its texts are one text.
void Shaper::place(bool fostered) {
  const std::size_t level = stack_.size();
  const bool open_here = !markers_.empty() && markers_.back() == level;
  if (fostered && !open_here) {
    steps_->push_back(Step{Step::Kind::marker_open});
    markers_.push_back(level);
  } else if (!fostered && open_here) {
    steps_->push_back(Step{Step::Kind::marker_close});
    markers_.pop_back();
  }
}

void Shaper::pop() {
  bool uncovered = false;
  do {
    // A marker in the element closes with it.
    while (!markers_.empty() && markers_.back() == stack_.size()) {
      steps_->push_back(Step{Step::Kind::marker_close});
      markers_.pop_back();
    }
    const Open open = stack_.back();
    stack_.pop_back();
    if (open.ns == Ns::html && one_of(open.tag, {T::table, T::tbody, T::tfoot, T::thead, T::tr})) {
      clones_.clear();
    }
    if (is(open, T::template_)) --templates_;
    if (open.written) {
      if (is(open, T::head)) {
        head_in_stream_ = true;
      } else {
        if (is(open, T::html) && head_in_stream_) {
          steps_->push_back(Step{Step::Kind::close, T::head});
          head_in_stream_ = false;
        }
        if (!open.closed) steps_->push_back(Step{Step::Kind::close, open.tag, open.ns, false, open.name_begin, open.name_end});
      }
    }
    uncovered = !stack_.empty() && stack_.back().removed;
  } while (uncovered);
}

void Shaper::pop_until(Tag tag) {
  while (!stack_.empty()) {
    const bool found = is(stack_.back(), tag);
    pop();
    if (found) return;
  }
}

void Shaper::pop_until_any(std::initializer_list<Tag> tags) {
  while (!stack_.empty()) {
    const bool found = stack_.back().ns == Ns::html && one_of(stack_.back().tag, tags);
    pop();
    if (found) return;
  }
}

void Shaper::generate_implied(Tag except, bool thoroughly) {
  while (!stack_.empty()) {
    const Open& node = stack_.back();
    if (node.ns != Ns::html || node.tag == except) return;
    const bool implied = one_of(node.tag, {T::dd, T::dt, T::li, T::optgroup, T::option, T::p, T::rb, T::rp, T::rt,
                                           T::rtc}) ||
                         (thoroughly && one_of(node.tag, {T::caption, T::colgroup, T::tbody, T::td, T::tfoot,
                                                          T::th, T::thead, T::tr}));
    if (!implied) return;
    pop();
  }
}

void Shaper::close_p() {
  generate_implied(T::p);
  pop_until(T::p);
}

void Shaper::close_p_in_button_scope() {
  if (in_scope(T::p, Scope::button)) close_p();
}

void Shaper::clear_formatting_to_marker() {
  while (!active_.empty()) {
    const bool marker = active_.back().serial == 0;
    active_.pop_back();
    if (marker) return;
  }
}

// Whether the standard reconstructs formatting elements before the next
// text: the last entry of the list is an element no longer open.
bool Shaper::reconstructs() const {
  if (!clones_.empty() || active_.empty() || active_.back().serial == 0) return false;
  const std::uint32_t serial = active_.back().serial;
  for (const Open& node : stack_) {
    if (node.serial == serial) return false;
  }
  return true;
}

// The standard's reconstruction, as far as it places what follows: the
// entries after the last marker from the first no longer open are cloned.
void Shaper::reconstruct() {
  std::size_t first = active_.size();
  while (first > 0 && active_[first - 1].serial != 0) {
    const std::uint32_t serial = active_[first - 1].serial;
    if (std::any_of(stack_.begin(), stack_.end(), [&](const Open& node) { return node.serial == serial; })) break;
    --first;
  }
  for (std::size_t i = first; i < active_.size(); ++i) clones_.push_back(active_[i].tag);
}

void Shaper::close_cell() {
  generate_implied();
  pop_until_any({T::td, T::th});
  clear_formatting_to_marker();
  mode_ = Mode::in_row;
}

void Shaper::clear_to(std::initializer_list<Tag> tags) {
  clones_.clear();
  while (!stack_.empty() && !(stack_.back().ns == Ns::html && one_of(stack_.back().tag, tags))) pop();
}

void Shaper::leave_table_body() {
  clear_to({T::tbody, T::tfoot, T::thead, T::template_, T::html});
  pop();
  mode_ = Mode::in_table;
}

void Shaper::close_select() {
  pop_until(T::select);
  reset_mode();
}

void Shaper::reset_mode() {
  for (std::size_t i = stack_.size(); i-- > 0;) {
    const Open& node = stack_[i];
    if (node.removed) continue;
    const bool last = i == 0;
    if (node.ns != Ns::html) {
      if (last) break;
      continue;
    }
    switch (node.tag) {
      case T::select:
        for (std::size_t k = i; k-- > 0;) {
          if (is(stack_[k], T::template_)) break;
          if (is(stack_[k], T::table)) {
            mode_ = Mode::in_select_in_table;
            return;
          }
        }
        mode_ = Mode::in_select;
        return;
      case T::td:
      case T::th:
        if (!last) {
          mode_ = Mode::in_cell;
          return;
        }
        break;
      case T::tr: mode_ = Mode::in_row; return;
      case T::tbody:
      case T::thead:
      case T::tfoot: mode_ = Mode::in_table_body; return;
      case T::caption: mode_ = Mode::in_caption; return;
      case T::colgroup: mode_ = Mode::in_column_group; return;
      case T::table: mode_ = Mode::in_table; return;
      case T::template_: mode_ = template_modes_.empty() ? Mode::in_body : template_modes_.back(); return;
      case T::head:
        if (!last) {
          mode_ = Mode::in_head;
          return;
        }
        break;
      case T::body: mode_ = Mode::in_body; return;
      case T::html: mode_ = Mode::after_head; return;
      default: break;
    }
    if (last) break;
  }
  mode_ = Mode::in_body;
}

void Shaper::switch_content(Tokenizer::Content content) {
  tokenizer_.set_content(content, token_.tag);
  original_mode_ = mode_;
  mode_ = Mode::text;
}

// ---- the insertion modes -------------------------------------------------------------------

bool Shaper::initial() {
  if (token_.kind == TokenKind::characters && token_.first_solid == token_.end) return false;
  quirks_ = true;
  mode_ = Mode::before_html;
  return true;
}

bool Shaper::before_html() {
  const TokenKind kind = token_.kind;
  if (kind == TokenKind::characters && token_.first_solid == token_.end) return false;
  if (kind == TokenKind::start_tag && token_.tag == T::html) {
    insert_token();
    mode_ = Mode::before_head;
    return false;
  }
  if (kind == TokenKind::end_tag && !one_of(token_.tag, {T::head, T::body, T::html, T::br})) return false;
  insert(T::html, Ns::html, false);
  mode_ = Mode::before_head;
  return true;
}

bool Shaper::before_head() {
  const TokenKind kind = token_.kind;
  if (kind == TokenKind::characters && token_.first_solid == token_.end) return false;
  if (kind == TokenKind::start_tag && token_.tag == T::html) return in_body();
  if (kind == TokenKind::start_tag && token_.tag == T::head) {
    insert_token();
    mode_ = Mode::in_head;
    return false;
  }
  if (kind == TokenKind::end_tag && !one_of(token_.tag, {T::head, T::body, T::html, T::br})) return false;
  insert(T::head, Ns::html, false);
  mode_ = Mode::in_head;
  return true;
}

bool Shaper::in_head() {
  const TokenKind kind = token_.kind;
  if (kind == TokenKind::characters) {
    if (token_.first_solid == token_.end) return false;
    token_.begin = token_.first_solid;
  } else if (kind == TokenKind::start_tag) {
    switch (token_.tag) {
      case T::html: return in_body();
      case T::base:
      case T::basefont:
      case T::bgsound:
      case T::link:
      case T::meta: insert_void(); return false;
      case T::title: insert_token(); switch_content(Tokenizer::Content::rcdata); return false;
      case T::noscript: insert_token(); mode_ = Mode::in_head_noscript; return false;
      case T::noframes:
      case T::style: insert_token(); switch_content(Tokenizer::Content::rawtext); return false;
      case T::script: insert_token(); switch_content(Tokenizer::Content::script); return false;
      case T::template_:
        insert_token();
        mode_ = Mode::in_template;
        template_modes_.push_back(Mode::in_template);
        return false;
      case T::head: return false;
      default: break;
    }
  } else if (kind == TokenKind::end_tag) {
    if (token_.tag == T::head) {
      pop();
      mode_ = Mode::after_head;
      return false;
    }
    if (token_.tag == T::template_) {
      if (!on_stack(T::template_)) return false;
      generate_implied(T::other, true);
      pop_until(T::template_);
      clear_formatting_to_marker();
      if (!template_modes_.empty()) template_modes_.pop_back();
      reset_mode();
      return false;
    }
    if (!one_of(token_.tag, {T::body, T::html, T::br})) return false;
  }
  pop();
  mode_ = Mode::after_head;
  return true;
}

bool Shaper::in_head_noscript() {
  const TokenKind kind = token_.kind;
  if (kind == TokenKind::start_tag && token_.tag == T::html) return in_body();
  if (kind == TokenKind::end_tag && token_.tag == T::noscript) {
    pop();
    mode_ = Mode::in_head;
    return false;
  }
  if ((kind == TokenKind::characters && token_.first_solid == token_.end) ||
      (kind == TokenKind::start_tag &&
       one_of(token_.tag, {T::basefont, T::bgsound, T::link, T::meta, T::noframes, T::style}))) {
    return in_head();
  }
  if ((kind == TokenKind::start_tag && one_of(token_.tag, {T::head, T::noscript})) ||
      (kind == TokenKind::end_tag && token_.tag != T::br)) {
    return false;
  }
  pop();
  mode_ = Mode::in_head;
  return true;
}

bool Shaper::after_head() {
  const TokenKind kind = token_.kind;
  if (kind == TokenKind::characters) {
    if (token_.first_solid == token_.end) return false;
    token_.begin = token_.first_solid;
  } else if (kind == TokenKind::start_tag) {
    if (in_head_content(token_.tag)) return in_head();
    switch (token_.tag) {
      case T::html: return in_body();
      case T::body: insert_token(); mode_ = Mode::in_body; return false;
      case T::head:
      case T::frameset: return false;
      default: break;
    }
  } else if (kind == TokenKind::end_tag) {
    if (token_.tag == T::template_) return in_head();
    if (!one_of(token_.tag, {T::body, T::html, T::br})) return false;
  }
  insert(T::body, Ns::html, false);
  mode_ = Mode::in_body;
  return true;
}

bool Shaper::in_body() {
  switch (token_.kind) {
    case TokenKind::characters: insert_text(token_.begin); return false;
    case TokenKind::start_tag: return in_body_start();
    case TokenKind::end_tag: return in_body_end();
    case TokenKind::end_of_page:
      if (!template_modes_.empty()) return in_template();
      end_of_page();
      return false;
    default: return false;
  }
}

bool Shaper::in_body_start() {
  const Tag tag = token_.tag;
  if (in_head_content(tag)) return in_head();
  switch (tag) {
    case T::html:
    case T::body:
    case T::frameset:
    case T::caption:
    case T::col:
    case T::colgroup:
    case T::frame:
    case T::head:
    case T::tbody:
    case T::td:
    case T::tfoot:
    case T::th:
    case T::thead:
    case T::tr: return false;
    case T::address:
    case T::article:
    case T::aside:
    case T::blockquote:
    case T::center:
    case T::details:
    case T::dialog:
    case T::dir:
    case T::div:
    case T::dl:
    case T::fieldset:
    case T::figcaption:
    case T::figure:
    case T::footer:
    case T::header:
    case T::hgroup:
    case T::main:
    case T::menu:
    case T::nav:
    case T::ol:
    case T::p:
    case T::section:
    case T::summary:
    case T::ul:
      close_p_in_button_scope();
      insert_token();
      return false;
    case T::h1:
    case T::h2:
    case T::h3:
    case T::h4:
    case T::h5:
    case T::h6:
      close_p_in_button_scope();
      if (!stack_.empty() && stack_.back().ns == Ns::html && is_heading(stack_.back().tag)) pop();
      insert_token();
      return false;
    case T::pre:
    case T::listing:
      close_p_in_button_scope();
      insert_token();
      skip_newline_ = true;
      return false;
    case T::form:
      if (form_ && !on_stack(T::template_)) return false;
      close_p_in_button_scope();
      insert_token();
      if (!on_stack(T::template_)) form_ = true;
      return false;
    case T::li:
    case T::dd:
    case T::dt:
      for (std::size_t i = stack_.size(); i-- > 0;) {
        const Open& node = stack_[i];
        if (node.removed) continue;
        const bool item = node.ns == Ns::html &&
                          (tag == T::li ? node.tag == T::li : (node.tag == T::dd || node.tag == T::dt));
        if (item) {
          const Tag found = node.tag;
          generate_implied(found);
          pop_until(found);
          break;
        }
        if (special(node) && !(node.ns == Ns::html && one_of(node.tag, {T::address, T::div, T::p}))) break;
      }
      close_p_in_button_scope();
      insert_token();
      return false;
    case T::plaintext:
      close_p_in_button_scope();
      insert_token();
      tokenizer_.set_content(Tokenizer::Content::plaintext, tag);
      return false;
    case T::a:
      // An open <a> is closed by the next one, as the adoption agency
      // closes it (formatting_end).
      for (std::size_t i = stack_.size(); i-- > 0;) {
        const Open& node = stack_[i];
        if (node.removed) continue;
        if (is(node, T::a)) {
          formatting_end();
          break;
        }
        if (node.ns == Ns::html && one_of(node.tag, {T::td, T::th, T::caption, T::table, T::template_, T::applet,
                                                     T::marquee, T::object, T::html})) {
          break;
        }
      }
      insert_token();
      return false;
    case T::nobr:
      if (in_scope(T::nobr, Scope::normal)) formatting_end();
      insert_token();
      return false;
    case T::button:
      if (in_scope(T::button, Scope::normal)) {
        generate_implied();
        pop_until(T::button);
      }
      insert_token();
      return false;
    case T::xmp:
      close_p_in_button_scope();
      insert_token();
      switch_content(Tokenizer::Content::rawtext);
      return false;
    case T::table:
      if (!quirks_) close_p_in_button_scope();
      insert_token();
      mode_ = Mode::in_table;
      return false;
    case T::area:
    case T::br:
    case T::embed:
    case T::img:
    case T::keygen:
    case T::wbr:
    case T::param:
    case T::source:
    case T::track:
    case T::input: insert_void(); return false;
    case T::hr:
      close_p_in_button_scope();
      insert_void();
      return false;
    case T::image:
      insert(T::img, Ns::html, true);
      if (!done_) pop();
      return false;
    case T::textarea:
      // The line feed after <textarea> is kept, as html5lib keeps it.
      insert_token();
      switch_content(Tokenizer::Content::rcdata);
      return false;
    case T::iframe:
    case T::noembed:
      insert_token();
      switch_content(Tokenizer::Content::rawtext);
      return false;
    case T::select:
      insert_token();
      mode_ = (mode_ == Mode::in_table || mode_ == Mode::in_caption || mode_ == Mode::in_table_body ||
               mode_ == Mode::in_row || mode_ == Mode::in_cell)
                  ? Mode::in_select_in_table
                  : Mode::in_select;
      return false;
    case T::optgroup:
    case T::option:
      if (current_is(T::option)) pop();
      insert_token();
      return false;
    case T::rp:
    case T::rt:
      if (in_scope(T::ruby, Scope::normal)) generate_implied();
      insert_token();
      return false;
    case T::math:
    case T::svg:
      insert_token(tag == T::math ? Ns::math : Ns::svg);
      if (token_.self_closing && !done_) pop();
      return false;
    default:
      insert_token();
      return false;
  }
}

// A formatting element's end tag: the element closed with what stands
// above it when that is phrasing only; with a block above it the end tag is
// left unapplied (shape.hpp says why). False: no such element is open.
bool Shaper::formatting_end() {
  const Tag tag = token_.tag;
  // One the list holds that is no longer open leaves the list.
  for (std::size_t i = active_.size(); i-- > 0 && active_[i].serial != 0;) {
    if (active_[i].tag != tag) continue;
    const std::uint32_t serial = active_[i].serial;
    if (std::none_of(stack_.begin(), stack_.end(), [&](const Open& node) { return node.serial == serial; })) {
      active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(i));
      return true;
    }
    break;
  }
  bool block_above = false;
  for (std::size_t i = stack_.size(); i-- > 0;) {
    const Open& node = stack_[i];
    if (node.removed) continue;
    if (is(node, tag)) {
      if (block_above) return true;
      const std::uint32_t serial = node.serial;
      while (!is(stack_.back(), tag)) pop();
      pop();
      for (std::size_t k = active_.size(); k-- > 0;) {
        if (active_[k].serial == serial) {
          active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(k));
          break;
        }
      }
      return true;
    }
    if (node.ns == Ns::html && one_of(node.tag, {T::applet, T::caption, T::html, T::table, T::td, T::th,
                                                 T::marquee, T::object, T::template_})) {
      return false;
    }
    if (special(node)) block_above = true;
  }
  return false;
}

bool Shaper::in_body_end() {
  const Tag tag = token_.tag;
  switch (tag) {
    case T::template_: return in_head();
    case T::body:
      if (in_scope(T::body, Scope::normal)) mode_ = Mode::after_body;
      return false;
    case T::html:
      if (!in_scope(T::body, Scope::normal)) return false;
      mode_ = Mode::after_body;
      return true;
    case T::address:
    case T::article:
    case T::aside:
    case T::blockquote:
    case T::button:
    case T::center:
    case T::details:
    case T::dialog:
    case T::dir:
    case T::div:
    case T::dl:
    case T::fieldset:
    case T::figcaption:
    case T::figure:
    case T::footer:
    case T::header:
    case T::hgroup:
    case T::listing:
    case T::main:
    case T::menu:
    case T::nav:
    case T::ol:
    case T::pre:
    case T::section:
    case T::summary:
    case T::ul:
      if (!in_scope(tag, Scope::normal)) return false;
      generate_implied();
      pop_until(tag);
      return false;
    case T::form: {
      if (on_stack(T::template_)) {
        if (!in_scope(T::form, Scope::normal)) return false;
        generate_implied();
        pop_until(T::form);
        return false;
      }
      const bool had = form_;
      form_ = false;
      if (!had || !in_scope(T::form, Scope::normal)) return false;
      generate_implied();
      // The form leaves the stack where it stands; what was opened in it
      // stays open in it.
      for (std::size_t i = stack_.size(); i-- > 0;) {
        if (!stack_[i].removed && is(stack_[i], T::form)) {
          if (i + 1 == stack_.size()) {
            pop();
          } else {
            stack_[i].removed = true;
            ++removed_;
          }
          break;
        }
      }
      return false;
    }
    case T::p:
      if (!in_scope(T::p, Scope::button)) {
        insert(T::p, Ns::html, false);
        if (done_) return false;
      }
      close_p();
      return false;
    case T::li:
      if (!in_scope(T::li, Scope::list_item)) return false;
      generate_implied(T::li);
      pop_until(T::li);
      return false;
    case T::dd:
    case T::dt:
      if (!in_scope(tag, Scope::normal)) return false;
      generate_implied(tag);
      pop_until(tag);
      return false;
    case T::h1:
    case T::h2:
    case T::h3:
    case T::h4:
    case T::h5:
    case T::h6:
      if (!in_scope(T::h1, Scope::normal) && !in_scope(T::h2, Scope::normal) && !in_scope(T::h3, Scope::normal) &&
          !in_scope(T::h4, Scope::normal) && !in_scope(T::h5, Scope::normal) && !in_scope(T::h6, Scope::normal)) {
        return false;
      }
      generate_implied();
      pop_until_any({T::h1, T::h2, T::h3, T::h4, T::h5, T::h6});
      return false;
    case T::a:
    case T::b:
    case T::big:
    case T::code:
    case T::em:
    case T::font:
    case T::i:
    case T::nobr:
    case T::s:
    case T::small:
    case T::strike:
    case T::strong:
    case T::tt:
    case T::u: formatting_end(); return false;
    case T::applet:
    case T::marquee:
    case T::object:
      if (!in_scope(tag, Scope::normal)) return false;
      generate_implied();
      pop_until(tag);
      clear_formatting_to_marker();
      return false;
    case T::br:
      // "</br>" is read as "<br>".
      token_.attributes.clear();
      token_.attribute_count = 0;
      token_.kind = TokenKind::start_tag;
      insert_void();
      return false;
    default:
      for (std::size_t i = stack_.size(); i-- > 0;) {
        const Open& node = stack_[i];
        if (node.removed) continue;
        if (node.ns == Ns::html && same_name(node)) {
          generate_implied(node.tag == T::other ? T::other : node.tag);
          while (stack_.size() > i) pop();
          return false;
        }
        if (special(node)) return false;
      }
      return false;
  }
}

bool Shaper::text_mode() {
  if (token_.kind == TokenKind::characters) {
    insert_text(token_.begin);
    return false;
  }
  pop();
  mode_ = original_mode_;
  return token_.kind == TokenKind::end_of_page;
}

bool Shaper::in_table() {
  const TokenKind kind = token_.kind;
  if (kind == TokenKind::characters) {
    if (current_is_table_section()) {
      // A run of white space stays where it is; any other text is
      // foster-parented whole, as the standard's table text is.
      if (token_.first_solid == token_.end && clones_.empty()) {
        insert_text(token_.begin);
        return false;
      }
      if (reconstructs()) reconstruct();
      foster_ = true;
      insert_text(token_.begin);
      foster_ = false;
      return false;
    }
  } else if (kind == TokenKind::start_tag) {
    switch (token_.tag) {
      case T::caption:
        clear_to({T::table, T::template_, T::html});
        insert_token();
        mode_ = Mode::in_caption;
        return false;
      case T::colgroup:
        clear_to({T::table, T::template_, T::html});
        insert_token();
        mode_ = Mode::in_column_group;
        return false;
      case T::col:
        clear_to({T::table, T::template_, T::html});
        insert(T::colgroup, Ns::html, false);
        mode_ = Mode::in_column_group;
        return true;
      case T::tbody:
      case T::tfoot:
      case T::thead:
        clear_to({T::table, T::template_, T::html});
        insert_token();
        mode_ = Mode::in_table_body;
        return false;
      case T::td:
      case T::th:
      case T::tr:
        clear_to({T::table, T::template_, T::html});
        insert(T::tbody, Ns::html, false);
        mode_ = Mode::in_table_body;
        return true;
      case T::table:
        if (!in_scope(T::table, Scope::table)) return false;
        pop_until(T::table);
        reset_mode();
        return true;
      case T::style:
      case T::script:
      case T::template_: return in_head();
      case T::input:
        if (names_lower(attribute_value(token_, page(), "type"), "hidden")) {
          insert_void();
          return false;
        }
        break;
      case T::form:
        if (form_ || on_stack(T::template_)) return false;
        foster_ = !clones_.empty();
        insert_token();
        foster_ = false;
        form_ = true;
        if (!done_) pop();
        return false;
      default: break;
    }
  } else if (kind == TokenKind::end_tag) {
    switch (token_.tag) {
      case T::table:
        if (!in_scope(T::table, Scope::table)) return false;
        pop_until(T::table);
        reset_mode();
        return false;
      case T::body:
      case T::caption:
      case T::col:
      case T::colgroup:
      case T::html:
      case T::tbody:
      case T::td:
      case T::tfoot:
      case T::th:
      case T::thead:
      case T::tr: return false;
      case T::template_: return in_head();
      default: break;
    }
  } else if (kind == TokenKind::end_of_page) {
    return in_body();
  }
  if (kind == TokenKind::start_tag && reconstructed_before(token_.tag) && current_is_table_section() &&
      reconstructs()) {
    reconstruct();
  }
  if (kind == TokenKind::end_tag && is_formatting(token_.tag) && current_is_table_section()) {
    // The end tag of a reconstructed element closes it with the clones
    // made after it, and its entry leaves the list.
    const auto clone = std::find(clones_.rbegin(), clones_.rend(), token_.tag);
    if (clone != clones_.rend()) {
      clones_.erase(std::prev(clone.base()), clones_.end());
      for (std::size_t i = active_.size(); i-- > 0 && active_[i].serial != 0;) {
        if (active_[i].tag == token_.tag) {
          active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(i));
          break;
        }
      }
      return false;
    }
  }
  foster_ = true;
  const bool again = in_body();
  foster_ = false;
  return again;
}

bool Shaper::in_caption() {
  const TokenKind kind = token_.kind;
  const Tag tag = token_.tag;
  const bool table_start = kind == TokenKind::start_tag &&
                           one_of(tag, {T::caption, T::col, T::colgroup, T::tbody, T::td, T::tfoot, T::th, T::thead,
                                        T::tr});
  if ((kind == TokenKind::end_tag && (tag == T::caption || tag == T::table)) || table_start) {
    if (!in_scope(T::caption, Scope::table)) return false;
    generate_implied();
    pop_until(T::caption);
    clear_formatting_to_marker();
    mode_ = Mode::in_table;
    return !(kind == TokenKind::end_tag && tag == T::caption);
  }
  if (kind == TokenKind::end_tag &&
      one_of(tag, {T::body, T::col, T::colgroup, T::html, T::tbody, T::td, T::tfoot, T::th, T::thead, T::tr})) {
    return false;
  }
  return in_body();
}

bool Shaper::in_column_group() {
  const TokenKind kind = token_.kind;
  const Tag tag = token_.tag;
  if (kind == TokenKind::characters && token_.first_solid == token_.end) {
    insert_text(token_.begin);
    return false;
  }
  if (kind == TokenKind::start_tag) {
    if (tag == T::html) return in_body();
    if (tag == T::col) {
      insert_void();
      return false;
    }
    if (tag == T::template_) return in_head();
  } else if (kind == TokenKind::end_tag) {
    if (tag == T::colgroup) {
      if (current_is(T::colgroup)) {
        pop();
        mode_ = Mode::in_table;
      }
      return false;
    }
    if (tag == T::col) return false;
    if (tag == T::template_) return in_head();
  } else if (kind == TokenKind::end_of_page) {
    return in_body();
  }
  if (!current_is(T::colgroup)) return false;
  pop();
  mode_ = Mode::in_table;
  return true;
}

bool Shaper::in_table_body() {
  const TokenKind kind = token_.kind;
  const Tag tag = token_.tag;
  if (kind == TokenKind::start_tag) {
    if (tag == T::tr) {
      clear_to({T::tbody, T::tfoot, T::thead, T::template_, T::html});
      insert_token();
      mode_ = Mode::in_row;
      return false;
    }
    if (tag == T::th || tag == T::td) {
      clear_to({T::tbody, T::tfoot, T::thead, T::template_, T::html});
      insert(T::tr, Ns::html, false);
      mode_ = Mode::in_row;
      return true;
    }
    if (one_of(tag, {T::caption, T::col, T::colgroup, T::tbody, T::tfoot, T::thead})) {
      if (!in_table_scope_any({T::tbody, T::thead, T::tfoot})) return false;
      leave_table_body();
      return true;
    }
  } else if (kind == TokenKind::end_tag) {
    if (one_of(tag, {T::tbody, T::tfoot, T::thead})) {
      if (!in_scope(tag, Scope::table)) return false;
      leave_table_body();
      return false;
    }
    if (tag == T::table) {
      if (!in_table_scope_any({T::tbody, T::thead, T::tfoot})) return false;
      leave_table_body();
      return true;
    }
    if (one_of(tag, {T::body, T::caption, T::col, T::colgroup, T::html, T::td, T::th, T::tr})) return false;
  }
  return in_table();
}

bool Shaper::in_row() {
  const TokenKind kind = token_.kind;
  const Tag tag = token_.tag;
  const auto close_row = [&] {
    clear_to({T::tr, T::template_, T::html});
    pop();
    mode_ = Mode::in_table_body;
  };
  if (kind == TokenKind::start_tag) {
    if (tag == T::th || tag == T::td) {
      clear_to({T::tr, T::template_, T::html});
      insert_token();
      mode_ = Mode::in_cell;
      return false;
    }
    if (one_of(tag, {T::caption, T::col, T::colgroup, T::tbody, T::tfoot, T::thead, T::tr})) {
      if (!in_scope(T::tr, Scope::table)) return false;
      close_row();
      return true;
    }
  } else if (kind == TokenKind::end_tag) {
    if (tag == T::tr) {
      if (!in_scope(T::tr, Scope::table)) return false;
      close_row();
      return false;
    }
    if (tag == T::table) {
      if (!in_scope(T::tr, Scope::table)) return false;
      close_row();
      return true;
    }
    if (one_of(tag, {T::tbody, T::tfoot, T::thead})) {
      if (!in_scope(tag, Scope::table) || !in_scope(T::tr, Scope::table)) return false;
      close_row();
      return true;
    }
    if (one_of(tag, {T::body, T::caption, T::col, T::colgroup, T::html, T::td, T::th})) return false;
  }
  return in_table();
}

bool Shaper::in_cell() {
  const TokenKind kind = token_.kind;
  const Tag tag = token_.tag;
  if (kind == TokenKind::end_tag && (tag == T::td || tag == T::th)) {
    if (!in_scope(tag, Scope::table)) return false;
    generate_implied();
    pop_until(tag);
    clear_formatting_to_marker();
    mode_ = Mode::in_row;
    return false;
  }
  if (kind == TokenKind::start_tag &&
      one_of(tag, {T::caption, T::col, T::colgroup, T::tbody, T::td, T::tfoot, T::th, T::thead, T::tr})) {
    if (!in_scope(T::td, Scope::table) && !in_scope(T::th, Scope::table)) return false;
    close_cell();
    return true;
  }
  if (kind == TokenKind::end_tag) {
    if (one_of(tag, {T::body, T::caption, T::col, T::colgroup, T::html})) return false;
    if (one_of(tag, {T::table, T::tbody, T::tfoot, T::thead, T::tr})) {
      if (!in_scope(tag, Scope::table)) return false;
      close_cell();
      return true;
    }
  }
  return in_body();
}

bool Shaper::in_select() {
  const TokenKind kind = token_.kind;
  const Tag tag = token_.tag;
  if (kind == TokenKind::characters) {
    insert_text(token_.begin);
    return false;
  }
  if (kind == TokenKind::start_tag) {
    switch (tag) {
      case T::html: return in_body();
      case T::option:
        if (current_is(T::option)) pop();
        insert_token();
        return false;
      case T::optgroup:
        if (current_is(T::option)) pop();
        if (current_is(T::optgroup)) pop();
        insert_token();
        return false;
      case T::select:
        if (in_scope(T::select, Scope::select)) close_select();
        return false;
      case T::input:
      case T::keygen:
      case T::textarea:
        if (!in_scope(T::select, Scope::select)) return false;
        close_select();
        return true;
      case T::script:
      case T::template_: return in_head();
      default: return false;
    }
  }
  if (kind == TokenKind::end_tag) {
    switch (tag) {
      case T::optgroup:
        if (current_is(T::option) && stack_.size() >= 2 && is(stack_[stack_.size() - 2], T::optgroup)) pop();
        if (current_is(T::optgroup)) pop();
        return false;
      case T::option:
        if (current_is(T::option)) pop();
        return false;
      case T::select:
        if (in_scope(T::select, Scope::select)) close_select();
        return false;
      case T::template_: return in_head();
      default: return false;
    }
  }
  if (kind == TokenKind::end_of_page) return in_body();
  return false;
}

bool Shaper::in_select_in_table() {
  const TokenKind kind = token_.kind;
  const Tag tag = token_.tag;
  const bool table_tag = one_of(tag, {T::caption, T::table, T::tbody, T::tfoot, T::thead, T::tr, T::td, T::th});
  if (kind == TokenKind::start_tag && table_tag) {
    close_select();
    return true;
  }
  if (kind == TokenKind::end_tag && table_tag) {
    if (!in_scope(tag, Scope::table)) return false;
    close_select();
    return true;
  }
  return in_select();
}

bool Shaper::in_template() {
  const TokenKind kind = token_.kind;
  const Tag tag = token_.tag;
  const auto switch_to = [&](Mode mode) {
    if (!template_modes_.empty()) template_modes_.pop_back();
    template_modes_.push_back(mode);
    mode_ = mode;
    return true;
  };
  if (kind == TokenKind::characters) return in_body();
  if (kind == TokenKind::start_tag) {
    if (in_head_content(tag)) return in_head();
    switch (tag) {
      case T::caption:
      case T::colgroup:
      case T::tbody:
      case T::tfoot:
      case T::thead: return switch_to(Mode::in_table);
      case T::col: return switch_to(Mode::in_column_group);
      case T::tr: return switch_to(Mode::in_table_body);
      case T::td:
      case T::th: return switch_to(Mode::in_row);
      default: return switch_to(Mode::in_body);
    }
  }
  if (kind == TokenKind::end_tag) return tag == T::template_ ? in_head() : false;
  if (kind == TokenKind::end_of_page) {
    if (!on_stack(T::template_)) {
      end_of_page();
      return false;
    }
    pop_until(T::template_);
    clear_formatting_to_marker();
    if (!template_modes_.empty()) template_modes_.pop_back();
    reset_mode();
    return true;
  }
  return false;
}

bool Shaper::after_body() {
  const TokenKind kind = token_.kind;
  if (kind == TokenKind::characters && token_.first_solid == token_.end) return in_body();
  if (kind == TokenKind::start_tag && token_.tag == T::html) return in_body();
  if (kind == TokenKind::end_tag && token_.tag == T::html) {
    mode_ = Mode::after_after_body;
    return false;
  }
  if (kind == TokenKind::end_of_page) {
    end_of_page();
    return false;
  }
  mode_ = Mode::in_body;
  return true;
}

bool Shaper::foreign() {
  const TokenKind kind = token_.kind;
  if (kind == TokenKind::characters) {
    insert_text(token_.begin);
    return false;
  }
  if (kind == TokenKind::start_tag) {
    if (breaks_out(token_, page())) {
      while (!stack_.empty()) {
        const Open& node = stack_.back();
        if (node.ns == Ns::html || node.html_point || svg_html_point(node.tag, node.ns) ||
            mathml_text_point(node.tag, node.ns)) {
          break;
        }
        pop();
      }
      return true;
    }
    insert_token(stack_.back().ns);
    if (token_.self_closing && !done_) pop();
    return false;
  }
  if (kind == TokenKind::end_tag) {
    // From the current node down: the first of the token's name is closed
    // with what stands above it; an HTML element met first hands the token
    // to the insertion mode.
    std::size_t i = stack_.size();
    while (i-- > 0) {
      if (stack_[i].removed) continue;
      if (same_name(stack_[i])) {
        while (stack_.size() > i) pop();
        return false;
      }
      std::size_t below = i;
      while (below-- > 0 && stack_[below].removed) {
      }
      if (below >= stack_.size()) return false;
      if (stack_[below].ns == Ns::html) return mode_ == Mode::text ? false : in_mode();
      i = below + 1;
    }
  }
  return false;
}

void Shaper::end_of_page() {
  while (!stack_.empty()) pop();
  if (head_in_stream_) steps_->push_back(Step{Step::Kind::close, T::head});
  head_in_stream_ = false;
  done_ = true;
}

}  // namespace util::html_detail
