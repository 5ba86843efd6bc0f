#pragma once

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// What a stand-in program received from the process that started it. The stand-in
// writes it beside its executable as "received.bin": the 32-bit process id, then each
// text as a 32-bit count of UTF-16 units followed by the units.
namespace standins {

struct ReceivedRecord {
  uint32_t processId = 0;
  std::wstring commandLine;
  std::wstring currentFolder;
  std::wstring environmentBlock;  // every unit, both final zeros included
  std::vector<std::wstring> arguments;  // CommandLineToArgvW of commandLine
};

inline constexpr wchar_t kReceivedFileName[] = L"received.bin";
inline constexpr wchar_t kLifetimeFileName[] = L"lifetime-ms.txt";

inline void AppendText(std::string& bytes, const std::wstring& text) {
  const uint32_t units = static_cast<uint32_t>(text.size());
  bytes.append(reinterpret_cast<const char*>(&units), sizeof units);
  bytes.append(reinterpret_cast<const char*>(text.data()), units * sizeof(wchar_t));
}

inline std::string SerializeRecord(const ReceivedRecord& record) {
  std::string bytes(reinterpret_cast<const char*>(&record.processId), sizeof record.processId);
  AppendText(bytes, record.commandLine);
  AppendText(bytes, record.currentFolder);
  AppendText(bytes, record.environmentBlock);
  for (const std::wstring& argument : record.arguments) AppendText(bytes, argument);
  return bytes;
}

inline bool ReadText(const std::string& bytes, size_t& offset, std::wstring& text) {
  uint32_t units = 0;
  if (bytes.size() - offset < sizeof units) return false;
  memcpy(&units, bytes.data() + offset, sizeof units);
  offset += sizeof units;
  if ((bytes.size() - offset) / sizeof(wchar_t) < units) return false;
  text.assign(reinterpret_cast<const wchar_t*>(bytes.data() + offset), units);
  offset += units * sizeof(wchar_t);
  return true;
}

inline bool ParseRecord(const std::string& bytes, ReceivedRecord& record) {
  if (bytes.size() < sizeof record.processId) return false;
  memcpy(&record.processId, bytes.data(), sizeof record.processId);
  size_t offset = sizeof record.processId;
  if (!ReadText(bytes, offset, record.commandLine) || !ReadText(bytes, offset, record.currentFolder) ||
      !ReadText(bytes, offset, record.environmentBlock)) {
    return false;
  }
  record.arguments.clear();
  while (offset < bytes.size()) {
    if (!ReadText(bytes, offset, record.arguments.emplace_back())) return false;
  }
  return true;
}

}  // namespace standins
