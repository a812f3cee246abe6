// The ordered-stream reader's sorting of frames: every size rule and role rule as one table of
// frames, each sent through a real secure session pair, and the state the reader itself keeps.

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "connection/control_frames.h"
#include "connection/control_tags.h"
#include "connection/ordered_reader.h"
#include "records/server_records.h"

namespace qm {
namespace {

using namespace control;

Bytes msg(std::string_view tag, std::size_t payload = 0, std::uint8_t fill = 0x41) {
    Bytes b(as_bytes(tag).begin(), as_bytes(tag).end());
    b.resize(tag.size() + payload, fill);
    return b;
}

Bytes with(std::string_view tag, ByteView payload) { return control_message(tag, {payload}); }

struct Pair {
    std::shared_ptr<SecureSession> host = std::make_shared<SecureSession>();
    std::shared_ptr<SecureSession> viewer = std::make_shared<SecureSession>();
    Pair() {
        Key32 secret;
        secret.data()[0] = 9;
        host->install_keys(*derive_session_keys(secret, SessionRole::Host));
        viewer->install_keys(*derive_session_keys(secret, SessionRole::Viewer));
    }
};

enum class Out { Dropped, Raw, Control, File, Stream, KeyFrame, AvcFormat, LanStart, LanStop,
                 PeerReady, InputError, Applied };

const char* name(Out o) {
    static const char* names[] = {"Dropped", "Raw", "Control", "File", "Stream", "KeyFrame",
                                  "AvcFormat", "LanStart", "LanStop", "PeerReady", "InputError",
                                  "Applied"};
    return names[static_cast<int>(o)];
}

Out kind_of(const RoutedFrame& r, bool applied) {
    if (r.input_error) return Out::InputError;
    if (r.file) return Out::File;
    if (r.video) {
        return std::visit(
            [](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, FrameFeed::Stream>) return Out::Stream;
                else if constexpr (std::is_same_v<V, FrameFeed::KeyFrame>) return Out::KeyFrame;
                else if constexpr (std::is_same_v<V, FrameFeed::AvcFormat>) return Out::AvcFormat;
                else if constexpr (std::is_same_v<V, FrameFeed::LanScreen>)
                    return v.start ? Out::LanStart : Out::LanStop;
                else return Out::Dropped;
            },
            r.video->value);
    }
    if (r.session) {
        return std::visit(
            [](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, ReaderMessage::Raw>) return Out::Raw;
                else if constexpr (std::is_same_v<V, ReaderMessage::Control>) return Out::Control;
                else if constexpr (std::is_same_v<V, ReaderMessage::PeerReady>) return Out::PeerReady;
                else return Out::Dropped;
            },
            r.session->value);
    }
    return applied ? Out::Applied : Out::Dropped;
}

Bytes json_frame(const RelayResponse& response) {
    return *handshake_to_vec(Handshake{response, kFileStreamVersion});
}

OfferId offer(std::uint8_t seed) {
    OfferId id;
    id.fill(seed);
    return id;
}

struct Fixture {
    Pair keys;
    ReaderShared shared;
    ReaderLocal local;
    int injected = 0;
    bool refuse_input = false;

    explicit Fixture(bool host_role) {
        shared.secure = host_role ? keys.host : keys.viewer;
        shared.inject = [this](const RemoteInput&) -> Result<void> {
            if (refuse_input) return fail(ErrorKind::Other, "refused here");
            ++injected;
            return {};
        };
        shared.lan_screen->set(LanScreenState{true, offer(5)});
    }
    // Seals message as the other side would.
    Bytes sealed_from_peer(ByteView message, bool host_role) {
        auto& peer = host_role ? *keys.viewer : *keys.host;
        return *peer.seal(SecureChannel::Ordered, message);
    }
};

