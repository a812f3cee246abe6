#include "platform/x11_input.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/x11_capture.h"

namespace qm {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kOpenFailed = "Не удалось открыть экран";
constexpr const char* kNoXTest = "Экран не принимает ввод: нет расширения XTEST";

// A receiver looks a key code up when it reads the event, possibly well after we sent it: a
// lent key code is remapped only after its last press has been on the server this long.
constexpr auto kReuseGrace = 100ms;
// After a fresh mapping, receivers (input methods in particular) get this long to learn it
// before its first press.
constexpr auto kMappingSettle = 50ms;
// Lent key codes idle this long are given back at the next batch.
constexpr auto kIdleRestore = 2s;

// ---- protocol error routing ------------------------------------------------------------------

struct ErrorRouting {
    std::mutex mutex;
    std::vector<std::pair<Display*, int>> displays;  // display and its first unread error code
    XErrorHandler previous = nullptr;
};

ErrorRouting& error_routing() {
    static auto* routing = new ErrorRouting;  // never destroyed: the handler may run at exit
    return *routing;
}

int route_x_error(Display* display, XErrorEvent* event) {
    auto& routing = error_routing();
    XErrorHandler previous = nullptr;
    {
        std::lock_guard lock(routing.mutex);
        for (auto& [d, code] : routing.displays) {
            if (d == display) {
                if (code == 0) code = event->error_code;
                return 0;
            }
        }
        previous = routing.previous;
    }
    return previous ? previous(display, event) : 0;
}

void install_error_routing() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto& routing = error_routing();
        std::lock_guard lock(routing.mutex);
        routing.previous = XSetErrorHandler(route_x_error);
    });
}

// ---- key symbols ------------------------------------------------------------------------------

// The key symbol of a virtual key; NoSymbol for keys the layer does not know.
KeySym virtual_key_symbol(std::uint16_t key) {
    if (key >= '0' && key <= '9') return XK_0 + (key - '0');
    if (key >= 'A' && key <= 'Z') return XK_a + (key - 'A');  // the key, not the capital
    if (key >= vk::f1 && key < vk::f1 + 24) return XK_F1 + (key - vk::f1);
    switch (key) {
        case vk::back: return XK_BackSpace;
        case vk::tab: return XK_Tab;
        case vk::enter: return XK_Return;
        case vk::shift: return XK_Shift_L;
        case vk::control: return XK_Control_L;
        case vk::menu: return XK_Alt_L;
        case vk::escape: return XK_Escape;
        case vk::space: return XK_space;
        case vk::page_up: return XK_Prior;
        case vk::page_down: return XK_Next;
        case vk::end: return XK_End;
        case vk::home: return XK_Home;
        case vk::left: return XK_Left;
        case vk::up: return XK_Up;
        case vk::right: return XK_Right;
        case vk::down: return XK_Down;
        case vk::insert: return XK_Insert;
        case vk::del: return XK_Delete;
        default: return NoSymbol;
    }
}

// The key symbol that types a character; NoSymbol for control characters without a key.
KeySym character_symbol(char32_t cp) {
    switch (cp) {
        case U'\n':
        case U'\r': return XK_Return;
        case U'\t': return XK_Tab;
        case U'\b': return XK_BackSpace;
        default: break;
    }
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000))
        return NoSymbol;
    if (cp < 0x100) return static_cast<KeySym>(cp);  // Latin-1 symbols are the code points
    return static_cast<KeySym>(0x01000000UL | cp);
}

bool is_high_surrogate(std::uint16_t u) { return u >= 0xD800 && u < 0xDC00; }
bool is_low_surrogate(std::uint16_t u) { return u >= 0xDC00 && u < 0xE000; }

}  // namespace

