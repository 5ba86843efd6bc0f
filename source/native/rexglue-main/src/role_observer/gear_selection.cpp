// Partner gear selection: partner-equipment.ini read and checked against the catalogue.

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cwchar>
#include <optional>

#include "toolkit/hook_toolkit.h"
#include "qol/qol_fixes.h"
#include "role_observer/gear.h"
#include "role_observer/role_observer.h"
#include "shell/settings_files.h"

namespace {

// Reads the partner's mask, outfit and tattoo ids from the ini file named by QZ7_PARTNER_CONFIG,
// checks each against its own range of the catalogue and publishes them together through
// PartnerEquipment. A reload stores only when all three pass, so a failed one leaves the earlier
// selection in force. PartnerConfigWriteTime lets callers notice when the file has changed and a
// reload is due.
constexpr DWORD kValueUnits = 32;

std::span<const CustomizationItem> CatalogRows(size_t first, size_t count) {
  return std::span<const CustomizationItem>(CustomizationCatalog).subspan(first, count);
}

// A plain unsigned decimal u32: digits only, at least one.
std::optional<uint32_t> ParsePlainDecimal(const std::wstring& text) {
  // wcstoull would skip leading blanks and accept a sign, turning "-1" into a huge value, so the
  // first character must be a digit.
  if (text.empty() || text[0] < L'0' || text[0] > L'9') return std::nullopt;
  wchar_t* end = nullptr;
  // wcstoull sets errno only on failure, so an old ERANGE would reject a good number.
  errno = 0;
  const unsigned long long value = std::wcstoull(text.c_str(), &end, 10);
  // Rejects trailing text such as "12x", and values such as 4294967296 that fit the wide type but
  // not a u32.
  if (errno == ERANGE || *end != L'\0' || value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<uint32_t>(value);
}

}  // namespace

PartnerEquipmentStore PartnerEquipment;

void PartnerEquipmentStore::Store(const PartnerGearSelection& selection) {
  std::lock_guard lock(writers_);
  // The count is odd while fields are being written and even again afterwards, for example 4, 5,
  // 6. The fence keeps the field stores from becoming visible ahead of the odd count, and the
  // closing release step keeps them ahead of the even one.
  sequence_.fetch_add(1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  loaded_.store(selection.loaded, std::memory_order_relaxed);
  mask_.store(selection.mask, std::memory_order_relaxed);
  outfit_.store(selection.outfit, std::memory_order_relaxed);
  tattoo_.store(selection.tattoo, std::memory_order_relaxed);
  sequence_.fetch_add(1, std::memory_order_release);
}

bool PartnerEquipmentStore::Drop() {
  std::lock_guard lock(writers_);
  // Nothing to drop: the count stays as it is, and false tells FollowSelection that applied gear
  // need not be reset.
  if (!loaded_.load(std::memory_order_relaxed)) return false;
  sequence_.fetch_add(1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  // The ids keep their old values, so they mean something only together with the loaded flag.
  loaded_.store(false, std::memory_order_relaxed);
  sequence_.fetch_add(1, std::memory_order_release);
  return true;
}

std::span<const CustomizationItem> CatalogMasks() { return CatalogRows(kCatalogFirstMask, kCatalogMaskCount); }
std::span<const CustomizationItem> CatalogOutfits() { return CatalogRows(kCatalogFirstOutfit, kCatalogOutfitCount); }
std::span<const CustomizationItem> CatalogTattoos() { return CatalogRows(kCatalogFirstTattoo, kCatalogTattooCount); }

bool IsAcceptedGearId(std::span<const CustomizationItem> kind, uint32_t id) {
  // 0 is in order for every kind and leaves the piece to the game's record.
  return id == 0 || std::any_of(kind.begin(), kind.end(), [id](const CustomizationItem& row) { return row.id == id; });
}

std::wstring PartnerConfigPath() {
  const std::optional<std::wstring> config = qz7::EnvValue(L"QZ7_PARTNER_CONFIG", 32768);
  if (!config || config->empty()) return {};
  // A relative name would make the profile functions look in the Windows folder.
  return FullPath(*config).value_or(std::wstring());
}

bool ReadEquipmentId(const std::wstring& path, const wchar_t* key, std::span<const CustomizationItem> kind,
                     uint32_t& id) {
  wchar_t value[kValueUnits] = {};
  // A missing key reads as "0" and so passes as no choice. id is written only on success.
  const DWORD length = GetPrivateProfileStringW(L"equipment", key, L"0", value, kValueUnits, path.c_str());
  if (length >= kValueUnits - 1) return false;  // filled the buffer: cut short
  const std::optional<uint32_t> parsed = ParsePlainDecimal(std::wstring(value, length));
  if (!parsed || !IsAcceptedGearId(kind, *parsed)) return false;
  id = *parsed;
  return true;
}

bool ReloadPartnerEquipment() {
  const std::wstring path = PartnerConfigPath();
  // Tested first because a missing file would give "0" for each key and pass as a valid selection
  // without choices.
  if (path.empty() || GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    QZ7_LOG_WARN("QZ7_PARTNER_EQUIPMENT config missing; save in Partner-Customizer first");
    return false;
  }
  if (!ProfileFileOrLog(path, "QZ7_PARTNER_EQUIPMENT", "not read")) return false;
  PartnerGearSelection selection{true, 0, 0, 0};
  if (!ReadEquipmentId(path, L"mask", CatalogMasks(), selection.mask) ||
      !ReadEquipmentId(path, L"outfit", CatalogOutfits(), selection.outfit) ||
      !ReadEquipmentId(path, L"tattoo", CatalogTattoos(), selection.tattoo)) {
    QZ7_LOG_WARN("QZ7_PARTNER_EQUIPMENT rejected unknown asset id");
    return false;
  }
  PartnerEquipment.Store(selection);
  return true;
}

uint64_t PartnerConfigWriteTime() {
  const std::wstring path = PartnerConfigPath();
  WIN32_FILE_ATTRIBUTE_DATA data{};
  // A missing file gives 0, so callers that compare for inequality also notice when it is deleted
  // or appears.
  if (path.empty() || !GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  return uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32 | data.ftLastWriteTime.dwLowDateTime;
}

bool AiAlphaOutfitEnabled() {
  // Evaluated at the first call and kept, so later changes to the variable or the setting have no
  // effect here.
  static const bool enabled = qz7::EnvPresent(L"QZ7_AI_ALPHA_OUTFIT") || Qz7Qol().ausruestung_ladefix != 0;
  return enabled;
}
