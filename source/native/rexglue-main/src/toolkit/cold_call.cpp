#include "toolkit/cold_call.h"

// The trampoline of ColdCall: calls the function in rax (its arguments in rcx, rdx, r8
// and r9, as the calling convention passes them; its result in rax) and keeps every other
// register the convention lets a callee change (rcx, rdx, r8 to r11, xmm0 to xmm5). It
// aligns its own stack, since its caller may be a function without a frame; its unwind
// information names rbp as the frame, so a stack walk from inside it finds the caller.
asm(R"(
  .text
  .p2align 4
  .globl qz7_cold_call
  .def qz7_cold_call; .scl 2; .type 32; .endef
  .seh_proc qz7_cold_call
qz7_cold_call:
  pushq %rbp
  .seh_pushreg %rbp
  movq %rsp, %rbp
  .seh_setframe %rbp, 0
  .seh_endprologue
  andq $-16, %rsp
  subq $0xB0, %rsp
  movq %rcx, 0x80(%rsp)
  movq %rdx, 0x88(%rsp)
  movq %r8, 0x90(%rsp)
  movq %r9, 0x98(%rsp)
  movq %r10, 0xA0(%rsp)
  movq %r11, 0xA8(%rsp)
  movaps %xmm0, 0x20(%rsp)
  movaps %xmm1, 0x30(%rsp)
  movaps %xmm2, 0x40(%rsp)
  movaps %xmm3, 0x50(%rsp)
  movaps %xmm4, 0x60(%rsp)
  movaps %xmm5, 0x70(%rsp)
  call *%rax
  movaps 0x20(%rsp), %xmm0
  movaps 0x30(%rsp), %xmm1
  movaps 0x40(%rsp), %xmm2
  movaps 0x50(%rsp), %xmm3
  movaps 0x60(%rsp), %xmm4
  movaps 0x70(%rsp), %xmm5
  movq 0x80(%rsp), %rcx
  movq 0x88(%rsp), %rdx
  movq 0x90(%rsp), %r8
  movq 0x98(%rsp), %r9
  movq 0xA0(%rsp), %r10
  movq 0xA8(%rsp), %r11
  movq %rbp, %rsp
  popq %rbp
  ret
  .seh_endproc
)");
