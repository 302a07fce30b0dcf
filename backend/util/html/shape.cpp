// The HTML standard's tree construction as far as it decides the tree's
// shape (shape.hpp): the run, the stack of open elements, and the modes
// around the body; the body's rules and foreign content are in
// shape_body.cpp, the table's in shape_table.cpp. What a token looks for on
// the stack (an element of a name, in a scope, below a special element or a
// marker) is looked up where the elements of its name and class stand; the
// few walks left (a start tag's list item, a mode reset) are bounded by the
// stack's depth, at most kHtmlMaxDepth.
#include "util/html/shape.hpp"

#include <bit>

#include "util/html/limits.hpp"
#include "util/html/shape_rules.hpp"

namespace util::html_detail {
namespace {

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

}  // namespace


Shaper::Shaper(std::string_view page) : tokenizer_(page) {}

// Runs one token through the construction and appends what it writes to `steps`, which is not
// emptied here; insert, place and pop reach it through steps_. A token may well make no step, and
// the call still returns true. The call that sets done_ returns true as well, so that its closing
// steps are taken; the one after it returns false.
bool Shaper::next(std::vector<Step>& steps) {
  if (done_) return false;
  steps_ = &steps;
  met_meta_ = false;
  tokenizer_.next(token_);
  // The flag is lowered whatever the token is, so only a run that comes directly after is
  // shortened. One line end goes: "\r\n" moves begin by two, "\n\n" by one.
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
      // The run held nothing but that line end. Leaving here keeps an empty run away from the
      // modes, and the stack has not changed, so the tokenizer's foreign flag still holds.
      if (begin == token_.end) return true;
    }
  }
  // Fostering is decided afresh for each token. A rule returns true when it has changed the mode
  // or the stack and the same token has to be read again. A page that begins with `<p>` passes
  // through initial, before_html, before_head, in_head and after_head this way, opening html, head
  // and body, before in_body takes the tag.
  foster_ = false;
  while (!done_ && dispatch()) {
  }
  // This has to wait until the loop has settled the stack, and to come before the next token is
  // read: whether `<![CDATA[` opens a section depends on it.
  tokenizer_.set_foreign(!stack_.empty() && stack_.back().ns != Ns::html);
  return true;
}

// Chooses between the foreign rules and the current mode by the current node. Points where HTML
// may stand in foreign content give start tags and text to the mode; end tags there still go to
// foreign(). The end of the page goes to the modes, which unwind the stack. Comments and doctypes
// do not come this far, since dispatch has already dealt with them.
bool Shaper::use_foreign() const {
  if (stack_.empty() || token_.kind == TokenKind::end_of_page) return false;
  const Open& node = stack_.back();
  if (node.ns == Ns::html) return false;
  const bool start = token_.kind == TokenKind::start_tag;
  const bool characters = token_.kind == TokenKind::characters;
  if (mathml_text_point(node.tag, node.ns) &&
      ((start && token_.tag != T::mglyph && token_.tag != T::malignmark) || characters)) {
    // mglyph and malignmark are the two start tags that stay MathML in a text point; other start
    // tags, and text, are read as HTML.
    return false;
  }
  if (node.ns == Ns::math && node.tag == T::annotation_xml && start && token_.tag == T::svg) return false;
  if ((node.html_point || svg_html_point(node.tag, node.ns)) && (start || characters)) return false;
  return true;
}

bool Shaper::dispatch() {
  if (token_.kind == TokenKind::comment || token_.kind == TokenKind::doctype) {
    // A doctype counts only as the first thing that matters on the page; a later one changes
    // nothing. Moving on to before_html here also passes by initial(), which would set quirks_ to
    // true.
    if (token_.kind == TokenKind::doctype && mode_ == Mode::initial) quirks_ = token_.quirks;
    if (mode_ == Mode::initial && token_.kind == TokenKind::doctype) mode_ = Mode::before_html;
    return false;
  }
  if (use_foreign()) return foreign();
  return in_mode();
}

// The modes before and in the head; text in the head (a title, a style
// sheet, a script) is the head's too.
bool Shaper::head_mode() const {
  const auto head = [](Mode mode) {
    return mode == Mode::initial || mode == Mode::before_html || mode == Mode::before_head ||
           mode == Mode::in_head || mode == Mode::in_head_noscript;
  };
  return head(mode_) || (mode_ == Mode::text && head(original_mode_));
}

