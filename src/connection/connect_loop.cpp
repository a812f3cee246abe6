#include "connection/connect_loop.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/this_coro.hpp>

#include "connection/session_loop.h"
#include "connection/session_setup.h"
#include "records/server_records.h"
#include "relay_network/server_endpoints.h"
#include "runtime/notify.h"

namespace qm {
namespace {

using Clock = std::chrono::steady_clock;

// True once the operation was cancelled (the stop signal won): it then ends at once, without
// another event. Asked without an await, which would throw once cancelled.
bool stopped(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
}

void offer(EventSender<SessionEvent>& events, SessionEvent::Value v) {
    events.offer(SessionEvent{std::move(v)});
}

// A file the window asked to send while no session runs waits in the shared queue for the next
// session (which starts sending from it), instead of being lost with the pause.
void keep_for_next_session(SessionShared& shared, const SessionCommand& command) {
    if (const auto* f = command.get_if<SessionCommand::SendFile>())
        (void)shared.outgoing_files->push_batch({f->path}, TransferKind::Ordinary, DropTicket{});
}

enum class PauseEnd { Elapsed, Stop };

// Waits until `until` while taking the window's commands: Close, a closed channel, or
// on_command returning true end the pause with Stop (connect_server then ends at once, without
// an event); so does the stop signal.
template <class OnCommand>
asio::awaitable<PauseEnd> pause_until(Receiver<SessionCommand>& commands, Clock::time_point until,
                                      OnCommand& on_command) {
    Notify wake;
    commands.set_wake(wake);
    for (;;) {
        for (;;) {
            auto c = commands.try_receive();
            if (!c) {
                if (c.error() == ReceiveError::Closed) co_return PauseEnd::Stop;
                break;
            }
            if (c->is<SessionCommand::Close>() || on_command(*c)) co_return PauseEnd::Stop;
        }
        if (Clock::now() >= until) co_return PauseEnd::Elapsed;
        if (co_await wake.async_wait_until(until) == WakeReason::Cancelled) co_return PauseEnd::Stop;
    }
}

// What a session leaves behind that the next one must not see.
void after_session(SessionShared& shared) {
    shared.frame_slot->detach_sink();
    (void)shared.frame_slot->take_latest();
    shared.pending_pointer.set(std::nullopt);
    shared.incoming_status.finish(kTransferLinkLostText);
}

std::uint64_t bytes_done(const SharedStatus& status) {
    const auto snap = status.snapshot();
    return snap ? snap->done : 0;
}

std::uint64_t transfer_progress(const SessionShared& shared) {
    const std::uint64_t out = bytes_done(shared.outgoing_status);
    const std::uint64_t in = bytes_done(shared.incoming_status);
    return out > UINT64_MAX - in ? UINT64_MAX : out + in;
}

bool is_in_use(const SessionResult& r) {
    return !r && r.error().kind == SessionFailureKind::HostRegistrationInUse;
}

std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& t : texts) {
        if (!out.empty()) out += "; ";
        out += t;
    }
    return out;
}

}  // namespace

asio::awaitable<void> connect_server_limited(ConnectLimits limits,
                                             EventSender<SessionEvent>& events,
                                             const ConnectionConfig& config,
                                             Receiver<SessionCommand>& commands,
                                             std::shared_ptr<SessionShared> shared) {
    const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
    const std::vector<ServerEndpoint> endpoints = server_endpoints(config.servers);
    auto roots = private_ca_roots(config.servers.relay_certificate);
    if (!roots) {
        offer(events, SessionEvent::Failed{std::string(kRelayCertificateText) + roots.error().text});
        co_return;
    }
    std::optional<Clock::time_point> retry_deadline;
    std::uint64_t last_progress = 0;
    std::vector<std::string> failures;
    bool pair_refused = false;

    for (;;) {
        failures.clear();
        pair_refused = false;
        std::vector<std::string> refused_hosts;
        for (const ServerEndpoint& ep : endpoints) {
            const auto host = builtin_server_host(ep.endpoint);
            if (host && std::ranges::find(refused_hosts, *host) != refused_hosts.end()) continue;
            offer(events, SessionEvent::Status{std::string(kAttemptText) + ep.label});
            SessionResult r = co_await run_session_loop(ep.endpoint, ep.label, *roots, config,
                                                        events, commands, shared);
            if (stopped(cancel)) co_return;
            if (is_in_use(r)) {
                const auto until = Clock::now() + limits.in_use_retry;
                auto keep_files = [&](const SessionCommand& c) {
                    keep_for_next_session(*shared, c);
                    return false;
                };
                const PauseEnd p = co_await pause_until(commands, until, keep_files);
                if (p == PauseEnd::Stop) co_return;
                r = co_await run_session_loop(ep.endpoint, ep.label, *roots, config, events,
                                              commands, shared);
                if (stopped(cancel)) co_return;
                if (is_in_use(r)) {
                    offer(events, SessionEvent::Failed{std::string(kHostRegistrationInUseText)});
                    co_return;
                }
            }
            after_session(*shared);
            if (r) co_return;
            if (r.error().kind == SessionFailureKind::PairUnavailable) {
                pair_refused = true;
                if (host) refused_hosts.push_back(*host);
                continue;
            }
            std::string text = ep.label + ": " + r.error().error.text;
            offer(events, SessionEvent::Status{text});
            failures.push_back(std::move(text));
        }

        // End of a pass: go round again only while something waits to be resumed, and only
        // until the resume window passes without progress.
        const std::uint64_t progress = transfer_progress(*shared);
        if (progress != last_progress) {
            retry_deadline.reset();
            last_progress = progress;
        }
        if (!shared->outgoing_files->has_files() && !shared->incoming_pending.load()) break;
        const auto now = Clock::now();
        if (!retry_deadline) retry_deadline = now + limits.resume_window;
        if (now >= *retry_deadline) break;
        offer(events, SessionEvent::Connected{false});
        offer(events, SessionEvent::Status{std::string(kResumingText)});
        auto between_passes = [&](const SessionCommand& c) {
            if (c.is<SessionCommand::CancelIncoming>()) {
                shared->incoming_pending.store(false);
                shared->incoming_status.finish(kCancelledText);
                return !shared->outgoing_files->has_files();
            }
            if (c.is<SessionCommand::CancelOutgoing>()) {
                shared->outgoing_files->clear();
                shared->outgoing_status.finish(kCancelledText);
                return true;
            }
            keep_for_next_session(*shared, c);
            return false;
        };
        const auto until = now + limits.pass_pause;
        const PauseEnd p = co_await pause_until(commands, until, between_passes);
        if (p == PauseEnd::Stop) co_return;
    }

    shared->outgoing_status.finish(kTransferLinkLostText);
    if (pair_refused) {
        offer(events, SessionEvent::Failed{std::string(kPairUnavailableText)});
    } else {
        offer(events, SessionEvent::Failed{std::string(kServerUnreachableText) + joined(failures)});
    }
}

asio::awaitable<void> connect_server(EventSender<SessionEvent>& events,
                                     const ConnectionConfig& config,
                                     Receiver<SessionCommand>& commands,
                                     std::shared_ptr<SessionShared> shared) {
    co_await connect_server_limited(ConnectLimits{}, events, config, commands, std::move(shared));
}

ConnectServer connect_server_with(ConnectLimits limits) {
    return [limits](EventSender<SessionEvent>& events, const ConnectionConfig& config,
                    Receiver<SessionCommand>& commands, std::shared_ptr<SessionShared> shared) {
        return connect_server_limited(limits, events, config, commands, std::move(shared));
    };
}

}  // namespace qm
