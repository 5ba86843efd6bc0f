#include <atomic>
#include <optional>

#include "toolkit/guest_access.h"
#include "toolkit/hook_toolkit.h"
#include "qz7_main_translated.h"
#include "role_observer/role_observer.h"
#include "role_observer/voice.h"
#include "soldier_observer/soldier_observer.h"

namespace {

// This thread's voice select (soldier << 32 | player) and rebind flag, in thread-block
// words: the select and the rebind read them on every call.
const qz7::ThreadWord voice_select;
const qz7::ThreadWord in_voice_rebind;
// The package choice in progress on this thread, read by every voice rebind.
const qz7::ThreadWord active_package_record;

uint64_t VoiceSelectWord() { return reinterpret_cast<uintptr_t>(voice_select.Get()); }

constexpr uint32_t kPlayerClass = 0x82A3F850;
constexpr uint32_t kOtherPlayerClass = 0x82A576F0;
constexpr uint32_t kSoldierClass = 0x82AAB0D0;
constexpr uint32_t kPlayerBytes = 0x45A;
constexpr uint32_t kBotByte = 0x324;
constexpr uint32_t kPaiByte = 0x348;
constexpr uint32_t kVoiceFlags = 0x459;
constexpr uint8_t kAlphaBit = 0x40;
constexpr uint32_t kClearHash = 0x0C9EE86D;
constexpr uint32_t kAlphaHash = 0x0C426471;
constexpr uint32_t kPackageChoiceCall = 0x83357D48;
constexpr size_t kMaxCacheEntries = 256;
constexpr uint8_t kMaxFailedRebinds = 3;
constexpr uint32_t kTextLimit = 64;
constexpr uint32_t kChunk = 64;
constexpr uint32_t kChunks = 8;

std::optional<uint8_t> UsableByte(uint8_t* base, uint32_t address) {
  if (!IsUsableGuestRange(base, address, 1)) return std::nullopt;
  return GuestByteAt(base, address);
}

bool StoreUsableByte(uint8_t* base, uint32_t address, uint8_t value) {
  return IsUsableGuestRange(base, address, 1) && qz7::StoreGuestByte(base, address, value);
}

// The voice owner of a soldier: [[soldier+0x21C]+0x108]; 0 when a link is missing.
uint32_t VoiceOwner(uint8_t* base, uint32_t soldier) {
  const uint32_t holder = ReadUsableGuestWordOrZero(base, uint64_t{soldier} + 0x21C);
  return holder != 0 ? ReadUsableGuestWordOrZero(base, uint64_t{holder} + 0x108) : 0;
}

bool IsVoicePlayer(uint8_t* base, uint32_t player) {
  if (!IsUsableGuestRange(base, player, kPlayerBytes)) return false;
  const uint32_t type = GuestWordAt(base, player);
  return type == kPlayerClass || type == kOtherPlayerClass;
}

// Puts the thread's select values back on every way out.
class SelectScope {
 public:
  SelectScope(uint32_t soldier, uint32_t player) : outer_(voice_select.Get()) {
    voice_select.Set(reinterpret_cast<void*>(uintptr_t{soldier} << 32 | player));
  }
  ~SelectScope() { voice_select.Set(outer_); }
  SelectScope(const SelectScope&) = delete;
  SelectScope& operator=(const SelectScope&) = delete;

