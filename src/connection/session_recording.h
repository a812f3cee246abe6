#pragma once
// Recording of the host's own screen at the viewer's request, in a running session, and the
// frame rates the viewer reports for its own recording and playback.
//
// Viewer: asks ("QMSOURCERECASK1" with a fresh 16-byte id), may ask to stop, follows the host's
// answers, and when the host offers the finished file ("QMSOURCERECFILE1") fetches it over the
// direct local route in a blocking job. Host: the owner answers the request (input waits
// meanwhile); an accepted one records this screen on a thread of its own, checked every 180 ms
// for its end; the finished file is offered over the direct route, or stays here when there is
// none. A new viewer stops a running recording without waiting for its writer; the end of the
// session waits for it, so the file is complete when the connection ends.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "connection/session_feature.h"
#include "core/error.h"
#include "core/secret.h"
#include "direct_recording/direct_recording.h"
#include "recording/recorder.h"
#include "recording/timer_period_guard.h"
#include "runtime/channel.h"
#include "runtime/interval.h"

namespace qm {

using RecordingId = std::array<std::uint8_t, 16>;

inline constexpr auto kSourceRecordingCheck = std::chrono::milliseconds(180);
inline constexpr std::size_t kHandoverQueue = 2;
// The folder of recordings inside the incoming folder, on both sides.
inline constexpr std::string_view kRecordingsFolderName = "Записи экрана";

inline constexpr std::string_view kRecAwaitingConsentText = "Ожидаем разрешения на запись";
inline constexpr std::string_view kRecStoppingRemoteText = "Останавливаем запись на удалённом ПК…";
inline constexpr std::string_view kRecRemoteRunningText = "Идёт запись на исходном ПК · 30 FPS";
inline constexpr std::string_view kRecFetchingText = "Получаем запись по прямому соединению…";
inline constexpr std::string_view kRecThisScreenText = "Идёт запись этого экрана";
inline constexpr std::string_view kRecRefusedText = "Владелец удалённого ПК отклонил запись";
inline constexpr std::string_view kRecRequestCancelledText = "Запрос на запись отменён";
inline constexpr std::string_view kRecPreparingHandoverText =
    "Запись завершена. Готовим прямую передачу.";
inline constexpr std::string_view kRecKeptHereText = "Запись сохранена на исходном ПК";

// Host: the running recording of this screen for the peer, with the request it answers.
struct SourceRecording {
    RecordingId id{};
    RecordingHandle handle;
};

// The recording's result once its thread delivered one ("Запись прервалась" when the thread
// ended without one); nothing while it runs or when none runs. Never waits.
std::optional<Result<RecordingOutcome>> poll_source_recording(std::optional<SourceRecording>& r);

// Sets the recording's stop flag and leaves the wait for its writer to a blocking job, so the
// caller goes on at once; the writer finishes the file in the background.
void stop_recording_without_waiting(RecordingHandle handle, const asio::any_io_executor& ex);

// What the route job gives the loop: the finished file, the request and the secret it was
// offered under, and the route (a listener and the Offer) or why there is none.
struct HandoverResult {
    std::filesystem::path path;
    RecordingId id{};
    Key32 secret;
    Result<DirectRoute> route;
};

class SourceRecordingFeature final : public SessionFeature {
public:
    explicit SourceRecordingFeature(SessionContext& s);
    // Waits for a running recording to finish its file.
    ~SourceRecordingFeature() override;

    asio::awaitable<Step> start(SessionContext& s) override;
    std::size_t source_count() const override { return kSourceCount; }
    bool poll(SessionContext& s, std::size_t i, SessionClock::time_point now) override;
    asio::awaitable<Step> handle(SessionContext& s, std::size_t i) override;
    std::optional<SessionClock::time_point> deadline(const SessionContext& s) const override;
    asio::awaitable<Claimed> on_control(SessionContext& s, ByteView m) override;
    asio::awaitable<Claimed> on_command(SessionContext& s, SessionCommand& c) override;
    asio::awaitable<void> on_new_pairing(SessionContext& s,
                                         const ReaderMessage::PeerReady& ready) override;

    // The frame rates the viewer last reported, and whether the fine timer resolution is held.
    std::uint8_t record_fps() const { return record_fps_; }
    std::uint8_t play_fps() const { return play_fps_; }
    bool timer_held() const { return timer_guard_.has_value(); }

private:
    enum : std::size_t { kCheckSource, kHandoverSource, kSourceCount };

    std::filesystem::path recordings_folder(const SessionContext& s) const;
    void set_consent(SessionContext& s, bool open);
    asio::awaitable<Step> send_error(SessionContext& s, std::string_view text);
    asio::awaitable<Step> check_recording(SessionContext& s);
    asio::awaitable<Step> handover(SessionContext& s, HandoverResult result);
    asio::awaitable<Step> answer(SessionContext& s, bool accept);
    void take_fps(std::uint8_t record, std::uint8_t play);

    asio::awaitable<Claimed> viewer_control(SessionContext& s, ByteView m);
    asio::awaitable<Claimed> host_control(SessionContext& s, ByteView m);

    // Both sides: a request asked (viewer) or waiting for the owner (host), and its id.
    bool pending_ = false;
    RecordingId id_{};

    // Host.
    std::optional<SourceRecording> recording_;
    Interval check_;
    Sender<HandoverResult> handover_tx_;
    Receiver<HandoverResult> handover_rx_;
    std::optional<HandoverResult> handover_item_;
    std::uint8_t record_fps_ = 0;
    std::uint8_t play_fps_ = 30;
    std::optional<TimerPeriodGuard> timer_guard_;
};

}  // namespace qm
