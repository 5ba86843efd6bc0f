// The skin, mask, outfit and tattoo getters asked for the other role: the role word of
// the soldier object is flipped for the one game call and put back right after.

#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "role_observer/hooks.h"
#include "soldier_observer/soldier_observer.h"

namespace {

constexpr uint32_t kUnreadableRole = 0xFFFFFFFF;
constexpr char kSkin[] = "skin";

// Read once at load into plain globals, so a getter without switches tests a few bytes.
const bool skin_swap_switch = qz7::EnvPresent(L"QZ7_SKIN_SWAP");
const bool skin_bravo_switch = qz7::EnvPresent(L"QZ7_SKIN_BRAVO");

bool SkinSwapSwitch() { return skin_swap_switch; }
bool SkinBravoSwitch() { return skin_bravo_switch; }

// No switch asks the getter for work: it only calls the game.
bool GetterIdle(bool skin) {
  return !skin_swap_switch && !role_hooks::RoleTraceSwitch && !(skin && skin_bravo_switch && role_hooks::BravoModeOn());
}

void TraceRole(const char* label, uint32_t object, uint32_t role, uint32_t caller) {
  static qz7::BoundedKeySet<std::pair<const char*, uint32_t>, 1024> seen;
  if (!seen.InsertNew({label, object})) return;
  QZ7_LOG_WARN("QZ7_SKIN {} object={:08X} role={} swap={} lr={:08X}", label, object, role, SkinSwapSwitch(), caller);
}

// The objects whose role word a getter has flipped, with the role it read and the
// getters inside the flip. The flip and its undo are one critical section per object:
// the first getter flips the word, getters of the object meanwhile (on any thread) see
// it flipped and read the role it stands for, and the last one out puts it back. The lock
// is not held across the game's call.
class RoleFlips {
 public:
  // The object's role, as it stands outside any flip; 0xFFFFFFFF when unreadable.
  uint32_t Role(uint8_t* base, uint32_t object) {
    std::lock_guard lock(mutex_);
    const auto found = flips_.find(object);
    if (found != flips_.end()) return found->second.role;
    return ReadUsableGuestWord(base, object + 4).value_or(kUnreadableRole);
  }
  // Enters the flip of the object to `seen` (flipping the word when no getter is inside
  // it yet); false when the word cannot be written.
  bool Enter(uint8_t* base, uint32_t object, uint32_t role, uint32_t seen) {
    std::lock_guard lock(mutex_);
    const auto found = flips_.find(object);
    if (found != flips_.end()) {
      ++found->second.getters;
      return true;
    }
    if (!StoreGuestWord(base, object + 4, seen)) return false;
    flips_.emplace(object, Flip{role, 1});
    return true;
  }
  void Leave(uint8_t* base, uint32_t object) {
    std::lock_guard lock(mutex_);
    const auto found = flips_.find(object);
    if (found == flips_.end() || --found->second.getters != 0) return;
    StoreGuestWord(base, object + 4, found->second.role);
    flips_.erase(found);
  }

 private:
  struct Flip {
    uint32_t role;
    uint32_t getters;
  };
  std::mutex mutex_;
  std::unordered_map<uint32_t, Flip> flips_;
};
RoleFlips role_flips;

// One getter's part in the flip of an object: entered when made, left when it ends, also
// when the getter throws.
class FlipScope {
 public:
  FlipScope(uint8_t* base, uint32_t object, uint32_t role, uint32_t seen) : base_(base), object_(object) {
    qz7::GuardHookWork("CallWithFlippedRole", [&] { entered_ = role_flips.Enter(base, object, role, seen); });
  }
  ~FlipScope() {
    if (entered_) qz7::GuardHookWork("CallWithFlippedRole", [&] { role_flips.Leave(base_, object_); });
  }
  FlipScope(const FlipScope&) = delete;
  FlipScope& operator=(const FlipScope&) = delete;

 private:
  uint8_t* base_;
  uint32_t object_;
  bool entered_ = false;
};

// The getter sees `seen` where the role word can be written; it is the role again once
// the last getter of the object is done.
void CallWithRole(PPCContext& ctx, uint8_t* base, GuestFunction getter, uint32_t object, uint32_t role,
                  uint32_t seen) {
  const FlipScope flip(base, object, role, seen);
  getter(ctx, base);
}

}  // namespace

void CallWithFlippedRole(PPCContext& ctx, uint8_t* base, const char* label, GuestFunction getter) {
  const uint32_t caller = static_cast<uint32_t>(ctx.lr);
  const uint32_t object = ctx.r3.u32;
  const bool swap = SkinSwapSwitch();
  const bool bravo_skin = SkinBravoSwitch() && role_hooks::BravoModeOn() && std::strcmp(label, kSkin) == 0;
  const bool trace = IsRoleTraceEnabled() || swap;
  if (!trace && !bravo_skin) {
    getter(ctx, base);
    return;
  }
  uint32_t role = kUnreadableRole;
  qz7::GuardHookWork(__func__, [&] {
    role = role_flips.Role(base, object);
    if (trace) TraceRole(label, object, role, caller);
  });
  if (swap && role <= 1) {
    CallWithRole(ctx, base, getter, object, role, role ^ 1);
  } else if (bravo_skin && role == 0) {
    CallWithRole(ctx, base, getter, object, 0, 1);
  } else {
    getter(ctx, base);
  }
}

// The skin getter of a look slot.
QZ7_HOOK(832EC0D8);
void sub_832EC0D8(PPCContext& ctx, uint8_t* base) {
  if (GetterIdle(true)) return __imp__sub_832EC0D8(ctx, base);
  CallWithFlippedRole(ctx, base, kSkin, __imp__sub_832EC0D8);
}

// The mask getter of a look slot.
QZ7_HOOK(832F34A0);
void sub_832F34A0(PPCContext& ctx, uint8_t* base) {
  if (GetterIdle(false)) return __imp__sub_832F34A0(ctx, base);
  CallWithFlippedRole(ctx, base, "mask", __imp__sub_832F34A0);
}

// The outfit getter of a look slot.
QZ7_HOOK(832F43C0);
void sub_832F43C0(PPCContext& ctx, uint8_t* base) {
  if (GetterIdle(false)) return __imp__sub_832F43C0(ctx, base);
  CallWithFlippedRole(ctx, base, "outfit", __imp__sub_832F43C0);
}

// The tattoo getter of a look slot.
QZ7_HOOK(832F35C8);
void sub_832F35C8(PPCContext& ctx, uint8_t* base) {
  if (GetterIdle(false)) return __imp__sub_832F35C8(ctx, base);
  CallWithFlippedRole(ctx, base, "tattoo", __imp__sub_832F35C8);
}