 private:
  void* outer_;
};

class RebindScope {
 public:
  RebindScope() { in_voice_rebind.Set(reinterpret_cast<void*>(uintptr_t{1})); }
  ~RebindScope() { in_voice_rebind.Set(nullptr); }
  RebindScope(const RebindScope&) = delete;
  RebindScope& operator=(const RebindScope&) = delete;
};

struct VoiceSelect {
  bool is_player = false;
  uint32_t owner = 0;
  uint32_t word = 0;
  uint8_t flags = 0;
  uint8_t new_flags = 0;
  bool flags_written = false;
};

void LogVoiceSelect(uint8_t* base, uint32_t soldier, uint32_t player, const VoiceSelect& select) {
  static qz7::LogBudget lines(512);
  if (!lines.Take()) return;
  const uint8_t bot = select.is_player ? GuestByteAt(base, player + kBotByte) : 255;
  const uint8_t pai = select.is_player ? GuestByteAt(base, player + kPaiByte) : 255;
  QZ7_LOG_WARN(
      "QZ7_VOICE select soldier={:08X} r4={:08X} vt={:08X} player={} bot={} pai={} flags={:02X}->{:02X} "
      "voice_owner={:08X} word={:08X} text='{}' direct='{}'",
      soldier, player, ReadUsableGuestWordOrZero(base, player), select.is_player, bot, pai, select.flags,
      select.new_flags, select.owner, select.word, ReadGuestText(base, select.word),
      ReadGuestText(base, select.owner + 0x0C));
}

// Fills `select` as it goes, so a trace that ends the work early still leaves the write
// of the flags on record for the restore.
void BeginVoiceSelect(uint8_t* base, uint32_t soldier, uint32_t player, VoiceSelect& select) {
  static const bool online_trace = qz7::EnvPresent(L"QZ7_ONLINE_VO_TRACE");
  static qz7::LogBudget select_lines(96);
  select.is_player = IsVoicePlayer(base, player);
  select.owner = VoiceOwner(base, soldier);
  select.word = select.owner != 0 ? ReadUsableGuestWordOrZero(base, uint64_t{select.owner} + 0x0C) : 0;
  select.flags = select.is_player ? GuestByteAt(base, player + kVoiceFlags) : 0;
  select.new_flags = select.flags;
  if (online_trace && select_lines.Take()) {
    QZ7_LOG_WARN("QZ7_ONLINE_VO_SELECT soldier={:08X} player={:08X} vt={:08X} flags={:02X} name={} owner={:08X}",
                 soldier, player, ReadUsableGuestWordOrZero(base, player), select.flags,
                 ReadGuestText(base, select.word), select.owner);
  }
  if (BravoMode.load(std::memory_order_relaxed) != 0 && select.is_player) {
    const bool pai = GuestByteAt(base, player + kPaiByte) != 0;
    const auto wanted = static_cast<uint8_t>((select.flags & ~kAlphaBit) | (pai ? kAlphaBit : 0));
    if (wanted != select.flags && StoreUsableByte(base, player + kVoiceFlags, wanted)) {
      select.new_flags = wanted;
      select.flags_written = true;
    }
  }
  if (IsRoleTraceEnabled()) LogVoiceSelect(base, soldier, player, select);
}

void RememberAlphaSelect(uint8_t* base, uint32_t soldier, uint32_t player, const VoiceSelect& select) {
  static const bool rebind = qz7::EnvPresent(L"QZ7_ONLINE_VOICE_REBIND");
  if (rebind && select.is_player && !InVoiceRebind() && ReadGuestText(base, select.word) == "Alpha") {
    std::lock_guard lock(VoiceCache.mutex);
    if (VoiceCache.entries.size() > kMaxCacheEntries) VoiceCache.entries.clear();
    VoiceCache.entries[soldier] = {player, select.owner, (select.flags & kAlphaBit) != 0};
  }
}

// The rebind of a voice object, claimed under the cache mutex; a second one of the same
// voice object meanwhile finds the claim taken and gives way (a rebind of another voice
// object of the actor goes ahead).
class RebindClaim {
 public:
  explicit RebindClaim(uint32_t voice) : voice_(voice) {}
  ~RebindClaim() {
    std::lock_guard lock(VoiceCache.mutex);
    VoiceCache.rebinding.erase(voice_);
  }
  RebindClaim(const RebindClaim&) = delete;
  RebindClaim& operator=(const RebindClaim&) = delete;

