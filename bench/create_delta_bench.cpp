// Times delta creation over the codec alone, in either diff mode.
//
//   create_delta_bench pairs MODE FILE [DUMP]
//                                        one line per pair listed in FILE
//                                        (base<TAB>target): seconds, delta
//                                        bytes, peak working bytes; with DUMP
//                                        each delta is written there after its
//                                        call, a 4-byte little-endian length
//                                        then its bytes
//   create_delta_bench scaling MODE PCT  generated inputs of growing size
//                                        with PCT% of their bytes changed,
//                                        until one call takes over 2 s
//   create_delta_bench stages MODE FILE  the pairs of FILE loaded first, then
//                                        passes over them all: seconds a pass
//                                        ("total"), and each stage's share of
//                                        it, one "NAME<TAB>SECONDS" a line
//   create_delta_bench generate SIZE PCT BASE TARGET
//                                        writes the pair that `scaling` makes
//                                        at SIZE bytes a side to two files
//   create_delta_bench read FILE         reads the pairs as `pairs` does and
//                                        makes no delta: the baseline of a
//                                        peak resident size taken from outside
//                                        (/usr/bin/time -f %M), one line per
//                                        pair, its input bytes
//
// MODE is "bounded" or "exact". Working memory is what operator new hands
// out during the call and the codec's mapped arrays, plus the delta buffer.
// A file is read into a buffer of exactly its size, so that reading it costs
// no more resident memory than the input holds. `stages` needs a build with
// PACK_TIME_STAGES on; a pass with it costs some 30 clock reads a pair more.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "byte_buffer.h"
#include "counted_heap.h"
#include "delta_create.h"
#include "diff/stage_timer.h"

namespace {

using vornish::diff::DiffMode;
using Bytes = std::vector<std::uint8_t>;

struct Measurement {
    double seconds;
    std::size_t delta_bytes;
    std::size_t peak_bytes;
};

Measurement measure(const Bytes& base, const Bytes& target, DiffMode mode, std::FILE* dump = nullptr) {
    vornish::ByteBuffer delta;
    const std::size_t baseline = counted_heap::restart();
    const auto start = std::chrono::steady_clock::now();
    const auto status = vornish::delta::create_delta(base, target, delta, mode);
    const auto stop = std::chrono::steady_clock::now();
    if (status != vornish::delta::CreateStatus::Ok) {
        std::fprintf(stderr, "create_delta failed\n");
        std::exit(1);
    }
    if (dump != nullptr) {
        const auto size = static_cast<std::uint32_t>(delta.size());
        const std::uint8_t length[4] = {static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8),
                                        static_cast<std::uint8_t>(size >> 16), static_cast<std::uint8_t>(size >> 24)};
        if (std::fwrite(length, 1, 4, dump) != 4 || std::fwrite(delta.data(), 1, delta.size(), dump) != delta.size()) {
            std::fprintf(stderr, "cannot write the delta\n");
            std::exit(2);
        }
    }
    return {std::chrono::duration<double>(stop - start).count(), delta.size(),
            counted_heap::peak - baseline + delta.size()};
}

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(2);
    }
    Bytes data(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!in) {
        std::fprintf(stderr, "short read of %s\n", path.c_str());
        std::exit(2);
    }
    return data;
}

// Calls visit(base, target) for each pair listed in `list`, one at a time.
template <class Visit>
void for_each_pair(const char* list, Visit&& visit) {
    std::ifstream in(list);
    std::string line;
    while (std::getline(in, line)) {
        const auto tab = line.find('\t');
        if (tab != std::string::npos) visit(read_file(line.substr(0, tab)), read_file(line.substr(tab + 1)));
    }
}

int run_pairs(DiffMode mode, const char* list, const char* dump_path) {
    std::FILE* dump = nullptr;
    if (dump_path != nullptr && (dump = std::fopen(dump_path, "wb")) == nullptr) {
        std::fprintf(stderr, "cannot open %s\n", dump_path);
        return 2;
    }
    for_each_pair(list, [&](const Bytes& base, const Bytes& target) {
        const Measurement m = measure(base, target, mode, dump);
        std::printf("%.9f\t%zu\t%zu\n", m.seconds, m.delta_bytes, m.peak_bytes);
    });
    if (dump != nullptr && std::fclose(dump) != 0) {
        std::fprintf(stderr, "cannot write %s\n", dump_path);
        return 2;
    }
    return 0;
}

// Reads every pair and holds them all. With one pair in the list it holds
// what `pairs` holds while that makes the delta, and nothing more.
int run_read(const char* list) {
    std::vector<std::pair<Bytes, Bytes>> pairs;
    for_each_pair(list, [&](Bytes base, Bytes target) { pairs.emplace_back(std::move(base), std::move(target)); });
    for (const auto& [base, target] : pairs) std::printf("%zu\n", base.size() + target.size());
    return 0;
}

