// The tool's progress display, made from the library's report lines (its
// progress interface): for the time of a computation the report stream
// (stats_out) is one of the display's own, whose lines it takes on the
// thread that prints them.  On a terminal a thread of the display also
// redraws the status line while no line comes.
//
//   REPORT_FULL      every line, on standard error (-v)
//   REPORT_QUIET     nothing (-q)
//   REPORT_PROGRESS  on a terminal, one status line redrawn in place (step,
//                    degree, pairs left, matrix size, elapsed time); elsewhere
//                    one plain line per step
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>

enum report_mode { REPORT_FULL, REPORT_QUIET, REPORT_PROGRESS };

class progress {
 public:
  // Standard error is a terminal and the status line is drawn there.
  static bool redrawing(report_mode mode);
  // Sends the library's report into the display; false when no stream can
  // be made (the report then goes to standard error as it is).
  bool start(report_mode mode);
  // Gives the report stream back once the display has taken all of it.
  void stop();
  ~progress() { stop(); }
  // Called, on the thread that printed it, once the report says the
  // computation was stopped.
  void on_abort(void (*aborted)()) { aborted_ = aborted; }

 private:
  static ssize_t take(void *display, const char *text, size_t size);
  void tick();
  void line(const std::string &text);
  // Draws the status line; from a line of the report only when it shows
  // something else than the line drawn last (shown_).
  void draw(bool always);
  report_mode mode_ = REPORT_QUIET;
  bool terminal_ = false;
  double started_ = 0;
  FILE *stream_ = nullptr;  // the report while the display runs
  FILE *saved_ = nullptr;   // the report stream before it
  std::string pending_;     // the start of a line not ended yet
  // Lines and redraws one at a time; the redrawing thread waits on ticks_
  // until it is told to stop.
  std::mutex lock_;
  std::condition_variable ticks_;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point last_;  // of the last line or redraw
  std::thread ticker_;
  // What the status shows.
  long step_ = 0, degree_ = 0, pairs_ = 0, rows_ = 0, cols_ = 0;
  bool in_step_ = false;
  void (*aborted_)() = nullptr;
  std::string modular_;
  std::string shown_;
};
