// The resolve of a texture by the target's name, with the bundles of its compartment.

#include <algorithm>
#include <cctype>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "toolkit/hook_toolkit.h"
#include "qz7_main_translated.h"
#include "stability_guard/stability_guard.h"
#include "texture_lifetime_trace/texture_lifetime_trace.h"
#include "texture_lifetime_trace/owner.h"

namespace {

// Holds one 4-byte guest pointer per bundle index, so index 3 is read at 0x840EB63C.
constexpr uint32_t kBundleTable = 0x840EB630;
// Any index of 205 or more ends the parent walk before the table is read.
constexpr uint32_t kBundles = 205;
// Must stay lower case, since IsResolvedName lowers only the other side.
constexpr char kResolvedName[] = "graffiti_generic_30_d";

// Spent once per matching resolve; the context lines that follow a resolve are not counted.
qz7::LogBudget resolve_lines(32);

std::string ReadableText(uint8_t* base, uint32_t address, uint32_t max_bytes) {
  return ReadProtectedString(base, address, max_bytes).value_or("unreadable");
}

// The last path part equals the resolved name, in any case.
bool IsResolvedName(std::string_view name) {
  const size_t cut = name.find_last_of("/\\");
  const std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
  // The - 1 drops the terminating 0. Lengths must agree too: "a/Graffiti_Generic_30_D" matches,
  // the same name with ".dds" does not.
  return std::equal(last.begin(), last.end(), std::begin(kResolvedName), std::end(kResolvedName) - 1,
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// The name at r5: all 192 bytes committed and a 0 within them.
std::optional<std::string> ResolveName(uint8_t* base, uint32_t address) {
  if (!IsGuestRangeReadableNow(base, address, 192)) return std::nullopt;
  return ReadProtectedString(base, address, 192);
}

// Walks from the compartment's bundle up through the parent index at +76, logging each one until a
// read fails or the chain ends.
void LogResolveContext(uint8_t* base, uint32_t compartment) {
  uint32_t index = compartment;
  // The cap of 8 steps ends a chain whose parents form a loop.
  for (uint32_t step = 0; step < 8 && index < kBundles; ++step) {
    const std::optional<uint32_t> bundle = ReadGuestWord(base, kBundleTable + 4 * index);
    const std::optional<uint32_t> parent = bundle ? ReadGuestWord(base, uint64_t{*bundle} + 76) : std::nullopt;
    if (!parent) return;
    QZ7_LOG_INFO("QZ7_TEXTURE_RESOLVE_CONTEXT index={} id={} bundle={:08X} parent={} label={} words:{}", step, index,
                 *bundle, *parent, ReadableText(base, *bundle + 128, 96), DumpReadableWords(base, *bundle + 48, 8));
    // A bundle that is its own parent is the root, already logged above.
    if (*parent == index) return;
    index = *parent;
  }
}

[[gnu::noinline]] void TraceResolve(PPCContext& ctx, uint8_t* base) {
  // Read before the game's call, which replaces r3 with its result.
  const uint32_t compartment = ctx.r3.u32;
  const auto caller = static_cast<uint32_t>(ctx.lr);
  std::optional<std::string> name;
  qz7::GuardHookWork("sub_82DC4508", [&] {
    // The name is copied now because the call may change r5 or the text behind it.
    name = ResolveName(base, ctx.r5.u32);
    if (name && !IsResolvedName(*name)) name.reset();
  });
  // Stands outside both guarded blocks, so the game's function runs once whether or not the name
  // matches.
  __imp__sub_82DC4508(ctx, base);
  if (!name) return;
  qz7::GuardHookWork("sub_82DC4508", [&] {
    if (!resolve_lines.Take()) return;
    const uint32_t slot = ctx.r3.u32;
    QZ7_LOG_INFO("QZ7_TEXTURE_RESOLVE name={} compartment={} caller={:08X} slot={:08X} object={:08X} slot_words:{}",
                 *name, compartment, caller, slot, ReadGuestWordOrZero(base, slot), DumpReadableWords(base, slot, 8));
    LogResolveContext(base, compartment);
  });
}

}  // namespace

// Resolve a texture by name (r5).
QZ7_HOOK(82DC4508);
void sub_82DC4508(PPCContext& ctx, uint8_t* base) {
  if (texture_owner_trace) return TraceResolve(ctx, base);
  __imp__sub_82DC4508(ctx, base);
}
