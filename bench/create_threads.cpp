// What threads gain on create_delta in plain C++, with no interpreter: the
// reference for the create jobs of bench_threads.py.
//
//   create_threads THREADS ROUNDS FILE
//
// FILE lists pairs, one a line (base<TAB>target). The calls, ROUNDS times
// each pair in the order listed, are made first all on one thread, then by
// THREADS threads that take them from one shared queue, as the Python
// threads of bench_threads.py do. Prints the best of 5 runs of each, in
// seconds: "serial threaded".
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "byte_buffer.h"
#include "delta_create.h"
#include "thread_timing.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Pair {
    Bytes base, target;
};

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Seconds for every call in `calls` (indexes into `pairs`), made by `threads`
// threads that take them from one queue, or a negative value when a call failed.
double run(unsigned threads, const std::vector<Pair>& pairs, const std::vector<std::size_t>& calls) {
    std::atomic<std::size_t> next{0};
    return bench::run_on_threads(threads, [&](unsigned) {
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < calls.size();) {
            vornish::ByteBuffer delta;
            const Pair& p = pairs[calls[i]];
            if (vornish::delta::create_delta(p.base, p.target, delta) != vornish::delta::CreateStatus::Ok)
                return false;
        }
        return true;
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s THREADS ROUNDS FILE\n", argv[0]);
        return 2;
    }
    const auto threads = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10));
    const auto rounds = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
    if (threads == 0 || rounds == 0) {
        std::fprintf(stderr, "THREADS and ROUNDS must be positive\n");
        return 2;
    }
    std::vector<Pair> pairs;
    std::ifstream in(argv[3]);
    for (std::string line; std::getline(in, line);) {
        const auto tab = line.find('\t');
        if (tab != std::string::npos) pairs.push_back({read_file(line.substr(0, tab)), read_file(line.substr(tab + 1))});
    }
    if (pairs.empty()) {
        std::fprintf(stderr, "no pairs in %s\n", argv[3]);
        return 2;
    }
    std::vector<std::size_t> calls;
    for (unsigned r = 0; r < rounds; ++r)
        for (std::size_t i = 0; i < pairs.size(); ++i) calls.push_back(i);

    return bench::print_serial_and_threaded(
        threads, 5, [&](unsigned n) { return run(n, pairs, calls); }, "create_delta failed");
}
