#pragma once
// The helper mode that points a program's settings file at a server (used by the local run):
// sets text members of the file's top-level object, gives every member the file lacks the value a
// first start of the program writes, and keeps everything else as it was.

#include "core/error.h"
#include "server/server_options.h"

namespace qm::server {

// Reads update.file when it exists (it must hold one JSON object), adds each settings member it
// lacks with the program's start value, sets every named member to its text (added at the end
// when it is no settings member), and writes the object back in the pretty layout
// through a temporary file and a rename; the folder is created when missing.
Result<void> update_settings_file(const SettingsUpdate& update);

}  // namespace qm::server
