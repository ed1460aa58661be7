#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "archive/operator_archive.hpp"
#include "archive/zip_io.hpp"
#include "error/utf8_check.hpp"
#include "test_support.hpp"
#include "zip_fixture.hpp"

namespace talvo {
namespace {

using talvo::testing::expect_error;
using talvo::testing::read_file;
using talvo::testing::TempDir;
using talvo::testing::write_file;

using Clock = std::chrono::steady_clock;

// An archive of one dense n x n entry "H" of random values (which do not
// compress, so the file is about 16 n^2 bytes).
OperatorArchive random_archive(std::uint64_t n, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::vector<Complex> values(n * n);
  for (Complex& v : values) v = Complex(uniform(random), uniform(random));
  OperatorArchive archive;
  archive.insert("H", Operator::from_dense(n, n, std::move(values)), std::nullopt);
  return archive;
}

std::vector<Complex> entry_values(const OperatorArchive& archive) { return archive.entries().at("H").op.to_dense(); }

mode_t mode_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

TEST(ArchiveSave, ReplacedFilesKeepTheirPermissionBits) {
  TempDir dir;
  const OperatorArchive archive = random_archive(3, 1);
  const std::string path = dir.file("kept.zip");

  // A new file: 0666 before the file-creation mask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  archive::save_zip(archive, path);
  EXPECT_EQ(mode_of(path), 0666 & ~mask);

  for (const mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0604}, mode_t{0755}}) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    archive::save_zip(random_archive(3, mode), path);
    EXPECT_EQ(mode_of(path), mode);
    EXPECT_EQ(entry_values(archive::load_zip(path)), entry_values(random_archive(3, mode)));
  }
  EXPECT_EQ(dir.listing(), std::vector<std::string>{"kept.zip"});
}

