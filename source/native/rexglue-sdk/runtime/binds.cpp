/*
 * Keeps the process's key binds and runs their callbacks. Registering settles a bind's key from
 * its flag or default and stores it; a key press then compares only the stored codes. A mutex
 * guards the list, but callbacks run outside it.
 */
#include <mutex>
#include <string>
#include <vector>

#include "rex/cvar.h"
#include "rex/ui.h"

namespace rex::ui {
namespace {

struct Bind {
  std::string name;
  int virtual_key;
  std::function<void()> callback;
};

struct Binds {
  std::mutex mutex;
  std::vector<Bind> binds;
};

Binds& State() {
  static Binds binds;
  return binds;
}

// 0 for a name that is no key.
int VirtualKeyOf(std::string_view key) {
  if (key == "Backtick") return VK_OEM_3;
  if (key == "Escape") return VK_ESCAPE;
  // The virtual-key codes of A to Z and 0 to 9 equal their ASCII codes; lower-case letters are
  // refused.
  if (key.size() == 1 && ((key[0] >= 'A' && key[0] <= 'Z') || (key[0] >= '0' && key[0] <= '9'))) return key[0];
  if (key.size() >= 2 && key.size() <= 3 && key[0] == 'F') {
    int number = 0;
    for (char c : key.substr(1)) {
      if (c < '0' || c > '9') return 0;
      number = number * 10 + (c - '0');
    }
    // "F12" gives number 12 and so VK_F1 + 11; "F0" and "F25" fall through to 0.
    if (number >= 1 && number <= 24) return VK_F1 + number - 1;
  }
  return 0;
}

}  // namespace

void RegisterBind(std::string_view name, std::string_view default_key, std::string_view description,
                  std::function<void()> callback) {
  const std::string flag = cvar::GetFlagByName(name);
  // Read once, here: a later change of the flag moves the key only when the bind is registered
  // again. A flag that names no key gives 0, not the default.
  const int key = VirtualKeyOf(flag.empty() ? default_key : std::string_view(flag));
  Binds& state = State();
  std::lock_guard lock(state.mutex);
  std::erase_if(state.binds, [&](const Bind& bind) { return bind.name == name; });
  state.binds.push_back(Bind{std::string(name), key, std::move(callback)});
}

void UnregisterBind(std::string_view name) {
  Binds& state = State();
  std::lock_guard lock(state.mutex);
  std::erase_if(state.binds, [&](const Bind& bind) { return bind.name == name; });
}

bool TriggerBinds(int virtual_key) {
  // Copied under the lock and called after it, because a callback that registers or unregisters a
  // bind would otherwise lock the same mutex twice.
  std::vector<std::function<void()>> callbacks;
  {
    Binds& state = State();
    std::lock_guard lock(state.mutex);
    for (const Bind& bind : state.binds) {
      if (bind.virtual_key != 0 && bind.virtual_key == virtual_key) callbacks.push_back(bind.callback);
    }
  }
  for (auto& callback : callbacks) callback();
  return !callbacks.empty();
}

}  // namespace rex::ui
