// The call frame of the module's functions: argument binding, the class
// cells, and the raising of failures.
#include "call_frame.h"

#include <atomic>
#include <cstring>
#include <new>

namespace vornish {
namespace {

// A class reference published once per process and then read without a lock.
// The fill runs with no lock of ours held: it may import or run Python code,
// and a lock the interpreter cannot see would deadlock against its import
// locks. Threads that race through the fill each look the class up; the first
// to publish wins, and every later filler drops its own reference and uses the
// published class, so the cell keeps the first class for good.
class ClassCell {
public:
    // Returns a borrowed reference that callers must not release. On the first successful call the
    // class comes from `fill`; after that the atomic load alone answers.
    template <class Fill>
    Result<PyObject*> get_or_fill(Fill fill) {
        // The acquire load pairs with the release half of the exchange below, so a thread that
        // sees the pointer also sees a fully built class.
        if (PyObject* cls = value_.load(std::memory_order_acquire)) return cls;
        Result<PyRef> filled = fill();
        // Nothing is stored on failure, so the cell stays empty and the next call runs the fill
        // again.
        if (!filled) return filled.take_error();
        PyObject* published = nullptr;
        // Succeeds only while the cell is still null. Otherwise the exchange writes the winner's
        // pointer into `published`, which is what the losing thread returns.
        if (value_.compare_exchange_strong(published, filled.value().get(),
                                           std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
            // Ownership passes to the cell, which never gives the reference back; that is why a
            // borrowed pointer stays valid after `filled` is gone.
            return filled.value().release();
        }
        return published;  // `filled` drops the losing reference
    }

private:
    std::atomic<PyObject*> value_{nullptr};
};

// Once this cell is filled, rebinding the name in the errors module has no effect on what is
// raised here.
ClassCell apply_delta_error_cell;
ClassCell internal_failure_cell;

constexpr const char kErrorsModule[] = "vornish.errors";
constexpr const char kErrorClassName[] = "ApplyDeltaError";

std::string utf8_of(PyObject* text) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (utf8 != nullptr) return std::string(utf8, static_cast<std::size_t>(size));
    PyErr_Clear();
    // Lone surrogates and the like: show them escaped rather than lose them.
    PyRef escaped = PyRef::steal(PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace"));
    if (!escaped) {
        PyErr_Clear();
        return "<unprintable>";
    }
    return std::string(PyBytes_AS_STRING(escaped.get()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(escaped.get())));
}

// The argument must really be a type object, because the cast is unchecked. A failed name lookup
// yields a placeholder, so building an error text does not raise a second error.
std::string type_qualname(PyObject* type) {
    PyRef name = PyRef::steal(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(type)));
    if (!name) {
        PyErr_Clear();
        return "<failed to extract type name>";
    }
    return utf8_of(name.get());
}

// The exception instance that raising `error` would make, taken back off the
// indicator.
PyRef instantiate(ModuleError error) {
    // Goes through the full raising path, so an ApplyDeltaError may trigger the class import here,
    // and if that lookup fails the instance returned is the lookup's own failure. Fetching it
    // leaves the indicator clear.
    raise_module_error(std::move(error));
    return PyRef::steal(PyErr_GetRaisedException());
}

Result<PyRef> make_internal_failure_class() {
    PyObject* cls = PyErr_NewExceptionWithDoc(
        "vornish._pack.InternalFailure",
        "Raised when the native code of vornish._pack fails unexpectedly.\n\n"
        "It derives from BaseException, not Exception, so that it usually\n"
        "propagates to the top and ends the program.",
        PyExc_BaseException, nullptr);
    if (cls == nullptr) return take_python_error();
    return PyRef::steal(cls);
}

// Each step owns its reference through PyRef, so an early return drops what was acquired and
// carries the interpreter's exception out as a value.
Result<PyRef> import_apply_delta_error() {
    PyRef name = PyRef::steal(PyUnicode_FromString(kErrorsModule));
    if (!name) return take_python_error();
    PyRef errors = PyRef::steal(PyImport_Import(name.get()));
    if (!errors) return take_python_error();
    PyRef cls = PyRef::steal(PyObject_GetAttrString(errors.get(), kErrorClassName));
    if (!cls) return take_python_error();
    // Accepts any type, even one that is not an exception class; raise_error tests for that before
    // using it.
    if (!PyType_Check(cls.get())) return type_check_error(cls.get(), "type");
    return cls;
}

void raise_internal_failure(const std::string& text) {
    Result<PyObject*> cls = internal_failure_cell.get_or_fill(make_internal_failure_class);
    if (!cls) {
        // This failure holds an already raised exception, so raising it cannot lead back into
        // raise_internal_failure.
        raise_module_error(cls.take_error());
        return;
    }
    PyRef message = PyRef::steal(
        PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    // If the message could not be built, the interpreter's error from that attempt stays pending
    // instead.
    if (message) PyErr_SetObject(cls.value(), message.get());
}

// The lookup failed: the call still ends with an exception, one that says which
// class could not be had and why. An interrupt or an exit (a BaseException that
// is not an Exception) goes on unchanged, so that `except Exception` cannot
// swallow it.
void raise_lookup_failure(ModuleError failure) {
    // `failure` must not itself be of kind ApplyDeltaError, or raising it would look the class up
    // again and recurse. The importer returns only Python exceptions and a TypeError.
    PyRef cause = instantiate(std::move(failure));
    if (!cause) return;
    if (!PyErr_GivenExceptionMatches(cause.get(), PyExc_Exception)) {
        PyErr_SetRaisedException(cause.release());
        return;
    }
    // A missing module gives, for example, "failed to import exception
    // vornish.errors.ApplyDeltaError: ModuleNotFoundError: No module named 'vornish'". The text is
    // built before `cause` is released below.
    std::string text = std::string("failed to import exception ") + kErrorsModule + "." +
                       kErrorClassName + ": " + describe_exception(cause.get());
    PyRef message = PyRef::steal(
        PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (!message) return;  // the interpreter's own error stays pending
    PyRef exception = PyRef::steal(PyObject_CallOneArg(PyExc_ImportError, message.get()));
    if (!exception) return;
    // PyException_SetCause and PyErr_SetRaisedException both steal their reference, hence the two
    // release calls.
    PyException_SetCause(exception.get(), cause.release());
    PyErr_SetRaisedException(exception.release());
}

// When the text cannot be created, the error from creating it is left pending, so an exception is
// set either way.
void set_message(PyObject* cls, const std::string& message) noexcept {
    PyRef text = PyRef::steal(
        PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    if (text) PyErr_SetObject(cls, text.get());
}

PyObject* builtin_class(ErrorKind kind) noexcept {
    switch (kind) {
        case ErrorKind::TypeError: return PyExc_TypeError;
        case ErrorKind::ValueError: return PyExc_ValueError;
        case ErrorKind::MemoryError: return PyExc_MemoryError;
        case ErrorKind::SystemError: return PyExc_SystemError;
        // raise_error handles this kind before calling here, since its class has to be imported
        // and is not a builtin.
        case ErrorKind::ApplyDeltaError: break;
    }
    return PyExc_SystemError;
}

// Joins quoted names as "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string quoted_list(std::span<const std::string_view> names) {
    // The comma appears only with three or more names. With three, i = 1 adds ", " and i = 2 adds
    // ", and "; with two, i = 1 adds just " and ".
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            if (names.size() > 2) text += ",";
            text += i + 1 == names.size() ? " and " : " ";
        }
        text += "'";
        text += names[i];
        text += "'";
    }
    return text;
}

ModuleError binding_error(const CallSignature& signature, std::string rest) {
    return ModuleError::create(ErrorKind::TypeError,
                               std::string(signature.name) + "() " + std::move(rest));
}

}  // namespace

std::string describe_exception(PyObject* exception) {
    std::string text = type_qualname(reinterpret_cast<PyObject*>(Py_TYPE(exception))) + ": ";
    PyRef str = PyRef::steal(PyObject_Str(exception));
    // str() can run Python code and fail. Its exception is cleared and the type name is still
    // reported.
    if (!str) {
        PyErr_Clear();
        return text + "<exception str() failed>";
    }
    return text + utf8_of(str.get());
}

ModuleError take_python_error() {
    PyObject* exception = PyErr_GetRaisedException();
    // Covers a call that signalled failure without setting an exception; the caller still gets an
    // error it can raise.
    if (exception == nullptr) {
        return ModuleError::create(ErrorKind::SystemError,
                                   "attempted to fetch exception but none was set");
    }
    return ModuleError::raised(PyRef::steal(exception));
}

ModuleError null_object_failure() {
    // Writing the exception as unraisable also clears the indicator, which must be clear while a
    // ModuleError is held.
    if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
    return ModuleError::internal("PyObject pointer is null");
}

std::string type_check_message(PyObject* object, std::string_view required_type) {
    std::string message;
    // None is described as a value, "'None' is not an instance of 'list'", while other objects are
    // described by type, as in "'int' object is not an instance of 'bytes'".
    if (object == Py_None) {
        message = "'None' is not an instance of '";
    } else {
        message = "'";
        message += type_qualname(reinterpret_cast<PyObject*>(Py_TYPE(object)));
        message += "' object is not an instance of '";
    }
    message += required_type;
    message += "'";
    return message;
}

// A note can only be attached to an exception instance, so the error is instantiated first and
// comes back in the Raised form whatever form it had. If the note or the method name cannot be
// created, an internal failure replaces the original error.
ModuleError note_argument_failure(ModuleError error, std::string_view parameter) {
    std::string note_text = "while processing '" + std::string(parameter) + "'";
    PyRef note = PyRef::steal(PyUnicode_FromStringAndSize(
        note_text.data(), static_cast<Py_ssize_t>(note_text.size())));
    if (!note) return null_object_failure();
    PyRef exception = instantiate(std::move(error));
    if (!exception) return take_python_error();
    PyRef method = PyRef::steal(PyUnicode_FromString("add_note"));
    if (!method) return null_object_failure();
    // In a vectorcall method call the receiver is the first argument and is counted, hence 2 for
    // one real argument.
    PyObject* call_args[] = {exception.get(), note.get()};
    PyRef added = PyRef::steal(PyObject_VectorcallMethod(
        method.get(), call_args, 2, nullptr));
    if (!added) PyErr_Clear();  // the failure goes on without its note
    return ModuleError::raised(std::move(exception));
}

void raise_module_error(ModuleError error) noexcept {
    try {
        raise_error(std::move(error));
    } catch (...) {
        // Only allocation fails here; the call must still end with an exception.
        if (!PyErr_Occurred()) PyErr_NoMemory();
    }
}

// May throw std::bad_alloc while building texts, so callers go through raise_module_error, which
// catches it. Raised and Internal finish inside the switch; only Create goes on to choose a class.
void raise_error(ModuleError error) {
    switch (error.form_) {
        case ModuleError::Form::Raised:
            PyErr_SetRaisedException(error.exception_.release());
            return;
        case ModuleError::Form::Internal:
            raise_internal_failure(error.message_);
            return;
        case ModuleError::Form::Create:
            break;
    }
    if (error.kind_ != ErrorKind::ApplyDeltaError) {
        set_message(builtin_class(error.kind_), error.message_);
        return;
    }
    // The class is looked up when the error is raised, not when it is created, so creating an
    // ApplyDeltaError value needs no import.
    Result<PyObject*> cls = apply_delta_error_class();
    if (!cls) {
        raise_lookup_failure(cls.take_error());
    } else if (!PyExceptionClass_Check(cls.value())) {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    } else {
        set_message(cls.value(), error.message_);
    }
}

Result<PyObject*> apply_delta_error_class() {
    return apply_delta_error_cell.get_or_fill(import_apply_delta_error);
}

// The signature may list at most kMaxParameters names, because `slots` and `missing` have that
// fixed size. Optional parameters that were not passed stay nullptr in the result, and the body
// has to test for that.
Result<BoundArguments> bind_arguments(const CallSignature& signature, PyObject* const* args,
                                      Py_ssize_t nargs, PyObject* kwnames) {
    const std::size_t count = signature.parameters.size();
    const auto positional = static_cast<std::size_t>(nargs);
    // Must come before the copy below, which would otherwise write past the parameters. Two
    // parameters and three arguments give "takes 2 positional arguments but 3 were given".
    if (positional > count) {
        return binding_error(signature, "takes " + std::to_string(count) +
                                            " positional arguments but " +
                                            std::to_string(positional) +
                                            (positional == 1 ? " was" : " were") + " given");
    }
    BoundArguments bound;
    for (std::size_t i = 0; i < positional; ++i) bound.slots[i] = args[i];

    const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(keyword, &size);
        if (utf8 == nullptr) PyErr_Clear();  // not encodable: matches no parameter
        // `count` is no valid index, so it stands for "no such parameter" until a name matches.
        std::size_t slot = count;
        for (std::size_t i = 0; utf8 != nullptr && i < count; ++i) {
            const std::string_view name = signature.parameters[i];
            if (name.size() == static_cast<std::size_t>(size) &&
                std::memcmp(name.data(), utf8, name.size()) == 0) {
                slot = i;
                break;
            }
        }
        if (slot == count) {
            PyRef shown = PyRef::steal(PyObject_Str(keyword));
            if (!shown) return take_python_error();
            return binding_error(signature,
                                 "got an unexpected keyword argument '" + utf8_of(shown.get()) + "'");
        }
        // The slot was already filled, for instance by position: f(x, a=y) where `a` is the first
        // parameter.
        if (bound.slots[slot] != nullptr) {
            return binding_error(signature, "got multiple values for argument '" +
                                                std::string(signature.parameters[slot]) + "'");
        }
        // Keyword values follow the positional ones in `args`: with 2 positional arguments, the
        // first keyword's value is args[2].
        bound.slots[slot] = args[positional + static_cast<std::size_t>(k)];
    }

