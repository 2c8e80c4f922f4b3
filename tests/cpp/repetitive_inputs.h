// Inputs whose long runs of one value and short periods have made the diff's
// work grow faster than the input: many equal blocks in one hash bucket,
// matches that could start at any of thousands of places.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace vornish::testing {

using Bytes = std::vector<std::uint8_t>;

struct InputPair {
    // The families fill this by brace initialisation, so the order matters: base first, then
    // target.
    Bytes base, target;
};

// Each `make` seeds its own generator, so equal `n` and `seed` repeat the same pair within one
// build. It is a plain function pointer, so a lambda in the table can't capture anything.
struct RepetitiveFamily {
    const char* name;
    InputPair (*make)(std::size_t n, std::uint64_t seed);
};

// The result lies in 1 to 255, so adding it to a byte modulo 256 always changes that byte: 250
// plus 10 wraps to 4.
inline std::uint8_t nonzero(std::mt19937_64& r) { return static_cast<std::uint8_t>(1 + r() % 255); }

// `unit` must not be empty unless `n` is 0, because its size is the modulus. The last copy may be
// cut short: 3 bytes repeated to 8 end after two bytes of the third copy.
inline Bytes repeat(const Bytes& unit, std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = unit[i % unit.size()];
    return out;
}

inline Bytes random_unit(std::mt19937_64& r, std::size_t n) {
    Bytes u(n);
    for (auto& b : u) b = static_cast<std::uint8_t>(r());
    return u;
}

// A tenth of the bytes of `b` changed at random places.
inline Bytes sparse_edits(Bytes b, std::mt19937_64& r, std::size_t per) {
    // `per` sets the share: 1024 bytes get 102 edits with 10, but 10 edits with 100. A buffer
    // shorter than `per` gets none, so the modulus below is never zero.
    for (std::size_t k = 0; k < b.size() / per; ++k) {
        // Places are drawn with repetition, so the edit count is an upper bound on the bytes that
        // end up different.
        const std::size_t i = r() % b.size();
        b[i] = static_cast<std::uint8_t>(b[i] + nonzero(r));
    }
    return b;
}

// Runs of `run` copies of `fill`, each followed by one random byte.
inline Bytes runs_between_bytes(std::mt19937_64& r, std::size_t n, std::size_t run, std::uint8_t fill) {
    Bytes t;
    // The last pass starts with at most n - 1 bytes and adds run + 1, so the vector never has to
    // grow.
    t.reserve(n + run + 1);
    while (t.size() < n) {
        t.insert(t.end(), run, fill);
        // The separator always differs from `fill`, so no run merges with the next.
        t.push_back(static_cast<std::uint8_t>(fill + nonzero(r)));
    }
    // With n = 1024 and runs of 16, 61 passes make 1037 bytes, and the last 13 are cut off.
    t.resize(n);
    return t;
}

