#include "game_files.h"

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <unordered_set>
#include <vector>

#include "../formats/settings_text.h"
#include "../formats/stfs.h"
#include "../formats/stfs_hash_tree.h"
#include "background_flush.h"
#include "partial_file.h"
#include "path_limits.h"
#include "settings_files.h"
#include "sha256.h"
#include "win32_file_source.h"

namespace {

// Disc files are copied in pieces of 4 MiB (one progress report each), moved in
// steps small enough that the bytes read are still in the processor's caches when
// they are written; package blocks are gathered into writes of up to one report's
// worth of blocks.
constexpr size_t kDiscPiece = 0x400000;
constexpr uint32_t kPackageReportBlocks = 256;
static_assert(kGatheredBytes == kPackageReportBlocks * kStfsBlockSize);
constexpr std::string_view kSystemUpdatePrefix = "$SystemUpdate/";
constexpr std::string_view kContentPrefix = "Content/";
constexpr uint64_t kDefaultXexSize = 0x74000;
constexpr uint64_t kMainXexSize = 0x996000;
constexpr wchar_t kInstallMarkName[] = L"install-complete";
// What a scratch name adds to the temporary name at most: ".<process id>-<count>", each
// number of up to ten digits.
constexpr size_t kScratchNameUnits = 22;

std::wstring CannotRemove(const std::wstring& path) { return L"Datei kann nicht entfernt werden: " + path; }

// Why a temporary file for `target` could not be made: its leftover name, or the target.
std::wstring PartialFileProblem(const PartialFile& partial, const std::wstring& target) {
  return partial.leftoverKept() ? CannotRemove(partial.path()) : L"Datei kann nicht geschrieben werden: " + target;
}

// A file opened to be read; `writable` where it could be opened for writing too.
struct OpenedFile {
  HANDLE handle;
  bool writable;
};

// Opened with the access a flush needs where the file allows it (nothing is written
// through it), else for reading only.
OpenedFile OpenPresent(const std::wstring& path) {
  auto open = [&](DWORD access) {
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  const HANDLE writable = open(GENERIC_READ | GENERIC_WRITE);
  if (writable != INVALID_HANDLE_VALUE) return {writable, true};
  return {open(GENERIC_READ), false};
}

// A target present with its listed size, read to be compared with the image; one kept
// whole goes to the disk through the same handle.
class PresentFile {
 public:
  explicit PresentFile(const std::wstring& path) : PresentFile(OpenPresent(path)) {}
  bool valid() const { return file_.IsOpen(); }

  // Whether the file holds `bytes` at `at`; read ahead one copy step at a time.
  bool Holds(uint64_t at, std::span<const std::byte> bytes) {
    if (at < windowStart_ || at + bytes.size() > windowStart_ + window_.size()) {
      window_.resize(std::max(bytes.size(), kCopyStep));
      size_t got = 0;
      if (!file_.ReadAt(at, window_, got)) got = 0;
      window_.resize(got);
      windowStart_ = at;
      if (bytes.size() > got) return false;
    }
    return std::memcmp(window_.data() + (at - windowStart_), bytes.data(), bytes.size()) == 0;
  }
  // Appends its first `size` bytes to `out`.
  bool CopyTo(PartialFile& out, uint64_t size) {
    std::vector<std::byte> step(kCopyStep);
    for (uint64_t at = 0; at < size;) {
      const std::span<std::byte> bytes = std::span(step).first(static_cast<size_t>(std::min<uint64_t>(size - at, kCopyStep)));
      if (!file_.ReadExact(at, bytes) || !out.Append(bytes)) return false;
      at += bytes.size();
    }
    return true;
  }
  // The handle, for the flush of the file kept whole; invalid where the file refused
  // write access (a read-only one, one another program holds without sharing writes).
  HANDLE ReleaseForFlush() { return writable_ ? file_.Release() : INVALID_HANDLE_VALUE; }

 private:
  explicit PresentFile(OpenedFile opened) : file_(opened.handle), writable_(opened.writable) {}

  Win32FileSource file_;
  bool writable_;
  std::vector<std::byte> window_;
  uint64_t windowStart_ = 0;
};

// Brings one target to the image's bytes, handed in file order. A target present with
// its listed size is compared until its first difference; only from there is a new
// content written (starting with the equal bytes before the difference), which replaces
// the target once complete.
class TargetWriter {
 public:
  // `beforeWrite` runs once, before the new content is first written; a text it returns
  // stops the writing with that text.
  TargetWriter(const std::wstring& target, bool present, std::function<std::wstring()> beforeWrite)
      : target_(target), beforeWrite_(std::move(beforeWrite)) {
    if (present) {
      present_.emplace(target);
    } else {
      StartWriting();
    }
  }
  bool valid() const { return present_ ? present_->valid() : partial_ && partial_->valid(); }
  bool Put(std::span<const std::byte> bytes) {
    if (!partial_) {
      if (present_->Holds(position_, bytes)) {
        position_ += bytes.size();
        return true;
      }
      if (!StartWriting() || !present_->CopyTo(*partial_, position_)) return false;
    }
    position_ += bytes.size();
    return partial_->Append(bytes);
  }
  bool Flush() { return !partial_ || partial_->Flush(); }
  // Replaces the target with the flushed new content, the present target closed first so
  // that it can be replaced; nothing to do when the present target held every byte.
  bool Complete() {
    if (!partial_) return true;
    present_.reset();
    return partial_->MoveOverTarget();
  }
  // Once the target is complete, the handle that puts it on the disk: the new content's,
  // or the kept target's; invalid where the kept target refused write access.
  HANDLE ReleaseForFlush() {
    if (partial_) return partial_->ReleaseMoved();
    return present_ ? present_->ReleaseForFlush() : INVALID_HANDLE_VALUE;
  }
  // Why the target could not be opened or written.
  std::wstring FailureText() const {
    if (!failure_.empty()) return failure_;
    if (partial_ && !partial_->valid()) return PartialFileProblem(*partial_, target_);
    if (present_ && !present_->valid()) return L"Datei kann nicht geschrieben werden: " + target_;
    return L"Schreibfehler (Speicherplatz?): " + target_;
  }

 private:
  bool StartWriting() {
    failure_ = beforeWrite_();
    if (!failure_.empty()) return false;
    partial_.emplace(target_);
    return partial_->valid();
  }

  std::wstring target_;
  std::function<std::wstring()> beforeWrite_;
  std::wstring failure_;
  std::optional<PresentFile> present_;
  std::optional<PartialFile> partial_;
  uint64_t position_ = 0;
};

std::optional<uint64_t> ItemSize(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  return (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
}

bool HasSize(const std::wstring& path, uint64_t size) { return ItemSize(path) == size; }

// A path as the file system compares it, without regard to case.
std::wstring FoldedPath(std::wstring path) {
  CharUpperBuffW(path.data(), static_cast<DWORD>(path.size()));
  return path;
}

// The first item of the installed game that is missing or of the wrong size, in the
// order the installed-state test takes them; empty when all are there.
std::wstring GameItemsProblem(const std::wstring& discFolder, const std::wstring& hdFolder) {
  struct Item {
    std::wstring path;
    std::optional<uint64_t> size;
  };
  const Item items[] = {
      {discFolder + L"\\Default.xex", kDefaultXexSize},
      {discFolder + L"\\QZ7.Main.xex", kMainXexSize},
      {discFolder + L"\\Data\\layout.toc", std::nullopt},
      {hdFolder + L"\\package.mft", std::nullopt},
      {hdFolder + L"\\Data\\Xenon\\HD.sb", std::nullopt},
  };
  for (const Item& item : items) {
    const std::optional<uint64_t> size = ItemSize(item.path);
    if (!size) return L"Datei fehlt nach der Installation: " + item.path;
    if (item.size && size != item.size) return L"Datei hat die falsche Größe: " + item.path;
  }
  return {};
}

// Threads that hash package blocks beside the copy.
unsigned BlockCheckWorkers() { return std::clamp(std::thread::hardware_concurrency(), 2u, 4u) - 1; }

bool IsCopiedToDisc(std::string_view path) {
  return !path.starts_with(kSystemUpdatePrefix) && !path.starts_with(kContentPrefix);
}

// What a package file's read status means for the install; empty for Done and Stopped
// (the sink said why).
std::wstring PackageReadProblem(StfsReadStatus status, const std::wstring& name) {
  switch (status) {
    case StfsReadStatus::Done:
    case StfsReadStatus::Stopped: return {};
    case StfsReadStatus::Incomplete: return L"HD-Paket: Datei unvollständig: " + name;
    case StfsReadStatus::TooManyBlocks: return L"HD-Paket: Blockzahl passt nicht zur Größe: " + name;
    case StfsReadStatus::ReadFailed: return L"HD-Paket: Lesefehler in " + name;
    case StfsReadStatus::ChainEnded: return L"HD-Paket: Blockkette endet zu früh in " + name;
    case StfsReadStatus::ChainLoops: return L"HD-Paket: Blockkette läuft im Kreis in " + name;
    case StfsReadStatus::HashMismatch: return L"HD-Paket: Prüfsumme falsch in " + name;
    case StfsReadStatus::ChainTooLong: return L"HD-Paket: Blockkette länger als die Blockzahl in " + name;
    case StfsReadStatus::NotCovered: return L"HD-Paket: Block außerhalb des Hash-Baums in " + name;
  }
  return L"HD-Paket: Lesefehler in " + name;
}

// What the file table's read status means for the install; empty for Done.
std::wstring FileTableProblem(StfsReadStatus status) {
  if (status == StfsReadStatus::ReadFailed) return L"HD-Dateitabelle nicht lesbar";
  return PackageReadProblem(status, L"der Dateitabelle");
}

// Why the folders of the taken entries cannot be made: an entry outside every folder of
// the table, or a folder chain that loops (refused before any folder is made); empty
// when none.
std::wstring FolderProblem(const std::vector<StfsFileEntry>& entries) {
  const int64_t homeless = FindStfsEntryWithoutFolder(entries);
  if (homeless >= 0) return L"HD-Paket: Eintrag liegt in keinem Ordner: HD/" + Utf8ToWide(entries[homeless].name);
  const int64_t looped = FindStfsParentLoop(entries);
  if (looped >= 0) return L"HD-Paket: Ordner liegt in sich selbst: HD/" + Utf8ToWide(entries[looped].name);
  return {};
}

// The package's paths below the package root, one per entry (empty for folders), found
// before any folder is made; or why its files cannot be put in place below `hdFolder`:
// the first file whose folders lie deeper than the bound, or whose folder or longest
// name (its scratch name) is longer than the file calls take.
std::wstring PackagePaths(const std::vector<StfsFileEntry>& entries, const std::wstring& hdFolder,
                          std::vector<std::string>& paths) {
  const FilePathLimit limit(hdFolder);
  paths.assign(entries.size(), std::string());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].isDirectory) continue;
    const std::optional<std::string> path = StfsEntryPath(entries, i);
    if (!path) {
      return L"HD-Paket: Eintrag liegt zu tief (mehr als " + std::to_wstring(kStfsMaxPathDepth) + L" Ordner): HD/" +
             Utf8ToWide(entries[i].name);
    }
    const std::wstring target = LocalPathForIsoFile(hdFolder, *path);
    const std::wstring folder = target.substr(0, target.rfind(L'\\'));
    const std::wstring longestName = target + kPartialSuffix + std::wstring(kScratchNameUnits, L'0');
    if (!limit.TakesFolder(folder) || !limit.TakesFile(longestName)) {
      return L"HD-Paket: Zielpfad zu lang: HD/" + Utf8ToWide(*path);
    }
    paths[i] = *path;
  }
  return {};
}

