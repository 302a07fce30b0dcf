// The shape pre-scan: the page's tags run through a model of the parser's
// tree construction (util/html_open_elements.hpp) to learn what its parse
// would build before the parser sees it.
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

#include "util/html.hpp"
#include "util/html_open_elements.hpp"
#include "util/html_tokens.hpp"

namespace util {
namespace {

using namespace html_model;

// What each tag does to the open elements: the parser's rules in the body,
// in tables, in selects and in SVG and MathML content.
class ShapeModel : public OpenElements {
 public:
  using OpenElements::OpenElements;

  // What follows the last start tag: markup, text up to the element's own
  // end tag, or text to the end of the page.
  enum class After { markup, raw_text, plain_text };
  After after() const { return after_; }
  // Whether "<![CDATA[" opens a section here: in SVG or MathML content.
  bool cdata_allowed() const { return !stack_.empty() && top().foreign; }

  // A CDATA section, its text read as text. The parser stops the process
  // on one whose foreign element stands straight in a table (not in a cell).
  void cdata(std::size_t bytes) {
    if (in_table_position()) {
      shape_.unreadable = true;
      return;
    }
    text(false, bytes);
  }

  // A comment, or a construct read as one.
  void comment(std::size_t bytes) {
    step();
    text_node(bytes);
  }

  // A run of text between two tags. Its leading blanks stay behind as a
  // node of their own where the parser reads them before the body starts,
  // and in a column group.
  void text(bool blank, std::size_t bytes) {
    step();
    text_node(bytes);
    if (!blank && (!in_body_ || (!stack_.empty() && is_html(top(), GUMBO_TAG_COLGROUP)))) text_node(0);
    if (!blank) enter_body();
    if (!blank) leave_column_group();
    if (foreign_mode() || in_select()) return;
    if (blank && !stack_.empty() && !top().foreign &&
        (one_of(top().tag, kTableContext) || top().tag == GUMBO_TAG_COLGROUP)) {
      return;
    }
    reconstruct();
  }

  void start(const Tag& t) {
    step();
    after_ = After::markup;
    read_attributes(t);
    if (over()) return;
    // Upper bound: the attributes of an ignored tag count too.
    hold_attributes(t.attributes, t.attribute_bytes);
    if (!in_body_ && !one_of(t.tag, kHeadContent) && t.tag != GUMBO_TAG_HTML && t.tag != GUMBO_TAG_HEAD &&
        t.tag != GUMBO_TAG_NOSCRIPT && t.tag != GUMBO_TAG_MENUITEM) {
      enter_body();
    }
    if (!stack_.empty() && is_html(top(), GUMBO_TAG_TEMPLATE) && !top().decided && !one_of(t.tag, kHeadContent)) {
      // A template read as a table has modes of its own; no result page
      // holds one.
      stack_.back().decided = true;
      if (one_of(t.tag, kTableParts)) {
        shape_.unreadable = true;
        return;
      }
    }
    if (t.tag != GUMBO_TAG_COL && t.tag != GUMBO_TAG_TEMPLATE) leave_column_group();
    const bool math_text = !stack_.empty() && top().space == Space::math && top().integration &&
                           top().tag != GUMBO_TAG_ANNOTATION_XML;
    if (math_text && (t.tag == GUMBO_TAG_MGLYPH || t.tag == GUMBO_TAG_MALIGNMARK)) {
      push_foreign(t, Space::math);
      return;
    }
    if (foreign_mode() && !(top().tag == GUMBO_TAG_ANNOTATION_XML && t.tag == GUMBO_TAG_SVG)) {
      if (!breaks_out(t)) {
        push_foreign(t, top().space);
        return;
      }
      while (!stack_.empty() && top().foreign && !top().integration) pop();
    }
    if (in_select() && select_start(t)) return;
    html_start(t);
  }

