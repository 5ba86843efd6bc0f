/*
 * Runs ahead of the guest's module sequencer and can mark the splash as done in its state record,
 * so that the original function, called last, moves on without it. The setting comes from the file
 * named by QZ7_QOL_SETTINGS. Two environment variables add a hex dump of the record and extra byte
 * writes into it.
 */
#include <cwchar>
#include <optional>
#include <string>
#include <string_view>

#include "default_xex_translated.h"
#include "toolkit/hook_toolkit.h"
#include "host_hooks.h"
#include "portable/qol_settings.h"

namespace {

constexpr uint32_t kSequencerBytes = 432;
constexpr uint32_t kSplashDoneOffset = 8;

std::string HexBytes(const uint8_t* bytes, size_t count) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0xF]);
  }
  return text;
}

struct SplashPoke {
  uint32_t offset;
  uint8_t value;
};

// The next "offset=hex" item of SPLASHTEST_SET from `rest`, which moves past it;
// nothing at the end or at an empty item. Items without "=" or out of the record
// give an offset of kSequencerBytes.
std::optional<SplashPoke> NextPoke(std::wstring_view& rest) {
  const size_t comma = rest.find(L',');
  // wcstoul needs a terminated string, which a view into the list is not, so the item is copied.
  const std::wstring item(rest.substr(0, comma));
  rest = comma == std::wstring_view::npos ? std::wstring_view() : rest.substr(comma + 1);
  if (item.empty()) return std::nullopt;
  const unsigned long offset = std::wcstoul(item.c_str(), nullptr, 10);
  const size_t equals = item.find(L'=');
  if (equals == std::wstring::npos || offset >= kSequencerBytes) return SplashPoke{kSequencerBytes, 0};
  const unsigned long value = std::wcstoul(item.c_str() + equals + 1, nullptr, 16);
  // Offsets are decimal and values hexadecimal, cut to their low byte: "8=1,12=1FF" gives {8,
  // 0x01}, then {12, 0xFF}, then nothing.
  return SplashPoke{static_cast<uint32_t>(offset), static_cast<uint8_t>(value)};
}

}  // namespace

bool ReadSplashSkipSetting() {
  const std::optional<std::wstring> path = qz7::EnvValue(L"QZ7_QOL_SETTINGS", 32768);
  if (!path) return false;
  return ParseQolSettings(ReadQolText(std::filesystem::path(*path)), nullptr).splash_ueberspringen != 0;
}

// The module sequencer that picks, loads and runs the next executable (r3 its state).
QZ7_HOOK(82011520);
void sub_82011520(PPCContext& ctx, uint8_t* base) {
  qz7::GuardHookWork(__func__, [&] {
    const uint32_t state = ctx.r3.u32;
    static const bool net_trace = qz7::EnvPresent(L"QZ7_NET_TRACE");
    uint8_t record[kSequencerBytes];
    // Dumped before the changes below, so the log shows the record as the guest left it.
    if (net_trace && qz7::CopyGuestBytes(base, state, record, sizeof(record))) {
      QZ7_LOG_INFO("QZ7_SPLASH_STATE addr={:08X} r4={:08X} r5={:08X} bytes={}", state, ctx.r4.u32, ctx.r5.u32,
                   HexBytes(record, kSequencerBytes));
    }
    // Read at the first call and kept, so a changed settings file takes effect at the next start.
    static const bool skip_splash = ReadSplashSkipSetting();
    // An unreadable byte counts as done. The store comes last in the condition, so it happens only
    // with the setting on and the byte at 0; if it fails, no skip is logged and no extra bytes are
    // written.
    if (!skip_splash || qz7::ReadGuestByte(base, state + kSplashDoneOffset).value_or(1) != 0 ||
        !qz7::StoreGuestByte(base, state + kSplashDoneOffset, 1)) {
      return;
    }
    QZ7_LOG_INFO("QZ7_QOL splash_ueberspringen: QZ7.Splash skipped, loading QZ7.Main directly");
    const std::optional<std::wstring> pokes = qz7::EnvValue(L"SPLASHTEST_SET", 512);
    std::wstring_view rest = pokes ? std::wstring_view(*pokes) : std::wstring_view();
    // These writes follow the done byte and can undo it, as "8=0" does. A rejected item is passed
    // over, while an empty one ends the list.
    while (const std::optional<SplashPoke> poke = NextPoke(rest)) {
      if (poke->offset >= kSequencerBytes || !qz7::StoreGuestByte(base, state + poke->offset, poke->value)) continue;
      QZ7_LOG_INFO("QZ7_SPLASH_TEST set +{}={:02X}", poke->offset, poke->value);
    }
  });
  // Outside the guarded work, so the early returns above still lead here.
  __imp__sub_82011520(ctx, base);
}
