#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "../formats/font_file.h"

// Reads a font file for the font check: kNone with its bytes; otherwise what the path
// names instead, `bytes` left unchanged: a folder, a file larger than kMaxFontFileBytes
// (refused before it is read) or a file that cannot be read.
FontFault ReadFontFile(const std::wstring& path, std::vector<uint8_t>& bytes);
