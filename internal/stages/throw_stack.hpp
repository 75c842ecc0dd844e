#pragma once

#include <exception>
#include <vector>

namespace stages {

// Call stacks of C++ exceptions, taken where they were thrown.
//
// Every throw in the process passes through a hook on the C++ runtime's throw
// entry point, which notes the return addresses of the throwing thread's
// stack (no names: those are looked up only when a report needs them). Each
// thread keeps the stacks of its last few throws, keyed by the thrown object.

// The stack recorded when the exception held by e was thrown, innermost frame
// (the one that threw) first; empty when this thread did not throw it (for
// example, one rethrown from another thread) or its record was overwritten.
std::vector<void*> ThrowStackOf(const std::exception_ptr& e);

// The calling thread's stack now, without the caller's own frame.
std::vector<void*> CurrentStack();

}  // namespace stages
