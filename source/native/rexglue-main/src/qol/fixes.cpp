/*
 * Hooks two guest functions, each under its own settings switch. For a dialogue-branch draw it
 * probes the candidates first, narrows the random range to the playable ones and maps the drawn
 * number back to an array index. For conversation nodes it remembers the machine-gun callout track
 * when a node carrying it comes by, and later puts that track in place of the heads-up track. The
 * register context carries arguments and results between the hooks and the original functions,
 * which still do the drawing and playing.
 */
#include "qol/qol_fixes.h"

#include <rex/kernel.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include "toolkit/hook_toolkit.h"
#include "qz7_main_translated.h"

namespace {

QolSettings LoadQolSettings() {
  const std::optional<std::wstring> path = qz7::EnvValue(L"QZ7_QOL_SETTINGS", 32768);
  // Without the variable, or when the file cannot be opened, the text is empty and parsing yields
  // the defaults.
  const std::string text = path ? ReadQolText(std::filesystem::path(*path)) : std::string();
  std::vector<std::string> problems;
  const QolSettings settings = ParseQolSettings(text, &problems);
  QZ7_LOG_WARN("QZ7_QOL settings file={} loaded={} dialogzweig_fix={} mg_ansage_fix={} ausruestung_ladefix={}",
               path ? "set" : "none", !text.empty(), settings.dialogzweig_fix != 0, settings.mg_ansage_fix != 0,
               settings.ausruestung_ladefix != 0);
  for (const std::string& problem : problems) QZ7_LOG_WARN("QZ7_QOL settings problem: {}", problem);
  return settings;
}

}  // namespace

const QolSettings& Qz7Qol() {
  // Loaded by the first caller and once per process, also when threads race for it; later edits of
  // the file have no effect until a restart.
  static const QolSettings settings = LoadQolSettings();
  return settings;
}

// Dialogue-branch fix.

