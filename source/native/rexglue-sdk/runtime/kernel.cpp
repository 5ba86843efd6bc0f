/*
 * Keeps the table of guest modules: which library stands behind a guest name, which modules are
 * loaded and how many loads each has outstanding. LoadEntryModule and LoadModule make sure the
 * image is registered with the dispatcher, then add an entry through AddUserModule. That entry's
 * record is allocated in guest memory, and its guest address is the handle that later lookups
 * take. The load count is stored in the record itself, while mutex_ guards the lists on the host
 * side. Lookups that return a module retain it first, so the caller owes a Release.
 */
#include "rex/kernel.h"

#include <windows.h>

#include <algorithm>

#include "rex/logging.h"
#include "rex/memory.h"
#include "thread_pointer.h"
#include "util.h"

namespace rex::system {
namespace {

// Polled by the module's own threads while the runtime starts and ends.
std::atomic<KernelState*> shared_kernel_state{nullptr};
const util::ThreadPointer<XThread> current_thread;

constexpr uint32_t kModuleRecordBytes = 0x80;
constexpr uint32_t kLoadCountOffset = 0x40;

using RegisterExport = void (*)(KernelState*);
using ImageInfoExport = const PPCImageInfo* (*)();

// "game:\QZ7.Main.xex" -> "QZ7.Main.xex".
std::string_view FileName(std::string_view path) {
  // The colon counts as a separator, so "game:a.xex" gives "a.xex". The result points into the
  // argument and must not outlive it.
  const size_t cut = path.find_last_of("\\/:");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// The count is stored high byte first, whatever the host's order: bytes 01 02 read as 0x0102,
// which is 258.
uint16_t LoadCount(const uint8_t* record) { return static_cast<uint16_t>(record[0] << 8 | record[1]); }

void StoreLoadCount(uint8_t* record, uint16_t count) {
  record[0] = static_cast<uint8_t>(count >> 8);
  record[1] = static_cast<uint8_t>(count);
}

// Gives null both for a library that did not load and for a name it does not export, so LoadModule
// covers both failures with one test of the results.
template <typename Function>
Function Export(HMODULE module, const char* name) {
  // Through void(*)(): a named cast between function pointer types.
  return module != nullptr ? reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)))
                           : nullptr;
}

void LogInfo(std::string_view text) {
  if (spdlog::logger* logger = GetLogger()) logger->info("{}", text);
}

void LogError(std::string_view text) {
  if (spdlog::logger* logger = GetLogger()) logger->error("{}", text);
}

}  // namespace

