#pragma once

#include <filesystem>
#include <memory>
#include <string_view>
#include <thread>

#include "rex/export.h"
#include "rex/kernel.h"
#include "rex/memory.h"

namespace rex::input {
class InputSystem;
}

namespace rex {

struct DataRoots {
  std::filesystem::path game;
  std::filesystem::path update;
  std::filesystem::path user;
  std::filesystem::path cache;
  std::filesystem::path content;
};

// The console: guest memory, kernel state and dispatcher. One at a time; its kernel
// state is the shared one while it lives.
class REX_API Runtime {
 public:
  // Null when guest memory cannot be reserved.
  static std::unique_ptr<Runtime> Create(DataRoots roots, input::InputSystem* input_system);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  memory::Memory* memory() const { return memory_.get(); }
  system::KernelState* kernel_state() const { return kernel_state_.get(); }
  runtime::FunctionDispatcher* function_dispatcher() const { return dispatcher_.get(); }
  input::InputSystem* input_system() const { return input_system_; }
  const DataRoots& data_roots() const { return roots_; }

  // Loads the entry executable translated into the host: registers its functions and
  // runs its module-registration callback. False when the image has no functions.
  bool LoadEntryImage(std::string_view path, const PPCImageInfo& image);
  // Runs the entry image's entry point on the title's main guest thread.
  bool LaunchModule();
  // Waits for the main guest thread to end.
  void WaitForTitle();
  // Leaves the title's guest thread to the end of the process (the window's close).
  void TerminateTitle();

 private:
  Runtime(DataRoots roots, input::InputSystem* input_system, std::unique_ptr<memory::Memory> memory);

  DataRoots roots_;
  input::InputSystem* input_system_;
  std::unique_ptr<memory::Memory> memory_;
  std::unique_ptr<runtime::FunctionDispatcher> dispatcher_;
  std::unique_ptr<system::KernelState> kernel_state_;
  uint32_t entry_handle_ = 0;
  std::thread title_thread_;
};

}  // namespace rex