// An end tag the rules before and in the head ignore: browsers look for
// the encoding's meta no more after one, unless it is of an element of the
// head ("</meta>", "</link>" after the void element, a second "</title>").
void Shaper::ignored_in_the_head() {
  if (!one_of(token_.tag, {T::base, T::link, T::meta, T::noscript, T::object, T::script, T::style, T::title})) {
    leave_the_head();
  }
}

bool Shaper::in_mode() {
  // Since dispatch comes through here again for a token read a second time, the check falls on the
  // very token that moves the mode out of the head, not on the one after it.
  if (!head_mode()) leave_the_head();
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
  // The nodes in which the standard does not let stray content stand. foster_ alone moves nothing:
  // insert and insert_text also ask this, so content inside a `<b>` that was itself fostered stays
  // in the `<b>`.
  if (stack_.empty()) return false;
  const Open& node = stack_.back();
  return node.ns == Ns::html && one_of(node.tag, {T::table, T::tbody, T::tfoot, T::thead, T::tr});
}

bool Shaper::special(const Open& open) const {
  // HTML elements are read from the table in classes_of, foreign ones are worked out below.
  // classes_of calls back here for foreign elements only, so the two do not go round in a circle.
  if (open.ns == Ns::html) return (classes_of(open) >> special_element) & 1u;
  return mathml_text_point(open.tag, open.ns) || (open.ns == Ns::math && open.tag == T::annotation_xml) ||
         svg_html_point(open.tag, open.ns);
}

// The result is a set of bits, and a bit's number is also the index into positions_. insert files
// the element under these classes and take_off removes it from the same ones, so open.classes must
// not change while the element is on the stack.
std::uint8_t Shaper::classes_of(const Open& open) const {
  const auto bit = [](Class c) { return static_cast<std::uint8_t>(1u << c); };
  if (open.ns != Ns::html) return special(open) ? bit(special_element) | bit(foreign_bound) : 0;
  // The classes of each HTML tag, made once.
  static const std::array<std::uint8_t, static_cast<std::size_t>(Tag::count_)> kHtmlClasses = [&] {
    std::array<std::uint8_t, static_cast<std::size_t>(Tag::count_)> classes{};
    for (std::size_t i = 0; i < classes.size(); ++i) {
      const auto tag = static_cast<Tag>(i);
      classes[i] = bit(html_element);
      if (special_html(tag)) classes[i] |= bit(special_element);
      if (one_of(tag, {T::applet, T::caption, T::html, T::table, T::td, T::th, T::marquee, T::object,
                       T::template_})) {
        classes[i] |= bit(scope_bound);
      }
      if (tag == T::ol || tag == T::ul) classes[i] |= bit(list_bound);
      if (tag == T::button) classes[i] |= bit(button_bound);
      if (one_of(tag, {T::html, T::table, T::template_})) classes[i] |= bit(table_bound);
    }
    return classes;
  }();
  return kHtmlClasses[static_cast<std::size_t>(open.tag)];
}

// Positions are stack indexes in rising order: insert appends the stack's size and take_off keeps
// the order. The last is therefore the topmost element of the name, and -1 means there is none.
int Shaper::topmost_html(Tag tag) const {
  const Positions& at = html_names_.by_tag[static_cast<std::size_t>(tag)];
  return at.empty() ? -1 : at.back();
}