TEST(OrderedReader, RoutesEveryKindOfFrame) {
    const Bytes input_json = remote_input_json(RemoteInput{KeyInput{"A", false, false, false}});
    Bytes vbase = msg(kVBase2, 4, 0);
    store_u32_be(vbase.data() + 8, 77);
    const Bytes screen_h = msg(kScreenH, 20);
    vbase.insert(vbase.end(), screen_h.begin(), screen_h.end());
    Bytes avcfmt = msg(kAvcFmt1, 0);
    {
        const std::uint8_t payload[13] = {0, 0, 0, 0, 0, 0, 0, 1, 0x07, 0x80, 0x04, 0x38, 30};
        avcfmt.insert(avcfmt.end(), payload, payload + 13);
    }
    const OfferId ours = offer(5), other = offer(6);

    struct Case {
        std::string what;
        bool host;
        Bytes bytes;
        bool sealed;
        Out expected;
        bool video_path = true;
        bool control_allowed = true;
    };
    const std::vector<Case> cases = {
        // Unsealed frames: only the relay's ready answers (host) and the handshake frames.
        {"host: relay ready answer", true, json_frame(RelayReady{2, "host", RelayStatus::Connected}),
         false, Out::PeerReady},
        {"host: relay refusal is no pairing", true,
         json_frame(RelayReject{RejectCode::Busy, "x"}), false, Out::Dropped},
        {"host: broken JSON", true, Bytes{'{', 'x'}, false, Out::Dropped},
        {"viewer: relay JSON is opened like any frame", false,
         json_frame(RelayReady{2, "viewer", RelayStatus::Connected}), false, Out::Dropped},
        {"host: QMNOISE1", true, msg(kNoise1, 48), false, Out::Raw},
        {"host: QMNOISE1 of any length", true, msg(kNoise1, 3), false, Out::Raw},
        {"host: 7 bytes of QMNOISE1", true, msg("QMNOISE", 0), false, Out::Dropped},
        {"host: QMNOISE2 is not the host's", true, msg(kNoise2, 80), false, Out::Dropped},
        {"viewer: QMNOISE2", false, msg(kNoise2, 80), false, Out::Raw},
        {"viewer: QMNOISE1 is not the viewer's", false, msg(kNoise1, 48), false, Out::Dropped},
        {"unsealed control message", true, msg(kPing, 8), false, Out::Dropped},
        {"unsealed QMRELAYKICK1 cannot be opened", false, msg(kRelayKick1), false, Out::Dropped},
        {"one byte", true, Bytes{0}, false, Out::Dropped},
        // Sealed messages.
        {"host: ping reaches the loop", true, msg(kPing, 8), true, Out::Control},
        {"host: QMKEYBOARD1 is taken by the reader", true, msg(kKeyboard1), true, Out::Dropped},
        {"host: QMKEYBOARD1 with a byte", true, msg(kKeyboard1, 1), true, Out::Control},
        {"host: input applied", true, with(kInput1, input_json), true, Out::Applied},
        {"host: unparsable input dropped", true, with(kInput1, as_bytes("{nope")), true,
         Out::Dropped},
        {"host: input without control dropped", true, with(kInput1, input_json), true,
         Out::Dropped, true, false},
        {"viewer: QMINPUT1 reaches the loop", false, with(kInput1, input_json), true, Out::Control},
        {"file side", true, msg(kFileAb1), true, Out::File},
        {"QMFILEAB1 with a byte reaches the loop", true, msg(kFileAb1, 1), true, Out::Control},
        {"file offer", false, msg(kFileO2, 30), true, Out::File},
        {"viewer: region frame", false, msg(kScreen3, 10), true, Out::Stream},
        {"viewer: 8-byte QMSCREEN", false, msg("QMSCREEN"), true, Out::Control},
        {"viewer: key frame base", false, vbase, true, Out::KeyFrame},
        // A viewer without datagrams shows the base's key frame as a stream frame.
        {"viewer: base without video path", false, vbase, true, Out::Stream, false},
        {"viewer: short base", false, msg(kVBase2, 12), true, Out::Control},
        {"viewer: format", false, avcfmt, true, Out::AvcFormat},
        {"viewer: unparsable format dropped", false, msg(kAvcFmt1, 3), true, Out::Dropped},
        {"viewer: LAN start for our offer", false, with(kLanSStart1, ours), true, Out::LanStart},
        {"viewer: LAN start for another offer", false, with(kLanSStart1, other), true,
         Out::Control},
        {"viewer: LAN stop for another offer", false, with(kLanSStop1, other), true, Out::Dropped},
        {"viewer: LAN stop for our offer", false, with(kLanSStop1, ours), true, Out::LanStop},
        {"host: screen message reaches the loop", true, msg(kScreen3, 10), true, Out::Control},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f(c.host);
        f.shared.control_flag->store(c.control_allowed);
        const ReaderConfig config{c.host, c.video_path};
        Bytes frame = c.sealed ? f.sealed_from_peer(c.bytes, c.host) : c.bytes;
        RoutedFrame r = route_ordered_frame(std::move(frame), config, f.shared, f.local);
        const Out got = kind_of(r, f.injected > 0);
        EXPECT_STREQ(name(got), name(c.expected));
        if (c.expected == Out::LanStart) {
            ASSERT_TRUE(r.session);
            EXPECT_TRUE(std::holds_alternative<ReaderMessage::LanScreenStarted>(r.session->value));
        }
        if (c.expected == Out::LanStop) {
            EXPECT_FALSE(f.shared.lan_screen->get().active);
            ASSERT_TRUE(r.session);
            EXPECT_TRUE(std::holds_alternative<ReaderMessage::LanScreenStopped>(r.session->value));
        }
        if (c.expected == Out::Stream && has_tag(c.bytes, kVBase2)) {
            EXPECT_EQ(std::get<FrameFeed::Stream>(r.video->value).message, screen_h);
        }
        if (c.expected == Out::KeyFrame) {
            auto& k = std::get<FrameFeed::KeyFrame>(r.video->value);
            EXPECT_EQ(k.base, 77u);
            EXPECT_EQ(k.message, screen_h);
        }
    }
}

