#pragma once

// RotatingFile: an append-only log file that is moved aside when it would
// grow past a size limit, with old files compressed and pruned in the
// background.
//
// Every Write is one write(2) on a file opened with O_APPEND and nothing is
// buffered in the process, so an entry whose Write returned survives an
// _exit. Writes and rotations are serialised under the writer's lock; the
// compression and removal of old files ("milling") runs on a thread of its own
// that logging never waits for.
//
// For a file "dir/name.ext", backups are "dir/name-<stamp>.ext", where stamp
// is the UTC time of the rotation as 2006-01-02T15-04-05.000, and gain ".gz"
// once compressed. A backup's age is read from its name, not from the file
// system, so copying a log folder keeps its history intact. Files in the
// folder that do not have that form are never touched.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "backend/platform/result.h"

namespace vex {

struct RotatingFileOptions {
  // A write that would take the file past this many bytes rotates it first;
  // a single write larger than this is refused.
  std::uint64_t max_size = 100ull * 1024 * 1024;
  // Backups kept, newest first; 0 keeps all.
  int max_backups = 10;
  // Backups whose stamp is older than this are removed; zero keeps all.
  std::chrono::seconds max_age = std::chrono::hours(24 * 7);
  // Compress backups with gzip.
  bool compress = true;
  // Mode of a file created fresh; a file that replaces a rotated one takes
  // the mode of the file it replaces.
  mode_t file_mode = 0600;
  // Mode of folders created for the file.
  mode_t dir_mode = 0755;
  // How often a write looks whether the file was removed under the writer.
  // The look costs a system call, nearly as much as the write itself, so it
  // is made at most this often; zero looks on every write.
  std::chrono::milliseconds removal_check_interval = std::chrono::seconds(1);
};

// Creates path and every missing parent with the given mode (as mkdir -p).
Status MakeDirectories(const std::string &path, mode_t mode);

class RotatingFile {
public:
  // Opens nothing: the file is opened or created by the first Write.
  RotatingFile(std::string path, RotatingFileOptions options = {});
  // Close() without waiting beyond the milling step in progress.
  ~RotatingFile();

  RotatingFile(const RotatingFile &) = delete;
  RotatingFile &operator=(const RotatingFile &) = delete;

  // Appends data in one write, rotating first when it would not fit.
  Status Write(std::string_view data);

  // Stops writing for good: later Writes fail. Stops the milling thread and
  // waits until it has left the folder, so the caller may remove the folder
  // or hand the file to another writer once this returns.
  void Close();

  // Waits until no milling is pending or running (for callers that inspect
  // the folder, such as tests and shutdown paths that want old files pruned).
  void WaitIdle();

  const std::string &path() const { return path_; }
  const std::string &dir() const { return dir_; }

  // The name a backup made at time t gets (without ".gz").
  std::string BackupName(std::chrono::system_clock::time_point t) const;

  struct Mill;

private:
  Status OpenExistingOrNew(std::size_t incoming);
  Status Rotate();
  // A file removed under the writer (its folder deleted by hand, say) would
  // swallow every later entry unseen: it is created again, folder included,
  // with the mode it had.
  Status ReopenIfRemoved();
  // Opens path_ for appending into fd_ and size_, creating the file with
  // create_mode (and its folder) when it is missing.
  Status OpenAppend(mode_t create_mode);
  void CloseFile();

  const std::string path_;
  const std::string dir_;
  const RotatingFileOptions options_;
  const std::shared_ptr<Mill> mill_;

  std::mutex mu_; // guards fd_, size_, closed_, next_removal_check_
  int fd_ = -1;
  std::chrono::steady_clock::time_point next_removal_check_{};
  std::uint64_t size_ = 0;
  bool closed_ = false;
};

} // namespace vex