inline const std::vector<RepetitiveFamily>& repetitive_families() {
    // Built on the first call and kept until the program ends, so callers may hold the reference.
    static const std::vector<RepetitiveFamily> families = {
        {"zeros, target with a tenth of its bytes set",
         [](std::size_t n, std::uint64_t s) {
             std::mt19937_64 r(s);
             return InputPair{Bytes(n), sparse_edits(Bytes(n), r, 10)};
         }},
        {"zeros, target of 16-byte zero runs between random bytes",
         [](std::size_t n, std::uint64_t s) {
             std::mt19937_64 r(s);
             return InputPair{Bytes(n), runs_between_bytes(r, n, 16, 0)};
         }},
        {"zeros, target of 40-byte zero runs between random bytes",
         [](std::size_t n, std::uint64_t s) {
             std::mt19937_64 r(s);
             return InputPair{Bytes(n), runs_between_bytes(r, n, 40, 0)};
         }},
        {"zeros, target of zero runs of 16 to 300 bytes between random stretches",
         [](std::size_t n, std::uint64_t s) {
             std::mt19937_64 r(s);
             Bytes t;
             while (t.size() < n) {
                 // Lengths run from 16 to 300. The random bytes after a run may themselves be zero
                 // and lengthen it.
                 t.insert(t.end(), 16 + r() % 285, 0);
                 for (std::size_t k = 1 + r() % 8; k > 0; --k) t.push_back(static_cast<std::uint8_t>(r()));
             }
             t.resize(n);
             return InputPair{Bytes(n), t};
         }},
        {"zero runs in the base broken every 17 bytes, target all zeros",
         [](std::size_t n, std::uint64_t s) {
             std::mt19937_64 r(s);
             // The breaks drift against a 16-byte grid: of the base's grid blocks, only 0, 17, 34
             // and so on are all zeros.
             return InputPair{runs_between_bytes(r, n, 16, 0), Bytes(n)};
         }},
        {"one value in the base, runs of it and of another in the target",
         [](std::size_t n, std::uint64_t s) {
             std::mt19937_64 r(s);
             Bytes t;
             while (t.size() < n) t.insert(t.end(), 16 + r() % 64, (r() % 3 == 0) ? 'b' : 'a');
             // Neighbouring draws of the same letter join, so a run can be longer than the 79
             // bytes of one draw.
             t.resize(n);
             return InputPair{Bytes(n, 'a'), t};
         }},
        {"16-byte period in the base, 32-byte period starting with it in the target",
         [](std::size_t n, std::uint64_t s) {
             std::mt19937_64 r(s);
             const Bytes u = random_unit(r, 32);
             // The base holds the first half of each target period; the other 16 bytes are new to
             // it.
             return InputPair{repeat(Bytes(u.begin(), u.begin() + 16), n), repeat(u, n)};
         }},
        {"16-byte period in the base, 48-byte period starting with it in the target",
         [](std::size_t n, std::uint64_t s) {
             std::mt19937_64 r(s);
             const Bytes u = random_unit(r, 48);
             return InputPair{repeat(Bytes(u.begin(), u.begin() + 16), n), repeat(u, n)};
         }},
        {"4-byte period, a tenth of the target's bytes changed",
         [](std::size_t n, std::uint64_t s) {
             std::mt19937_64 r(s);
             const Bytes b = repeat(random_unit(r, 4), n);
             return InputPair{b, sparse_edits(b, r, 10)};
         }},
        {"2-byte period in the base, 3-byte period in the target",
         [](std::size_t n, std::uint64_t s) {
             std::mt19937_64 r(s);
             // Braced initialisers are evaluated left to right, so the base's unit takes its draws
             // before the target's.
             return InputPair{repeat(random_unit(r, 2), n), repeat(random_unit(r, 3), n)};
         }},
        {"half padding and half data, the halves swapped",
         [](std::size_t n, std::uint64_t s) {
             std::mt19937_64 r(s);
             const Bytes data = random_unit(r, n / 2);
             Bytes b(n / 2);
             b.insert(b.end(), data.begin(), data.end());
             Bytes t = sparse_edits(data, r, 100);
             // The base is zeros then data, the target edited data then zeros. For an odd `n` the
             // base is one byte shorter than the target.
             t.resize(n, 0);
             return InputPair{b, t};
         }},
        {"zeros against zero pages with a few bytes set in each",
         [](std::size_t n, std::uint64_t s) {
             std::mt19937_64 r(s);
             Bytes t(n);
             // The last page may be short, so the offset is capped: with n = 5000 the second page
             // draws from 904 places. Draws may coincide, leaving fewer than four bytes set.
             for (std::size_t page = 0; page < n; page += 4096)
                 for (int k = 0; k < 4; ++k) t[page + r() % std::min<std::size_t>(4096, n - page)] = nonzero(r);
             return InputPair{Bytes(n), t};
         }},
        {"identical zeros",
         [](std::size_t n, std::uint64_t) { return InputPair{Bytes(n), Bytes(n)}; }},
        {"random base, zeros with random bytes in the target",
         [](std::size_t n, std::uint64_t s) {
             std::mt19937_64 r(s);
             return InputPair{random_unit(r, n), runs_between_bytes(r, n, 20, 0)};
         }},
    };
    return families;
}

} // namespace vornish::testing
