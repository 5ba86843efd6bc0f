// Start cost of the fonts: what the game host (its menu font at 26 px beside the
// drawer's default font) and the launcher (its font at 19 px) do with segoeui.ttf before
// their first frame, built by Dear ImGui's stb_truetype builder (as before) and by the
// font check and FreeType builder they use now. The font is DejaVu Sans.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures/temp_dir.h"
#include "formats/font_file.h"
#include "ui/font_atlas.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 21;
constexpr ImWchar kLatin1[] = {0x0020, 0x00FF, 0};

struct Program {
  const char* name;
  bool besideDefault;
  float pixels;
  const ImWchar* ranges;
};

std::span<const uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

void StartAtlas(ImFontAtlas& atlas, const Program& program) {
  if (program.besideDefault) atlas.AddFontDefault();
}

// The texture's size of the last build, "width x height".
char texture[2][32];

void BuildWithStbTruetype(const Program& program, const std::string& font) {
  ImFontAtlas atlas;
  atlas.FontBuilderIO = ImFontAtlasGetBuilderForStbTruetype();
  StartAtlas(atlas, program);
  void* data = IM_ALLOC(font.size());
  std::memcpy(data, font.data(), font.size());
  atlas.AddFontFromMemoryTTF(data, static_cast<int>(font.size()), program.pixels, nullptr, program.ranges);
  if (!atlas.Build()) std::printf("stb_truetype build failed\n");
  std::snprintf(texture[0], sizeof texture[0], "%d x %d", atlas.TexWidth, atlas.TexHeight);
}

void BuildWithFreeType(const Program& program, const std::string& font) {
  ImFontAtlas atlas;
  StartAtlas(atlas, program);
  if (AddFontAndBuild(&atlas, Bytes(font), program.pixels, program.ranges).font == nullptr)
    std::printf("FreeType build failed\n");
  std::snprintf(texture[1], sizeof texture[1], "%d x %d", atlas.TexWidth, atlas.TexHeight);
}

void CheckOnly(const Program& program, const std::string& font) {
  const GlyphRange latin1[] = {{0x20, 0xFF}};
  if (!IsUsableFontFile(Bytes(font), program.pixels, latin1)) std::printf("check failed\n");
}

// Median milliseconds of `kRounds` runs.
template <typename Run>
double Median(Run run) {
  std::vector<double> times;
  for (int i = 0; i < kRounds; ++i) {
    const Clock::time_point start = Clock::now();
    run();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main() {
  const std::string font = fixtures::ReadFile(QZ7_BENCH_FONT);
  if (font.empty()) {
    std::printf("no font at %s\n", QZ7_BENCH_FONT);
    return 1;
  }
  const Program programs[] = {{"game host", true, 26.0f, kLatin1}, {"launcher", false, 19.0f, nullptr}};
  std::printf("%zu-byte font, median of %d rounds, ms\n", font.size(), kRounds);
  for (const Program& program : programs) {
    const double before = Median([&] { BuildWithStbTruetype(program, font); });
    const double after = Median([&] { BuildWithFreeType(program, font); });
    const double check = Median([&] { CheckOnly(program, font); });
    std::printf("%-9s stb_truetype build %.2f (texture %s), font check + FreeType build %.2f (texture %s; the check "
                "alone %.2f)\n",
                program.name, before, texture[0], after, texture[1], check);
  }
  return 0;
}
