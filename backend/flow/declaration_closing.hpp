// Closing declaration windows in two halves, for changes that push only after
// their save: the close in memory, then its announcements. Private to the
// flow. Callers hold STATE_IO_LOCK.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flow {

struct ClosedDeclarationWindow {
  std::string competitor_id;
  std::string lift_type;
  int attempt = 0;
  std::string window_id;
};

// Drops the window's AUTOLOAD entry and a matching latest countdown and wakes
// the automation; nullopt (and nothing changed) when no window was open.
std::optional<ClosedDeclarationWindow> _close_declaration_window_without_broadcast(std::string_view competitor_id,
                                                                                  std::string_view lift_type,
                                                                                  int attempt);
// "declaration_countdown_stop", "declaration_cleared", the window list
// ("cleared") and "declaration_closed" to the lifter's declaration devices.
void announce_closed_declaration_window(const ClosedDeclarationWindow& window);

// The defaults entered for a round's missing declarations, and the windows
// they closed.
struct EnteredDeclarationDefaults {
  int lifters = 0;
  std::vector<ClosedDeclarationWindow> closed_windows;
};

// Gives every pending declaration of the round its default next weight
// (+2.5 kg after a good attempt, else the same) and closes its window, as a
// window that runs out is closed. In memory only: the caller saves, then
// announces.
EnteredDeclarationDefaults _materialize_pending_declaration_defaults(std::string_view group_id,
                                                                     std::string_view lift_type, int attempt);
// After the save that holds them: each closed window's announcements, then
// one competitor update when a weight was entered.
void announce_entered_declaration_defaults(const EnteredDeclarationDefaults& defaults);

}  // namespace flow
