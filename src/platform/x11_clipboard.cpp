#include "platform/x11_clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

namespace qm {
namespace {

constexpr const char* kBusy = "Буфер занят";
constexpr const char* kUnavailable = "Буфер недоступен";

// Data above this size is handed to a requestor in INCR steps of this size.
constexpr std::size_t kIncrChunkBytes = 262144;
// An INCR hand-over whose requestor has not taken a step for this long is given up.
constexpr auto kIncrStallLimit = std::chrono::seconds(5);
// How long a caller waits for the thread to take the selection.
constexpr auto kSetLimit = std::chrono::seconds(2);
// Largest file list and target list we read from another owner.
constexpr std::size_t kMaxFileListBytes = 4 * 1048576;
constexpr std::size_t kMaxTargetsBytes = 65536;
// Reads rotate over a few property names, so a late answer to a read that timed out can never
// be taken for the answer to the next one.
constexpr int kReadProperties = 4;

// Xlib reports protocol errors through one process-wide handler, whose default ends the
// process. Errors on our connection (a requestor window that vanished mid-transfer) are
// expected and dropped; errors of other connections go on to the handler installed before.
struct ErrorRouting {
    std::mutex mutex;
    std::vector<Display*> displays;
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
        if (std::ranges::find(routing.displays, display) != routing.displays.end()) return 0;
        previous = routing.previous;
    }
    return previous ? previous(display, event) : 0;
}

void watch_errors(Display* display) {
    static std::once_flag once;
    auto& routing = error_routing();
    std::call_once(once, [&] {
        std::lock_guard lock(routing.mutex);
        routing.previous = XSetErrorHandler(route_x_error);
    });
    std::lock_guard lock(routing.mutex);
    routing.displays.push_back(display);
}

void unwatch_errors(Display* display) {
    auto& routing = error_routing();
    std::lock_guard lock(routing.mutex);
    std::erase(routing.displays, display);
}

// What we serve while we own the selection: the bytes of each target, with its type.
struct Content {
    bool files = false;
    std::string text;                          // text content
    std::vector<std::filesystem::path> paths;  // file content
    std::map<Atom, std::pair<Atom, std::shared_ptr<const std::string>>> targets;  // target -> type, data
};

// A request from a caller to the thread, completed exactly once.
template <class T>
struct Pending {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> result;

    void complete(T value) {
        {
            std::lock_guard lock(mutex);
            if (result) return;
            result = std::move(value);
        }
        cv.notify_all();
    }
    std::optional<T> wait_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex);
        cv.wait_until(lock, deadline, [&] { return result.has_value(); });
        return result;
    }
};

enum class ConvertStatus { Ok, NoData, TooLarge, TimedOut, Gone };

struct Converted {
    ConvertStatus status = ConvertStatus::NoData;
    Atom type = None;
    int format = 0;
    std::string bytes;               // format 8 data
    std::vector<unsigned long> longs;  // format 32 data (atoms, integers)
};

struct SetRequest {
    std::shared_ptr<Content> content;
    std::shared_ptr<Pending<Result<void>>> done;
};

struct ConvertRequest {
    Atom target = None;
    std::size_t cap = 0;
    std::chrono::steady_clock::time_point deadline;
    std::shared_ptr<Pending<Converted>> done;
};

using Request = std::variant<SetRequest, ConvertRequest>;

// An INCR hand-over of our data to one requestor.
struct Outgoing {
    Window requestor = None;
    Atom property = None;
    Atom type = None;
    std::shared_ptr<const std::string> data;
    std::size_t offset = 0;
    std::chrono::steady_clock::time_point deadline;
};

std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// The clipboard's text rule: up to the first 0 byte, 1 to kMaxClipboardTextBytes bytes of
// valid UTF-8.
std::optional<std::string> clipboard_text_of(std::string_view bytes) {
    if (auto nul = bytes.find('\0'); nul != std::string_view::npos) bytes = bytes.substr(0, nul);
    if (bytes.empty() || bytes.size() > kMaxClipboardTextBytes || !is_well_formed_utf8(bytes)) {
        return std::nullopt;
    }
    return std::string(bytes);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The lines of a list, each without its CR LF or LF ending; a last line without an ending
// counts too.
std::vector<std::string_view> list_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
    }
    return lines;
}

}  // namespace

