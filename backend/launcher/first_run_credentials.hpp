// The first administrator of a new installation: "ensikaynnistys-admin.json"
// beside the data folder holds the user name "admin", a temporary password
// and when it was made. The first start creates it (exclusively, owner-only)
// and shows the password once; every start runs the server in secure
// first-run mode with that password, so it logs in until the administrator
// changes it. The password never goes into a command line or a log; the
// launcher hands it to its own services only (RAKTO_BOOTSTRAP_ADMIN_PASSWORD).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace launcher {

inline constexpr std::string_view FIRST_RUN_CREDENTIALS_FILENAME = "ensikaynnistys-admin.json";

struct FirstRunCredentials {
  std::filesystem::path file;
  std::string username;
  std::string password;
  std::string created_at;
  bool created = false;  // this start made the file
};

// The credentials file of a data folder: beside it, in its parent folder.
std::filesystem::path first_run_credentials_path(const std::filesystem::path& data_dir);

// A new temporary password: 24 random bytes in URL-safe Base64 without
// padding (32 characters).
std::string new_first_run_password();

// Reads the file, or creates it when missing: {"username": "admin",
// "password", "created_at": local time with its UTC offset}, indented by two
// blanks with a trailing newline, mode 0600, made whole under a temporary
// name and linked into place so that it is either absent or complete; when
// another start created it meanwhile, that file is read. Throws
// util::StartupError for a file that is not an object with a user name and a
// password of at least 16 characters, or one that cannot be written.
FirstRunCredentials ensure_first_run_credentials(const std::filesystem::path& file);

}  // namespace launcher