namespace {

constexpr uint32_t kDialogueBranchCall = 0x82E627F4;
constexpr uint32_t kConversationType = 0x84282420;
constexpr uint32_t kContainerType = 0x842822A8;
constexpr uint32_t kCodeBegin = 0x82CB0000;
constexpr uint32_t kCodeSize = 0x13AF260;
constexpr uint32_t kIndirectCallTable = 0x843A0000;
constexpr uint32_t kGuestCallStack = 0x300;
// The return address of the probes' guest calls: the dialogue-branch hook's own function.
constexpr uint32_t kProbeReturn = 0x82DA6198;
constexpr uint32_t kLowestCallerStack = 4096;
constexpr uint32_t kLoggedDraws = 256;

std::atomic<uint32_t> logged_branch_draws{0};

bool IsExecutable(const void* host) {
  constexpr DWORD kExecutable = PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  MEMORY_BASIC_INFORMATION info{};
  return VirtualQuery(host, &info, sizeof(info)) != 0 && info.State == MEM_COMMIT &&
         (info.Protect & kExecutable) != 0 && (info.Protect & (PAGE_NOACCESS | PAGE_GUARD)) == 0;
}

// The host function translated code would call for the guest address (in the code,
// 4-byte aligned): the entry of the lookup table behind the image, else the runtime's.
GuestFunction FindCallTarget(uint8_t* base, uint32_t address) {
  // Each 4-byte instruction address has an 8-byte host pointer in the table, hence the factor 2:
  // 0x82CB0010 maps to 0x843A0020.
  const uint32_t entry = kIndirectCallTable + 2 * (address - kCodeBegin);
  uintptr_t host = 0;
  if (IsGuestRangeReadable(base, entry, sizeof(host)) && !qz7::CopyGuestBytes(base, entry, &host, sizeof(host))) {
    host = 0;
  }
  // An unreadable or zero entry leaves the lookup to the runtime.
  if (host == 0) return rex::runtime::ResolveIndirectFunction(address);
  return IsExecutable(reinterpret_cast<const void*>(host)) ? reinterpret_cast<GuestFunction>(host) : nullptr;
}

// The type descriptor the candidate's slot-0 function returns, or nothing when the
// candidate cannot be inspected.
std::optional<uint32_t> CandidateType(const PPCContext& ctx, uint8_t* base, uint32_t candidate) {
  // The candidate's first word points to its function table, and the table's first word is the
  // function to call.
  const std::optional<uint32_t> table = ReadUsableGuestWord(base, candidate);
  if (!table) return std::nullopt;
  const uint32_t slot0 = ReadUsableGuestWordOrZero(base, *table);
  // Unsigned subtraction lets one comparison cover both ends: an address below the code, such as
  // 0x82000000, wraps to 0xFF350000 and is rejected.
  if (slot0 - kCodeBegin >= kCodeSize || slot0 % 4 != 0) return std::nullopt;
  const GuestFunction function = FindCallTarget(base, slot0);
  if (function == nullptr) return std::nullopt;
  return qz7::CallGuest(ctx, base, function, kGuestCallStack, kProbeReturn, [&](PPCContext& call) { call.r3.u64 = candidate; })
      .r3.u32;
}

// The game's conversation test; nothing when the guest stack cannot take the scratch word.
std::optional<bool> RunConversationProbe(const PPCContext& ctx, uint8_t* base, uint32_t owner, uint32_t candidate) {
  const uint32_t scratch = ctx.r1.u32 - 32;
  // r4 must be the address of a word that holds the node plus 12, the same form from which
  // ConversationNodeOf subtracts 12.
  if (!StoreGuestWord(base, scratch, candidate + 12)) return std::nullopt;
  // Calls the original directly and not through the hook below, so a probe does not swap tracks.
  const PPCContext done = qz7::CallGuest(ctx, base, __imp__sub_82E5C2F8, kGuestCallStack, kProbeReturn, [&](PPCContext& call) {
    call.r3.u64 = owner;
    call.r4.u64 = scratch;
    call.r5.u64 = ReadUsableGuestWordOrZero(base, candidate + 28);
    call.f1.f64 = 1e30;
  });
  return done.r3.u8 != 0;
}

// Only `playable` affects the draw; `kind` is text for the log line.
struct Classified {
  bool playable;
  const char* kind;
};

Classified ClassifyCandidate(const PPCContext& ctx, uint8_t* base, uint32_t owner, uint32_t candidate) {
  if (candidate == 0) return {false, "other"};
  const std::optional<uint32_t> type = CandidateType(ctx, base, candidate);
  if (type == kConversationType) return {qol::ProbeConversationPlayable(ctx, base, owner, candidate), "conversation"};
  // An empty type also compares unequal, so a candidate that cannot be inspected counts as
  // playable and stays in the draw.
  if (type != kContainerType) return {true, "other"};
  const std::optional<bool> accepted = RunConversationProbe(ctx, base, owner, candidate);
  if (!accepted) return {true, "container"};
  // The probe's answer selects which of the container's two lists counts. The word before a list
  // is its element count, so the container is playable when that list exists and is not empty.
  const uint32_t list = ReadUsableGuestWordOrZero(base, candidate + (*accepted ? 20 : 24));
  return {list != 0 && ReadUsableGuestWordOrZero(base, list - 4) != 0, "container"};
}

// Carries what was found before the draw to FinishBranchDraw, which runs after it.
struct BranchDraw {
  qol::PlayableFlags flags;
  uint32_t playable = 0;
  uint32_t node = 0;
  std::string details;
  // True only for some but not all: with none playable there is nothing to prefer, and with all
  // playable the original draw is already right.
  bool Adjusted() const { return playable > 0 && playable < flags.count; }
};

// The candidates of a dialogue-branch draw, or nothing when this call is not one.
std::optional<BranchDraw> ClassifyBranchDraw(const PPCContext& ctx, uint8_t* base) {
  const uint32_t upper = ctx.r5.u32;
  // The draw includes both ends, so 0 to `upper` means upper + 1 candidates, 2 to 16 here.
  if (ctx.r4.u32 != 0 || upper < 1 || upper > 15 || Qz7Qol().dialogzweig_fix == 0) return std::nullopt;
  const uint32_t owner = ctx.r25.u32;
  const uint32_t array = ctx.r30.u32;
  // r25, r30 and r31 are read as the calling code left them. The array's own count must match the
  // range of the draw, or the call is left alone.
  if (owner == 0 || array == 0 || ReadUsableGuestWordOrZero(base, array - 4) != upper + 1) return std::nullopt;
  // Also keeps the probe's scratch address, r1 - 32, from wrapping below zero.
  if (ctx.r1.u32 < kLowestCallerStack) return std::nullopt;
  BranchDraw draw;
  draw.node = ctx.r31.u32;
  draw.flags.count = upper + 1;
  for (uint32_t i = 0; i < draw.flags.count; ++i) {
    const uint32_t candidate = ReadUsableGuestWordOrZero(base, array + 4 * i);
    const Classified classified = ClassifyCandidate(ctx, base, owner, candidate);
    draw.flags.bits[i] = classified.playable;
    draw.playable += classified.playable ? 1 : 0;
    draw.details +=
        fmt::format(" {:08X}:{}:{}", candidate, classified.kind, classified.playable ? "playable" : "silent");
  }
  return draw;
}

void FinishBranchDraw(PPCContext& ctx, const BranchDraw& draw) {
  const uint32_t drawn = ctx.r3.u32;
  if (draw.Adjusted()) {
    const int index = qol::NthPlayableIndex(draw.flags, drawn);
    // r3 is the number the caller uses as index, so the position among the playable candidates
    // becomes one in the full array.
    if (index >= 0) ctx.r3.u64 = static_cast<uint32_t>(index);
  }
  // Draws with every candidate playable are not logged; those with none are, although they are not
  // adjusted.
  if (draw.playable >= draw.flags.count) return;
  if (logged_branch_draws.fetch_add(1, std::memory_order_relaxed) >= kLoggedDraws) return;
  QZ7_LOG_WARN("QZ7_QOL_DIALOG_BRANCH node={:08X} candidates={} playable={} draw={} chosen={} adjusted={}{}", draw.node,
               draw.flags.count, draw.playable, drawn, ctx.r3.u32, draw.Adjusted(), draw.details);
}

}  // namespace

