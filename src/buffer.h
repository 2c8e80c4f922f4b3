// Byte inputs given as one bytes object or as a list of chunks.
#pragma once

#include <cstdint>
#include <span>

#include "byte_buffer.h"
#include "call_frame.h"

namespace vornish {

// A read-only contiguous byte sequence: either a view into a bytes object that
// the caller keeps alive, or a buffer of its own holding joined chunks.
class BufferBytes {
public:
    static BufferBytes view(std::span<const std::uint8_t> bytes) noexcept {
        BufferBytes buffer;
        buffer.view_ = bytes;
        return buffer;
    }
    static BufferBytes own(ByteBuffer bytes) noexcept {
        BufferBytes buffer;
        buffer.owned_ = std::move(bytes);
        buffer.view_ = buffer.owned_.bytes();  // heap storage: survives moves
        return buffer;
    }

    std::span<const std::uint8_t> bytes() const noexcept { return view_; }

private:
    BufferBytes() noexcept = default;

    ByteBuffer owned_;
    std::span<const std::uint8_t> view_;
};

// A bytes object (or subclass) is viewed in place; a list (or subclass) is
// joined chunk by chunk; anything else is a TypeError. A view is valid only
// while the caller holds its own reference to `object`.
Result<BufferBytes> coerce_buffer(PyObject* object);

}  // namespace vornish
