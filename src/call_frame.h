// The call frame shared by the module's functions: failure values, argument
// binding, and the rules by which a failure becomes a Python exception.
#pragma once

#include "py_ref.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vornish {

enum class ErrorKind : std::uint8_t {
    TypeError,
    ValueError,
    MemoryError,
    SystemError,
    ApplyDeltaError,
};

// What binding, a conversion or a body returns instead of a result. While one
// is held the interpreter's error indicator is clear.
class ModuleError {
public:
    // A new exception of `kind`, raised with `message` as its one argument.
    static ModuleError create(ErrorKind kind, std::string message) {
        return ModuleError(Form::Create, kind, std::move(message), PyRef());
    }
    // An exception instance already raised by Python code, raised again as is.
    static ModuleError raised(PyRef exception) {
        return ModuleError(Form::Raised, ErrorKind::SystemError, {}, std::move(exception));
    }
    // A failure the module treats as impossible; raised as the module's
    // internal-failure exception, which derives from BaseException.
    static ModuleError internal(std::string text) {
        return ModuleError(Form::Internal, ErrorKind::SystemError, std::move(text), PyRef());
    }

    ModuleError(ModuleError&&) noexcept = default;
    ModuleError& operator=(ModuleError&&) noexcept = default;

private:
    enum class Form : std::uint8_t { Create, Raised, Internal };
    ModuleError(Form form, ErrorKind kind, std::string message, PyRef exception)
        : form_(form), kind_(kind), message_(std::move(message)), exception_(std::move(exception)) {}

    Form form_;
    ErrorKind kind_;
    std::string message_;
    PyRef exception_;

    friend void raise_error(ModuleError error);
};

// Either a value or the ModuleError that took its place.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(ModuleError error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    T& value() noexcept { return *std::get_if<0>(&state_); }
    ModuleError take_error() noexcept { return std::move(*std::get_if<1>(&state_)); }

private:
    std::variant<T, ModuleError> state_;
};

inline constexpr std::size_t kMaxParameters = 4;

struct CallSignature {
    std::string_view name;  // ml_name; messages show it as "name()"
    std::span<const std::string_view> parameters;
    std::size_t required;
};

// One borrowed reference per parameter, valid for the whole call because the
// caller's argument vector holds them.
struct BoundArguments {
    std::array<PyObject*, kMaxParameters> slots{};
    PyObject* operator[](std::size_t i) const noexcept { return slots[i]; }
};

using Body = Result<PyRef> (*)(const BoundArguments&);

Result<BoundArguments> bind_arguments(const CallSignature& signature, PyObject* const* args,
                                      Py_ssize_t nargs, PyObject* kwnames);

// Runs binding and the body, and turns a failure into the pending exception.
PyObject* run_call_frame(const CallSignature& signature, Body body, PyObject* const* args,
                         Py_ssize_t nargs, PyObject* kwnames) noexcept;

// Takes the pending exception off the indicator; call right after an
// interpreter call signalled failure.
ModuleError take_python_error();

// The failure of an interpreter call that was counted on to succeed (in
// practice: memory exhausted). Reports the interpreter's exception as
// unraisable and returns an internal failure.
ModuleError null_object_failure();

// Adds the note "while processing '<parameter>'" to a failed conversion.
ModuleError note_argument_failure(ModuleError error, std::string_view parameter);

// Makes `error` the pending exception.
void raise_module_error(ModuleError error) noexcept;

// "TypeName: str(exception)", for failure texts that wrap an exception.
std::string describe_exception(PyObject* exception);

// "'T' object is not an instance of 'R'", or the None form of it.
std::string type_check_message(PyObject* object, std::string_view required_type);
inline ModuleError type_check_error(PyObject* object, std::string_view required_type) {
    return ModuleError::create(ErrorKind::TypeError, type_check_message(object, required_type));
}

// The host's ApplyDeltaError class, looked up once per process (borrowed: the
// cache keeps it for good).
Result<PyObject*> apply_delta_error_class();

}  // namespace vornish
