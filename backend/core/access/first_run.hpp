// First-run set-up: the bootstrap administrator password shown once to the
// browser on the server's own machine, the official accounts a meet needs,
// and their creation with generated passwords.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "web/app.hpp"

namespace core {

struct FirstRunAccountTemplate {
  const char* username;
  const char* role;
  const char* display_name;
  int minimum;
};
// The eleven recommended accounts, in order.
const std::vector<FirstRunAccountTemplate>& FIRST_RUN_ACCOUNT_TEMPLATES();

inline constexpr std::string_view kGeneratedPasswordAlphabet =
    "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789!@#$%";

// Role -> number of active accounts (callers hold STATE_IO_LOCK or not; it is taken).
nlohmann::ordered_json first_run_role_counts();
nlohmann::ordered_json first_run_setup_payload();
// Characters drawn uniformly from the alphabet until the password holds a
// lower-case and an upper-case letter, a digit and a sign. Never below 16.
std::string generated_first_run_password(std::size_t length = 18);
// The preferred name normalised; when taken, the first free name with 2, 3, ... appended.
std::string available_setup_username(std::string_view preferred);

// In secure first-run mode: the administrator still has the temporary
// password (it logs in, or its change is still required). The set-up route
// shows it and every start prints it while this holds. The password is
// checked on the password checks' pool, as a preferred check; throws
// PasswordChecksBusy when it has no place.
bool first_run_password_in_use();

web::Response first_run_credentials(web::Request& request);
web::Response first_run_setup_status(web::Request& request);
web::Response create_first_run_accounts(web::Request& request);

// GET "/api/setup/first-run/credentials" (own machine only), GET
// "/api/setup/first-run" and POST "/api/setup/first-run/accounts" (admin only).
void register_first_run_routes(web::App& app);

}  // namespace core
