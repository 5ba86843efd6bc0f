// Extracts a synthetic disc image of more than 1 GiB (the two executables, hashed as
// they are written, other disc files and a content package), runs the install again
// over the complete installation (every file read and checked), and copies the same
// image file with the system's copy, in the same run.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "fixtures/game_image.h"
#include "fixtures/temp_dir.h"
#include "shell/disc_image.h"
#include "shell/game_files.h"
#include "shell/settings_files.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kMiB = 1 << 20;
constexpr int kRounds = 3;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

fixtures::XdvdfsBuilder BenchImage() {
  fixtures::StfsBuilder package;
  package.ChainForwards(true);
  uint32_t seed = 100;
  const int data = package.AddDirectory("Data");
  for (int file = 0; file < 4; ++file) {  // 256 MiB, a quarter of it found through the hash chain
    package.AddGeneratedFile("bundle" + std::to_string(file) + ".sb", 64 * kMiB, fixtures::PatternBytes(seed++), data,
                             file != 3);
  }
  for (int file = 0; file < 64; ++file) package.AddGeneratedFile("small" + std::to_string(file), 5000, fixtures::PatternBytes(seed++));
  // What the installed-state test looks for.
  package.AddGeneratedFile("package.mft", 300, fixtures::PatternBytes(seed++));
  package.AddGeneratedFile("HD.sb", 2 * kMiB, fixtures::PatternBytes(seed++), package.AddDirectory("Xenon", data));

  fixtures::XdvdfsBuilder image = fixtures::GameExecutablesImage(0x2080000);
  image.AddGeneratedFile("Data/layout.toc", 40000, fixtures::PatternBytes(seed++));
  for (int folder = 0; folder < 8; ++folder) {
    const std::string dir = "Data/Part" + std::to_string(folder);
    for (int file = 0; file < 12; ++file) {  // 768 MiB of large files and some small ones
      image.AddGeneratedFile(dir + "/level" + std::to_string(file) + ".sb", 8 * kMiB, fixtures::PatternBytes(seed++));
      image.AddGeneratedFile(dir + "/strings" + std::to_string(file) + ".txt", 3000 + file, fixtures::PatternBytes(seed++));
    }
  }
  fixtures::AddContentPackage(image, package);
  return image;
}

}  // namespace

int main() {
  fixtures::TempDir dir;
  const std::filesystem::path imagePath = dir / "bench.iso";
  std::printf("building image...\n");
  if (!BenchImage().Build().WriteTo(imagePath)) {
    std::printf("cannot write %s\n", imagePath.string().c_str());
    return 1;
  }
  const uint64_t imageSize = std::filesystem::file_size(imagePath);
  IsoVolume volume;
  std::wstring error;
  if (!OpenIsoVolume(imagePath.wstring(), volume, error)) {
    std::printf("open failed: %s\n", WideToUtf8(error).c_str());
    return 1;
  }

  double bestExtract = 1e9, bestCopy = 1e9, bestResume = 1e9;
  uint64_t extracted = 0;
  // Seconds the extraction into `target` takes, or a negative figure when it fails.
  auto extractInto = [&](const std::filesystem::path& target) {
    const auto start = Clock::now();
    error.clear();
    const bool ok = ExtractGameFiles(imagePath.wstring(), volume, (target / "disc").wstring(), (target / "hd").wstring(),
                                     SupportedRelease(),
                                     [&](const uint64_t& done, const uint64_t&, const std::wstring&) {
                                       extracted = done;
                                       return true;
                                     },
                                     error) == ExtractOutcome::Extracted;
    if (!ok) std::printf("extraction failed: %s\n", WideToUtf8(error).c_str());
    return ok ? Seconds(start) : -1.0;
  };
  for (int round = 0; round < kRounds; ++round) {
    const std::filesystem::path target = dir / ("game" + std::to_string(round));
    const double extract = extractInto(target);
    // Over the complete installation every file is read and checked, none written.
    const double resume = extract < 0 ? -1.0 : extractInto(target);
    if (resume < 0) return 1;
    const std::filesystem::path copy = dir / ("copy" + std::to_string(round) + ".iso");
    const auto start = Clock::now();
    if (!CopyFileW(imagePath.wstring().c_str(), copy.wstring().c_str(), FALSE)) {
      std::printf("copy failed\n");
      return 1;
    }
    const double copied = Seconds(start);
    std::printf("round %d: extract %.0f MiB in %.2f s (%.0f MiB/s), resume over it %.2f s, copy %.0f MiB in %.2f s "
                "(%.0f MiB/s)\n",
                round, extracted / double(kMiB), extract, extracted / double(kMiB) / extract, resume,
                imageSize / double(kMiB), copied, imageSize / double(kMiB) / copied);
    bestExtract = std::min(bestExtract, extract);
    bestResume = std::min(bestResume, resume);
    bestCopy = std::min(bestCopy, copied);
    std::filesystem::remove_all(target);
    std::filesystem::remove(copy);
  }
  const double extractRate = extracted / bestExtract, copyRate = imageSize / bestCopy;
  std::printf("image: %.0f MiB, %zu disc files\n", imageSize / double(kMiB), volume.files.size());
  std::printf("best extraction: %.0f MiB/s, best system copy: %.0f MiB/s\n", extractRate / kMiB, copyRate / kMiB);
  std::printf("ratio (extraction / copy): %.2f\n", extractRate / copyRate);
  std::printf("best resume over a complete installation: %.2f s (fresh install %.2f s)\n", bestResume, bestExtract);
  return 0;
}