// With flags 1, 0, 1, 1 three of four are playable, so the draw gives 0 to 2; n = 1 passes index
// 0, skips index 1 and returns 2. All or none playable gives -1, as does an n outside the narrowed
// range.
int qol::NthPlayableIndex(const PlayableFlags& flags, uint32_t n) {
  const uint32_t playable = static_cast<uint32_t>(flags.bits.count());
  if (playable == 0 || playable >= flags.count || n >= playable) return -1;
  for (uint32_t i = 0; i < flags.count; ++i) {
    if (flags.bits[i] && n-- == 0) return static_cast<int>(i);
  }
  return -1;
}

bool qol::ProbeConversationPlayable(const PPCContext& ctx, uint8_t* base, uint32_t owner, uint32_t candidate) {
  // When the probe could not run, the candidate counts as playable and is not excluded.
  return RunConversationProbe(ctx, base, owner, candidate).value_or(true);
}

namespace {

// Out of line, so the calls from other callers do not pay for its frame.
[[gnu::noinline]] void DrawDialogueBranch(PPCContext& ctx, uint8_t* base) {
  std::optional<BranchDraw> draw;
  qz7::GuardHookWork("sub_82DA6198", [&] { draw = ClassifyBranchDraw(ctx, base); });
  // r5 is the inclusive upper end, so three playable candidates need 2. It must change before the
  // original draws, and the result can be mapped back only afterwards.
  if (draw && draw->Adjusted()) ctx.r5.u64 = draw->playable - 1;
  __imp__sub_82DA6198(ctx, base);
  if (draw) qz7::GuardHookWork("sub_82DA6198", [&] { FinishBranchDraw(ctx, *draw); });
}

}  // namespace