namespace x11 {

void watch_errors(_XDisplay* display) {
    install_error_routing();
    auto& routing = error_routing();
    std::lock_guard lock(routing.mutex);
    routing.displays.emplace_back(display, 0);
}

void unwatch_errors(_XDisplay* display) {
    auto& routing = error_routing();
    std::lock_guard lock(routing.mutex);
    std::erase_if(routing.displays, [&](const auto& entry) { return entry.first == display; });
}

int take_error(_XDisplay* display) {
    auto& routing = error_routing();
    std::lock_guard lock(routing.mutex);
    for (auto& [d, code] : routing.displays) {
        if (d == display) return std::exchange(code, 0);
    }
    return 0;
}

}  // namespace x11

struct X11InputInjector::State {
    Display* display = nullptr;
    Window root = 0;
    int screen = 0;

    bool have_randr = false;
    int randr_event_base = 0;
    struct Area {
        std::int64_t x = 0, y = 0;
        std::uint32_t width = 0, height = 0;
    } primary;
    bool layout_dirty = true;

    // The core keyboard map: per_keycode symbols for each code from min_keycode on.
    int min_keycode = 0;
    int max_keycode = 0;
    int per_keycode = 0;
    std::vector<KeySym> keymap;
    struct KeyPlace {
        KeyCode code = 0;
        int column = 0;
    };
    std::unordered_map<KeySym, KeyPlace> keys;  // index of the first two columns

    // Key codes that carry no symbol, lent to characters that no key types: two slots each,
    // the plain key and the key with Shift.
    struct Slot {
        KeyCode code = 0;
        int level = 0;
        KeySym symbol = NoSymbol;  // what we mapped there; NoSymbol while free
        Clock::time_point last_used{};  // when its last press was flushed to the server
        bool in_run = false;          // reserved for the run of text being typed
    };
    std::vector<Slot> slots;

    std::int64_t wheel_carry = 0;
    std::int64_t hwheel_carry = 0;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    ~State() {
        if (!display) return;
        restore_slots(true);
        XSync(display, False);
        x11::unwatch_errors(display);
        XCloseDisplay(display);
    }

    // ---- display layout ----

