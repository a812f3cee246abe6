// The repaint scheduler (earliest deadline, wake-ups from other threads through SDL's event
// queue) and the ordered input list built from SDL events.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <SDL.h>

#include "interface/input_frame.h"
#include "interface/repaint.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using Clock = RepaintScheduler::Clock;

TEST(RepaintScheduler, KeepsTheEarliestDeadlineAndServesItOnce) {
    RepaintScheduler repaint;
    const Clock::time_point t0 = Clock::now();
    EXPECT_FALSE(repaint.wait_limit(t0).has_value());  // nothing asked: wait for events
    repaint.request_after(250ms, t0);
    repaint.request_after(16ms, t0);
    repaint.request_after(500ms, t0);
    EXPECT_EQ(repaint.deadline(), t0 + 16ms);
    EXPECT_EQ(repaint.wait_limit(t0), 16ms);
    EXPECT_EQ(repaint.wait_limit(t0 + 10ms), 6ms);
    EXPECT_FALSE(repaint.take_due(t0 + 15ms));
    EXPECT_TRUE(repaint.take_due(t0 + 16ms));
    EXPECT_FALSE(repaint.take_due(t0 + 17ms));
    EXPECT_FALSE(repaint.deadline().has_value());
    repaint.request_after(-5ms, t0);  // a past request is due at once
    EXPECT_EQ(repaint.wait_limit(t0), 0ms);
}

TEST(RepaintScheduler, AnotherThreadWakesTheWaitingLoopThroughAnSdlEvent) {
    ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0) << SDL_GetError();
    const Uint32 type = SDL_RegisterEvents(1);
    ASSERT_NE(type, static_cast<Uint32>(-1));
    {
        RepaintScheduler repaint;
        repaint.set_waker([type] {
            SDL_Event event{};
            event.type = type;
            SDL_PushEvent(&event);
        });
        RepaintHandle handle = repaint.handle();
        std::thread other([handle] {
            std::this_thread::sleep_for(50ms);
            handle.request();
        });
        SDL_Event event{};
        const auto start = Clock::now();
        bool woken = false;
        while (!woken && Clock::now() - start < 5s) {
            woken = SDL_WaitEventTimeout(&event, 5000) == 1 && event.type == type;
        }
        other.join();
        EXPECT_TRUE(woken);
        EXPECT_TRUE(repaint.take_immediate());
        EXPECT_FALSE(repaint.take_immediate());

        // Once the window has closed, a handle kept elsewhere only sets the flag.
        repaint.close();
        handle.request();
        EXPECT_EQ(SDL_PeepEvents(&event, 1, SDL_PEEKEVENT, type, type), 0);
    }
    SDL_Quit();
}

SDL_Event key(Uint32 type, SDL_Keycode sym, Uint16 mod, SDL_Scancode scancode = SDL_SCANCODE_UNKNOWN) {
    SDL_Event e{};
    e.type = type;
    e.key.keysym.sym = sym;
    e.key.keysym.mod = mod;
    e.key.keysym.scancode = scancode;
    return e;
}

SDL_Event text(const char* utf8) {
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    SDL_strlcpy(e.text.text, utf8, sizeof e.text.text);
    return e;
}

TEST(InputFrame, KeepsDeliveryOrderAndMakesEditCommandsOfCtrlKeys) {
    InputFrame frame;
    frame.add(key(SDL_KEYDOWN, SDLK_a, KMOD_NONE, SDL_SCANCODE_A));
    frame.add(text("ф"));
    frame.add(key(SDL_KEYUP, SDLK_a, KMOD_NONE, SDL_SCANCODE_A));
    SDL_Event motion{};
    motion.type = SDL_MOUSEMOTION;
    motion.motion.x = 10;
    motion.motion.y = 20;
    frame.add(motion);
    SDL_Event wheel{};
    wheel.type = SDL_MOUSEWHEEL;
    wheel.wheel.y = -1;
    frame.add(wheel);
    frame.add(key(SDL_KEYDOWN, SDLK_c, KMOD_LCTRL));
    frame.add(text("c"));  // the shortcut's text is dropped
    frame.add(key(SDL_KEYDOWN, SDLK_v, KMOD_RCTRL));
    frame.add(key(SDL_KEYDOWN, SDLK_x, KMOD_LALT));
    frame.add(text("x"));  // Alt+letter is a shortcut too
    frame.add(key(SDL_KEYDOWN, SDLK_q, KMOD_RALT));
    frame.add(text("@"));  // but AltGr composes text
    SDL_Event drop{};
    drop.type = SDL_DROPFILE;
    char path[] = "/tmp/файл.txt";
    drop.drop.file = path;
    frame.add(drop);

    const std::vector<InputKind> kinds{InputKind::Key,   InputKind::Text, InputKind::Key,  InputKind::PointerMoved,
                                       InputKind::Wheel, InputKind::Key,  InputKind::Copy, InputKind::Key,
                                       InputKind::Paste, InputKind::Key,  InputKind::Key,  InputKind::Text,
                                       InputKind::DroppedFile};
    ASSERT_EQ(frame.events().size(), kinds.size());
    for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(frame.events()[i].kind, kinds[i]) << i;
    const auto& e = frame.events();
    EXPECT_EQ(e[0].key, "A");
    EXPECT_TRUE(e[0].pressed);
    EXPECT_EQ(e[0].scancode, SDL_SCANCODE_A);
    EXPECT_EQ(e[1].text, "ф");
    EXPECT_FALSE(e[2].pressed);
    EXPECT_FLOAT_EQ(e[3].x, 10);
    EXPECT_FLOAT_EQ(e[4].y, -1);
    EXPECT_TRUE(e[5].modifiers.ctrl);
    EXPECT_TRUE(e[9].modifiers.alt);
    EXPECT_EQ(e[11].text, "@");
    EXPECT_EQ(e[12].text, "/tmp/файл.txt");

    // A step that handles a key takes it out of its copy of the list.
    InputFrame copy = frame;
    EXPECT_FALSE(copy.consume_key({}, "C"));
    EXPECT_TRUE(copy.consume_key({.ctrl = true}, "C"));
    EXPECT_EQ(copy.events().size(), frame.events().size() - 1);
    EXPECT_FALSE(copy.consume_key({.ctrl = true}, "C"));
}

TEST(InputFrame, NamesKeysAsTheToolkitDoes) {
    const std::pair<SDL_Keycode, const char*> names[] = {
        {SDLK_z, "Z"},           {SDLK_0, "Num0"},         {SDLK_KP_7, "Num7"},       {SDLK_F1, "F1"},
        {SDLK_F24, "F24"},       {SDLK_RETURN, "Enter"},   {SDLK_ESCAPE, "Escape"},   {SDLK_UP, "ArrowUp"},
        {SDLK_PAGEDOWN, "PageDown"}, {SDLK_MINUS, "Minus"}, {SDLK_PERIOD, "Period"}, {SDLK_COMMA, "Comma"},
        {SDLK_BACKSPACE, "Backspace"}, {SDLK_INSERT, "Insert"},
    };
    for (const auto& [sym, name] : names) {
        const auto got = key_name(sym);
        ASSERT_TRUE(got.has_value()) << name;
        EXPECT_EQ(*got, name);
    }
    EXPECT_FALSE(key_name(SDLK_LSHIFT).has_value());
    EXPECT_FALSE(key_name(SDLK_CAPSLOCK).has_value());
}

}  // namespace
}  // namespace qm
