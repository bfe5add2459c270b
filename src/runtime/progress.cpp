/*
 * Tracks a running task, one suspended outer task and one ended task awaiting its final report.
 * Task changes only record state; report_due, run at report points, turns that state into calls of
 * the report callback.
 */
#include "runtime/progress.hpp"

#include <algorithm>

#include "runtime/interrupt.hpp"

namespace sorvela::progress {

Tracker* current() {
    const interrupt::State* s = interrupt::current();
    return s != nullptr ? s->tracker : nullptr;
}

void Tracker::begin(const char* task, std::uint64_t total) {
    if (task_ != nullptr) end();
    task_ = task;
    total_ = total;
    done_.store(0, std::memory_order_relaxed);
    next_report_ = {};  // the new task is reported at the next chance
    interrupt::report_progress();
}

void Tracker::end() {
    if (task_ == nullptr) return;
    // Kept apart from task_, so the final report can still go out after another task has begun.
    ended_task_ = task_;
    ended_total_ = total_;
    task_ = nullptr;
    interrupt::report_progress();
}

void Tracker::push(const char* task, std::uint64_t total) {
    outer_task_ = task_;
    outer_total_ = total_;
    outer_done_ = done_.load(std::memory_order_relaxed);
    task_ = nullptr;  // not ended: the outer task resumes
    begin(task, total);
}

// Never throws: it runs in destructors, also while the call unwinds. The outer task is
// reported at the next poll.
void Tracker::pop() {
    if (task_ != nullptr) {
        ended_task_ = task_;
        ended_total_ = total_;
    }
    task_ = outer_task_;
    total_ = outer_total_;
    done_.store(outer_done_, std::memory_order_relaxed);
    outer_task_ = nullptr;
    next_report_ = {};
}

bool Tracker::send(const char* task, std::uint64_t done, std::uint64_t total) {
    reported_task_ = task;
    reported_done_ = done;
    next_report_ = std::chrono::steady_clock::now() + kReportInterval;
    return report_(context_, task, done, total);
}

bool Tracker::report_due(bool all) {
    if (ended_task_ != nullptr) {
        const char* ended = ended_task_;
        // Cleared before sending, so the ended task is not sent again when the report asks to
        // stop.
        ended_task_ = nullptr;
        if (send(ended, ended_total_, ended_total_)) return true;
    }
    if (task_ == nullptr) return false;
    // Counts past the total are capped: 12 units of 10 are reported as 10.
    const std::uint64_t done = std::min(done_.load(std::memory_order_relaxed), total_);
    // Compares pointers, not text. A task reusing the last reported pointer is not fresh, but its
    // reset count usually differs and the cleared next_report_ lets it through.
    const bool fresh = task_ != reported_task_;
    if (!fresh && done == reported_done_) return false;
    // `all` waives only the interval; an unchanged count was already turned away above.
    if (!fresh && !all && std::chrono::steady_clock::now() < next_report_) return false;
    return send(task_, done, total_);
}

}  // namespace sorvela::progress