    void drain_events() {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (have_randr && (event.type == randr_event_base + RRScreenChangeNotify ||
                               event.type == randr_event_base + RRNotify)) {
                XRRUpdateConfiguration(&event);
                layout_dirty = true;
            }
        }
    }

    void query_layout() {
        Window root_return = 0;
        int x = 0, y = 0;
        unsigned width = 0, height = 0, border = 0, depth = 0;
        XGetGeometry(display, root, &root_return, &x, &y, &width, &height, &border, &depth);
        Area found{0, 0, width, height};
        if (have_randr) {
            if (XRRScreenResources* res = XRRGetScreenResourcesCurrent(display, root)) {
                RRCrtc crtc = 0;
                if (RROutput out = XRRGetOutputPrimary(display, root)) {
                    if (XRROutputInfo* info = XRRGetOutputInfo(display, res, out)) {
                        if (info->connection == RR_Connected) crtc = info->crtc;
                        XRRFreeOutputInfo(info);
                    }
                }
                for (int i = 0; crtc == 0 && i < res->noutput; ++i) {
                    XRROutputInfo* info = XRRGetOutputInfo(display, res, res->outputs[i]);
                    if (!info) continue;
                    if (info->crtc) {
                        if (XRRCrtcInfo* c = XRRGetCrtcInfo(display, res, info->crtc)) {
                            if (c->mode != None && c->x == 0 && c->y == 0) crtc = info->crtc;
                            XRRFreeCrtcInfo(c);
                        }
                    }
                    XRRFreeOutputInfo(info);
                }
                if (crtc) {
                    if (XRRCrtcInfo* c = XRRGetCrtcInfo(display, res, crtc)) {
                        if (c->mode != None && c->width > 0 && c->height > 0)
                            found = Area{c->x, c->y, c->width, c->height};
                        XRRFreeCrtcInfo(c);
                    }
                }
                XRRFreeScreenResources(res);
            }
        }
        primary = found;
        layout_dirty = false;
    }

    const Area& layout() {
        drain_events();
        if (layout_dirty) query_layout();
        return primary;
    }

    // ---- keyboard map ----

    void load_keymap() {
        const int count = max_keycode - min_keycode + 1;
        int per = 0;
        KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(min_keycode), count, &per);
        keymap.clear();
        per_keycode = 0;
        if (syms && per > 0) {
            per_keycode = per;
            keymap.assign(syms, syms + static_cast<std::size_t>(count) * per);
        }
        if (syms) XFree(syms);
        // A lent code that another program has remapped is no longer ours to use, neither of its
        // slots. (The server copies the first two columns into those of the second group: those
        // are ignored.)
        std::vector<KeyCode> lost;
        for (const auto& slot : slots) {
            if (symbol_at(slot.code, slot.level) == slot.symbol) continue;
            // A lone letter of the old symbol sets gets its capital on the Shift level from the
            // server; the slot there is still free for us.
            const Slot* plain = partner(slot);
            if (slot.level == 1 && slot.symbol == NoSymbol && plain &&
                plain->symbol != NoSymbol && symbol_at(slot.code, 0) == plain->symbol)
                continue;
            lost.push_back(slot.code);
        }
        std::erase_if(slots, [&](const Slot& slot) {
            return std::find(lost.begin(), lost.end(), slot.code) != lost.end();
        });
        index_keys();
    }

    // Where each symbol of the first two columns lies, lent codes left out.
    void index_keys() {
        keys.clear();
        for (int column = 1; column >= 0; --column)  // column 0 wins over column 1
            for (int code = max_keycode; code >= min_keycode; --code) {  // low codes win
                const KeySym symbol = symbol_at(code, column);
                if (symbol != NoSymbol && !is_lent_code(code))
                    keys[symbol] = KeyPlace{static_cast<KeyCode>(code), column};
            }
    }

    KeySym symbol_at(int code, int column) const {
        if (code < min_keycode || code > max_keycode || column >= per_keycode) return NoSymbol;
        return keymap[static_cast<std::size_t>(code - min_keycode) * per_keycode + column];
    }

    void find_spare_codes() {
        slots.clear();
        if (per_keycode < 2) return;
        std::vector<KeyCode> codes;
        // From the top: low codes are the ones keyboards actually have.
        for (int code = max_keycode; code >= min_keycode; --code) {
            bool empty = true;
            for (int c = 0; c < per_keycode; ++c) empty = empty && symbol_at(code, c) == NoSymbol;
            if (empty) codes.push_back(static_cast<KeyCode>(code));
        }
        // Plain slots first: a character on one needs no Shift.
        for (int level = 0; level < 2; ++level)
            for (KeyCode code : codes) slots.push_back(Slot{code, level});
        index_keys();
    }

    bool is_lent_code(int code) const {
        for (const auto& slot : slots)
            if (slot.code == code) return true;
        return false;
    }

    // The key code outside the lent ones carrying symbol in the given column (0 or 1); a
    // symbol found in column 0 is not looked for in column 1.
    std::optional<KeyCode> code_for(KeySym symbol, int column) const {
        auto it = keys.find(symbol);
        if (it == keys.end() || it->second.column != column) return std::nullopt;
        return it->second.code;
    }

    Slot* partner(const Slot& slot) {
        for (auto& other : slots)
            if (other.code == slot.code && other.level != slot.level) return &other;
        return nullptr;
    }

    // Writes the code's row from its two slots; the other slot's symbol stays as it was, so
    // events of that slot still waiting in a receiver read the same character.
    void write_row(const Slot& slot) {
        const Slot* other = partner(slot);
        std::vector<KeySym> row(static_cast<std::size_t>(per_keycode), NoSymbol);
        row[static_cast<std::size_t>(slot.level)] = slot.symbol;
        if (other) row[static_cast<std::size_t>(other->level)] = other->symbol;
        XChangeKeyboardMapping(display, slot.code, per_keycode, row.data(), 1);
        const auto at = static_cast<std::size_t>(slot.code - min_keycode) * per_keycode;
        std::copy(row.begin(), row.end(), keymap.begin() + static_cast<std::ptrdiff_t>(at));
    }

    Slot* slot_holding(KeySym symbol) {
        for (auto& slot : slots)
            if (slot.symbol == symbol) return &slot;
        return nullptr;
    }

    // A slot for symbol outside the current run: its own one, or a free or the oldest other,
    // remapped (waiting out the grace of a slot used shortly before). fresh tells that a mapping
    // changed. None when every slot is reserved for the current run.
    Slot* reserve(KeySym symbol, bool& fresh) {
        if (Slot* own = slot_holding(symbol)) {
            own->in_run = true;
            return own;
        }
        Slot* pick = nullptr;
        for (auto& slot : slots) {
            if (slot.in_run) continue;
            if (slot.symbol == NoSymbol) {
                pick = &slot;
                break;
            }
            if (!pick || slot.last_used < pick->last_used) pick = &slot;
        }
        if (!pick) return nullptr;
        if (pick->symbol != NoSymbol) std::this_thread::sleep_until(pick->last_used + kReuseGrace);
        pick->symbol = symbol;
        pick->in_run = true;
        write_row(*pick);
        fresh = true;
        return pick;
    }

    // Gives lent codes back their empty mapping: all of them, or those idle for a while.
    void restore_slots(bool all) {
        const auto now = Clock::now();
        bool changed = false;
        for (auto& slot : slots) {
            if (slot.symbol == NoSymbol) continue;
            if (!all && now - slot.last_used < kIdleRestore) continue;
            std::this_thread::sleep_until(slot.last_used + kReuseGrace);
            slot.symbol = NoSymbol;
            slot.in_run = false;
            write_row(slot);
            changed = true;
        }
        if (changed) {
            XSync(display, False);
            x11::take_error(display);
        }
    }

    // ---- playing events ----

    // One step of a batch: a mouse event, a virtual key, or a character to type.
    struct Action {
        const MouseInputEvent* mouse = nullptr;
        const KeyInputEvent* key = nullptr;
        char32_t character = 0;
    };

    static std::vector<Action> actions_of(std::span<const InputEvent> events) {
        std::vector<Action> actions;
        std::uint16_t high = 0;  // a high surrogate waiting for its partner
        for (const auto& event : events) {
            if (const auto* m = std::get_if<MouseInputEvent>(&event)) {
                actions.push_back(Action{m});
                continue;
            }
            const auto& k = std::get<KeyInputEvent>(event);
            if (!(k.flags & kKeyUnicode)) {
                actions.push_back(Action{nullptr, &k});
                continue;
            }
            // The character is typed on the press of its (last) unit; releases add nothing.
            if (k.flags & kKeyUp) continue;
            if (is_high_surrogate(k.unit)) {
                high = k.unit;
                continue;
            }
            const std::uint16_t pending = std::exchange(high, 0);
            if (is_low_surrogate(k.unit)) {
                if (pending == 0) continue;  // a lone low surrogate is no character
                actions.push_back(Action{nullptr, nullptr,
                                         0x10000 + ((char32_t(pending) - 0xD800) << 10) +
                                             (k.unit - 0xDC00)});
                continue;
            }
            // A line break written as CR LF is one press of Return.
            if (k.unit == u'\n' && !actions.empty() && actions.back().character == U'\r') continue;
            actions.push_back(Action{nullptr, nullptr, k.unit});
        }
        return actions;
    }

    void press(KeyCode code, bool down) {
        XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime);
    }

    void click(unsigned button) {
        XTestFakeButtonEvent(display, button, True, CurrentTime);
        XTestFakeButtonEvent(display, button, False, CurrentTime);
    }

    void turn_wheel(std::int64_t& carry, std::int32_t delta, unsigned forward, unsigned back) {
        const std::int64_t total = carry + delta;
        carry = total % kWheelNotch;
        const std::int64_t notches =
            std::clamp(total / kWheelNotch, -kMaxWheelNotchesPerEvent, kMaxWheelNotchesPerEvent);
        for (std::int64_t i = 0; i < notches; ++i) click(forward);
        for (std::int64_t i = 0; i > notches; --i) click(back);
    }

    void play_mouse(const MouseInputEvent& e) {
        if (e.flags & kMouseMove) {
            if (e.flags & kMouseAbsolute) {
                const Area& area = layout();
                const std::int64_t ax = std::clamp<std::int64_t>(e.x, 0, 65535);
                const std::int64_t ay = std::clamp<std::int64_t>(e.y, 0, 65535);
                const std::int64_t px = area.x + ax * area.width / 65536;
                const std::int64_t py = area.y + ay * area.height / 65536;
                XTestFakeMotionEvent(display, screen, static_cast<int>(px), static_cast<int>(py),
                                     CurrentTime);
            } else {
                XTestFakeRelativeMotionEvent(display, e.x, e.y, CurrentTime);
            }
        }
        struct Flag {
            std::uint32_t flag;
            unsigned button;
            bool down;
        };
        static constexpr Flag kButtons[] = {
            {kMouseLeftDown, 1, true},   {kMouseLeftUp, 1, false},    {kMouseRightDown, 3, true},
            {kMouseRightUp, 3, false},   {kMouseMiddleDown, 2, true}, {kMouseMiddleUp, 2, false},
        };
        for (const auto& b : kButtons)
            if (e.flags & b.flag)
                XTestFakeButtonEvent(display, b.button, b.down ? True : False, CurrentTime);
        if (e.flags & kMouseWheel) turn_wheel(wheel_carry, e.wheel, 4, 5);
        if (e.flags & kMouseHorizontalWheel) turn_wheel(hwheel_carry, e.wheel, 7, 6);
    }

    void play_key(const KeyInputEvent& e) {
        const KeySym symbol = virtual_key_symbol(e.virtual_key);
        if (symbol == NoSymbol) return;  // a key this layer has no symbol for: no effect
        if (auto code = code_for(symbol, 0)) press(*code, (e.flags & kKeyUp) == 0);
    }

    // Reserves slots for the characters from `from` on that no key types, until a character
    // finds every slot reserved; one settling pause covers all mappings made.
    void plan_run(const std::vector<Action>& actions, std::size_t from) {
        bool fresh = false;
        for (std::size_t i = from; i < actions.size(); ++i) {
            const KeySym symbol = character_symbol(actions[i].character);
            if (actions[i].character == 0 || symbol == NoSymbol) continue;
            if (code_for(symbol, 0) || code_for(symbol, 1)) continue;
            if (!reserve(symbol, fresh)) break;
        }
        if (fresh) {
            XSync(display, False);
            std::this_thread::sleep_for(kMappingSettle);
        }
    }

    // Ends the current run: its presses reach the server and receivers get the grace to read
    // them before their codes may change.
    void end_run() {
        XSync(display, False);
        const auto now = Clock::now();
        bool used = false;
        for (auto& slot : slots) {
            if (!slot.in_run) continue;
            slot.in_run = false;
            slot.last_used = now;
            used = true;
        }
        if (used) std::this_thread::sleep_for(kReuseGrace);
    }

    void type_character(const std::vector<Action>& actions, std::size_t index, KeyCode shift) {
        const KeySym symbol = character_symbol(actions[index].character);
        if (symbol == NoSymbol) return;
        if (auto code = code_for(symbol, 0)) {
            press(*code, true);
            press(*code, false);
            return;
        }
        const Slot* slot = nullptr;
        int level = 0;
        KeyCode code = 0;
        if (auto shifted = code_for(symbol, 1)) {
            code = *shifted;  // a capital on the key of its small letter
            level = 1;
        } else {
            slot = slot_holding(symbol);
            if (!slot || !slot->in_run) {
                end_run();
                plan_run(actions, index);
                slot = slot_holding(symbol);
            }
            if (!slot || !slot->in_run) return;  // no code can be had
            code = slot->code;
            level = slot->level;
        }
        if (level == 1 && shift == 0) return;
        if (level == 1) press(shift, true);
        press(code, true);
        press(code, false);
        if (level == 1) press(shift, false);
    }

    std::size_t send(std::span<const InputEvent> events) {
        drain_events();
        x11::take_error(display);
        const std::vector<Action> actions = actions_of(events);
        bool has_text = false;
        for (const auto& a : actions) has_text = has_text || a.character != 0;
        bool has_keys = has_text;
        for (const auto& a : actions) has_keys = has_keys || a.key != nullptr;
        KeyCode shift = 0;
        if (has_keys) {
            load_keymap();  // the map may have changed since: a layout switch, another program
            restore_slots(false);
            if (auto code = code_for(XK_Shift_L, 0)) shift = *code;
        }
        if (has_text) plan_run(actions, 0);
        for (std::size_t i = 0; i < actions.size(); ++i) {
            if (actions[i].mouse)
                play_mouse(*actions[i].mouse);
            else if (actions[i].key)
                play_key(*actions[i].key);
            else
                type_character(actions, i, shift);
        }
        XSync(display, False);
        const auto now = Clock::now();
        for (auto& slot : slots) {
            if (!slot.in_run) continue;
            slot.in_run = false;
            slot.last_used = now;
        }
        return x11::take_error(display) == 0 ? events.size() : 0;
    }
};

