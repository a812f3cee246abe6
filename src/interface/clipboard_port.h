#pragma once
// The system clipboard as the window's frame loop uses it: text and file lists written for the
// other PC's copies, text read for this PC's copies, and the change counter that tells a new copy
// from the program's own last write. The program's port sits on the X11 clipboard; tests use a
// fake, and a window without a display gets the port that reports no clipboard.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

struct ClipboardTextSample {
    std::uint32_t sequence = 0;
    std::optional<std::string> text;  // absent when the clipboard holds no usable text
};

class ClipboardPort {
public:
    virtual ~ClipboardPort() = default;
    // False when there is no clipboard at all; the other calls then fail or give nothing.
    virtual bool available() const = 0;
    // The change counter of the clipboard (0 when unknown).
    virtual std::uint32_t sequence() const = 0;
    // The counter value that followed the program's own last write; 0 before any.
    virtual std::uint32_t own_sequence() const = 0;
    virtual bool write_text(std::string_view utf8) = 0;
    virtual bool write_files(const std::vector<std::filesystem::path>& paths) = 0;
    // None when the clipboard could not be read (tried again on a later frame).
    virtual std::optional<ClipboardTextSample> read_text() = 0;
};

// No clipboard: nothing is read, every write fails.
class NoClipboard final : public ClipboardPort {
public:
    bool available() const override { return false; }
    std::uint32_t sequence() const override { return 0; }
    std::uint32_t own_sequence() const override { return 0; }
    bool write_text(std::string_view) override { return false; }
    bool write_files(const std::vector<std::filesystem::path>&) override { return false; }
    std::optional<ClipboardTextSample> read_text() override { return std::nullopt; }
};

// The program's clipboard on X11 (the process's one CLIPBOARD owner), or NoClipboard when there
// is no display.
std::unique_ptr<ClipboardPort> make_system_clipboard();

}  // namespace qm
