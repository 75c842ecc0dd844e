#pragma once

namespace testkit {

// A TCP port on 127.0.0.1 that nothing is bound to right now, below 32768
// (under the kernel's usual range for outgoing connections), picked at random
// so that tests running side by side rarely pick the same one.
int FreePort();

}  // namespace testkit
