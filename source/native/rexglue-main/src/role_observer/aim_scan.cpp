#include "role_observer/aim_scan.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "toolkit/hook_toolkit.h"
#include "role_observer/role_observer.h"

namespace {

constexpr char kThreadName[] = "QZ7_AIM_SCAN";
constexpr size_t kFolderUnits = 260;
constexpr uint32_t kPollMilliseconds = 30;
constexpr int kSnapshotKey = 0x74;   // F5
constexpr int kCandidateKey = 0x71;  // F2

constexpr uint32_t kScannedBegin = 0x40000000;
constexpr uint32_t kScannedEnd = 0x90000000;
constexpr size_t kMaxBlocks = 40000;
constexpr uint32_t kSeedSizes[] = {5120, 2560, 1280, 640, 320, 160, 80};
// Sizes of a block found by the scan: pass 0 from 2048 down, passes 1 and 2 from 1024.
constexpr uint32_t kFoundSizes[] = {2048, 1024, 512, 256, 128, 64};
constexpr uint32_t kPassWindows[] = {~0u, 1024, 256};  // pass 0: the whole block
constexpr uint32_t kPasses = 3;

constexpr uint32_t kMaxCandidates = 400;
constexpr size_t kCandidateLineBytes = 64;
constexpr uint32_t kNudgeMilliseconds = 150;
constexpr float kNudge = 0.3f;
constexpr float kLargestCandidate = 10000.0f;

bool IsScannedAddress(uint32_t address) {
  return address >= kScannedBegin && address < kScannedEnd && address % 4 == 0;
}

void BeepFailed() { qz7::PlayBeep(300, 600); }

void BeepDone() {
  qz7::PlayBeep(1200, 70);
  qz7::PlayBeep(1200, 70);
}

void PutLE32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The guest bytes as they are now: a page freed before or during the copy ends it
// without a fault.
bool CopyGuestNow(uint8_t* base, uint32_t address, uint8_t* out, uint32_t size) {
  return qz7::CopyGuestBytes(base, address, out, size);
}

bool StoreGuestFloat(uint8_t* base, uint32_t address, float value) {
  return StoreGuestWord(base, address, std::bit_cast<uint32_t>(value));
}

struct Block {
  uint32_t address;
  uint32_t size;
};

// The blocks of one snapshot: every address seeds at most one block, and collecting
// stops at 40,000 blocks.
class BlockCollector {
 public:
  void Take(uint8_t* base, uint32_t address, std::span<const uint32_t> sizes) {
    if (!IsScannedAddress(address) || full() || !visited_.insert(address).second) return;
    for (const uint32_t size : sizes) {
      if (IsUsableGuestRange(base, address, size)) {
        blocks_.push_back(Block{address, size});
        return;
      }
    }
  }

  // Pass 0 scans the blocks that exist at its start, each later pass those the pass
  // before it added.
  void ScanPasses(uint8_t* base) {
    size_t begin = 0;
    for (uint32_t pass = 0; pass < kPasses && !full(); ++pass) {
      const size_t end = blocks_.size();
      for (size_t i = begin; i < end && !full(); ++i) Scan(base, blocks_[i], pass);
      begin = end;
    }
  }

  const std::vector<Block>& blocks() const { return blocks_; }

 private:
  bool full() const { return blocks_.size() >= kMaxBlocks; }

  // Every aligned big-endian word of the block's scanned part that points into the
  // scanned range seeds a block; a block no longer readable is not scanned.
  void Scan(uint8_t* base, Block block, uint32_t pass) {
    const uint32_t scanned = std::min(block.size, kPassWindows[pass]);
    words_.resize(scanned);
    if (!CopyGuestNow(base, block.address, words_.data(), scanned)) return;
    const std::span<const uint32_t> sizes = std::span(kFoundSizes).subspan(pass == 0 ? 0 : 1);
    for (uint32_t offset = 0; offset + 4 <= scanned && !full(); offset += 4) {
      Take(base, qz7::LoadBE32(words_.data() + offset), sizes);
    }
  }

