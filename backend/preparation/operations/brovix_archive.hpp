// The safe reader of the competition XML files of the older competition
// program Brovix: a finished competition becomes a read-only archive
// document (a workspace document marked "archive") with the source's own
// results, attempts and lights kept beside it.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace preparation::operations {

inline constexpr std::size_t MAX_XML_BYTES = 8388608;
inline constexpr const char* kArchiveTooLarge = "XML-tiedosto puuttuu tai ylittää 8 Mt:n kokorajan.";
inline constexpr std::size_t MAX_XML_ELEMENTS = 100000;
inline constexpr std::size_t MAX_ARCHIVE_COMPETITORS = 5000;

// The archive document of the uploaded bytes, with `warnings` (distinct,
// sorted). A refusal throws InvalidOperation with the Finnish text.
nlohmann::ordered_json parse_brovix(std::string_view content);

}  // namespace preparation::operations
