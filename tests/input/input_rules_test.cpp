// The host's rules for remote input without a desktop: the events each record stands for, the
// key-name table both ends share, and click detection.

#include <gtest/gtest.h>

#include <SDL2/SDL_scancode.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "screen/input_injection.h"
#include "screen/remote_keys.h"

namespace qm {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::vector<InputEvent> events_of(const RemoteInput& input) {
    auto r = remote_input_events(input);
    EXPECT_TRUE(r) << r.error().text;
    return r ? *r : std::vector<InputEvent>{};
}

std::string error_of(const RemoteInput& input) {
    auto r = remote_input_events(input);
    return r ? "ok" : r.error().text;
}

KeyInputEvent key(std::uint16_t k, std::uint32_t flags = 0) { return KeyInputEvent{k, 0, flags}; }
KeyInputEvent unit(std::uint16_t u, bool up) { return KeyInputEvent{0, u, kKeyUnicode | (up ? kKeyUp : 0)}; }

TEST(InputRules, AbsoluteCoordinates) {
    EXPECT_EQ(absolute_coordinate(0.0f), 0);
    EXPECT_EQ(absolute_coordinate(0.5f), 32768);  // 32767.5 rounds away from zero
    EXPECT_EQ(absolute_coordinate(1.0f), 65535);
    EXPECT_EQ(absolute_coordinate(1.5f), 65535);
    EXPECT_EQ(absolute_coordinate(-2.0f), 0);
    EXPECT_EQ(absolute_coordinate(0.25f), 16384);  // 16383.75
}

TEST(InputRules, PointerButtonAndWheelEvents) {
    const auto move = kMouseMove | kMouseAbsolute;
    EXPECT_EQ(events_of(PointerInput{1.5f, -2.0f}),
              (std::vector<InputEvent>{MouseInputEvent{65535, 0, 0, move}}));
    EXPECT_EQ(events_of(WheelInput{-120}),
              (std::vector<InputEvent>{MouseInputEvent{0, 0, -120, kMouseWheel}}));
    const std::uint32_t flags[3][2] = {{kMouseLeftDown, kMouseLeftUp},
                                       {kMouseRightDown, kMouseRightUp},
                                       {kMouseMiddleDown, kMouseMiddleUp}};
    for (std::uint8_t b = 0; b < 3; ++b)
        for (bool down : {true, false})
            EXPECT_EQ(events_of(ButtonInput{0.5f, 0.25f, b, down}),
                      (std::vector<InputEvent>{MouseInputEvent{32768, 16384, 0, move},
                                               MouseInputEvent{0, 0, 0, flags[b][down ? 0 : 1]}}));

    // The button is checked before the coordinates.
    EXPECT_EQ(error_of(ButtonInput{kNaN, kNaN, 3, true}), kUnknownMouseButton);
    EXPECT_EQ(error_of(ButtonInput{0, 0, 255, false}), kUnknownMouseButton);
    EXPECT_EQ(error_of(ButtonInput{kInf, 0, 0, true}), kBadPointerCoordinates);
    EXPECT_EQ(error_of(PointerInput{0, kNaN}), kBadPointerCoordinates);
    EXPECT_EQ(error_of(PointerInput{-kInf, 0}), kBadPointerCoordinates);
}

TEST(InputRules, KeyEvents) {
    // Modifiers down in the order Ctrl, Shift, Alt and up in reverse; none extended.
    EXPECT_EQ(events_of(KeyInput{"a", true, false, false}),
              (std::vector<InputEvent>{key(vk::control), key('A'), key('A', kKeyUp),
                                       key(vk::control, kKeyUp)}));
    EXPECT_EQ(events_of(KeyInput{"End", true, true, true}),
              (std::vector<InputEvent>{key(vk::control), key(vk::shift), key(vk::menu),
                                       key(vk::end, kKeyExtended),
                                       key(vk::end, kKeyExtended | kKeyUp), key(vk::menu, kKeyUp),
                                       key(vk::shift, kKeyUp), key(vk::control, kKeyUp)}));
    EXPECT_EQ(events_of(KeyInput{"Enter", false, false, false}),
              (std::vector<InputEvent>{key(vk::enter), key(vk::enter, kKeyUp)}));
    for (const char* ignored : {"Insert", "Num5", "F13", "Minus", ".", "enter", ""})
        EXPECT_TRUE(events_of(KeyInput{ignored, true, false, false}).empty()) << ignored;
}

TEST(InputRules, TextEvents) {
    EXPECT_EQ(events_of(TextInput{"Жa"}),
              (std::vector<InputEvent>{unit(0x416, false), unit(0x416, true), unit('a', false),
                                       unit('a', true)}));
    // Outside the basic plane: both surrogates, each pressed and released.
    EXPECT_EQ(events_of(TextInput{"😀"}),
              (std::vector<InputEvent>{unit(0xD83D, false), unit(0xD83D, true), unit(0xDE00, false),
                                       unit(0xDE00, true)}));
    EXPECT_TRUE(events_of(TextInput{""}).empty());
    EXPECT_EQ(events_of(TextInput{std::string(4096, 'x')}).size(), 8192u);
    EXPECT_TRUE(events_of(TextInput{std::string(4097, 'x')}).empty());
    std::string cyrillic;
    for (int i = 0; i < 2048; ++i) cyrillic += "Ж";  // 4096 bytes, 2048 units
    EXPECT_EQ(events_of(TextInput{cyrillic}).size(), 4096u);
    EXPECT_TRUE(events_of(TextInput{cyrillic + "a"}).empty());
    // Bytes that are no UTF-8 type the replacement character rather than garbage.
    EXPECT_EQ(events_of(TextInput{"\xff"}),
              (std::vector<InputEvent>{unit(0xFFFD, false), unit(0xFFFD, true)}));
}

TEST(InputRules, HostKeyNames) {
    const struct {
        const char* name;
        std::optional<HostKey> key;
    } cases[] = {
        {"a", HostKey{0x41, false}},   {"z", HostKey{0x5A, false}},  {"Q", HostKey{0x51, false}},
        {"0", HostKey{0x30, false}},   {"9", HostKey{0x39, false}},  {"F1", HostKey{0x70, false}},
        {"F9", HostKey{0x78, false}},  {"F10", HostKey{0x79, false}}, {"F12", HostKey{0x7B, false}},
        {"Tab", HostKey{0x09, false}}, {"End", HostKey{0x23, true}}, {"Home", HostKey{0x24, true}},
        {"Enter", HostKey{0x0D, false}}, {"Space", HostKey{0x20, false}},
        {"Escape", HostKey{0x1B, false}}, {"PageUp", HostKey{0x21, true}},
        {"Delete", HostKey{0x2E, true}}, {"ArrowUp", HostKey{0x26, true}},
        {"PageDown", HostKey{0x22, true}}, {"Backspace", HostKey{0x08, false}},
        {"ArrowDown", HostKey{0x28, true}}, {"ArrowLeft", HostKey{0x25, true}},
        {"ArrowRight", HostKey{0x27, true}},
        // One character that is no letter or digit would press an unrelated key ("." is the
        // code of Delete): ignored, like every name not in the table.
        {".", std::nullopt}, {" ", std::nullopt}, {"\x11", std::nullopt}, {"Ж", std::nullopt},
        {"Insert", std::nullopt}, {"Num5", std::nullopt}, {"F13", std::nullopt},
        {"F0", std::nullopt}, {"f1", std::nullopt}, {"enter", std::nullopt},
        {"Minus", std::nullopt}, {"", std::nullopt}, {"Enter ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(host_key_for_name(c.name), c.key) << c.name;
}

TEST(InputRules, ViewerKeyNamesMeetTheHostTable) {
    EXPECT_EQ(key_name_for_scancode(SDL_SCANCODE_A), "A");
    EXPECT_EQ(key_name_for_scancode(SDL_SCANCODE_Z), "Z");
    EXPECT_EQ(key_name_for_scancode(SDL_SCANCODE_1), "Num1");
    EXPECT_EQ(key_name_for_scancode(SDL_SCANCODE_0), "Num0");
    EXPECT_EQ(key_name_for_scancode(SDL_SCANCODE_KP_7), "Num7");
    EXPECT_EQ(key_name_for_scancode(SDL_SCANCODE_F12), "F12");
    EXPECT_EQ(key_name_for_scancode(SDL_SCANCODE_F24), "F24");
    EXPECT_EQ(key_name_for_scancode(SDL_SCANCODE_KP_ENTER), "Enter");
    EXPECT_EQ(key_name_for_scancode(SDL_SCANCODE_PERIOD), "Period");
    EXPECT_EQ(key_name_for_scancode(SDL_SCANCODE_LCTRL), std::nullopt);
    EXPECT_EQ(key_name_for_scancode(-1), std::nullopt);

    // Every name the host acts on can be produced by the viewer, and every letter the viewer
    // names reaches the host as the same key.
    std::vector<std::string> produced;
    for (int sc = 0; sc < SDL_NUM_SCANCODES; ++sc)
        if (auto name = key_name_for_scancode(sc)) produced.emplace_back(*name);
    for (const char* host : {"F1", "F11", "F12", "Tab", "End", "Home", "Enter", "Space", "Escape",
                             "PageUp", "Delete", "ArrowUp", "PageDown", "Backspace", "ArrowDown",
                             "ArrowLeft", "ArrowRight", "A", "M", "Z"})
        EXPECT_NE(std::find(produced.begin(), produced.end(), host), produced.end()) << host;
    for (const auto& name : produced)
        if (name.size() == 1) {
            EXPECT_EQ(host_key_for_name(name)->virtual_key, name[0]);
        }
}

// The normalised position whose screen pixel is p on a side of n pixels.
float at(int p, int n) { return (static_cast<float>(p) + 0.5f) / static_cast<float>(n); }

TEST(InputRules, ClickDetection) {
    const ScreenSize screen{1920, 1080};
    auto pointer = [&](int x, int y) { return RemoteInput{PointerInput{at(x, 1920), at(y, 1080)}}; };
    auto button = [&](int x, int y, bool down, std::uint8_t b = 0) {
        return RemoteInput{ButtonInput{at(x, 1920), at(y, 1080), b, down}};
    };
    EXPECT_EQ(screen_pixel(at(100, 1920), at(100, 1080), screen), (ScreenPoint{100, 100}));
    EXPECT_EQ(screen_pixel(1.0f, 1.0f, screen), (ScreenPoint{1919, 1079}));

    // The reader passes the generation before its increment for buttons, the current one for
    // moves: press at g=7 (counter then 8), moves at 8, release at 8.
    {
        ClickTracker t;
        EXPECT_FALSE(detect_click(t, button(100, 100, true), 7, screen));
        EXPECT_TRUE(t.armed);
        EXPECT_EQ(t.generation, 8u);
        EXPECT_FALSE(detect_click(t, pointer(104, 96), 8, screen));
        EXPECT_EQ(detect_click(t, button(104, 96, false), 8, screen), (ScreenPoint{104, 96}));
        EXPECT_FALSE(t.armed);
        EXPECT_FALSE(detect_click(t, button(104, 96, false), 9, screen));  // disarmed
    }
    // Disarmed by a move 5 pixels away, by a Key or Wheel between press and release (their
    // generation no longer matches, and they disarm by themselves), by another button.
    const RemoteInput between[] = {pointer(105, 100), RemoteInput{KeyInput{"A"}},
                                   RemoteInput{WheelInput{120}}, RemoteInput{TextInput{"a"}},
                                   button(100, 100, true, 1), pointer(100, 100)};
    for (std::size_t i = 0; i < std::size(between); ++i) {
        ClickTracker t;
        detect_click(t, button(100, 100, true), 0, screen);
        // The last case is a move whose generation does not match: other input came between.
        detect_click(t, between[i], i + 1 == std::size(between) ? 5 : 1, screen);
        EXPECT_FALSE(detect_click(t, button(100, 100, false), 1, screen)) << i;
    }
    {
        ClickTracker t;  // released too far away
        detect_click(t, button(100, 100, true), 0, screen);
        EXPECT_FALSE(detect_click(t, button(100, 105, false), 1, screen));
    }
    {
        ClickTracker t;  // a press with a coordinate that is no number does not arm
        detect_click(t, RemoteInput{ButtonInput{kNaN, 0.5f, 0, true}}, 0, screen);
        EXPECT_FALSE(t.armed);
        EXPECT_FALSE(detect_click(t, button(0, 0, false), 1, screen));
    }
    {
        ClickTracker t;  // a release with a bad coordinate is no click
        detect_click(t, button(10, 10, true), 0, screen);
        EXPECT_FALSE(detect_click(t, RemoteInput{ButtonInput{10.0f / 1920, kInf, 0, false}}, 1, screen));
    }
}

}  // namespace
}  // namespace qm
