#pragma once
// The user's settings record, kept as "settings.json": this PC's identity and protected access
// key, the host options, the appearance, the folders for received files and the server routes.
// The member defaults are the values used for keys that an existing file lacks; a start without
// any readable file begins from default_settings() instead.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"
#include "records/builtin_servers.h"
#include "records/json_binding.h"
#include "records/stored_key.h"

namespace qm {

// The TLS server name for a file without `server_name`: the main server's address.
std::string default_server_name();
// The relay endpoint for a file without `public_relay`: the main server on port 44330.
std::string default_public_relay();

struct Settings {
    std::string germany_health;
    std::string russia_health;
    std::string remote_name;
    std::string incoming_folder;
    std::string sync_folder;
    std::string access_id;
    std::string device_id;
    StoredKey access_key;
    bool access_enabled = false;
    bool allow_control = false;
    bool allow_audio = false;
    bool dark_mode = false;
    bool share_clipboard = true;
    bool turbo_requested = false;
    std::string vpn_relay;
    std::string public_relay = default_public_relay();
    std::string public_bridge;
    std::string relay_certificate;
    std::string server_name = default_server_name();

    bool operator==(const Settings&) const = default;
};

// The keys of the file in their order (also the order of the members above).
inline constexpr std::array<std::string_view, 19> settings_keys = {
    "germany_health", "russia_health", "remote_name",       "incoming_folder", "sync_folder",
    "access_id",      "device_id",     "access_key",        "access_enabled",  "allow_control",
    "allow_audio",    "dark_mode",     "share_clipboard",   "turbo_requested", "vpn_relay",
    "public_relay",   "public_bridge", "relay_certificate", "server_name",
};

// The field a key names: its position in settings_keys, or settings_unknown_field for any other
// text (whose value a reader skips).
inline constexpr std::size_t settings_unknown_field = settings_keys.size();
std::size_t settings_field_index(std::string_view key);

constexpr auto json_layout(const Settings*) {
    using namespace json;
    constexpr const auto& k = settings_keys;
    // The first four keys are required; every other one falls back to the member's default.
    return record(
        "struct Settings", field(k[0], &Settings::germany_health),
        field(k[1], &Settings::russia_health), field(k[2], &Settings::remote_name),
        field(k[3], &Settings::incoming_folder), field(k[4], &Settings::sync_folder, defaulted),
        field(k[5], &Settings::access_id, defaulted), field(k[6], &Settings::device_id, defaulted),
        field(k[7], &Settings::access_key, defaulted),
        field(k[8], &Settings::access_enabled, defaulted),
        field(k[9], &Settings::allow_control, defaulted),
        field(k[10], &Settings::allow_audio, defaulted),
        field(k[11], &Settings::dark_mode, defaulted),
        field(k[12], &Settings::share_clipboard, defaulted),
        field(k[13], &Settings::turbo_requested, defaulted),
        field(k[14], &Settings::vpn_relay, defaulted),
        field(k[15], &Settings::public_relay, defaulted),
        field(k[16], &Settings::public_bridge, defaulted),
        field(k[17], &Settings::relay_certificate, defaulted),
        field(k[18], &Settings::server_name, defaulted));
}

// The settings a start without any readable file begins from: the main server's routes (health
// target on port 44331), "Второй компьютер", "Quillmarch Incoming", control and clipboard on.
Settings default_settings();

// Parses a whole settings file; stored keys are opened with `protector` while reading, so a key
// sealed for another user or machine fails the whole file. Errors carry the reader's text.
Result<Settings> parse_settings(ByteView bytes, const KeyProtector& protector);

// The file bytes of `settings` (indented, keys in table order, no final line feed), keys sealed
// with `protector`; a sealing failure is returned and no bytes are produced.
Result<Bytes> serialize_settings(const Settings& settings, const KeyProtector& protector);

}  // namespace qm