// ---- the state shared by the callers and the thread -------------------------------------------

struct X11Clipboard::State {
    Display* display = nullptr;
    Window window = None;
    int xfixes_event_base = 0;
    // The largest data we put into one property: the step size, or less when the server takes
    // smaller requests.
    std::size_t incr_step = kIncrChunkBytes;
    int wake_fd = -1;
    std::thread thread;

    Atom clipboard = None, targets = None, timestamp = None, incr = None, utf8_string = None,
         text = None, text_plain_utf8 = None, uri_list = None, gnome_files = None, stamp = None;
    std::array<Atom, kReadProperties> read_props{};

    std::atomic<bool> stop{false};
    std::atomic<bool> alive{true};
    std::atomic<std::uint32_t> sequence{1};
    std::atomic<std::uint32_t> own_sequence{0};
    std::atomic<bool> owned{false};

    std::mutex mutex;  // guards requests and published
    std::deque<Request> requests;
    std::shared_ptr<const Content> published;  // what callers may read without a round trip

    // Thread only.
    std::shared_ptr<const Content> content;
    Time acquired = CurrentTime;
    Time pending_stamp = CurrentTime;
    bool pending_own = false;
    std::deque<ConvertRequest> converts;
    std::optional<ConvertRequest> active;
    Atom active_prop = None;
    int next_prop = 0;
    bool active_incr = false;
    Converted active_data;
    std::vector<Outgoing> outgoing;

    ~State() {
        if (display) {
            unwatch_errors(display);
            XCloseDisplay(display);
        }
        if (wake_fd >= 0) ::close(wake_fd);
    }

    void wake() {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
    }

    bool push(Request request) {
        {
            std::lock_guard lock(mutex);
            if (!alive.load()) return false;
            requests.push_back(std::move(request));
        }
        wake();
        return true;
    }

    void run();
    void take_requests();
    void handle_set(SetRequest& request);
    void start_next_convert();
    void finish_convert(Converted result);
    void check_deadlines();
    void handle_event(XEvent& event);
    void serve(const XSelectionRequestEvent& request);
    void continue_outgoing(Window window, Atom property);
    void on_selection_notify(const XSelectionEvent& event);
    void on_read_property();
    Time server_time();
    void fail_everything();
};

void X11Clipboard::State::run() {
    const int x_fd = ConnectionNumber(display);
    while (!stop.load()) {
        take_requests();
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            handle_event(event);
        }
        check_deadlines();
        XFlush(display);
        if (XEventsQueued(display, QueuedAlready) > 0) continue;

        int timeout_ms = 1000;
        const auto now = std::chrono::steady_clock::now();
        auto consider = [&](std::chrono::steady_clock::time_point t) {
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
            timeout_ms = static_cast<int>(std::clamp<long long>(ms, 0, timeout_ms));
        };
        if (active) consider(active->deadline);
        for (const auto& o : outgoing) consider(o.deadline);

        pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        int n = ::poll(fds, 2, timeout_ms);
        if (n < 0 && errno != EINTR) break;
        if (fds[1].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] auto r = ::read(wake_fd, &count, sizeof count);
        }
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) break;
    }
    fail_everything();
}

void X11Clipboard::State::fail_everything() {
    std::deque<Request> left;
    {
        std::lock_guard lock(mutex);
        alive = false;
        owned = false;
        published.reset();
        left.swap(requests);
    }
    for (auto& request : left) {
        if (auto* set = std::get_if<SetRequest>(&request)) {
            set->done->complete(fail(ErrorKind::Other, kUnavailable));
        } else {
            std::get<ConvertRequest>(request).done->complete(Converted{ConvertStatus::Gone});
        }
    }
    if (active) active->done->complete(Converted{ConvertStatus::Gone});
    active.reset();
    for (auto& c : converts) c.done->complete(Converted{ConvertStatus::Gone});
    converts.clear();
}