// The positions of the element's name; null for a name none has.
Shaper::Positions* Shaper::named(const Open& open) {
  // SVG and MathML share one set of names. For a name that is `other`, name_key_ is left holding
  // it in lower case ("My-Tag" gives "my-tag"), and insert and take_off use that key right after
  // calling this; no other lookup may come between.
  Names& names = open.ns == Ns::html ? html_names_ : foreign_names_;
  if (open.tag != T::other) return &names.by_tag[static_cast<std::size_t>(open.tag)];
  const std::string_view name = page().substr(open.name_begin, open.name_end - open.name_begin);
  name_key_.resize(name.size());
  std::transform(name.begin(), name.end(), name_key_.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  const auto found = names.by_name.find(name_key_);
  return found == names.by_name.end() ? nullptr : &found->second;
}

int Shaper::topmost_named(bool html) {
  Open token;
  token.tag = token_.tag;
  // Ns::svg stands for either foreign namespace here, because named() only asks whether the
  // namespace is HTML.
  token.ns = html ? Ns::html : Ns::svg;
  token.name_begin = token_.name_begin;
  token.name_end = token_.name_end;
  const Positions* at = named(token);
  return at == nullptr || at->empty() ? -1 : at->back();
}

bool Shaper::is_open(std::uint32_t serial) const {
  // Serial numbers grow from the stack's bottom to its top.
  const auto found = std::lower_bound(stack_.begin(), stack_.end(), serial,
                                      [](const Open& open, std::uint32_t s) { return open.serial < s; });
  return found != stack_.end() && found->serial == serial;
}

// The element at `index` stands in no class and under no name any more: it
// is popped (the topmost, the last of each of its positions), or removed
// where it stands.
void Shaper::take_off(std::size_t index) {
  // Must run while the element is still on the stack, since its index is compared with the stack's
  // size. The positions are all that changes here: popping the entry, or leaving it in place as
  // removed, is up to the caller.
  const Open& open = stack_[index];
  Positions* named_at = named(open);
  if (index + 1 == stack_.size()) {
    // `bits &= bits - 1` clears the lowest set bit, so the loop visits just the classes the
    // element has: 0b101 gives class 0, then class 2.
    for (unsigned bits = open.classes; bits != 0; bits &= bits - 1) positions_[std::countr_zero(bits)].pop_back();
    if (named_at != nullptr) named_at->pop_back();
  } else {
    const auto drop = [index](Positions& at) {
      const auto found = std::find(at.rbegin(), at.rend(), index);
      // base() of a reverse iterator points one past the element found, so std::prev brings it
      // back to that element. Erasing it leaves the other positions in rising order.
      if (found != at.rend()) at.erase(std::prev(found.base()));
    };
    for (unsigned bits = open.classes; bits != 0; bits &= bits - 1) drop(positions_[std::countr_zero(bits)]);
    if (named_at != nullptr) drop(*named_at);
  }
  // An unlisted name is forgotten when its last element goes, so the map holds only names that are
  // open now, however many the page uses. name_key_ still holds the name from the call of named()
  // above; named_at is dangling after this.
  if (named_at != nullptr && named_at->empty() && open.tag == T::other) {
    (open.ns == Ns::html ? html_names_ : foreign_names_).by_name.erase(name_key_);
  }
}

// Scopes are decided by comparing stack indexes rather than by walking. With html 0, body 1, p 2
// and button 3, p is in the default scope, as the topmost bound is html (0 <= 2), but not in
// button scope, where the bound is the button (3 > 2).
bool Shaper::in_scope(Tag tag, Scope scope) const {
  if (scope == Scope::select) {
    // Within a select only its options stand above it: the walk is short.
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
      if (it->removed) continue;
      if (is(*it, tag)) return true;
      if (!(it->ns == Ns::html && (it->tag == T::optgroup || it->tag == T::option))) return false;
    }
    return false;
  }
  const int at = topmost_html(tag);
  if (at < 0) return false;
  // In scope: no element that bounds the scope stands above it.
  int bound = scope == Scope::table ? topmost(table_bound) : std::max(topmost(scope_bound), topmost(foreign_bound));
  if (scope == Scope::list_item) bound = std::max(bound, topmost(list_bound));
  if (scope == Scope::button) bound = std::max(bound, topmost(button_bound));
  // Equality counts as in scope: a table or a td is a bound itself, and must be found when it is
  // the one looked for.
  return bound <= at;
}

bool Shaper::in_table_scope_any(std::initializer_list<Tag> tags) const {
  for (Tag tag : tags) {
    if (in_scope(tag, Scope::table)) return true;
  }
  return false;
}