void XObject::Release() {
  // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
  // The acquire-release order makes the other owners' writes visible before the object is deleted.
  if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

XModule::XModule(Type type, std::string name, uint32_t guest_handle)
    : type_(type), name_(std::move(name)), guest_handle_(guest_handle) {}

// Compares host addresses: each loaded module's handle is translated and must equal host_handle
// exactly, so a pointer into the middle of a record finds nothing.
XModule* XModule::GetFromHModule(KernelState* kernel_state, const void* host_handle) {
  if (kernel_state == nullptr || host_handle == nullptr) return nullptr;
  std::lock_guard lock(kernel_state->mutex_);
  for (const KernelState::LoadedModule& loaded : kernel_state->loaded_) {
    if (kernel_state->memory_->TranslateVirtual(loaded.module->hmodule()) == host_handle) {
      // Retained while the lock is held, so UnloadModule cannot drop the list's reference before
      // the caller has its own.
      loaded.module->Retain();
      return loaded.module;
    }
  }
  return nullptr;
}

KernelModule::KernelModule(std::string name) : XModule(Type::kKernel, std::move(name), 0) {}

// Only records the range. Overlapping or repeated ranges stay separate entries, in the order of
// the calls.
void KernelModule::InvalidateThunkCacheInRange(uint32_t begin, uint32_t end) {
  std::lock_guard lock(mutex_);
  invalidated_.push_back(runtime::GuestRange{begin, end});
}

std::vector<runtime::GuestRange> KernelModule::invalidated_ranges() const {
  std::lock_guard lock(mutex_);
  return invalidated_;
}

// These objects nest: each one remembers the thread's current pointer and the destructor puts it
// back. They must therefore be destroyed on the thread that made them, newest first.
XThread::XThread(uint32_t thread_id, bool guest_thread, bool main_thread)
    : thread_id_(thread_id), guest_thread_(guest_thread), main_thread_(main_thread), previous_(current_thread.Get()) {
  current_thread.Set(this);
}

XThread::~XThread() { current_thread.Set(previous_); }

XThread* XThread::GetCurrentThread() { return current_thread.Get(); }

KernelState::KernelState(memory::Memory* memory, runtime::FunctionDispatcher* dispatcher)
    : memory_(memory), dispatcher_(dispatcher) {
  // Kernel modules have handle 0 and a list of their own, so FindLoaded does not see them;
  // GetModule finds them by name.
  kernel_modules_.push_back(new KernelModule("xboxkrnl.exe"));
  kernel_modules_.push_back(new KernelModule("xam.xex"));
  // Published last, so that a thread polling shared() does not get a kernel whose module list is
  // still being filled.
  shared_kernel_state.store(this);
}

KernelState::~KernelState() {
  KernelState* expected = this;
  // Clears the shared pointer only while it still names this object; a KernelState created later
  // keeps its place.
  shared_kernel_state.compare_exchange_strong(expected, nullptr);
  // This gives up the list's own reference; a module that a caller still retains lives on until
  // that caller releases it.
  for (LoadedModule& loaded : loaded_) loaded.module->Release();
  for (KernelModule* module : kernel_modules_) module->Release();
}

KernelState* KernelState::shared() { return shared_kernel_state.load(); }

KernelState* kernel_state() { return shared_kernel_state.load(); }

void KernelState::RegisterRecompiledModule(std::string_view guest_name, std::string_view guest_name_again,
                                           std::string_view library) {
  {
    std::lock_guard lock(mutex_);
    recompiled_.push_back(RecompiledModule{std::string(guest_name), std::string(library)});
  }
  LogInfo(fmt::format("Registered recompiled module {} ({}) -> {}.dll", guest_name, guest_name_again, library));
}

std::vector<RecompiledModule> KernelState::recompiled_modules() const {
  std::lock_guard lock(mutex_);
  return recompiled_;
}

XModule* KernelState::GetModule(std::string_view name, bool user_only) {
  std::lock_guard lock(mutex_);
  // Loaded user modules come first, so one that has the same name as a kernel module hides it.
  for (const LoadedModule& loaded : loaded_) {
    if (util::EqualsIgnoringCase(loaded.module->name(), name)) {
      loaded.module->Retain();
      return loaded.module;
    }
  }
  if (user_only) return nullptr;
  for (KernelModule* module : kernel_modules_) {
    if (util::EqualsIgnoringCase(module->name(), name)) {
      module->Retain();
      return module;
    }
  }
  return nullptr;
}

// Takes mutex_ itself, which is why LoadModule ends its own locked block before calling it.
// Returns 0, with nothing added to the list, when the system heap has no room for the record.
uint32_t KernelState::AddUserModule(std::string_view path, const PPCImageInfo& image) {
  const uint32_t record = memory_->SystemHeapAlloc(kModuleRecordBytes, 16);
  if (record == 0) return 0;
  // The heap returns zeroed memory, so the count is the one field that needs a value. It starts at
  // 1 for the load in progress.
  StoreLoadCount(memory_->TranslateVirtual(record + kLoadCountOffset), 1);
  std::lock_guard lock(mutex_);
  loaded_.push_back(LoadedModule{new XModule(XModule::Type::kUser, std::string(FileName(path)), record), image});
  return record;
}

// The caller must hold mutex_. The result points into the vector and goes stale as soon as loaded_
// grows or loses an entry.
KernelState::LoadedModule* KernelState::FindLoaded(uint32_t handle) {
  for (LoadedModule& loaded : loaded_) {
    if (loaded.module->hmodule() == handle) return &loaded;
  }
  return nullptr;
}

uint32_t KernelState::LoadEntryModule(std::string_view path, const PPCImageInfo& image) {
  dispatcher_->RegisterModule(FileName(path), image);
  return AddUserModule(path, image);
}

uint32_t KernelState::LoadModule(std::string_view path) {
  const std::string_view name = FileName(path);
  std::string library;
  {
    std::lock_guard lock(mutex_);
    for (LoadedModule& loaded : loaded_) {
      // A module that is already loaded gains one count and keeps its handle; its library is not
      // opened again. Each such load needs an UnloadModule of its own.
      if (!util::EqualsIgnoringCase(loaded.module->name(), name)) continue;
      uint8_t* count = memory_->TranslateVirtual(loaded.module->hmodule() + kLoadCountOffset);
      StoreLoadCount(count, static_cast<uint16_t>(LoadCount(count) + 1));
      return loaded.module->hmodule();
    }
    // The loop runs to the end, so when a guest name was registered twice the later registration
    // decides the library.
    for (const RecompiledModule& module : recompiled_) {
      if (util::EqualsIgnoringCase(module.guest_name, name)) library = module.library;
    }
  }
  if (library.empty()) {
    LogError(fmt::format("No recompiled module is registered for {}", path));
    return 0;
  }
  // Outside the lock: the library's start-up code may call back into the kernel.
  HMODULE handle = LoadLibraryW(util::Utf8ToWide(library + ".dll").c_str());
  const auto register_module = Export<RegisterExport>(handle, "ReXModule_Register");
  const auto image_info = Export<ImageInfoExport>(handle, "ReXModule_GetImageInfo");
  if (register_module == nullptr || image_info == nullptr) {
    LogError(fmt::format("Cannot load {} from {}.dll", path, library));
    return 0;
  }
  register_module(this);
  const PPCImageInfo image = *image_info();
  // The export called above may have registered the name already, and UnloadModule takes nothing
  // back from the dispatcher, so a module loaded again can also find its name there.
  if (!dispatcher_->IsRegistered(name)) dispatcher_->RegisterModule(name, image);
  const uint32_t record = AddUserModule(path, image);
  LogInfo(fmt::format("Loaded {} from {}.dll at {:08X}", name, library, image.image_base));
  return record;
}

bool KernelState::UnloadModule(uint32_t handle) {
  // Carries the module out of the locked block, so that logging and the final Release happen
  // without mutex_ held.
  XModule* unloaded = nullptr;
  {
    std::lock_guard lock(mutex_);
    LoadedModule* loaded = FindLoaded(handle);
    if (loaded == nullptr) return false;
    uint8_t* count = memory_->TranslateVirtual(handle + kLoadCountOffset);
    // After two loads the count is 2: the first unload leaves 1 and the module stays, the second
    // reaches 0 and removes it. Both return true.
    const uint16_t remaining = static_cast<uint16_t>(LoadCount(count) - 1);
    StoreLoadCount(count, remaining);
    if (remaining == 0) {
      unloaded = loaded->module;
      // The pointer difference is the entry's index. The erase makes loaded stale, so the module
      // pointer is copied out first.
      loaded_.erase(loaded_.begin() + (loaded - loaded_.data()));
    }
  }
  if (unloaded != nullptr) {
    LogInfo(fmt::format("Unloaded {}", unloaded->name()));
    unloaded->Release();
  }
  return true;
}

uint32_t KernelState::GetProcAddressByOrdinal(uint32_t handle, uint32_t ordinal) {
  std::lock_guard lock(mutex_);
  LoadedModule* loaded = FindLoaded(handle);
  // Ordinal 1 gives the start of the module's code, which LaunchModule uses as the entry address.
  // Other ordinals and unknown handles give 0.
  return loaded != nullptr && ordinal == 1 ? loaded->image.code_base : 0;
}

}  // namespace rex::system
