#pragma once
// The connect body the application hands to its connection threads. Kept apart from the
// application object, whose window headers do not mix with the session loop's.

#include "connection/connection_thread.h"

namespace qm {

// The body every connection of the application runs: the session loop once per endpoint of the
// configuration, in order, until one attempt holds.
ConnectServer default_connect_server();

}  // namespace qm