TEST(OrderedReader, OpensOnlyFreshFramesInOrder) {
    Fixture f(true);
    const ReaderConfig config{true, false};
    const Bytes first = f.sealed_from_peer(msg(kPing, 8), true);
    const Bytes second = f.sealed_from_peer(msg(kPong, 8), true);
    EXPECT_TRUE(route_ordered_frame(second, config, f.shared, f.local).session);
    // Replayed, and older than the last one opened: both dropped.
    EXPECT_FALSE(route_ordered_frame(second, config, f.shared, f.local).session);
    EXPECT_FALSE(route_ordered_frame(first, config, f.shared, f.local).session);
    // Cut short, or with one byte changed.
    Bytes third = f.sealed_from_peer(msg(kPing, 8), true);
    Bytes cut(third.begin(), third.end() - 1);
    EXPECT_FALSE(route_ordered_frame(cut, config, f.shared, f.local).session);
    Bytes flipped = third;
    flipped[30] ^= 1;
    EXPECT_FALSE(route_ordered_frame(flipped, config, f.shared, f.local).session);
    EXPECT_TRUE(route_ordered_frame(third, config, f.shared, f.local).session);
    // Without keys nothing opens.
    Fixture no_keys(true);
    no_keys.shared.secure = std::make_shared<SecureSession>();
    EXPECT_FALSE(route_ordered_frame(no_keys.sealed_from_peer(msg(kPing, 8), true), config,
                                     no_keys.shared, no_keys.local)
                     .session);
}

TEST(OrderedReader, PairingResetsWhatTheLastViewerSet) {
    Fixture f(true);
    const ReaderConfig config{true, false};
    f.shared.control_flag->store(true);
    route_ordered_frame(f.sealed_from_peer(msg(kKeyboard1), true), config, f.shared, f.local);
    EXPECT_TRUE(f.local.focus_reporting);
    const auto counter = f.shared.input_counter->load();
    RelayReady ready{2, "host", RelayStatus::Connected};
    ready.viewer_number = "3100";
    RoutedFrame r = route_ordered_frame(json_frame(ready), config, f.shared, f.local);
    ASSERT_TRUE(r.session);
    auto& p = std::get<ReaderMessage::PeerReady>(r.session->value);
    EXPECT_EQ(p.ready.viewer_number, std::optional<std::string>("3100"));
    EXPECT_EQ(p.file_stream_version, kFileStreamVersion);
    EXPECT_FALSE(f.shared.control_flag->load());
    EXPECT_FALSE(f.local.focus_reporting);
    EXPECT_EQ(f.shared.input_counter->load(), counter + 1);
}