void X11Clipboard::State::take_requests() {
    std::deque<Request> taken;
    {
        std::lock_guard lock(mutex);
        taken.swap(requests);
    }
    for (auto& request : taken) {
        if (auto* set = std::get_if<SetRequest>(&request)) {
            handle_set(*set);
        } else {
            converts.push_back(std::move(std::get<ConvertRequest>(request)));
        }
    }
    start_next_convert();
}

// A server timestamp for taking the selection: the time of a PropertyNotify that our own empty
// property append causes (selection owners must not use CurrentTime).
Time X11Clipboard::State::server_time() {
    XChangeProperty(display, window, stamp, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
    XSync(display, False);  // the notify is queued before the sync's reply
    XEvent event;
    struct Match {
        Window window;
        Atom atom;
    } match{window, stamp};
    auto predicate = [](Display*, XEvent* e, XPointer arg) -> Bool {
        auto* m = reinterpret_cast<Match*>(arg);
        return e->type == PropertyNotify && e->xproperty.window == m->window &&
               e->xproperty.atom == m->atom;
    };
    if (XCheckIfEvent(display, &event, predicate, reinterpret_cast<XPointer>(&match))) {
        return event.xproperty.time;
    }
    return CurrentTime;
}

void X11Clipboard::State::handle_set(SetRequest& request) {
    const Time time = server_time();
    XSetSelectionOwner(display, clipboard, window, time);
    if (XGetSelectionOwner(display, clipboard) != window) {
        request.done->complete(fail(ErrorKind::Other, kBusy));
        return;
    }
    content = request.content;
    acquired = time;
    pending_stamp = time;
    pending_own = true;
    // The server reports our own change (XFixes) before the reply to this round trip, so after
    // handling what is queued the counter that followed our write is known.
    XSync(display, False);
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        handle_event(event);
    }
    if (pending_own) {
        // No report arrived (it cannot be told apart any more): count the change ourselves.
        pending_own = false;
        own_sequence = ++sequence;
    }
    {
        std::lock_guard lock(mutex);
        if (content) published = content;
    }
    owned = content != nullptr;
    if (!content) {
        request.done->complete(fail(ErrorKind::Other, kBusy));  // lost again at once
        return;
    }
    request.done->complete({});
}

void X11Clipboard::State::start_next_convert() {
    if (active || converts.empty()) return;
    active = std::move(converts.front());
    converts.pop_front();
    active_prop = read_props[next_prop];
    next_prop = (next_prop + 1) % kReadProperties;
    active_incr = false;
    active_data = Converted{};
    XDeleteProperty(display, window, active_prop);
    XConvertSelection(display, clipboard, active->target, active_prop, window, CurrentTime);
}

void X11Clipboard::State::finish_convert(Converted result) {
    if (!active) return;
    if (result.status != ConvertStatus::Ok) XDeleteProperty(display, window, active_prop);
    active->done->complete(std::move(result));
    active.reset();
    active_prop = None;
    start_next_convert();
}

void X11Clipboard::State::check_deadlines() {
    const auto now = std::chrono::steady_clock::now();
    if (active && now >= active->deadline) finish_convert(Converted{ConvertStatus::TimedOut});
    std::vector<Window> dropped;
    std::erase_if(outgoing, [&](const Outgoing& o) {
        if (now < o.deadline) return false;
        dropped.push_back(o.requestor);
        return true;
    });
    for (Window w : dropped) {
        bool still = std::ranges::any_of(outgoing, [&](const Outgoing& o) { return o.requestor == w; });
        if (!still) XSelectInput(display, w, NoEventMask);
    }
}