  // The end tag of a raw-text element, which the model holds as a leaf.
  void raw_text_end_tag(const Tag& t) {
    step();
    read_attributes(t);
  }

  void end(const Tag& t) {
    step();
    read_attributes(t);
    if (over()) return;
    if (t.tag == GUMBO_TAG_BODY || t.tag == GUMBO_TAG_HTML || t.tag == GUMBO_TAG_BR) enter_body();
    if (t.tag != GUMBO_TAG_COLGROUP && t.tag != GUMBO_TAG_COL && t.tag != GUMBO_TAG_TEMPLATE) leave_column_group();
    // An end tag meets SVG and MathML elements first, integration points
    // too, and the parser reads each one's name as it goes.
    if (!stack_.empty() && top().foreign) {
      for (std::size_t i = stack_.size(); i > 0 && stack_[i - 1].foreign; --i) {
        const Open& node = stack_[i - 1];
        step();
        steps(node.name.size() / kBytesPerStep);
        if (t.named && node.named && same_name_text(node.name, t.name)) {
          pop_through(i - 1);
          return;
        }
      }
    }
    if (in_select() && select_end(t)) return;
    html_end(t);
  }


 private:
  void table_start(const Tag& t) {
    const GumboTag tag = t.tag;
    if (!in_table()) return;
    auto is_table = [](GumboTag x) { return x == GUMBO_TAG_TABLE; };
    auto row_or_above = [](GumboTag x) { return x == GUMBO_TAG_TR || is_section(x) || x == GUMBO_TAG_TABLE; };
    if (tag == GUMBO_TAG_CAPTION || tag == GUMBO_TAG_COLGROUP || is_section(tag)) {
      // The open cell closes; the part opens in a table, else it is ignored.
      if (auto cell = table_part([](GumboTag x) { return x == GUMBO_TAG_TD || x == GUMBO_TAG_TH; })) {
        close_through(*cell);
      }
      const auto table = table_part(is_table);
      if (!table) return;
      close_through(*table + 1);
      push(t, false);
      return;
    }
    if (tag == GUMBO_TAG_COL) {
      // Inside a column group a column; elsewhere the table gets an implied group.
      const auto part = table_part([](GumboTag x) { return x == GUMBO_TAG_COLGROUP || x == GUMBO_TAG_TABLE; });
      if (!part || stack_[*part].tag == GUMBO_TAG_TABLE) {
        if (part) close_through(*part + 1);
        if (part_of_top() == Part::table) push_implied(GUMBO_TAG_COLGROUP);
      }
      leaf();
      return;
    }
    if (tag == GUMBO_TAG_TR) {
      if (auto part = table_part(row_or_above)) close_through(stack_[*part].tag == GUMBO_TAG_TR ? *part : *part + 1);
      if (part_of_top() == Part::table) push_implied(GUMBO_TAG_TBODY);
      push(t, false);
      return;
    }
    // td, th: the open cell closes, then the row is found or implied.
    if (auto cell = table_part([](GumboTag x) { return x == GUMBO_TAG_TD || x == GUMBO_TAG_TH; })) close_through(*cell);
    if (auto part = table_part(row_or_above)) close_through(*part + 1);
    if (part_of_top() == Part::table) push_implied(GUMBO_TAG_TBODY);
    if (part_of_top() == Part::section) push_implied(GUMBO_TAG_TR);
    push(t, false);
  }

