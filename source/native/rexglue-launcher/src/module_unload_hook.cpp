#include <rex/kernel.h>

#include "default_xex_translated.h"
#include "toolkit/hook_toolkit.h"
#include "host_hooks.h"

namespace {

constexpr uint32_t kLoadCountOffset = 0x40;

bool IsSplashModuleName(const std::string& name) { return name == "QZ7.Splash" || name == "QZ7.Splash.xex"; }

// Whether the record's load count can be read now and is 0.
bool IsFinalUnload(uint8_t* base, uint32_t handle) {
  uint8_t count[2];
  return qz7::CopyGuestBytes(base, handle + kLoadCountOffset, count, sizeof(count)) && qz7::LoadBE16(count) == 0;
}

// Removes the splash module from dispatch; false when the dispatcher did not hold it.
bool ClearSplashDispatch(rex::system::KernelState* kernel) {
  const auto range = kernel->function_dispatcher()->UnregisterModule("qz7.splash.xex");
  if (!range) return false;
  for (const char* library : {"xboxkrnl.exe", "xam.xex"}) {
    rex::system::XModule* module = kernel->GetModule(library, false);
    if (module == nullptr) continue;
    if (module->type() == rex::system::XModule::Type::kKernel) {
      static_cast<rex::system::KernelModule*>(module)->InvalidateThunkCacheInRange(range->begin, range->end);
    }
    module->Release();
  }
  return true;
}

}  // namespace

// The game's module unload (r3 the module handle).
QZ7_HOOK(82018A80);
void sub_82018A80(PPCContext& ctx, uint8_t* base) {
  const uint32_t handle = ctx.r3.u32;
  rex::system::KernelState* kernel = rex::system::KernelState::shared();
  rex::system::XModule* module = nullptr;
  bool splash = false;
  qz7::GuardHookWork(__func__, [&] {
    if (kernel == nullptr) return;
    module = rex::system::XModule::GetFromHModule(kernel, qz7::GuestToHost(base, handle));
    splash = module != nullptr && IsSplashModuleName(module->name());
  });
  __imp__sub_82018A80(ctx, base);
  if (module == nullptr) return;
  qz7::GuardHookWork(__func__, [&] {
    if (splash && ctx.r3.u32 == 1 && IsFinalUnload(base, handle) && ClearSplashDispatch(kernel)) {
      QZ7_LOG_INFO("QZ7 unload: cleared Splash AOT dispatch after final guest unload");
    }
  });
  module->Release();
}

// The game's export lookup (r3 the module handle, r4 the ordinal; r3 on return the address or 0).
QZ7_HOOK(82018AB8);
void sub_82018AB8(PPCContext& ctx, uint8_t* base) {
  const uint32_t handle = ctx.r3.u32;
  const uint32_t ordinal = ctx.r4.u32;
  __imp__sub_82018AB8(ctx, base);
  static const bool net_trace = qz7::EnvPresent(L"QZ7_NET_TRACE");
  if (net_trace) {
    qz7::GuardHookWork(__func__, [&] {
      QZ7_LOG_INFO("QZ7_SPLASH_EXPORT handle={:08X} ordinal={} -> {:08X}", handle, ordinal, ctx.r3.u32);
    });
  }
}
