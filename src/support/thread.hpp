// Detached threads with small stacks, so that thousands of connections stay cheap.
// Callable from any thread. Nothing in the system joins a thread.
#pragma once

#include <functional>

namespace chanweave {

// Starts body on a new detached thread. Aborts the process if no thread can be created: the
// service cannot keep its promises without its threads.
void spawn(std::function<void()> body);

}  // namespace chanweave
