#include "game_files.h"

#include <windows.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "../formats/settings_text.h"
#include "../formats/stfs.h"
#include "settings_files.h"
#include "win32_file_source.h"

namespace {

// Disc files are copied in pieces of 4 MiB (one progress report each), moved in
// steps small enough to stay in the processor's caches; package files are written
// in runs of blocks of at most one step.
constexpr size_t kDiscPiece = 0x400000;
constexpr size_t kCopyStep = 0x40000;
constexpr std::string_view kSystemUpdatePrefix = "$SystemUpdate/";
constexpr std::string_view kContentPrefix = "Content/";
// Written last (and removed before anything else is written), so that the installed
// state holds only once every other file is complete.
constexpr std::string_view kCompletionFile = "default.xex";
constexpr uint64_t kDefaultXexSize = 0x74000;
constexpr uint64_t kMainXexSize = 0x996000;

// A file created for writing, replacing any old one, not shared; closed on scope
// exit. Appended bytes are gathered up to one copy step and written by Flush.
class OutputFile {
 public:
  explicit OutputFile(const std::wstring& path)
      : handle_(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~OutputFile() {
    if (valid()) CloseHandle(handle_);
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  bool Write(const void* data, size_t size) {
    DWORD written = 0;
    return WriteFile(handle_, data, static_cast<DWORD>(size), &written, nullptr) && written == size;
  }
  bool Append(std::span<const std::byte> bytes) {
    if (pending_.size() + bytes.size() > kCopyStep && !Flush()) return false;
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    return true;
  }
  bool Flush() {
    const bool ok = pending_.empty() || Write(pending_.data(), pending_.size());
    pending_.clear();
    return ok;
  }

 private:
  HANDLE handle_;
  std::vector<std::byte> pending_;
};

std::optional<uint64_t> ItemSize(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  return (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
}

bool HasSize(const std::wstring& path, uint64_t size) { return ItemSize(path) == size; }

bool IsCopiedToDisc(std::string_view path) {
  return !path.starts_with(kSystemUpdatePrefix) && !path.starts_with(kContentPrefix);
}

// One run of the extraction: the open image, the totals and the error text.
class Extraction {
 public:
  Extraction(Win32FileSource& image, const InstallProgressCallback& progress, std::wstring& error)
      : image_(image), progress_(progress), error_(error) {}

  void SetTotal(uint64_t total) { total_ = total; }

  // Counts a file whose target is already complete; true when it was.
  bool SkipComplete(const std::wstring& target, uint64_t size) {
    if (!HasSize(target, size)) return false;
    done_ += size;
    return true;
  }

  bool CopyDiscFile(const IsoFileEntry& file, const std::wstring& target) {
    const std::wstring name = Utf8ToWide(file.path);
    std::unique_ptr<OutputFile> out = CreateTarget(target);
    if (!out) return false;
    const size_t bufferSize = static_cast<size_t>(std::min<uint64_t>(file.size, kCopyStep));
    auto buffer = std::make_unique_for_overwrite<std::byte[]>(std::max<size_t>(bufferSize, 1));
    for (uint64_t remaining = file.size; remaining > 0;) {
      const size_t piece = static_cast<size_t>(std::min<uint64_t>(remaining, kDiscPiece));
      for (size_t moved = 0; moved < piece;) {
        const size_t step = std::min(piece - moved, kCopyStep);
        if (!image_.ReadExact(file.offset + file.size - remaining + moved, {buffer.get(), step})) {
          return Fail(L"Lesefehler in der ISO bei " + name);
        }
        if (!out->Write(buffer.get(), step)) return Fail(L"Schreibfehler (Speicherplatz?): " + target);
        moved += step;
      }
      done_ += piece;
      if (!Report(name)) return false;
      remaining -= piece;
    }
    return true;
  }

  bool CopyPackageFile(const StfsPackageReader& reader, const StfsFileEntry& entry, const std::wstring& name,
                       const std::wstring& target) {
    std::unique_ptr<OutputFile> out = CreateTarget(target);
    if (!out) return false;
    // Every block counted as done in a report is written before the report.
    auto writeFailed = [&] { return Fail(L"Schreibfehler (Speicherplatz?): " + target); };
    const StfsReadStatus status =
        ReadStfsFileData(reader, entry, [&](std::span<const std::byte> piece, uint32_t index) {
          if (!out->Append(piece)) return writeFailed();
          done_ += piece.size();
          if (index % 256 != 0) return true;
          return out->Flush() ? Report(name) : writeFailed();
        });
    // A failed read keeps what was read before it, as a failed write keeps nothing more.
    const bool flushed = status == StfsReadStatus::Stopped || out->Flush();
    switch (status) {
      case StfsReadStatus::Done: return flushed || writeFailed();
      case StfsReadStatus::Stopped: return false;
      case StfsReadStatus::Incomplete: return Fail(L"HD-Paket: Datei unvollständig: " + name);
      case StfsReadStatus::ReadFailed: return Fail(L"HD-Paket: Lesefehler in " + name);
      case StfsReadStatus::ChainEnded: return Fail(L"HD-Paket: Blockkette endet zu früh in " + name);
    }
    return false;
  }

  void ReportFinished() {
    if (progress_) progress_(total_, total_, std::wstring());
  }

  bool Fail(const std::wstring& message) {
    error_ = message;
    return false;
  }

 private:
  std::unique_ptr<OutputFile> CreateTarget(const std::wstring& target) {
    if (!CreateDirectories(target)) {
      Fail(L"Ordner kann nicht angelegt werden: " + target);
      return nullptr;
    }
    auto out = std::make_unique<OutputFile>(target);
    if (!out->valid()) {
      Fail(L"Datei kann nicht geschrieben werden: " + target);
      return nullptr;
    }
    return out;
  }

  bool Report(const std::wstring& name) {
    if (!progress_ || progress_(done_, total_, name)) return true;
    return Fail(L"cancelled");
  }

  Win32FileSource& image_;
  const InstallProgressCallback& progress_;
  std::wstring& error_;
  uint64_t done_ = 0;
  uint64_t total_ = 0;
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

bool ExtractGameFiles(const std::wstring& imagePath, const IsoVolume& volume, const std::wstring& discFolder,
                      const std::wstring& hdFolder, const InstallProgressCallback& progress, std::wstring& error) {
  Win32FileSource image(imagePath, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN);
  Extraction run(image, progress, error);
  if (!image.IsOpen()) return run.Fail(L"ISO kann nicht geöffnet werden.");

  const auto package = std::find_if(volume.files.begin(), volume.files.end(), [](const IsoFileEntry& file) {
    return AsciiLower(file.path) == AsciiLower(kContentPackagePath);
  });
  if (package == volume.files.end()) return run.Fail(L"HD-Paket fehlt auf der Disc.");

  StfsPackageReader reader;
  StfsTableLocation table;
  switch (OpenStfsPackage(image, package->offset, package->size, reader, table)) {
    case StfsOpenStatus::Ok: break;
    case StfsOpenStatus::Unreadable: return run.Fail(L"HD-Paket nicht lesbar");
    case StfsOpenStatus::NotStfs: return run.Fail(L"HD-Paket hat kein STFS-Format");
  }
  std::vector<StfsFileEntry> entries;
  if (!ReadStfsFileTable(reader, table, entries)) return run.Fail(L"HD-Dateitabelle nicht lesbar");

  uint64_t total = 0;
  const IsoFileEntry* completionFile = nullptr;
  for (const IsoFileEntry& file : volume.files) {
    if (!IsCopiedToDisc(file.path)) continue;
    total += file.size;
    if (!completionFile && AsciiLower(file.path) == kCompletionFile) completionFile = &file;
  }
  for (const StfsFileEntry& entry : entries) {
    if (!entry.isDirectory) total += entry.size;
  }
  run.SetTotal(total);

  const std::wstring completionTarget =
      completionFile ? LocalPathForIsoFile(discFolder, completionFile->path) : std::wstring();
  bool completionRemoved = completionFile == nullptr;
  auto beforeWriting = [&] {
    if (!completionRemoved) DeleteFileW(completionTarget.c_str());
    completionRemoved = true;
  };

  for (const IsoFileEntry& file : volume.files) {
    if (!IsCopiedToDisc(file.path) || &file == completionFile) continue;
    const std::wstring target = LocalPathForIsoFile(discFolder, file.path);
    if (run.SkipComplete(target, file.size)) continue;
    beforeWriting();
    if (!run.CopyDiscFile(file, target)) return false;
  }

  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].isDirectory) continue;
    const std::string path = StfsEntryPath(entries, i);
    const std::wstring target = LocalPathForIsoFile(hdFolder, path);
    if (run.SkipComplete(target, entries[i].size)) continue;
    beforeWriting();
    if (!run.CopyPackageFile(reader, entries[i], L"HD/" + Utf8ToWide(path), target)) return false;
  }

  if (completionFile && !run.SkipComplete(completionTarget, completionFile->size) &&
      !run.CopyDiscFile(*completionFile, completionTarget)) {
    return false;
  }
  run.ReportFinished();
  return true;
}
