// The update service client and the check and install threads against a test service on
// 127.0.0.1 with its own CA, server certificate and signing key: what a response head must hold,
// the limits that stop a download before it is read, the certificate check, the offer, and the
// install that stages the new build and starts it in the apply-update mode.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/temp_home.h"
#include "support/test_certs.h"
#include "update_test_kit.h"
#include "update_test_server.h"
#include "updater/apply_update.h"
#include "updater/update_service.h"
#include "updater/update_threads.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

std::string text_of(const Result<Bytes>& result) {
    return result ? "ok:" + std::string(as_text(*result)) : "error:" + result.error().text;
}

// The one event of a job, then the end of its channel.
UpdateEvent one_event(const UpdateEventReceiver& receiver) {
    auto event = receiver.receive_blocking_until(std::chrono::steady_clock::now() + 40s);
    EXPECT_TRUE(event.has_value()) << "no event";
    if (!event) return {UpdateEvent::Failed{"no event"}};
    const auto after = receiver.receive_blocking_until(std::chrono::steady_clock::now() + 10s);
    EXPECT_FALSE(after.has_value());
    if (!after) {
        EXPECT_EQ(after.error(), ReceiveError::Closed);
    }
    return std::move(*event);
}

std::string failure_of(const UpdateEvent& event) {
    const auto* failed = std::get_if<UpdateEvent::Failed>(&event.value);
    return failed ? failed->text : "no failure";
}

