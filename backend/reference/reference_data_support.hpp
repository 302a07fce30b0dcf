// Pieces of the reference database shared by its own files (not public).
#pragma once

#include <memory>

namespace SQLite {
class Database;
}

namespace reference {

// Every connection waits this long for a locked database.
inline constexpr int kReferenceBusyTimeoutMs = 5000;

// A connection of its own to the prepared database (ensure_reference_db
// first); the caller closes it at the end of its operation.
std::unique_ptr<SQLite::Database> open_reference_db();

}  // namespace reference
