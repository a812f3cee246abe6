#pragma once
// What the window asks of the session loop of one connection, over its unbounded command
// channel. The variant order is part of the vocabulary.

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "records/remote_input.h"

namespace qm {

struct SessionCommand {
    struct SetAudioAllowed {
        bool allowed = false;
    };
    struct RequestAudio {
        bool on = false;
    };
    struct ControlPermissionChanged {};
    struct RequestControl {};
    struct PasteFiles {
        std::vector<std::filesystem::path> paths;
    };
    struct DropFiles {
        std::vector<std::filesystem::path> paths;
        std::uint16_t x = 0;  // 0..65535 across the remote screen
        std::uint16_t y = 0;
    };
    struct SetSyncFolder {
        std::filesystem::path path;
        bool enabled = false;
    };
    struct SetClipboardSharing {
        bool enabled = false;
    };
    struct SendClipboardText {
        std::string text;
    };
    struct SendFile {
        std::filesystem::path path;
    };
    struct CancelOutgoing {};
    struct CancelIncoming {
        std::string transfer;
    };
    struct Input {
        RemoteInput input;
    };
    struct SetRecordingFps {
        std::uint8_t fps = 0;  // 0: not recording
    };
    struct AskSourceRecording {};
    struct StopSourceRecording {};
    struct AnswerSourceRecording {
        bool accept = false;
    };
    struct Close {};
    struct DisconnectViewer {};

    using Value = std::variant<SetAudioAllowed, RequestAudio, ControlPermissionChanged,
                               RequestControl, PasteFiles, DropFiles, SetSyncFolder,
                               SetClipboardSharing, SendClipboardText, SendFile, CancelOutgoing,
                               CancelIncoming, Input, SetRecordingFps, AskSourceRecording,
                               StopSourceRecording, AnswerSourceRecording, Close, DisconnectViewer>;

    Value value;

    template <class V>
    bool is() const {
        return std::holds_alternative<V>(value);
    }
    template <class V>
    const V* get_if() const {
        return std::get_if<V>(&value);
    }
};

static_assert(std::variant_size_v<SessionCommand::Value> == 19);

}  // namespace qm
