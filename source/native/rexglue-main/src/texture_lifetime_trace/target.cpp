/*
 * Returns one constant set of identifying values, by reference to static storage.
 */
#include "texture_lifetime_trace/texture_lifetime_trace.h"

const TargetTextureValues& TargetTexture() {
  static constexpr TargetTextureValues values{0x82A26788, 0x01000080, 0xF133F7C2044E42C3ull, 0x000FE0FF, 0x14};
  return values;
}
