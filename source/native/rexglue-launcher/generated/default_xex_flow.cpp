// Stand-in of the translated default.xex: its module sequence, as the game runs it. The
// entry loads and runs the splash executable, unloads it, and then loads and runs the
// main executable; every step goes through the function table, where the host's hooks
// can take part.

#include <rex/kernel.h>
#include <rex/logging.h>
#include <rex/memory.h>

namespace guest_flow {
namespace {

constexpr uint32_t kNextExecutable = 0x82011520;
constexpr uint32_t kUnloadModule = 0x82018A80;
constexpr uint32_t kLookUpExport = 0x82018AB8;
constexpr uint32_t kSequencerBytes = 432;
constexpr uint32_t kSplashDoneOffset = 8;
constexpr uint32_t kEntryOrdinal = 1;
constexpr uint32_t kFrameBytes = 0x100;

// A guest call through the function table from `caller`'s frame; returns r3.
uint32_t Call(const PPCContext& caller, uint8_t* base, uint32_t address, uint32_t return_address, uint32_t r3,
              uint32_t r4 = 0) {
  const GuestFunction function = rex::runtime::ResolveIndirectFunction(address);
  if (function == nullptr) {
    if (spdlog::logger* logger = rex::GetLogger()) logger->error("No translated function at {:08X}", address);
    return 0;
  }
  PPCContext ctx = caller;
  ctx.r1.u64 = caller.r1.u64 - kFrameBytes;
  ctx.lr = return_address;
  ctx.r3.u64 = r3;
  ctx.r4.u64 = r4;
  ctx.r5.u64 = 0;
  function(ctx, base);
  return ctx.r3.u32;
}

bool IsSplashModule(uint32_t handle) {
  rex::system::KernelState* kernel = rex::system::kernel_state();
  rex::system::XModule* module =
      rex::system::XModule::GetFromHModule(kernel, kernel->memory()->TranslateVirtual(handle));
  if (module == nullptr) return false;
  const bool splash = module->name() == "QZ7.Splash.xex";
  module->Release();
  return splash;
}

}  // namespace

void RunDefaultXex(PPCContext& ctx, uint8_t* base) {
  rex::system::KernelState* kernel = rex::system::kernel_state();
  const uint32_t sequencer = kernel->memory()->SystemHeapAlloc(kSequencerBytes, 16);
  if (sequencer == 0) return;
  uint32_t handle = Call(ctx, base, kNextExecutable, 0x82010040, sequencer);
  if (handle != 0 && IsSplashModule(handle)) {
    Call(ctx, base, kUnloadModule, 0x82010050, handle);
    Call(ctx, base, kNextExecutable, 0x82010060, sequencer);
  }
}

void RunNextExecutable(PPCContext& ctx, uint8_t* base) {
  rex::system::KernelState* kernel = rex::system::kernel_state();
  uint8_t* splash_done = kernel->memory()->TranslateVirtual(ctx.r3.u32 + kSplashDoneOffset);
  const bool splash = *splash_done == 0;
  const uint32_t handle = kernel->LoadModule(splash ? "game:\\QZ7.Splash.xex" : "game:\\QZ7.Main.xex");
  if (handle != 0) {
    const uint32_t entry = Call(ctx, base, kLookUpExport, 0x82011600, handle, kEntryOrdinal);
    if (entry != 0) Call(ctx, base, entry, 0x82011620, 0);
    if (splash) *splash_done = 1;
  }
  ctx.r3.u64 = handle;
}

void UnloadModuleByHandle(PPCContext& ctx, uint8_t* base) {
  ctx.r3.u64 = rex::system::kernel_state()->UnloadModule(ctx.r3.u32) ? 1 : 0;
}

void LookUpExport(PPCContext& ctx, uint8_t* base) {
  ctx.r3.u64 = rex::system::kernel_state()->GetProcAddressByOrdinal(ctx.r3.u32, ctx.r4.u32);
}

}  // namespace guest_flow
