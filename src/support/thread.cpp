/*
 * Starts detached threads with a fixed small stack, larger under sanitizers. The body is moved to
 * the heap because the new thread may outlive the caller's frame. The trampoline owns it and
 * deletes it when the body returns, and spawn deletes it itself if creation fails.
 */
#include "support/thread.hpp"

#include <pthread.h>

#include <cstring>
#include <memory>

#include "support/log.hpp"

namespace chanweave {
namespace {

#ifdef CHANWEAVE_SANITIZED
constexpr size_t kStackSize = 1024 * 1024;  // sanitizers keep shadow frames on the stack
#else
constexpr size_t kStackSize = 128 * 1024;
#endif

void* trampoline(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

void spawn(std::function<void()> body) {
  auto* heapBody = new std::function<void()>(std::move(body));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, trampoline, heapBody);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete heapBody;
    fatal(std::string("Unable to start thread: ") + std::strerror(rc));
  }
}

}  // namespace chanweave
