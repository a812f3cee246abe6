#pragma once
// Which saved PCs are registered as hosts right now. A background job on a thread of its own
// asks the presence servers, three PCs at a time and every server of the endpoint list at
// once, one short QUIC session per question, and reports one status per PC on a channel the
// window polls.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/secret.h"
#include "quic/config.h"
#include "records/server_records.h"
#include "relay_network/server_endpoints.h"
#include "relay_network/server_settings.h"
#include "runtime/channel.h"

namespace qm {

enum class PresenceStatus : std::uint8_t {
    Listed = 0,     // a server's hosts list holds the number
    NotListed = 1,  // some server answered with a hosts list, none held the number
    NoAnswer = 2,   // no hosts answer at all, or the job could not start
};

struct PresenceReport {
    std::string number;  // exactly as it came in
    PresenceStatus status = PresenceStatus::NoAnswer;
    bool operator==(const PresenceReport&) const = default;
};

// One PC to check: its number and access key (the key never leaves the job).
struct PresencePeer {
    std::string number;
    Key32 key;
};

struct PresenceCheckInput {
    ServerSettings servers;
    std::vector<PresencePeer> peers;  // in the order the window chose
};

// Every attempt on one endpoint (connect, stream, question, answer) ends within this.
inline constexpr std::chrono::milliseconds kPresenceAttemptLimit{3000};
// PCs checked at the same time.
inline constexpr std::size_t kPresenceChecksAtOnce = 3;

// Starts the job on a detached thread and returns its report channel (unbounded). At most one
// report per PC, in the order the checks finish; the channel closes after the last one. When
// the job cannot start, every PC is reported NoAnswer in input order. Dropping the receiver
// stops the job at its next report.
Receiver<PresenceReport> start_presence_thread(PresenceCheckInput input);

// The thread body: trust roots, runtime and endpoint list, then presence_main to the end.
void presence_thread(Sender<PresenceReport> reports, PresenceCheckInput input);

// Checks one PC (the seam of presence_main; check_host_listed in the program).
using PresenceCheck = std::function<asio::awaitable<PresenceReport>(const PresencePeer& peer)>;

// The three-at-a-time loop: for each consecutive group of three PCs, runs their checks at once
// and sends each report as it finishes; the next group starts when the group is done. A check
// that ends abnormally cancels the rest of its group (those PCs get no report); a closed
// channel ends the job.
asio::awaitable<void> presence_main(Sender<PresenceReport> reports, std::vector<PresencePeer> peers,
                                    PresenceCheck check);

// The question about one PC: protocol 2, ListHosts, the PC's presence id and access proof.
PresenceRequest presence_query(std::string_view number, const Key32& key);

// The endpoint texts grouped by server: each built-in server's endpoints form one group, every
// other endpoint a group of its own; groups in the order of their first endpoint.
std::vector<std::vector<std::string>> presence_endpoint_groups(const std::vector<ServerEndpoint>& endpoints);

// Asks every group at once: Listed as soon as one says so (the others are cancelled), else
// NotListed when any group answered with a hosts list, else NoAnswer.
asio::awaitable<PresenceReport> check_host_listed(std::string number, Key32 key, ServerSettings servers,
                                                  std::vector<ServerEndpoint> endpoints,
                                                  std::shared_ptr<const QuicClientConfig> roots);

// Tries the group's endpoints one after another, each attempt within kPresenceAttemptLimit,
// until one gives a hosts answer; NoAnswer when none does.
asio::awaitable<PresenceStatus> run_presence_session(std::vector<std::string> group, PresenceRequest query,
                                                     ServerSettings servers,
                                                     std::shared_ptr<const QuicClientConfig> roots);

}  // namespace qm
