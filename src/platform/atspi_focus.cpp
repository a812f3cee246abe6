#include "platform/atspi_focus.h"

#include <atspi/atspi.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qm {

namespace {

using Clock = std::chrono::steady_clock;

// Every call to an application times out after this long, as UI Automation's connection and
// transaction timeouts do, so that a hanging application costs one probe, not the watch.
constexpr gint kCallTimeoutMs = 75;
// Bounds of one look, against very large or cyclic trees.
constexpr gint kMaxApplications = 128;
constexpr gint kMaxWindowsPerApplication = 64;
constexpr gint kMaxChildren = 512;
constexpr int kMaxSearchNodes = 2000;
constexpr int kMaxPointDepth = 48;
constexpr int kAncestorComparisons = 4;

// libatspi is process-wide; only one instance may own it.
std::atomic<bool> atspi_claimed{false};

// An owned reference to a GObject of libatspi, released when it goes.
template <class T>
class Ref {
public:
    Ref() = default;
    explicit Ref(T* p) : p_(p) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    ~Ref() { reset(); }
    void reset() {
        if (p_) g_object_unref(p_);
        p_ = nullptr;
    }
    T* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

using Accessible = Ref<AtspiAccessible>;

// The GError of one call; a set error fails the whole look.
class CallError {
public:
    CallError() = default;
    CallError(const CallError&) = delete;
    CallError& operator=(const CallError&) = delete;
    ~CallError() { g_clear_error(&error_); }
    GError** out() {
        g_clear_error(&error_);
        return &error_;
    }
    bool failed() const { return error_ != nullptr; }

private:
    GError* error_ = nullptr;
};

bool session_bus_known() {
    auto set = [](const char* name) {
        const char* v = std::getenv(name);
        return v != nullptr && *v != '\0';
    };
    if (set("DBUS_SESSION_BUS_ADDRESS") || set("AT_SPI_BUS_ADDRESS")) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') return false;
    struct stat st {};
    const std::string socket = std::string(runtime) + "/bus";
    return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool same_accessible(AtspiAccessible* a, AtspiAccessible* b) {
    if (a == nullptr || b == nullptr) return false;
    if (a == b) return true;
    const AtspiObject& x = a->parent;
    const AtspiObject& y = b->parent;
    if (x.app == nullptr || y.app == nullptr || x.path == nullptr || y.path == nullptr)
        return false;
    if (x.app->bus_name == nullptr || y.app->bus_name == nullptr) return false;
    return std::strcmp(x.app->bus_name, y.app->bus_name) == 0 && std::strcmp(x.path, y.path) == 0;
}

AccessibleKind kind_of_role(AtspiRole role) {
    switch (role) {
        case ATSPI_ROLE_ENTRY:
        case ATSPI_ROLE_TEXT:
        case ATSPI_ROLE_PASSWORD_TEXT: return AccessibleKind::TextField;
        case ATSPI_ROLE_PUSH_BUTTON:
        case ATSPI_ROLE_TOGGLE_BUTTON:
        case ATSPI_ROLE_PUSH_BUTTON_MENU: return AccessibleKind::Button;
        default: return AccessibleKind::Other;
    }
}

// The calls of one look, all on the worker thread.
class Look {
public:
    explicit Look(Clock::time_point deadline) : deadline_(deadline) {}

    bool expired() const { return Clock::now() >= deadline_; }

    std::optional<FocusSnapshot> run(std::int32_t x, std::int32_t y) {
        FocusSnapshot out;
        if (!collect_windows()) return std::nullopt;
        Accessible focused;
        for (const Window& w : windows_) {
            auto found = find_focused(w.accessible.get());
            if (!found) return std::nullopt;
            if (*found) {
                focused = std::move(*found);
                break;
            }
        }
        if (!focused) return out;
        auto focused_facts = facts(focused.get());
        if (!focused_facts) return std::nullopt;
        out.focused = *focused_facts;
        if (out.focused->kind != AccessibleKind::TextField) return out;

        auto point = element_at(x, y);
        if (!point) return std::nullopt;
        if (!*point) return out;
        auto point_facts = facts(point->get());
        if (!point_facts) return std::nullopt;
        out.at_point = *point_facts;
        if (out.at_point->kind == AccessibleKind::Button) return out;

        // The focused element is the one at the point or one of its first three ancestors.
        Accessible current = std::move(*point);
        for (int i = 0; i < kAncestorComparisons && current; ++i) {
            if (same_accessible(focused.get(), current.get())) {
                out.focused_at_point = true;
                break;
            }
            if (i + 1 == kAncestorComparisons) break;
            CallError e;
            Accessible parent(atspi_accessible_get_parent(current.get(), e.out()));
            if (e.failed()) return std::nullopt;
            current = std::move(parent);
        }
        return out;
    }

private:
    struct Window {
        Accessible accessible;
        bool active = false;
    };

    std::optional<AtspiStateSet*> states(AtspiAccessible* a) {
        AtspiStateSet* set = atspi_accessible_get_state_set(a);
        if (set == nullptr) return std::nullopt;
        return set;
    }

    bool has_state(AtspiAccessible* a, AtspiStateType state, bool* out) {
        auto set = states(a);
        if (!set) return false;
        *out = atspi_state_set_contains(*set, state);
        g_object_unref(*set);
        return true;
    }

    // The showing top-level windows of every application, active ones first.
    bool collect_windows() {
        Accessible desktop(atspi_get_desktop(0));
        if (!desktop) return false;
        CallError e;
        const gint apps = atspi_accessible_get_child_count(desktop.get(), e.out());
        if (e.failed()) return false;
        for (gint i = 0; i < std::min(apps, kMaxApplications); ++i) {
            if (expired()) return false;
            Accessible app(atspi_accessible_get_child_at_index(desktop.get(), i, e.out()));
            if (e.failed() || !app) continue;  // an application that went away meanwhile
            const gint count = atspi_accessible_get_child_count(app.get(), e.out());
            if (e.failed()) continue;
            for (gint j = 0; j < std::min(count, kMaxWindowsPerApplication); ++j) {
                Accessible window(atspi_accessible_get_child_at_index(app.get(), j, e.out()));
                if (e.failed() || !window) continue;
                auto set = states(window.get());
                if (!set) continue;
                const bool showing = atspi_state_set_contains(*set, ATSPI_STATE_SHOWING);
                const bool active = atspi_state_set_contains(*set, ATSPI_STATE_ACTIVE);
                g_object_unref(*set);
                if (showing) windows_.push_back({std::move(window), active});
            }
        }
        std::stable_partition(windows_.begin(), windows_.end(),
                              [](const Window& w) { return w.active; });
        return true;
    }

    // The element with the keyboard focus inside a window: none (empty), or a failed look.
    std::optional<Accessible> find_focused(AtspiAccessible* window) {
        if (expired()) return std::nullopt;
        Ref<AtspiCollection> collection(atspi_accessible_get_collection_iface(window));
        if (collection) {
            GArray* wanted = g_array_new(FALSE, FALSE, sizeof(gint));
            gint focused_state = ATSPI_STATE_FOCUSED;
            g_array_append_val(wanted, focused_state);
            Ref<AtspiStateSet> set(atspi_state_set_new(wanted));
            g_array_free(wanted, TRUE);
            GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
            GArray* none = g_array_new(FALSE, FALSE, sizeof(gint));
            Ref<AtspiMatchRule> rule(atspi_match_rule_new(
                set.get(), ATSPI_Collection_MATCH_ALL, attributes, ATSPI_Collection_MATCH_NONE,
                none, ATSPI_Collection_MATCH_NONE, nullptr, ATSPI_Collection_MATCH_NONE, FALSE));
            g_hash_table_unref(attributes);
            g_array_free(none, TRUE);
            CallError e;
            GArray* found = atspi_collection_get_matches(collection.get(), rule.get(),
                                                         ATSPI_Collection_SORT_ORDER_CANONICAL, 1,
                                                         TRUE, e.out());
            if (found != nullptr) {
                Accessible first;
                for (guint i = 0; i < found->len; ++i) {
                    AtspiAccessible* a = g_array_index(found, AtspiAccessible*, i);
                    if (!first && a != nullptr)
                        first = Accessible(a);
                    else if (a != nullptr)
                        g_object_unref(a);
                }
                g_array_free(found, TRUE);
                if (first) return first;
                return Accessible();
            }
            // Collections are optional for applications: search the tree instead.
        }
        int budget = kMaxSearchNodes;
        return search_focused(window, 0, budget);
    }

    std::optional<Accessible> search_focused(AtspiAccessible* node, int depth, int& budget) {
        if (expired()) return std::nullopt;
        if (--budget < 0 || depth > kMaxPointDepth) return Accessible();
        bool focused = false;
        if (!has_state(node, ATSPI_STATE_FOCUSED, &focused)) return Accessible();
        if (focused) return Accessible(static_cast<AtspiAccessible*>(g_object_ref(node)));
        CallError e;
        const gint count = atspi_accessible_get_child_count(node, e.out());
        if (e.failed()) return Accessible();
        for (gint i = 0; i < std::min(count, kMaxChildren); ++i) {
            Accessible child(atspi_accessible_get_child_at_index(node, i, e.out()));
            if (e.failed() || !child) continue;
            bool showing = false;
            if (!has_state(child.get(), ATSPI_STATE_SHOWING, &showing) || !showing) continue;
            auto found = search_focused(child.get(), depth + 1, budget);
            if (!found) return std::nullopt;
            if (*found) return found;
        }
        return Accessible();
    }

    // The deepest element at a screen point, in the first window (active ones first) that
    // contains it; a button stops the descent, its inner parts count as the button.
    std::optional<Accessible> element_at(std::int32_t x, std::int32_t y) {
        for (const Window& w : windows_) {
            if (expired()) return std::nullopt;
            Ref<AtspiComponent> component(atspi_accessible_get_component_iface(w.accessible.get()));
            if (!component) continue;
            CallError e;
            const bool inside =
                atspi_component_contains(component.get(), x, y, ATSPI_COORD_TYPE_SCREEN, e.out());
            if (e.failed() || !inside) continue;
            Accessible current(static_cast<AtspiAccessible*>(g_object_ref(w.accessible.get())));
            for (int depth = 0; depth < kMaxPointDepth; ++depth) {
                if (expired()) return std::nullopt;
                const AtspiRole role = atspi_accessible_get_role(current.get(), e.out());
                if (e.failed()) return std::nullopt;
                if (kind_of_role(role) == AccessibleKind::Button) break;
                Ref<AtspiComponent> part(atspi_accessible_get_component_iface(current.get()));
                if (!part) break;
                Accessible child(atspi_component_get_accessible_at_point(
                    part.get(), x, y, ATSPI_COORD_TYPE_SCREEN, e.out()));
                if (e.failed()) return std::nullopt;
                if (!child || same_accessible(child.get(), current.get())) break;
                current = std::move(child);
            }
            return current;
        }
        return Accessible();
    }

    std::optional<AccessibleFacts> facts(AtspiAccessible* a) {
        if (expired()) return std::nullopt;
        AccessibleFacts f;
        CallError e;
        const AtspiRole role = atspi_accessible_get_role(a, e.out());
        if (e.failed()) return std::nullopt;
        f.kind = kind_of_role(role);
        auto set = states(a);
        if (!set) return std::nullopt;
        f.enabled = atspi_state_set_contains(*set, ATSPI_STATE_ENABLED);
        f.focused = atspi_state_set_contains(*set, ATSPI_STATE_FOCUSED);
        f.focusable = atspi_state_set_contains(*set, ATSPI_STATE_FOCUSABLE);
        const bool editable = atspi_state_set_contains(*set, ATSPI_STATE_EDITABLE);
        const bool read_only = atspi_state_set_contains(*set, ATSPI_STATE_READ_ONLY);
        g_object_unref(*set);
        Ref<AtspiEditableText> text(atspi_accessible_get_editable_text_iface(a));
        if (text) f.read_only = !editable || read_only;
        return f;
    }

    Clock::time_point deadline_;
    std::vector<Window> windows_;
};

}  // namespace

struct AtspiFocus::Worker {
    struct Job {
        Clock::time_point deadline;
        std::function<void(bool connected)> run;  // runs only while the deadline is ahead
        std::function<void()> expire;             // otherwise
    };

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> jobs;
    bool stopping = false;
    std::thread thread;

