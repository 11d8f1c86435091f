// The module replaces operator new and delete with mimalloc for its own code.
//
// The module exports only its init function (a version script makes every
// other symbol local), so these definitions bind to the module's own calls
// and never interpose on the interpreter or other extensions. In C++20 and
// later, libstdc++ instantiates std::string in the caller, so the module's
// strings and containers allocate and free here consistently.
//
// Memory can still cross the boundary one way: an object allocated by a
// shared library (a string built inside libstdc++ or abseil, say) may be
// freed by the module. operator delete therefore frees through mimalloc only
// what lies in mimalloc's heap, and hands anything else back to malloc's free.
#include "allocator.hpp"

#include <cstdlib>
#include <new>

namespace quorvel::python {

void configure_allocator_at_import() {
  if (std::getenv("MIMALLOC_PURGE_DECOMMITS") == nullptr &&
      std::getenv("MIMALLOC_RESET_DECOMMITS") == nullptr) {
    mi_option_set(kPurgeDecommitsOption, 0);
  }
}

}  // namespace quorvel::python

namespace {

inline void release(void* p) noexcept {
  if (p == nullptr) return;
  if (mi_is_in_heap_region(p)) {
    mi_free(p);
  } else {
    std::free(p);
  }
}

}  // namespace

void* operator new(std::size_t n) { return mi_new(n); }
void* operator new[](std::size_t n) { return mi_new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return mi_new_nothrow(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return mi_new_nothrow(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  return mi_new_aligned(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return mi_new_aligned(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return mi_new_aligned_nothrow(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return mi_new_aligned_nothrow(n, static_cast<std::size_t>(a));
}

void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
