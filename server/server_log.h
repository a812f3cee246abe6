#pragma once
// The server's log: one line per event, with the time, to a sink (standard error by default).
// Callers pass only texts they built from checked values (numbers, addresses, codes): never a
// token, a proof or a byte of a forwarded payload.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qm::server {

class ServerLog {
public:
    using Sink = std::function<void(std::string_view line)>;

    // Standard error; info lines only when not quiet.
    explicit ServerLog(bool quiet = false);
    // Every line (info and warnings alike) goes to sink, without a time stamp.
    explicit ServerLog(Sink sink);

    void info(std::string_view text) const;
    void warn(std::string_view text) const;

private:
    void write(std::string_view level, std::string_view text) const;
    std::shared_ptr<const Sink> sink_;
    bool quiet_ = false;
};

}  // namespace qm::server
