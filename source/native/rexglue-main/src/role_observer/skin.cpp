// Level load trace and the AI partner's skin: soldier components, the skin of the
// customisation asset applied through the game's own texture functions.

#include <string>

#include "toolkit/hook_toolkit.h"
#include "qz7_main_translated.h"
#include "role_observer/role_observer.h"
#include "role_observer/gear.h"

namespace {

// The table's address lies at the soldier's +0x1C. In the table the entry count is the byte at +5
// and 32-byte entries start at +0x10, so entry 2 begins at table + 0x10 + 0x40 = table + 0x50.
constexpr uint32_t kComponentTable = 0x1C;
constexpr uint32_t kReadyFlags = 9;
constexpr uint8_t kReadyBit = 0x40;
constexpr uint32_t kFirstEntry = 0x10;
constexpr uint32_t kEntryBytes = 32;
constexpr uint32_t kMaxEntries = 64;
constexpr uint32_t kMeshField = 0x10;
constexpr uint32_t kMeshKind = 5;

constexpr uint32_t kCallStack = 512;
// The handle's cell sits higher than the stack handed to the game calls. Their frames grow down
// from the 512 mark and so do not run over it; keep this value well under kCallStack.
constexpr uint32_t kHandleBelowStack = 128;
constexpr uint32_t kSkinTextureKind = 0x84286994;
constexpr uint32_t kSkinSlot = 2;
constexpr uint8_t kLoadedMeshKind = 3;

constexpr uint32_t kCallerFrames = 10;
constexpr uint32_t kMaxFrameBytes = 0x100000;

std::atomic<uint32_t> skin_updates{0};
qz7::TimeGate not_ready_lines(5000);

bool RoleTrace() {
  static const bool trace = qz7::EnvPresent(L"QZ7_ROLE_TRACE");
  return trace;
}

// The kind byte of the component's mesh; 255 when there is none or it cannot be read.
uint8_t MeshKind(uint8_t* base, uint32_t mesh) {
  // 255 is larger than every real threshold, so a caller that tests "kind >= minimum" must rule
  // out 0xFF separately.
  return mesh != 0 ? ReadUsableGuestByte(base, mesh + kMeshKind).value_or(0xFF) : 0xFF;
}

// The return addresses saved in the guest stack's back chain from r1.
std::string CallerFrames(uint8_t* base, uint32_t stack) {
  std::string frames;
  for (uint32_t i = 0; i < kCallerFrames; ++i) {
    const std::optional<uint32_t> back = ReadUsableGuestWord(base, stack);
    // Each link must lead to a higher address, which also ends a looping chain, and by no more
    // than 1 MB. The return address is read 8 bytes under the caller's frame, so that range is
    // tested before the unchecked read. The first bad link ends the walk and the frames found so
    // far are kept.
    if (!back || *back <= stack || *back - stack > kMaxFrameBytes || !IsUsableGuestRange(base, *back - 8, 8)) break;
    frames += fmt::format(" {:08X}", GuestWordAt(base, *back - 8));
    stack = *back;
  }
  return frames;
}

std::string ObjectFields(uint8_t* base, uint32_t object) {
  std::string fields;
  for (uint32_t offset = 0; offset < 64; offset += 4) {
    fields += fmt::format(" +{:X}={:08X}", offset, ReadUsableGuestWordOrZero(base, object + offset));
  }
  return fields;
}

// The texture manager: the player manager's +0x10, then +0x38.
uint32_t TextureManager(uint8_t* base) {
  return ReadUsableGuestWordOrZero(
      base, ReadUsableGuestWordOrZero(base, ReadUsableGuestWordOrZero(base, kPlayerManagerGlobal) + 0x10) + 0x38);
}

}  // namespace

// The soldier address that last got its skin, 0 for none. The update hook skips a partner equal to
// it, so the skin goes on once for each new soldier address.
std::atomic<uint32_t> SkinnedPartner{0};