// One run of the extraction: the open image, the totals, the error text, the mark of a
// complete installation and the digests of the release's executables as they are
// installed.
class Extraction {
 public:
  Extraction(Win32FileSource& image, const std::wstring& markPath, const InstallProgressCallback& progress,
             FileFlush flush, std::vector<std::wstring>& keptLeftovers, std::wstring& error)
      : image_(image),
        markPath_(markPath),
        progress_(progress),
        error_(error),
        keptLeftovers_(keptLeftovers),
        flush_(std::move(flush)) {}

  void SetTotal(uint64_t total) { total_ = total; }
  // Default.xex, written last, completes only once `release` is verified.
  void SetRelease(const ReleaseIdentity& release, const IsoFileEntry* mainXex, const std::wstring& lastTarget) {
    release_ = &release;
    mainXex_ = mainXex;
    lastTarget_ = lastTarget;
  }

  bool CopyDiscFile(const IsoFileEntry& file, const std::wstring& target) {
    const std::wstring name = Utf8ToWide(file.path);
    const bool last = target == lastTarget_;
    std::unique_ptr<TargetWriter> out = OpenTarget(target, file.size);
    if (!out) return false;
    // The main executable is hashed beside the copy: its digest is needed only at the end.
    std::optional<Sha256> lastHash;
    if (last) lastHash.emplace();
    if (&file == mainXex_) mainXexHash_ = std::make_unique<BackgroundSha256>();
    BackgroundSha256* mainXexHash = &file == mainXex_ ? mainXexHash_.get() : nullptr;
    if (file.size == 0) return (!last || VerifyRelease()) && Complete(*out, target);
    const size_t bufferSize = static_cast<size_t>(std::min<uint64_t>(file.size, kCopyStep));
    auto buffer = std::make_unique_for_overwrite<std::byte[]>(std::max<size_t>(bufferSize, 1));
    for (uint64_t remaining = file.size; remaining > 0;) {
      const size_t piece = static_cast<size_t>(std::min<uint64_t>(remaining, kDiscPiece));
      for (size_t moved = 0; moved < piece;) {
        const size_t step = std::min(piece - moved, kCopyStep);
        const std::span<std::byte> bytes(buffer.get(), step);
        if (!image_.ReadExact(file.offset + file.size - remaining + moved, bytes)) {
          return Fail(L"Lesefehler in der ISO bei " + name);
        }
        if (lastHash) lastHash->Update(bytes);
        if (mainXexHash) mainXexHash->Update(bytes);
        // Default.xex's digest is verified before its last bytes are written.
        if (lastHash && moved + step == remaining) {
          defaultXexDigest_ = lastHash->FinishHex().value_or(std::string());
          if (!VerifyRelease()) return false;
        }
        if (!out->Put(bytes)) return Fail(out->FailureText());
        moved += step;
      }
      if (!out->Flush()) return Fail(out->FailureText());
      done_ += piece;
      remaining -= piece;
      // The file is in place before its last report, so a cancel there keeps it.
      if (remaining == 0 && !Complete(*out, target)) return false;
      if (!Report(name)) return false;
    }
    return true;
  }

