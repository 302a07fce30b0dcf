// Socket.IO events that change the competition. Every handler is registered
// through on_socket_event, which makes its call one change committed the way
// a mutating request is: STATE_IO_LOCK held for the handler, its save written
// after it with the lock given up, its pushes and its acknowledgement sent
// only once the change is on disk.
#pragma once

#include <string>

#include "web/socketio.hpp"

namespace core {

// Registers `handler` for `event` on `socketio`. The handler runs inside a
// StateCommitScope; the `ack` it is given is held until the commit. When
// the write fails, the change is undone, nothing is pushed or acknowledged,
// and the failure goes to the Socket.IO server's handler-failure report.
void on_socket_event(web::SocketIo& socketio, const std::string& event, web::SocketIo::EventHandler handler);

}  // namespace core