 private:
  uint32_t voice_;
};

// The entry's player still stands for the actor, and the voice words can be rewritten.
bool EntryStillHolds(uint8_t* base, uint32_t actor, const VoiceCacheEntry& entry, uint32_t voice) {
  return ReadUsableGuestWordOrZero(base, actor) == kSoldierClass &&
         ReadUsableGuestWordOrZero(base, entry.player) == kPlayerClass &&
         SoldierOfPlayer(base, entry.player) == actor && VoiceOwner(base, actor) == entry.voice_owner &&
         IsUsableGuestRange(base, entry.player + kVoiceFlags, 1) && IsUsableGuestRange(base, voice + 0x10, 8);
}

// The cached entry of the actor still stands for the voice words it was made for.
bool SameEntry(const VoiceCacheEntry& found, const VoiceCacheEntry& entry) {
  return found.player == entry.player && found.voice_owner == entry.voice_owner;
}

// Records how the actor's rebind ended in its entry, when the entry is still the one the
// rebind worked for.
void RecordRebind(uint32_t actor, const VoiceCacheEntry& entry, bool alpha, bool validated) {
  std::lock_guard lock(VoiceCache.mutex);
  const auto found = VoiceCache.entries.find(actor);
  if (found == VoiceCache.entries.end() || !SameEntry(found->second, entry)) return;
  if (validated) {
    found->second.alpha = alpha;
    found->second.failed_rebinds = 0;
  } else if (found->second.failed_rebinds < kMaxFailedRebinds) {
    ++found->second.failed_rebinds;
  }
}

// Re-runs the game's voice select when the player's alpha bit changed since the cached
// select; keeps the new voice only when it carries the hash of the new bit. The cache
// lock is not held across the game's select, which may wait for another thread's; the
// voice object's claim keeps a second rebind of it from running meanwhile.
void Rebind(PPCContext& ctx, uint8_t* base, uint32_t actor, uint32_t voice) {
  static qz7::LogBudget lines(256);
  VoiceCacheEntry entry;
  bool alpha = false;
  {
    std::lock_guard lock(VoiceCache.mutex);
    const auto found = VoiceCache.entries.find(actor);
    if (found == VoiceCache.entries.end()) return;
    if (!EntryStillHolds(base, actor, found->second, voice)) {
      VoiceCache.entries.erase(found);
      return;
    }
    entry = found->second;
    alpha = (GuestByteAt(base, entry.player + kVoiceFlags) & kAlphaBit) != 0;
    if (alpha == entry.alpha || entry.failed_rebinds >= kMaxFailedRebinds) return;
    if (!VoiceCache.rebinding.insert(voice).second) return;
  }
  const RebindClaim claim(voice);
  const uint32_t old_hash = ReadUsableGuestWordOrZero(base, voice + 0x10);
  const uint32_t old_cache = ReadUsableGuestWordOrZero(base, uint64_t{voice} + 0x14);
  if (old_hash != kClearHash && old_hash != kAlphaHash) return;
  if (!qz7::IsWritableRange(qz7::GuestToHost(base, voice + 0x10), 8)) return;
  if (!StoreGuestWord(base, voice + 0x14, 0)) return;
  {
    RebindScope scope;
    qz7::CallGuest(ctx, base, __imp__sub_83323F50, 768, 0x83321E20, [&](PPCContext& call) {
      call.r3.u64 = actor;
      call.r4.u64 = entry.player;
    });
  }
  const uint32_t new_hash = ReadUsableGuestWordOrZero(base, voice + 0x10);
  const bool validated = new_hash == (alpha ? kAlphaHash : kClearHash);
  const uint32_t old_words[] = {old_hash, old_cache};
  if (!validated) qz7::StoredOrLogged(qz7::StoreGuestWords(base, voice + 0x10, old_words), "voice words", voice + 0x10);
  RecordRebind(actor, entry, alpha, validated);
  if (!lines.Take()) return;
  QZ7_LOG_WARN(
      "QZ7_ONLINE_VO_REBIND actor={:08X} player={:08X} alpha={} hash={:08X}->{:08X} cache={:08X} validated={}", actor,
      entry.player, alpha, old_hash, new_hash, old_cache, validated);
}

}  // namespace

