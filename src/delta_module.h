// The Python bodies of apply_delta and create_delta: buffer coercion around
// the codec, which runs detached from the interpreter when the work is large,
// and the codec's failures as ModuleErrors.
#pragma once

#include "call_frame.h"

namespace vornish {

// apply_delta(py_src_buf, py_delta) -> [bytes]
Result<PyRef> apply_delta_body(const BoundArguments& args);

// create_delta(py_base_buf, py_target_buf) -> bytes
Result<PyRef> create_delta_body(const BoundArguments& args);

}  // namespace vornish
