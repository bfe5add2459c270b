#pragma once
// The progress of a long call, for whoever called the core. A call goes through tasks (the
// phases of a layout, the picks of a selection run, the rows of a score), each with a total
// known when it starts, and counts the units it has done. The caller (the Python face)
// installs a Tracker with the call's interrupt scope (interrupt.hpp); the tracker reports
// on the thread that installed it, at the points where interrupts are checked: when a task
// starts or ends, and otherwise at most every kReportInterval while its count moves. A
// report that asks to stop stops the call the way an interrupt does.
//
// Without a tracker, begin, advance and end cost one thread-local read.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace sorvela::progress {

// Called with (context, task, done, total); returns true when the call is to stop.
using Report = bool (*)(void* context, const char* task, std::uint64_t done, std::uint64_t total);

inline constexpr std::chrono::milliseconds kReportInterval{100};

class Tracker {
public:
    Tracker(Report report, void* context) : report_(report), context_(context) {}
    Tracker(const Tracker&) = delete;
    Tracker& operator=(const Tracker&) = delete;

    // On the installing thread. A new task: the one before it is reported done first.
    void begin(const char* task, std::uint64_t total);
    void advance(std::uint64_t units) { done_.fetch_add(units, std::memory_order_relaxed); }
    void end();
    // A task within the current one (one level): push begins it, pop ends it and resumes
    // the outer task where it stood.
    void push(const char* task, std::uint64_t total);
    void pop();

    // On the installing thread, at a poll: reports what is due; true when the report asks
    // to stop. `all` reports the current state whatever the interval (the call's end).
    bool report_due(bool all = false);

private:
    bool send(const char* task, std::uint64_t done, std::uint64_t total);

    Report report_;
    void* context_;
    const char* task_ = nullptr;
    std::uint64_t total_ = 0;
    std::atomic<std::uint64_t> done_{0};
    // The task a pushed one interrupted.
    const char* outer_task_ = nullptr;
    std::uint64_t outer_total_ = 0, outer_done_ = 0;
    // A task that ended and is yet to be reported done.
    const char* ended_task_ = nullptr;
    std::uint64_t ended_total_ = 0;
    // What was reported last, and when the next report of a moving count is due.
    const char* reported_task_ = nullptr;
    std::uint64_t reported_done_ = 0;
    std::chrono::steady_clock::time_point next_report_{};
};

// The tracker of the current call, or null (interrupt.hpp hands it to the pool threads).
Tracker* current();

// Begins a task of `total` units (the thread that entered the core); ends the one before.
inline void begin(const char* task, std::uint64_t total) {
    if (Tracker* t = current()) t->begin(task, total);
}

// Counts `units` more done (any thread doing the call's work).
inline void advance(std::uint64_t units = 1) {
    if (Tracker* t = current()) t->advance(units);
}

// The current task is done: its count reaches its total.
inline void end() {
    if (Tracker* t = current()) t->end();
}

// A task within the current one for the length of a scope (a screen built in the middle of
// a selection run): the outer task resumes where it stood at destruction.
class Subtask {
public:
    Subtask(const char* task, std::uint64_t total) : tracker_(current()) {
        if (tracker_ != nullptr) tracker_->push(task, total);
    }
    Subtask(const Subtask&) = delete;
    Subtask& operator=(const Subtask&) = delete;
    ~Subtask() {
        if (tracker_ != nullptr) tracker_->pop();
    }

private:
    Tracker* tracker_;
};

}  // namespace sorvela::progress
