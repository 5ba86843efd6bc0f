#include <atomic>

#include "toolkit/guest_access.h"
#include "toolkit/hook_toolkit.h"
#include "qz7_main_translated.h"
#include "role_observer/role_observer.h"
#include "role_observer/voice.h"

namespace {

constexpr uint32_t kMaxSpeakers = 64;

bool IsPlausible(uint32_t address) { return address >= 0x40000000u && address < 0xE0000000u; }

// In Bravo mode the human's and the partner's speaker entries trade places, for good:
// the same array handed in again trades back. Only a wholly writable array is changed.
void SwapSpeakers(uint8_t* base, uint32_t conversation, uint32_t array, uint32_t count) {
  static const bool trace = IsRoleTraceEnabled();
  static qz7::LogBudget lines(512);
  const uint64_t bytes = 8ull * count;
  uint32_t human = 0;
  uint32_t partner = 0;
  bool active = false;
  if (BravoMode.load(std::memory_order_relaxed) != 0 && VoSourceSwapEnabled() && count <= kMaxSpeakers &&
      IsPlausible(array) && IsUsableGuestRange(base, array, bytes) &&
      qz7::IsWritableRange(qz7::GuestToHost(base, array), bytes)) {
    active = FindHumanAndPartnerSoldiers(base, human, partner);  // the trace shows what was found
  }
  if (!IsPlausible(array)) return;
  for (uint32_t i = 0; i < count && IsUsableGuestRange(base, array, bytes); ++i) {
    const uint32_t entry = array + 8 * i;
    const uint32_t soldier = GuestWordAt(base, entry);
    uint32_t speaker = 0;
    if (active && soldier == human) speaker = partner;
    if (active && soldier == partner) speaker = human;
    if (speaker != 0) {
      const uint32_t words[] = {speaker, SoldierVoiceObject(base, speaker)};
      // The entry's two words, or neither.
      if (!qz7::StoredOrLogged(qz7::StoreGuestWords(base, entry, words), "speaker entry", entry)) speaker = 0;
    }
    if (trace && lines.Take()) {
      QZ7_LOG_WARN("QZ7_VOSRC conversation={:08X} track={} soldier={:08X} vo={:08X}{} human={:08X} partner={:08X}",
                   conversation, i, soldier, GuestWordAt(base, entry + 4),
                   speaker != 0 ? fmt::format(" -> {:08X}", speaker) : std::string(), human, partner);
    }
  }
}

}  // namespace

bool VoSourceSwapEnabled() {
  static const bool on = qz7::EnvPresent(L"QZ7_VO_SOURCE_SWAP");
  return on;
}

// Starts a scripted conversation with its list of speakers.
QZ7_HOOK(82E56538);
void sub_82E56538(PPCContext& ctx, uint8_t* base) {
  qz7::GuardHookWork(__func__, [&] { SwapSpeakers(base, ctx.r4.u32, ctx.r5.u32, ctx.r7.u32); });
  __imp__sub_82E56538(ctx, base);
}
