// The progress display.
#include "progress.h"

#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include "stats/stats.h"

// Captures whatever the process prints on standard output and turns it into a display on standard
// error. start() puts a pipe in place of descriptor 1 and launches a thread in run(), which cuts
// the bytes into lines; line() picks the numbers out of the lines it knows and draw() paints them.
// While the thread lives, only it touches the status fields, so they need no lock. stop() has to
// restore standard output before it joins, because the reader ends only when the last write end of
// the pipe closes.
static double progress_now() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
}

static void progress_write(const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;  // a closed standard error stops the display, not the run
    done += static_cast<size_t>(n);
  }
}

bool progress::redrawing(report_mode mode) { return mode == REPORT_PROGRESS && isatty(STDERR_FILENO) != 0; }

bool progress::start(report_mode mode) {
  mode_ = mode;
  terminal_ = redrawing(mode);
  started_ = progress_now();
  saved_ = stats_out;
  fflush(saved_);
  stream_ = fopencookie(this, "w", cookie_io_functions_t{nullptr, take, nullptr, nullptr});
  if (stream_ == nullptr) {
    stats_out = stderr;
    return false;
  }
  // Each line reaches the display as it is printed: a stop is seen at once.
  setvbuf(stream_, nullptr, _IOLBF, 0);
  stats_out = stream_;
  stopping_ = false;
  last_ = std::chrono::steady_clock::now();
  if (terminal_) ticker_ = std::thread([this] { tick(); });
  return true;
}

void progress::stop() {
  if (saved_ == nullptr) return;
  stats_out = saved_;
  saved_ = nullptr;
  if (stream_ != nullptr) fclose(stream_);  // the last lines come through here
  stream_ = nullptr;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!pending_.empty()) line(pending_);
    pending_.clear();
    stopping_ = true;
  }
  ticks_.notify_all();
  if (ticker_.joinable()) ticker_.join();
  if (terminal_) progress_write("\r\033[K");
  terminal_ = false;
}

// The report stream's writes: whole lines go to the display, the rest waits
// for its end.  Called from within the C library, it lets no exception out:
// a line that finds no memory is a failed write of the report.
ssize_t progress::take(void *display, const char *text, size_t size) {
  auto *d = static_cast<progress *>(display);
  std::lock_guard<std::mutex> hold(d->lock_);
  d->last_ = std::chrono::steady_clock::now();
  try {
    d->pending_.append(text, size);
    size_t start = 0;
    for (size_t nl; (nl = d->pending_.find('\n', start)) != std::string::npos; start = nl + 1)
      d->line(d->pending_.substr(start, nl - start));
    d->pending_.erase(0, start);
  } catch (const std::bad_alloc &) {
    d->pending_.clear();
    return -1;
  }
  return static_cast<ssize_t>(size);
}

// On a terminal the elapsed time moves on even inside a long matrix: the
// status is drawn again once no line came for a quarter of a second.
void progress::tick() {
  std::unique_lock<std::mutex> hold(lock_);
  while (!stopping_) {
    auto due = last_ + std::chrono::milliseconds(250);
    if (ticks_.wait_until(hold, due, [this] { return stopping_; })) break;
    if (std::chrono::steady_clock::now() < last_ + std::chrono::milliseconds(250)) continue;
    draw(true);
    last_ = std::chrono::steady_clock::now();
  }
}

void progress::line(const std::string &text) {
  if (text == "computation aborted") {
    if (mode_ == REPORT_FULL) {
      progress_write(text + "\n");
    } else if (mode_ != REPORT_QUIET) {
      if (terminal_) progress_write("\r\033[K");
      progress_write("gbasis: computation aborted\n");
      terminal_ = false;  // nothing more to redraw
    }
    if (aborted_ != nullptr) aborted_();
    return;
  }
  if (mode_ == REPORT_QUIET) return;
  if (mode_ == REPORT_FULL) {
    progress_write(text + "\n");
    return;
  }
  long a = 0, b = 0, c = 0;
  if (sscanf(text.c_str(), "STEP %ld", &a) == 1) {
    step_ = a;
    in_step_ = true;
    rows_ = cols_ = 0;
  } else if (sscanf(text.c_str(), "select: %ld/%ld pairs of degree %ld", &a, &b, &c) == 3) {
    pairs_ = b - a;
    degree_ = c;
  } else if (rows_ == 0 && sscanf(text.c_str(), "matrix: %ld x %ld,", &a, &b) == 2) {
    rows_ = a;
    cols_ = b;
  } else if (in_step_ && sscanf(text.c_str(), "update: %ld new, %ld polys, %ld pairs", &a, &b, &c) == 3) {
    pairs_ = c;
    in_step_ = false;
    if (!terminal_) {
      char out[200];
      snprintf(out, sizeof out, "gbasis: step %ld: degree %ld, %ld pairs left, matrix %ld x %ld, %.2f s\n", step_,
               degree_, pairs_, rows_, cols_, progress_now() - started_);
      progress_write(out);
    }
  } else if (text.compare(0, 8, "modular:") == 0 || text.compare(0, 5, "fglm:") == 0) {
    size_t from = text.find_first_not_of(' ', text.find(':') + 1);
    std::string rest = from == std::string::npos ? "" : text.substr(from);
    double sec = 0;
    int used = 0;
    sscanf(rest.c_str(), "%lf sec%n", &sec, &used);
    if (used > 0) return;  // the closing times: the summary tells
    // Times and processor shares are for -v.
    size_t times = rest.find(" sec");
    if (times != std::string::npos) {
      size_t cut = rest.rfind(", ", times);
      if (cut != std::string::npos) rest.erase(cut);
    }
    modular_ = rest;
    if (!terminal_) progress_write("gbasis: " + modular_ + "\n");
  }
  if (terminal_) draw(false);
}

void progress::draw(bool always) {
  if (!terminal_) return;
  char out[400];
  if (!modular_.empty() && !in_step_) {
    snprintf(out, sizeof out, "\r\033[Kgbasis: %.90s, %.1f s", modular_.c_str(), progress_now() - started_);
  } else {
    snprintf(out, sizeof out, "\r\033[Kgbasis: step %ld, degree %ld, %ld pairs left, matrix %ld x %ld, %.1f s", step_,
             degree_, pairs_, rows_, cols_, progress_now() - started_);
  }
  if (!always && shown_ == out) return;
  shown_ = out;
  progress_write(out);
}
