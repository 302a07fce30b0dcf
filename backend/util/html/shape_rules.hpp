// The classes of tags the tree rules share (shape.cpp, shape_body.cpp,
// shape_table.cpp).
#pragma once

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "util/html/shape.hpp"

namespace util::html_detail {

using T = Tag;

inline bool one_of(Tag tag, std::initializer_list<Tag> tags) { return std::find(tags.begin(), tags.end(), tag) != tags.end(); }

inline bool is_formatting(Tag tag) {
  return one_of(tag, {T::a, T::b, T::big, T::code, T::em, T::font, T::i, T::nobr, T::s, T::small, T::strike,
                      T::strong, T::tt, T::u});
}

// The start tags that body, template and after-head content hand to the
// in-head rules.
inline bool in_head_content(Tag tag) {
  return one_of(tag, {T::base, T::basefont, T::bgsound, T::link, T::meta, T::noframes, T::script, T::style,
                      T::template_, T::title});
}

inline bool mathml_text_point(Tag tag, Ns ns) { return ns == Ns::math && one_of(tag, {T::mi, T::mo, T::mn, T::ms, T::mtext}); }
inline bool svg_html_point(Tag tag, Ns ns) { return ns == Ns::svg && one_of(tag, {T::foreignobject, T::desc, T::title}); }

// The value of the token's attribute of that name, as the page writes it
// (references left as they are: the values compared here hold none).
inline std::string_view attribute_value(const Token& token, std::string_view page, std::string_view lower_name) {
  for (const Attribute& attribute : token.attributes) {
    if (names_lower(page.substr(attribute.name_begin, attribute.name_end - attribute.name_begin), lower_name)) {
      return page.substr(attribute.value_begin, attribute.value_end - attribute.value_begin);
    }
  }
  return {};
}

}  // namespace util::html_detail