void X11Clipboard::State::handle_event(XEvent& event) {
    if (event.type == xfixes_event_base + XFixesSelectionNotify) {
        const auto& e = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
        if (e.selection != clipboard) return;
        const std::uint32_t value = ++sequence;
        if (pending_own && e.subtype == XFixesSetSelectionOwnerNotify && e.owner == window &&
            (pending_stamp == CurrentTime || e.selection_timestamp == pending_stamp)) {
            pending_own = false;
            own_sequence = value;
        }
        return;
    }
    switch (event.type) {
        case SelectionRequest:
            serve(event.xselectionrequest);
            break;
        case SelectionClear:
            // A clear older than our latest acquisition belongs to an ownership we gave up
            // before taking the selection again.
            if (event.xselectionclear.selection == clipboard && event.xselectionclear.window == window &&
                (event.xselectionclear.time == CurrentTime || acquired == CurrentTime ||
                 event.xselectionclear.time >= acquired)) {
                content.reset();
                owned = false;
                std::lock_guard lock(mutex);
                published.reset();
            }
            break;
        case SelectionNotify:
            on_selection_notify(event.xselection);
            break;
        case PropertyNotify: {
            const auto& p = event.xproperty;
            if (p.window == window) {
                if (active && active_incr && p.atom == active_prop && p.state == PropertyNewValue) {
                    on_read_property();
                }
            } else if (p.state == PropertyDelete) {
                continue_outgoing(p.window, p.atom);
            }
            break;
        }
        default:
            break;
    }
}

void X11Clipboard::State::serve(const XSelectionRequestEvent& request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    const Atom property = request.property == None ? request.target : request.property;

    const bool ours = request.selection == clipboard && request.owner == window && content &&
                      (request.time == CurrentTime || request.time >= acquired);
    if (ours) {
        if (request.target == targets) {
            std::vector<long> list{static_cast<long>(targets), static_cast<long>(timestamp)};
            for (const auto& [target, value] : content->targets) list.push_back(static_cast<long>(target));
            XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(list.data()),
                            static_cast<int>(list.size()));
            reply.property = property;
        } else if (request.target == timestamp) {
            long value = static_cast<long>(acquired);
            XChangeProperty(display, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&value), 1);
            reply.property = property;
        } else if (auto it = content->targets.find(request.target); it != content->targets.end()) {
            const auto& [type, data] = it->second;
            if (data->size() <= incr_step) {
                XChangeProperty(display, request.requestor, property, type, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(data->data()),
                                static_cast<int>(data->size()));
            } else {
                // Watch the requestor's deletions, which ask for each next step.
                XSelectInput(display, request.requestor, PropertyChangeMask);
                long size = static_cast<long>(data->size());
                XChangeProperty(display, request.requestor, property, incr, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(&size), 1);
                std::erase_if(outgoing, [&](const Outgoing& o) {
                    return o.requestor == request.requestor && o.property == property;
                });
                outgoing.push_back({request.requestor, property, type, data, 0,
                                    std::chrono::steady_clock::now() + kIncrStallLimit});
            }
            reply.property = property;
        }
    }
    XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
}

void X11Clipboard::State::continue_outgoing(Window requestor, Atom property) {
    auto it = std::ranges::find_if(outgoing, [&](const Outgoing& o) {
        return o.requestor == requestor && o.property == property;
    });
    if (it == outgoing.end()) return;
    const std::size_t left = it->data->size() - it->offset;
    const std::size_t step = std::min(left, incr_step);
    // A step of 0 bytes ends the hand-over.
    XChangeProperty(display, requestor, property, it->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->data->data() + it->offset),
                    static_cast<int>(step));
    if (step == 0) {
        outgoing.erase(it);
        bool still = std::ranges::any_of(outgoing, [&](const Outgoing& o) { return o.requestor == requestor; });
        if (!still) XSelectInput(display, requestor, NoEventMask);
        return;
    }
    it->offset += step;
    it->deadline = std::chrono::steady_clock::now() + kIncrStallLimit;
}

