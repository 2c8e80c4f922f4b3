// The module definition, its exec step, and the table of its functions.
// Python.h comes first, through these, as the C API asks.
#include "bisect.h"
#include "call_frame.h"
#include "delta_module.h"

#include <new>

namespace vornish {
namespace {

// The module is set up in two phases: the init function returns only a definition, and Python then
// runs the exec step on the module it has made from it. That step takes the table's entries in
// publishing order, makes a function object of each, adds its name to __all__ and sets it on the
// module. A later call from Python enters through a template instance, which binds one signature
// and one body at compile time and passes both to run_call_frame. Helpers return errors as Result
// values, and exec_module turns them into Python exceptions.
constexpr std::string_view kApplyDeltaParameters[] = {"py_src_buf", "py_delta"};
constexpr std::string_view kCreateDeltaParameters[] = {"py_base_buf", "py_target_buf"};
constexpr std::string_view kBisectParameters[] = {"start", "end", "sha", "unpack_name"};

constexpr CallSignature kApplyDeltaSignature{"apply_delta", kApplyDeltaParameters, 2};
constexpr CallSignature kCreateDeltaSignature{"create_delta", kCreateDeltaParameters, 2};
constexpr CallSignature kBisectSignature{"bisect_find_sha", kBisectParameters, 4};

template <const CallSignature& signature, Body body>
PyObject* entry_point(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) noexcept {
    return run_call_frame(signature, body, args, nargs, kwnames);
}

// Python casts the pointer back to the type that METH_FASTCALL | METH_KEYWORDS implies, so the
// flags in the table must stay matched to entry_point's parameters.
template <const CallSignature& signature, Body body>
PyCFunction method() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
        static_cast<PyCFunctionFastWithKeywords>(entry_point<signature, body>)));
}

// Function objects keep a pointer to their entry here, so the table needs static storage.
// kPublishOrder indexes it: 2, 0, 1 publishes bisect_find_sha, apply_delta, then create_delta, and
// moving a row changes that order.
PyMethodDef function_table[] = {
    {"apply_delta", method<kApplyDeltaSignature, apply_delta_body>(), METH_FASTCALL | METH_KEYWORDS,
     "apply_delta(py_src_buf, py_delta)\n--\n\n"},
    {"create_delta", method<kCreateDeltaSignature, create_delta_body>(),
     METH_FASTCALL | METH_KEYWORDS, "create_delta(py_base_buf, py_target_buf)\n--\n\n"},
    {"bisect_find_sha", method<kBisectSignature, bisect_find_sha_body>(),
     METH_FASTCALL | METH_KEYWORDS, "bisect_find_sha(start, end, sha, unpack_name)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The order in which the exec step publishes the functions.
constexpr std::size_t kPublishOrder[] = {2, 0, 1};

Result<PyRef> module_all_list(PyObject* module) {
    PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
    if (all) {
        if (!PyList_Check(all.get())) return type_check_error(all.get(), "list");
        return all;
    }
    // Fetching the exception also clears it, so a missing __all__ leaves no error pending while
    // the list is made; any other error is passed on.
    PyRef error = PyRef::steal(PyErr_GetRaisedException());
    if (!PyErr_GivenExceptionMatches(error.get(), PyExc_AttributeError)) {
        return error ? ModuleError::raised(std::move(error)) : take_python_error();
    }
    PyRef created = PyRef::steal(PyList_New(0));
    if (!created) return take_python_error();
    // The module takes its own reference to the list, so what the caller appends to the returned
    // one shows in __all__.
    if (PyObject_SetAttrString(module, "__all__", created.get()) < 0) return take_python_error();
    return created;
}

Result<PyRef> publish_function(PyObject* module, PyMethodDef* definition) {
    PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
    if (!module_name) return take_python_error();
    PyRef function = PyRef::steal(PyCMethod_New(definition, module, module_name.get(), nullptr));
    module_name = PyRef();
    if (!function) return take_python_error();

    PyRef name = PyRef::steal(PyObject_GetAttrString(function.get(), "__name__"));
    if (!name) return take_python_error();
    if (!PyUnicode_Check(name.get())) return type_check_error(name.get(), "str");

    Result<PyRef> all = module_all_list(module);
    if (!all) return all.take_error();
    // The pending exception is taken and its description carried in an internal error instead.
    if (PyList_Append(all.value().get(), name.get()) < 0) {
        PyRef cause = PyRef::steal(PyErr_GetRaisedException());
        return ModuleError::internal("could not append __name__ to __all__: " +
                                     (cause ? describe_exception(cause.get())
                                            : std::string("no exception was set")));
    }
    if (PyObject_SetAttr(module, name.get(), function.get()) < 0) return take_python_error();
    return function;
}

// Returns 0, or -1 with a Python exception set. Being noexcept, it must catch everything itself.
int exec_module(PyObject* module) noexcept {
    try {
        if (!PyModule_Check(module)) {
            raise_module_error(type_check_error(module, "module"));
            return -1;
        }
        // The cached classes belong to the interpreter that filled them, so
        // sharing them with another interpreter would hand it foreign objects.
        if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
            PyErr_SetString(PyExc_ImportError,
                            "vornish._pack can only be loaded in the main interpreter");
            return -1;
        }
        // Stops at the first failure, which fails the import.
        for (std::size_t index : kPublishOrder) {
            Result<PyRef> published = publish_function(module, &function_table[index]);
            if (!published) {
                raise_module_error(published.take_error());
                return -1;
            }
        }
        return 0;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        raise_module_error(ModuleError::internal("unexpected C++ exception"));
    }
    return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

// The size of 0 means no per-module state; multi-phase setup refuses a negative one. The method
// table is null because the exec step adds the functions.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "_pack",
    "",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace vornish

PyMODINIT_FUNC PyInit__pack() { return PyModuleDef_Init(&vornish::module_definition); }
