// Client visual trace: how the game builds a soldier's look on the client side. Apart
// from the traced component of this thread and three line budgets nothing changes.

#include <string>
#include <string_view>

#include "soldier_observer/hooks.h"

namespace {

constexpr std::string_view kCharacterAssetPrefix = "qz7_assets/characters/primary/";
constexpr uint32_t kPacketBytes = 664;
constexpr uint32_t kComponentBytes = 3380;
constexpr uint32_t kPacketSlots = 16;

// The component whose visual packet a traced call handles on this thread, 0 otherwise,
// in a thread-block slot.
const qz7::ThreadWord traced_visual_component;

GuestAddress TracedVisualComponent() {
  return static_cast<GuestAddress>(reinterpret_cast<uintptr_t>(traced_visual_component.Get()));
}
void SetTracedVisualComponent(GuestAddress component) {
  traced_visual_component.Set(reinterpret_cast<void*>(uintptr_t{component}));
}

qz7::LogBudget PacketTickets(256);
qz7::LogBudget ClearTickets(256);
qz7::LogBudget ApplyTickets(256);

// Read once at load: without it every hook here only calls the game, and no component is
// ever traced.
const bool soldier_trace_on = qz7::EnvPresent(L"QZ7_SOLDIER_TRACE");

void LogClientVisualState(uint8_t* base, std::string_view label, GuestAddress component, uint32_t caller) {
  if (!soldier_hooks::WarnEnabled() || !IsGuestRangeReadable(base, component, kComponentBytes)) return;
  const uint32_t soldier = ReadGuestWordOrZero(base, GuestWordAt(base, component + 8));
  const uint32_t begin = GuestWordAt(base, component + 352);
  const uint32_t end = GuestWordAt(base, component + 356);
  std::string meshes;
  if (end >= begin && begin >= soldier_hooks::kLowestGuestAddress && end - begin <= 64 && (end - begin) % 4 == 0 &&
      IsGuestRangeReadable(base, begin, end - begin)) {
    for (uint32_t at = begin; at < end; at += 4) {
      const uint32_t mesh = GuestWordAt(base, at);
      meshes += fmt::format(" [{:08X} resource={:08X}]", mesh, ReadGuestWordOrZero(base, mesh));
    }
  }
  QZ7_LOG_WARN(
      "QZ7_CLIENT_VISUAL_STATE {} component={:08X} soldier={:08X} caller={:08X} begin={:08X} end={:08X} "
      "limits={}/{} outfit_enabled={} outfit_mesh={} outfit={:08X} meshes:{}",
      label, component, soldier, caller, begin, end, GuestWordAt(base, component + 88),
      GuestWordAt(base, component + 92), GuestByteAt(base, component + 3369),
      GuestByteAt(base, component + 3370), GuestWordAt(base, component + 3372), meshes);
}

uint32_t PacketAsset(uint8_t* base, GuestAddress packet, uint32_t slot) {
  return GuestWordAt(base, packet + 128 + 4 * slot);
}

// A packet whose readable assets include a character mesh.
bool PacketQualifies(uint8_t* base, GuestAddress packet) {
  if (!IsGuestRangeReadable(base, packet, kPacketBytes)) return false;
  for (uint32_t slot = 0; slot < kPacketSlots && PacketAsset(base, packet, slot) != 0; ++slot) {
    const std::string name = ReadObjectName(base, PacketAsset(base, packet, slot));
    if (name.size() >= 30 && name.substr(0, kCharacterAssetPrefix.size()) == kCharacterAssetPrefix) return true;
  }
  return false;
}

void LogPacket(uint8_t* base, GuestAddress component, GuestAddress packet, uint32_t caller) {
  LogClientVisualState(base, "packet-before", component, caller);
  QZ7_LOG_WARN("QZ7_CLIENT_VISUAL_PACKET component={:08X} packet={:08X} flags={:08X}", component, packet,
               GuestWordAt(base, packet + 660));
  for (uint32_t slot = 0; slot < kPacketSlots && PacketAsset(base, packet, slot) != 0; ++slot) {
    const uint32_t asset = PacketAsset(base, packet, slot);
    QZ7_LOG_WARN("QZ7_CLIENT_VISUAL_ITEM component={:08X} slot={} asset={:08X} name={} variation={:08X} flags={:02X}",
                 component, slot, asset, ReadObjectName(base, asset), GuestWordAt(base, packet + 192 + 4 * slot),
                 GuestByteAt(base, packet + 256 + slot));
  }
}

// Clears and applies are traced inside a traced packet or while scavenge data is active.
bool OutfitTraced(qz7::LogBudget& tickets) {
  return (TracedVisualComponent() != 0 || ScavengeCustomizeActive.load()) && tickets.Take();
}

[[gnu::noinline]] void TracePacket(PPCContext& ctx, uint8_t* base) {
  const GuestAddress component = ctx.r3.u32;
  const GuestAddress packet = ctx.r4.u32;
  const uint32_t caller = static_cast<uint32_t>(ctx.lr);
  bool traced = false;
  qz7::GuardHookWork("sub_830064E8", [&] { traced = PacketQualifies(base, packet) && PacketTickets.Take(); });
  if (!traced) return __imp__sub_830064E8(ctx, base);
  const GuestAddress saved = TracedVisualComponent();
  SetTracedVisualComponent(component);
  qz7::GuardHookWork("sub_830064E8", [&] { LogPacket(base, component, packet, caller); });
  __imp__sub_830064E8(ctx, base);
  qz7::GuardHookWork("sub_830064E8", [&] { LogClientVisualState(base, "packet-after", component, caller); });
  SetTracedVisualComponent(saved);
}

}  // namespace