std::string PrintableName(uint8_t* base, uint32_t address) {
  std::string name;
  for (uint32_t i = 0; i < 64; ++i) {
    const std::optional<uint8_t> byte = ReadUsableGuestByte(base, address + i);
    // The terminating zero falls outside 32 to 126 as well, so one test ends both normal text and
    // garbage. The text is cut at 64 characters.
    if (!byte || *byte < 32 || *byte > 126) break;
    name.push_back(static_cast<char>(*byte));
  }
  return name;
}

std::vector<CurrentComponent> CurrentComponents(uint8_t* base, uint32_t soldier, uint32_t stamp_pair) {
  std::vector<CurrentComponent> current;
  const std::optional<uint16_t> low = ReadUsableGuestHalf(base, stamp_pair);
  const std::optional<uint16_t> high = ReadUsableGuestHalf(base, stamp_pair + 2);
  const std::optional<uint8_t> flags = ReadUsableGuestByte(base, soldier + kReadyFlags);
  if (!low || !high || *high == 0 || !flags || (*flags & kReadyBit) == 0) return current;
  const uint32_t table = ReadUsableGuestWordOrZero(base, soldier + kComponentTable);
  const uint8_t count = ReadUsableGuestByte(base, table + 5).value_or(0);
  if (table == 0 || count == 0 || count == 0xFF) return current;
  for (uint32_t i = 0; i < count && i < kMaxEntries; ++i) {
    const uint32_t entry = table + kFirstEntry + kEntryBytes * i;
    const std::optional<uint16_t> stamp = ReadUsableGuestHalf(base, entry + 0x0C);
    // Stamps are 16-bit counters that wrap, so the window is tested by distance from low. With low
    // 0xFFFE and high 0x0003 the width is 5: stamp 0x0001 is at distance 3 and stays, stamp 0x0010
    // is at distance 18 and is skipped. A plain comparison would fail across the wrap.
    if (!stamp || static_cast<uint16_t>(*stamp - *low) > static_cast<uint16_t>(*high - *low)) continue;
    // The component is 0 when its word cannot be read; callers must test for that. The index is
    // the place in the table, which can run ahead of the place in this list.
    current.push_back({i, ReadUsableGuestWordOrZero(base, entry + 4)});
  }
  return current;
}

// Returns the first component whose mesh kind reaches the minimum, or 0. With a listing the walk
// goes on to the end so that the log shows every current component; without one it stops at the
// match.
uint32_t FindSoldierComponent(uint8_t* base, uint32_t soldier, uint8_t minimum_kind, std::string* listing) {
  uint32_t found = 0;
  for (const CurrentComponent& entry : CurrentComponents(base, soldier, kSkinStampPair)) {
    const uint32_t mesh = entry.component != 0 ? ReadUsableGuestWordOrZero(base, entry.component + kMeshField) : 0;
    const uint8_t kind = MeshKind(base, mesh);
    if (listing != nullptr) {
      *listing += fmt::format(" [{}] component={:08X} mesh={:08X} slots={}", entry.index, entry.component, mesh, kind);
    }
    if (found == 0 && mesh != 0 && kind != 0xFF && kind >= minimum_kind) {
      found = entry.component;
      if (listing == nullptr) break;
    }
  }
  return found;
}