  // In a select only its own parts open; true when the tag was handled.
  bool select_start(const Tag& t) {
    switch (t.tag) {
      case GUMBO_TAG_OPTION:
        if (is_html(top(), GUMBO_TAG_OPTION)) pop();
        push(t, false);
        return true;
      case GUMBO_TAG_OPTGROUP:
        if (is_html(top(), GUMBO_TAG_OPTION)) pop();
        if (is_html(top(), GUMBO_TAG_OPTGROUP)) pop();
        push(t, false);
        return true;
      case GUMBO_TAG_HR:
        leaf();
        return true;
      case GUMBO_TAG_SCRIPT: case GUMBO_TAG_TEMPLATE: case GUMBO_TAG_HTML:
        return false;
      case GUMBO_TAG_SELECT:
        close_select();
        return true;
      case GUMBO_TAG_INPUT: case GUMBO_TAG_KEYGEN: case GUMBO_TAG_TEXTAREA:
        close_select();
        return false;
      case GUMBO_TAG_CAPTION: case GUMBO_TAG_TABLE: case GUMBO_TAG_TBODY: case GUMBO_TAG_TFOOT: case GUMBO_TAG_THEAD:
      case GUMBO_TAG_TR: case GUMBO_TAG_TD: case GUMBO_TAG_TH: {
        // A select inside a table ends at the table's parts; elsewhere they are ignored.
        const auto select = open_select();
        if (!select || !in_table_below(*select)) return true;
        close_select();
        return false;
      }
      default:
        return true;  // ignored
    }
  }
  bool select_end(const Tag& t) {
    switch (t.tag) {
      case GUMBO_TAG_OPTION:
        if (is_html(top(), GUMBO_TAG_OPTION)) pop();
        return true;
      case GUMBO_TAG_OPTGROUP:
        if (is_html(top(), GUMBO_TAG_OPTION) && stack_.size() > 1 &&
            is_html(stack_[stack_.size() - 2], GUMBO_TAG_OPTGROUP)) {
          pop();
        }
        if (is_html(top(), GUMBO_TAG_OPTGROUP)) pop();
        return true;
      case GUMBO_TAG_SELECT:
        close_select();
        return true;
      case GUMBO_TAG_TEMPLATE: case GUMBO_TAG_CAPTION: case GUMBO_TAG_TABLE: case GUMBO_TAG_TBODY:
      case GUMBO_TAG_TFOOT: case GUMBO_TAG_THEAD: case GUMBO_TAG_TR: case GUMBO_TAG_TD: case GUMBO_TAG_TH:
        return false;
      default:
        return true;  // ignored
    }
  }
  void close_select() {
    if (auto select = open_select()) pop_through(*select);
  }

