#pragma once
// Start-up failures are shown in a message box without an owner window. The box sits behind a
// small interface so that the entry can be tested without a person pressing a key.

#include <string_view>

namespace qm {

enum class MessageBoxIcon { Error, Warning, Information };

class MessageBoxPort {
public:
    virtual ~MessageBoxPort() = default;
    // Shows the text under the caption and returns once the user has closed the box.
    virtual void show(std::string_view caption, std::string_view text, MessageBoxIcon icon) = 0;
};

// The system's message box: SDL's simple message box on the desktop (UTF-8, blocks until it is
// answered); when there is no display, or the box cannot be shown, the caption and the text go
// to standard error instead, so the message is never lost.
MessageBoxPort& system_message_box();

// Writes "caption: text" and a newline to standard error; the fallback of the system box.
void write_message_to_stderr(std::string_view caption, std::string_view text);

}  // namespace qm