  // The file's blocks are checked against the package's hash tree; the target is
  // replaced only when every one of them matched.
  bool CopyPackageFile(const StfsPackageReader& reader, StfsHashTree& tree, StfsBlockCheck& check,
                       const StfsFileEntry& entry, const std::wstring& name, const std::wstring& target) {
    std::unique_ptr<TargetWriter> out = OpenTarget(target, entry.size);
    if (!out) return false;
    // Every block counted as done in a report is written before the report.
    auto writeFailed = [&] { return Fail(out->FailureText()); };
    const StfsReadStatus status =
        ReadStfsFileData(reader, entry, tree, check, [&](std::span<const std::byte> piece, uint32_t index) {
          if (!out->Put(piece)) return writeFailed();
          done_ += piece.size();
          if (index % kPackageReportBlocks != 0) return true;
          return out->Flush() ? Report(name) : writeFailed();
        });
    if (status == StfsReadStatus::Stopped) return false;
    if (status != StfsReadStatus::Done) return Fail(PackageReadProblem(status, name));
    return (out->Flush() || writeFailed()) && Complete(*out, target);
  }

  // Compares the installed executables' digests with the release's; on a mismatch
  // fails with the version check's text.
  bool VerifyRelease() {
    if (mainXexHash_) {
      mainXexDigest_ = mainXexHash_->FinishHex().value_or(std::string());
      mainXexHash_.reset();
    }
    if (MatchesRelease(*release_, defaultXexDigest_, mainXexDigest_)) return true;
    otherRelease_ = true;
    return Fail(OtherReleaseMessage());
  }
  bool otherRelease() const { return otherRelease_; }

