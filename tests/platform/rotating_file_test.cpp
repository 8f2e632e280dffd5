/*
 * Exercises RotatingFile, a writer that appends entries to one active file, moves it aside to a
 * stamped backup once a write would pass max_size, can gzip backups and prunes old ones by count
 * and by the date in their names. Each test works in a fresh temporary folder made by the fixture.
 * Small helpers read, gunzip and stat files so the folder can be checked afterwards. Tests call
 * WaitIdle before they look at backups or at the active file after a rotation.
 */
#include "backend/platform/rotating_file.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <zlib.h>

#include "support/file_testing.h"
#include "support/test_env.h"

namespace vex {
namespace {

using testing::ReadFile;
namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::system_clock;

// Overwrites path with data in binary mode; the temporary stream closes at the end of the
// statement, so the content is on disk when the call returns.
void WriteFile(const std::string &path, const std::string &data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Returns the decompressed content, "<cannot open>" when gzopen fails, or "<corrupt>" when gzread
// reports an error, so a failed check prints a readable value.
std::string Gunzip(const std::string &path) {
  // The unique_ptr runs gzclose on every return path.
  std::unique_ptr<gzFile_s, int (*)(gzFile)> gz(gzopen(path.c_str(), "rb"), gzclose);
  if (!gz)
    return "<cannot open>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(gz.get(), buf, sizeof buf)) > 0)
    out.append(buf, static_cast<size_t>(n));
  // The loop stops on 0 at end of stream or on a negative value on error; only the error case
  // drops what was read.
  return n < 0 ? "<corrupt>" : out;
}

// Returns only the permission bits; if stat fails, st stays zeroed and the result is 0, which
// matches none of the modes these tests expect.
mode_t ModeOf(const std::string &path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

class RotatingFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = testing::MakeTempDir("rotating_file_");
    path_ = dir_ + "/dblog.log";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Names in the folder other than the active file, sorted.
  std::vector<std::string> Others() const {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir_)) {
      // Only the active file is skipped by name, so backups and unrelated files alike are
      // returned.
      if (e.path().filename() != "dblog.log")
        names.push_back(e.path().filename().string());
    }
    // Backup stamps sort as their times do, so this order is also write order, which the tests
    // rely on when joining backups.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Only max_size and compress are set; every other option keeps its default.
  static RotatingFileOptions Small(std::uint64_t max_size, bool compress = false) {
    RotatingFileOptions o;
    o.max_size = max_size;
    o.compress = compress;
    return o;
  }

  std::string dir_;
  std::string path_;
};

TEST_F(RotatingFileTest, FillsToTheLimitAndRotatesOneBytePast) {
  // Worked case with max_size 100: 60 then 40 bytes make exactly 100, which still fits, so no
  // backup exists yet.
  RotatingFile f(path_, Small(100));
  ASSERT_TRUE(f.Write(std::string(60, 'a')).ok());
  ASSERT_TRUE(f.Write(std::string(40, 'b')).ok());
  EXPECT_EQ(fs::file_size(path_), 100u);
  EXPECT_TRUE(Others().empty());

  // Names computed just before and just after the rotating write bracket the stamp the writer
  // picks.
  const std::string before = f.BackupName(system_clock::now());
  // 100 + 1 = 101 passes the limit, so the full file moves aside and "c" starts a new one.
  ASSERT_TRUE(f.Write("c").ok());
  const std::string after = f.BackupName(system_clock::now());
  f.WaitIdle();
  EXPECT_EQ(ReadFile(path_), "c");
  auto others = Others();
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(ReadFile(dir_ + "/" + others[0]), std::string(60, 'a') + std::string(40, 'b'));
  // Stamped with the time of the rotation (the stamps sort as times do).
  const std::string backup = dir_ + "/" + others[0];
  // Full paths compare by their stamps because both sides share the folder and the name prefix.
  EXPECT_LE(before, backup);
  EXPECT_LE(backup, after);
}

TEST_F(RotatingFileTest, EntryLargerThanTheLimitIsRefused) {
  RotatingFile f(path_, Small(100));
  ASSERT_TRUE(f.Write("keep").ok());
  // 101 bytes cannot fit even in an empty file, so the write fails and neither the active file nor
  // the folder changes.
  EXPECT_FALSE(f.Write(std::string(101, 'x')).ok());
  EXPECT_EQ(ReadFile(path_), "keep");
  EXPECT_TRUE(Others().empty());
}

TEST_F(RotatingFileTest, ExistingFileIsAppendedOrRotatedByItsSize) {
  struct Case {
    const char *name;
    std::size_t existing;
    bool rotates;
  };
  // With max_size 100 and a one-byte write, 99 + 1 = 100 is appended, while 100 + 1 = 101 rotates
  // the file an earlier run left.
  const Case cases[] = {{"fits exactly", 99, false}, {"one byte past", 100, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is rebuilt for each case so the previous case's backup is not counted.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    WriteFile(path_, std::string(c.existing, 'o'));
    RotatingFile f(path_, Small(100));
    ASSERT_TRUE(f.Write("n").ok());
    f.WaitIdle();
    EXPECT_EQ(ReadFile(path_), c.rotates ? "n" : std::string(c.existing, 'o') + "n");
    EXPECT_EQ(Others().size(), c.rotates ? 1u : 0u);
  }
}

// Entries written after the file (or its whole folder) was removed from under
// the writer land in a new file rather than in the unlinked one.
TEST_F(RotatingFileTest, RemovedFileIsCreatedAgain) {
  struct Case {
    const char *name;
    bool whole_folder;
  };
  for (const Case &c : {Case{"file", false}, Case{"folder", true}}) {
    SCOPED_TRACE(c.name);
    // Recreates the folder that the second case removes.
    fs::create_directories(dir_);
    RotatingFileOptions o;
    // An interval of 0 makes the writer check for removal on every write, so the very next write
    // notices it.
    o.removal_check_interval = std::chrono::milliseconds(0);
    RotatingFile f(path_, o);
    ASSERT_TRUE(f.Write("a").ok());
    ::chmod(path_.c_str(), 0640);
    if (c.whole_folder) {
      fs::remove_all(dir_);
    } else {
      fs::remove(path_);
    }
    ASSERT_TRUE(f.Write("b").ok());
    ASSERT_TRUE(f.Write("c").ok());
    // "a" went into the unlinked file; both later entries land in the new one.
    EXPECT_EQ(ReadFile(path_), "bc");
    EXPECT_EQ(ModeOf(path_), 0640u);
  }
}

TEST_F(RotatingFileTest, BackupNameIsUtcWithMilliseconds) {
  RotatingFile f(path_);
  auto t = std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + hours{7} +
           std::chrono::minutes{8} + std::chrono::seconds{9} + std::chrono::milliseconds{123};
  // The backup sits beside the file, with a UTC stamp of the form
  // year-month-dayThour-minute-second.milliseconds between the stem and the extension.
  EXPECT_EQ(f.BackupName(t), dir_ + "/dblog-2024-03-05T07-08-09.123.log");
}

TEST_F(RotatingFileTest, NewFileIsPrivateAndRotationKeepsTheMode) {
  {
    // Under umask 022 the missing subfolder is expected at 0755, while the log file itself is
    // expected at 0600.
    const mode_t old_umask = ::umask(022);
    RotatingFile f(dir_ + "/sub/dblog.log", Small(10));
    ASSERT_TRUE(f.Write("x").ok());
    EXPECT_EQ(ModeOf(dir_ + "/sub"), 0755u);
    EXPECT_EQ(ModeOf(dir_ + "/sub/dblog.log"), 0600u);
    ::umask(old_umask);
  }
  // A umask stricter than the file's mode must not narrow the fresh file,
  // and the gzip copy must not be wider than its source.
  const mode_t old_umask = ::umask(077);
  // Each mode is tried under umask 077, which would strip the group bits of 0640 from any file
  // created under that umask alone.
  for (mode_t mode : {mode_t{0640}, mode_t{0600}}) {
    SCOPED_TRACE(mode);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    // Ten bytes fill a limit of 10, so writing "y" rotates, and with compress on the backup
    // becomes .log.gz.
    WriteFile(path_, "0123456789");
    ::chmod(path_.c_str(), mode);
    RotatingFile f(path_, Small(10, /*compress=*/true));
    ASSERT_TRUE(f.Write("y").ok());
    f.WaitIdle();
    EXPECT_EQ(ModeOf(path_), mode);
    auto others = Others();
    ASSERT_EQ(others.size(), 1u);
    EXPECT_TRUE(others[0].ends_with(".log.gz")) << others[0];
    EXPECT_EQ(ModeOf(dir_ + "/" + others[0]), mode);
    EXPECT_EQ(Gunzip(dir_ + "/" + others[0]), "0123456789");
  }
  ::umask(old_umask);
}

TEST_F(RotatingFileTest, RotationsWithinOneMillisecondLoseNothing) {
  // Each 8-byte entry fits alone in 10 bytes but two do not, so every write after the first
  // rotates: six entries leave five backups and one active entry. Backups made this close together
  // need distinct names that still sort in write order, or the join below would lose or reorder
  // entries.
  RotatingFile f(path_, Small(10));
  std::string all;
  for (int i = 0; i < 6; ++i) {
    std::string entry = "entry " + std::to_string(i) + "\n"; // 8 bytes: one per file
    all += entry;
    ASSERT_TRUE(f.Write(entry).ok());
  }
  f.WaitIdle();
  auto others = Others();
  EXPECT_EQ(others.size(), 5u);
  std::string joined;
  for (const auto &name : others)
    joined += ReadFile(dir_ + "/" + name);
  EXPECT_EQ(joined + ReadFile(path_), all);
}

TEST_F(RotatingFileTest, PrunesByCountAndByTheDateInTheName) {
  struct Case {
    const char *name;
    int recent; // backups 1, 2, ... hours old
    bool aged;  // and one named 8 days ago
    int kept;   // the newest this many stay
  };
  // 11 recent backups keep only the ten newest; 9 recent plus one named eight days ago lose the
  // aged one and keep all nine.
  const Case cases[] = {{"the 11th goes", 11, false, 10}, {"eight days is too old", 9, true, 9}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    // Used only to build backup names in this file's format.
    RotatingFile namer(path_);
    const auto now = system_clock::now();
    std::vector<std::string> recent; // newest first
    for (int i = 1; i <= c.recent; ++i) {
      recent.push_back(namer.BackupName(now - hours(i)));
      // Odd-hour backups already carry .gz and even-hour ones are plain, so the run meets both
      // kinds.
      WriteFile(recent.back() + (i % 2 ? ".gz" : ""), "old " + std::to_string(i));
    }
    // The age is read from the name: an aged name written just now goes, and
    // a recent name with an old modification time stays.
    if (c.aged)
      WriteFile(namer.BackupName(now - hours(24 * 8)), "aged");
    // Access and modification times 30 days back for the two-hour backup, which must still be kept
    // because age is read from the name.
    struct timeval times[2] = {{time(nullptr) - 30 * 86400, 0}, {time(nullptr) - 30 * 86400, 0}};
    ::utimes(recent[1].c_str(), times);
    // Not backups of this file: left alone.
    const std::vector<std::string> foreign = {
        "dblog-notastamp.log", "dblog-2024-13-01T00-00-00.000.log",
        "other-2020-01-01T00-00-00.000.log", "notes.txt", "dblog-2020-01-01T00-00-00.000.log.bak"};
    for (const auto &name : foreign)
      WriteFile(dir_ + "/" + name, "x");

    RotatingFile f(path_); // the first write mills what an earlier run left
    ASSERT_TRUE(f.Write("new\n").ok());
    f.WaitIdle();

    // Expected folder: every foreign file plus each kept backup under its .gz name, so plain
    // backups are expected to end up compressed.
    std::set<std::string> want(foreign.begin(), foreign.end());
    for (int i = 0; i < c.kept; ++i)
      want.insert(fs::path(recent[i]).filename().string() + ".gz");
    auto others = Others();
    EXPECT_EQ(std::set<std::string>(others.begin(), others.end()), want);
    // recent[1] was written plain with an old mtime; it survives compressed with its content
    // intact.
    EXPECT_EQ(Gunzip(recent[1] + ".gz"), "old 2");
  }
}

TEST_F(RotatingFileTest, AnUnfinishedGzipBesideItsSourceIsRedone) {
  RotatingFile namer(path_);
  const std::string backup = namer.BackupName(system_clock::now() - hours(1));
  // A plain backup with a .gz beside it holding "trunc" stands for a compression that stopped
  // midway.
  WriteFile(backup, "whole content");
  WriteFile(backup + ".gz", "trunc");
  RotatingFile f(path_);
  ASSERT_TRUE(f.Write("x").ok());
  f.WaitIdle();
  // The writer rebuilds the .gz from the plain source and then removes the source.
  EXPECT_FALSE(fs::exists(backup));
  EXPECT_EQ(Gunzip(backup + ".gz"), "whole content");
}

TEST_F(RotatingFileTest, FailuresAreReturnedAndClosedWriterRefuses) {
  // A folder at the file's path makes the open fail, and Write returns that as an error.
  fs::create_directory(path_); // a folder where the file should be
  RotatingFile blocked(path_);
  EXPECT_FALSE(blocked.Write("x").ok());
  fs::remove(path_);

  RotatingFile f(path_);
  ASSERT_TRUE(f.Write("a").ok());
  // After Close every write is refused and the file keeps what was written before.
  f.Close();
  EXPECT_FALSE(f.Write("b").ok());
  EXPECT_EQ(ReadFile(path_), "a");
}

TEST_F(RotatingFileTest, ConcurrentEntriesStayWholeAcrossRotations) {
  RotatingFile f(path_, Small(4096));
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string line = "thread " + std::to_string(t) + " entry " + std::to_string(i);
        // Pads to a multiple of 40 characters, then adds a newline: "thread 0 entry 0" (16
        // characters) gets 24 dots, so each entry is 41 bytes and 99 entries fit in 4096.
        line += std::string(static_cast<size_t>(40 - line.size() % 40), '.') + "\n";
        (void)f.Write(line);
      }
    });
  }
  for (auto &th : threads)
    th.join();
  f.WaitIdle();

  std::multiset<std::string> lines;
  auto collect = [&](const std::string &text) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      lines.insert(line);
  };
  // Lines are gathered from the active file and from every backup, with .gz backups decompressed
  // first.
  collect(ReadFile(path_));
  // 8 × 200 × 41 = 65600 bytes is far more than eleven files hold, so rotation happened and
  // pruning leaves ten backups.
  std::size_t backups = 0;
  for (const auto &name : Others()) {
    ++backups;
    collect(name.ends_with(".gz") ? Gunzip(dir_ + "/" + name) : ReadFile(dir_ + "/" + name));
  }
  // Ten backups survive; what they hold is whole lines of the writers.
  EXPECT_EQ(backups, 10u);
  for (const auto &line : lines) {
    // Only digits, fixed words and dots make a whole line, so any line split or merged with
    // another writer's fails the match.
    ASSERT_TRUE(RE2::FullMatch(line, R"(thread \d entry \d+\.+)")) << line;
  }
}

} // namespace
} // namespace vex
