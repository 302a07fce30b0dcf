// The national-record statuses the competitor view, the warm-up queue and the
// results show: the refereeing subsystem's record attempts, installed in the
// core at start-up.
#pragma once

namespace app {

void install_record_status_source();

}  // namespace app