  // Removes the mark of a complete installation, once; the text of the failure, or empty.
  std::wstring RemoveMark() {
    if (markRemoved_) return {};
    if (!RemoveItem(markPath_, ReadOnlyItem::Replace)) return CannotRemove(markPath_);
    markRemoved_ = true;
    return {};
  }
  // Waits until every file this run wrote or kept is on the disk (or its flush failed).
  void AwaitFlushes() { flush_.Finish(); }
  bool FinishFlushes() {
    const std::wstring failed = flush_.Finish();
    return failed.empty() || Fail(L"Schreibfehler (Speicherplatz?): " + failed);
  }
  // Writes the mark, on the disk before it takes its name, after every file of the
  // installation was checked and is on the disk. The mark is the install's own: one
  // left read-only is replaced all the same.
  bool WriteMark() {
    SweepFolderOf(markPath_);
    PartialFile mark(markPath_);
    if (!mark.valid()) return Fail(PartialFileProblem(mark, markPath_));
    if (!mark.FlushToDisk()) return Fail(L"Schreibfehler (Speicherplatz?): " + markPath_);
    return mark.MoveOverTarget(ReadOnlyItem::Replace) || Fail(L"Datei kann nicht geschrieben werden: " + markPath_);
  }

  void ReportFinished() {
    if (progress_) progress_(total_, total_, std::wstring());
  }