constexpr int kStagePasses = 5;

int run_stages(DiffMode mode, const char* list) {
    if (!vornish::diff::kTimesStages) {
        std::fprintf(stderr, "stages: this build does not time stages (PACK_TIME_STAGES is off)\n");
        return 2;
    }
    std::vector<std::pair<Bytes, Bytes>> pairs;
    for_each_pair(list, [&](Bytes base, Bytes target) { pairs.emplace_back(std::move(base), std::move(target)); });
    // One pass untimed, so that every pass after it finds the same warm allocator.
    double total = 0;
    for (int pass = 0; pass <= kStagePasses; ++pass) {
        if (pass == 1) vornish::diff::reset_stage_times();
        for (const auto& [base, target] : pairs) {
            const double seconds = measure(base, target, mode).seconds;
            if (pass > 0) total += seconds;
        }
    }
    std::printf("total\t%.9f\n", total / kStagePasses);
    const auto& times = vornish::diff::stage_times();
    for (std::size_t s = 0; s < times.size(); ++s) {
        std::printf("%s\t%.9f\n", vornish::diff::kStageNames[s], static_cast<double>(times[s]) * 1e-9 / kStagePasses);
    }
    return 0;
}

// Text-like lines; `changed_percent` of the bytes rewritten in place, in
// short runs spread over the whole input.
void make_pair(std::size_t size, unsigned changed_percent, Bytes& base, Bytes& target) {
    std::mt19937_64 rng(size * 131 + changed_percent);
    base.clear();
    while (base.size() < size) {
        const std::size_t length = 20 + rng() % 60;
        for (std::size_t i = 0; i < length && base.size() < size; ++i) {
            base.push_back(static_cast<std::uint8_t>('a' + rng() % 26));
        }
        if (base.size() < size) base.push_back('\n');
    }
    target = base;
    const std::size_t to_change = size * changed_percent / 100;
    for (std::size_t changed = 0; changed < to_change;) {
        const std::size_t run = 1 + rng() % 16;
        const std::size_t at = rng() % size;
        for (std::size_t i = at; i < at + run && i < size; ++i, ++changed) {
            target[i] = static_cast<std::uint8_t>('A' + rng() % 26);
        }
    }
}

int run_scaling(DiffMode mode, unsigned changed_percent) {
    Bytes base;
    Bytes target;
    for (std::size_t size = 16 << 10; size <= (std::size_t{16} << 20); size *= 2) {
        make_pair(size, changed_percent, base, target);
        const Measurement m = measure(base, target, mode);
        std::printf("%zu\t%.9f\t%zu\t%zu\n", size, m.seconds, m.delta_bytes, m.peak_bytes);
        std::fflush(stdout);
        if (m.seconds > 2.0) break;
    }
    return 0;
}

void write_file(const char* path, const Bytes& data) {
    std::FILE* out = std::fopen(path, "wb");
    if (out == nullptr || std::fwrite(data.data(), 1, data.size(), out) != data.size() || std::fclose(out) != 0) {
        std::fprintf(stderr, "cannot write %s\n", path);
        std::exit(2);
    }
}

int run_generate(std::size_t size, unsigned changed_percent, const char* base_path, const char* target_path) {
    Bytes base;
    Bytes target;
    make_pair(size, changed_percent, base, target);
    write_file(base_path, base);
    write_file(target_path, target);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "read") == 0) return run_read(argv[2]);
    if (argc == 6 && std::strcmp(argv[1], "generate") == 0) {
        return run_generate(std::strtoull(argv[2], nullptr, 10), static_cast<unsigned>(std::atoi(argv[3])), argv[4],
                            argv[5]);
    }
    if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "pairs") == 0) {
        const DiffMode mode = std::strcmp(argv[2], "exact") == 0 ? DiffMode::Exact : DiffMode::Bounded;
        return run_pairs(mode, argv[3], argc == 5 ? argv[4] : nullptr);
    }
    if (argc == 4) {
        const bool exact = std::strcmp(argv[2], "exact") == 0;
        const DiffMode mode = exact ? DiffMode::Exact : DiffMode::Bounded;
        if (std::strcmp(argv[1], "stages") == 0) return run_stages(mode, argv[3]);
        if (std::strcmp(argv[1], "scaling") == 0) {
            return run_scaling(mode, static_cast<unsigned>(std::atoi(argv[3])));
        }
    }
    std::fprintf(stderr, "usage: %s pairs|stages|scaling bounded|exact FILE|PERCENT, pairs MODE FILE DUMP, read FILE"
                 " or generate SIZE PERCENT BASE TARGET\n",
                 argv[0]);
    return 2;
}
