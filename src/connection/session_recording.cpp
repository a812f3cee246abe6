#include "connection/session_recording.h"

#include <algorithm>
#include <utility>

#include "connection/control_frames.h"
#include "connection/control_tags.h"
#include "connection/session_datagrams.h"
#include "connection/session_io.h"
#include "connection/session_loop.h"
#include "records/session_records.h"
#include "runtime/task.h"

namespace qm {

using namespace control;

namespace {

bool is_reported_fps(std::uint8_t fps) {
    return fps == 0 || fps == 30 || fps == 60 || fps == 90 || fps == 120;
}

}  // namespace

std::optional<Result<RecordingOutcome>> poll_source_recording(std::optional<SourceRecording>& r) {
    if (!r) return std::nullopt;
    return r->handle.try_result();
}

void stop_recording_without_waiting(RecordingHandle handle, const asio::any_io_executor& ex) {
    handle.stop();
    // Without a pool the dropped handle lets the writer run on by itself; it finishes the file
    // all the same.
    (void)spawn_blocking(ex, [h = std::move(handle)]() mutable { (void)h.wait_result(); });
}

SourceRecordingFeature::SourceRecordingFeature(SessionContext&)
    : check_(kSourceRecordingCheck, MissedTicks::CatchUp, SessionClock::now()) {
    auto [tx, rx] = make_channel<HandoverResult>(kHandoverQueue);
    handover_tx_ = std::move(tx);
    handover_rx_ = std::move(rx);
}

SourceRecordingFeature::~SourceRecordingFeature() {
    if (recording_) {
        recording_->handle.stop();
        (void)recording_->handle.wait_result();
    }
    timer_guard_.reset();
}

asio::awaitable<Step> SourceRecordingFeature::start(SessionContext& s) {
    handover_rx_.set_wake(s.wake);
    co_return Step{};
}

std::filesystem::path SourceRecordingFeature::recordings_folder(const SessionContext& s) const {
    return s.config.incoming_folder / std::string(kRecordingsFolderName);
}

void SourceRecordingFeature::set_consent(SessionContext& s, bool open) {
    s.reader.consent_gate->with([open](bool& gate) { gate = open; });
}

asio::awaitable<Step> SourceRecordingFeature::send_error(SessionContext& s, std::string_view text) {
    const Bytes m = control_message(kSourceRecErr1, {as_bytes(text)});
    if (auto r = co_await send_sealed(s, m); !r) co_return end_error(r.error());
    co_return Step{};
}

bool SourceRecordingFeature::poll(SessionContext& s, std::size_t i, SessionClock::time_point now) {
    if (i == kCheckSource) return s.host_role && recording_ && check_.poll(now);
    auto item = handover_rx_.try_receive();
    if (!item) return false;
    handover_item_ = std::move(*item);
    return true;
}

std::optional<SessionClock::time_point> SourceRecordingFeature::deadline(
    const SessionContext& s) const {
    if (s.host_role && recording_) return check_.deadline();
    return std::nullopt;
}

asio::awaitable<Step> SourceRecordingFeature::handle(SessionContext& s, std::size_t i) {
    if (i == kCheckSource) co_return co_await check_recording(s);
    HandoverResult result = std::move(*handover_item_);
    handover_item_.reset();
    co_return co_await handover(s, std::move(result));
}

asio::awaitable<Step> SourceRecordingFeature::check_recording(SessionContext& s) {
    auto result = poll_source_recording(recording_);
    if (!result) co_return Step{};
    const RecordingId id = recording_->id;
    recording_.reset();
    if (!*result) {
        const std::string text = result->error().text;
        offer_event(s, recording_status(false, text, std::nullopt).value);
        if (s.host_session) co_return co_await send_error(s, text);
        co_return Step{};
    }
    std::filesystem::path path = (*result)->final_path;
    auto secret = s.secure->direct_path_secret();
    if (!s.host_session || !secret) {
        offer_event(s, recording_status(false, kRecKeptHereText, path).value);
        co_return Step{};
    }
    offer_event(s, recording_status(false, kRecPreparingHandoverText, std::nullopt).value);
    (void)spawn_blocking(
        s.connection.get_executor(), [path, id, secret = *secret, tx = handover_tx_]() {
            HandoverResult r{path, id, secret, offer_recording_direct_job(path, id)};
            // When the loop is gone the result, and its listener, are dropped.
            (void)tx.send_blocking(std::move(r));
        });
    co_return Step{};
}

asio::awaitable<Step> SourceRecordingFeature::handover(SessionContext& s, HandoverResult result) {
    const auto current = s.secure->direct_path_secret();
    if (!s.host_session || !current || !(*current == result.secret)) {
        // Another viewer (or none) by now: the file stays; the listener closes with the result.
        offer_event(s, recording_status(false, kRecKeptHereText, result.path).value);
        co_return Step{};
    }
    if (!result.route) {
        offer_event(s, recording_status(false, kHandoverSendFailedText, result.path).value);
        co_return co_await send_error(s, kHandoverSendFailedText);
    }
    auto json = offer_to_vec(result.route->offer);
    if (!json) co_return end_error(json.error());
    const Bytes m = control_message(kSourceRecFile1, {ByteView(*json)});
    if (auto r = co_await send_sealed(s, m); !r) co_return end_error(r.error());
    (void)spawn_blocking(
        s.connection.get_executor(),
        [listener = std::move(result.route->listener), path = result.path,
         offer = result.route->offer, secret = result.secret, events = s.events]() mutable {
            HandoverReport report =
                send_recording_direct_job(std::move(listener), path, offer, secret);
            events.offer(recording_status(false, report.text, path));
        });
    co_return Step{};
}

asio::awaitable<Step> SourceRecordingFeature::answer(SessionContext& s, bool accept) {
    pending_ = false;
    set_consent(s, false);
    offer_event(s, SessionEvent::SourceRecordingRequest{false});
    if (!accept) co_return co_await send_error(s, kRecRefusedText);
    auto handle = start_source_recording(recordings_folder(s));
    if (!handle) co_return co_await send_error(s, handle.error().text);
    recording_.emplace(SourceRecording{id_, std::move(*handle)});
    check_.reset(SessionClock::now());
    offer_event(s, recording_status(true, kRecThisScreenText, std::nullopt).value);
    if (auto r = co_await send_bare(s, kSourceRecOn1); !r) co_return end_error(r.error());
    co_return Step{};
}

void SourceRecordingFeature::take_fps(std::uint8_t record, std::uint8_t play) {
    // A new value drops the guard first; it is taken again while either rate is 60 or more.
    timer_guard_.reset();
    record_fps_ = record;
    play_fps_ = play;
    if (std::max(record_fps_, play_fps_) >= 60) timer_guard_ = TimerPeriodGuard::acquire();
}

asio::awaitable<Claimed> SourceRecordingFeature::host_control(SessionContext& s, ByteView m) {
    if (matches(m, kSourceRecAsk1)) {
        if (!s.host_session || s.view_only || pending_ || recording_) co_return Claimed{Step{}};
        std::copy_n(payload_of(m, kSourceRecAsk1).begin(), id_.size(), id_.begin());
        pending_ = true;
        set_consent(s, true);
        SessionEvent e{SessionEvent::SourceRecordingRequest{true}};
        co_await send_event_wait(s, std::move(e));
        co_return Claimed{Step{}};
    }
    if (matches(m, kSourceRecStop1)) {
        if (!s.host_session) co_return Claimed{Step{}};
        if (recording_) {
            recording_->handle.stop();
            co_return Claimed{Step{}};
        }
        if (!pending_) co_return Claimed{Step{}};
        pending_ = false;
        set_consent(s, false);
        offer_event(s, SessionEvent::SourceRecordingRequest{false});
        co_return Claimed{co_await send_error(s, kRecRequestCancelledText)};
    }
    // The rates also pace the capture: the screen side sees these messages too.
    if (matches(m, kRecFps1)) {
        const std::uint8_t fps = payload_of(m, kRecFps1)[0];
        if (is_reported_fps(fps) && fps != record_fps_) take_fps(fps, play_fps_);
        co_return Claimed{};
    }
    if (matches(m, kPlayRate60)) {
        if (play_fps_ != 60) {
            if (record_fps_ >= 60) {
                play_fps_ = 60;  // the guard is held already
            } else {
                take_fps(record_fps_, 60);
            }
        }
        co_return Claimed{};
    }
    co_return Claimed{};
}

asio::awaitable<Claimed> SourceRecordingFeature::viewer_control(SessionContext& s, ByteView m) {
    if (!pending_) co_return Claimed{};
    if (matches(m, kSourceRecOn1)) {
        offer_event(s, recording_status(true, kRecRemoteRunningText, std::nullopt).value);
        co_return Claimed{Step{}};
    }
    if (matches(m, kSourceRecErr1)) {
        pending_ = false;
        const std::string text = lenient_text(payload_of(m, kSourceRecErr1));
        offer_event(s, recording_status(false, text, std::nullopt).value);
        co_return Claimed{Step{}};
    }
    if (matches(m, kSourceRecFile1)) {
        auto offer = read_offer(payload_of(m, kSourceRecFile1));
        const auto secret = s.secure->direct_path_secret();
        // Not this request's file, or nothing to key the route with: not taken here.
        if (!offer || offer->id != id_ || !secret) co_return Claimed{};
        pending_ = false;
        offer_event(s, recording_status(true, kRecFetchingText, std::nullopt).value);
        (void)spawn_blocking(
            s.connection.get_executor(),
            [offer = *offer, folder = recordings_folder(s), secret = *secret, events = s.events]() {
                HandoverReport report = receive_recording_direct_job(offer, folder, secret);
                (void)events.send_blocking(recording_status(false, report.text, report.file));
            });
        co_return Claimed{Step{}};
    }
    co_return Claimed{};
}

asio::awaitable<Claimed> SourceRecordingFeature::on_control(SessionContext& s, ByteView m) {
    if (s.host_role) co_return co_await host_control(s, m);
    co_return co_await viewer_control(s, m);
}

asio::awaitable<Claimed> SourceRecordingFeature::on_command(SessionContext& s, SessionCommand& c) {
    if (c.is<SessionCommand::AskSourceRecording>()) {
        if (s.host_role || !s.viewer_session || pending_) co_return Claimed{Step{}};
        const auto id = Secret<16>::random();
        std::copy_n(id.data(), id_.size(), id_.begin());
        const Bytes m = control_message(kSourceRecAsk1, {ByteView(id_)});
        if (auto r = co_await send_sealed(s, m); !r) co_return Claimed{end_error(r.error())};
        pending_ = true;
        offer_event(s, recording_status(true, kRecAwaitingConsentText, std::nullopt).value);
        co_return Claimed{Step{}};
    }
    if (c.is<SessionCommand::StopSourceRecording>()) {
        if (s.host_role) {
            if (recording_) recording_->handle.stop();
            co_return Claimed{Step{}};
        }
        if (!pending_) co_return Claimed{Step{}};
        if (auto r = co_await send_bare(s, kSourceRecStop1); !r)
            co_return Claimed{end_error(r.error())};
        offer_event(s, recording_status(true, kRecStoppingRemoteText, std::nullopt).value);
        co_return Claimed{Step{}};
    }
    if (auto* a = c.get_if<SessionCommand::AnswerSourceRecording>()) {
        if (!s.host_role || !s.host_session || !pending_ || recording_) co_return Claimed{Step{}};
        co_return Claimed{co_await answer(s, a->accept)};
    }
    if (auto* f = c.get_if<SessionCommand::SetRecordingFps>()) {
        if (!s.viewer_session) co_return Claimed{Step{}};
        if (auto r = co_await send_with_byte(s, kRecFps1, f->fps); !r)
            co_return Claimed{end_error(r.error())};
        co_return Claimed{Step{}};
    }
    co_return Claimed{};
}

asio::awaitable<void> SourceRecordingFeature::on_new_pairing(SessionContext& s,
                                                             const ReaderMessage::PeerReady&) {
    if (pending_) offer_event(s, SessionEvent::SourceRecordingRequest{false});
    pending_ = false;
    set_consent(s, false);
    if (recording_) {
        stop_recording_without_waiting(std::move(recording_->handle), s.connection.get_executor());
        recording_.reset();
    }
    timer_guard_.reset();
    record_fps_ = 0;
    play_fps_ = 30;
    co_return;
}

}  // namespace qm
