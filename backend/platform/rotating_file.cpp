#include "backend/platform/rotating_file.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <zlib.h>

namespace vex {

struct RotatingFile::Mill : std::enable_shared_from_this<RotatingFile::Mill> {
  Mill(std::string dir, std::string stem, std::string ext, RotatingFileOptions options)
      : dir(std::move(dir)), stem(std::move(stem)), ext(std::move(ext)), options(options) {}

  const std::string dir;
  const std::string stem; // "dblog" of "dblog.log"
  const std::string ext;  // ".log" of "dblog.log"
  const RotatingFileOptions options;

  std::atomic<bool> stop{false};
  std::mutex mu;                // guards running and pending
  std::condition_variable idle; // signalled when running turns false
  bool running = false;
  bool pending = false;
};

namespace {

using Millis = std::chrono::sys_time<std::chrono::milliseconds>;
constexpr std::size_t kStampLen = 23; // 2006-01-02T15-04-05.000
constexpr std::string_view kGz = ".gz";

Error SysError(std::string_view op, const std::string &path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::system_category().message(err)));
}

// Owns a file descriptor from the line it is opened.
class Fd {
public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  Fd(Fd &&o) noexcept : fd_(o.release()) {}
  Fd &operator=(Fd &&o) noexcept {
    if (this != &o) {
      if (fd_ >= 0)
        ::close(fd_);
      fd_ = o.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

private:
  int fd_;
};

int OpenRetryingIntr(const char *path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Writes all of data, resuming after short writes (a signal, a nearly full
// disk); answers errno on failure and how much was written in *written.
int WriteAll(int fd, std::string_view data, std::size_t *written) {
  *written = 0;
  while (*written < data.size()) {
    ssize_t n = ::write(fd, data.data() + *written, data.size() - *written);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return errno;
    }
    *written += static_cast<std::size_t>(n);
  }
  return 0;
}

std::string FormatStamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = floor<milliseconds>(t);
  auto day = floor<days>(ms);
  year_month_day ymd{day};
  hh_mm_ss hms{ms - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

std::optional<Millis> ParseStamp(std::string_view s) {
  if (s.size() != kStampLen)
    return std::nullopt;
  // Positions of the separators; every other byte is a digit.
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (std::size_t i = 0; i < kStampLen; ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i])
      return std::nullopt;
  }
  auto num = [&](std::size_t pos, std::size_t len) {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i)
      v = v * 10 + (s[i] - '0');
    return v;
  };
  using namespace std::chrono;
  year_month_day ymd{year{num(0, 4)}, month{static_cast<unsigned>(num(5, 2))},
                     day{static_cast<unsigned>(num(8, 2))}};
  int h = num(11, 2), m = num(14, 2), sec = num(17, 2);
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59)
    return std::nullopt;
  return sys_days{ymd} + hours{h} + minutes{m} + seconds{sec} + milliseconds{num(20, 3)};
}

