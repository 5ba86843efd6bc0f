#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// Guest register context and the shapes of translated code shared by the runtime, the
// translated modules and the hook layer.

using GuestAddress = uint32_t;

// One 64-bit general or floating-point register; r3.u32 is its low word.
union PPCRegister {
  uint64_t u64;
  int64_t s64;
  uint32_t u32;
  int32_t s32;
  uint16_t u16;
  uint8_t u8;
  double f64;
};

// A condition register field: four flag bytes.
struct PPCCRField {
  uint8_t lt;
  uint8_t gt;
  uint8_t eq;
  uint8_t so;
};

struct PPCXERRegister {
  uint8_t so;
  uint8_t ov;
  uint8_t ca;
  uint8_t pad[5];
};

union alignas(16) PPCVRegister {
  uint8_t u8[16];
  uint16_t u16[8];
  uint32_t u32[4];
  uint64_t u64[2];
  float f32[4];
};

struct PPCContext {
  PPCRegister r0, r1, r2, r3, r4, r5, r6, r7, r8, r9, r10, r11, r12, r13, r14, r15;
  PPCRegister r16, r17, r18, r19, r20, r21, r22, r23, r24, r25, r26, r27, r28, r29, r30, r31;
  PPCRegister ctr;
  uint64_t lr;
  PPCXERRegister xer;
  PPCRegister reserved;  // the reservation word of lwarx/stwcx.
  uint64_t msr;
  PPCCRField cr0, cr1, cr2, cr3, cr4, cr5, cr6, cr7;
  uint64_t fpscr;
  PPCRegister f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15;
  PPCRegister f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31;
  PPCVRegister v[128];
  // Beyond the registers: the guest target of the last indirect call.
  uint32_t indirect_target;
};

// Everything up to v127: the bytes a guest call saves and restores.
inline constexpr size_t kPPCRegisterBytes = 2640;
static_assert(offsetof(PPCContext, indirect_target) == kPPCRegisterBytes);
static_assert(std::is_trivially_copyable_v<PPCContext>);

// A translated function, and every hook that replaces one.
using GuestFunction = void (*)(PPCContext& ctx, uint8_t* base);

// One row of a translated module's function table; a table ends with an all-zero row.
struct GuestFunctionEntry {
  GuestAddress guest;
  uint32_t zero;
  GuestFunction host;
};

namespace rex::system {
class KernelState;
}

// What a translated module tells the runtime about itself.
struct PPCImageInfo {
  uint32_t code_base;
  uint32_t code_size;
  uint32_t image_base;
  uint32_t image_size;
  GuestFunctionEntry* functions;
  uint64_t reserved0;
  void (*register_modules)(rex::system::KernelState* kernel_state);
  uint64_t reserved1;
};
