// Settings the server frame reads once at loading: the journal's memory
// bound, the session cookie, the admitted origins and the first-run options.
// The accounts read their first-run part from it.
#pragma once

#include <cstdint>
#include <string>

#include "util/settings.hpp"
#include "web/session.hpp"

namespace core {

struct FrameSettings {
  std::int64_t event_history_memory_limit = 500;
  web::CookieSettings cookie;
  util::EnvList cors_origins;
  std::string socketio_async_mode = "threading";
  std::int64_t password_setup_ttl_hours = 24;
  bool secure_first_run = false;
  std::string bootstrap_admin_password;
};

}  // namespace core
