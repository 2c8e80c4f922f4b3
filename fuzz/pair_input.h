// The input layout of the targets that take two byte strings: a control
// byte, two bytes of base length (little-endian, clipped to what follows),
// the base, then the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <span>
#include <vector>

struct PairInput {
    std::uint8_t control;
    std::span<const std::uint8_t> base;
    std::span<const std::uint8_t> rest;
};

inline bool split_pair(const std::uint8_t* data, std::size_t size, PairInput& input) {
    if (size < 3) return false;
    input.control = data[0];
    std::size_t base_size = static_cast<std::size_t>(data[1] | (data[2] << 8));
    data += 3;
    size -= 3;
    if (base_size > size) base_size = size;
    input.base = {data, base_size};
    input.rest = {data + base_size, size - base_size};
    return true;
}

// A target made of base pieces, in any order, and literals.
// Each 4-byte step: b0 bit 7 set copies b3+1 base bytes from offset (b1 b2)
// mod base size; clear inserts ((b0 & 3) mod 3) + 1 of the bytes b1..b3.
inline std::vector<std::uint8_t> build_target(std::span<const std::uint8_t> base, std::span<const std::uint8_t> recipe,
                                              std::size_t max_target) {
    std::vector<std::uint8_t> target;
    for (std::size_t i = 0; i + 4 <= recipe.size() && target.size() < max_target; i += 4) {
        const std::uint8_t* step = recipe.data() + i;
        if ((step[0] & 0x80) != 0 && !base.empty()) {
            const std::size_t offset = static_cast<std::size_t>(step[1] | (step[2] << 8)) % base.size();
            const std::size_t length = std::min<std::size_t>(step[3] + 1u, base.size() - offset);
            target.insert(target.end(), base.begin() + static_cast<std::ptrdiff_t>(offset),
                          base.begin() + static_cast<std::ptrdiff_t>(offset + length));
        } else {
            target.insert(target.end(), step + 1, step + 1 + (step[0] & 3) % 3 + 1);
        }
    }
    return target;
}

