// Extracts a synthetic disc image of more than 1 GiB (the two executables, hashed as
// they are written, other disc files and a content package; every file on the disk
// before the mark), runs the install again over the complete installation (every file
// read and checked), and copies the same image file with the system's copy, once left
// in the cache and once until it is on the disk, in the same run.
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

bool FlushToDisk(const std::filesystem::path& path) {
  const HANDLE file =
      CreateFileW(path.wstring().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool flushed = FlushFileBuffers(file);
  CloseHandle(file);
  return flushed;
}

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
  // The image's own writing goes to the disk before any timing, so that it does not
  // compete with the first round's.
  if (!FlushToDisk(imagePath)) {
    std::printf("cannot flush %s\n", imagePath.string().c_str());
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
  // Seconds the system's copy of the image takes, or a negative figure when it fails;
  // with `toDisk`, until the copy is on the disk, as the install's files are.
  auto copyImage = [&](const std::filesystem::path& copy, bool toDisk) {
    const auto start = Clock::now();
    if (!CopyFileW(imagePath.wstring().c_str(), copy.wstring().c_str(), FALSE)) return -1.0;
    if (toDisk && !FlushToDisk(copy)) return -1.0;
    const double seconds = Seconds(start);
    std::filesystem::remove(copy);
    return seconds;
  };
  double bestFlushedCopy = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    const std::filesystem::path target = dir / ("game" + std::to_string(round));
    const double extract = extractInto(target);
    // Over the complete installation every file is read and checked, none written.
    const double resume = extract < 0 ? -1.0 : extractInto(target);
    if (resume < 0) return 1;
    std::filesystem::remove_all(target);
    const double copied = copyImage(dir / "copy.iso", false);
    const double flushedCopy = copyImage(dir / "flushed-copy.iso", true);
    if (copied < 0 || flushedCopy < 0) {
      std::printf("copy failed\n");
      return 1;
    }
    std::printf("round %d: extract %.0f MiB in %.2f s (%.0f MiB/s), resume over it %.2f s, copy %.0f MiB in %.2f s "
                "(%.0f MiB/s), on the disk in %.2f s (%.0f MiB/s)\n",
                round, extracted / double(kMiB), extract, extracted / double(kMiB) / extract, resume,
                imageSize / double(kMiB), copied, imageSize / double(kMiB) / copied, flushedCopy,
                imageSize / double(kMiB) / flushedCopy);
    bestExtract = std::min(bestExtract, extract);
    bestResume = std::min(bestResume, resume);
    bestCopy = std::min(bestCopy, copied);
    bestFlushedCopy = std::min(bestFlushedCopy, flushedCopy);
  }
  const double extractRate = extracted / bestExtract, copyRate = imageSize / bestCopy;
  const double flushedCopyRate = imageSize / bestFlushedCopy;
  std::printf("image: %.0f MiB, %zu disc files\n", imageSize / double(kMiB), volume.files.size());
  std::printf("best extraction (every file on the disk before the mark): %.0f MiB/s\n", extractRate / kMiB);
  std::printf("best system copy: %.0f MiB/s, on the disk: %.0f MiB/s\n", copyRate / kMiB, flushedCopyRate / kMiB);
  std::printf("ratio (extraction / copy on the disk): %.2f\n", extractRate / flushedCopyRate);
  std::printf("ratio (extraction / copy left in the cache): %.2f\n", extractRate / copyRate);
  std::printf("best resume over a complete installation: %.2f s (fresh install %.2f s)\n", bestResume, bestExtract);
  return 0;
}