X11InputInjector::X11InputInjector(std::unique_ptr<State> state) : state_(std::move(state)) {}
X11InputInjector::X11InputInjector(X11InputInjector&&) noexcept = default;
X11InputInjector& X11InputInjector::operator=(X11InputInjector&&) noexcept = default;
X11InputInjector::~X11InputInjector() = default;

Result<X11InputInjector> X11InputInjector::open(const char* display_name) {
    x11_init_threads();
    auto state = std::make_unique<State>();
    state->display = XOpenDisplay(display_name);
    if (!state->display) return fail(ErrorKind::Other, kOpenFailed);
    Display* d = state->display;
    x11::watch_errors(d);
    state->screen = DefaultScreen(d);
    state->root = RootWindow(d, state->screen);

    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor))
        return fail(ErrorKind::Other, kNoXTest);
    if (XRRQueryExtension(d, &state->randr_event_base, &error_base)) {
        state->have_randr = true;
        XRRSelectInput(d, state->root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask |
                                           RROutputChangeNotifyMask);
    }
    XDisplayKeycodes(d, &state->min_keycode, &state->max_keycode);
    state->load_keymap();
    state->find_spare_codes();
    state->query_layout();
    XSync(d, False);
    x11::take_error(d);
    return X11InputInjector(std::move(state));
}

