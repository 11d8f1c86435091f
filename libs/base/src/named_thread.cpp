// Named threads over pthreads: std::thread cannot set a stack size.
#include "quorvel/base/named_thread.hpp"

#include <pthread.h>

#include <memory>
#include <string>

namespace quorvel::base {
namespace {

struct ThreadStart {
  std::string name;
  std::function<void()> body;
  std::exception_ptr error;
};

void* thread_main(void* arg) {
  auto* start = static_cast<ThreadStart*>(arg);
  set_current_thread_name(start->name);
  try {
    start->body();
  } catch (...) {
    start->error = std::current_exception();
  }
  return nullptr;
}

void* detached_main(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  set_current_thread_name(start->name);
  try {
    start->body();
  } catch (...) {
    // A detached helper has nobody to report to; it just ends.
  }
  return nullptr;
}

}  // namespace

void set_current_thread_name(std::string_view name) {
  std::string cut(name.substr(0, kMaxThreadNameBytes));
  pthread_setname_np(pthread_self(), cut.c_str());
}

bool run_on_named_thread_raw(std::string_view name, std::size_t stack_bytes,
                             const std::function<void()>& body) {
  ThreadStart start{std::string(name), body, nullptr};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool ok = pthread_attr_setstacksize(&attr, stack_bytes) == 0;
  pthread_t thread;
  ok = ok && pthread_create(&thread, &attr, thread_main, &start) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) return false;
  pthread_join(thread, nullptr);
  if (start.error) std::rethrow_exception(start.error);
  return true;
}

bool spawn_detached_named_thread(std::string_view name, std::function<void()> body) {
  auto start = std::make_unique<ThreadStart>(ThreadStart{std::string(name), std::move(body), nullptr});
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const bool ok = pthread_create(&thread, &attr, detached_main, start.get()) == 0;
  pthread_attr_destroy(&attr);
  if (ok) start.release();
  return ok;
}

}  // namespace quorvel::base
