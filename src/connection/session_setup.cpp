#include "connection/session_setup.h"

#include <cstdlib>

#include <fmt/format.h>

#include "relay_network/server_endpoints.h"

namespace qm {

std::string waiting_for_peer_text(std::string_view label) {
    return fmt::format("Ваш ПК доступен через {}. Ожидание подключения.", label);
}

std::string secure_session_text(std::string_view label) {
    return fmt::format("Подключено через {} · защищённый сеанс", label);
}

std::string session_route_line(std::string_view label, const asio::ip::udp::endpoint& relay,
                               bool tunnelled) {
    const asio::ip::address a = relay.address();
    const std::string address =
        a.is_v6() ? fmt::format("[{}]", a.to_string()) : a.to_string();
    return fmt::format("session_route={} relay={}:{} tunnel={}", label, address, relay.port(),
                       tunnelled);
}

bool env_flag_not_zero(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && std::string_view(v) != "0";
}

bool env_flag_is_one(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && std::string_view(v) == "1";
}

RelayRequest build_relay_request(const ConnectionConfig& config, bool observe_paired_peer) {
    RelayRequest r;
    r.request.protocol_version = kServerProtocolVersion;
    r.request.access_id = config.access_id;
    r.request.device_id = config.device_id;
    r.request.viewer_number = config.viewer_number;
    r.request.intent = config.role == SessionRole::Host ? PresenceIntent::RegisterHost
                                                        : PresenceIntent::ConnectToHost;
    std::copy_n(config.access_proof.data(), r.request.auth_token.size(),
                r.request.auth_token.begin());
    r.request.host_slot = config.host_slot;
    r.observe_paired_peer = observe_paired_peer;
    r.file_stream_version = kFileStreamVersion;
    return r;
}

RefusalOutcome refusal_outcome(RejectCode code, SessionRole role, std::string_view endpoint,
                               bool transfers_unfinished) {
    const bool host = role == SessionRole::Host;
    std::string text;
    switch (code) {
    case RejectCode::InvalidRequest:
        return {std::string("Сервер отклонил запрос."), std::nullopt};
    case RejectCode::IdInUse:
        if (host) {
            return {std::nullopt,
                    SessionFailure{SessionFailureKind::HostRegistrationInUse,
                                   Error{ErrorKind::Other, std::string(kHostRegistrationInUseText)}}};
        }
        return {std::string("Номер занят на сервере. Создайте новый номер."), std::nullopt};
    case RejectCode::AuthenticationFailed:
        if (!host && builtin_server_host(endpoint)) {
            return {std::nullopt,
                    SessionFailure{SessionFailureKind::PairUnavailable,
                                   Error{ErrorKind::Other, std::string(kPairUnavailableText)}}};
        }
        text = "Номер не найден или пароль неверный.";
        break;
    case RejectCode::RateLimited:
        return {std::string("Слишком много попыток. Подождите минуту."), std::nullopt};
    case RejectCode::Busy:
        text = "На этом ПК достигнут лимит одновременных подключений.";
        break;
    }
    if (transfers_unfinished)
        return {std::nullopt, SessionFailure{SessionFailureKind::Plain, Error{ErrorKind::Other, text}}};
    return {std::move(text), std::nullopt};
}

}  // namespace qm
