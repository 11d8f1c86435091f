// A mutex that remembers a fatal failure. When a FatalError (or any other
// exception) unwinds out of a critical section, the data the mutex guards may
// be half-updated; the guard marks the mutex poisoned on its way out, and
// every later lock reports it so the caller can refuse or rebuild the data
// instead of reading it.
//
//   PoisonMutex mu;
//   {
//     PoisonGuard guard(mu);
//     if (guard.was_poisoned()) { ...rebuild or report... }
//     ...mutate...
//   }  // an exception unwinding through here poisons `mu`
//
// Thread-safe. The poisoned flag is sticky until clear_poison().
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <source_location>
#include <string_view>

#include "quorvel/base/fatal_error.hpp"

namespace quorvel::base {

class PoisonMutex {
 public:
  PoisonMutex() = default;
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  void lock() { mu_.lock(); }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }

  // True once an exception has unwound out of a section guarded by a
  // PoisonGuard on this mutex.
  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  void clear_poison() { poisoned_.store(false, std::memory_order_release); }

 private:
  friend class PoisonGuard;
  void mark_poisoned() { poisoned_.store(true, std::memory_order_release); }

  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
};

// Scoped lock on a PoisonMutex that poisons it when the scope is left by an
// exception. was_poisoned() tells whether an earlier holder left it poisoned.
class [[nodiscard]] PoisonGuard {
 public:
  explicit PoisonGuard(PoisonMutex& mu)
      : mu_(mu), exceptions_on_entry_(std::uncaught_exceptions()) {
    mu_.lock();
  }
  ~PoisonGuard() {
    if (std::uncaught_exceptions() > exceptions_on_entry_) mu_.mark_poisoned();
    mu_.unlock();
  }
  PoisonGuard(const PoisonGuard&) = delete;
  PoisonGuard& operator=(const PoisonGuard&) = delete;

  bool was_poisoned() const { return mu_.is_poisoned(); }

  // For locks whose poisoning is fatal: throws FatalError with `text` when
  // an earlier holder left the lock poisoned.
  void require_unpoisoned(
      std::string_view text,
      std::source_location where = std::source_location::current()) const {
    if (was_poisoned()) fatal(text, where);
  }

 private:
  PoisonMutex& mu_;
  int exceptions_on_entry_;
};

}  // namespace quorvel::base
