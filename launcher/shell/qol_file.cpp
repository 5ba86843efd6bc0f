/*
 * Reads a text file into lines and writes lines back, with SplitQolLines and JoinQolLines doing
 * the conversion.
 */
#include "qol_file.h"

#include "settings_files.h"

bool LoadQolFile(QolLines& lines, const std::wstring& path) {
  std::string text;
  if (!ReadTextFile(path, text)) return false;
  lines = SplitQolLines(text);
  return true;
}

bool SaveQolFile(const QolLines& lines, const std::wstring& path) {
  return WriteFileAtomically(path, JoinQolLines(lines));
}