uint32_t VoiceSelectSoldier() { return static_cast<uint32_t>(VoiceSelectWord() >> 32); }
uint32_t VoiceSelectPlayer() { return static_cast<uint32_t>(VoiceSelectWord()); }
bool InVoiceRebind() { return in_voice_rebind.Get() != nullptr; }
OnoPackageRecord* ActiveOnoPackageRecord() { return static_cast<OnoPackageRecord*>(active_package_record.Get()); }
void SetActiveOnoPackageRecord(OnoPackageRecord* record) { active_package_record.Set(record); }

std::string ReadGuestText(uint8_t* base, uint32_t address) {
  std::string text;
  for (uint32_t i = 0; i < kTextLimit; ++i) {
    const std::optional<uint8_t> c = uint64_t{address} + i <= 0xFFFFFFFFull ? UsableByte(base, address + i) : std::nullopt;
    if (!c || *c < 32 || *c > 126) break;
    text += static_cast<char>(*c);
  }
  return text;
}

std::string ReadGuestStringChecked(uint8_t* base, uint32_t address) {
  std::string text;
  for (uint32_t chunk = 0; chunk < kChunks; ++chunk) {
    const uint64_t begin = uint64_t{address} + uint64_t{chunk} * kChunk;
    if (begin < 0x40000000u || begin + kChunk > 0xE0000000u) return {};
    char bytes[kChunk];
    if (!qz7::CopyGuestBytes(base, static_cast<uint32_t>(begin), bytes, kChunk)) return {};
    for (const char c : bytes) {
      if (c == '\0') return text;
      if (c < 32 || c > 126) return {};
      text += c;
    }
  }
  return {};
}

// The voice select of a soldier (r3 the soldier, r4 the player).
QZ7_HOOK(83323F50);
void sub_83323F50(PPCContext& ctx, uint8_t* base) {
  const uint32_t soldier = ctx.r3.u32;
  const uint32_t player = ctx.r4.u32;
  SelectScope scope(soldier, player);
  VoiceSelect select;
  qz7::GuardHookWork(__func__, [&] { BeginVoiceSelect(base, soldier, player, select); });
  __imp__sub_83323F50(ctx, base);
  // The flags go back before any other work, which could end early.
  if (select.flags_written) {
    qz7::GuardHookWork(__func__, [&] { StoreUsableByte(base, player + kVoiceFlags, select.flags); });
  }
  qz7::GuardHookWork(__func__, [&] { RememberAlphaSelect(base, soldier, player, select); });
}

// The voice rebind of the one-liner package choice (r3 the actor; r3 on return the voice).
QZ7_HOOK(83321E20);
void sub_83321E20(PPCContext& ctx, uint8_t* base) {
  static const bool rebind = qz7::EnvPresent(L"QZ7_ONLINE_VOICE_REBIND");
  const uint32_t actor = ctx.r3.u32;
  const uint32_t caller = static_cast<uint32_t>(ctx.lr);
  OnoPackageRecord* const active = ActiveOnoPackageRecord();
  OnoPackageRecord* const record = active != nullptr && active->actor == actor ? active : nullptr;
  __imp__sub_83321E20(ctx, base);
  qz7::GuardHookWork(__func__, [&] {
    const uint32_t voice = ctx.r3.u32;
    if (rebind && caller == kPackageChoiceCall && !InVoiceRebind() && VoiceSelectSoldier() == 0 && voice != 0 &&
        ctx.r1.u32 >= 1024 && IsUsableGuestRange(base, ctx.r1.u32 - 1024, 1024)) {
      Rebind(ctx, base, actor, voice);
    }
    if (record != nullptr) {
      record->component = voice;
      record->name_hash = ReadUsableGuestWordOrZero(base, voice + 0x0C);
      record->cached_value = ReadUsableGuestWordOrZero(base, voice + 0x10);
    }
  });
}
