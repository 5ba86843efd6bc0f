/*
 * Opens an image file, has ReadXdvdfsVolume list it and turns the status into a result, a message
 * and a flag.
 */
#include "disc_image.h"

#include "settings_files.h"
#include "win32_file_source.h"

bool OpenIsoVolume(const std::wstring& imagePath, IsoVolume& volume, std::wstring& error,
                   const std::atomic<bool>* cancelRequested, bool* stopped) {
  Win32FileSource image(imagePath);
  const IsoOpenStatus status =
      image.IsOpen() ? ReadXdvdfsVolume(image, volume, cancelRequested) : IsoOpenStatus::CannotOpen;
  // Written on success too, so an old value does not remain.
  if (stopped) *stopped = status == IsoOpenStatus::Cancelled;
  if (status == IsoOpenStatus::Ok) return true;
  error = Utf8ToWide(IsoOpenMessage(status));
  return false;
}