class UpdateService : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pki_.has_value()) << pki_.error().text;
        auto identity = server_identity_from_files(pki_->server().certificate, pki_->server().private_key);
        ASSERT_TRUE(identity.has_value()) << identity.error().text;
        server_ = std::make_unique<test::TestUpdateServer>(*identity);
        settings_.service.endpoint = server_->endpoint();
        settings_.service.ca_pem = pki_->ca_pem();
        settings_.service.public_key = signer_.public_key();
        // Short enough that a client waiting for bytes that never come shows as a timeout.
        settings_.service.io_timeout = 5s;
        settings_.own_executable = program();
        settings_.local_app_data = root_.path() / "local";
        env_.set("QM_STUB_LOG", log().string());
        fs::create_directories(program().parent_path());
        test::write_bytes(program(), test::stub_build("old", "exit=0"));
        ::chmod(program().c_str(), 0755);
    }

    // Every stub that was started is this test's child: end and collect it.
    void TearDown() override {
        for (const auto& start : test::stub_starts(log())) {
            const pid_t pid = static_cast<pid_t>(std::stol(start.at(1)));
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    fs::path program() const { return root_.path() / "app" / "quillmarch"; }
    fs::path log() const { return root_.path() / "starts.log"; }
    fs::path version_folder(const std::string& version) const {
        return root_.path() / "local" / "Quillmarch" / "updates" / version;
    }

    // The manifest with this release, and the file it names.
    Release serve_release(const Bytes& build, const std::string& version = "1.0.55") {
        Release release = test::release_of(build, version);
        manifest_ = signer_.manifest(Catalog{{release}});
        server_->set("/manifest.json", manifest_);
        server_->set("/" + release.filename, build);
        return release;
    }

    // The stub starts logged so far, waiting up to 10 s for the first.
    std::vector<std::vector<std::string>> wait_for_starts() const {
        for (int i = 0; i < 200; ++i) {
            auto starts = test::stub_starts(log());
            if (!starts.empty()) return starts;
            std::this_thread::sleep_for(50ms);
        }
        return {};
    }

    test::TempFolder root_;
    test::ScopedEnv env_;
    Result<test::TestPki> pki_ = test::TestPki::create();
    test::TestSigner signer_;
    std::unique_ptr<test::TestUpdateServer> server_;
    UpdateSettings settings_;
    Bytes manifest_;
};

TEST_F(UpdateService, TheRequestIsPlainHttp10AndTheHeadDecidesWhatIsRead) {
    const std::string head_pad(16384 - std::string("HTTP/1.0 200 X\r\nContent-Length: 2\r\nX: \r\n\r\n").size(), 'a');
    struct Case {
        const char* name;
        test::TestResponse response;
        std::uint64_t limit;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"head of exactly 16384 bytes", {"HTTP/1.0 200 X\r\nContent-Length: 2\r\nX: " + head_pad + "\r\n\r\nok"}, 65536,
         "ok:ok"},
        {"head without end within 16384 bytes", {"HTTP/1.0 200 X\r\nX: " + std::string(20000, 'a')}, 65536,
         std::string("error:") + kResponseTooLargeText},
        {"name in any case, value with plus", {"HTTP/1.0 200 X\r\ncOnTeNt-LeNgTh:  +5 \r\n\r\nhello"}, 65536, "ok:hello"},
        {"space before the colon", {"HTTP/1.0 200 X\r\nContent-Length : 5\r\n\r\nhello"}, 65536,
         std::string("error:") + kNoContentLengthText},
        {"unreadable length, then a readable one",
         {"HTTP/1.0 200 X\r\nContent-Length: 5x\r\nContent-Length: 5\r\n\r\nhello"}, 65536, "ok:hello"},
        {"404 with its body", {test::http_response(std::string(20, 'n'), 404)}, 65536,
         std::string("error:") + kServiceUnavailableText},
        {"404 without a length", {"HTTP/1.0 404 X\r\n\r\n"}, 65536, std::string("error:") + kNoContentLengthText},
        {"manifest of exactly the limit", {test::http_response(std::string(65536, 'm'))}, 65536,
         "ok:" + std::string(65536, 'm')},
        // No body follows: reading any of it would wait for the timeout.
        {"manifest length one above the limit", {"HTTP/1.0 200 X\r\nContent-Length: 65537\r\n\r\n"}, 65536,
         std::string("error:") + kDownloadTooLargeText},
        {"file length one above the limit", {"HTTP/1.0 200 X\r\nContent-Length: 67108865\r\n\r\n"}, kReleaseFileLimit,
         std::string("error:") + kDownloadTooLargeText},
        {"status with a plus", {"HTTP/1.0 +200 X\r\nContent-Length: 2\r\n\r\nok"}, 65536, "ok:ok"},
        {"status with letters", {"HTTP/1.0 200abc X\r\nContent-Length: 2\r\n\r\nok"}, 65536,
         std::string("error:") + kBadResponseText},
        {"status missing", {"HTTP/1.0\r\nContent-Length: 2\r\n\r\nok"}, 65536, std::string("error:") + kBadResponseText},
        {"head not UTF-8", {"HTTP/1.0 200 \xff\r\nContent-Length: 2\r\n\r\nok"}, 65536,
         "error:invalid utf-8 sequence from index 13"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->set("/case", c.response);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(text_of(fetch_from_update_service("/case", c.limit, settings_.service)), c.expected);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << "waited for the timeout";
    }
    const auto requests = server_->requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front(),
              fmt::format("GET /case HTTP/1.0\r\nHost: {}\r\nConnection: close\r\n\r\n", server_->endpoint()));

    // A body cut short is the stream's own failure, never a short success.
    server_->set("/case", test::TestResponse{"HTTP/1.0 200 X\r\nContent-Length: 9\r\n\r\nshort", true});
    const auto cut = fetch_from_update_service("/case", 65536, settings_.service);
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().kind, ErrorKind::UnexpectedEof);
}