// Puts an element on the stack, writes its opening step and files it in the lists that the lookups
// use. At the depth limit nothing is pushed and done_ ends the stream, so a caller that goes on to
// use the new element has to look at done_ first.
void Shaper::insert(Tag tag, Ns ns, bool with_attributes) {
  if (stack_.size() >= kHtmlMaxDepth) {
    too_deep_ = done_ = true;
    return;
  }
  Open open;
  open.tag = tag;
  open.ns = ns;
  // An implied element has no name in the page, so its range keeps its default; only its tag tells
  // what it is.
  if (with_attributes) {
    open.name_begin = token_.name_begin;
    open.name_end = token_.name_end;
  }
  const bool html = ns == Ns::html;
  // Inside a template elements go on the stack as usual, so that the modes work, but write no
  // step. pop reads the same flag, which keeps opening and closing steps in pairs.
  open.written = templates_ == 0;
  if (open.written) {
    std::vector<Step>& steps = *steps_;
    // The head's closing step was held back when the head was popped (see pop) and is due now: the
    // body may not open inside the head.
    if (html && tag == T::body && head_in_stream_) {
      steps.push_back(Step{Step::Kind::close, T::head});
      head_in_stream_ = false;
    }
    // This must come before the push below, because place takes the stack's size as the level of
    // the current node's children.
    place(foster_ && current_is_table_section());
    Step step{Step::Kind::open, tag, ns, with_attributes, open.name_begin, open.name_end};
    steps.push_back(step);
    // A template reaches the stream as an empty element, opened and closed at once. `closed` keeps
    // pop from writing a second close. templates_ is raised only after `written` was set, so the
    // outermost template is written and those within it are not.
    if (html && tag == T::template_) {
      steps.push_back(Step{Step::Kind::close, tag, ns, false, open.name_begin, open.name_end});
      open.closed = true;
    }
  }
  if (html && tag == T::template_) ++templates_;
  // Counting up before use keeps 0 free: in active_ a serial of 0 is a marker.
  open.serial = ++serials_;
  if (html && is_formatting(tag)) {
    // At most three of a name after the last marker (the standard's
    // Noah's Ark clause keeps the list bounded the same way).
    std::size_t same = 0;
    std::size_t earliest = active_.size();
    // Walks back to the last marker. With b, b, b there, a fourth b erases the first and is then
    // appended, so three remain. Only the name is compared, not the attributes.
    for (std::size_t i = active_.size(); i-- > 0 && active_[i].serial != 0;) {
      if (active_[i].tag == tag) {
        ++same;
        earliest = i;
      }
    }
    if (same >= 3) active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(earliest));
    active_.push_back(Active{open.serial, tag});
  } else if (html && one_of(tag, {T::td, T::th, T::caption, T::applet, T::object, T::marquee, T::template_})) {
    // The marker shuts the formatting elements outside off from what this element holds.
    // clear_formatting_to_marker takes it away again when the element is closed.
    active_.push_back(Active{});
  }
  if (ns == Ns::math && tag == T::annotation_xml) {
    const std::string_view encoding = attribute_value(token_, page(), "encoding");
    open.html_point = names_lower(encoding, "text/html") || names_lower(encoding, "application/xhtml+xml");
  }
  open.classes = classes_of(open);
  // The size before the push is the index the element is about to have; the positions rely on this
  // push being the next change to the stack.
  const auto index = static_cast<std::uint16_t>(stack_.size());
  for (unsigned bits = open.classes; bits != 0; bits &= bits - 1) positions_[std::countr_zero(bits)].push_back(index);
  Positions* at = named(open);
  if (at == nullptr) at = &(ns == Ns::html ? html_names_ : foreign_names_).by_name[name_key_];
  at->push_back(index);
  stack_.push_back(open);
}

void Shaper::insert_void() {
  insert_token();
  // At the depth limit nothing was pushed, and a pop here would close the parent instead.
  if (!done_) pop();
}

// Writes a range of the page as a text step. Text in a template, an empty range, and text directly
// in html or head make no step.
void Shaper::insert_text(std::size_t from, std::size_t to, bool foreign_rules) {
  if (templates_ > 0 || from >= to || stack_.empty()) return;
  const Open& node = stack_.back();
  if (is(node, T::html) || is(node, T::head)) return;
  place(foster_ && current_is_table_section());
  Step step{Step::Kind::text};
  step.begin = from;
  step.end = to;
  step.text = token_.text;
  step.foreign_rules = foreign_rules;
  steps_->push_back(step);
}

