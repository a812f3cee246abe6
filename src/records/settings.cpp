#include "records/settings.h"

#include <algorithm>

namespace qm {

std::string default_server_name() {
    return std::string(builtin_main_server);
}

std::string default_public_relay() {
    return std::string(builtin_main_server) + ":44330";
}

std::size_t settings_field_index(std::string_view key) {
    auto it = std::find(settings_keys.begin(), settings_keys.end(), key);
    return static_cast<std::size_t>(it - settings_keys.begin());
}

Settings default_settings() {
    Settings s;
    s.germany_health = "";
    s.russia_health = std::string(builtin_main_server) + ":44331";
    s.remote_name = "Второй компьютер";
    s.incoming_folder = "Quillmarch Incoming";
    s.allow_control = true;
    s.share_clipboard = true;
    s.public_relay = default_public_relay();
    s.server_name = default_server_name();
    return s;
}

Result<Settings> parse_settings(ByteView bytes, const KeyProtector& protector) {
    KeyProtectorScope scope(protector);
    return json::parse<Settings>(bytes);
}

Result<Bytes> serialize_settings(const Settings& settings, const KeyProtector& protector) {
    KeyProtectorScope scope(protector);
    Bytes out;
    out.reserve(128);
    if (auto written = json::append(settings, out, json::Layout::pretty); !written)
        return fail(written.error());
    return out;
}

}  // namespace qm