namespace {

// Reads (and deletes) a whole property of our window; TooLarge when it holds more than cap
// bytes.
Converted read_property(Display* display, Window window, Atom property, std::size_t cap) {
    Converted out;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const long length = static_cast<long>(cap / 4 + 2);
    if (XGetWindowProperty(display, window, property, 0, length, True, AnyPropertyType, &type,
                           &format, &items, &after, &data) != Success) {
        out.status = ConvertStatus::NoData;
        return out;
    }
    out.type = type;
    out.format = format;
    if (after > 0) {
        out.status = ConvertStatus::TooLarge;
    } else if (format == 8) {
        out.status = items > cap ? ConvertStatus::TooLarge : ConvertStatus::Ok;
        if (out.status == ConvertStatus::Ok) out.bytes.assign(reinterpret_cast<const char*>(data), items);
    } else if (format == 32) {
        out.status = ConvertStatus::Ok;
        const auto* longs = reinterpret_cast<const unsigned long*>(data);
        out.longs.assign(longs, longs + items);
    } else {
        out.status = type == None ? ConvertStatus::NoData : ConvertStatus::Ok;
    }
    if (data) XFree(data);
    return out;
}

}  // namespace

void X11Clipboard::State::on_selection_notify(const XSelectionEvent& event) {
    if (!active || event.requestor != window || event.selection != clipboard ||
        event.target != active->target || active_incr) {
        return;
    }
    if (event.property == None) {
        finish_convert(Converted{ConvertStatus::NoData});
        return;
    }
    if (event.property != active_prop) return;  // an answer to an earlier read
    Converted data = read_property(display, window, active_prop, active->cap);
    if (data.status == ConvertStatus::Ok && data.type == incr) {
        // Reading the INCR property deleted it, which asks the owner for the first step.
        active_incr = true;
        active_data = Converted{ConvertStatus::Ok};
        if (!data.longs.empty() && data.longs[0] > active->cap) {
            finish_convert(Converted{ConvertStatus::TooLarge});
        }
        return;
    }
    finish_convert(std::move(data));
}

void X11Clipboard::State::on_read_property() {
    const std::size_t room = active->cap - std::min(active->cap, active_data.bytes.size());
    Converted step = read_property(display, window, active_prop, room);
    if (step.status == ConvertStatus::TooLarge) {
        finish_convert(Converted{ConvertStatus::TooLarge});
        return;
    }
    if (step.status != ConvertStatus::Ok) {
        finish_convert(Converted{ConvertStatus::NoData});
        return;
    }
    if (step.bytes.empty() && step.longs.empty()) {
        finish_convert(std::move(active_data));  // the empty step ends the data
        return;
    }
    active_data.type = step.type;
    active_data.format = step.format;
    active_data.bytes += step.bytes;
}

// ---- the public face ------------------------------------------------------------------------

Result<std::unique_ptr<X11Clipboard>> X11Clipboard::open(std::string_view display_name) {
    auto state = std::make_shared<State>();
    std::string name(display_name);
    state->display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (!state->display) return fail(ErrorKind::Other, "cannot open the X display for the clipboard");
    watch_errors(state->display);
    Display* d = state->display;
    int error_base = 0;
    if (!XFixesQueryExtension(d, &state->xfixes_event_base, &error_base)) {
        return fail(ErrorKind::Other, "the X display lacks XFixes");
    }
    int major = 0, minor = 0;
    XFixesQueryVersion(d, &major, &minor);

    long max_request = XExtendedMaxRequestSize(d);
    if (max_request <= 0) max_request = XMaxRequestSize(d);
    const std::size_t request_bytes = static_cast<std::size_t>(max_request) * 4;
    if (request_bytes > 4096) state->incr_step = std::min(kIncrChunkBytes, request_bytes - 1024);

    state->window = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(d, state->window, PropertyChangeMask);
    auto atom = [&](const char* n) { return XInternAtom(d, n, False); };
    state->clipboard = atom("CLIPBOARD");
    state->targets = atom("TARGETS");
    state->timestamp = atom("TIMESTAMP");
    state->incr = atom("INCR");
    state->utf8_string = atom("UTF8_STRING");
    state->text = atom("TEXT");
    state->text_plain_utf8 = atom("text/plain;charset=utf-8");
    state->uri_list = atom("text/uri-list");
    state->gnome_files = atom("x-special/gnome-copied-files");
    state->stamp = atom("QUILLMARCH_CLIPBOARD_TIME");
    for (int i = 0; i < kReadProperties; ++i) {
        state->read_props[i] = atom(("QUILLMARCH_CLIPBOARD_READ" + std::to_string(i)).c_str());
    }
    XFixesSelectSelectionInput(d, state->window, state->clipboard,
                               XFixesSetSelectionOwnerNotifyMask |
                                   XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    XSync(d, False);

    state->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->wake_fd < 0) return fail(ErrorKind::Other, "cannot create the clipboard's wake-up");
    state->thread = std::thread([raw = state.get()] { raw->run(); });
    return std::unique_ptr<X11Clipboard>(new X11Clipboard(std::move(state)));
}

