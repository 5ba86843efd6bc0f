/*
 * Ties guest memory, the function dispatcher and the kernel state together and runs the title's
 * entry function on a host thread of its own. The calls go in order: Create, LoadEntryImage, then
 * LaunchModule, which finds the entry through the handle that LoadEntryImage stored. The
 * destructor waits for the title thread, which uses the guest memory owned here.
 */
#include "rex/runtime.h"

#include "rex/logging.h"

namespace rex {
namespace {

constexpr uint32_t kMainThreadId = 1;
constexpr uint32_t kGuestStackBytes = 0x40000;

void RunTitle(memory::Memory* memory, GuestFunction entry, uint32_t entry_address) {
  // Constructed first, so that XThread::GetCurrentThread answers on this thread while guest code
  // runs.
  system::XThread thread(kMainThreadId, true, true);
  PPCContext ctx{};
  const uint32_t stack = memory->SystemHeapAlloc(kGuestStackBytes, 0x1000);
  if (stack == 0) {
    if (spdlog::logger* logger = GetLogger()) logger->error("No guest stack for the title");
    return;
  }
  // The stack grows down, so r1 starts near the top with 0x100 bytes left above it: a block at
  // 0x7F001000 gives 0x7F040F00.
  ctx.r1.u64 = stack + kGuestStackBytes - 0x100;
  runtime::ThreadState state(kMainThreadId, &ctx, memory->virtual_membase());
  if (spdlog::logger* logger = GetLogger()) logger->info("Starting title at {:08X}", entry_address);
  entry(ctx, memory->virtual_membase());
  if (spdlog::logger* logger = GetLogger()) logger->info("Title main thread ended");
}

}  // namespace

std::unique_ptr<Runtime> Runtime::Create(DataRoots roots, input::InputSystem* input_system) {
  std::unique_ptr<memory::Memory> memory = memory::Memory::Create();
  if (!memory) return nullptr;
  return std::unique_ptr<Runtime>(new Runtime(std::move(roots), input_system, std::move(memory)));
}

// The kernel state receives raw pointers to the memory and the dispatcher, so the class must
// declare it after both; members are initialised in declaration order.
Runtime::Runtime(DataRoots roots, input::InputSystem* input_system, std::unique_ptr<memory::Memory> memory)
    : roots_(std::move(roots)),
      input_system_(input_system),
      memory_(std::move(memory)),
      dispatcher_(std::make_unique<runtime::FunctionDispatcher>()),
      kernel_state_(std::make_unique<system::KernelState>(memory_.get(), dispatcher_.get())) {}

Runtime::~Runtime() { WaitForTitle(); }

bool Runtime::LoadEntryImage(std::string_view path, const PPCImageInfo& image) {
  if (image.functions == nullptr) return false;
  entry_handle_ = kernel_state_->LoadEntryModule(path, image);
  if (entry_handle_ == 0) return false;
  if (spdlog::logger* logger = GetLogger()) logger->info("Loaded entry image {}", path);
  // Optional, and run only once the entry module has its handle, so a failed load does not reach
  // it.
  if (image.register_modules != nullptr) image.register_modules(kernel_state_.get());
  return true;
}

bool Runtime::LaunchModule() {
  const uint32_t entry_address = kernel_state_->GetProcAddressByOrdinal(entry_handle_, 1);
  const GuestFunction entry = dispatcher_->Find(entry_address);
  // A title thread not yet joined or detached blocks another launch, since assigning over a
  // joinable std::thread would end the process.
  if (entry == nullptr || title_thread_.joinable()) {
    if (spdlog::logger* logger = GetLogger()) logger->error("No entry point at {:08X}", entry_address);
    return false;
  }
  title_thread_ = std::thread(RunTitle, memory_.get(), entry, entry_address);
  return true;
}

void Runtime::WaitForTitle() {
  // A joined thread is no longer joinable, so repeated calls, and the destructor after them,
  // return at once.
  if (title_thread_.joinable()) title_thread_.join();
}

void Runtime::TerminateTitle() {
  // Lets go of the thread without ending it; WaitForTitle and the destructor then no longer wait
  // for it.
  if (title_thread_.joinable()) title_thread_.detach();
}

}  // namespace rex