bool SetSoldierSkin(const GuestCalls& calls, uint8_t* base, uint32_t soldier, uint32_t skin_offset) {
  const uint32_t stack = calls.StackBelow(kCallStack);
  const uint32_t handle = calls.StackBelow(kHandleBelowStack);
  std::string meshes;
  const uint32_t component = FindSoldierComponent(base, soldier, kLoadedMeshKind, &meshes);
  const uint32_t mesh = component != 0 ? ReadUsableGuestWordOrZero(base, component + kMeshField) : 0;
  const uint32_t asset = calls.Call(__imp__sub_832EB590, base, stack, {});
  const uint32_t skin = ReadUsableGuestWordOrZero(base, asset + skin_offset);
  const uint32_t manager = TextureManager(base);
  const uint8_t state = MeshKind(base, mesh);
  // The mesh was read again after the search, so its kind is tested again, with 0xFF ruled out.
  // Nothing has been done to the handle yet, which is why this is the last place to leave early.
  if (component == 0 || state < kLoadedMeshKind || state == 0xFF || skin == 0 || manager == 0) {
    if (not_ready_lines.Pass()) {
      QZ7_LOG_WARN(
          "QZ7_SKIN not ready: soldier={:08X} flags={:08X} component={:08X} mesh={:08X} state={} asset={:08X} "
          "skin={:08X} manager={:08X} meshes:{}",
          soldier, ReadUsableGuestWordOrZero(base, soldier + 8), component, mesh, state, asset, skin, manager, meshes);
    }
    return false;
  }
  // The handle goes through a fixed sequence: prepared here, filled by the next call, read, and
  // passed to the closing call with 0. That closing call runs even when no texture came back, so
  // do not put a return in between.
  calls.Call(__imp__sub_83915F70, base, stack, {handle});
  calls.Call(__imp__sub_82DC5F78, base, stack, {handle, manager, skin, kSkinTextureKind, 0});
  const uint32_t texture = ReadUsableGuestWordOrZero(base, handle);
  if (texture != 0) calls.Call(__imp__sub_82F772C8, base, stack, {component, kSkinSlot, texture});
  calls.Call(__imp__sub_82DBF3A8, base, stack, {handle, 0});
  if (RoleTrace()) {
    QZ7_LOG_WARN("QZ7_SKIN soldier={:08X} component={:08X} skin={:08X}({}) texture={:08X} {}", soldier, component, skin,
                 PrintableName(base, ReadUsableGuestWordOrZero(base, skin + 8)), texture,
                 texture != 0 ? "set" : "failed");
  }
  return texture != 0;
}

// The level load (r3 the loading object).
QZ7_HOOK(830E4F38);
void sub_830E4F38(PPCContext& ctx, uint8_t* base) {
  static const bool trace = qz7::EnvPresent(L"QZ7_LEVEL_LOAD_TRACE");
  static qz7::LogBudget lines(32);
  if (trace) {
    // Logged before the game's function runs, while r1, r3 and lr still hold what the caller
    // passed.
    qz7::GuardHookWork(__func__, [&] {
      if (!lines.Take()) return;
      const uint32_t object = ctx.r3.u32;
      QZ7_LOG_WARN("QZ7_LEVEL_LOAD object={:08X} lr={:08X} bravo={} caller_frames:{} fields:{}", object,
                   static_cast<uint32_t>(ctx.lr), (BravoMode.load() & 1) != 0, CallerFrames(base, ctx.r1.u32),
                   ObjectFields(base, object));
    });
  }
  __imp__sub_830E4F38(ctx, base);
}

// The soldier skin update.
QZ7_HOOK(832F13C8);
void sub_832F13C8(PPCContext& ctx, uint8_t* base) {
  static const bool skin_alpha = qz7::EnvPresent(L"QZ7_SKIN_AI_ALPHA");
  // The game's own update goes first, so the skin set below is not overwritten by this same call.
  __imp__sub_832F13C8(ctx, base);
  qz7::GuardHookWork(__func__, [&] {
    if (RoleTrace()) {
      const uint32_t calls = skin_updates.fetch_add(1, std::memory_order_relaxed) + 1;
      if (calls == 1 || calls % 2000 == 0) QZ7_LOG_WARN("QZ7_SKIN update calls={}", calls);
    }
    uint32_t human = 0;
    uint32_t partner = 0;
    if (!skin_alpha || (BravoMode.load() & 1) == 0 || !FindHumanAndPartnerSoldiers(base, human, partner)) return;
    // This cheap test comes before the mutex, as it ends nearly all updates once the partner has
    // its skin.
    if (partner == SkinnedPartner.load(std::memory_order_relaxed)) return;
    // The skin's game calls under the gear mutex, apart from the gear window's skinning of
    // the same partner; a later update tries again when it is taken.
    std::unique_lock gear(PartnerGearMutex, std::try_to_lock);
    // The partner is stored only after success. A failed attempt leaves the old value, so the next
    // update tries again.
    if (gear.owns_lock() && SetSoldierSkin(GuestCalls(ctx, 0x832F13C8), base, partner, 0x54)) {
      SkinnedPartner.store(partner, std::memory_order_relaxed);
    }
  });
}
