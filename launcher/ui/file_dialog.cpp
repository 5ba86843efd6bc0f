/*
 * Wraps the common open-file dialog around a fixed local buffer and writes `chosen` only after a
 * confirmed choice.
 */
#include "file_dialog.h"

#include <windows.h>

#include <commdlg.h>

#include <algorithm>

bool ChooseFileToOpen(const wchar_t* filter, const wchar_t* title, const std::wstring& initial,
                      std::wstring& chosen) {
  wchar_t name[1024] = {};
  // Copying at most 1023 units leaves the last zero of the buffer in place, so `name` stays
  // terminated.
  initial.copy(name, std::min<size_t>(initial.size(), 1023));
  OPENFILENAMEW dialog = {};
  dialog.lStructSize = sizeof dialog;
  dialog.lpstrFilter = filter;
  dialog.lpstrFile = name;
  dialog.nMaxFile = 1024;
  dialog.lpstrTitle = title;
  dialog.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR;
  if (!GetOpenFileNameW(&dialog)) return false;
  chosen = name;
  return true;
}
