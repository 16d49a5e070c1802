// Timing and input helpers of the benchmark programs.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "stats/stats.h"
#include "text.h"

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs f with the library's report sent nowhere; returns the wall seconds.
template <class F>
double timed(F &&f) {
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  int null = open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO);
  close(null);
  double t0 = realtime();
  f();
  double t = realtime() - t0;
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  return t;
}

// Reads the system in the tool's text format at path with its coefficients
// as rationals, whatever its characteristic, which goes to *p when set;
// false with the error printed.
inline bool bench_system(const char *path, text_system *sys, int64_t *p = nullptr) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  std::string input = text.str();
  text_error error;
  if (p != nullptr) {
    text_system given;
    if (text_parse(input, &given, &error)) *p = given.p;
  }
  size_t a = input.find('\n'), b = a == std::string::npos ? a : input.find('\n', a + 1);
  if (b != std::string::npos) input = input.substr(0, a + 1) + "0" + input.substr(b);
  if (!text_parse(input, sys, &error)) {
    fprintf(stderr, "%s:%lld:%lld: %s\n", path, static_cast<long long>(error.line),
            static_cast<long long>(error.column), error.message.c_str());
    return false;
  }
  return true;
}