// The random draw of a value from r4 to r5 (r3 on return).
QZ7_HOOK(82DA6198);
void sub_82DA6198(PPCContext& ctx, uint8_t* base) {
  // The draw function has other callers; the return address picks out the one call that chooses a
  // dialogue branch.
  if (static_cast<uint32_t>(ctx.lr) != kDialogueBranchCall) {
    __imp__sub_82DA6198(ctx, base);
    return;
  }
  DrawDialogueBranch(ctx, base);
}

// Machine-gun callout fix.

namespace {

constexpr uint32_t kConversationNodeType = 0x82A1CB64;
constexpr uint32_t kTrackType = 0x82A1CC78;
constexpr uint32_t kClipListType = 0x82A1CDC0;
constexpr uint32_t kClipType = 0x82A1CCC0;
constexpr uint32_t kCStringBytes = 160;
constexpr uint32_t kLoggedSwaps = 64;
constexpr std::string_view kHeadsUpTrack = "vo_os_08_02_01_alpha_heads_up";
constexpr std::string_view kMachineGunTrack = "vo_os_08_02_bravo_mounted_machine_gun";

// Held from reading the first track to the end of a swap, so two threads cannot mix their checks
// and stores.
std::mutex callout_mutex;
uint32_t remembered_machine_gun_track = 0;  // guarded by callout_mutex

// The first element of the game list at `list` (count 1 to 16) when its type word is
// `type`, else 0.
uint32_t FirstOfType(uint8_t* base, uint32_t list, uint32_t type) {
  if (list == 0) return 0;
  // Game lists keep their element count in the word before the first element.
  const uint32_t count = ReadUsableGuestWordOrZero(base, list - 4);
  if (count < 1 || count > 16) return 0;
  const uint32_t first = ReadUsableGuestWordOrZero(base, list);
  return first != 0 && ReadUsableGuestWordOrZero(base, first) == type ? first : 0;
}

bool IsMachineGunTrack(uint8_t* base, uint32_t track) {
  return qol::ContainsLower(qol::ConversationTrackName(base, track), kMachineGunTrack);
}

}  // namespace

// Reads up to 160 bytes through aligned words, fetching a new word only when the address crosses
// into it. A byte outside printable ASCII, or no terminator within the limit, gives an empty
// string. A word that cannot be read counts as 0 and so ends the text there.
std::string qol::ReadGuestCString(uint8_t* base, uint32_t address) {
  if (address == 0) return {};
  std::string text;
  uint32_t word_address = address & ~3u;
  uint32_t word = ReadUsableGuestWordOrZero(base, word_address);
  for (uint32_t i = 0; i < kCStringBytes; ++i) {
    const uint32_t at = address + i;
    if ((at & ~3u) != word_address) {
      word_address = at & ~3u;
      word = ReadUsableGuestWordOrZero(base, word_address);
    }
    // Guest words are big-endian: the byte at offset 0 is the top one, shifted by 24, and the byte
    // at offset 3 is shifted by 0.
    const auto byte = static_cast<uint8_t>(word >> (24 - 8 * (at & 3)));
    if (byte == 0) return text;
    if (byte < 32 || byte > 126) return {};
    text.push_back(static_cast<char>(byte));
  }
  return {};
}

// Only `text` is lowered, so `needle` must already be lower-case. An empty needle matches nothing.
bool qol::ContainsLower(std::string_view text, std::string_view needle) {
  if (needle.empty() || needle.size() > text.size()) return false;
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered.find(needle) != std::string::npos;
}

