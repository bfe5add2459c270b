/*
 * Stops long work by exception. A Scope installs its State in two thread-local pointers and
 * restores the outer ones when destroyed, so scopes on a thread must end in reverse order. The
 * owning thread's poll() runs the check and sets the stop flag; other threads that Adopt the State
 * only read the flag and throw Interrupted themselves.
 */
#include "runtime/interrupt.hpp"

#include "runtime/progress.hpp"

namespace sorvela::interrupt {

namespace {

// The scope whose work this thread does (installed here, or adopted by a pool thread).
thread_local State* t_current = nullptr;
// The innermost scope this thread installed: the only one whose check it may run.
thread_local State* t_owned = nullptr;

}  // namespace

Scope::Scope(Check check, void* context, progress::Tracker* tracker)
    : state_{check, context, std::chrono::steady_clock::now() + kCheckInterval, {false}, 0, tracker},
      outer_current_(t_current),
      outer_owned_(t_owned) {
    t_current = &state_;
    t_owned = &state_;
}

Scope::~Scope() {
    t_current = outer_current_;
    t_owned = outer_owned_;
}

bool Scope::stopped() const { return state_.stop.load(std::memory_order_relaxed); }

void poll() {
    State* s = t_current;
    if (s == nullptr) return;
    if (s->stop.load(std::memory_order_relaxed)) throw Interrupted{};
    // Adopting threads leave here, as does an owner inside a Deferred; a flag already set has
    // thrown above.
    if (s != t_owned || s->deferred > 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < s->next_check) return;
    // Set before the check runs, so the interval counts from the check's start.
    s->next_check = now + kCheckInterval;
    if (s->check(s->context) || (s->tracker != nullptr && s->tracker->report_due())) {
        s->stop.store(true, std::memory_order_relaxed);
        throw Interrupted{};
    }
}

void report_progress() {
    State* s = t_current;
    if (s == nullptr || s->tracker == nullptr || s != t_owned || s->deferred > 0) return;
    if (s->tracker->report_due()) {
        s->stop.store(true, std::memory_order_relaxed);
        throw Interrupted{};
    }
}

State* current() { return t_current; }

Adopt::Adopt(State* state) : outer_(t_current) { t_current = state; }

Adopt::~Adopt() { t_current = outer_; }

// A count, not a flag, so that Deferred objects can nest.
Deferred::Deferred() : state_(t_owned) {
    if (state_ != nullptr) ++state_->deferred;
}

Deferred::~Deferred() {
    if (state_ != nullptr) --state_->deferred;
}

}  // namespace sorvela::interrupt
