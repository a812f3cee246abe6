#include "presence/presence_client.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include "presence/host_presence_id.h"
#include "quic/stream_frame.h"
#include "relay_network/server_connection.h"
#include "runtime/notify.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "secure_session/access_key.h"

namespace qm {
namespace {

void report_no_answer(const Sender<PresenceReport>& reports, const std::vector<PresencePeer>& peers) {
    for (const PresencePeer& peer : peers)
        (void)reports.try_send(PresenceReport{peer.number, PresenceStatus::NoAnswer});
}

// One attempt on one endpoint: the hosts answer's verdict, or nothing for every other outcome.
asio::awaitable<std::optional<PresenceStatus>> presence_attempt(std::string endpoint, PresenceRequest query,
                                                                ServerSettings servers,
                                                                std::shared_ptr<const QuicClientConfig> roots) {
    auto connection = co_await connect_server_endpoint(std::move(endpoint), std::move(servers), std::move(roots));
    if (!connection) co_return std::nullopt;
    auto stream = co_await connection->open_bidi_stream();
    if (!stream) co_return std::nullopt;
    Bytes body;
    write_presence_request(query, body);
    if (!co_await write_stream_frame(*stream, body)) co_return std::nullopt;
    auto frame = co_await read_stream_frame(*stream);
    if (!frame) co_return std::nullopt;
    connection->close(0, "presence complete");
    auto response = read_relay_response(*frame);
    if (!response) co_return std::nullopt;
    const auto* hosts = std::get_if<RelayHosts>(&*response);
    if (hosts == nullptr) co_return std::nullopt;
    const bool listed = std::ranges::find(hosts->numbers, query.access_id) != hosts->numbers.end();
    co_return listed ? PresenceStatus::Listed : PresenceStatus::NotListed;
}

// Takes the finished tasks of a set one at a time, in the order they finish, waiting on the
// set's wake-up in between. Nothing when the set is empty.
template <class T>
asio::awaitable<std::optional<TaskResult<T>>> next_finished(std::vector<TaskHandle<T>>& set, const Notify& wake) {
    while (!set.empty()) {
        for (auto it = set.begin(); it != set.end(); ++it) {
            if (auto r = it->try_take()) {
                set.erase(it);
                co_return std::move(*r);
            }
        }
        co_await wake.async_wait();
    }
    co_return std::nullopt;
}

}  // namespace

PresenceRequest presence_query(std::string_view number, const Key32& key) {
    PresenceRequest q;
    q.protocol_version = kServerProtocolVersion;
    q.access_id = std::string(number);
    q.device_id = host_presence_id(key, number);
    q.intent = PresenceIntent::ListHosts;
    const AccessProof proof = compute_access_proof(key, number);
    std::copy_n(proof.data(), q.auth_token.size(), q.auth_token.begin());
    return q;
}

std::vector<std::vector<std::string>> presence_endpoint_groups(const std::vector<ServerEndpoint>& endpoints) {
    std::vector<std::vector<std::string>> groups;
    std::vector<std::string> group_hosts;  // the built-in host of a group, empty for others
    for (const ServerEndpoint& ep : endpoints) {
        const auto host = builtin_server_host(ep.endpoint);
        if (host) {
            const auto it = std::ranges::find(group_hosts, *host);
            if (it != group_hosts.end()) {
                groups[static_cast<std::size_t>(it - group_hosts.begin())].push_back(ep.endpoint);
                continue;
            }
        }
        groups.push_back({ep.endpoint});
        group_hosts.push_back(host.value_or(std::string()));
    }
    return groups;
}

asio::awaitable<PresenceStatus> run_presence_session(std::vector<std::string> group, PresenceRequest query,
                                                     ServerSettings servers,
                                                     std::shared_ptr<const QuicClientConfig> roots) {
    const auto executor = co_await asio::this_coro::executor;
    for (std::string& endpoint : group) {
        // The attempt runs as a task of its own so that the limit can cut it off wherever it
        // waits; dropping the handle cancels it and drops its connection.
        Notify wake;
        const auto deadline = std::chrono::steady_clock::now() + kPresenceAttemptLimit;
        TaskHandle<std::optional<PresenceStatus>> attempt =
            spawn(executor, presence_attempt(std::move(endpoint), query, servers, roots), wake);
        while (!attempt.ready()) {
            if (co_await wake.async_wait_until(deadline) == WakeReason::TimedOut && !attempt.ready()) break;
        }
        if (auto r = attempt.try_take(); r && *r && **r) co_return ***r;
    }
    co_return PresenceStatus::NoAnswer;
}

asio::awaitable<PresenceReport> check_host_listed(std::string number, Key32 key, ServerSettings servers,
                                                  std::vector<ServerEndpoint> endpoints,
                                                  std::shared_ptr<const QuicClientConfig> roots) {
    const PresenceRequest query = presence_query(number, key);
    const auto executor = co_await asio::this_coro::executor;
    Notify wake;
    std::vector<TaskHandle<PresenceStatus>> set;
    for (std::vector<std::string>& group : presence_endpoint_groups(endpoints))
        set.push_back(spawn(executor, run_presence_session(std::move(group), query, servers, roots), wake));
    bool not_listed = false;
    while (auto r = co_await next_finished(set, wake)) {
        if (!*r) continue;  // a group that ended abnormally says nothing
        if (**r == PresenceStatus::Listed) co_return PresenceReport{number, PresenceStatus::Listed};
        if (**r == PresenceStatus::NotListed) not_listed = true;
    }
    co_return PresenceReport{number, not_listed ? PresenceStatus::NotListed : PresenceStatus::NoAnswer};
}

asio::awaitable<void> presence_main(Sender<PresenceReport> reports, std::vector<PresencePeer> peers,
                                    PresenceCheck check) {
    const auto executor = co_await asio::this_coro::executor;
    for (std::size_t first = 0; first < peers.size(); first += kPresenceChecksAtOnce) {
        const std::size_t end = std::min(peers.size(), first + kPresenceChecksAtOnce);
        Notify wake;
        std::vector<TaskHandle<PresenceReport>> set;
        for (std::size_t i = first; i < end; ++i) set.push_back(spawn(executor, check(peers[i]), wake));
        while (auto r = co_await next_finished(set, wake)) {
            if (!*r) break;  // the rest of this group goes unreported
            if (!reports.try_send(std::move(**r))) co_return;
        }
    }
}

void presence_thread(Sender<PresenceReport> reports, PresenceCheckInput input) {
    auto roots = private_ca_roots(input.servers.relay_certificate);
    auto runtime = roots ? Runtime::create(1) : Result<std::unique_ptr<Runtime>>(std::unexpected(roots.error()));
    if (!roots || !runtime) {
        report_no_answer(reports, input.peers);
        return;
    }
    std::vector<ServerEndpoint> endpoints = server_endpoints(input.servers);
    PresenceCheck check = [servers = input.servers, endpoints, roots = *roots](const PresencePeer& peer) {
        return check_host_listed(peer.number, peer.key, servers, endpoints, roots);
    };
    (void)(*runtime)->block_on(presence_main(reports, std::move(input.peers), std::move(check)));
    runtime->reset();
}

Receiver<PresenceReport> start_presence_thread(PresenceCheckInput input) {
    auto [tx, rx] = make_unbounded_channel<PresenceReport>();
    // The thread takes the input before it exists, so the numbers for a failed start are kept.
    std::vector<std::string> numbers;
    for (const PresencePeer& peer : input.peers) numbers.push_back(peer.number);
    try {
        std::thread(presence_thread, tx, std::move(input)).detach();
    } catch (const std::system_error&) {
        for (std::string& number : numbers)
            (void)tx.try_send(PresenceReport{std::move(number), PresenceStatus::NoAnswer});
    }
    return std::move(rx);
}

}  // namespace qm
