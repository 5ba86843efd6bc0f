// Lists and reads every file of a synthetic disc image of at least 1 GiB and compares
// the throughput with a plain sequential read of the same image file.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "fixtures/temp_dir.h"
#include "fixtures/xdvdfs_builder.h"
#include "shell/disc_image.h"
#include "shell/settings_files.h"
#include "shell/win32_file_source.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// The big files alone make 128 * 8 MiB = 1 GiB. The seed goes up with each file added, so the 256
// files take seeds 10 to 265 and no two share one.
fixtures::SparseImage BenchImage() {
  fixtures::XdvdfsBuilder builder(0x2080000);
  constexpr uint64_t kMiB = 1 << 20;
  uint32_t seed = 10;
  for (int folder = 0; folder < 8; ++folder) {
    for (int file = 0; file < 16; ++file) {  // 128 files of 8 MiB plus small ones
      const std::string dir = "Data/Part" + std::to_string(folder);
      builder.AddGeneratedFile(dir + "/bundle" + std::to_string(file) + ".bin", 8 * kMiB, fixtures::PatternBytes(seed++));
      builder.AddGeneratedFile(dir + "/small" + std::to_string(file) + ".txt", 3000 + file,
                               fixtures::PatternBytes(seed++));
    }
  }
  return builder.Build();
}

// Reads in pieces of at most the buffer's size and returns the bytes actually read, which is less
// than `size` when a read fails or yields nothing. With a 1 MiB buffer a 3000-byte file asks for
// 3000 bytes at once, an 8 MiB file for 1 MiB at a time. The buffer must not be empty.
uint64_t ReadRange(Win32FileSource& image, uint64_t offset, uint64_t size, std::vector<std::byte>& buffer) {
  uint64_t total = 0;
  while (total < size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - total));
    size_t got = 0;
    // A read that succeeds with no bytes has to end the loop too, as `total` would never grow.
    if (!image.ReadAt(offset + total, {buffer.data(), want}, got) || got == 0) break;
    total += got;
  }
  return total;
}

}  // namespace

int main() {
  fixtures::TempDir dir;
  const std::filesystem::path path = dir / "bench.iso";
  std::printf("building image...\n");
  if (!BenchImage().WriteTo(path)) {
    std::printf("cannot write %s\n", path.string().c_str());
    return 1;
  }
  const uint64_t imageSize = std::filesystem::file_size(path);
  std::vector<std::byte> buffer(1 << 20);

  // The image is already written; this time covers opening the volume and listing its files as
  // well as reading them.
  auto start = Clock::now();
  IsoVolume volume;
  std::wstring error;
  if (!OpenIsoVolume(path.wstring(), volume, error)) {
    std::printf("open failed: %s\n", WideToUtf8(error).c_str());
    return 1;
  }
  Win32FileSource image(path.wstring());
  uint64_t listedBytes = 0;
  for (const IsoFileEntry& file : volume.files) listedBytes += ReadRange(image, file.offset, file.size, buffer);
  const double listed = Seconds(start);

  // The same source and buffer serve again, so both passes have the same largest request.
  start = Clock::now();
  const uint64_t plainBytes = ReadRange(image, 0, imageSize, buffer);
  const double plain = Seconds(start);

  const double mib = 1024.0 * 1024.0;
  std::printf("image: %.0f MiB, %zu files\n", imageSize / mib, volume.files.size());
  std::printf("list + read every file: %.0f MiB in %.2f s = %.0f MiB/s\n", listedBytes / mib, listed,
              listedBytes / mib / listed);
  std::printf("plain sequential read:  %.0f MiB in %.2f s = %.0f MiB/s\n", plainBytes / mib, plain,
              plainBytes / mib / plain);
  // Compares rates, not times, because the passes read different byte counts: 1024 MiB in 2 s
  // against 1100 MiB in 2 s gives 512 / 550 = 0.93.
  std::printf("ratio (files / plain): %.2f\n", (listedBytes / listed) / (plainBytes / plain));
  return 0;
}