  bool Fail(const std::wstring& message) {
    error_ = message;
    return false;
  }

 private:
  std::unique_ptr<TargetWriter> OpenTarget(const std::wstring& target, uint64_t size) {
    SweepFolderOf(target);
    // A name that came before (entries of one path) is let go by its flush first.
    if (completed_.contains(FoldedPath(target))) AwaitFlushes();
    const bool present = HasSize(target, size);
    if (!present && !CreateFoldersOf(target)) {
      Fail(L"Ordner kann nicht angelegt werden: " + target);
      return nullptr;
    }
    auto out = std::make_unique<TargetWriter>(target, present, [this] { return RemoveMark(); });
    if (!out->valid()) {
      Fail(out->FailureText());
      return nullptr;
    }
    return out;
  }

  // Puts the new content in place; once there, the file, written or kept, goes to the
  // disk in the background.
  bool Complete(TargetWriter& out, const std::wstring& target) {
    if (!out.Complete()) return Fail(L"Datei kann nicht geschrieben werden: " + target);
    const HANDLE file = out.ReleaseForFlush();
    if (file == INVALID_HANDLE_VALUE) return true;
    flush_.Add(file, target);
    completed_.insert(FoldedPath(target));
    return true;
  }

  // Removes what cut-off writes of the install left in the target's folder, the first
  // time a target of that folder comes. One that cannot be removed does no harm where
  // it is: it stays and is noted (a temporary name that is needed stops the install when
  // its PartialFile cannot replace it).
  void SweepFolderOf(const std::wstring& target) {
    const std::wstring folder = target.substr(0, target.rfind(L'\\'));
    if (!sweptFolders_.insert(folder).second) return;
    for (std::wstring& kept : RemovePartialLeftovers(folder)) keptLeftovers_.push_back(std::move(kept));
  }

  // Files come folder by folder: the folders of the previous target are known to exist.
  bool CreateFoldersOf(const std::wstring& target) {
    const std::wstring folder = target.substr(0, target.rfind(L'\\') + 1);
    if (folder == createdFolder_) return true;
    if (!CreateDirectories(target)) return false;
    createdFolder_ = folder;
    return true;
  }

  bool Report(const std::wstring& name) {
    if (!progress_ || progress_(done_, total_, name)) return true;
    return Fail(L"cancelled");
  }

  Win32FileSource& image_;
  std::wstring markPath_;
  bool markRemoved_ = false;
  const InstallProgressCallback& progress_;
  std::wstring& error_;
  std::vector<std::wstring>& keptLeftovers_;
  uint64_t done_ = 0;
  uint64_t total_ = 0;
  const ReleaseIdentity* release_ = nullptr;
  const IsoFileEntry* mainXex_ = nullptr;
  std::wstring lastTarget_;
  std::wstring createdFolder_;
  std::unordered_set<std::wstring> sweptFolders_;
  std::unordered_set<std::wstring> completed_;  // folded paths of the files handed to the flush
  BackgroundFlush flush_;
  std::unique_ptr<BackgroundSha256> mainXexHash_;
  std::string mainXexDigest_;
  std::string defaultXexDigest_;
  bool otherRelease_ = false;
};

}  // namespace

std::wstring LocalPathForIsoFile(const std::wstring& folder, std::string_view relativePath) {
  std::wstring relative = Utf8ToWide(relativePath);
  std::replace(relative.begin(), relative.end(), L'/', L'\\');
  return folder + L"\\" + relative;
}

bool CreateDirectories(const std::wstring& path) {
  for (size_t at = path.find(L'\\', 3); at != std::wstring::npos; at = path.find(L'\\', at + 1)) {
    const std::wstring folder = path.substr(0, at);
    if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
  }
  return true;
}

std::wstring InstallMarkPath(const std::wstring& discFolder) {
  return discFolder.substr(0, discFolder.find_last_of(L"\\/") + 1) + kInstallMarkName;
}

std::wstring InstalledStateProblem(const std::wstring& discFolder, const std::wstring& hdFolder) {
  const std::wstring items = GameItemsProblem(discFolder, hdFolder);
  if (!items.empty()) return items;
  const std::wstring mark = InstallMarkPath(discFolder);
  return ItemSize(mark) ? std::wstring() : L"Datei fehlt nach der Installation: " + mark;
}

bool IsGameInstalled(const std::wstring& discFolder, const std::wstring& hdFolder) {
  return InstalledStateProblem(discFolder, hdFolder).empty();
}

