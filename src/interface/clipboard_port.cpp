#include "interface/clipboard_port.h"

#include "platform/x11_clipboard.h"

namespace qm {
namespace {

class X11ClipboardPort final : public ClipboardPort {
public:
    explicit X11ClipboardPort(X11Clipboard& clipboard) : clipboard_(clipboard) {}
    bool available() const override { return true; }
    std::uint32_t sequence() const override { return clipboard_.sequence(); }
    std::uint32_t own_sequence() const override { return clipboard_.own_sequence(); }
    bool write_text(std::string_view utf8) override { return clipboard_.set_text(utf8).has_value(); }
    bool write_files(const std::vector<std::filesystem::path>& paths) override {
        return clipboard_.set_files(paths).has_value();
    }
    std::optional<ClipboardTextSample> read_text() override {
        auto read = clipboard_.read_text();
        if (!read) return std::nullopt;
        return ClipboardTextSample{read->sequence, std::move(read->text)};
    }

private:
    X11Clipboard& clipboard_;
};

}  // namespace

std::unique_ptr<ClipboardPort> make_system_clipboard() {
    if (X11Clipboard* clipboard = process_clipboard()) return std::make_unique<X11ClipboardPort>(*clipboard);
    return std::make_unique<NoClipboard>();
}

}  // namespace qm