    // Worker thread only.
    enum class Link { Untried, Connected, Failed } link = Link::Untried;
    bool owns_atspi = false;

    void post(Job job) {
        {
            std::lock_guard lock(mutex);
            jobs.push_back(std::move(job));
        }
        wake.notify_one();
    }

    bool connect() {
        if (link != Link::Untried) return link == Link::Connected;
        link = Link::Failed;
        if (!session_bus_known()) return false;
        bool expected = false;
        if (!atspi_claimed.compare_exchange_strong(expected, true)) return false;
        owns_atspi = true;
        atspi_set_timeout(kCallTimeoutMs, -1);
        // A failed start leaves libatspi unusable for the rest of the process (every later call
        // would abort), so there is no retry.
        if (atspi_init() != 0) return false;
        link = Link::Connected;
        return true;
    }

    // Hands queued bus traffic (state and cache signals) to libatspi so it does not pile up.
    void pump() {
        if (link != Link::Connected) return;
        for (int i = 0; i < 64 && g_main_context_iteration(nullptr, FALSE); ++i) {
        }
    }

    void loop() {
        for (;;) {
            std::optional<Job> job;
            {
                std::unique_lock lock(mutex);
                auto ready = [&] { return stopping || !jobs.empty(); };
                // Once connected, wake now and then to take in the bus's traffic.
                if (link == Link::Connected)
                    wake.wait_for(lock, std::chrono::milliseconds(100), ready);
                else
                    wake.wait(lock, ready);
                if (stopping) break;
                if (!jobs.empty()) {
                    job = std::move(jobs.front());
                    jobs.pop_front();
                }
            }
            pump();
            if (!job) continue;
            if (Clock::now() >= job->deadline) {
                job->expire();
                continue;
            }
            const bool connected = connect();
            job->run(connected);
        }
        std::deque<Job> left;
        {
            std::lock_guard lock(mutex);
            left.swap(jobs);
        }
        for (Job& j : left) j.expire();
        if (link == Link::Connected) atspi_exit();
        if (owns_atspi && link == Link::Connected) atspi_claimed = false;
    }
};

AtspiFocus::AtspiFocus() : worker_(std::make_shared<Worker>()) {
    worker_->thread = std::thread([w = worker_] { w->loop(); });
}

AtspiFocus::~AtspiFocus() {
    {
        std::lock_guard lock(worker_->mutex);
        worker_->stopping = true;
    }
    worker_->wake.notify_one();
    if (worker_->thread.joinable()) worker_->thread.join();
}

bool AtspiFocus::available(Deadline deadline) {
    auto answer = std::make_shared<std::promise<bool>>();
    auto result = answer->get_future();
    worker_->post({deadline, [answer](bool connected) { answer->set_value(connected); },
                   [answer] { answer->set_value(false); }});
    if (result.wait_until(deadline) != std::future_status::ready) return false;
    return result.get();
}

std::optional<FocusSnapshot> AtspiFocus::snapshot(std::int32_t x, std::int32_t y,
                                                  Deadline deadline) {
    auto answer = std::make_shared<std::promise<std::optional<FocusSnapshot>>>();
    auto result = answer->get_future();
    worker_->post({deadline,
                   [answer, x, y, deadline](bool connected) {
                       if (!connected) {
                           answer->set_value(std::nullopt);
                           return;
                       }
                       Look look(deadline);
                       answer->set_value(look.run(x, y));
                   },
                   [answer] { answer->set_value(std::nullopt); }});
    if (result.wait_until(deadline) != std::future_status::ready) return std::nullopt;
    return result.get();
}

AtspiFocus& shared_atspi_focus() {
    // Never destroyed: its thread may be inside a call to a slow application at exit.
    static AtspiFocus* focus = new AtspiFocus();
    return *focus;
}

}  // namespace qm
