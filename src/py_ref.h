// An owning handle for one strong reference to a Python object.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace vornish {

class PyRef {
public:
    PyRef() noexcept = default;
    // Takes over a new reference (null allowed: the handle is then empty).
    static PyRef steal(PyObject* object) noexcept {
        PyRef ref;
        ref.object_ = object;
        return ref;
    }
    // Adds a reference of its own to a borrowed one.
    static PyRef borrow(PyObject* object) noexcept { return steal(Py_XNewRef(object)); }

    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    PyRef& operator=(PyRef&& other) noexcept {
        PyRef moved(std::move(other));
        std::swap(object_, moved.object_);
        return *this;
    }
    ~PyRef() { Py_XDECREF(object_); }

    PyObject* get() const noexcept { return object_; }
    // Hands the reference to the caller.
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    PyObject* object_ = nullptr;
};

}  // namespace vornish
