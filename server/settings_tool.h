#pragma once
// The helper mode that points a program's settings file at a server (used by the local run):
// sets text members of the file's top-level object and keeps everything else as it was.

#include "core/error.h"
#include "server/server_options.h"

namespace qm::server {

// Reads update.file when it exists (it must hold one JSON object), sets every named member to
// its text (added at the end when missing), and writes the object back in the pretty layout
// through a temporary file and a rename; the folder is created when missing.
Result<void> update_settings_file(const SettingsUpdate& update);

}  // namespace qm::server