  void html_start(const Tag& t) {
    const GumboTag tag = t.tag;
    switch (tag) {
      case GUMBO_TAG_HTML:
        merge_attributes(t, html_);
        return;
      case GUMBO_TAG_BODY:
        merge_attributes(t, body_);
        return;
      case GUMBO_TAG_HEAD:
        return;
      case GUMBO_TAG_NOSCRIPT:
        // In the head it holds head content only, and closes at anything else.
        if (!in_body_ && !in_template()) {
          leaf();
          return;
        }
        break;
      case GUMBO_TAG_FRAMESET:
        // Whether a frameset replaces the body hangs on details of the page
        // before it; no result page is made of frames.
        shape_.unreadable = true;
        return;
      case GUMBO_TAG_CAPTION: case GUMBO_TAG_COL: case GUMBO_TAG_COLGROUP: case GUMBO_TAG_TBODY: case GUMBO_TAG_TFOOT:
      case GUMBO_TAG_THEAD: case GUMBO_TAG_TR: case GUMBO_TAG_TD: case GUMBO_TAG_TH:
        table_start(t);
        return;
      case GUMBO_TAG_LI: case GUMBO_TAG_DD: case GUMBO_TAG_DT: {
        const bool item = tag == GUMBO_TAG_LI;
        for (std::size_t i = stack_.size(); i > 0; --i) {
          step();
          const Open& node = stack_[i - 1];
          const bool same = item ? is_html(node, GUMBO_TAG_LI)
                                 : is_html(node, GUMBO_TAG_DD) || is_html(node, GUMBO_TAG_DT);
          if (same) {
            pop_through(i - 1);
            break;
          }
          if (special(node) && !is_html(node, GUMBO_TAG_ADDRESS) && !is_html(node, GUMBO_TAG_DIV) &&
              !is_html(node, GUMBO_TAG_P)) {
            break;
          }
        }
        close_paragraph();
        push(t, false);
        return;
      }
      case GUMBO_TAG_BUTTON:
        if (auto at = tag_in_scope(GUMBO_TAG_BUTTON, ScopeKind::normal)) pop_through(*at);
        reconstruct();
        push(t, false);
        return;
      case GUMBO_TAG_A:
        if (formatting_entry(GUMBO_TAG_A)) {
          adopt(t);
          if (auto left = formatting_entry(GUMBO_TAG_A)) {
            const std::uint64_t id = list_[*left].id;
            list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(*left));
            if (auto at = place_of_entry(id)) take_out(*at);
          }
        }
        reconstruct();
        push_formatting(t);
        return;
      case GUMBO_TAG_NOBR:
        reconstruct();
        if (tag_in_scope(GUMBO_TAG_NOBR, ScopeKind::normal)) {
          adopt(t);
          reconstruct();
        }
        push_formatting(t);
        return;
      case GUMBO_TAG_TABLE:
        // A table straight inside a table (not in a cell) ends it and starts the next.
        for (std::size_t i = stack_.size(); i > 0; --i) {
          step();
          const Open& node = stack_[i - 1];
          if (node.foreign || !one_of(node.tag, kTableModes)) continue;
          if (node.tag == GUMBO_TAG_TR || is_section(node.tag) || node.tag == GUMBO_TAG_TABLE) {
            if (auto table = table_part([](GumboTag x) { return x == GUMBO_TAG_TABLE; })) close_through(*table);
          }
          break;
        }
        push(t, false);
        return;
      case GUMBO_TAG_TEMPLATE:
        push(t, false);
        return;
      case GUMBO_TAG_RB: case GUMBO_TAG_RTC: case GUMBO_TAG_RP: case GUMBO_TAG_RT:
        // Ruby parts open no formatting elements again; in a ruby they close
        // the open parts (a ruby text container stays open for ruby text).
        if (tag_in_scope(GUMBO_TAG_RUBY, ScopeKind::normal)) {
          const bool keep_container = tag == GUMBO_TAG_RP || tag == GUMBO_TAG_RT;
          while (!stack_.empty() && !top().foreign && one_of(top().tag, kImpliedEnds) &&
                 !(keep_container && top().tag == GUMBO_TAG_RTC)) {
            pop();
          }
        }
        push(t, false);
        return;
      case GUMBO_TAG_FORM:
        // Outside a template the parser keeps one form: another is ignored
        // while it is open. One straight in a table closes at once, and is
        // ignored there in a template.
        if (in_table_position()) {
          if (form_open_ || in_template()) return;
          form_open_ = true;
          leaf();
          return;
        }
        if (in_template()) break;
        if (form_open_) return;
        form_open_ = true;
        break;
      case GUMBO_TAG_ISINDEX: {
        if (form_open_ && !in_template()) return;
        // Read as a small search form, opening no formatting elements again:
        // form, rule, label with a prompt and an input, rule. The form and
        // the input share the tag's attributes, and the input gets a name.
        close_paragraph();
        push_implied(GUMBO_TAG_FORM);
        leaf();
        push_implied(GUMBO_TAG_LABEL);
        text_node(64 + t.attribute_bytes);
        hold_attributes(t.attributes + 1, t.attribute_bytes + 16);
        shape_.element_attributes = std::max(shape_.element_attributes, t.attributes + 1);
        leaf();
        pop();
        leaf();
        pop();
        return;
      }
      case GUMBO_TAG_HR:
        close_paragraph();
        leaf();
        return;
      case GUMBO_TAG_OPTION: case GUMBO_TAG_OPTGROUP:
        if (!stack_.empty() && is_html(top(), GUMBO_TAG_OPTION)) pop();
        reconstruct();
        push(t, false);
        return;
      case GUMBO_TAG_MATH: case GUMBO_TAG_SVG:
        reconstruct();
        push_foreign(t, tag == GUMBO_TAG_SVG ? Space::svg : Space::math);
        return;
      default:
        break;
    }
    if (one_of(tag, kHeadings)) {
      close_paragraph();
      if (!stack_.empty() && !top().foreign && one_of(top().tag, kHeadings)) pop();
      push(t, false);
      return;
    }
    if (one_of(tag, kBlocks) || tag == GUMBO_TAG_PLAINTEXT) {
      close_paragraph();
      push(t, false);
      if (tag == GUMBO_TAG_PLAINTEXT) after_ = After::plain_text;
      return;
    }
    if (one_of(tag, kFormatting)) {
      reconstruct();
      push_formatting(t);
      return;
    }
    if (one_of(tag, kVoid)) {
      if (one_of(tag, kInlineVoid)) reconstruct();
      leaf();
      return;
    }
    if (one_of(tag, kRawText)) {
      if (tag == GUMBO_TAG_XMP) {
        close_paragraph();
        reconstruct();
      }
      leaf();
      after_ = After::raw_text;
      return;
    }
    reconstruct();
    push(t, false);
  }

