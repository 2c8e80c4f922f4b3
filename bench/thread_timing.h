// Timing of work split over threads, shared by the C++ thread benchmarks.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace bench {

// Runs body(t) on threads t = 0 .. threads - 1, released together once all
// are started, as bench_threads.py times its Python threads. Returns the
// seconds from the release to the end of the last, or -1 when a body
// returned false (its work failed).
template <class Body>
double run_on_threads(unsigned threads, Body&& body) {
    std::atomic<bool> go{false}, failed{false};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            if (!body(t)) failed = true;
        });
    }
    const auto start = std::chrono::steady_clock::now();
    go.store(true, std::memory_order_release);
    for (auto& thread : pool) thread.join();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return failed ? -1.0 : elapsed.count();
}

// Prints "serial threaded": the best of `rounds` runs of run(1) and of
// run(threads), in seconds, interleaved so that drifts in the machine's load
// touch both alike. Returns main's exit status: 1, with `failure` printed
// instead, as soon as a run fails (returns a negative time).
template <class Run>
int print_serial_and_threaded(unsigned threads, int rounds, Run&& run, const char* failure) {
    double serial = 1e30, threaded = 1e30;
    for (int round = 0; round < rounds; ++round) {
        const double one = run(1U), many = run(threads);
        if (one < 0 || many < 0) {
            std::fprintf(stderr, "%s\n", failure);
            return 1;
        }
        serial = std::min(serial, one);
        threaded = std::min(threaded, many);
    }
    std::printf("%.6f %.6f\n", serial, threaded);
    return 0;
}

} // namespace bench