ExtractOutcome ExtractGameFiles(const std::wstring& imagePath, const IsoVolume& volume,
                                const std::wstring& discFolder, const std::wstring& hdFolder,
                                const ReleaseIdentity& release, const InstallProgressCallback& progress,
                                std::wstring& error, std::vector<std::wstring>* keptLeftovers, FileFlush flush) {
  std::vector<std::wstring> ignored;
  std::vector<std::wstring>& kept = keptLeftovers ? *keptLeftovers : ignored;
  kept.clear();
  const ListedExecutables executables = FindListedExecutables(volume);
  const std::wstring listingProblem = ListedReleaseProblem(executables, release);
  if (!listingProblem.empty()) {
    error = listingProblem;
    return ExtractOutcome::OtherRelease;
  }
  Win32FileSource image(imagePath, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN);
  Extraction run(image, InstallMarkPath(discFolder), progress, std::move(flush), kept, error);
  auto fail = [&](const std::wstring& message) {
    run.Fail(message);
    return ExtractOutcome::Failed;
  };
  if (!image.IsOpen()) return fail(L"ISO kann nicht geöffnet werden.");

  const auto package = std::find_if(volume.files.begin(), volume.files.end(), [](const IsoFileEntry& file) {
    return AsciiLower(file.path) == AsciiLower(kContentPackagePath);
  });
  if (package == volume.files.end()) return fail(L"HD-Paket fehlt auf der Disc.");

  StfsPackageReader reader;
  StfsTableLocation table;
  switch (OpenStfsPackage(image, package->offset, package->size, reader, table)) {
    case StfsOpenStatus::Ok: break;
    case StfsOpenStatus::Unreadable: return fail(L"HD-Paket nicht lesbar");
    case StfsOpenStatus::NotStfs: return fail(L"HD-Paket hat kein STFS-Format");
  }
  StfsHashTree tree(reader);
  std::vector<StfsFileEntry> entries;
  const std::wstring tableProblem = FileTableProblem(ReadStfsFileTable(reader, table, tree, entries));
  if (!tableProblem.empty()) return fail(tableProblem);
  const std::wstring folderProblem = FolderProblem(entries);
  if (!folderProblem.empty()) return fail(folderProblem);
  std::vector<std::string> paths;
  const std::wstring pathProblem = PackagePaths(entries, hdFolder, paths);
  if (!pathProblem.empty()) return fail(pathProblem);

  uint64_t total = 0;
  for (const IsoFileEntry& file : volume.files) {
    if (IsCopiedToDisc(file.path)) total += file.size;
  }
  for (const StfsFileEntry& entry : entries) {
    if (!entry.isDirectory) total += entry.size;
  }
  run.SetTotal(total);

  // Default.xex is written last, once every other file is in place.
  const IsoFileEntry* lastFile = executables.defaultXex;
  const std::wstring lastTarget = LocalPathForIsoFile(discFolder, lastFile->path);
  const std::wstring mainXexTarget = LocalPathForIsoFile(discFolder, executables.mainXex->path);
  run.SetRelease(release, executables.mainXex, lastTarget);
  // Whatever stops the files' copy but a cancel leaves the game not installed: what
  // was kept may not be sound. Executables of another release are removed.
  auto stopped = [&] {
    run.AwaitFlushes();
    if (error != L"cancelled") run.RemoveMark();
    if (!run.otherRelease()) return ExtractOutcome::Failed;
    RemoveItem(lastTarget);
    RemoveItem(mainXexTarget);
    return ExtractOutcome::OtherRelease;
  };

  for (const IsoFileEntry& file : volume.files) {
    if (!IsCopiedToDisc(file.path) || &file == lastFile) continue;
    if (!run.CopyDiscFile(file, LocalPathForIsoFile(discFolder, file.path))) return stopped();
  }
  StfsBlockCheck check(BlockCheckWorkers());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].isDirectory) continue;
    const std::wstring target = LocalPathForIsoFile(hdFolder, paths[i]);
    if (!run.CopyPackageFile(reader, tree, check, entries[i], L"HD/" + Utf8ToWide(paths[i]), target)) return stopped();
  }
  if (!run.CopyDiscFile(*lastFile, lastTarget)) return stopped();

  const std::wstring missing = GameItemsProblem(discFolder, hdFolder);
  if (!missing.empty()) {
    run.Fail(missing);
    return stopped();
  }
  if (!run.FinishFlushes() || !run.WriteMark()) return stopped();
  run.ReportFinished();
  return ExtractOutcome::Extracted;
}