bool Exists(const std::string &path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Compresses src into dst with gzip, giving dst the mode of src. A stop
// request or a failure removes the partial dst and keeps src; success removes
// src. dst is written in place: a dst found beside its src on a later run is
// therefore unfinished and is written again.
Status GzipFile(const std::string &src, const std::string &dst, const std::atomic<bool> &stop) {
  Fd in(OpenRetryingIntr(src.c_str(), O_RDONLY | O_CLOEXEC, 0));
  if (in.get() < 0)
    return SysError("open", src, errno);
  struct stat st;
  if (::fstat(in.get(), &st) != 0)
    return SysError("stat", src, errno);
  const mode_t mode = st.st_mode & 0777;

  // O_NOFOLLOW: dst is truncated, so a link planted under its name must not
  // lead the truncation to another file.
  Fd out(
      OpenRetryingIntr(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (out.get() < 0)
    return SysError("open", dst, errno);
  auto fail = [&](Error e) {
    ::unlink(dst.c_str());
    return e;
  };
  // A dst left by an earlier run keeps its old mode through O_TRUNC.
  if (::fchmod(out.get(), mode) != 0)
    return fail(SysError("chmod", dst, errno));

  z_stream zs{};
  // 15 window bits + 16 selects the gzip wrapper.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return fail(Error("gzip: cannot initialise deflate"));
  }
  std::unique_ptr<z_stream, int (*)(z_stream *)> zguard(&zs, deflateEnd);

  std::vector<unsigned char> ibuf(64 * 1024), obuf(64 * 1024);
  for (bool eof = false; !eof;) {
    if (stop.load(std::memory_order_relaxed))
      return fail(Error("stopped"));
    ssize_t n = ::read(in.get(), ibuf.data(), ibuf.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return fail(SysError("read", src, errno));
    }
    eof = n == 0;
    zs.next_in = ibuf.data();
    zs.avail_in = static_cast<uInt>(n);
    do {
      zs.next_out = obuf.data();
      zs.avail_out = static_cast<uInt>(obuf.size());
      int rc = deflate(&zs, eof ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR)
        return fail(Error("gzip: deflate failed"));
      std::size_t have = obuf.size() - zs.avail_out, written;
      if (int err = WriteAll(out.get(), {reinterpret_cast<char *>(obuf.data()), have}, &written)) {
        return fail(SysError("write", dst, err));
      }
    } while (zs.avail_out == 0);
  }
  // The source goes away next, so the copy must be on disk first.
  if (::fsync(out.get()) != 0)
    return fail(SysError("fsync", dst, errno));
  if (::close(out.release()) != 0)
    return fail(SysError("close", dst, errno));
  if (::unlink(src.c_str()) != 0)
    return SysError("remove", src, errno);
  return OkStatus();
}

// One pass over the folder: drop backups beyond the count or the age, then
// compress the ones kept. Errors leave the file for the next pass.
void MillOnce(const RotatingFile::Mill &m) {
  struct Backup {
    std::string base; // path without ".gz"
    bool plain = false;
    bool gz = false;
  };
  std::map<Millis, Backup> backups;
  const std::string prefix = m.stem + "-";
  std::error_code ec;
  std::filesystem::directory_iterator it(m.dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::string_view v = name;
    bool gz = v.size() > kGz.size() && v.substr(v.size() - kGz.size()) == kGz;
    if (gz)
      v.remove_suffix(kGz.size());
    if (v.size() != prefix.size() + kStampLen + m.ext.size() || !v.starts_with(prefix) ||
        !v.ends_with(m.ext)) {
      continue;
    }
    auto t = ParseStamp(v.substr(prefix.size(), kStampLen));
    if (!t)
      continue;
    Backup &b = backups[*t];
    b.base = m.dir + "/" + std::string(v);
    (gz ? b.gz : b.plain) = true;
  }
  if (ec)
    return;

  const auto now = std::chrono::system_clock::now();
  std::vector<std::string> to_compress;
  int kept = 0;
  for (auto rit = backups.rbegin(); rit != backups.rend(); ++rit) {
    const Backup &b = rit->second;
    bool too_many = m.options.max_backups > 0 && kept >= m.options.max_backups;
    bool too_old = m.options.max_age.count() > 0 && rit->first < now - m.options.max_age;
    if (too_many || too_old) {
      if (b.plain)
        ::unlink(b.base.c_str());
      if (b.gz)
        ::unlink((b.base + std::string(kGz)).c_str());
      continue;
    }
    ++kept;
    if (m.options.compress && b.plain)
      to_compress.push_back(b.base);
  }
  for (const std::string &base : to_compress) {
    if (m.stop.load(std::memory_order_relaxed))
      return;
    (void)GzipFile(base, base + std::string(kGz), m.stop);
  }
}

void RunMill(const std::shared_ptr<RotatingFile::Mill> &m) {
  for (;;) {
    {
      std::lock_guard lock(m->mu);
      if (!m->pending || m->stop.load()) {
        m->running = false;
        m->idle.notify_all();
        return;
      }
      m->pending = false;
    }
    MillOnce(*m);
  }
}

// Asks for a pass; starts the thread when none runs. Never waits for a pass,
// so a writer can call it on every rotation.
void RequestMill(const std::shared_ptr<RotatingFile::Mill> &m) {
  {
    std::lock_guard lock(m->mu);
    if (m->stop.load())
      return;
    m->pending = true;
    if (m->running)
      return;
    m->running = true;
  }
  try {
    // Detached: the thread owns the state it needs, and the process may end
    // with _exit while it runs; an unfinished pass is repeated next time.
    std::thread([m] { RunMill(m); }).detach();
  } catch (const std::system_error &) {
    std::lock_guard lock(m->mu);
    m->running = false;
    m->pending = false;
    m->idle.notify_all();
  }
}

} // namespace

Status MakeDirectories(const std::string &path, mode_t mode) {
  if (path.empty())
    return Error("mkdir: empty path");
  for (std::size_t pos = 0; pos != std::string::npos;) {
    pos = path.find('/', pos + 1);
    std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), mode) == 0)
      continue;
    int err = errno;
    struct stat st;
    if (err == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      continue;
    // A parent we may not create but that exists as a folder (EACCES on "/")
    // is fine; anything else on the last part is the answer.
    if (pos != std::string::npos && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      continue;
    }
    return SysError("mkdir", part, err == EEXIST ? ENOTDIR : err);
  }
  return OkStatus();
}

