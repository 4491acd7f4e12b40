#pragma once
// Memory a process is about to write, made present in one call each.
// A first write to a page costs a fault, and on a virtual machine a fault
// can cost ten times what populating the page in bulk does; a short
// command writes a few dozen such pages before it has done anything.
#include <cstddef>

namespace base {

// Makes [from, from + len) present and writable now, rounded out to whole
// pages. False when the kernel does not (an older one, or a range that is
// not all mapped writable); nothing is lost then, the pages fault in later.
bool populate_writable(void* from, size_t len);

// The executable's own data, the heap the allocator has claimed so far and
// the stack just below the caller: what every command writes first. Call
// once, early, from the main thread.
void prefault_start_memory();

// Lets go of the executable's code and read-only data that are present: a
// daemon that has started and now waits runs little of what its start ran,
// and the kernel mapped a whole window around every page that ran. They are
// the file's own pages, never a private copy, so they stay in the page cache
// and the next call into them faults them back. False when the kernel
// refuses.
bool release_code_pages();

}  // namespace base
