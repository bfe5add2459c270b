// Stopping a call early: the check runs on the installing thread only, a request to stop
// skips the remaining chunks of the pool and stops pool threads at their next poll, and a
// deferred step runs to its end.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "check.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/parallel.hpp"

namespace {

using sorvela::testing::check;
namespace interrupt = sorvela::interrupt;
using Clock = std::chrono::steady_clock;

// Asks to stop from its first call on; records calls from any other thread.
struct StopAtOnce {
    std::thread::id owner = std::this_thread::get_id();
    std::atomic<int> calls{0};
    std::atomic<int> foreign_calls{0};

    static bool check(void* context) {
        auto* self = static_cast<StopAtOnce*>(context);
        ++self->calls;
        if (std::this_thread::get_id() != self->owner) ++self->foreign_calls;
        return true;
    }
};

void busy_for(std::chrono::microseconds span) {
    const auto end = Clock::now() + span;
    while (Clock::now() < end) {
    }
}

// Runs f and reports whether it threw Interrupted.
template <class F>
bool interrupted(F&& f) {
    try {
        f();
    } catch (const interrupt::Interrupted&) {
        return true;
    }
    return false;
}

void without_a_scope_polls_do_nothing() {
    std::atomic<int> chunks{0};
    const bool stopped = interrupted([&] {
        sorvela::parallel::for_chunks(200, 1, [&](std::size_t, std::size_t) {
            interrupt::poll();
            busy_for(std::chrono::microseconds(100));
            ++chunks;
        });
    });
    check(!stopped && chunks == 200, "no scope: every chunk runs, got " + std::to_string(chunks));
}

void a_request_skips_the_remaining_chunks() {
    StopAtOnce stop;
    std::atomic<int> chunks{0};
    const auto start = Clock::now();
    bool stopped = false;
    {
        const interrupt::Scope scope(&StopAtOnce::check, &stop);
        stopped = interrupted([&] {
            sorvela::parallel::for_chunks(2000, 1, [&](std::size_t, std::size_t) {
                busy_for(std::chrono::milliseconds(1));  // two seconds of work in all
                ++chunks;
            });
        });
        check(scope.stopped(), "the scope reports the stop");
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    check(stopped, "for_chunks throws Interrupted on the calling thread");
    check(chunks < 1000 && seconds < 0.5,
          "chunks after the request are skipped: " + std::to_string(chunks) + " ran in " + std::to_string(seconds) +
              " s");
    check(stop.calls == 1 && stop.foreign_calls == 0,
          "the check ran once, on the calling thread: " + std::to_string(stop.calls) + " calls, " +
              std::to_string(stop.foreign_calls) + " elsewhere");
    interrupt::poll();  // the scope is gone: nothing happens
}

void pool_threads_stop_at_their_next_poll() {
    // Every chunk is long and polls inside: pool threads learn of the stop from the
    // calling thread's check.
    StopAtOnce stop;
    std::atomic<int> finished{0};
    const auto start = Clock::now();
    const interrupt::Scope scope(&StopAtOnce::check, &stop);
    const bool stopped = interrupted([&] {
        sorvela::parallel::for_chunks(64, 1, [&](std::size_t, std::size_t) {
            for (int step = 0; step < 10000; ++step) {  // a second per chunk
                interrupt::poll();
                busy_for(std::chrono::microseconds(100));
            }
            ++finished;
        });
    });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    check(stopped && finished == 0 && seconds < 0.5,
          "long chunks stop inside: " + std::to_string(finished) + " finished, " + std::to_string(seconds) + " s");
    check(stop.foreign_calls == 0, "the check never ran on a pool thread");
}

void a_deferred_step_runs_to_its_end() {
    StopAtOnce stop;
    const interrupt::Scope scope(&StopAtOnce::check, &stop);
    std::atomic<int> chunks{0};
    const bool stopped_inside = interrupted([&] {
        const interrupt::Deferred step;
        sorvela::parallel::for_chunks(40, 1, [&](std::size_t, std::size_t) {
            interrupt::poll();
            busy_for(std::chrono::milliseconds(1));
            ++chunks;
        });
    });
    check(!stopped_inside && chunks == 40 && stop.calls == 0,
          "no check while deferred: " + std::to_string(chunks) + " chunks, " + std::to_string(stop.calls) + " calls");
    busy_for(interrupt::kCheckInterval);
    check(interrupted([] { interrupt::poll(); }), "the first poll after the step runs the check");
}

}  // namespace

int main() {
    without_a_scope_polls_do_nothing();
    a_request_skips_the_remaining_chunks();
    pool_threads_stop_at_their_next_poll();
    a_deferred_step_runs_to_its_end();
    return sorvela::testing::finish("test_interrupt");
}
