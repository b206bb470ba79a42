/*
 * Takes flock locks on files and keeps a registry so that one thread can take the same lock again.
 * acquire looks in the registry first and opens the file only when the thread has no entry there;
 * wait repeats acquire until it succeeds or is told to stop. The returned object owns either the
 * descriptor or one nested level, and releasing the descriptor frees the lock whatever nested
 * levels remain. The registry is shared by all threads and is touched only under its mutex.
 */
#include "common/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace fallowmere {

namespace {

// Gives empty text when nothing can be read, as when the holder has the lock but has not written
// its name yet; the refusal then leaves the name out.
std::string readHolder(int fd) {
  char buffer[512];
  const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
  if (n <= 0) return {};
  std::string text(buffer, static_cast<std::size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
  return text;
}

void writeHolder(int fd, std::string_view holder) {
  const std::string text = "process " + std::to_string(::getpid()) + " (" + std::string(holder) + ")\n";
  // Emptied first, so a shorter name does not leave the tail of a longer one behind.
  if (::ftruncate(fd, 0) == 0) {
    const ssize_t written = ::pwrite(fd, text.data(), text.size(), 0);
    (void)written;  // the holder's name is a courtesy; the lock is what counts
  }
}

// The locks taken for nested runs, by holding thread and lock file, with how
// deep each is taken.
std::mutex heldMutex;
// The count starts at 1 for the outermost holder. Only locks taken with forNestedRuns get an
// entry.
std::map<std::pair<std::thread::id, std::string>, int> heldLocks;

// Resolves relative parts and symbolic links, so different spellings of one path share an entry.
// The file need not exist yet.
std::string lockKey(const std::string& lockPath) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(lockPath, ec);
  return ec ? lockPath : p.string();
}

}  // namespace

FileLock FileLock::acquire(const std::string& lockPath, std::string_view what, std::string_view holder,
                           bool forNestedRuns) {
  std::string key = lockKey(lockPath);
  const std::thread::id self = std::this_thread::get_id();
  {
    std::lock_guard guard(heldMutex);
    if (auto it = heldLocks.find({self, key}); it != heldLocks.end()) {
      ++it->second;
      // No second open here: flock treats each open separately, so this process would be refused
      // by its own lock.
      return FileLock(-1, std::move(key), self, true);
    }
  }
  // O_CLOEXEC keeps the descriptor out of programs started from here, which would otherwise hold
  // the lock after this run ends. O_CREAT makes the file but not its folder, so a missing folder
  // ends in the IoError.
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw IoError("Cannot create the lock file " + lockPath + ": " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved at once, since the calls that follow may change errno.
    const int err = errno;
    std::string other = err == EWOULDBLOCK ? readHolder(fd) : std::string();
    ::close(fd);
    if (err != EWOULDBLOCK) throw IoError("Cannot lock " + lockPath + ": " + std::strerror(err));
    throw BusyError(std::string(what) + " is in use by another run" + (other.empty() ? "" : ", " + other) +
                    ". Wait for it to finish, or choose another output folder.");
  }
  writeHolder(fd, holder);
  if (forNestedRuns) {
    std::lock_guard guard(heldMutex);
    heldLocks[{self, key}] = 1;
  }
  return FileLock(fd, std::move(key), self, false);
}

FileLock FileLock::wait(const std::string& lockPath, std::string_view what, std::string_view holder,
                        const std::function<bool()>& stopWaiting, bool* waited) {
  if (waited != nullptr) *waited = false;
  for (;;) {
    try {
      return acquire(lockPath, what, holder);
    } catch (const BusyError&) {
      // Asked only after a refusal, so a free lock is taken without asking. Other errors, such as
      // IoError, are not retried.
      if (stopWaiting && stopWaiting()) throw;
      if (waited != nullptr) *waited = true;
    }
    ::usleep(20000);  // the holder is a run between two of its steps: a short wait
  }
}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(other.fd_), key_(std::move(other.key_)), owner_(other.owner_), nested_(other.nested_) {
  // The emptied source must release nothing in its destructor, or the lock would be dropped while
  // the new object still counts on it.
  other.fd_ = -1;
  other.nested_ = false;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // Lets go of the lock held so far before taking over the other; without the self check,
    // assigning an object to itself would drop its own lock.
    release();
    fd_ = other.fd_;
    key_ = std::move(other.key_);
    owner_ = other.owner_;
    nested_ = other.nested_;
    other.fd_ = -1;
    other.nested_ = false;
  }
  return *this;
}

FileLock::~FileLock() {
  release();
}

void FileLock::release() {
  if (nested_) {
    nested_ = false;
    std::lock_guard guard(heldMutex);
    // Looks up the thread that took the lock, not the one releasing it. If the outermost holder
    // went first, the entry is gone and nothing happens.
    if (auto it = heldLocks.find({owner_, key_}); it != heldLocks.end()) --it->second;
    return;
  }
  if (fd_ < 0) return;
  {
    std::lock_guard guard(heldMutex);
    heldLocks.erase({owner_, key_});
  }
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

FileLock lockOutputFolder(const std::string& folder, std::string_view stage, bool forNestedRuns) {
  const std::string path = (std::filesystem::path(folder) / ".fallowmere.lock").string();
  return FileLock::acquire(path, "The output folder " + folder, stage, forNestedRuns);
}

FileLock lockInput(const std::string& datasetPath, std::string_view stage) {
  return FileLock::acquire(datasetPath + ".fallowmere.lock", "The input " + datasetPath, stage);
}

// Must build the same path as lockInput, or the two would not exclude each other.
FileLock waitForInput(const std::string& datasetPath, std::string_view stage, const std::function<bool()>& stopWaiting,
                      bool* waited) {
  return FileLock::wait(datasetPath + ".fallowmere.lock", "The input " + datasetPath, stage, stopWaiting, waited);
}

}  // namespace fallowmere
