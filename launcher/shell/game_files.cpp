#include "game_files.h"

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "../formats/settings_text.h"
#include "../formats/stfs.h"
#include "settings_files.h"
#include "sha256.h"
#include "win32_file_source.h"

namespace {

// Disc files are copied in pieces of 4 MiB (one progress report each), moved in
// steps small enough that the bytes read are still in the processor's caches when
// they are written; package blocks are gathered into writes of up to one report's
// worth of blocks.
constexpr size_t kDiscPiece = 0x400000;
constexpr size_t kCopyStep = 0x20000;
constexpr uint32_t kPackageReportBlocks = 256;
constexpr size_t kPackageRun = kPackageReportBlocks * kStfsBlockSize;
constexpr std::string_view kSystemUpdatePrefix = "$SystemUpdate/";
constexpr std::string_view kContentPrefix = "Content/";
constexpr uint64_t kDefaultXexSize = 0x74000;
constexpr uint64_t kMainXexSize = 0x996000;
// Appended to a target's name while its new content is written.
constexpr wchar_t kPartialSuffix[] = L".qz7tmp";

// A target's new content, written under a temporary name in the target's own folder and
// moved over the target once complete: the target's name only ever holds a complete
// file, and a link there is replaced, never written through. Appended bytes of less
// than a copy step are gathered up to one package run and written by Flush. Not
// shared; removed again unless it was moved.
class PartialFile {
 public:
  explicit PartialFile(const std::wstring& target) : target_(target), path_(target + kPartialSuffix) {
    // A file a killed run left under this name, or a link of this name, goes first (a
    // link itself, never what it names); delete access renames or removes it.
    DeleteFileW(path_.c_str());
    handle_ = CreateFileW(path_.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  ~PartialFile() {
    if (!valid()) return;
    if (!moved_) {
      FILE_DISPOSITION_INFO dispose{TRUE};
      SetFileInformationByHandle(handle_, FileDispositionInfo, &dispose, sizeof dispose);
    }
    CloseHandle(handle_);
  }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }

  bool Append(std::span<const std::byte> bytes) {
    if (pending_.size() + bytes.size() > kPackageRun && !Flush()) return false;
    if (pending_.empty() && bytes.size() >= kCopyStep) return Write(bytes);
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    return true;
  }
  bool Flush() {
    const bool ok = pending_.empty() || Write(pending_);
    pending_.clear();
    return ok;
  }
  // Moves the flushed file over the target, renaming it through its own handle (under
  // Wine a quarter of the cost of a move by name). A read-only target is kept, as
  // Windows keeps it.
  bool MoveOverTarget() {
    const DWORD attributes = GetFileAttributesW(target_.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) return false;
    const size_t nameBytes = target_.size() * sizeof(wchar_t);
    std::vector<std::byte> buffer(offsetof(FILE_RENAME_INFO, FileName) + nameBytes + sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = TRUE;
    rename->FileNameLength = static_cast<DWORD>(nameBytes);
    std::memcpy(rename->FileName, target_.data(), nameBytes);
    moved_ = SetFileInformationByHandle(handle_, FileRenameInfo, rename, static_cast<DWORD>(buffer.size()));
    return moved_;
  }

 private:
  bool Write(std::span<const std::byte> bytes) {
    DWORD written = 0;
    return WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
  }

  std::wstring target_;
  std::wstring path_;
  HANDLE handle_;
  std::vector<std::byte> pending_;
  bool moved_ = false;
};

// A target present with its listed size, read to be compared with the image.
class PresentFile {
 public:
  explicit PresentFile(const std::wstring& path) : file_(path) {}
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

 private:
  Win32FileSource file_;
  std::vector<std::byte> window_;
  uint64_t windowStart_ = 0;
};

// Brings one target to the image's bytes, handed in file order. A target present with
// its listed size is compared until its first difference; only from there is a new
// content written (starting with the equal bytes before the difference), which replaces
// the target once complete.
class TargetWriter {
 public:
  // `firstWrite` runs once, before the new content is first written.
  TargetWriter(const std::wstring& target, bool present, std::function<void()> firstWrite)
      : target_(target), firstWrite_(std::move(firstWrite)) {
    if (present) {
      present_.emplace(target);
    } else {
      StartWriting();
    }
  }
  bool valid() const { return present_ ? present_->valid() : partial_->valid(); }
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
  // Replaces the target with the flushed new content; nothing to do when the present
  // target held every byte. The present target is closed first, so that it can be replaced.
  bool Complete() {
    present_.reset();
    return !partial_ || partial_->MoveOverTarget();
  }

 private:
  bool StartWriting() {
    firstWrite_();
    partial_.emplace(target_);
    return partial_->valid();
  }

  std::wstring target_;
  std::function<void()> firstWrite_;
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

// Threads that hash package blocks beside the copy.
unsigned BlockCheckWorkers() { return std::clamp(std::thread::hardware_concurrency(), 2u, 4u) - 1; }

bool IsCopiedToDisc(std::string_view path) {
  return !path.starts_with(kSystemUpdatePrefix) && !path.starts_with(kContentPrefix);
}

// SHA-256 of a local file's first `size` bytes, or empty.
std::string HashLocalFile(const std::wstring& path, uint64_t size) {
  Win32FileSource file(path);
  return file.IsOpen() ? HashIsoRangeSha256(file.handle(), 0, size) : std::string();
}

// One run of the extraction: the open image, the totals, the error text, and the
// digests of the release's executables as they are installed.
class Extraction {
 public:
  Extraction(Win32FileSource& image, PresentFiles present, const InstallProgressCallback& progress,
             std::wstring& error)
      : image_(image), present_(present), progress_(progress), error_(error) {}

  void SetTotal(uint64_t total) { total_ = total; }
  // `removeCompletion` runs before the first byte of any target but the completion file
  // is written, and when the package's hashes refuse a file; the completion file is
  // written last, after `release` is verified.
  void SetCompletion(const ReleaseIdentity& release, const IsoFileEntry* mainXex, const std::wstring& completionTarget,
                     std::function<void()> removeCompletion) {
    release_ = &release;
    mainXex_ = mainXex;
    completionTarget_ = completionTarget;
    removeCompletion_ = std::move(removeCompletion);
  }

  // Counts a file that is kept as it is; true when it is. Resuming keeps every file of
  // the right size, an executable only when it is the release's; setting up again
  // keeps none unread.
  bool SkipComplete(const IsoFileEntry* file, const std::wstring& target, uint64_t size) {
    if (present_ != PresentFiles::KeepRightSized || !HasSize(target, size)) return false;
    if (file == mainXex_ || target == completionTarget_) {
      const bool main = file == mainXex_;
      std::string& digest = main ? mainXexDigest_ : completionDigest_;
      digest = HashLocalFile(target, size);
      if (digest != (main ? release_->mainXex.digest : release_->defaultXex.digest)) return false;
    }
    done_ += size;
    return true;
  }

  bool CopyDiscFile(const IsoFileEntry& file, const std::wstring& target) {
    const std::wstring name = Utf8ToWide(file.path);
    const bool completion = target == completionTarget_;
    std::unique_ptr<TargetWriter> out = OpenTarget(target, file.size, completion);
    if (!out) return false;
    // The main executable is hashed beside the copy: its digest is needed only at the end.
    std::optional<Sha256> completionHash;
    if (completion) completionHash.emplace();
    if (&file == mainXex_) mainXexHash_ = std::make_unique<BackgroundSha256>();
    BackgroundSha256* mainXexHash = &file == mainXex_ ? mainXexHash_.get() : nullptr;
    if (file.size == 0) return (!completion || VerifyRelease()) && Complete(*out, target);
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
        if (completionHash) completionHash->Update(bytes);
        if (mainXexHash) mainXexHash->Update(bytes);
        // The completion file's digest is verified before its last bytes are written.
        if (completionHash && moved + step == remaining) {
          completionDigest_ = completionHash->FinishHex().value_or(std::string());
          if (!VerifyRelease()) return false;
        }
        if (!out->Put(bytes)) return Fail(L"Schreibfehler (Speicherplatz?): " + target);
        moved += step;
      }
      if (!out->Flush()) return Fail(L"Schreibfehler (Speicherplatz?): " + target);
      done_ += piece;
      remaining -= piece;
      // The file is in place before its last report, so a cancel there keeps it.
      if (remaining == 0 && !Complete(*out, target)) return false;
      if (!Report(name)) return false;
    }
    return true;
  }

  // The file's blocks are checked against the package's hashes; the target is replaced
  // only when every one of them matched. A file they refuse leaves the game not installed,
  // whatever was kept of an earlier installation.
  bool CopyPackageFile(const StfsPackageReader& reader, StfsBlockCheck& check, const StfsFileEntry& entry,
                       const std::wstring& name, const std::wstring& target) {
    std::unique_ptr<TargetWriter> out = OpenTarget(target, entry.size, false);
    if (!out) return false;
    // Every block counted as done in a report is written before the report.
    auto writeFailed = [&] { return Fail(L"Schreibfehler (Speicherplatz?): " + target); };
    const StfsReadStatus status =
        ReadStfsFileData(reader, entry, check, [&](std::span<const std::byte> piece, uint32_t index) {
          if (!out->Put(piece)) return writeFailed();
          done_ += piece.size();
          if (index % kPackageReportBlocks != 0) return true;
          return out->Flush() ? Report(name) : writeFailed();
        });
    switch (status) {
      case StfsReadStatus::Done: return (out->Flush() || writeFailed()) && Complete(*out, target);
      case StfsReadStatus::Stopped: return false;
      case StfsReadStatus::Incomplete: return Fail(L"HD-Paket: Datei unvollständig: " + name);
      case StfsReadStatus::ReadFailed: return Fail(L"HD-Paket: Lesefehler in " + name);
      case StfsReadStatus::ChainEnded: return Fail(L"HD-Paket: Blockkette endet zu früh in " + name);
      case StfsReadStatus::HashMismatch:
        removeCompletion_();
        return Fail(L"HD-Paket: Prüfsumme falsch in " + name);
    }
    return false;
  }

  // Compares the installed executables' digests with the release's; on a mismatch
  // removes both executables and fails with the version check's text.
  bool VerifyRelease() {
    if (mainXexHash_) {
      mainXexDigest_ = mainXexHash_->FinishHex().value_or(std::string());
      mainXexHash_.reset();
    }
    if (MatchesRelease(*release_, completionDigest_, mainXexDigest_)) return true;
    otherRelease_ = true;
    return Fail(OtherReleaseMessage());
  }
  bool otherRelease() const { return otherRelease_; }

  void ReportFinished() {
    if (progress_) progress_(total_, total_, std::wstring());
  }

  bool Fail(const std::wstring& message) {
    error_ = message;
    return false;
  }

 private:
  std::unique_ptr<TargetWriter> OpenTarget(const std::wstring& target, uint64_t size, bool completion) {
    const bool present = present_ == PresentFiles::CompareContent && HasSize(target, size);
    if (!present && !CreateFoldersOf(target)) {
      Fail(L"Ordner kann nicht angelegt werden: " + target);
      return nullptr;
    }
    // The completion file is only ever replaced by its own writer: nothing needs removing first.
    std::function<void()> firstWrite = completion ? std::function<void()>([] {}) : removeCompletion_;
    auto out = std::make_unique<TargetWriter>(target, present, std::move(firstWrite));
    if (!out->valid()) {
      Fail(L"Datei kann nicht geschrieben werden: " + target);
      return nullptr;
    }
    return out;
  }

  bool Complete(TargetWriter& out, const std::wstring& target) {
    return out.Complete() || Fail(L"Datei kann nicht geschrieben werden: " + target);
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
  PresentFiles present_;
  const InstallProgressCallback& progress_;
  std::wstring& error_;
  uint64_t done_ = 0;
  uint64_t total_ = 0;
  const ReleaseIdentity* release_ = nullptr;
  const IsoFileEntry* mainXex_ = nullptr;
  std::wstring completionTarget_;
  std::wstring createdFolder_;
  std::function<void()> removeCompletion_;
  std::unique_ptr<BackgroundSha256> mainXexHash_;
  std::string mainXexDigest_;
  std::string completionDigest_;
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

bool IsGameInstalled(const std::wstring& discFolder, const std::wstring& hdFolder) {
  return HasSize(discFolder + L"\\Default.xex", kDefaultXexSize) &&
         HasSize(discFolder + L"\\QZ7.Main.xex", kMainXexSize) &&
         ItemSize(discFolder + L"\\Data\\layout.toc").has_value() &&
         ItemSize(hdFolder + L"\\package.mft").has_value() &&
         ItemSize(hdFolder + L"\\Data\\Xenon\\HD.sb").has_value();
}

ExtractOutcome ExtractGameFiles(const std::wstring& imagePath, const IsoVolume& volume,
                                const std::wstring& discFolder, const std::wstring& hdFolder,
                                const ReleaseIdentity& release, PresentFiles present,
                                const InstallProgressCallback& progress, std::wstring& error) {
  const ListedExecutables executables = FindListedExecutables(volume);
  const std::wstring listingProblem = ListedReleaseProblem(executables, release);
  if (!listingProblem.empty()) {
    error = listingProblem;
    return ExtractOutcome::OtherRelease;
  }
  Win32FileSource image(imagePath, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN);
  Extraction run(image, present, progress, error);
  auto fail = [&](const wchar_t* message) {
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
  std::vector<StfsFileEntry> entries;
  if (!ReadStfsFileTable(reader, table, entries)) return fail(L"HD-Dateitabelle nicht lesbar");

  uint64_t total = 0;
  for (const IsoFileEntry& file : volume.files) {
    if (IsCopiedToDisc(file.path)) total += file.size;
  }
  for (const StfsFileEntry& entry : entries) {
    if (!entry.isDirectory) total += entry.size;
  }
  run.SetTotal(total);

  // The game counts as installed once Default.xex is complete: it is removed before
  // anything else is written and written last.
  const IsoFileEntry* completionFile = executables.defaultXex;
  const std::wstring completionTarget = LocalPathForIsoFile(discFolder, completionFile->path);
  const std::wstring mainXexTarget = LocalPathForIsoFile(discFolder, executables.mainXex->path);
  bool completionRemoved = false;
  run.SetCompletion(release, executables.mainXex, completionTarget, [&] {
    if (!completionRemoved) DeleteFileW(completionTarget.c_str());
    completionRemoved = true;
  });
  auto outcome = [&](bool extracted) {
    if (extracted) return ExtractOutcome::Extracted;
    if (!run.otherRelease()) return ExtractOutcome::Failed;
    DeleteFileW(completionTarget.c_str());
    DeleteFileW(mainXexTarget.c_str());
    return ExtractOutcome::OtherRelease;
  };

  for (const IsoFileEntry& file : volume.files) {
    if (!IsCopiedToDisc(file.path) || &file == completionFile) continue;
    const std::wstring target = LocalPathForIsoFile(discFolder, file.path);
    if (run.SkipComplete(&file, target, file.size)) continue;
    if (!run.CopyDiscFile(file, target)) return outcome(false);
  }

  StfsBlockCheck check(BlockCheckWorkers());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].isDirectory) continue;
    const std::string path = StfsEntryPath(entries, i);
    const std::wstring target = LocalPathForIsoFile(hdFolder, path);
    if (run.SkipComplete(nullptr, target, entries[i].size)) continue;
    if (!run.CopyPackageFile(reader, check, entries[i], L"HD/" + Utf8ToWide(path), target)) return outcome(false);
  }

  const bool completed = run.SkipComplete(completionFile, completionTarget, completionFile->size)
                             ? run.VerifyRelease()
                             : run.CopyDiscFile(*completionFile, completionTarget);
  if (!completed) return outcome(false);
  run.ReportFinished();
  return ExtractOutcome::Extracted;
}