    // With enough positional arguments every required slot is filled already. With fewer, keywords
    // may have filled the rest, so the slots themselves are checked.
    if (positional < signature.required) {
        std::array<std::string_view, kMaxParameters> missing{};
        std::size_t missing_count = 0;
        for (std::size_t i = 0; i < signature.required; ++i) {
            if (bound.slots[i] == nullptr) missing[missing_count++] = signature.parameters[i];
        }
        if (missing_count > 0) {
            return binding_error(signature,
                                 "missing " + std::to_string(missing_count) +
                                     " required positional " +
                                     (missing_count == 1 ? "argument" : "arguments") + ": " +
                                     quoted_list({missing.data(), missing_count}));
        }
    }
    return bound;
}

// Returns a new reference, or nullptr with an exception pending. No C++ exception may leave, since
// the interpreter's C code is the caller; the handlers turn each one into a Python exception.
PyObject* run_call_frame(const CallSignature& signature, Body body, PyObject* const* args,
                         Py_ssize_t nargs, PyObject* kwnames) noexcept {
    try {
        Result<BoundArguments> bound = bind_arguments(signature, args, nargs, kwnames);
        if (!bound) {
            raise_module_error(bound.take_error());
            return nullptr;
        }
        Result<PyRef> result = body(bound.value());
        if (!result) {
            raise_module_error(result.take_error());
            return nullptr;
        }
        // Hands the reference to the interpreter; without the release, PyRef would drop it on
        // return.
        return result.value().release();
    } catch (const std::bad_alloc&) {
        // Building a message or a buffer ran out of memory.
        PyErr_NoMemory();
    } catch (...) {
        raise_module_error(ModuleError::internal("unexpected C++ exception"));
    }
    return nullptr;
}

}  // namespace vornish