TEST_F(UpdateService, OnlyACertificateOfTheUpdateCaForTheEndpointsAddressIsTrusted) {
    server_->set("/manifest.json", Bytes{'x'});
    ASSERT_EQ(text_of(fetch_from_update_service("/manifest.json", 65536, settings_.service)), "ok:x");

    auto other_address = pki_->issue({.ip_addresses = {"127.0.0.2"}}, "other-address");
    ASSERT_TRUE(other_address.has_value());
    auto other_pki = test::TestPki::create();
    ASSERT_TRUE(other_pki.has_value());
    auto identity = server_identity_from_files(other_address->certificate, other_address->private_key);
    ASSERT_TRUE(identity.has_value());
    test::TestUpdateServer other_server(*identity);
    other_server.set("/manifest.json", Bytes{'x'});

    struct Case {
        const char* name;
        std::string endpoint;
        std::string ca_pem;
        std::string error_part;
    };
    const std::vector<Case> cases = {
        {"certificate for another address", other_server.endpoint(), pki_->ca_pem(), "does not match"},
        {"certificate of another CA", server_->endpoint(), other_pki->ca_pem(), "issuer is unknown"},
        {"the built-in CA", server_->endpoint(), std::string(builtin_update_ca_pem()), "issuer is unknown"},
        {"not an address", "localhost:18445", pki_->ca_pem(), kBadServiceAddressText},
        {"no port", "127.0.0.1", pki_->ca_pem(), kBadServiceAddressText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateServiceSettings service = settings_.service;
        service.endpoint = c.endpoint;
        service.ca_pem = c.ca_pem;
        const auto result = fetch_from_update_service("/manifest.json", 65536, service);
        ASSERT_FALSE(result.has_value());
        EXPECT_NE(result.error().text.find(c.error_part), std::string::npos) << result.error().text;
    }
    EXPECT_TRUE(other_server.requests().empty());
}

TEST_F(UpdateService, TheCheckOffersOnlyAStrictlyNewerGenuineRelease) {
    const Bytes build = test::stub_build("new", "exit=0");
    {
        const Release release = serve_release(build, "1.0.55");
        const auto event = one_event(start_update_check(settings_));
        const auto* available = std::get_if<UpdateEvent::Available>(&event.value);
        ASSERT_NE(available, nullptr) << failure_of(event);
        EXPECT_EQ(available->release, release);
    }
    for (const char* version : {"1.0.54", "1.0.9", "0.99.99"}) {
        SCOPED_TRACE(version);
        serve_release(build, version);
        const auto event = one_event(start_update_check(settings_));
        EXPECT_TRUE(std::holds_alternative<UpdateEvent::UpToDate>(event.value)) << failure_of(event);
    }

    // One character of the payload changed after signing.
    serve_release(build, "1.0.55");
    std::string tampered(as_text(manifest_));
    tampered.replace(tampered.find("1.0.55"), 6, "1.0.56");
    server_->set("/manifest.json", Bytes(tampered.begin(), tampered.end()));
    EXPECT_EQ(failure_of(one_event(start_update_check(settings_))), kBadSignatureText);

    // A release that fails the rules and a service that answers with an error end the same way.
    Release bad = test::release_of(build);
    bad.filename = "..";
    server_->set("/manifest.json", signer_.manifest(Catalog{{bad}}));
    EXPECT_EQ(failure_of(one_event(start_update_check(settings_))), kBadReleaseText);
    server_->set("/manifest.json", test::TestResponse{test::http_response("", 503)});
    EXPECT_EQ(failure_of(one_event(start_update_check(settings_))), kServiceUnavailableText);
}

TEST_F(UpdateService, TheInstallStagesTheVerifiedBuildAndStartsTheApplyUpdateMode) {
    const Bytes build = test::stub_build("new", "exit=0");
    const Release release = serve_release(build);
    const auto event = one_event(start_update_install(release, settings_));
    ASSERT_TRUE(std::holds_alternative<UpdateEvent::InstallLaunched>(event.value)) << failure_of(event);

    // One fresh private folder with the executable build and the manifest byte for byte.
    std::vector<fs::path> staged;
    for (const auto& entry : fs::directory_iterator(version_folder("1.0.55"))) staged.push_back(entry.path());
    ASSERT_EQ(staged.size(), 1u);
    const fs::path folder = staged.front();
    EXPECT_TRUE(folder.filename().string().starts_with(".tmp"));
    EXPECT_EQ(folder.filename().string().size(), 10u);
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(test::read_bytes(folder / release.filename), build);
    EXPECT_EQ(mode_of(folder / release.filename), 0700u);
    EXPECT_EQ(test::read_bytes(folder / "manifest.json"), manifest_);
    EXPECT_EQ(mode_of(folder / "manifest.json"), 0600u);

    // The staged build runs with exactly the apply-update arguments, in the program folder, in a
    // session of its own.
    const auto starts = wait_for_starts();
    ASSERT_EQ(starts.size(), 1u);
    const auto& start = starts.front();
    ASSERT_GE(start.size(), 4u);
    EXPECT_EQ(start[0], "new");
    EXPECT_EQ(start[2], start[1]) << "not a session leader";
    EXPECT_EQ(start[3], program().parent_path().string());
    const std::vector<std::string> arguments(start.begin() + 4, start.end());
    EXPECT_EQ(arguments, (std::vector<std::string>{"--apply-update", program().string(), std::to_string(::getpid()),
                                                   (folder / "manifest.json").string()}));
    // The probe file is gone again.
    std::vector<std::string> program_folder;
    for (const auto& entry : fs::directory_iterator(program().parent_path())) {
        program_folder.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(program_folder, std::vector<std::string>{"quillmarch"});

    // A second install of the same version stages beside the first.
    ASSERT_TRUE(std::holds_alternative<UpdateEvent::InstallLaunched>(
        one_event(start_update_install(release, settings_)).value));
    EXPECT_EQ(std::distance(fs::directory_iterator(version_folder("1.0.55")), fs::directory_iterator()), 2);
}

TEST_F(UpdateService, AnInstallThatCannotBeTrustedStagesAndStartsNothing) {
    const Bytes build = test::stub_build("new", "exit=0");
    struct Case {
        const char* name;
        std::function<Release(Release)> setup;  // gets the served release, gives the offered one
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"newer version since the check",
         [&](Release r) {
             r.version = "1.0.56";
             return r;
         },
         kReleaseChangedText},
        {"digest in other letter case",
         [&](Release r) {
             for (auto& c : r.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return r;
         },
         kReleaseChangedText},
        {"file one byte short",
         [&](Release r) {
             server_->set("/" + r.filename, Bytes(build.begin(), build.end() - 1));
             return r;
         },
         kFileCheckFailedText},
        {"file other than its digest",
         [&](Release r) {
             Bytes changed = build;
             changed.back() ^= 1;
             server_->set("/" + r.filename, changed);
             return r;
         },
         kFileCheckFailedText},
        {"file length above the limit",
         [&](Release r) {
             server_->set("/" + r.filename, test::TestResponse{"HTTP/1.0 200 X\r\nContent-Length: 67108865\r\n\r\n"});
             return r;
         },
         kDownloadTooLargeText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Release offered = c.setup(serve_release(build));
        EXPECT_EQ(failure_of(one_event(start_update_install(offered, settings_))), c.expected);
    }
    if (::geteuid() != 0) {
        // A program folder that takes no file stops at the probe.
        serve_release(build);
        ::chmod(program().parent_path().c_str(), 0500);
        const auto text = failure_of(one_event(start_update_install(test::release_of(build), settings_)));
        ::chmod(program().parent_path().c_str(), 0700);
        EXPECT_TRUE(text.starts_with("Нет доступа к папке Quillmarch: ")) << text;
    }
    EXPECT_FALSE(fs::exists(version_folder("1.0.55")));
    EXPECT_TRUE(test::stub_starts(log()).empty());
}

TEST_F(UpdateService, AStagedBuildThatCannotStartIsRemovedAgain) {
    // Verified bytes that are no program: the start fails and the staging folder goes.
    const Release release = serve_release(Bytes(4096, 0x5a));
    const auto event = one_event(start_update_install(release, settings_));
    EXPECT_NE(failure_of(event), "no failure");
    EXPECT_EQ(std::distance(fs::directory_iterator(version_folder("1.0.55")), fs::directory_iterator()), 0);
    EXPECT_TRUE(test::stub_starts(log()).empty());
}

}  // namespace
}  // namespace qm
