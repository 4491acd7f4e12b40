#pragma once
#include <mutex>

#include "base/lazy_library.hpp"

// Jump slots for a shared library the program does not link but loads on
// the first call into it. A list macro names the library's functions:
//
//   #define MY_FUNCTIONS(X, P) X(P, lib_open) X(P, lib_close)
//   FL_LAZY_SLOTS(my, MY_FUNCTIONS)     // at namespace scope, outside extern "C"
//   FL_LAZY_LOADER(my, MY_FUNCTIONS, "libmy.so.1")
//   FL_LAZY_STUBS(my, MY_FUNCTIONS)
//
// FL_LAZY_LOADER defines `extern "C" void fl_my_load()`, which loads the
// library and fills every slot, once; the program cannot go on without it.
// Statements given after the library's name run after the fill, with
// `find(const char*)` giving a symbol.
//
// Each name becomes a hidden function that jumps through its slot. The slot
// first points at a loader entry that keeps every argument register (the
// integer ones, %rax for variadic calls, the vector ones) across the load,
// then jumps where the slot now points; %r11 is scratch at a call in the
// x86-64 ABI, as a lazy PLT binding uses it. The names are hidden, so the
// library's own calls to them never come back here while it loads. A
// function used but missing from the list fails the link (an undefined
// reference), so a list cannot fall behind silently.

#define FL_LAZY_SLOT_(P, name)   \
  void fl_##P##_lazy_##name(); \
  __attribute__((visibility("hidden"))) void* fl_##P##_slot_##name = reinterpret_cast<void*>(&fl_##P##_lazy_##name);

#define FL_LAZY_SLOTS(P, LIST) \
  extern "C" {                 \
  LIST(FL_LAZY_SLOT_, P)       \
  }

#define FL_LAZY_FILL_(P, name) __atomic_store_n(&fl_##P##_slot_##name, find(#name), __ATOMIC_RELEASE);

#define FL_LAZY_LOADER(P, LIST, LIBRARY, ...)                                                                 \
  extern "C" __attribute__((visibility("hidden"))) void fl_##P##_load() {                                  \
    static std::once_flag once;                                                                              \
    std::call_once(once, [] {                                                                                \
      void* lib = base::open_library_or_abort(LIBRARY);                                                      \
      auto find = [lib](const char* name) { return base::library_symbol_or_abort(lib, LIBRARY, name); }; \
      LIST(FL_LAZY_FILL_, P)                                                                                 \
      __VA_ARGS__                                                                                            \
    });                                                                                                      \
  }

#define FL_LAZY_STUB_(P, name)                                \
  ".globl " #name "\n"                                        \
  ".hidden " #name "\n"                                       \
  ".type " #name ",@function\n" #name ":\n"                   \
  "  jmp *fl_" #P "_slot_" #name "(%rip)\n"                   \
  ".size " #name ",.-" #name "\n"                             \
  ".globl fl_" #P "_lazy_" #name "\n"                         \
  ".hidden fl_" #P "_lazy_" #name "\n"                        \
  ".type fl_" #P "_lazy_" #name ",@function\n"                \
  "fl_" #P "_lazy_" #name ":\n"                               \
  "  leaq fl_" #P "_slot_" #name "(%rip), %r11\n"             \
  "  jmp fl_" #P "_lazy_common\n"                             \
  ".size fl_" #P "_lazy_" #name ",.-fl_" #P "_lazy_" #name "\n"

#define FL_LAZY_STUBS(P, LIST)                                          \
  __asm__(".pushsection .text\n"                                        \
          ".type fl_" #P "_lazy_common,@function\n"                     \
          "fl_" #P "_lazy_common:\n"                                    \
          "  pushq %r11\n"                                              \
          "  pushq %rdi\n"                                              \
          "  pushq %rsi\n"                                              \
          "  pushq %rdx\n"                                              \
          "  pushq %rcx\n"                                              \
          "  pushq %r8\n"                                               \
          "  pushq %r9\n"                                               \
          "  pushq %rax\n" /* at 8 mod 16 on entry; eight pushes keep   \
                              that, and 136 bytes more align the call */ \
          "  subq $136, %rsp\n"                                         \
          "  movdqu %xmm0, 0(%rsp)\n"                                   \
          "  movdqu %xmm1, 16(%rsp)\n"                                  \
          "  movdqu %xmm2, 32(%rsp)\n"                                  \
          "  movdqu %xmm3, 48(%rsp)\n"                                  \
          "  movdqu %xmm4, 64(%rsp)\n"                                  \
          "  movdqu %xmm5, 80(%rsp)\n"                                  \
          "  movdqu %xmm6, 96(%rsp)\n"                                  \
          "  movdqu %xmm7, 112(%rsp)\n"                                 \
          "  call fl_" #P "_load\n"                                     \
          "  movdqu 0(%rsp), %xmm0\n"                                   \
          "  movdqu 16(%rsp), %xmm1\n"                                  \
          "  movdqu 32(%rsp), %xmm2\n"                                  \
          "  movdqu 48(%rsp), %xmm3\n"                                  \
          "  movdqu 64(%rsp), %xmm4\n"                                  \
          "  movdqu 80(%rsp), %xmm5\n"                                  \
          "  movdqu 96(%rsp), %xmm6\n"                                  \
          "  movdqu 112(%rsp), %xmm7\n"                                 \
          "  addq $136, %rsp\n"                                         \
          "  popq %rax\n"                                               \
          "  popq %r9\n"                                                \
          "  popq %r8\n"                                                \
          "  popq %rcx\n"                                               \
          "  popq %rdx\n"                                               \
          "  popq %rsi\n"                                               \
          "  popq %rdi\n"                                               \
          "  popq %r11\n"                                               \
          "  jmp *(%r11)\n"                                             \
          ".size fl_" #P "_lazy_common,.-fl_" #P "_lazy_common\n" LIST(FL_LAZY_STUB_, P) ".popsection\n");