// Follows track + 24 to the clip list, + 12 to the first clip and + 8 to its name. The type word
// is checked at each object, and a mismatch gives an empty name, which matches no track.
std::string qol::ConversationTrackName(uint8_t* base, uint32_t track) {
  if (track == 0 || ReadUsableGuestWordOrZero(base, track) != kTrackType) return {};
  const uint32_t clips = FirstOfType(base, ReadUsableGuestWordOrZero(base, track + 24), kClipListType);
  const uint32_t clip = clips != 0 ? FirstOfType(base, ReadUsableGuestWordOrZero(base, clips + 12), kClipType) : 0;
  return clip != 0 ? ReadGuestCString(base, ReadUsableGuestWordOrZero(base, clip + 8)) : std::string();
}

void qol::MaybeSwapConversationTrack(uint8_t* base, uint32_t node) {
  const uint32_t tracks = ReadUsableGuestWordOrZero(base, node + 40);
  const uint32_t count = tracks != 0 ? ReadUsableGuestWordOrZero(base, tracks - 4) : 0;
  if (ReadUsableGuestWordOrZero(base, node) != kConversationNodeType || count < 1 || count > 8) return;
  std::lock_guard lock(callout_mutex);
  const uint32_t first = ReadUsableGuestWordOrZero(base, tracks);
  // A node that does not start with the heads-up track is only searched for the callout; the last
  // match replaces what was remembered.
  if (!ContainsLower(ConversationTrackName(base, first), kHeadsUpTrack)) {
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t track = ReadUsableGuestWordOrZero(base, tracks + 4 * i);
      if (IsMachineGunTrack(base, track)) remembered_machine_gun_track = track;
    }
    return;
  }
  const uint32_t remembered = remembered_machine_gun_track;
  // Only a node with a single track is changed, and only once a callout track has been seen.
  if (count != 1 || remembered == 0 || first == remembered) return;
  // The remembered value is a bare guest address whose memory may hold something else by now, so
  // its name is read again before use; on a mismatch it is forgotten.
  const std::string name = ConversationTrackName(base, remembered);
  if (!ContainsLower(name, kMachineGunTrack)) {
    remembered_machine_gun_track = 0;
    return;
  }
  // The track and the flag, both or neither.
  if (!StoreGuestWord(base, tracks, remembered)) return;
  if (!qz7::StoreGuestByte(base, node + 64, 0)) {
    // The flag could not be cleared, so the old track goes back in.
    StoreGuestWord(base, tracks, first);
    return;
  }
  static qz7::LogBudget swap_lines(kLoggedSwaps);
  // The budget limits the log lines only; the swap is already done.
  if (swap_lines.Take()) {
    QZ7_LOG_WARN("QZ7_QOL_MG_CALLOUT node={:08X} track {:08X} -> {:08X} ({})", node, first, remembered, name);
  }
}

namespace {

// The conversation node the call refers to, or 0 (also while the fix is off).
uint32_t ConversationNodeOf(uint8_t* base, uint32_t holder) {
  const std::optional<uint32_t> word = Qz7Qol().mg_ansage_fix != 0 ? ReadUsableGuestWord(base, holder) : std::nullopt;
  const uint32_t node = word.value_or(0) - 12;
  // `word` is tested first because without it the subtraction above wraps to a high address. The
  // type word then confirms that the address really is a conversation node.
  const bool is_node =
      word && node >= qz7::kUsableGuestBegin && ReadUsableGuestWordOrZero(base, node) == kConversationNodeType;
  return is_node ? node : 0;
}

}  // namespace

// Plays a conversation node (r4 refers to it; r3 on return its success).
QZ7_HOOK(82E5C2F8);
void sub_82E5C2F8(PPCContext& ctx, uint8_t* base) {
  const uint32_t node = ConversationNodeOf(base, ctx.r4.u32);
  // The swap has to come before the original call, which then finds the replaced track in the
  // node.
  if (node != 0) qz7::GuardHookWork(__func__, [&] { qol::MaybeSwapConversationTrack(base, node); });
  __imp__sub_82E5C2F8(ctx, base);
}
