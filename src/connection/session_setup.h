#pragma once
// The pure steps of a session attempt's set-up: the request to the relay, the meaning of the
// relay's refusals for each role, the environment switches of the video path, and the user texts
// of the set-up and the handshake.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/udp.hpp>

#include "connection/connection_config.h"
#include "core/error.h"
#include "records/server_records.h"

namespace qm {

// How an attempt failed, for the connect loop: most failures are plain errors shown by their
// text; two refusals steer the loop and are told apart beyond their text.
enum class SessionFailureKind { Plain, PairUnavailable, HostRegistrationInUse };

struct SessionFailure {
    SessionFailureKind kind = SessionFailureKind::Plain;
    Error error;
};

// Success: the attempt is not to be repeated (ended normally, by the user or the peer, or a
// refusal was shown). An error: the attempt failed.
using SessionResult = std::expected<void, SessionFailure>;

inline std::unexpected<SessionFailure> session_failed(Error error) {
    return std::unexpected(SessionFailure{SessionFailureKind::Plain, std::move(error)});
}

// Texts of the set-up and the handshake, shown as they stand.
inline constexpr std::string_view kCheckingSecureSessionText = "Проверяем защищённый сеанс…";
inline constexpr std::string_view kHostListInsteadText = "Сервер вернул список вместо подключения";
inline constexpr std::string_view kRouteNotConfirmedText =
    "Удалённый ПК не подтвердил защищённый сеанс через этот маршрут";
inline constexpr std::string_view kHandshakeFailedText =
    "Не удалось установить защищённый сеанс. Проверьте, что на обоих ПК версия Quillmarch 1.0 "
    "или новее.";
inline constexpr std::string_view kOwnerEndedText = "Владелец ПК завершил сеанс";
inline constexpr std::string_view kLinkLostText = "Соединение прервано";
inline constexpr std::string_view kLinkLostInTransferText = "Соединение прервано во время передачи";
inline constexpr std::string_view kTransferLinkLostText = "Связь прервана";
inline constexpr std::string_view kAnswerDeadlineText = "deadline has elapsed";
// The relay's close reason for a viewer whose host ended its session.
inline constexpr std::string_view kHostDisconnectedViewerReason = "host disconnected viewer";
inline constexpr std::string_view kSessionEndedReason = "session ended";
inline constexpr std::string_view kSessionEndedByUserReason = "session ended by user";

// "Ваш ПК доступен через {label}. Ожидание подключения."
std::string waiting_for_peer_text(std::string_view label);
// "Подключено через {label} · защищённый сеанс"
std::string secure_session_text(std::string_view label);

// The set-up's telemetry line: "session_route={label} relay={address:port} tunnel={true|false}",
// the relay's address as the QUIC connection reaches it (the local tunnel end when tunnelled).
std::string session_route_line(std::string_view label, const asio::ip::udp::endpoint& relay,
                               bool tunnelled);

// True when the variable is present and its value is not exactly "0" (empty counts as not "0").
bool env_flag_not_zero(const char* name);
// True when the variable is present and its value is exactly "1".
bool env_flag_is_one(const char* name);

// The first frame of the session stream: protocol 2, the configuration's ids and proof, the
// intent of its role, file stream version 1.
RelayRequest build_relay_request(const ConnectionConfig& config, bool observe_paired_peer);

// What a refusal means for this attempt: a text shown as Failed (the attempt then ends without
// retry), or a failure returned to the connect loop.
struct RefusalOutcome {
    std::optional<std::string> shown;        // Failed with this text, then success
    std::optional<SessionFailure> returned;  // the attempt fails with this
};

// transfers_unfinished: files are queued or an incoming transfer waits; AuthenticationFailed and
// Busy then return their text as an error instead, so the connect loop keeps retrying.
RefusalOutcome refusal_outcome(RejectCode code, SessionRole role, std::string_view endpoint,
                               bool transfers_unfinished);

}  // namespace qm
