// The input layout of the targets that take two byte strings: a control
// byte, two bytes of base length (little-endian, clipped to what follows),
// the base, then the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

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
