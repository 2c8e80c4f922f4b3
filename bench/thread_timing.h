// Timing of work split over threads, shared by the C++ thread benchmarks.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

namespace bench {

// Runs body(t) on threads t = 0 .. threads - 1, released together once all
// are started, as bench_threads.py times its Python threads. Returns the
// seconds from the release to the end of the last.
template <class Body>
double run_on_threads(unsigned threads, Body&& body) {
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            body(t);
        });
    }
    const auto start = std::chrono::steady_clock::now();
    go.store(true, std::memory_order_release);
    for (auto& thread : pool) thread.join();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count();
}

// The best of `rounds` runs of run(1) and of run(threads), interleaved so
// that drifts in the machine's load touch both alike; {-1, -1} as soon as
// a run fails (returns a negative time).
template <class Run>
std::pair<double, double> best_serial_and_threaded(unsigned threads, int rounds, Run&& run) {
    double serial = 1e30, threaded = 1e30;
    for (int round = 0; round < rounds; ++round) {
        const double one = run(1U), many = run(threads);
        if (one < 0 || many < 0) return {-1.0, -1.0};
        serial = std::min(serial, one);
        threaded = std::min(threaded, many);
    }
    return {serial, threaded};
}

} // namespace bench