// Before a node is written where the current node's children go: a node the
// standard foster-parents goes into the marker open at this level (opened
// when there is none), any other closes that marker. Consecutive fostered
// nodes share one marker, so its texts are one text.
void Shaper::place(bool fostered) {
  // A marker belongs to the level it was opened at. Text and then a `<b>` straight in a table at
  // level 3 open one marker and share it; what goes into the `<b>` is at level 4 and leaves it
  // alone; the next node at level 3 that is not fostered closes it.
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

// Takes the current node off and writes its close, then goes on while the node uncovered is one
// marked removed. The stack must not be empty. Thus the top of the stack is not a removed element
// once this returns.
void Shaper::pop() {
  bool uncovered = false;
  do {
    // A marker in the element closes with it.
    while (!markers_.empty() && markers_.back() == stack_.size()) {
      steps_->push_back(Step{Step::Kind::marker_close});
      markers_.pop_back();
    }
    const Open open = stack_.back();
    // A removed element left the positions when it was removed, and must not be taken off twice.
    // Its close is still written below, since the stream has had it open until now.
    if (!open.removed) take_off(stack_.size() - 1);
    stack_.pop_back();
    if (open.ns == Ns::html && one_of(open.tag, {T::table, T::tbody, T::tfoot, T::thead, T::tr})) {
      // An emptied clones_ lets reconstructs() answer yes again for the text or element that
      // follows.
      clones_.clear();
    }
    if (is(open, T::template_)) --templates_;
    if (open.written) {
      // The head's close is held back until the body opens or html closes. A `<link>` after
      // `</head>` is on the stack under html, but in the stream it still lands in the head.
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

// Pops up to and including the topmost element of the name. If there is none the whole stack goes,
// so the element has to be open already.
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

// Pops elements whose end tag may be left out, stopping at the first other one or at `except`.
// With p below li, generate_implied(T::p) pops the li and leaves the p. T::other as `except`
// spares nothing, because no implied tag is `other`.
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

// The marker goes too. Without one the whole list is emptied.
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
  // While clones_ holds names, the reconstruction for this place has been done and is not
  // repeated.
  if (!clones_.empty() || active_.empty() || active_.back().serial == 0) return false;
  return !is_open(active_.back().serial);
}

// The standard's reconstruction, as far as it places what follows: the
// entries after the last marker from the first no longer open are cloned.
void Shaper::reconstruct() {
  // Finds the first entry after the last marker or the last open element. With b open and i and u
  // closed, `first` stops at 1 and clones_ gets i and u. Only their tags are noted: nothing is
  // pushed on the stack and active_ stays as it is.
  std::size_t first = active_.size();
  while (first > 0 && active_[first - 1].serial != 0) {
    if (is_open(active_[first - 1].serial)) break;
    --first;
  }
  for (std::size_t i = first; i < active_.size(); ++i) clones_.push_back(active_[i].tag);
}

// The formatting list is cleared only after the cell is popped; the marker it is cleared to is the
// one insert added for this td or th.
void Shaper::close_cell() {
  generate_implied();
  pop_until_any({T::td, T::th});
  clear_formatting_to_marker();
  mode_ = Mode::in_row;
}

// Unlike pop_until, this leaves the element it stops at on the stack, which is why
// leave_table_body pops once more.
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

// Finds the mode from the stack, topmost first; the first element that decides wins. After a
// select is closed in a cell, td is met before tr and table, and the mode is in_cell.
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
        // A select inside a table needs its own mode, but a template between the two cuts it off
        // from that table.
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
      // Callers that close a template drop its entry from template_modes_ first, so the back is
      // the mode of the template that is still open.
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
  // Reached with an empty stack, or when nothing on it decides.
  mode_ = Mode::in_body;
}

void Shaper::switch_content(Tokenizer::Content content) {
  // The tokenizer has to be switched before it reads on, or the element's content would be split
  // into tags. text_mode goes back to original_mode_ when the element ends.
  tokenizer_.set_content(content, token_.tag);
  original_mode_ = mode_;
  mode_ = Mode::text;
}

// ---- the insertion modes -------------------------------------------------------------------

bool Shaper::initial() {
  if (token_.kind == TokenKind::characters && token_.first_solid == token_.end) return false;
  // Anything but white space before a doctype means the page has none, which is quirks mode. The
  // token itself is left for before_html.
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
  // Of the end tags, only these four open the implied html. `</br>` goes the whole way: html, head
  // and body are opened for it in turn before in_body reads it.
  if (kind == TokenKind::end_tag && !one_of(token_.tag, {T::head, T::body, T::html, T::br})) {
    ignored_in_the_head();
    return false;
  }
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
  if (kind == TokenKind::end_tag && !one_of(token_.tag, {T::head, T::body, T::html, T::br})) {
    ignored_in_the_head();
    return false;
  }
  insert(T::head, Ns::html, false);
  mode_ = Mode::in_head;
  return true;
}

bool Shaper::in_head() {
  const TokenKind kind = token_.kind;
  if (kind == TokenKind::characters) {
    if (token_.first_solid == token_.end) return false;
    // The white space before the first solid character is dropped, and the rest ends the head: of
    // "  x" only "x" reaches the body.
    token_.begin = token_.first_solid;
  } else if (kind == TokenKind::start_tag) {
    switch (token_.tag) {
      case T::html: return in_body();
      case T::basefont:
      case T::bgsound:
        // Browsers look for the encoding's meta no more after these (nor after a noframes).
        leave_the_head();
        insert_void();
        return false;
      case T::base:
      case T::link: insert_void(); return false;
      case T::meta:
        insert_void();
        // next() lowers met_meta_ for each token, so it speaks of this token alone. A meta in a
        // template, or one met after the head was left, does not count.
        met_meta_ = in_the_head_ && templates_ == 0;
        return false;
      case T::title: insert_token(); switch_content(Tokenizer::Content::rcdata); return false;
      case T::noscript: insert_token(); mode_ = Mode::in_head_noscript; return false;
      case T::noframes:
        leave_the_head();
        insert_token();
        switch_content(Tokenizer::Content::rawtext);
        return false;
      case T::style: insert_token(); switch_content(Tokenizer::Content::rawtext); return false;
      case T::script: insert_token(); switch_content(Tokenizer::Content::script); return false;
      case T::template_:
        leave_the_head();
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
      if (!on_stack(T::template_)) {
        ignored_in_the_head();
        return false;
      }
      // The order matters: the elements left open in the template close with it, then its marker
      // and its entry in template_modes_ go, and only then can reset_mode read the mode of what
      // surrounds it.
      generate_implied(T::other, true);
      pop_until(T::template_);
      clear_formatting_to_marker();
      if (!template_modes_.empty()) template_modes_.pop_back();
      reset_mode();
      return false;
    }
    if (!one_of(token_.tag, {T::body, T::html, T::br})) {
      ignored_in_the_head();
      return false;
    }
  }
  // Whatever gets here ends the head without an end tag, and is read again after it.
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
  if (kind == TokenKind::end_tag && token_.tag != T::br) {
    ignored_in_the_head();
    return false;
  }
  if (kind == TokenKind::start_tag && one_of(token_.tag, {T::head, T::noscript})) return false;
  // Only the noscript is closed here. A `<p>` in it is read again by in_head, which closes the
  // head, and by after_head, which opens the body.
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
    // in_head runs with the head already off the stack. The element goes under html there, while
    // the stream, whose head is still open, takes it into the head.
    if (in_head_content(token_.tag)) return in_head();
    switch (token_.tag) {
      case T::html: return in_body();
      case T::body: insert_token(); mode_ = Mode::in_body; return false;
      case T::head:
      // There are no frameset modes: the tag is dropped, and the page goes on to get a body.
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


bool Shaper::text_mode() {
  if (token_.kind == TokenKind::characters) {
    insert_text(token_.begin);
    return false;
  }
  // Whatever is not text ends the element. Its end tag is used up by that; the end of the page is
  // read again in the original mode, which still has the rest of the stack to close.
  pop();
  mode_ = original_mode_;
  return token_.kind == TokenKind::end_of_page;
}

bool Shaper::in_template() {
  const TokenKind kind = token_.kind;
  const Tag tag = token_.tag;
  // Replaces the template's entry instead of adding one, so that reset_mode returns to the mode
  // its content asked for. A `<tr>` sets in_table_body and is read again there.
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
    // Closes one template and reads the end of the page again, so nested ones unwind one at a time
    // until none is on the stack.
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
  // Content after the body's end goes back into the body: the mode returns to in_body and the
  // token is read again there.
  mode_ = Mode::in_body;
  return true;
}

void Shaper::end_of_page() {
  while (!stack_.empty()) pop();
  if (head_in_stream_) steps_->push_back(Step{Step::Kind::close, T::head});
  head_in_stream_ = false;
  // Set last, once the closes are written: it stops the loop in next(), and makes the following
  // call return false.
  done_ = true;
}

}  // namespace util::html_detail
