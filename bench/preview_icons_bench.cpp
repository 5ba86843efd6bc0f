// Time of making the whole catalogue's preview icons from a bundle set of 108
// textures, and of the check when every icon exists.
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "fixtures/temp_dir.h"
#include "fixtures/texture_builder.h"
#include "formats/customization_catalog.h"
#include "shell/preview_icons.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 5;

double Milliseconds(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

}  // namespace

int main() {
  fixtures::TempDir dir;
  // The bundle files written below and the icon folder cleared in each round sit under this same
  // root, so the layout and those literal paths have to agree.
  const FolderLayout layout = FolderLayoutForRoot(dir.path().wstring());
  std::vector<fixtures::IconTexture> icons;
  for (size_t row = 0; row < CustomizationCatalog.size(); ++row) {
    const CustomizationItem& item = CustomizationCatalog[row];
    // The last field is false for rows 0, 3, 6 and so on and true for the two rows between, so the
    // set mixes both kinds.
    icons.push_back({item.id, std::string(item.thumbnailPath), 256, 256, row % 3 != 0});
  }
  const fixtures::IconGameFiles files = fixtures::BuildIconGameFiles(icons);
  if (!fixtures::WriteIconGameFiles(files, dir / "game" / "disc")) {
    std::printf("cannot write the game files\n");
    return 1;
  }
  std::printf("bundle set: %zu textures of 256x256, front-end %zu KiB, chunks %zu KiB, toc %zu bytes\n", icons.size(),
              files.frontEnd.size() / 1024, files.textures.size() / 1024, files.toc.size());

  double best = 1e9;
  int made = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Without this, later rounds would find the icons of the round before. It runs ahead of the
    // clock, so deleting is not timed, and a folder not yet there is no error.
    std::filesystem::remove_all(dir / "game" / "icons");
    const auto start = Clock::now();
    made = EnsurePreviewIcons(layout);
    const double ms = Milliseconds(start);
    best = std::min(best, ms);
    std::printf("round %d: %d icons in %.1f ms\n", round, made, ms);
  }
  // The last round's icons are still in place here.
  const auto start = Clock::now();
  const int present = EnsurePreviewIcons(layout);
  std::printf("all %d present: %.2f ms\n", present, Milliseconds(start));
  // With no icons made, the divisor becomes 1 instead of 0.
  std::printf("best: %d icons in %.1f ms (%.2f ms per icon)\n", made, best, best / (made ? made : 1));
  return 0;
}
