#include "main/default_connect.h"

#include "connection/connect_loop.h"

namespace qm {

ConnectServer default_connect_server() { return connect_server; }

}  // namespace qm
