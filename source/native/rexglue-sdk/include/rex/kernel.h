#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "rex/export.h"
#include "rex/ppc_context.h"

namespace rex::memory {
class Memory;
}

namespace rex::runtime {

struct GuestRange {
  uint32_t begin;
  uint32_t end;
};

// Guest address -> host function over the function tables of the registered modules.
// Modules answer in registration order: the first whose table holds an address wins.
// Tables are sorted by guest address.
class REX_API FunctionDispatcher {
 public:
  void RegisterModule(std::string_view name, const PPCImageInfo& image);
  // The module's guest image range, or nothing when no module of that name is registered.
  std::optional<GuestRange> UnregisterModule(std::string_view name);
  GuestFunction Find(GuestAddress address) const;
  bool IsRegistered(std::string_view name) const;

 private:
  struct Module {
    std::string name;
    PPCImageInfo image;
    size_t count;
  };
  mutable std::shared_mutex mutex_;
  std::vector<Module> modules_;
};

// The guest state of the calling thread, bound while the object lives.
class REX_API ThreadState {
 public:
  ThreadState(uint32_t thread_id, PPCContext* context, uint8_t* membase);
  ~ThreadState();
  ThreadState(const ThreadState&) = delete;
  ThreadState& operator=(const ThreadState&) = delete;

  // Null on a thread without guest state.
  static ThreadState* Get();
  uint32_t thread_id() const { return thread_id_; }
  PPCContext* context() const { return context_; }
  uint8_t* membase() const { return membase_; }

 private:
  uint32_t thread_id_;
  PPCContext* context_;
  uint8_t* membase_;
  ThreadState* previous_;
};

// The host function that translated code calls for an indirect call, or null.
REX_API GuestFunction ResolveIndirectFunction(GuestAddress address);

}  // namespace rex::runtime

namespace rex::system {

class KernelState;

// A kernel object with a reference count; the creator holds the first reference.
class REX_API XObject {
 public:
  XObject() = default;
  XObject(const XObject&) = delete;
  XObject& operator=(const XObject&) = delete;
  void Retain() { references_.fetch_add(1, std::memory_order_relaxed); }
  void Release();

 protected:
  virtual ~XObject() = default;

 private:
  std::atomic<uint32_t> references_{1};
};

class REX_API XModule : public XObject {
 public:
  enum class Type { kKernel, kUser };

  XModule(Type type, std::string name, uint32_t guest_handle);
  Type type() const { return type_; }
  const std::string& name() const { return name_; }
  // Guest address of the module's record; 0 for kernel modules.
  uint32_t hmodule() const { return guest_handle_; }

  // The loaded module whose record lies at `host_handle` (host address), retained.
  static XModule* GetFromHModule(KernelState* kernel_state, const void* host_handle);

 private:
  Type type_;
  std::string name_;
  uint32_t guest_handle_;
};

// A system library of the kernel with its cache of import thunks.
class REX_API KernelModule : public XModule {
 public:
  explicit KernelModule(std::string name);
  void InvalidateThunkCacheInRange(uint32_t begin, uint32_t end);
  std::vector<runtime::GuestRange> invalidated_ranges() const;

 private:
  mutable std::mutex mutex_;
  std::vector<runtime::GuestRange> invalidated_;
};

// A guest thread; the calling thread is that guest thread while the object lives.
class REX_API XThread : public XObject {
 public:
  XThread(uint32_t thread_id, bool guest_thread, bool main_thread);
  ~XThread() override;

  static XThread* GetCurrentThread();
  uint32_t thread_id() const { return thread_id_; }
  bool is_guest_thread() const { return guest_thread_; }
  bool is_main_thread() const { return main_thread_; }

 private:
  uint32_t thread_id_;
  bool guest_thread_;
  bool main_thread_;
  XThread* previous_;
};

struct RecompiledModule {
  std::string guest_name;
  std::string library;
};

class REX_API KernelState {
 public:
  KernelState(memory::Memory* memory, runtime::FunctionDispatcher* dispatcher);
  ~KernelState();
  KernelState(const KernelState&) = delete;
  KernelState& operator=(const KernelState&) = delete;

  static KernelState* shared();
  memory::Memory* memory() const { return memory_; }
  runtime::FunctionDispatcher* function_dispatcher() const { return dispatcher_; }

  // Makes `library`.dll the translation of the guest executable; loaded when the guest
  // first loads that executable.
  void RegisterRecompiledModule(std::string_view guest_name, std::string_view guest_name_again,
                                std::string_view library);
  std::vector<RecompiledModule> recompiled_modules() const;

  // A loaded module by name (case-insensitive), retained; kernel modules only when
  // `user_only` is false.
  XModule* GetModule(std::string_view name, bool user_only);

  // The image translated into the host program itself.
  uint32_t LoadEntryModule(std::string_view path, const PPCImageInfo& image);
  // The guest's image loader: the module's guest handle, or 0. The first load of a
  // registered executable loads its library; each load raises the load count.
  uint32_t LoadModule(std::string_view path);
  // Lowers the load count; at 0 the module is no longer loaded (its functions stay
  // with the dispatcher). False for an unknown handle.
  bool UnloadModule(uint32_t handle);
  // Ordinal 1 is the module's entry point (the start of its code); others: 0.
  uint32_t GetProcAddressByOrdinal(uint32_t handle, uint32_t ordinal);

 private:
  friend class XModule;
  struct LoadedModule {
    XModule* module;
    PPCImageInfo image;
  };
  uint32_t AddUserModule(std::string_view path, const PPCImageInfo& image);
  LoadedModule* FindLoaded(uint32_t handle);

  memory::Memory* memory_;
  runtime::FunctionDispatcher* dispatcher_;
  mutable std::mutex mutex_;
  std::vector<RecompiledModule> recompiled_;
  std::vector<KernelModule*> kernel_modules_;
  std::vector<LoadedModule> loaded_;
};

// The shared kernel state, or null before the runtime exists.
REX_API KernelState* kernel_state();

}  // namespace rex::system
