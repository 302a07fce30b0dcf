// The users' words for the answers the web frame gives itself: a body that is
// not JSON, a request that could not be checked, a bound that is full, a body
// past its route's limit. The loading hands them to the app (web::App::set_texts).
#pragma once

#include <cstddef>
#include <string>

#include "web/http.hpp"

namespace core {

web::FrameworkTexts framework_texts();

// A size as the users read it: "64 kt", "9 Mt", "6,5 Mt".
std::string size_text(std::size_t bytes);

}  // namespace core