TEST(OrderedReader, InputRulesOnTheHost) {
    const ReaderConfig config{true, false};
    const Bytes key = with(kInput1, remote_input_json(RemoteInput{KeyInput{"A", false, false, false}}));
    const Bytes move = with(kInput1, remote_input_json(RemoteInput{PointerInput{0.1F, 0.2F}}));

    Fixture f(true);
    f.shared.control_flag->store(true);
    // Consent question open: discarded.
    f.shared.consent_gate->set(true);
    route_ordered_frame(f.sealed_from_peer(key, true), config, f.shared, f.local);
    EXPECT_EQ(f.injected, 0);
    f.shared.consent_gate->set(false);
    // A key wakes the capture; a pointer move does not.
    route_ordered_frame(f.sealed_from_peer(key, true), config, f.shared, f.local);
    EXPECT_EQ(f.injected, 1);
    EXPECT_TRUE(f.shared.input_notify.try_acquire());
    route_ordered_frame(f.sealed_from_peer(move, true), config, f.shared, f.local);
    EXPECT_EQ(f.injected, 2);
    EXPECT_FALSE(f.shared.input_notify.try_acquire());
    // Focus reporting counts wheel, button and key input.
    route_ordered_frame(f.sealed_from_peer(msg(kKeyboard1), true), config, f.shared, f.local);
    const auto before = f.shared.input_counter->load();
    route_ordered_frame(f.sealed_from_peer(key, true), config, f.shared, f.local);
    route_ordered_frame(f.sealed_from_peer(move, true), config, f.shared, f.local);
    EXPECT_EQ(f.shared.input_counter->load(), before + 1);
    // A refused injection comes back as the error text.
    f.refuse_input = true;
    RoutedFrame r = route_ordered_frame(f.sealed_from_peer(key, true), config, f.shared, f.local);
    EXPECT_EQ(r.input_error, std::optional<std::string>("refused here"));
}

// A viewer that numbers its input ("QMINPUT2", as after a LAN input channel) may send it on
// the control stream: the host applies each number once, in rising order, and a new pairing
// starts the numbers again.
TEST(OrderedReader, NumberedInputOnTheControlStream) {
    const ReaderConfig config{true, false};
    const Bytes json = remote_input_json(RemoteInput{KeyInput{"A", false, false, false}});
    const auto numbered = [&](std::uint64_t n, ByteView payload) {
        std::uint8_t number[8];
        store_u64_be(number, n);
        return control_message("QMINPUT2", {ByteView(number, 8), payload});
    };
    Fixture f(true);
    f.shared.control_flag->store(true);
    struct Step {
        const char* what;
        Bytes message;
        int injected_after;
        bool to_loop = false;  // no numbered input: the loop's catalogue drops it
    } steps[] = {
        {"number 1", numbered(1, json), 1},
        {"number 2", numbered(2, json), 2},
        {"number 2 again: a copy", numbered(2, json), 2},
        {"an older number", numbered(1, json), 2},
        {"a gap is fine", numbered(5, json), 3},
        {"unparsable input", numbered(6, as_bytes("{nope")), 3},
        {"too long", numbered(7, Bytes(8208 - 16 + 1, ' ')), 3, true},
        {"no number", control_message("QMINPUT2", {ByteView(json).first(7)}), 3, true},
        {"the plain form still applies", with(kInput1, json), 4},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        RoutedFrame r =
            route_ordered_frame(f.sealed_from_peer(step.message, true), config, f.shared, f.local);
        EXPECT_EQ(r.session.has_value(), step.to_loop);
        EXPECT_EQ(f.injected, step.injected_after);
    }
    route_ordered_frame(json_frame(RelayReady{2, "host", RelayStatus::Connected}), config,
                        f.shared, f.local);
    f.shared.control_flag->store(true);
    route_ordered_frame(f.sealed_from_peer(numbered(1, json), true), config, f.shared, f.local);
    EXPECT_EQ(f.injected, 5) << "the next viewer's numbers start at 1";
    // The viewer never applies input.
    Fixture viewer(false);
    RoutedFrame r = route_ordered_frame(viewer.sealed_from_peer(numbered(1, json), false),
                                        ReaderConfig{false, false}, viewer.shared, viewer.local);
    EXPECT_EQ(viewer.injected, 0);
    EXPECT_TRUE(r.session);
}

TEST(OrderedReader, ScreenMessagesResetTheReassemblerOnlyWithTheVideoPath) {
    for (bool video_path : {true, false}) {
        SCOPED_TRACE(video_path);
        Fixture f(false);
        f.shared.reassembler->with([](VideoFrameReassembler& r) { r.begin(3); });
        route_ordered_frame(f.sealed_from_peer(msg(kScreen1, 10), false),
                            ReaderConfig{false, video_path}, f.shared, f.local);
        EXPECT_EQ(f.shared.reassembler->with([](VideoFrameReassembler& r) { return r.active(); }),
                  !video_path);
    }
}

}  // namespace
}  // namespace qm
