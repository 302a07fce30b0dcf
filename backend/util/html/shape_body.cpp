// The HTML standard's "in body" rules and its rules for foreign content
// (svg and math), as far as they decide the tree's shape (shape.hpp).
#include "util/html/shape.hpp"

#include "util/html/shape_rules.hpp"

namespace util::html_detail {
namespace {

// Applies one token at a time to the stack of open elements, the insertion mode, the formatting
// list and the form flag. in_body sorts the token by kind and hands tags to in_body_start and
// in_body_end, which pass head content and template ends on to in_head. foreign deals with tokens
// inside svg or math and gives the end tags it can't place to the current mode's rules. A true
// result asks for the same token to be handled again. The table and select rules call in_body too,
// so mode_ may name one of their modes while this code runs.
bool is_heading(Tag tag) { return one_of(tag, {T::h1, T::h2, T::h3, T::h4, T::h5, T::h6}); }

// The start tags that end foreign content.
bool breaks_out(const Token& token, std::string_view page) {
  if (one_of(token.tag, {T::b, T::big, T::blockquote, T::body, T::br, T::center, T::code, T::dd, T::div, T::dl, T::dt,
                         T::em, T::embed, T::h1, T::h2, T::h3, T::h4, T::h5, T::h6, T::head, T::hr, T::i, T::img,
                         T::li, T::listing, T::menu, T::meta, T::nobr, T::ol, T::p, T::pre, T::ruby, T::s,
                         T::small, T::span, T::strong, T::strike, T::sub, T::sup, T::table, T::tt, T::u, T::ul,
                         T::var})) {
    return true;
  }
  // SVG has a font element of its own, so the name alone does not decide: <font size=2> ends the
  // foreign content, <font id=x> stays in it.
  if (token.tag != T::font) return false;
  for (const Attribute& attribute : token.attributes) {
    const std::string_view name = page.substr(attribute.name_begin, attribute.name_end - attribute.name_begin);
    if (names_lower(name, "color") || names_lower(name, "face") || names_lower(name, "size")) return true;
  }
  return false;
}

}  // namespace

bool Shaper::in_body() {
  switch (token_.kind) {
    case TokenKind::characters: insert_text(token_.begin); return false;
    case TokenKind::start_tag: return in_body_start();
    case TokenKind::end_tag: return in_body_end();
    case TokenKind::end_of_page:
      // While a template's mode is still stacked, the template rules get the end of the page
      // first; end_of_page() runs only when none is left.
      if (!template_modes_.empty()) return in_template();
      end_of_page();
      return false;
    default: return false;
  }
}

bool Shaper::in_body_start() {
  const Tag tag = token_.tag;
  // Taken before the switch, so that <style>, <script> or <template> follows the in-head rules
  // wherever it stands in the body.
  if (in_head_content(tag)) return in_head();
  switch (tag) {
    // Dropped without an element: the text of a stray <td> outside a table goes to whatever is
    // open already.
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
      // A paragraph can't hold these blocks: in "<p>a<div>b" the p is closed first and the div
      // becomes its sibling.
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
      // Only the current node counts: "<h1>a<h2>" gives siblings, but in "<h1><span><h2>" the span
      // is current and the h2 nests.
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
      // form_ stays set from a <form> to its end tag, and a second <form> in between is dropped.
      // Inside a template the flag is neither obeyed nor set.
      if (form_ && !on_stack(T::template_)) return false;
      close_p_in_button_scope();
      insert_token();
      if (!on_stack(T::template_)) form_ = true;
      return false;
    case T::li:
    case T::dd:
    case T::dt:
      // Looks down from the top for an open item that the new one ends.
      for (std::size_t i = stack_.size(); i-- > 0;) {
        const Open& node = stack_[i];
        // A form closed out of order keeps its place in the stack, marked removed, and must not
        // stop the search.
        if (node.removed) continue;
        const bool item = node.ns == Ns::html &&
                          (tag == T::li ? node.tag == T::li : (node.tag == T::dd || node.tag == T::dt));
        if (item) {
          // Copied because node refers into stack_, which the pops below shrink.
          const Tag found = node.tag;
          generate_implied(found);
          pop_until(found);
          break;
        }
        // In "<li><ul><li>" the ul stops the search and the new item nests; in "<li><div><li>" the
        // div is passed over and the first item is closed with it.
        if (special(node) && !(node.ns == Ns::html && one_of(node.tag, {T::address, T::div, T::p}))) break;
      }
      close_p_in_button_scope();
      insert_token();
      return false;
    case T::plaintext:
      close_p_in_button_scope();
      insert_token();
      // The rest of the page is text that no end tag ends, so mode_ is left as it is.
      tokenizer_.set_content(Tokenizer::Content::plaintext, tag);
      return false;
    case T::a: {
      // An open <a> is closed by the next one, as the adoption agency
      // closes it (formatting_end), unless a marker stands above it.
      const int open_a = topmost_html(T::a);
      // formatting_end reads only the token's tag, so this start tag serves as the end tag of the
      // open <a>. In "<a><div><a>" the div keeps the first one open and the second nests.
      if (open_a >= 0 && topmost(scope_bound) < open_a) formatting_end();
      insert_token();
      return false;
    }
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
      // In quirks mode "<p>a<table>" leaves the table inside the paragraph; otherwise the
      // paragraph is closed first.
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
      // mode_ is read before it is overwritten: a select opened in a cell gets the mode in which a
      // table tag such as <tr> closes it.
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
      // The slash counts for foreign elements only: <svg/> is closed at once, while <div/> stays
      // open.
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
    // In "<p><b>x</p>y</b>" the </p> took the b off the stack but left its entry; </b> then drops
    // the entry and closes nothing.
    if (!is_open(active_[i].serial)) {
      active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(i));
      return true;
    }
    break;
  }
  const int at = topmost_html(tag);
  // A marker above it: no such element open here.
  if (at < 0 || topmost(scope_bound) > at) return false;
  if (topmost(special_element) > at) return true;
  // Kept before the pops, since it is what finds the entry in active_. In "<b><i>x</b>y" both
  // elements leave the stack, but only the entry of b is erased, so i can still be reconstructed.
  const std::uint32_t serial = stack_[at].serial;
  while (stack_.size() > static_cast<std::size_t>(at)) pop();
  for (std::size_t k = active_.size(); k-- > 0;) {
    if (active_[k].serial == serial) {
      active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(k));
      break;
    }
  }
  return true;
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
      // The body stays on the stack; the tag is handled again by the after-body rules.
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
      // The scope check comes first, so that pop_until runs only when there is an element of the
      // name to stop at.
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
      // The flag is cleared even when no form is in scope, so that the next <form> is accepted;
      // its old value is still needed for the test below.
      const bool had = form_;
      form_ = false;
      if (!had || !in_scope(T::form, Scope::normal)) return false;
      generate_implied();
      // The form leaves the stack where it stands; what was opened in it
      // stays open in it.
      const auto form = static_cast<std::size_t>(topmost_html(T::form));
      if (form + 1 == stack_.size()) {
        pop();
      } else {
        // In "<form><div></form>" the div is above the form. The form's entry is marked and not
        // erased, so the indexes of the entries above it hold.
        take_off(form);
        stack_[form].removed = true;
      }
      return false;
    }
    case T::p:
      // An end tag with no paragraph to close makes an empty one: "a</p>b" has a p between the two
      // texts.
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
      // The levels need not match: "<h1>x</h2>" closes the h1.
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
      // Without this a <b> left open in the object could be reconstructed after it.
      clear_formatting_to_marker();
      return false;
    case T::br:
      // "</br>" is read as "<br>".
      token_.attributes.clear();
      token_.attribute_count = 0;
      token_.kind = TokenKind::start_tag;
      insert_void();
      return false;
    default: {
      // The topmost HTML element of the name is closed, unless a special
      // element stands above it.
      const int at = topmost_named(true);
      if (at < 0 || topmost(special_element) > at) return false;
      generate_implied(stack_[at].tag);
      while (stack_.size() > static_cast<std::size_t>(at)) pop();
      return false;
    }
  }
}

