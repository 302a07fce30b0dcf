// What the rest of the server reads of the meet flow: phase and lift labels,
// the group order, open attempts, the next group and lift, and the
// competition-flow payload sent to every client.
#pragma once

namespace flow {}  // namespace flow
