/*
 * Resolves two functions of the main module by name at run time, so the host has no link-time
 * dependency on it, and returns failure as null or false instead of raising an error.
 */
#include "overlay_exports.h"

#include <windows.h>

#include <atomic>
#include <cstring>

namespace {

template <typename Function>
Function FindMainModuleExport(const char* name) {
  HMODULE module = GetModuleHandleW(L"qz7_main_native.dll");
  if (module == nullptr) return nullptr;
  // Through void(*)(): a named cast between function pointer types.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

std::atomic<GetOverlayStateExport> get_overlay_state{nullptr};

}  // namespace

GetOverlayStateExport FindGetOverlayState() {
  GetOverlayStateExport found = get_overlay_state.load(std::memory_order_acquire);
  if (found == nullptr) {
    found = FindMainModuleExport<GetOverlayStateExport>("QZ7_GetOverlayState");
    // Two threads can both miss and both search, but they store the same address, so no lock is
    // needed.
    if (found != nullptr) get_overlay_state.store(found, std::memory_order_release);
  }
  return found;
}

bool ReadOverlayState(OverlayState& state) {
  const GetOverlayStateExport get = FindGetOverlayState();
  if (get == nullptr) return false;
  std::memset(&state, 0, sizeof(state));
  get(&state);
  // A name that fills all 24 bytes loses its last character here, which keeps C string reads
  // inside the array.
  state.bravo_key[sizeof(state.bravo_key) - 1] = '\0';
  state.gear_key[sizeof(state.gear_key) - 1] = '\0';
  return true;
}

ToggleFeatureExport FindToggleFeature() {
  static const ToggleFeatureExport toggle = FindMainModuleExport<ToggleFeatureExport>("QZ7_ToggleFeature");
  return toggle;
}
