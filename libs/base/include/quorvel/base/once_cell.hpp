// OnceCell: a value computed on first request and kept until it is reset.
//
// The automata keep derived values (transition counts, acyclicity, the
// decoded map of a packed row) in these cells. Reading is lock-free once the
// value is there. The first reader computes it; readers that arrive while it
// is being computed wait for it (futex-style atomic wait) instead of
// computing it again, so an automaton shared read-only between threads
// computes each value once.
//
//   mutable OnceCell<bool> acyclic_;
//   bool is_acyclic() const { return acyclic_.get_or_init([&] { return compute(); }); }
//   void mutate() { acyclic_.reset(); ... }
//
// States: unset -> computing -> ready, and back to unset by reset(). reset()
// is for mutators, which hold the owner exclusively; meeting a cell that is
// being computed there means someone reads while someone writes, which is
// fatal ("lazily computed value reset while it is being computed").
//
// If the computation throws (a FatalError from a broken invariant), the cell
// goes back to unset, waiters are woken and one of them computes again.
//
// Copying copies the value when it is ready and leaves the copy unset
// otherwise. Moving does the same and then empties the source, whose owner's
// data has moved away with it.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "quorvel/base/fatal_error.hpp"

namespace quorvel::base {

template <typename T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell& other) { copy_from(other); }
  OnceCell& operator=(const OnceCell& other) {
    if (this != &other) {
      reset();
      copy_from(other);
    }
    return *this;
  }
  // Moving copies (the values kept here are small) and empties the source.
  OnceCell(OnceCell&& other) noexcept(std::is_nothrow_copy_constructible_v<T>) {
    copy_from(other);
    other.reset();
  }
  OnceCell& operator=(OnceCell&& other) {
    if (this != &other) {
      *this = static_cast<const OnceCell&>(other);
      other.reset();
    }
    return *this;
  }

  // The value, computing it with `compute()` when the cell is unset. Blocks
  // while another thread computes it. The reference stays valid until the
  // next reset() or the cell's destruction.
  template <typename Compute>
  const T& get_or_init(Compute&& compute) const {
    std::uint8_t state = state_.load(std::memory_order_acquire);
    for (;;) {
      if (state == kReady) return *value_;
      if (state == kUnset) {
        if (state_.compare_exchange_weak(state, kComputing, std::memory_order_acquire,
                                         std::memory_order_acquire)) {
          try {
            value_.emplace(compute());
          } catch (...) {
            state_.store(kUnset, std::memory_order_release);
            state_.notify_all();
            throw;
          }
          state_.store(kReady, std::memory_order_release);
          state_.notify_all();
          return *value_;
        }
        continue;  // `state` was reloaded by the failed exchange
      }
      state_.wait(kComputing, std::memory_order_acquire);
      state = state_.load(std::memory_order_acquire);
    }
  }

  // The value when it is ready, without computing it.
  const T* get() const {
    return state_.load(std::memory_order_acquire) == kReady ? &*value_ : nullptr;
  }
  bool is_ready() const { return get() != nullptr; }

  // Empties the cell. REQUIRES: exclusive access to the owner (fatal when a
  // computation is in progress).
  void reset() {
    const std::uint8_t state = state_.load(std::memory_order_acquire);
    if (state == kComputing) [[unlikely]] {
      fatal("lazily computed value reset while it is being computed");
    }
    if (state == kReady) {
      value_.reset();
      state_.store(kUnset, std::memory_order_release);
    }
  }

 private:
  static constexpr std::uint8_t kUnset = 0;
  static constexpr std::uint8_t kComputing = 1;
  static constexpr std::uint8_t kReady = 2;

  void copy_from(const OnceCell& other) {
    if (const T* value = other.get()) {
      value_.emplace(*value);
      state_.store(kReady, std::memory_order_release);
    }
  }

  mutable std::atomic<std::uint8_t> state_{kUnset};
  // Written only by the thread that moved state_ to kComputing, read only
  // after state_ was seen kReady (acquire), so no lock is needed.
  mutable std::optional<T> value_;
};

}  // namespace quorvel::base
