// Benchmark of vornish::diff::diff_bytes: time, delta size (by the pack cost
// model) and peak working memory, per mode, over a corpus of file pairs and
// two synthetic hard cases. Prints human-readable lines and RESULT lines.
//
//   diff_bench [--files LIST] [--modes bounded,exact] [--no-hard] [--no-corpus] [--dump-pairs]
//              [--verbose] [--write-hard DIR]
//
// LIST holds one "base<TAB>target" path pair per line. Without it the corpus is
// every stdlib .py module present in two consecutive pyenv Pythons.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "delta_create.h"
#include "diff/diff.h"

namespace {
// Bytes now held through the operators below, and the highest such total since g_peak was last
// set. Both count the sizes callers asked for, so the 16-byte headers stay out. They are atomic
// because operator new can be called from more than one thread.
std::atomic<std::size_t> g_live{0}, g_peak{0};

// Returns the address 16 bytes into the block, so a pointer from here may only be released by
// counted_free, which steps back to the header. The size is added to g_live only after malloc
// succeeded, so a failed request leaves the counters as they were.
void* counted_alloc(std::size_t n) {
    // A 16-byte header keeps the size and the alignment of ordinary new.
    auto* p = static_cast<unsigned char*>(std::malloc(n + 16));
    if (p == nullptr) throw std::bad_alloc();
    std::memcpy(p, &n, sizeof n);
    // fetch_add returns the total before the addition, so n is added again to get the total that
    // includes this block: with 100 live, a request for 40 gives 140.
    const std::size_t now = g_live.fetch_add(n) + n;
    std::size_t peak = g_peak.load();
    // A failed exchange reloads peak with the value now stored, so the loop ends either when this
    // total has been written or when another thread has recorded one at least as high. The peak
    // therefore never drops here.
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
    return p + 16;
}
void counted_free(void* q) noexcept {
    // Deleting a null pointer is legal and must return before the header is looked up, as there is
    // none.
    if (q == nullptr) return;
    auto* p = static_cast<unsigned char*>(q) - 16;
    // The size comes from the header because the plain forms of delete receive only a pointer. It
    // has to be read before free releases the block.
    std::size_t n;
    std::memcpy(&n, p, sizeof n);
    g_live.fetch_sub(n);
    std::free(p);
}
} // namespace

// These replacements hold for the whole program, library code and containers included, which is
// how allocations inside the codec reach the counters. The new and delete forms must be replaced
// together, since a block with a header cannot go to a plain free of the returned pointer.
void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    // The nothrow form reports failure as null. Letting bad_alloc leave a noexcept function would
    // end the program instead.
    try { return counted_alloc(n); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    try { return counted_alloc(n); } catch (...) { return nullptr; }
}
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
// The size passed by the compiler is ignored, as the header already holds it.
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }

namespace {

namespace fs = std::filesystem;
using vornish::diff::DiffMode;
using vornish::diff::EditKind;
using vornish::diff::EditOp;
using vornish::diff::Scratch;
using Bytes = std::vector<std::uint8_t>;

// What the delta writer really emits for `script` (instructions only).
std::uint64_t delta_cost(const Bytes& base, const Bytes& target, const Scratch<EditOp>& script) {
    vornish::ByteBuffer out;
    // A script that cannot be encoded stops the whole benchmark, so no total is ever built on a
    // partial size.
    if (vornish::delta::encode_script(base, target, script, out) != vornish::delta::CreateStatus::Ok) {
        std::abort();
    }
    return out.size();
}

// Result of one diff call: delta is the encoded size in bytes, ops the number of script entries,
// and input the sizes of both sides together.
struct Run {
    double seconds = 0;
    std::uint64_t delta = 0, ops = 0, input = 0;
    double peak_per_byte = 0; // peak bytes allocated during the call / input bytes
    bool ok = true;
};

// Times one diff_bytes call and takes its peak as growth over what was live before it, so loaded
// inputs do not count. With 10 MB live before, a peak of 16 MB and 2 MB of input, peak_per_byte is
// 3.0.
Run measure(const Bytes& a, const Bytes& b, DiffMode mode) {
    Run r;
    Scratch<EditOp> script;
    const std::size_t base_live = g_live.load();
    // Lowers the peak to the current level, otherwise a higher one left by an earlier call would
    // be reported for this one.
    g_peak.store(base_live);
    const auto t0 = std::chrono::steady_clock::now();
    r.ok = vornish::diff::diff_bytes(a, b, script, mode) == vornish::diff::DiffStatus::Ok;
    const auto t1 = std::chrono::steady_clock::now();
    r.seconds = std::chrono::duration<double>(t1 - t0).count();
    r.input = a.size() + b.size();
    // The peak has to be read before delta_cost runs, because its output buffer also goes through
    // the allocator. Empty input yields 0 rather than a division by zero.
    r.peak_per_byte = r.input ? static_cast<double>(g_peak.load() - base_live) / static_cast<double>(r.input) : 0;
    r.delta = delta_cost(a, b, script);
    r.ops = script.size();
    return r;
}

bool read_file(const std::string& path, Bytes& out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return true;
}

struct Pair {
    std::string base, target;
};

// Newest patch release of each 3.x minor found under ~/.pyenv/versions.
std::vector<Pair> stdlib_pairs() {
    const fs::path root = "/root/.pyenv/versions";
    // The map is ordered by minor version, which lets the loop further down find the next version
    // by stepping one entry on.
    std::map<int, std::pair<int, fs::path>> best; // minor -> (patch, lib dir)
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root, ec)) {
        int major = 0, minor = 0, patch = 0;
        // A directory name must begin with three numbers: 3.11.4 passes, while 3.12-dev converts
        // only two and is skipped.
        if (std::sscanf(e.path().filename().c_str(), "%d.%d.%d", &major, &minor, &patch) != 3 || major != 3) continue;
        if (minor < 9 || minor > 13) continue;
        const fs::path lib = e.path() / "lib" / ("python3." + std::to_string(minor));
        if (!fs::is_directory(lib)) continue;
        auto it = best.find(minor);
        // Patch numbers are compared as integers, so 3.11.10 replaces 3.11.9, which a comparison
        // of names would get the wrong way round.
        if (it == best.end() || it->second.first < patch) best[minor] = {patch, lib};
    }
    std::vector<Pair> pairs;
    for (auto it = best.begin(); it != best.end(); ++it) {
        auto nx = std::next(it);
        // The end test must come first, since nx may not be dereferenced there. With 3.9, 3.10 and
        // 3.12 installed, only 3.9 to 3.10 forms pairs, because 3.10 and 3.12 are not neighbours.
        if (nx == best.end() || nx->first != it->first + 1) continue;
        const fs::path& old_lib = it->second.second;
        const fs::path& new_lib = nx->second.second;
        std::vector<std::string> rel;
        for (auto f = fs::recursive_directory_iterator(old_lib, ec); f != fs::recursive_directory_iterator(); f.increment(ec)) {
            if (f->is_directory() && f->path().filename() == "site-packages") {
                // Keeps the iterator from descending into installed packages; continue alone would
                // skip just the directory entry and still visit its contents.
                f.disable_recursion_pending();
                continue;
            }
            if (!f->is_regular_file() || f->path().extension() != ".py") continue;
            // The path is kept relative to the old library so that the same module can be looked
            // up under the new one.
            rel.push_back(fs::relative(f->path(), old_lib).string());
        }
        // Directory iteration has no specified order, so sorting keeps the order of pairs the same
        // from run to run.
        std::sort(rel.begin(), rel.end());
        for (const auto& r : rel)
            if (fs::is_regular_file(new_lib / r)) pairs.push_back({(old_lib / r).string(), (new_lib / r).string()});
    }
    return pairs;
}

// Splits each line at its first tab and passes over lines without one. The paths are not checked
// here; main drops a pair when either file cannot be opened.
std::vector<Pair> pairs_from_list(const std::string& list) {
    std::vector<Pair> pairs;
    std::ifstream f(list);
    std::string line;
    while (std::getline(f, line)) {
        const auto tab = line.find('\t');
        if (tab == std::string::npos) continue;
        pairs.push_back({line.substr(0, tab), line.substr(tab + 1)});
    }
    return pairs;
}

// The same seed and size give the same bytes on every run, so results can be compared.
Bytes random_bytes(std::uint64_t seed, std::size_t n) {
    std::mt19937_64 rng(seed);
    Bytes v(n);
    for (std::size_t i = 0; i < n; i += 8) {
        const std::uint64_t w = rng();
        // The last step copies only what is left: for n = 20 the steps start at 0, 8 and 16, and
        // the last one copies 4 bytes.
        std::memcpy(v.data() + i, &w, std::min<std::size_t>(8, n - i));
    }
    return v;
}

