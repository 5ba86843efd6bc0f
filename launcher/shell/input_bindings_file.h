#pragma once

#include <string>

#include "../formats/input_bindings.h"

// config\input-bindings.json as the launcher reads and writes it.

// Reads and parses the file; true only when it parses and its root is an object. A
// missing file parses as an empty text.
bool LoadInputBindings(InputBindings& bindings, const std::wstring& path);
// Writes the document's text atomically.
bool SaveInputBindings(const InputBindings& bindings, const std::wstring& path);
