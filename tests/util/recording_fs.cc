/*
 * Records every filesystem call as one text line and then forwards it to the wrapped filesystem.
 * Each override formats its line and passes it to Record, which appends it under the mutex and
 * then runs the hook. Calls and CallsStartingWith read copies of the recorded lines. Because the
 * forward comes after Record, a hook that throws stops the call, though its line stays recorded.
 */
#include "util/recording_fs.h"

#include "core/format.h"

namespace OST::testutil {

std::vector<std::string> RecordingFilesystem::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // A copy is returned so the caller can read it while other threads keep recording.
  return calls_;
}

std::vector<std::string> RecordingFilesystem::CallsStartingWith(const std::string& prefix) const {
  std::vector<std::string> found;
  // The filtering works on the snapshot, so the mutex is not held during the loop.
  for (const std::string& call : Calls()) {
    if (call.starts_with(prefix)) found.push_back(call);
  }
  return found;
}

void RecordingFilesystem::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

void RecordingFilesystem::Record(const std::string& line) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(line);
  }
  // The hook runs outside the lock, so it can block or read Calls without holding up or
  // deadlocking other recording threads.
  if (hook) hook(line);
}

Stat RecordingFilesystem::GetStat(const Path& path) {
  Record("GetStat " + path.ToString());
  return FilesystemWrapper::GetStat(path);
}

std::vector<Entry> RecordingFilesystem::ReadDir(const Path& path) {
  Record("ReadDir " + path.ToString());
  return FilesystemWrapper::ReadDir(path);
}

void RecordingFilesystem::MakeDir(const Path& path) {
  Record("MakeDir " + path.ToString());
  FilesystemWrapper::MakeDir(path);
}

void RecordingFilesystem::RemoveDir(const Path& path) {
  Record("RemoveDir " + path.ToString());
  FilesystemWrapper::RemoveDir(path);
}

std::unique_ptr<File> RecordingFilesystem::Open(const Path& path, File::Mode mode, File::Access access,
                                                uint32_t flags) {
  Record(Format("Open {} mode={} access={} flags={}", path, mode, access, flags));
  return FilesystemWrapper::Open(path, mode, access, flags);
}

void RecordingFilesystem::SetTimes(const Path& path, AccessTime atime, ModifyTime mtime) {
  Record(Format("SetTimes {} {} {}", path, atime, mtime));
  FilesystemWrapper::SetTimes(path, atime, mtime);
}

void RecordingFilesystem::Rename(const Path& oldPath, const Path& newPath, uint32_t flags) {
  Record(Format("Rename {} {} flags={}", oldPath, newPath, flags));
  FilesystemWrapper::Rename(oldPath, newPath, flags);
}

void RecordingFilesystem::Delete(const Path& path) {
  Record("Delete " + path.ToString());
  FilesystemWrapper::Delete(path);
}

void RecordingFilesystem::SetFlags(const Path& path, uint32_t flags) {
  Record(Format("SetFlags {} {}", path, flags));
  FilesystemWrapper::SetFlags(path, flags);
}

}  // namespace OST::testutil