RotatingFile::RotatingFile(std::string path, RotatingFileOptions options)
    : path_(std::move(path)), dir_([this] {
        std::string d = std::filesystem::path(path_).parent_path().string();
        return d.empty() ? std::string(".") : d;
      }()),
      options_(options), mill_([this] {
        std::string name = std::filesystem::path(path_).filename().string();
        std::size_t dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0)
          return std::make_shared<Mill>(dir_, name, "", options_);
        return std::make_shared<Mill>(dir_, name.substr(0, dot), name.substr(dot), options_);
      }()) {}

RotatingFile::~RotatingFile() { Close(); }

std::string RotatingFile::BackupName(std::chrono::system_clock::time_point t) const {
  return dir_ + "/" + mill_->stem + "-" + FormatStamp(t) + mill_->ext;
}

Status RotatingFile::Write(std::string_view data) {
  bool mill_due = false;
  Status result;
  {
    std::lock_guard lock(mu_);
    result = [&]() -> Status {
      if (closed_)
        return Error("log file is closed");
      if (data.empty())
        return OkStatus();
      if (data.size() > options_.max_size) {
        return Error(fmt::format("write length {} exceeds maximum file size {}", data.size(),
                                 options_.max_size));
      }
      if (fd_ >= 0) {
        if (Status s = ReopenIfRemoved(); !s)
          return s;
      }
      if (fd_ < 0) {
        mill_due = true; // old files left by an earlier run
        if (Status s = OpenExistingOrNew(data.size()); !s)
          return s;
      } else if (size_ + data.size() > options_.max_size) {
        mill_due = true;
        if (Status s = Rotate(); !s)
          return s;
      }
      std::size_t written;
      int err = WriteAll(fd_, data, &written);
      size_ += written;
      if (err != 0)
        return SysError("write", path_, err);
      return OkStatus();
    }();
  }
  if (mill_due)
    RequestMill(mill_);
  return result;
}

void RotatingFile::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    CloseFile();
  }
  std::unique_lock lock(mill_->mu);
  mill_->stop.store(true);
  mill_->idle.wait(lock, [&] { return !mill_->running; });
}

void RotatingFile::WaitIdle() {
  std::unique_lock lock(mill_->mu);
  mill_->idle.wait(lock, [&] { return !mill_->running; });
}

void RotatingFile::CloseFile() {
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

Status RotatingFile::OpenExistingOrNew(std::size_t incoming) {
  if (Status s = OpenAppend(options_.file_mode); !s)
    return s;
  if (size_ + incoming > options_.max_size)
    return Rotate();
  return OkStatus();
}

Status RotatingFile::Rotate() {
  mode_t mode = options_.file_mode;
  struct stat st;
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0)
    mode = st.st_mode & 0777;
  CloseFile();

  // Two rotations within one millisecond would share a name and the second
  // rename would replace the first backup; move the stamp on instead.
  auto t = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  std::string backup = BackupName(t);
  for (int i = 0; i < 1000 && (Exists(backup) || Exists(backup + std::string(kGz))); ++i) {
    t += std::chrono::milliseconds(1);
    backup = BackupName(t);
  }
  if (::rename(path_.c_str(), backup.c_str()) != 0 && errno != ENOENT) {
    return SysError("rename", path_, errno);
  }
  if (Status s = OpenAppend(mode); !s)
    return s;
  // The umask may have narrowed the mode; the new file takes exactly the
  // mode of the one it replaces, never a wider one.
  (void)::fchmod(fd_, mode);
  return OkStatus();
}

Status RotatingFile::ReopenIfRemoved() {
  const auto now = std::chrono::steady_clock::now();
  if (now < next_removal_check_)
    return OkStatus();
  next_removal_check_ = now + options_.removal_check_interval;
  struct stat st;
  if (::fstat(fd_, &st) != 0 || st.st_nlink > 0)
    return OkStatus();
  const mode_t mode = st.st_mode & 0777;
  CloseFile();
  if (Status s = OpenAppend(mode); !s)
    return s;
  (void)::fchmod(fd_, mode);
  return OkStatus();
}

Status RotatingFile::OpenAppend(mode_t create_mode) {
  const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
  Fd fd(OpenRetryingIntr(path_.c_str(), flags, create_mode));
  if (fd.get() < 0 && errno == ENOENT) {
    if (Status s = MakeDirectories(dir_, options_.dir_mode); !s)
      return s;
    fd = Fd(OpenRetryingIntr(path_.c_str(), flags, create_mode));
  }
  if (fd.get() < 0)
    return SysError("open", path_, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0)
    return SysError("stat", path_, errno);
  fd_ = fd.release();
  size_ = static_cast<std::uint64_t>(st.st_size);
  return OkStatus();
}

} // namespace vex
