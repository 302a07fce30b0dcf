// The HTML standard's table rules, from "in table" to "in select in table",
// as far as they decide the tree's shape (shape.hpp).
#include "util/html/shape.hpp"

#include "util/html/shape_rules.hpp"

namespace util::html_detail {
namespace {

// The start tags before which the standard's "in body" reconstructs the
// active formatting elements.
bool reconstructed_before(Tag tag) {
  // The list holds the exceptions: a tag not named here, such as <span> or an unknown one, gives
  // true.
  return !one_of(tag, {T::address, T::article, T::aside, T::blockquote, T::center, T::details, T::dialog, T::dir,
                       T::div, T::dl, T::fieldset, T::figcaption, T::figure, T::footer, T::header, T::hgroup,
                       T::main, T::menu, T::nav, T::ol, T::p, T::section, T::summary, T::ul, T::h1, T::h2, T::h3,
                       T::h4, T::h5, T::h6, T::pre, T::listing, T::form, T::li, T::dd, T::dt, T::plaintext,
                       T::table, T::hr, T::param, T::source, T::track, T::textarea, T::iframe, T::noembed,
                       T::noframes, T::base, T::basefont, T::bgsound, T::link, T::meta, T::script, T::style,
                       T::title, T::template_, T::rp, T::rt, T::html, T::body, T::frameset, T::caption, T::col,
                       T::colgroup, T::frame, T::head, T::tbody, T::td, T::tfoot, T::th, T::thead, T::tr});
}

}  // namespace

// Tokens with a table rule return from the branches; what falls through doesn't belong directly in
// a table and goes to the body rules at the end with foster_ set. in_table_body and in_row end
// here too, so the current node may be a section or a row.
bool Shaper::in_table() {
  const TokenKind kind = token_.kind;
  if (kind == TokenKind::characters) {
    // Text inside an element opened in the table, as in "<table><b>x", skips this and takes the
    // body rules below.
    if (current_is_table_section()) {
      // A run of white space stays where it is; any other text is
      // foster-parented whole, as the standard's table text is (a NUL is
      // dropped from either).
      if (!token_.table_solid && clones_.empty()) {
        insert_text(token_.begin);
        return false;
      }
      if (reconstructs()) reconstruct();
      // Raised around the one insertion only: left set, it would carry later table content out of
      // the table.
      foster_ = true;
      insert_text(token_.begin);
      foster_ = false;
      return false;
    }
  } else if (kind == TokenKind::start_tag) {
    switch (token_.tag) {
      case T::caption:
        // Closes what is still open inside the table, so that the caption becomes its direct
        // child: in "<table><b><caption>" the b goes first.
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
        // "<table><col>" gets the group it lacks; the same token then comes to in_column_group,
        // which adds the col.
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
        // "<table><td>" takes three rounds of one token: the tbody is made here, the tr in
        // in_table_body and the td in in_row.
        insert(T::tbody, Ns::html, false);
        mode_ = Mode::in_table_body;
        return true;
      case T::table:
        // "<table><table>" gives siblings. A table started in a cell doesn't come here: in_cell
        // hands it to the body rules, and it nests.
        if (!in_scope(T::table, Scope::table)) return false;
        pop_until(T::table);
        reset_mode();
        return true;
      case T::style:
      case T::script:
      case T::template_: return in_head();
      case T::input:
        // A hidden input stays in the table; one of another type, or with none, is foster-parented
        // below.
        if (names_lower(attribute_value(token_, page(), "type"), "hidden")) {
          insert_void();
          return false;
        }
        break;
      case T::form:
        // The form is popped as soon as it is inserted, so it stays empty, while form_ stays set
        // and blocks another <form>. The later </form> finds no form in scope and only clears the
        // flag.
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
  // Needed only while a table, section or row is current, and before foster_ is raised for the
  // token itself.
  if (kind == TokenKind::start_tag && reconstructed_before(token_.tag) && current_is_table_section() &&
      reconstructs()) {
    reconstruct();
  }
  if (kind == TokenKind::end_tag && is_formatting(token_.tag) && current_is_table_section()) {
    // The end tag of a reconstructed element closes it with the clones
    // made after it, and its entry leaves the list.
    const auto clone = std::find(clones_.rbegin(), clones_.rend(), token_.tag);
    if (clone != clones_.rend()) {
      // base() is one past the element found, hence the prev. With clones b, i, u and the token
      // </i>, the erase starts at i and leaves b alone.
      clones_.erase(std::prev(clone.base()), clones_.end());
      for (std::size_t i = active_.size(); i-- > 0 && active_[i].serial != 0;) {
        if (active_[i].tag == token_.tag) {
          active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(i));
          break;
        }
      }
      // The tag is used up here; the body rules would look for the element a second time.
      return false;
    }
  }
  foster_ = true;
  // The result is held so that foster_ is down again before the token can be handled once more.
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
    // With no caption open in this table the tag is dropped, and the mode stays.
    if (!in_scope(T::caption, Scope::table)) return false;
    generate_implied();
    pop_until(T::caption);
    clear_formatting_to_marker();
    mode_ = Mode::in_table;
    // Only </caption> is used up by the closing; </table> or a <tr> has still to act on the table.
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
  if (kind == TokenKind::characters) {
    // The white space before the run's first other character stays in the
    // group; the rest goes to the table.
    insert_text(token_.begin, token_.first_solid);
    if (token_.first_solid == token_.end) return false;
    // For " a b" the first space went into the group and the token now starts at the a, so the
    // table rules don't see that space again.
    token_.begin = token_.first_solid;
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
  // When the current node is not a colgroup, a template's content for instance, there is nothing
  // to close and the token is dropped.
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
      // With no section open in this table the tag is dropped; otherwise the section is closed
      // first, so that "<tbody><tfoot>" gives siblings.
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
  // Callers first make sure that a tr is in table scope. Without one, clear_to could stop at the
  // template or html element, and the pop would take that off.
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
      // The named section must be open too: </tfoot> in a row of a tbody is dropped and the row
      // stays open.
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
    // The end tag must name the open cell: in "<td>x</th>" it is dropped and the td stays open.
    if (!in_scope(tag, Scope::table)) return false;
    generate_implied();
    pop_until(tag);
    // Ends the reach of the cell's formatting: a <b> left open in one cell is not reconstructed in
    // the next.
    clear_formatting_to_marker();
    mode_ = Mode::in_row;
    return false;
  }
  if (kind == TokenKind::start_tag &&
      one_of(tag, {T::caption, T::col, T::colgroup, T::tbody, T::td, T::tfoot, T::th, T::thead, T::tr})) {
    if (!in_scope(T::td, Scope::table) && !in_scope(T::th, Scope::table)) return false;
    // In "<tr><td>a<tr>" the second <tr> closes the cell here, the row in in_row, and opens its
    // own row in in_table_body.
    close_cell();
    return true;
  }
  if (kind == TokenKind::end_tag) {
    if (one_of(tag, {T::body, T::caption, T::col, T::colgroup, T::html})) return false;
    if (one_of(tag, {T::table, T::tbody, T::tfoot, T::thead, T::tr})) {
      // </tbody> closes the cell only if a tbody is open in this table, so a stray end tag doesn't
      // cut the cell short.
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
        // The order matters: popping the option brings the optgroup around it to the top, where
        // the next line closes it.
        if (current_is(T::option)) pop();
        if (current_is(T::optgroup)) pop();
        insert_token();
        return false;
      case T::select:
        // A second <select> acts as the end tag and opens no element.
        if (in_scope(T::select, Scope::select)) close_select();
        return false;
      case T::input:
      case T::keygen:
      case T::textarea:
        if (!in_scope(T::select, Scope::select)) return false;
        close_select();
        // The control can't stand in a select, so it is handled again after the select is closed.
        return true;
      case T::script:
      case T::template_: return in_head();
      // Other tags are dropped but their text stays: "<option><b>x" leaves x directly in the
      // option.
      default: return false;
    }
  }
  if (kind == TokenKind::end_tag) {
    switch (tag) {
      case T::optgroup:
        // With select, optgroup, option on the stack both inner ones are closed. An option not
        // directly in an optgroup stays, and the tag does nothing; the size test guards the index.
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
    // Unlike a start tag, an end tag must match an element open in this table; a stray </tfoot>
    // leaves the select open.
    if (!in_scope(tag, Scope::table)) return false;
    close_select();
    return true;
  }
  return in_select();
}

}  // namespace util::html_detail
