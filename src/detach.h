// Leaving the interpreter while the codec works on bytes that cannot change
// meanwhile.
#pragma once

#include "py_ref.h"

#include <optional>

namespace vornish {

// Detaches the calling thread from the interpreter for the holder's lifetime
// and attaches it again on every way out. Other threads run meanwhile, and on
// a free-threaded build stop-the-world pauses need not wait for this one.
// While a holder lives the thread touches nothing of Python's: no reference
// count changes, no object is made and no error is set.
class Detached {
public:
    Detached() noexcept : state_(PyEval_SaveThread()) {}
    ~Detached() { PyEval_RestoreThread(state_); }
    Detached(const Detached&) = delete;
    Detached& operator=(const Detached&) = delete;

private:
    PyThreadState* state_;
};

// Runs `work` detached when `detach` holds, attached otherwise, and hands back
// its plain result.
template <class Work>
auto run_detached_if(bool detach, Work&& work) noexcept(noexcept(work())) {
    std::optional<Detached> detached;
    if (detach) detached.emplace();
    return work();
}

}  // namespace vornish
