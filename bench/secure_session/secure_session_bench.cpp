// Seal + open throughput of the secure session on one core, against libsodium's bare
// XChaCha20-Poly1305 on buffers of the same size: the difference is the cost of our framing
// (sequence number, random nonce, envelope, lock, replay check, buffers). Also the handshake and
// the access-key derivation, whose times the user waits through.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include "core/bytes.h"
#include "secure_session/access_key.h"
#include "secure_session/e2e.h"
#include "secure_session/handshake.h"
#include "secure_session/secure_session.h"

namespace {

using namespace qm;

void BM_RawXChaCha20Poly1305(benchmark::State& state) {
    if (sodium_init() < 0) state.SkipWithError("libsodium unavailable");
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    const Key32 key = Key32::random();
    Bytes message(size, 0x5A);
    Bytes sealed(size + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    Bytes opened(size);
    std::uint8_t nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES] = {};
    for (auto _ : state) {
        unsigned long long len = 0;
        crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &len, message.data(), size,
                                                   nullptr, 0, nullptr, nonce, key.data());
        if (crypto_aead_xchacha20poly1305_ietf_decrypt(opened.data(), &len, nullptr,
                                                       sealed.data(), sealed.size(), nullptr, 0,
                                                       nonce, key.data()) != 0)
            state.SkipWithError("open failed");
        benchmark::DoNotOptimize(opened.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// The bare cipher plus a fresh system-random nonce per message, which the envelope needs; shows
// how much of the framing cost is the random generator alone.
void BM_RawXChaCha20Poly1305RandomNonce(benchmark::State& state) {
    if (sodium_init() < 0) state.SkipWithError("libsodium unavailable");
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    const Key32 key = Key32::random();
    Bytes message(size, 0x5A);
    Bytes sealed(size + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    Bytes opened(size);
    std::uint8_t nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES] = {};
    for (auto _ : state) {
        randombytes_buf(nonce, sizeof nonce);
        unsigned long long len = 0;
        crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &len, message.data(), size,
                                                   nullptr, 0, nullptr, nonce, key.data());
        if (crypto_aead_xchacha20poly1305_ietf_decrypt(opened.data(), &len, nullptr,
                                                       sealed.data(), sealed.size(), nullptr, 0,
                                                       nonce, key.data()) != 0)
            state.SkipWithError("open failed");
        benchmark::DoNotOptimize(opened.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_SecureSessionSealOpen(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    // Datagram-sized messages go on the video channel (replay window), chunks on the file
    // channel (strict order), as in a session.
    const SecureChannel channel = size <= 1500 ? SecureChannel::Video : SecureChannel::File;
    const Key32 secret = Key32::random();
    SecureSession host;
    SecureSession viewer;
    host.install_keys(*derive_session_keys(secret, SessionRole::Host));
    viewer.install_keys(*derive_session_keys(secret, SessionRole::Viewer));
    const Bytes message(size, 0x5A);
    for (auto _ : state) {
        auto sealed = host.seal(channel, message);
        auto opened = viewer.open(channel, *sealed);
        if (!opened) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(opened->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// One access-key derivation: the pause the user sees after typing a password.
void BM_DeriveAccessKey(benchmark::State& state) {
    for (auto _ : state) {
        auto key = derive_access_key("correct horse battery", "1234");
        if (!key) state.SkipWithError("derivation failed");
        benchmark::DoNotOptimize(key->data());
    }
}

// A whole handshake, both sides, in one thread.
void BM_Handshake(benchmark::State& state) {
    const Key32 psk = Key32::random();
    for (auto _ : state) {
        auto start = start_secure_initiator(psk);
        auto answer = answer_secure_responder(psk, ByteView(start->first_message).subspan(8));
        auto keys = finish_secure_initiator(std::move(start->initiator),
                                            ByteView(answer->second_message).subspan(8));
        if (!keys) state.SkipWithError("handshake failed");
        benchmark::DoNotOptimize(keys->session_secret.data());
    }
}

BENCHMARK(BM_RawXChaCha20Poly1305)->Arg(1200)->Arg(8192);
BENCHMARK(BM_RawXChaCha20Poly1305RandomNonce)->Arg(1200)->Arg(8192);
BENCHMARK(BM_SecureSessionSealOpen)->Arg(1200)->Arg(8192);
BENCHMARK(BM_Handshake)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeriveAccessKey)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