  void html_end(const Tag& t) {
    const GumboTag tag = t.tag;
    switch (tag) {
      case GUMBO_TAG_BODY: case GUMBO_TAG_HTML: case GUMBO_TAG_HEAD:
        return;
      case GUMBO_TAG_P:
        if (auto at = tag_in_scope(GUMBO_TAG_P, ScopeKind::button)) {
          pop_through(*at);
        } else {
          leaf();  // an empty paragraph is made
        }
        return;
      case GUMBO_TAG_LI:
        if (auto at = tag_in_scope(GUMBO_TAG_LI, ScopeKind::list_item)) pop_through(*at);
        return;
      case GUMBO_TAG_BR:
        reconstruct();
        leaf();
        return;
      case GUMBO_TAG_FORM:
        // Elements whose end tags may be left out close first; then the form
        // alone leaves the stack. In a template it does so only when it is
        // the current element by then.
        if (!in_template()) form_open_ = false;
        if (auto at = tag_in_scope(GUMBO_TAG_FORM, ScopeKind::normal)) {
          while (stack_.size() > *at + 1 && !top().foreign && one_of(top().tag, kImpliedEnds)) pop();
          if (stack_.size() == *at + 1 || !in_template()) take_out(*at);
        }
        return;
      case GUMBO_TAG_TEMPLATE:
        for (std::size_t i = contexts_.size(); i > 0; --i) {
          if (stack_[contexts_[i - 1]].tag == GUMBO_TAG_TEMPLATE) {
            pop_through(contexts_[i - 1]);
            clear_to_marker();
            return;
          }
        }
        return;
      case GUMBO_TAG_TABLE: case GUMBO_TAG_TBODY: case GUMBO_TAG_THEAD: case GUMBO_TAG_TFOOT: case GUMBO_TAG_TR:
      case GUMBO_TAG_TD: case GUMBO_TAG_TH: case GUMBO_TAG_CAPTION:
        if (auto at = table_part([tag](GumboTag x) { return x == tag; })) close_through(*at);
        return;
      case GUMBO_TAG_COLGROUP:
        if (!stack_.empty() && is_html(top(), GUMBO_TAG_COLGROUP)) pop();
        return;
      default:
        break;
    }
    if (one_of(tag, kHeadings)) {
      const auto at = in_scope([](const Open& node) { return !node.foreign && one_of(node.tag, kHeadings); },
                               ScopeKind::normal);
      if (at) pop_through(*at);
      return;
    }
    if (tag == GUMBO_TAG_APPLET || tag == GUMBO_TAG_MARQUEE || tag == GUMBO_TAG_OBJECT) {
      // The parser looks for these as far as the nearest table, past other
      // marked elements.
      if (auto at = tag_in_scope(tag, ScopeKind::table)) {
        pop_through(*at);
        clear_to_marker();
      }
      return;
    }
    if (one_of(tag, kBlockEnds)) {
      if (auto at = tag_in_scope(tag, ScopeKind::normal)) pop_through(*at);
      return;
    }
    if (one_of(tag, kFormatting)) {
      adopt(t);
      return;
    }
    any_other_end(t);
  }