// The client visual packet handler.
QZ7_HOOK(830064E8);
void sub_830064E8(PPCContext& ctx, uint8_t* base) {
  if (!soldier_trace_on) return __imp__sub_830064E8(ctx, base);
  TracePacket(ctx, base);
}

namespace {

// The traced paths, out of line, so that the hooks with the trace off are a test and a
// jump; each ends in the game's call.
[[gnu::noinline]] void TraceBindThenRun(PPCContext& ctx, uint8_t* base, GuestAddress component) {
  qz7::GuardHookWork("sub_830A0CC0", [&] {
    QZ7_LOG_WARN("QZ7_CLIENT_VISUAL_BIND component={:08X} mesh={:08X} asset={:08X} name={} caller={:08X}", component,
                 ctx.r3.u32, ctx.r4.u32, ReadObjectName(base, ctx.r4.u32), static_cast<uint32_t>(ctx.lr));
  });
  __imp__sub_830A0CC0(ctx, base);
}

[[gnu::noinline]] void TraceOutfitClear(PPCContext& ctx, uint8_t* base) {
  const GuestAddress component = ctx.r3.u32;
  const uint32_t caller = static_cast<uint32_t>(ctx.lr);
  bool traced = false;
  qz7::GuardHookWork("sub_83004BD0", [&] {
    traced = OutfitTraced(ClearTickets);
    if (traced) LogClientVisualState(base, "outfit-clear-before", component, caller);
  });
  __imp__sub_83004BD0(ctx, base);
  if (traced) {
    qz7::GuardHookWork("sub_83004BD0", [&] { LogClientVisualState(base, "outfit-clear-after", component, caller); });
  }
}

[[gnu::noinline]] void TraceOutfitApply(PPCContext& ctx, uint8_t* base) {
  const GuestAddress component = ctx.r3.u32;
  const GuestAddress info = ctx.r4.u32;
  const uint32_t caller = static_cast<uint32_t>(ctx.lr);
  bool traced = false;
  qz7::GuardHookWork("sub_83006B38", [&] {
    traced = OutfitTraced(ApplyTickets);
    if (!traced) return;
    QZ7_LOG_WARN("QZ7_CLIENT_OUTFIT_APPLY component={:08X} info={:08X} name={} caller={:08X}", component, info,
                 ReadObjectName(base, info), caller);
    LogClientVisualState(base, "outfit-apply-before", component, caller);
  });
  __imp__sub_83006B38(ctx, base);
  if (traced) {
    qz7::GuardHookWork("sub_83006B38", [&] { LogClientVisualState(base, "outfit-apply-after", component, caller); });
  }
}

}  // namespace

// The client visual bind of a mesh.
QZ7_HOOK(830A0CC0);
void sub_830A0CC0(PPCContext& ctx, uint8_t* base) {
  if (soldier_trace_on) {
    if (const GuestAddress component = TracedVisualComponent(); component != 0) {
      return TraceBindThenRun(ctx, base, component);
    }
  }
  __imp__sub_830A0CC0(ctx, base);
}

// The client outfit clear.
QZ7_HOOK(83004BD0);
void sub_83004BD0(PPCContext& ctx, uint8_t* base) {
  if (!soldier_trace_on) return __imp__sub_83004BD0(ctx, base);
  TraceOutfitClear(ctx, base);
}

// The client outfit apply.
QZ7_HOOK(83006B38);
void sub_83006B38(PPCContext& ctx, uint8_t* base) {
  if (!soldier_trace_on) return __imp__sub_83006B38(ctx, base);
  TraceOutfitApply(ctx, base);
}
