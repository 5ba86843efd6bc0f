/*
 * Reads the mouse settings from a JSON file and merges them back into it on saving.
 */
#include "native_mouse_file.h"

#include "settings_files.h"

bool LoadNativeMouseJson(NativeMouseSettings& settings, const std::wstring& path) {
  std::string text;
  JsonValue root;
  if (!ReadTextFile(path, text) || !ParseJson(text, root)) return false;
  ReadNativeMouseMembers(root, settings);
  return true;
}

bool SaveNativeMouseJson(const NativeMouseSettings& settings, const std::wstring& path) {
  std::string text;
  // Stays a default value when the file can't be read, so the save then starts a new document.
  JsonValue root;
  // A broken file keeps the members read before the error.
  if (ReadTextFile(path, text)) ParseJson(text, root);
  WriteNativeMouseMembers(root, settings);
  return WriteFileAtomically(path, FormatJson(root, 0));
}