TEST(ArchiveSave, SymbolicLinksAreFollowedAndKept) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("real").c_str(), 0700), 0);
  const std::string target = dir.file("real/target.zip");
  archive::save_zip(random_archive(2, 1), target);
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  // A relative link, and a link to that link.
  ASSERT_EQ(::symlink("real/target.zip", dir.file("link.zip").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("link.zip").c_str(), dir.file("chain.zip").c_str()), 0);

  for (const char* name : {"link.zip", "chain.zip"}) {
    SCOPED_TRACE(name);
    const OperatorArchive fresh = random_archive(3, name[0]);
    archive::save_zip(fresh, dir.file(name));
    struct stat info {};
    ASSERT_EQ(::lstat(dir.file(name).c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(entry_values(archive::load_zip(target)), entry_values(fresh));
    EXPECT_EQ(mode_of(target), 0600u);
  }
  EXPECT_EQ(std::filesystem::read_symlink(dir.file("link.zip")), "real/target.zip");
  std::vector<std::string> inside;
  for (const auto& e : std::filesystem::directory_iterator(dir.file("real")))
    inside.push_back(e.path().filename().string());
  EXPECT_EQ(inside, std::vector<std::string>{"target.zip"});

  // A dangling link gets its target created; a link to a directory or a
  // link loop is refused.
  ASSERT_EQ(::symlink("real/new.zip", dir.file("dangling.zip").c_str()), 0);
  archive::save_zip(random_archive(2, 7), dir.file("dangling.zip"));
  EXPECT_EQ(entry_values(archive::load_zip(dir.file("real/new.zip"))), entry_values(random_archive(2, 7)));
  ASSERT_EQ(::symlink("real", dir.file("directory.zip").c_str()), 0);
  expect_error([&] { archive::save_zip(random_archive(2, 1), dir.file("directory.zip")); },
               ErrorKind::ArchiveError,
               "archive error: archive path \"" + dir.file("directory.zip") + "\" is not a regular file");
  ASSERT_EQ(::symlink("loop.zip", dir.file("loop.zip").c_str()), 0);
  expect_error([&] { archive::save_zip(random_archive(2, 1), dir.file("loop.zip")); },
               ErrorKind::ArchiveError,
               "archive error: Too many levels of symbolic links: archive path \"" + dir.file("loop.zip") +
                   "\" cannot be written");
}

// The pid of a process that has ended and been reaped.
pid_t ended_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// The sweep before a save removes the temporaries that saves to the same
// target left when their process ended, and nothing else: not those of
// live processes or other targets, nor files that only resemble them.
TEST(ArchiveSave, LeftoverTemporariesOfEndedSavesAreRemoved) {
  TempDir dir;
  const long dead = ended_pid();
  const long mine = ::getpid();
  const auto temporary = [](const std::string& target, long pid, const char* random) {
    return archive::save_temporary_name(target, pid, random, NAME_MAX);
  };
  const std::vector<std::string> stale = {temporary("a.zip", dead, "0123456789"),
                                          temporary("a.zip", dead, "abcdefghij")};
  EXPECT_TRUE(stale[0].starts_with(".a.zip.talvo-save.")) << stale[0];
  std::string other_prefix = stale[0];
  other_prefix.replace(0, 6, ".b.zip");
  const std::vector<std::string> kept = {
      temporary("a.zip", mine, "0123456789"),      // a save of a live process
      temporary("other.zip", dead, "0123456789"),  // a save to another target
      temporary("a.zip", dead, "ABCDEFGHIJ"),      // not of the engine's form
      temporary("a.zip", dead, "012345678"), other_prefix, stale[0] + ".bak",
      // Another program's names that only look like temporaries.
      ".a.zip." + std::to_string(dead) + ".0123456789.tmp",
      ".notes.txt." + std::to_string(dead) + ".0123456789.tmp", ".a.zip.tmp", "notes.txt"};
  for (const std::string& name : stale) write_file(dir.file(name), "x");
  for (const std::string& name : kept) write_file(dir.file(name), "x");
  archive::save_zip(random_archive(2, 1), dir.file("a.zip"));
  std::vector<std::string> expected = kept;
  expected.push_back("a.zip");
  EXPECT_EQ(sorted(dir.listing()), sorted(expected));
}

// Names up to the file system's limit save and load; their temporaries fit
// that limit, keep to whole UTF-8 characters, tell apart targets that differ
// only beyond the shortened part, and are swept like any other.
TEST(ArchiveSave, TargetNamesUpToTheNameLimitSave) {
  TempDir dir;
  const long name_max = ::pathconf(dir.path().c_str(), _PC_NAME_MAX);
  ASSERT_GE(name_max, 250);
  const long dead = ended_pid();
  std::string accented = "x";
  while (accented.size() + 2 + 4 <= static_cast<std::size_t>(name_max)) accented += "\xC3\xA9";
  const std::vector<std::string> names = {std::string(246, 'n') + ".zip",
                                          std::string(static_cast<std::size_t>(name_max) - 4, 'm') + ".zip",
                                          accented + ".zip"};
  std::vector<std::string> temporaries;
  for (std::size_t k = 0; k < names.size(); ++k) {
    SCOPED_TRACE(names[k].size());
    const std::string temporary = archive::save_temporary_name(names[k], dead, "0123456789", name_max);
    EXPECT_LE(temporary.size(), static_cast<std::size_t>(name_max));
    EXPECT_FALSE(utf8_error_description(temporary)) << temporary;
    temporaries.push_back(temporary);
    write_file(dir.file(temporary), "x");
    archive::save_zip(random_archive(3, k), dir.file(names[k]));
    EXPECT_EQ(entry_values(archive::load_zip(dir.file(names[k]))), entry_values(random_archive(3, k)));
  }
  EXPECT_EQ(sorted(dir.listing()), sorted(names));
  std::string sibling = names[1];
  sibling[sibling.size() - 5] = 'z';
  EXPECT_NE(archive::save_temporary_name(sibling, dead, "0123456789", name_max), temporaries[1]);
}

// Children killed at random moments of a save of a few megabytes: the path
// always holds the old or the new archive whole, and after the next save no
// temporary is left in the directory.
TEST(ArchiveSave, KilledSavesLeaveAWholeArchiveAndNoTemporaries) {
  TempDir dir;
  const std::string path = dir.file("a.zip");
  const OperatorArchive old_archive = random_archive(2, 1);
  const OperatorArchive new_archive = random_archive(400, 2);
  const std::vector<Complex> old_values = entry_values(old_archive);
  const std::vector<Complex> new_values = entry_values(new_archive);

  // How long one save takes here, measured beside the target: the kills
  // land at random moments up to a little past it (on a busy machine they
  // fall earlier in the save, which the checks below do not mind).
  TempDir scratch;
  const auto before = Clock::now();
  archive::save_zip(new_archive, scratch.file("timing.zip"));
  const auto save_time = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - before);

  archive::save_zip(old_archive, path);
  std::mt19937_64 random(11);
  std::uniform_int_distribution<std::int64_t> delay(0, save_time.count() * 5 / 4);
  int old_seen = 0;
  int new_seen = 0;
  for (int round = 0; round < 40; ++round) {
    // Every few rounds the old archive is put back, so kills also land on
    // saves that replace it.
    if (round % 4 == 0) archive::save_zip(old_archive, path);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      try {
        archive::save_zip(new_archive, path);
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const std::vector<Complex> loaded = entry_values(archive::load_zip(path));
    if (loaded == old_values) {
      ++old_seen;
    } else {
      ASSERT_EQ(loaded, new_values) << "round " << round;
      ++new_seen;
    }
  }
  EXPECT_GT(old_seen + new_seen, 0);
  archive::save_zip(old_archive, path);
  EXPECT_EQ(dir.listing(), std::vector<std::string>{"a.zip"});
  EXPECT_EQ(entry_values(archive::load_zip(path)), old_values);
}

// Saves and loads from several threads at once, to their own files and to a
// shared one (which always holds one of the saved archives whole).
TEST(ArchiveConcurrent, SavesAndLoadsFromThreads) {
  TempDir dir;
  constexpr int kThreads = 4;
  std::vector<OperatorArchive> archives;
  for (int t = 0; t < kThreads; ++t) archives.push_back(random_archive(8 + t, t));
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string own = dir.file("own" + std::to_string(t) + ".zip");
      for (int round = 0; round < 5; ++round) {
        try {
          archive::save_zip(archives[t], own);
          archive::save_zip(archives[t], dir.file("shared.zip"));
          if (entry_values(archive::load_zip(own)) != entry_values(archives[t])) ++failures[t];
          const std::uint64_t rows = archive::load_zip(dir.file("shared.zip")).entries().at("H").op.rows();
          if (rows < 8 || rows >= 8 + kThreads) ++failures[t];
        } catch (const TalvoError&) {
          ++failures[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  EXPECT_EQ(dir.listing().size(), static_cast<std::size_t>(kThreads + 1));
}

}  // namespace
}  // namespace talvo
