// Output files.
#include "output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>

// The temporary files' names, for the signal handlers: a slot's name is
// written before its file is made, and the slot is marked free once the
// file is gone.  One slot an output of a run (the basis and the trace).
constexpr int OUTPUT_SLOTS = 2;
static char output_temp_name[OUTPUT_SLOTS][4096];
static volatile sig_atomic_t output_temp_live[OUTPUT_SLOTS];

void output_discard_now() {
  for (int k = 0; k < OUTPUT_SLOTS; k++)
    if (output_temp_live[k] != 0) unlink(output_temp_name[k]);
}

bool output_open(const std::string &path, const std::string &input, output_target *out, std::string *error) {
  *out = output_target{};
  if (path.empty() || path == "-") {
    out->fd = STDOUT_FILENO;
    return true;
  }
  out->path = path;
  struct stat st {};
  bool exists = stat(path.c_str(), &st) == 0;
  // /dev/stdout, /dev/fd/N and the like name an open file of the process:
  // written where they point (appending, as to the open file), never
  // replaced.  A symbolic link elsewhere has its target replaced.
  bool special = path.compare(0, 5, "/dev/") == 0 || path.compare(0, 6, "/proc/") == 0;
  struct stat link {};
  if (!special && exists && lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    char *target = realpath(path.c_str(), nullptr);
    if (target != nullptr) {
      out->path = target;
      free(target);
    }
  }
  struct stat in {};
  if (exists && input != "-" && stat(input.c_str(), &in) == 0 && in.st_dev == st.st_dev && in.st_ino == st.st_ino) {
    *error = path + ": is the input file; write the basis elsewhere";
    return false;
  }
  if (exists && (special || !S_ISREG(st.st_mode))) {
    // A device, a pipe, a terminal: written as it is, never replaced.
    out->fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (out->fd < 0) {
      *error = path + ": " + strerror(errno);
      return false;
    }
    return true;
  }
  out->replace = true;
  int slot = 0;
  while (slot < OUTPUT_SLOTS && output_temp_live[slot] != 0) slot++;
  if (slot == OUTPUT_SLOTS) {
    *error = path + ": too many files written at once";
    return false;
  }
  std::random_device seed;
  for (int attempt = 0; attempt < 100; attempt++) {
    std::string temp = out->path + ".tmp" + std::to_string(seed() % 1000000);
    if (temp.size() >= sizeof output_temp_name[slot]) {
      *error = path + ": name too long";
      return false;
    }
    memcpy(output_temp_name[slot], temp.c_str(), temp.size() + 1);
    output_temp_live[slot] = 1;
    // Mode 0666 less the umask, as a plain open would make it; a file that
    // is replaced keeps its mode.
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      output_temp_live[slot] = 0;
      if (errno == EEXIST) continue;
      *error = path + ": " + strerror(errno);
      return false;
    }
    if (exists) fchmod(fd, st.st_mode & 07777);
    out->fd = fd;
    out->temp = temp;
    out->slot = slot;
    return true;
  }
  *error = path + ": no free temporary name beside it";
  return false;
}

bool output_write(output_target *out, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(out->fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool output_write(output_target *out, const std::vector<std::string> &texts) {
  // Up to IOV_MAX texts a call, each written from where it lies.
  iovec parts[IOV_MAX];
  size_t next = 0;
  while (next < texts.size()) {
    int n = 0;
    for (; next < texts.size() && n < IOV_MAX; next++)
      if (!texts[next].empty()) parts[n++] = {const_cast<char *>(texts[next].data()), texts[next].size()};
    iovec *at = parts, *end = parts + n;
    while (at < end) {
      ssize_t done = writev(out->fd, at, static_cast<int>(end - at));
      if (done < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      // A short write goes on from the first byte not written.
      auto left = static_cast<size_t>(done);
      for (; at < end && left >= at->iov_len; at++) left -= at->iov_len;
      if (at < end) {
        at->iov_base = static_cast<char *>(at->iov_base) + left;
        at->iov_len -= left;
      }
    }
  }
  return true;
}

bool output_commit(output_target *out) {
  if (out->path.empty()) return true;
  int fd = out->fd;
  out->fd = -1;
  if (close(fd) != 0) {
    int saved = errno;
    output_discard(out);
    errno = saved;
    return false;
  }
  if (!out->replace) return true;
  if (rename(out->temp.c_str(), out->path.c_str()) != 0) {
    int saved = errno;
    output_discard(out);
    errno = saved;
    return false;
  }
  output_temp_live[out->slot] = 0;
  out->temp.clear();
  return true;
}

void output_discard(output_target *out) {
  if (!out->path.empty() && out->fd >= 0) close(out->fd);
  out->fd = -1;
  if (!out->temp.empty()) {
    unlink(out->temp.c_str());
    output_temp_live[out->slot] = 0;
    out->temp.clear();
  }
}
