#pragma once

namespace sondaline {

// Lowers the calling thread's scheduling priority below the process's other threads, so
// that long computations (password hashing) yield to the network thread when the
// machine is busy. False when it could not be lowered (refused, or already the lowest);
// the thread then keeps its priority.
[[nodiscard]] bool lowerCurrentThreadPriority();

}  // namespace sondaline