X11Clipboard::X11Clipboard(std::shared_ptr<State> state) : state_(std::move(state)) {}

X11Clipboard::~X11Clipboard() {
    state_->stop = true;
    state_->wake();
    if (state_->thread.joinable()) state_->thread.join();
}

std::uint32_t X11Clipboard::sequence() const { return state_->sequence.load(); }
std::uint32_t X11Clipboard::own_sequence() const { return state_->own_sequence.load(); }
bool X11Clipboard::owns() const { return state_->owned.load(); }

namespace {

Result<void> submit_set(X11Clipboard::State& state, std::shared_ptr<Content> content) {
    auto done = std::make_shared<Pending<Result<void>>>();
    if (!state.push(SetRequest{std::move(content), done})) return fail(ErrorKind::Other, kUnavailable);
    auto result = done->wait_until(std::chrono::steady_clock::now() + kSetLimit);
    if (!result) return fail(ErrorKind::TimedOut, kBusy);
    return *result;
}

Converted convert(X11Clipboard::State& state, Atom target, std::size_t cap,
                  std::chrono::steady_clock::time_point deadline) {
    auto done = std::make_shared<Pending<Converted>>();
    if (!state.push(ConvertRequest{target, cap, deadline, done})) return Converted{ConvertStatus::Gone};
    // The thread ends the read at the deadline; the margin only covers a thread that stopped.
    auto result = done->wait_until(deadline + std::chrono::milliseconds(500));
    return result ? std::move(*result) : Converted{ConvertStatus::TimedOut};
}

bool has_atom(const Converted& list, Atom atom) {
    return std::ranges::find(list.longs, static_cast<unsigned long>(atom)) != list.longs.end();
}

}  // namespace

Result<void> X11Clipboard::set_text(std::string_view utf8) {
    auto content = std::make_shared<Content>();
    content->text = std::string(utf8);
    auto data = std::make_shared<const std::string>(content->text);
    for (Atom target : {state_->utf8_string, state_->text, state_->text_plain_utf8}) {
        content->targets[target] = {target == state_->text ? state_->utf8_string : target, data};
    }
    return submit_set(*state_, std::move(content));
}

Result<void> X11Clipboard::set_files(const std::vector<std::filesystem::path>& paths) {
    auto content = std::make_shared<Content>();
    content->files = true;
    content->paths = paths;
    content->targets[state_->uri_list] = {state_->uri_list,
                                          std::make_shared<const std::string>(encode_uri_list(paths))};
    content->targets[state_->gnome_files] = {
        state_->gnome_files, std::make_shared<const std::string>(encode_gnome_copied_files(paths))};
    return submit_set(*state_, std::move(content));
}

