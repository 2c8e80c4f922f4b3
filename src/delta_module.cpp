#include "delta_module.h"

#include <limits>
#include <string>

#include "buffer.h"
#include "delta_apply.h"
#include "delta_create.h"

namespace vornish {
namespace {

ModuleError result_allocation_error(std::uint64_t target_size) {
    return ModuleError::create(ErrorKind::MemoryError,
                               "unable to allocate " + std::to_string(target_size) +
                                   " bytes for delta result");
}

}  // namespace

Result<PyRef> apply_delta_body(const BoundArguments& args) {
    const PyRef source_arg = PyRef::borrow(args[0]);
    const PyRef delta_arg = PyRef::borrow(args[1]);
    Result<BufferBytes> source = coerce_buffer(source_arg.get());
    if (!source) return source.take_error();
    Result<BufferBytes> delta = coerce_buffer(delta_arg.get());
    if (!delta) return delta.take_error();
    const auto source_bytes = source.value().bytes();
    const auto delta_bytes = delta.value().bytes();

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
    if (auto error = delta::apply_instructions(
            source_bytes, delta_bytes.subspan(header.instructions_offset), output)) {
        return ModuleError::create(ErrorKind::ApplyDeltaError,
                                   delta::apply_error_message(*error, 0, 0));
    }
    PyRef list = PyRef::steal(PyList_New(1));
    if (!list) return null_object_failure();
    PyList_SET_ITEM(list.get(), 0, target.release());
    return list;
}

Result<PyRef> create_delta_body(const BoundArguments& args) {
    const PyRef base_arg = PyRef::borrow(args[0]);
    const PyRef target_arg = PyRef::borrow(args[1]);
    Result<BufferBytes> base = coerce_buffer(base_arg.get());
    if (!base) return base.take_error();
    Result<BufferBytes> target = coerce_buffer(target_arg.get());
    if (!target) return target.take_error();

    ByteBuffer delta_bytes;
    switch (delta::create_delta(base.value().bytes(), target.value().bytes(), delta_bytes)) {
        case delta::CreateStatus::Ok: break;
        case delta::CreateStatus::OutOfMemory:
            return ModuleError::create(ErrorKind::MemoryError, "unable to allocate memory for delta");
        case delta::CreateStatus::BrokenScript:
            return ModuleError::internal("edit script does not tile base and target");
    }
    PyRef result = PyRef::steal(PyBytes_FromStringAndSize(
        reinterpret_cast<const char*>(delta_bytes.data()),
        static_cast<Py_ssize_t>(delta_bytes.size())));
    if (!result) return null_object_failure();
    return result;
}

}  // namespace vornish
