#pragma once
// Remote control in a running session: the host's control permission (its answers to the
// viewer, the flag that the reader's input path and the cursor sender consult), the viewer's
// requests and input, the notices the host sends back (input that could not be applied, a text
// field that took the keyboard focus) and the host's focus forwarder that turns detected clicks
// into those notices.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "connection/ordered_reader.h"
#include "connection/session_feature.h"
#include "connection/session_shared.h"
#include "core/bytes.h"
#include "core/error.h"
#include "core/secret.h"
#include "records/remote_input.h"
#include "runtime/channel.h"
#include "runtime/guarded.h"
#include "runtime/task.h"

namespace qm {

// Failure reports of the host go out at most once per this span; the others are dropped.
inline constexpr std::chrono::seconds kInputErrorSpacing{5};

// The text of a peer's message, with every byte sequence that is no UTF-8 replaced by U+FFFD.
std::string utf8_with_replacement(ByteView bytes);

// Whether a failure report may go now: more than four whole seconds since the last one sent.
bool input_error_due(std::chrono::steady_clock::time_point last_sent,
                     std::chrono::steady_clock::time_point now);

// What the host's loop knows when a focus result comes back.
struct FocusGate {
    bool host_session = false;
    bool control_flag = false;
    std::optional<Key32> direct_path_secret;  // none: the session keys are gone
    std::uint64_t input_counter = 0;
    bool consent_open = false;  // a recording request waits for the owner's answer
};

// "QMKEYFOCUS1" goes only for a result of this viewer's session keys, for the latest input
// (nothing applied and no revocation since the click), while control is on and no consent
// question is open.
bool focus_result_admitted(const FocusGate& gate, const ReaderMessage::FocusResult& result);

// Sends one input of the viewer: over the LAN input channel when the host offered one
// ("QMINPUT2", numbered), else sealed on the control stream ("QMINPUT1", or "QMINPUT2" once
// numbering began). Returns whether the channel failed and the input fell back to the control
// stream, or the write error.
asio::awaitable<Result<bool>> send_remote_input(SessionContext& s, const RemoteInput& input);

// The host's focus forwarder: for each new focus query, runs the focused-field watch on the
// blocking pool and hands each positive result to out. Ends when the query cell or out is gone
// or a watch job fails.
asio::awaitable<void> forward_watch_updates(std::shared_ptr<FocusQueryCell> queries,
                                            ReaderShared shared,
                                            Sender<ReaderMessage::FocusResult> out);

class InputFeature final : public SessionFeature {
public:
    InputFeature();

    asio::awaitable<Step> start(SessionContext& s) override;
    std::size_t source_count() const override { return kSourceCount; }
    bool poll(SessionContext& s, std::size_t i, SessionClock::time_point now) override;
    asio::awaitable<Step> handle(SessionContext& s, std::size_t i) override;
    asio::awaitable<Claimed> on_control(SessionContext& s, ByteView m) override;
    asio::awaitable<Claimed> on_command(SessionContext& s, SessionCommand& c) override;
    asio::awaitable<Claimed> on_reader_item(SessionContext& s, ReaderMessage& item) override;

private:
    enum : std::size_t { kPointerSource, kFocusSource, kSourceCount };

    asio::awaitable<Step> permission_changed(SessionContext& s);
    asio::awaitable<Step> input_error(SessionContext& s, std::string text);
    asio::awaitable<Step> focus_result(SessionContext& s, const ReaderMessage::FocusResult& r);
    asio::awaitable<Step> send_input(SessionContext& s, const RemoteInput& input);

    SessionClock::time_point last_input_error_at_;
    bool lan_input_announced_ = false;
    TaskHandle<void> pointer_relay_;
    TaskHandle<void> focus_forwarder_;
    Receiver<ReaderMessage::FocusResult> focus_results_;
    std::optional<PointerPosition> pointer_;
    std::optional<ReaderMessage::FocusResult> focus_item_;
};

}  // namespace qm