std::optional<ClipboardTextRead> X11Clipboard::read_text(std::chrono::milliseconds limit) {
    if (!state_->alive.load()) return std::nullopt;
    ClipboardTextRead out;
    out.sequence = sequence();
    {
        std::lock_guard lock(state_->mutex);
        if (state_->published) {
            if (!state_->published->files) out.text = clipboard_text_of(state_->published->text);
            return out;
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Converted list = convert(*state_, state_->targets, kMaxTargetsBytes, deadline);
    if (list.status == ConvertStatus::Gone) return std::nullopt;
    if (list.status == ConvertStatus::TimedOut) return out;
    Atom chosen = state_->utf8_string;
    if (list.status == ConvertStatus::Ok && list.format == 32) {
        // Files on the clipboard hide its text; a list of web links alone is not files.
        if (has_atom(list, state_->gnome_files) || has_atom(list, state_->uri_list)) {
            auto files = read_files(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()));
            if (!files) return std::nullopt;
            if (!files->paths.empty()) return out;
        }
        if (has_atom(list, state_->utf8_string)) {
            chosen = state_->utf8_string;
        } else if (has_atom(list, state_->text_plain_utf8)) {
            chosen = state_->text_plain_utf8;
        } else if (has_atom(list, XA_STRING)) {
            chosen = XA_STRING;
        } else {
            return out;
        }
    }
    Converted text = convert(*state_, chosen, kMaxClipboardTextBytes + 1, deadline);
    if (text.status == ConvertStatus::Gone) return std::nullopt;
    if (text.status != ConvertStatus::Ok || text.format != 8) return out;
    out.text = clipboard_text_of(chosen == XA_STRING ? latin1_to_utf8(text.bytes) : text.bytes);
    return out;
}

std::optional<ClipboardFilesRead> X11Clipboard::read_files(std::chrono::milliseconds limit) {
    if (!state_->alive.load()) return std::nullopt;
    ClipboardFilesRead out;
    out.sequence = sequence();
    {
        std::lock_guard lock(state_->mutex);
        if (state_->published) {
            if (state_->published->files) out.paths = state_->published->paths;
            return out;
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Converted list = convert(*state_, state_->targets, kMaxTargetsBytes, deadline);
    if (list.status == ConvertStatus::Gone) return std::nullopt;
    if (list.status != ConvertStatus::Ok || list.format != 32) return out;
    const bool gnome = has_atom(list, state_->gnome_files);
    if (!gnome && !has_atom(list, state_->uri_list)) return out;
    Converted data = convert(*state_, gnome ? state_->gnome_files : state_->uri_list,
                             kMaxFileListBytes, deadline);
    if (data.status == ConvertStatus::Gone) return std::nullopt;
    if (data.status != ConvertStatus::Ok || data.format != 8) return out;
    out.paths = gnome ? decode_gnome_copied_files(data.bytes) : decode_uri_list(data.bytes);
    return out;
}

X11Clipboard* process_clipboard() {
    static std::once_flag once;
    static X11Clipboard* clipboard = nullptr;  // never destroyed: its thread may outlive main
    std::call_once(once, [] {
        if (auto opened = X11Clipboard::open()) clipboard = opened->release();
    });
    return clipboard;
}

// ---- the drop target ----------------------------------------------------------------------

DropPixel drop_point_pixel(std::uint16_t x, std::uint16_t y, int width, int height) {
    const std::int64_t w = std::max(width, 1) - 1, h = std::max(height, 1) - 1;
    return {static_cast<int>(x * w / 65535), static_cast<int>(y * h / 65535)};
}

namespace {

// Whether the window, or the client window inside a window manager's frame, is of the desktop
// type.
bool is_desktop_window(Display* d, Window w, Atom type_atom, Atom desktop_atom, Atom wm_state, int depth) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, type_atom, 0, 32, False, XA_ATOM, &type, &format, &items, &after,
                           &data) == Success && data) {
        bool desktop = false;
        if (format == 32) {
            const auto* atoms = reinterpret_cast<const unsigned long*>(data);
            desktop = std::find(atoms, atoms + items, static_cast<unsigned long>(desktop_atom)) != atoms + items;
        }
        XFree(data);
        if (desktop) return true;
    }
    // A window with WM_STATE is the client itself: look no deeper.
    if (XGetWindowProperty(d, w, wm_state, 0, 0, False, AnyPropertyType, &type, &format, &items,
                           &after, &data) == Success) {
        if (data) XFree(data);
        if (type != None) return false;
    }
    if (depth >= 3) return false;
    Window root = None, parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &count)) return false;
    bool desktop = false;
    for (unsigned int i = 0; i < count && !desktop; ++i) {
        desktop = is_desktop_window(d, children[i], type_atom, desktop_atom, wm_state, depth + 1);
    }
    if (children) XFree(children);
    return desktop;
}

}  // namespace