bool Shaper::foreign() {
  const TokenKind kind = token_.kind;
  if (kind == TokenKind::characters) {
    insert_text(token_.begin, token_.end, true);
    return false;
  }
  if (kind == TokenKind::start_tag) {
    if (breaks_out(token_, page())) {
      while (!stack_.empty()) {
        const Open& node = stack_.back();
        // "<svg><g><p>" pops both foreign elements before the p is handled again as HTML. In
        // "<foreignObject><svg><p>" only the inner svg goes.
        if (node.ns == Ns::html || node.html_point || svg_html_point(node.tag, node.ns) ||
            mathml_text_point(node.tag, node.ns)) {
          break;
        }
        pop();
      }
      return true;
    }
    // A child takes the namespace of the current node, so the stack must not be empty here.
    insert_token(stack_.back().ns);
    if (token_.self_closing && !done_) pop();
    return false;
  }
  if (kind == TokenKind::end_tag) {
    // From the current node down, over the foreign elements above the
    // topmost HTML one: the first of the token's name is closed with what
    // stands above it; none of them: the token goes to the insertion mode.
    const int at = topmost_named(false);
    if (at > topmost(html_element)) {
      while (stack_.size() > static_cast<std::size_t>(at)) pop();
      return false;
    }
    // In "<div><svg></div>" no foreign element has the name, and the mode's own rules close the
    // div with the svg in it.
    return mode_ == Mode::text ? false : in_mode();
  }
  return false;
}

}  // namespace util::html_detail
