#include "platform/message_box.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <SDL.h>

namespace qm {
namespace {

bool has_display() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0') return true;
    }
    return false;
}

Uint32 sdl_flags(MessageBoxIcon icon) {
    switch (icon) {
        case MessageBoxIcon::Error: return SDL_MESSAGEBOX_ERROR;
        case MessageBoxIcon::Warning: return SDL_MESSAGEBOX_WARNING;
        case MessageBoxIcon::Information: return SDL_MESSAGEBOX_INFORMATION;
    }
    return SDL_MESSAGEBOX_ERROR;
}

class SdlMessageBox final : public MessageBoxPort {
public:
    void show(std::string_view caption, std::string_view text, MessageBoxIcon icon) override {
        if (has_display()) {
            // SDL wants NUL-terminated strings; the views may point into larger buffers.
            const std::string caption_z(caption);
            const std::string text_z(text);
            // The box may be shown before SDL_Init: SDL opens its own display connection.
            if (SDL_ShowSimpleMessageBox(sdl_flags(icon), caption_z.c_str(), text_z.c_str(),
                                         nullptr) == 0) {
                return;
            }
        }
        write_message_to_stderr(caption, text);
    }
};

}  // namespace

void write_message_to_stderr(std::string_view caption, std::string_view text) {
    std::string line;
    line.reserve(caption.size() + text.size() + 3);
    line.append(caption).append(": ").append(text).push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

MessageBoxPort& system_message_box() {
    static SdlMessageBox box;
    return box;
}

}  // namespace qm
