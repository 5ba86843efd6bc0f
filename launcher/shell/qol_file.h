#pragma once

#include <string>

#include "../formats/qol_lines.h"

// config\quality-of-life.ini, shared by the launcher and the game host. Nothing here
// creates the file: a missing file stays missing unless a caller saves.

// Replaces `lines` with the file's lines; false (lines unchanged) when unreadable.
bool LoadQolFile(QolLines& lines, const std::wstring& path);
// Writes every line followed by CR LF, atomically.
bool SaveQolFile(const QolLines& lines, const std::wstring& path);
