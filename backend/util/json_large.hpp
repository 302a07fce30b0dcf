#pragma once
// The JSON reader for large documents (state files): one header of its own,
// so that the common JSON header stays as it is for the many files using it.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace util {

// parse_json_text for a large document whose top level is an object: the
// large arrays among its members are read on up to `threads` threads.
// Accepts and refuses exactly what parse_json_text does, with the same value.
nlohmann::ordered_json parse_json_object_text(std::string_view text, unsigned threads);

}  // namespace util