Result<DropSpot> drop_spot_at(std::uint16_t x, std::uint16_t y) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return fail(ErrorKind::Other, "cannot open the X display");
    watch_errors(d);  // a window may vanish while we look at it
    const Window root = DefaultRootWindow(d);
    const DropPixel p = drop_point_pixel(x, y, DisplayWidth(d, DefaultScreen(d)),
                                         DisplayHeight(d, DefaultScreen(d)));
    int rx = 0, ry = 0;
    Window child = None;
    XTranslateCoordinates(d, root, root, p.x, p.y, &rx, &ry, &child);
    DropSpot spot = DropSpot::Desktop;
    if (child != None) {
        XWindowAttributes attributes{};
        const bool input_only = XGetWindowAttributes(d, child, &attributes) && attributes.c_class == InputOnly;
        if (!input_only &&
            !is_desktop_window(d, child, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False),
                               XInternAtom(d, "_NET_WM_WINDOW_TYPE_DESKTOP", False),
                               XInternAtom(d, "WM_STATE", False), 0)) {
            spot = DropSpot::Window;
        }
    }
    XSync(d, False);
    unwatch_errors(d);
    XCloseDisplay(d);
    return spot;
}

// ---- file lists -------------------------------------------------------------------------------

std::string file_uri_from_path(const std::filesystem::path& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (unsigned char c : path.native()) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::optional<std::filesystem::path> path_from_file_uri(std::string_view uri) {
    constexpr std::string_view kScheme = "file://";
    if (uri.size() < kScheme.size()) return std::nullopt;
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
        char c = uri[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kScheme[i]) return std::nullopt;
    }
    std::string_view rest = uri.substr(kScheme.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost") return std::nullopt;
    rest = rest.substr(slash);
    std::string path;
    path.reserve(rest.size());
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            path.push_back(rest[i]);
            continue;
        }
        if (i + 2 >= rest.size()) return std::nullopt;
        const int hi = hex_value(rest[i + 1]), lo = hex_value(rest[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        const char c = static_cast<char>(hi * 16 + lo);
        if (c == '\0') return std::nullopt;
        path.push_back(c);
        i += 2;
    }
    if (path.find('\0') != std::string::npos || path.empty() || path.front() != '/') return std::nullopt;
    return std::filesystem::path(path);
}

std::string encode_uri_list(const std::vector<std::filesystem::path>& paths) {
    std::string out;
    for (const auto& p : paths) out += file_uri_from_path(p) + "\r\n";
    return out;
}

std::vector<std::filesystem::path> decode_uri_list(std::string_view text) {
    std::vector<std::filesystem::path> out;
    for (std::string_view line : list_lines(text)) {
        if (line.empty() || line.front() == '#') continue;
        if (auto p = path_from_file_uri(line)) out.push_back(std::move(*p));
    }
    return out;
}

std::string encode_gnome_copied_files(const std::vector<std::filesystem::path>& paths) {
    std::string out = "copy";
    for (const auto& p : paths) out += "\n" + file_uri_from_path(p);
    return out;
}

std::vector<std::filesystem::path> decode_gnome_copied_files(std::string_view text) {
    std::vector<std::filesystem::path> out;
    auto lines = list_lines(text);
    if (lines.empty() || (lines.front() != "copy" && lines.front() != "cut")) return out;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].empty()) continue;
        if (auto p = path_from_file_uri(lines[i])) out.push_back(std::move(*p));
    }
    return out;
}

bool is_well_formed_utf8(std::string_view bytes) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        char32_t cp = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(bytes[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

}  // namespace qm
