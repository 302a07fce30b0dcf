// The first administrator's credentials file for `rakto --first-run-credentials`
// (scripts/serve): the file itself belongs to the launcher; the server's
// console shows it in its own words.
#pragma once

#include <string>
#include <string_view>

#include "launcher/first_run_credentials.hpp"

namespace app {

using launcher::ensure_first_run_credentials;
using launcher::FIRST_RUN_CREDENTIALS_FILENAME;
using launcher::first_run_credentials_path;
using launcher::FirstRunCredentials;
using launcher::new_first_run_password;

// What the console shows while the temporary password is unchanged: whether
// this start made it, the user name, the password, what to do with it, where
// the file is and the address to open.
std::string first_run_credential_text(const FirstRunCredentials& credentials, std::string_view start_address);

}  // namespace app
