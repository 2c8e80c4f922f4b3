#include "delta_module.h"

#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "buffer.h"
#include "delta_apply.h"
#include "delta_create.h"
#include "detach.h"

namespace vornish {
namespace {

ModuleError result_allocation_error(std::uint64_t target_size) {
    return ModuleError::create(ErrorKind::MemoryError,
                               "unable to allocate " + std::to_string(target_size) +
                                   " bytes for delta result");
}

ModuleError delta_allocation_error() {
    return ModuleError::create(ErrorKind::MemoryError, "unable to allocate memory for delta");
}

// Coerced inputs are safe to read detached: a list argument has been joined
// into a buffer the call owns, and a bytes argument is immutable and held by
// the call's own reference until after it attaches again.
//
// Detaching costs a hand-off of the interpreter to a waiting thread and back,
// some microseconds each way when other threads want it; it pays once the
// detached work runs for some tens of microseconds (measured: docs/threads.md).
// Applying writes about 50 GB/s from cache, creating reads the inputs a few
// times over, so the two thresholds differ by their cost per byte. Writing a
// planned delta costs about what applying one does.
constexpr std::size_t kApplyDetachBytes = std::size_t{1} << 20;  // of target, or of delta written
constexpr std::size_t kCreateDetachBytes = std::size_t{8} << 10;  // of base and target

// The two byte arguments of a body, coerced in order. Each is held by a
// reference of the call's own, so that a bytes argument outlives its view.
struct ByteArguments {
    PyRef first_arg, second_arg;
    BufferBytes first, second;
};

Result<ByteArguments> coerce_byte_arguments(const BoundArguments& args) {
    PyRef first_arg = PyRef::borrow(args[0]);
    PyRef second_arg = PyRef::borrow(args[1]);
    Result<BufferBytes> first = coerce_buffer(first_arg.get());
    if (!first) return first.take_error();
    Result<BufferBytes> second = coerce_buffer(second_arg.get());
    if (!second) return second.take_error();
    return ByteArguments{std::move(first_arg), std::move(second_arg), std::move(first.value()),
                         std::move(second.value())};
}

}  // namespace

Result<PyRef> apply_delta_body(const BoundArguments& args) {
    Result<ByteArguments> inputs = coerce_byte_arguments(args);
    if (!inputs) return inputs.take_error();
    const auto source_bytes = inputs.value().first.bytes();
    const auto delta_bytes = inputs.value().second.bytes();

    delta::DeltaHeader header;
    if (auto error = delta::read_delta_header(delta_bytes, source_bytes.size(), header)) {
        return ModuleError::create(
            ErrorKind::ApplyDeltaError,
            delta::apply_error_message(*error, header.source_size, source_bytes.size()));
    }
    if (header.target_size > static_cast<std::uint64_t>(std::numeric_limits<Py_ssize_t>::max())) {
        return result_allocation_error(header.target_size);
    }
    // The target is written straight into the result object.
    PyRef target = PyRef::steal(
        PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(header.target_size)));
    if (!target) {
        PyErr_Clear();
        return result_allocation_error(header.target_size);
    }
    std::span<std::uint8_t> output{reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(target.get())),
                                   static_cast<std::size_t>(header.target_size)};
    // Nothing else can see the result object yet, and the coerced inputs
    // cannot change, so the loop may run detached.
    const auto instructions = delta_bytes.subspan(header.instructions_offset);
    const std::optional<delta::ApplyError> failed =
        run_detached_if(output.size() >= kApplyDetachBytes, [&]() noexcept {
            return delta::apply_instructions(source_bytes, instructions, output);
        });
    if (auto error = failed) {
        return ModuleError::create(ErrorKind::ApplyDeltaError,
                                   delta::apply_error_message(*error, 0, 0));
    }
    PyRef list = PyRef::steal(PyList_New(1));
    if (!list) return null_object_failure();
    PyList_SET_ITEM(list.get(), 0, target.release());
    return list;
}

Result<PyRef> create_delta_body(const BoundArguments& args) {
    Result<ByteArguments> inputs = coerce_byte_arguments(args);
    if (!inputs) return inputs.take_error();
    const auto base_bytes = inputs.value().first.bytes();
    const auto target_bytes = inputs.value().second.bytes();

    const bool detach = base_bytes.size() + target_bytes.size() >= kCreateDetachBytes;
    delta::PreparedDelta prepared;
    delta::CreateStatus status = run_detached_if(detach, [&]() noexcept {
        return delta::prepare_delta(base_bytes, target_bytes, prepared);
    });
    PyRef result;
    if (status == delta::CreateStatus::Ok) {
        // The delta is written straight into the result object, which nothing
        // else can see yet.
        if (prepared.size > static_cast<std::uint64_t>(std::numeric_limits<Py_ssize_t>::max())) {
            return delta_allocation_error();
        }
        result = PyRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(prepared.size)));
        if (!result) return null_object_failure();
        const std::span<std::uint8_t> output{reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(result.get())),
                                             static_cast<std::size_t>(prepared.size)};
        status = run_detached_if(output.size() >= kApplyDetachBytes, [&]() noexcept {
            return delta::write_delta(base_bytes, target_bytes, prepared, output);
        });
    }
    switch (status) {
        case delta::CreateStatus::Ok: break;
        case delta::CreateStatus::OutOfMemory:
            return delta_allocation_error();
        case delta::CreateStatus::BrokenScript:
            return ModuleError::internal("edit script does not tile base and target");
    }
    return result;
}

}  // namespace vornish
