#pragma once
// Stopping a long computation at the request of whoever called the core.
//
// The caller (the Python face) installs a Scope with a check on the thread that enters the
// core, for the length of one call. Long loops call poll() where stopping leaves nothing
// half done: before each chunk of parallel::for_chunks, between blocks of the k-nearest
// search, between points of an index build. On the thread that installed the scope a
// poll runs the check, at most once per kCheckInterval of work; on pool threads working
// for that call it only reads whether the check has asked to stop. When it has, poll()
// throws Interrupted, which for_chunks carries back to the calling thread like any other
// failure (chunks not yet started are skipped), so the whole call unwinds.
//
// Without an installed scope (the C++ tests, other embedders) poll() does nothing.

#include <atomic>
#include <chrono>

namespace sorvela::progress {
class Tracker;
}

namespace sorvela::interrupt {

// Thrown by poll() once the check has asked to stop. Deliberately not a std::exception:
// handlers that turn failures into messages let it pass untouched.
struct Interrupted {};

// Returns true when the call should stop; runs on the installing thread only.
using Check = bool (*)(void* context);

// The check runs at most this often on the calling thread.
inline constexpr std::chrono::milliseconds kCheckInterval{10};

// One installed check and what the calling thread knows about it; the call's progress
// tracker, if any, is reported at the same points (progress.hpp).
struct State {
    Check check;
    void* context;
    std::chrono::steady_clock::time_point next_check;
    std::atomic<bool> stop{false};
    int deferred = 0;
    progress::Tracker* tracker = nullptr;
};

// Installs check for the calling thread until destruction. Scopes nest: an inner scope
// (a call made from within the check, for example) hides the outer one while it lives.
class Scope {
public:
    Scope(Check check, void* context, progress::Tracker* tracker = nullptr);
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope();

    // Whether the check has asked to stop during this scope.
    bool stopped() const;

private:
    State state_;
    State* outer_current_;
    State* outer_owned_;
};

// Throws Interrupted when the current call is to stop (see above). On the installing
// thread it also reports the call's progress, when a report is due.
void poll();

// The same where a task starts or ends on the installing thread: reports what is due and
// stops when the report asks to (not while the check is held off).
void report_progress();

// The scope whose work the calling thread does, or null: handed from the thread that
// runs a parallel region to the pool threads that join it.
State* current();

// Makes `state` the scope whose work this thread does, until destruction.
class Adopt {
public:
    explicit Adopt(State* state);
    Adopt(const Adopt&) = delete;
    Adopt& operator=(const Adopt&) = delete;
    ~Adopt();

private:
    State* outer_;
};

// Holds the check off on the calling thread while it lives, for steps that must either
// finish or not start (a strategy taking in a pick).
class Deferred {
public:
    Deferred();
    Deferred(const Deferred&) = delete;
    Deferred& operator=(const Deferred&) = delete;
    ~Deferred();

private:
    State* state_;
};

}  // namespace sorvela::interrupt
