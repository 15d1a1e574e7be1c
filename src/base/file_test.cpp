#include "base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include "testing/testing.h"

namespace nolt::base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::atomic<int> signalsHandled{0};
extern "C" void countSignal(int) { ++signalsHandled; }

template <class F>
bool waitFor(F cond) {
  for (int i = 0; i < 5000 && !cond(); ++i) std::this_thread::sleep_for(1ms);
  return cond();
}

// True while the thread sleeps in the kernel, as in a write that waits for room in a pipe.
bool sleeping(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  auto paren = stat.rfind(')');
  return paren != std::string::npos && stat.compare(paren, 3, ") S") == 0;
}

std::size_t entries(const fs::path& dir) {
  return std::size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// A blocking pipe write that a signal interrupts returns what it wrote so far (a short write),
// or fails with EINTR when it wrote nothing; writeAll has to go on after both.
TEST(File, WriteAllGoesOnAfterShortWritesAndInterruptions) {
  struct sigaction sa {}, oldUsr {};
  sa.sa_handler = countSignal;  // no SA_RESTART: an interrupted write returns
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &oldUsr), 0);
  std::signal(SIGPIPE, SIG_IGN);  // should the test fail early, closing the reader ends the writer

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const int capacity = ::fcntl(fds[1], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  std::string data(std::size_t(capacity) * 4, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7919 % 251);

  const int handled = signalsHandled;
  std::atomic<pid_t> tid{0};
  bool ok = false;
  int error = 0;
  std::thread writer([&] {
    tid = ::gettid();
    ok = writeAll(fds[1], data);
    error = errno;
    ::close(fds[1]);
  });
  // The pipe is full, so the first write has written `capacity` bytes and waits for room.
  bool full = waitFor([&] {
    int n = 0;
    return ::ioctl(fds[0], FIONREAD, &n) == 0 && n == capacity;
  });
  EXPECT_TRUE(full);
  if (full) {
    ::pthread_kill(writer.native_handle(), SIGUSR1);  // that write returns short
    bool shortReturned = waitFor([&] { return signalsHandled == handled + 1; });
    EXPECT_TRUE(shortReturned);
    // Waiting again in the next write, which has written nothing: it fails with EINTR.
    bool waiting = shortReturned && waitFor([&] { return sleeping(tid); });
    EXPECT_TRUE(waiting);
    if (waiting) {
      ::pthread_kill(writer.native_handle(), SIGUSR1);
      EXPECT_TRUE(waitFor([&] { return signalsHandled == handled + 2; }));
    }
  } else {
    ::close(fds[0]);
    fds[0] = -1;
  }

  std::string got;
  char buf[8192];
  while (fds[0] >= 0) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, std::size_t(n));
  }
  writer.join();
  if (fds[0] >= 0) ::close(fds[0]);
  ::sigaction(SIGUSR1, &oldUsr, nullptr);
  EXPECT_TRUE(ok) << std::strerror(error);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

// Limits the size of files this process may write; a write past it returns short, the next fails.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    std::signal(SIGXFSZ, SIG_IGN);  // EFBIG instead of the signal's default end of the process
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lower = old_;
    lower.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lower);
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &old_); }

 private:
  rlimit old_{};
};

TEST(File, CreateAndReplace) {
  enum class Before { none, file, danglingLink };
  struct Case {
    const char* name;
    Before before;
    bool exclusive;
    rlim_t limit;  // 0: none
    bool ok;
    const char* after;  // content afterwards; null: no file
    mode_t mode;        // of the file afterwards
  } cases[] = {
      {"exclusive, new", Before::none, true, 0, true, "new", 0600},
      {"exclusive, over an existing file", Before::file, true, 0, false, "old", 0640},
      {"exclusive, over a dangling link", Before::danglingLink, true, 0, false, nullptr, 0},
      {"exclusive, write fails", Before::none, true, 4096, false, nullptr, 0},
      {"replace, new", Before::none, false, 0, true, "new", 0640},
      {"replace, over an existing file", Before::file, false, 0, true, "new", 0640},
      {"replace, write fails", Before::file, false, 4096, false, "old", 0640},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path path = dir / "f";
    if (c.before == Before::file) {
      testing::writeFile(path, "old");
      fs::permissions(path, fs::perms(0640));
    }
    if (c.before == Before::danglingLink) fs::create_symlink(dir / "elsewhere", path);
    // Large enough for several write calls, and past the limit where there is one.
    const std::string content = c.limit ? std::string(3 * c.limit, 'x') : "new";

    Result<void> r;
    {
      std::optional<FileSizeLimit> limit;
      if (c.limit) limit.emplace(c.limit);
      r = c.exclusive ? createFileExclusive(path, content) : replaceFile(path, content, 0640);
    }
    EXPECT_EQ(bool(r), c.ok) << (r ? "" : r.error().text());
    if (c.limit && !r) {
      EXPECT_NE(r.error().text().find(std::strerror(EFBIG)), std::string::npos) << r.error().text();
    }
    if (c.after) {
      EXPECT_EQ(testing::readFile(path), c.after);
      EXPECT_EQ(modeOf(path), c.mode);
    } else {
      EXPECT_FALSE(fs::exists(path));
    }
    EXPECT_EQ(fs::is_symlink(path), c.before == Before::danglingLink);
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
    // No temporary file is left behind.
    EXPECT_EQ(entries(dir.path()), c.before == Before::none && !c.after ? 0u : 1u);
  }
}

TEST(File, ReadFile) {
  testing::TempDir dir;
  std::string big(20'000, '\0');  // several reads, and zero bytes kept
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = char(i % 253);
  testing::writeFile(dir / "big", big);
  auto got = readFile(dir / "big");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(*got == big);

  auto missing = readFile(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(kFileMissing));
  fs::create_symlink(dir / "none", dir / "dangling");
  EXPECT_TRUE(readFile(dir / "dangling").error().is(kFileMissing));

  auto folder = readFile(dir.path());  // opens, but cannot be read
  ASSERT_FALSE(folder);
  EXPECT_FALSE(folder.error().is(kFileMissing));
  EXPECT_EQ(folder.error().text(), "read " + dir.str() + ": " + std::strerror(EISDIR));
}

}  // namespace
}  // namespace nolt::base
