// Stop requests: the host's interrupted() polled from the calling thread,
// the answer kept where the workers can read it.
#include <atomic>
#include <chrono>
#include <thread>

#include "host/host.h"

double run_poll_seconds = 0.05;

static std::thread::id run_thread;            // the thread that called the library
static std::atomic<bool> run_stop{false};     // a stop was asked for
static std::chrono::steady_clock::time_point run_last_poll;  // run's thread only

void run_begin() {
  run_thread = std::this_thread::get_id();
  run_stop.store(false, std::memory_order_relaxed);
  run_last_poll = std::chrono::steady_clock::now();
}

bool run_stopped() {
  // Relaxed: the flag carries no data; a worker that sees it a little late
  // reduces a row more.
  if (run_stop.load(std::memory_order_relaxed)) return true;
  run_last_poll = std::chrono::steady_clock::now();
  if (host_interrupted() != 0) run_stop.store(true, std::memory_order_relaxed);
  return run_stop.load(std::memory_order_relaxed);
}

bool run_poll() {
  if (run_stop.load(std::memory_order_relaxed)) return true;
  if (std::this_thread::get_id() != run_thread) return false;
  auto now = std::chrono::steady_clock::now();
  if (std::chrono::duration<double>(now - run_last_poll).count() < run_poll_seconds) return false;
  return run_stopped();
}