// Word lines; every `every`-th line is drawn from a second generator instead.
Bytes text_lines(std::size_t size, std::size_t every) {
    // rng builds the vocabulary and the ordinary lines, rw only the replacement lines. Both have
    // fixed seeds, so two calls share the same words and the same sequence of ordinary lines.
    std::mt19937_64 rng(1), rw(2);
    std::vector<std::string> words;
    for (int i = 0; i < 5000; ++i) {
        std::string w;
        const unsigned len = 2 + static_cast<unsigned>(rng() % 8);
        for (unsigned c = 0; c < len; ++c) w += static_cast<char>('a' + rng() % 26);
        words.push_back(w);
    }
    auto line = [&](std::mt19937_64& r) {
        std::string s;
        const unsigned n = 3 + static_cast<unsigned>(r() % 10);
        for (unsigned w = 0; w < n; ++w) {
            if (w) s += ' ';
            s += words[r() % words.size()];
        }
        return s + '\n';
    };
    Bytes out;
    // A line has at most 12 words of 9 letters, 11 spaces and a newline, 120 bytes in all, so the
    // overshoot of the last line fits in the extra 200 without a reallocation.
    out.reserve(size + 200);
    for (std::size_t n = 0; out.size() < size; ++n) {
        std::string l = line(rng);
        if (every != 0 && n % every == 0) l = line(rw);
        out.insert(out.end(), l.begin(), l.end());
    }
    // Cuts the last line short so that the result has exactly size bytes.
    out.resize(size);
    return out;
}

const char* name(DiffMode m) { return m == DiffMode::Exact ? "exact" : "bounded"; }

// The directory must already exist, as opening an ofstream does not create one.
void write_file(const std::string& path, const Bytes& b) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

} // namespace

