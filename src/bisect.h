// Binary search for an object name through the caller's callback.
#pragma once

#include "call_frame.h"

namespace vornish {

// bisect_find_sha(start, end, sha, unpack_name) -> int | None
Result<PyRef> bisect_find_sha_body(const BoundArguments& args);

}  // namespace vornish
