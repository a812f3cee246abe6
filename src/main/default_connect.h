#pragma once
// The connect body the application hands to its connection threads. Kept apart from the
// application object, whose window headers do not mix with the session loop's.

#include "connection/connection_thread.h"

namespace qm {

// The body every connection of the application runs: the connect loop (endpoint walk, repeat of
// a number still registered, resumption of unfinished transfers).
ConnectServer default_connect_server();

}  // namespace qm