  std::vector<Block> blocks_;
  std::unordered_set<uint32_t> visited_;
  std::vector<uint8_t> words_;
};

struct SnapshotResult {
  bool written;
  uint32_t blocks;
  int error;  // errno of the failure
};

// Writes "QZ7S", the block count and each block still readable now (address, size and
// its bytes as stored); a file that cannot be written completely is removed.
SnapshotResult WriteSnapshot(uint8_t* base, const std::wstring& path, const std::vector<Block>& blocks) {
  FILE* file = _wfopen(path.c_str(), L"wb");
  if (file == nullptr) return {false, 0, errno};
  uint8_t header[8] = {'Q', 'Z', '7', 'S'};
  bool ok = std::fwrite(header, 1, sizeof(header), file) == sizeof(header);
  uint32_t written = 0;
  std::vector<uint8_t> record;
  for (const Block& block : blocks) {
    if (!ok) break;
    record.resize(8 + size_t{block.size});
    if (!CopyGuestNow(base, block.address, record.data() + 8, block.size)) continue;
    PutLE32(record.data(), block.address);
    PutLE32(record.data() + 4, block.size);
    ok = std::fwrite(record.data(), 1, record.size(), file) == record.size();
    written += ok ? 1 : 0;
  }
  PutLE32(header + 4, written);
  ok = ok && std::fseek(file, 4, SEEK_SET) == 0 && std::fwrite(header + 4, 1, 4, file) == 4;
  int error = ok ? 0 : errno;
  if (std::fclose(file) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) _wremove(path.c_str());
  return {ok, written, error};
}

// A candidate's value: an aligned address of the scanned range holding a finite float
// of at most 10000 in size, in memory the test may write.
std::optional<float> CandidateValue(uint8_t* base, uint32_t address) {
  if (!IsScannedAddress(address)) return std::nullopt;
  const std::optional<float> value = qz7::ReadGuestFloat(base, address);
  if (!value || !std::isfinite(*value) || std::fabs(*value) > kLargestCandidate) return std::nullopt;
  if (!IsGuestRangeWritable(base, address, 4)) return std::nullopt;
  return value;
}

// Nudges the value by +0.3 and looks again after 150 ms: kept when the nudge stayed, and
// then the nudge is taken back; otherwise the game's value stays.
bool NudgeKeeps(uint8_t* base, uint32_t address, float before) {
  StoreGuestFloat(base, address, before + kNudge);
  qz7::SleepMilliseconds(kNudgeMilliseconds);
  const float after = qz7::ReadGuestFloat(base, address).value_or(NAN);
  const float moved = after - before;
  const bool kept = std::isfinite(after) && moved > 0.2f && moved < 0.4f;
  if (kept) StoreGuestFloat(base, address, after - kNudge);
  QZ7_LOG_WARN("QZ7_AIM_TEST {:08X} {:.4f} -> +0.3 -> {:.4f} {}", address, before, after, kept ? "KEPT" : "dropped");
  return kept;
}

class AimScanThread {
 public:
  explicit AimScanThread(std::wstring folder) : folder_(std::move(folder)) {}

  [[noreturn]] void Run() {
    QZ7_LOG_WARN("QZ7_AIM_SCAN active (F5 snapshot, F2 candidate test), {} chars of output path", folder_.size());
    for (;;) {
      qz7::SleepMilliseconds(kPollMilliseconds);
      Poll();
    }
  }

 private:
  // Down only while the game is in front; fires when down now and not at the last poll.
  static bool Fired(int key, bool& was_down) {
    const bool down = qz7::IsKeyDown(key) && qz7::IsOwnProcessInFront();
    const bool fired = down && !was_down;
    was_down = down;
    return fired;
  }

  void Poll() {
    const bool snapshot = Fired(kSnapshotKey, snapshot_down_);
    const bool candidates = Fired(kCandidateKey, candidates_down_);
    if (!snapshot && !candidates) return;
    uint8_t* base = ObservedGuestBase.load();
    QZ7_LOG_WARN("QZ7_AIM_SCAN key {} base={}", snapshot ? "F5" : "F2", base != nullptr ? "set" : "null");
    if (base == nullptr) return;
    if (candidates) {
      TestAimCandidates(base, folder_);
    } else {
      Snapshot(base);
    }
  }

  void Snapshot(uint8_t* base) {
    const uint32_t player = FirstHumanPlayer(base);
    if (player == 0) {
      QZ7_LOG_WARN("QZ7_AIM_SCAN no human player");
      BeepFailed();
      return;
    }
    const uint32_t soldier = SoldierOfPlayer(base, player);
    BlockCollector collector;
    collector.Take(base, player, kSeedSizes);
    if (soldier != 0) collector.Take(base, soldier, kSeedSizes);
    collector.ScanPasses(base);
    const std::wstring path = folder_ + L"\\aim-scan-" + std::to_wstring(number_) + L".bin";
    const SnapshotResult result = WriteSnapshot(base, path, collector.blocks());
    if (!result.written) {
      QZ7_LOG_WARN("QZ7_AIM_SCAN cannot write the snapshot file (errno {})", result.error);
      BeepFailed();
      return;
    }
    QZ7_LOG_WARN("QZ7_AIM_SCAN {} player={:08X} soldier={:08X} blocks={}", number_, player, soldier, result.blocks);
    BeepDone();
    ++number_;
  }

  std::wstring folder_;
  uint32_t number_ = 1;
  bool snapshot_down_ = false;
  bool candidates_down_ = false;
};

}  // namespace

AimScanner::AimScanner() : folder_(qz7::EnvValue(L"QZ7_AIM_SCAN", kFolderUnits).value_or(std::wstring())) {}

void AimScanner::Start() const {
  if (folder_.empty()) return;
  qz7::StartModuleThread(kThreadName, [folder = folder_] { AimScanThread(folder).Run(); });
}

void TestAimCandidates(uint8_t* base, const std::wstring& folder) {
  FILE* file = _wfopen((folder + L"\\candidates.txt").c_str(), L"r");
  if (file == nullptr) {
    QZ7_LOG_WARN("QZ7_AIM_TEST no candidates.txt");
    BeepFailed();
    return;
  }
  uint32_t tested = 0;
  uint32_t kept = 0;
  char line[kCandidateLineBytes];
  while (tested < kMaxCandidates && std::fgets(line, sizeof(line), file) != nullptr) {
    const auto address = static_cast<uint32_t>(std::strtoul(line, nullptr, 16));
    const std::optional<float> before = CandidateValue(base, address);
    if (!before) continue;
    ++tested;
    kept += NudgeKeeps(base, address, *before) ? 1 : 0;
  }
  std::fclose(file);
  QZ7_LOG_WARN("QZ7_AIM_TEST done: {} tested, {} kept", tested, kept);
  BeepDone();
}