int main(int argc, char** argv) {
    std::string list, hard_dir;
    bool hard = true, corpus = true, dump = false, verbose = false;
    std::vector<DiffMode> modes{DiffMode::Bounded, DiffMode::Exact};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that lacks its value fails the i + 1 test, matches no other branch and ends in
        // the usage message.
        if (arg == "--files" && i + 1 < argc) list = argv[++i];
        else if (arg == "--no-hard") hard = false;
        else if (arg == "--no-corpus") corpus = false;
        else if (arg == "--dump-pairs") dump = true;
        else if (arg == "--verbose") verbose = true;
        else if (arg == "--write-hard" && i + 1 < argc) hard_dir = argv[++i];
        else if (arg == "--modes" && i + 1 < argc) {
            const std::string m = argv[++i];
            modes.clear();
            // The names are searched for as substrings, so bounded runs before exact whatever
            // order they were given in.
            if (m.find("bounded") != std::string::npos) modes.push_back(DiffMode::Bounded);
            if (m.find("exact") != std::string::npos) modes.push_back(DiffMode::Exact);
        } else {
            std::fprintf(stderr,
                         "usage: %s [--files LIST] [--modes bounded,exact] [--no-hard] [--no-corpus] [--dump-pairs] "
                         "[--write-hard DIR]\n",
                         argv[0]);
            return 2;
        }
    }

    if (corpus) {
        const std::vector<Pair> pairs = list.empty() ? stdlib_pairs() : pairs_from_list(list);
        // Prints the pairs in the format that --files reads and exits before any file is loaded or
        // measured, so a corpus can be saved and used again.
        if (dump) {
            for (const Pair& p : pairs) std::printf("%s\t%s\n", p.base.c_str(), p.target.c_str());
            return 0;
        }
        std::vector<std::pair<Bytes, Bytes>> data;
        // names[i] is the index in pairs of the files behind data[i]. The two indexes drift apart
        // once an unreadable pair has been skipped, so paths must be looked up through names.
        std::vector<std::size_t> names;
        std::uint64_t total_in = 0;
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            Bytes a, b;
            if (!read_file(pairs[i].base, a) || !read_file(pairs[i].target, b)) continue;
            total_in += a.size() + b.size();
            // All files are loaded before the first measurement, which keeps disk reads out of the
            // timings and gives each mode the same bytes.
            data.emplace_back(std::move(a), std::move(b));
            names.push_back(i);
        }
        std::vector<std::size_t> order(data.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        // Sorts indexes by combined input size, largest first, and leaves data in place so that it
        // still lines up with names and runs.
        std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
            return data[x].first.size() + data[x].second.size() > data[y].first.size() + data[y].second.size();
        });
        const std::size_t top = std::min<std::size_t>(5, order.size());
        std::printf("corpus: %zu pairs, %llu input bytes\n", data.size(), static_cast<unsigned long long>(total_in));
        for (const DiffMode mode : modes) {
            double secs = 0, worst_peak = 0;
            std::uint64_t delta = 0, target_bytes = 0;
            std::vector<Run> runs(data.size());
            for (std::size_t i = 0; i < data.size(); ++i) {
                runs[i] = measure(data[i].first, data[i].second, mode);
                secs += runs[i].seconds;
                delta += runs[i].delta;
                target_bytes += data[i].second.size();
                // Small inputs are left out of the worst peak because a fixed allocation would
                // dominate their ratio: 4000 bytes for a 100-byte input would already count as 40
                // bytes per byte.
                if (runs[i].input >= 4096) worst_peak = std::max(worst_peak, runs[i].peak_per_byte);
                if (verbose)
                    std::printf("PAIR mode=%s target=%s input=%llu seconds=%.6f delta_bytes=%llu ops=%llu "
                                "peak_bytes_per_input=%.3f\n",
                                name(mode), pairs[names[i]].target.c_str(),
                                static_cast<unsigned long long>(runs[i].input), runs[i].seconds,
                                static_cast<unsigned long long>(runs[i].delta),
                                static_cast<unsigned long long>(runs[i].ops), runs[i].peak_per_byte);
            }
            // The target size is raised to at least 1 for the percentage, so an empty corpus does
            // not divide by zero.
            std::printf("%-7s corpus: %.3f s, delta %llu bytes (%.2f%% of target bytes), worst peak %.2f B/input byte\n",
                        name(mode), secs, static_cast<unsigned long long>(delta),
                        100.0 * static_cast<double>(delta) / static_cast<double>(std::max<std::uint64_t>(1, target_bytes)),
                        worst_peak);
            std::printf("RESULT mode=%s set=corpus pairs=%zu seconds=%.6f delta_bytes=%llu peak_bytes_per_input=%.3f\n",
                        name(mode), data.size(), secs, static_cast<unsigned long long>(delta), worst_peak);
            double tsecs = 0;
            std::uint64_t tdelta = 0;
            // Reuses the results already in runs, so the largest pairs are not measured a second
            // time. With fewer than five pairs the loop covers them all, and the RESULT label
            // stays top5.
            for (std::size_t r = 0; r < top; ++r) {
                const std::size_t i = order[r];
                const Pair& p = pairs[names[i]];
                tsecs += runs[i].seconds;
                tdelta += runs[i].delta;
                std::printf("  %-7s %8zu -> %8zu  %.4f s  delta %8llu  ops %7llu  peak %.2f B/B  %s\n", name(mode),
                            data[i].first.size(), data[i].second.size(), runs[i].seconds,
                            static_cast<unsigned long long>(runs[i].delta), static_cast<unsigned long long>(runs[i].ops),
                            runs[i].peak_per_byte, p.target.c_str());
                std::printf("RESULT mode=%s set=pair rank=%zu base=%s target=%s seconds=%.6f delta_bytes=%llu "
                            "peak_bytes_per_input=%.3f\n",
                            name(mode), r + 1, p.base.c_str(), p.target.c_str(), runs[i].seconds,
                            static_cast<unsigned long long>(runs[i].delta), runs[i].peak_per_byte);
            }
            std::printf("RESULT mode=%s set=top5 seconds=%.6f delta_bytes=%llu\n", name(mode), tsecs,
                        static_cast<unsigned long long>(tdelta));
        }
    }

    if (hard) {
        const std::size_t n = std::size_t{4} << 20;
        // The set name serves both as the label in the output and as the file name stem under
        // --write-hard.
        struct Hard {
            const char* set;
            Bytes a, b;
        };
        std::vector<Hard> cases;
        // Two seeds give two unrelated inputs of 4194304 bytes each, so there is next to nothing
        // for the diff to match.
        cases.push_back({"random4m", random_bytes(1, n), random_bytes(2, n)});
        // Both sides come from the same ordinary lines, with every tenth line of the target
        // replaced, so changes are spread evenly through the whole input.
        cases.push_back({"text4m_every10", text_lines(n, 0), text_lines(n, 10)});
        for (const Hard& h : cases) {
            // The inputs are written before the measurement, so they are on disk even if the run
            // is interrupted.
            if (!hard_dir.empty()) {
                write_file(hard_dir + "/" + h.set + ".base", h.a);
                write_file(hard_dir + "/" + h.set + ".target", h.b);
            }
            // Exact costs (B+T)*D here: hours, so only the bounded mode runs.
            const Run r = measure(h.a, h.b, DiffMode::Bounded);
            std::printf("bounded %-15s %.4f s  delta %llu  ops %llu  peak %.2f B/input byte%s\n", h.set, r.seconds,
                        static_cast<unsigned long long>(r.delta), static_cast<unsigned long long>(r.ops),
                        r.peak_per_byte, r.ok ? "" : "  (FAILED)");
            std::printf("RESULT mode=bounded set=%s seconds=%.6f delta_bytes=%llu peak_bytes_per_input=%.3f\n", h.set,
                        r.seconds, static_cast<unsigned long long>(r.delta), r.peak_per_byte);
        }
    }
    return 0;
}