std::size_t X11InputInjector::send(std::span<const InputEvent> events) {
    return state_->send(events);
}

ScreenSize X11InputInjector::primary_screen_size() {
    const auto& area = state_->layout();
    return ScreenSize{area.width, area.height};
}

void X11InputInjector::release_spare_keys() {
    state_->restore_slots(true);
}

namespace {

struct SharedInjector {
    std::mutex mutex;
    std::optional<X11InputInjector> injector;
};

SharedInjector& shared_injector() {
    static auto* shared = new SharedInjector;  // kept for the process's life
    return *shared;
}

template <class F>
auto with_shared_injector(F&& f) -> Result<decltype(f(std::declval<X11InputInjector&>()))> {
    auto& shared = shared_injector();
    std::lock_guard lock(shared.mutex);
    if (!shared.injector) {
        auto opened = X11InputInjector::open();
        if (!opened) return std::unexpected(opened.error());
        shared.injector.emplace(std::move(*opened));
    }
    return f(*shared.injector);
}

}  // namespace

Result<std::size_t> send_input(std::span<const InputEvent> events) {
    return with_shared_injector([&](X11InputInjector& i) { return i.send(events); });
}

Result<ScreenSize> primary_screen_size() {
    return with_shared_injector([](X11InputInjector& i) { return i.primary_screen_size(); });
}

}  // namespace qm
