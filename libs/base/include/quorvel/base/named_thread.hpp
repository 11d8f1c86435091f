// Named threads with a chosen stack size, for the long compiles that need a
// deep stack (grammar compiles recurse over the grammar's nesting) and for
// helper threads that should be recognisable in a debugger or `top -H`.
//
//   auto result = run_on_named_thread("quorvel-grammar-compile",
//                                     64 << 20, [&] { return compile(src); });
//
// Linux keeps at most 15 bytes of a thread name: longer names are cut to
// their first 15 bytes ("quorvel-grammar-compile" shows as "quorvel-grammar").
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quorvel::base {

// The longest thread name the kernel keeps, in bytes.
inline constexpr std::size_t kMaxThreadNameBytes = 15;

// Names the calling thread (cut to kMaxThreadNameBytes). Best effort.
void set_current_thread_name(std::string_view name);

// Runs `body` on a new thread named `name` with a stack of `stack_bytes`,
// waits for it and returns false when the thread could not be started (the
// body then has not run). An exception escaping `body` is rethrown here.
bool run_on_named_thread_raw(std::string_view name, std::size_t stack_bytes,
                             const std::function<void()>& body);

// Runs `job` on a new named thread and returns its result. When no thread
// can be started the job runs on the calling thread instead. Exceptions
// (FatalError included) propagate to the caller.
template <typename Job>
auto run_on_named_thread(std::string_view name, std::size_t stack_bytes, Job&& job)
    -> std::invoke_result_t<Job&> {
  using R = std::invoke_result_t<Job&>;
  if constexpr (std::is_void_v<R>) {
    if (!run_on_named_thread_raw(name, stack_bytes, [&] { job(); })) job();
  } else {
    std::optional<R> result;
    if (!run_on_named_thread_raw(name, stack_bytes, [&] { result.emplace(job()); })) {
      return job();
    }
    return std::move(*result);
  }
}

// Starts a detached named thread with the default stack size. Returns false
// when the thread could not be started.
bool spawn_detached_named_thread(std::string_view name, std::function<void()> body);

}  // namespace quorvel::base
