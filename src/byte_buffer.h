// A growable, heap-owned byte buffer whose allocation failures are values.
//
// The codec runs inside the interpreter's process, where running out of memory
// must end the call and not the process, so growth reports failure instead of
// throwing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <utility>

namespace vornish {

class ByteBuffer {
public:
    ByteBuffer() noexcept = default;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ByteBuffer(ByteBuffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    ByteBuffer& operator=(ByteBuffer&& other) noexcept {
        ByteBuffer moved(std::move(other));
        std::swap(data_, moved.data_);
        std::swap(size_, moved.size_);
        std::swap(capacity_, moved.capacity_);
        return *this;
    }
    ~ByteBuffer() { std::free(data_); }

    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }

    // Makes room for at least `capacity` bytes in all; false when it cannot.
    [[nodiscard]] bool reserve(std::size_t capacity) noexcept {
        if (capacity <= capacity_) return true;
        void* grown = std::realloc(data_, capacity);
        if (grown == nullptr) return false;
        data_ = static_cast<std::uint8_t*>(grown);
        capacity_ = capacity;
        return true;
    }

    [[nodiscard]] bool append(std::span<const std::uint8_t> bytes) noexcept {
        if (bytes.empty()) return true;
        if (!grow_for(bytes.size())) return false;
        std::memcpy(data_ + size_, bytes.data(), bytes.size());
        size_ += bytes.size();
        return true;
    }

    // Grows the contents by `n` > 0 bytes left for the caller to write, and
    // returns where they start; nullptr, with nothing grown, when it cannot.
    [[nodiscard]] std::uint8_t* append_uninitialized(std::size_t n) noexcept {
        if (!grow_for(n)) return nullptr;
        std::uint8_t* tail = data_ + size_;
        size_ += n;
        return tail;
    }
    // Drops the bytes past `size`.
    void truncate(std::size_t size) noexcept {
        if (size < size_) size_ = size;
    }

    [[nodiscard]] bool push_back(std::uint8_t byte) noexcept {
        if (!grow_for(1)) return false;
        data_[size_++] = byte;
        return true;
    }

private:
    // Geometric growth keeps appends amortised O(1).
    bool grow_for(std::size_t extra) noexcept {
        if (extra <= capacity_ - size_) return true;
        if (extra > SIZE_MAX / 2 - size_) return false;
        std::size_t wanted = size_ + extra;
        std::size_t doubled = capacity_ < 64 ? 64 : capacity_ > SIZE_MAX / 4 ? wanted : capacity_ * 2;
        return reserve(doubled > wanted ? doubled : wanted);
    }

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace vornish