  After after_ = After::markup;
};

}  // namespace

HtmlShape html_shape(std::string_view html, const HtmlLimits& limits) {
  ShapeModel model(limits);
  // "</>" makes no token: the next one's text starts at it.
  bool after_empty_end_tag = false;
  std::size_t at = 0;
  while (at < html.size() && !model.over()) {
    const bool follows_empty_end_tag = std::exchange(after_empty_end_tag, false);
    if (html[at] != '<') {
      const std::size_t next = std::min(html.find('<', at), html.size());
      bool blank = true;
      for (std::size_t i = at; i < next && blank; ++i) blank = is_html_space(html[i]);
      model.text(blank, held_bytes(html.substr(at, next - at)));
      at = next;
      continue;
    }
    const char next = at + 1 < html.size() ? html[at + 1] : '\0';
    if (next == '!') {
      const std::size_t start = at;
      if (html.substr(at, 4) == "<!--") {
        // "-->" or "--!>" ends a comment; "<!-->" is a whole one.
        std::size_t end = at + 2;
        for (;;) {
          end = html.find("--", end);
          if (end == std::string_view::npos) {
            end = html.size();
            break;
          }
          if (html.substr(end, 3) == "-->") {
            end += 3;
            break;
          }
          if (html.substr(end, 4) == "--!>") {
            end += 4;
            break;
          }
          ++end;
        }
        at = end;
      } else if (html.substr(at, 9) == "<![CDATA[" && model.cdata_allowed()) {
        at = skip_past(html, at + 9, "]]>");
        model.cdata(held_bytes(html.substr(start, at - start)));
        continue;
      } else {
        at = skip_past(html, at + 2, ">");
      }
      model.comment(held_bytes(html.substr(start, at - start)));
      continue;
    }
    if (next == '?') {
      const std::size_t start = at;
      at = skip_past(html, at + 2, ">");
      model.comment(held_bytes(html.substr(start, at - start)));
      continue;
    }
    if (next == '/') {
      const char first = at + 2 < html.size() ? html[at + 2] : '\0';
      if (is_ascii_alpha(first)) {
        at += 2;
        model.end(read_tag(html, at, true, follows_empty_end_tag));
      } else if (first == '>') {
        at += 3;
        after_empty_end_tag = true;
      } else if (at + 2 >= html.size()) {
        model.text(false, 2);
        at = html.size();
      } else {
        const std::size_t start = at;
        at = skip_past(html, at + 2, ">");
        model.comment(held_bytes(html.substr(start, at - start)));
      }
      continue;
    }
    if (!is_ascii_alpha(next)) {
      model.text(false, 1);
      at += 1;
      continue;
    }
    at += 1;
    const Tag t = read_tag(html, at, false, follows_empty_end_tag);
    model.start(t);
    if (model.after() == ShapeModel::After::plain_text) {
      if (at < html.size()) model.text(false, held_bytes(html.substr(at)));
      break;
    }
    if (model.after() == ShapeModel::After::raw_text) {
      const std::size_t end = t.tag == GUMBO_TAG_SCRIPT ? script_text_end(html, at) : raw_text_end(html, at, t.tag);
      if (end > at) model.text(false, held_bytes(html.substr(at, end - at)));
      at = end;
      if (at < html.size()) {
        at += 2;
        model.raw_text_end_tag(read_tag(html, at, true, false));
      }
    }
  }
  return model.shape();
}

}  // namespace util
