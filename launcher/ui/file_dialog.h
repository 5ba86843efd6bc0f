#pragma once

#include <string>

// The Windows open-file dialog, without an owner window, with the flags file-must-exist,
// path-must-exist and no-change-dir. `filter` is the dialog's double-zero-ended list of
// description and pattern pairs; `title` may be null. The name buffer holds 1024 UTF-16
// units and starts with `initial` (cut to fit). True with `chosen` when confirmed.
bool ChooseFileToOpen(const wchar_t* filter, const wchar_t* title, const std::wstring& initial,
                      std::wstring& chosen);
