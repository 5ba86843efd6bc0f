/*
 * Loads and saves the input bindings as JSON text, leaving the verdict on an unreadable file to
 * the parser.
 */
#include "input_bindings_file.h"

#include "settings_files.h"

bool LoadInputBindings(InputBindings& bindings, const std::wstring& path) {
  std::string text;
  ReadTextFile(path, text);
  return ParseInputBindings(text, bindings);
}

bool SaveInputBindings(const InputBindings& bindings, const std::wstring& path) {
  return WriteFileAtomically(path, FormatJson(bindings, 0));
}
