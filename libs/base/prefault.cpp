#include "base/prefault.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// The start of the writable data and the end of the zeroed data, both put
// there by the C runtime and the linker.
extern "C" char __data_start[];
extern "C" char _end[];
// The executable's ELF header, where its first (read-only) segment starts,
// and the end of its code; what follows the code is the data the loader
// relocated and then made read-only, which is a private copy.
extern "C" const char __ehdr_start[];
extern "C" const char etext[];

namespace base {

namespace {

uintptr_t page_size() {
  static const uintptr_t size = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  return size;
}
uintptr_t page_down(uintptr_t a) { return a & ~(page_size() - 1); }
uintptr_t page_up(uintptr_t a) { return page_down(a + page_size() - 1); }

bool populate_range(uintptr_t from, uintptr_t to) {
  if (to <= from) return true;
  return ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE) == 0;
}

// The stack below the caller that is populated; the kernel maps more than
// this below a new process's arguments.
constexpr uintptr_t stack_bytes = 64 * 1024;
// At most this much heap: more would be an allocator that took its memory
// from somewhere else than the break.
constexpr uintptr_t heap_bytes = 1024 * 1024;

}  // namespace

bool populate_writable(void* from, size_t len) {
  const auto start = reinterpret_cast<uintptr_t>(from);
  return populate_range(page_down(start), page_up(start + len));
}

void prefault_start_memory() {
  populate_range(page_down(reinterpret_cast<uintptr_t>(__data_start)), page_up(reinterpret_cast<uintptr_t>(_end)));
  // The first allocation makes the allocator claim its first stretch of
  // heap; all of that stretch is what the command's allocations use first.
  if (void* first = std::malloc(1)) {
    const auto from = page_down(reinterpret_cast<uintptr_t>(first));
    const auto to = page_down(reinterpret_cast<uintptr_t>(::sbrk(0)));
    if (to > from && to - from <= heap_bytes) populate_range(from, to);
    std::free(first);
  }
  const auto here = page_down(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
  populate_range(here - stack_bytes, here);
}

bool release_code_pages() {
  const auto from = page_up(reinterpret_cast<uintptr_t>(__ehdr_start));
  const auto to = page_down(reinterpret_cast<uintptr_t>(etext));
  if (to <= from) return true;
  return ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED) == 0;
}

}  // namespace base
