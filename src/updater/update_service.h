#pragma once
// The client of the program's own update service: HTTP/1.0 over TLS to one built-in endpoint,
// trusting only the update CA, with the certificate checked against the endpoint's IP address.
// Blocking: every call runs its own I/O to the end on the calling thread and keeps no state.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"
#include "updater/signed_manifest.h"

namespace qm {

inline constexpr std::size_t kResponseHeadLimit = 16384;

inline constexpr const char* kBadServiceAddressText = "Неверный адрес службы Quillmarch";
inline constexpr const char* kResponseTooLargeText = "Слишком большой ответ сервера";
inline constexpr const char* kBadResponseText = "Некорректный ответ Quillmarch";
inline constexpr const char* kNoContentLengthText = "Сервер не указал размер загрузки";
inline constexpr const char* kDownloadTooLargeText = "Обновление превышает допустимый размер";
inline constexpr const char* kServiceUnavailableText = "Сервер обновлений пока недоступен";

// The endpoint and CA certificate this build was given (build settings QM_UPDATE_ENDPOINT and
// QM_UPDATE_CA_PEM).
std::string builtin_update_endpoint();
std::string_view builtin_update_ca_pem();

// Where the update service is and what it is trusted by; the defaults are the built-in ones.
struct UpdateServiceSettings {
    std::string endpoint = builtin_update_endpoint();  // "a.b.c.d:port"
    std::string ca_pem = std::string(builtin_update_ca_pem());
    UpdatePublicKey public_key = builtin_update_public_key();
    std::chrono::milliseconds connect_timeout{8000};
    std::chrono::milliseconds io_timeout{30000};  // for each read and each write
};

// One TLS connection to the update service. Every read and write is bounded by the I/O timeout;
// the connection closes when the object is dropped.
class UpdateConnection {
public:
    UpdateConnection(UpdateConnection&&) noexcept;
    UpdateConnection& operator=(UpdateConnection&&) noexcept;
    ~UpdateConnection();

    // Writes all of data.
    Result<void> write_all(ByteView data);
    // Reads at least one byte into out (not empty); the end of the stream is an UnexpectedEof error.
    Result<std::size_t> read_some(std::span<std::uint8_t> out);
    void close();

    struct State;

private:
    friend Result<UpdateConnection> connect_update_service(const UpdateServiceSettings& settings);
    explicit UpdateConnection(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Connects to settings.endpoint (an IPv4 address and a port, else "Неверный адрес службы
// Quillmarch") within the connect timeout and runs the TLS handshake, trusting only the
// certificates of settings.ca_pem and checking the server's certificate against the endpoint's
// address. Failures carry the socket's or the TLS library's text.
Result<UpdateConnection> connect_update_service(const UpdateServiceSettings& settings = {});

// Makes one GET request for `path` on a fresh connection and returns the body. The head must end
// within 16384 bytes and name a Content-Length of at most body_limit; both are checked before the
// body is read, and nothing is allocated beyond what arrived. A status other than 200 fails after
// its body was read. The connection is closed before this returns.
Result<Bytes> fetch_from_update_service(std::string_view path, std::uint64_t body_limit,
                                        const UpdateServiceSettings& settings = {});

}  // namespace qm
