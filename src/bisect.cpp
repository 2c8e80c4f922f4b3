/*
 * Searches an inclusive range of positions for an object name, asking a Python callback for the
 * name at each midpoint. Arguments are converted and checked before the callback first runs, so a
 * bad one fails without calling it. The names must ascend in the order compare_names defines, or a
 * present name can be missed. Any failure, including an exception from the callback, ends the
 * search as an error result.
 */
#include "bisect.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace vornish {
namespace {

constexpr Py_ssize_t kSha1Length = 20;
constexpr Py_ssize_t kSha256Length = 32;

bool is_name(PyObject* object) noexcept {
    if (!PyBytes_Check(object)) return false;
    const Py_ssize_t length = PyBytes_GET_SIZE(object);
    return length == kSha1Length || length == kSha256Length;
}

// Bytewise order, the shorter name first when one is a prefix of the other.
int compare_names(PyObject* name, PyObject* sha) noexcept {
    // These macros do no type checking, so both arguments must already be known to be bytes
    // objects.
    const Py_ssize_t name_length = PyBytes_GET_SIZE(name);
    const Py_ssize_t sha_length = PyBytes_GET_SIZE(sha);
    const int order = std::memcmp(PyBytes_AS_STRING(name), PyBytes_AS_STRING(sha),
                                  static_cast<std::size_t>(std::min(name_length, sha_length)));
    if (order != 0) return order;
    return name_length < sha_length ? -1 : name_length > sha_length ? 1 : 0;
}

// Positions are 32-bit; PyLong_AsInt raises the interpreter's OverflowError
// past that range even where long is wider.
Result<std::int32_t> position_argument(PyObject* object, std::string_view parameter) {
    const int value = PyLong_AsInt(object);
    // -1 is also a valid position, so only a pending exception marks failure; fetching it clears
    // the interpreter's error indicator.
    if (value == -1) {
        if (PyObject* error = PyErr_GetRaisedException()) {
            return note_argument_failure(ModuleError::raised(PyRef::steal(error)), parameter);
        }
    }
    return static_cast<std::int32_t>(value);
}

}  // namespace

Result<PyRef> bisect_find_sha_body(const BoundArguments& args) {
    Result<std::int32_t> start = position_argument(args[0], "start");
    if (!start) return start.take_error();
    Result<std::int32_t> end = position_argument(args[1], "end");
    if (!end) return end.take_error();
    if (!PyBytes_Check(args[2])) {
        return note_argument_failure(type_check_error(args[2], "bytes"), "sha");
    }
    // The callback can run arbitrary Python code, so both objects are held in a PyRef for the
    // whole search.
    const PyRef sha = PyRef::borrow(args[2]);
    const PyRef unpack_name = PyRef::borrow(args[3]);

    const Py_ssize_t sha_length = PyBytes_GET_SIZE(sha.get());
    if (sha_length != kSha1Length && sha_length != kSha256Length) {
        return ModuleError::create(ErrorKind::ValueError,
                                   "Sha must be 20 (SHA1) or 32 (SHA256) bytes long");
    }
    if (start.value() > end.value()) {
        return ModuleError::create(ErrorKind::ValueError, "start > end");
    }

    // 64-bit bounds: lo + hi and mid +/- 1 cannot wrap.
    std::int64_t lo = start.value();
    std::int64_t hi = end.value();
    // Both ends are probed: 0 to 4 tries 2 first, then 0 or 3, and start == end still makes one
    // call.
    while (lo <= hi) {
        const std::int64_t mid = (lo + hi) / 2;  // truncates toward zero
        PyRef position = PyRef::steal(PyLong_FromLongLong(mid));
        if (!position) return null_object_failure();
        PyRef name = PyRef::steal(PyObject_CallOneArg(unpack_name.get(), position.get()));
        position = PyRef();
        if (!name) return take_python_error();
        // Must precede compare_names, which reads the result as bytes unchecked.
        if (!is_name(name.get())) {
            return ModuleError::create(ErrorKind::TypeError, "unpack_name returned non-sha object");
        }
        const int order = compare_names(name.get(), sha.get());
        if (order == 0) {
            name = PyRef();
            PyRef found = PyRef::steal(PyLong_FromLongLong(mid));
            if (!found) return null_object_failure();
            return found;
        }
        if (order > 0) {
            hi = mid - 1;
        } else {
            lo = mid + 1;
        }
    }
    // The range emptied without a match, which is reported as None, not as an error.
    return PyRef::borrow(Py_None);
}

}  // namespace vornish
