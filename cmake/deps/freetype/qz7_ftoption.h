#ifndef QZ7_FTOPTION_H_
#define QZ7_FTOPTION_H_

// FreeType's own options, less what this build leaves out: no compressed or SVG fonts
// (no zlib, LZW or SVG renderer is built), no glyph names from the PostScript names
// module (not built; the TrueType names of "post" stay) and no settings from the
// environment.
#include <freetype/config/ftoption.h>

#undef FT_CONFIG_OPTION_ENVIRONMENT_PROPERTIES
#undef FT_CONFIG_OPTION_USE_LZW
#undef FT_CONFIG_OPTION_USE_ZLIB
#undef FT_CONFIG_OPTION_SVG
#undef FT_CONFIG_OPTION_POSTSCRIPT_NAMES
#undef FT_CONFIG_OPTION_ADOBE_GLYPH_LIST

#endif
