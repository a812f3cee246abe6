#pragma once
// A test update service on 127.0.0.1: TLS over TCP with a certificate made at run time, answering
// each GET with the raw response bytes set for its path. After answering it keeps the connection
// open until the client closes it (unless told to close), so a client that reads more than it
// should waits for its timeout instead of meeting an end.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "quic/config.h"
#include "quic/tls_stream.h"

namespace qm::test {

struct TestResponse {
    std::string bytes;         // head and body exactly as sent
    bool close_after = false;  // end the connection right after sending
};

// "HTTP/1.0 <status>" with a Content-Length and the body.
inline std::string http_response(std::string_view body, int status = 200) {
    return fmt::format("HTTP/1.0 {} X\r\nContent-Length: {}\r\n\r\n{}", status, body.size(), body);
}

class TestUpdateServer {
public:
    explicit TestUpdateServer(std::shared_ptr<const TlsServerIdentity> identity)
        : identity_(std::move(identity)),
          acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    TestUpdateServer(const TestUpdateServer&) = delete;
    TestUpdateServer& operator=(const TestUpdateServer&) = delete;
    ~TestUpdateServer() {
        io_.stop();
        thread_.join();
    }

    std::string endpoint() const { return fmt::format("127.0.0.1:{}", acceptor_.local_endpoint().port()); }

    void set(const std::string& path, TestResponse response) {
        std::lock_guard lock(mutex_);
        routes_[path] = std::move(response);
    }
    void set(const std::string& path, Bytes body) { set(path, TestResponse{http_response(as_text(body))}); }

    // The request heads received so far, in order.
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            std::error_code error;
            asio::ip::tcp::socket socket =
                co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, error));
            if (error) co_return;
            asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
        auto stream = co_await tls_accept(std::move(socket), identity_);
        if (!stream) co_return;
        std::string request;
        std::uint8_t buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            auto got = co_await stream->read_some(buffer);
            if (!got || *got == 0 || request.size() > 65536) co_return;
            request.append(reinterpret_cast<const char*>(buffer), *got);
        }
        TestResponse response{"HTTP/1.0 404 X\r\nContent-Length: 0\r\n\r\n"};
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            const auto start = request.find(' ') + 1;
            const auto path = request.substr(start, request.find(' ', start) - start);
            if (const auto found = routes_.find(path); found != routes_.end()) response = found->second;
        }
        if (!co_await stream->write_all(as_bytes(response.bytes))) co_return;
        if (response.close_after) {
            (void)co_await stream->shutdown();
            stream->close();
            co_return;
        }
        for (;;) {
            auto got = co_await stream->read_some(buffer);
            if (!got || *got == 0) co_return;
        }
    }

    asio::io_context io_;
    std::shared_ptr<const TlsServerIdentity> identity_;
    asio::ip::tcp::acceptor acceptor_;
    mutable std::mutex mutex_;
    std::map<std::string, TestResponse> routes_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace qm::test
