// What the machine's memory allows threads to gain on large copies, as a
// reference for apply_delta on several threads.
//
//   copy_bandwidth THREADS BYTES COPIES
//
// Makes COPIES copies of BYTES bytes, each from a source of its own into a
// freshly allocated destination that is then freed, as apply_delta writes
// each target into a new object: first all on one thread, then split over
// THREADS threads. Prints the best of 50 runs of each, in seconds: "serial threaded".
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "thread_timing.h"

namespace {

std::atomic<unsigned> sink{0};

bool copy_into_new(const unsigned char* source, std::size_t bytes) {
    auto* target = static_cast<unsigned char*>(std::malloc(bytes));
    if (target == nullptr) return false;
    std::memcpy(target, source, bytes);
    // Read back one byte so that the copy cannot be left out.
    sink.fetch_add(target[bytes / 2], std::memory_order_relaxed);
    std::free(target);
    return true;
}

// Seconds for `copies` copies split over `threads` threads, or a negative
// value when memory ran out.
double run(unsigned threads, const std::vector<std::vector<unsigned char>>& sources) {
    const auto copies = static_cast<unsigned>(sources.size());
    return bench::run_on_threads(threads, [&](unsigned t) {
        for (unsigned i = t; i < copies; i += threads) {
            if (!copy_into_new(sources[i].data(), sources[i].size())) return false;
        }
        return true;
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s THREADS BYTES COPIES\n", argv[0]);
        return 2;
    }
    const auto threads = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10));
    const auto bytes = static_cast<std::size_t>(std::strtoull(argv[2], nullptr, 10));
    const auto copies = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
    if (threads == 0 || bytes == 0 || copies == 0) {
        std::fprintf(stderr, "THREADS, BYTES and COPIES must be positive\n");
        return 2;
    }
    std::vector<std::vector<unsigned char>> sources(copies, std::vector<unsigned char>(bytes));
    for (unsigned c = 0; c < copies; ++c) {
        for (std::size_t i = 0; i < bytes; ++i) sources[c][i] = static_cast<unsigned char>(i * 131 + c);
    }

    return bench::print_serial_and_threaded(
        threads, 50, [&](unsigned n) { return run(n, sources); }, "out of memory");
}
