#pragma once
// Where this program looks for updates and which manifests it trusts. A program has the build's
// own settings; an entry may name others once, before any window or update job starts (a test
// build of the program points them at a service of the test's own).

#include "updater/update_service.h"
#include "updater/update_threads.h"

namespace qm {

// The update service and signing key of this process.
const UpdateServiceSettings& program_update_service();
// Replaces them for the rest of the process; call before run_client.
void set_program_update_service(UpdateServiceSettings service);

// The check and install jobs' settings with this process's service and key.
UpdateSettings program_update_settings();

}  // namespace qm
