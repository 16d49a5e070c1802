// The change of order to lex on a zero-dimensional system.
//
// usage: bench_fglm FILE [--threads N] [--runs R] [--general] [--print] [--report]
//
// FILE is a system in the tool's text format.  Modulo its prime: the grevlex
// basis by a full run, then its change of order, each timed (medians of R
// runs, default 3).  Over the rationals (characteristic 0): the whole
// modular computation of the lex basis, timed.  --general skips the shape
// form; --print writes the lex basis in the tool's output format; --report
// lets the library's report through (over Q).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <vector>

#include "fglm/fglm.h"
#include "host/host.h"
#include "host/memory.h"
#include "modular/image.h"
#include "standalone/standalone.h"
#include "stats/stats.h"
#include "bench_timing.h"
#include "text.h"

namespace {

// Prints one term of a polynomial, with c the coefficient already in decimal. The sign is split
// off c to become the separator, so "-3" with exponents 2, 0, 1 on x, y, z prints " - 3*x^2*z"
// after another term and "-3*x^2*z" as the first one.
void print_term(const std::vector<std::string> &vars, const int32_t *e, const std::string &c, bool first) {
  std::string s = c;
  bool sign = !s.empty() && s[0] == '-';
  if (!first) printf(sign ? " - " : " + ");
  else if (sign) printf("-");
  if (sign) s = s.substr(1);
  bool mono = false;
  std::string m;
  for (size_t k = 0; k < vars.size(); k++) {
    if (e[k] == 0) continue;
    if (mono) m += "*";
    m += vars[k];
    if (e[k] > 1) m += "^" + std::to_string(e[k]);
    mono = true;
  }
  // A term without variables has to show its coefficient even when that is 1; before a monomial a
  // coefficient of 1 is left out.
  if (!mono) printf("%s", s.c_str());
  else if (s == "1") printf("%s", m.c_str());
  else printf("%s*%s", s.c_str(), m.c_str());
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: bench_fglm FILE [--threads N] [--runs R] [--general] [--print] [--report]\n");
    return 2;
  }
  int threads = 1, runs = 3;
  bool print = false, report = false;
  fglm_options options;
  for (int a = 2; a < argc; a++) {
    // Values are looked for only when another argument follows. --runs is raised to at least 1,
    // because median reads an element of the timings and would have none to read after zero runs.
    if (strcmp(argv[a], "--threads") == 0 && a + 1 < argc) threads = atoi(argv[++a]);
    else if (strcmp(argv[a], "--runs") == 0 && a + 1 < argc) runs = std::max(1, atoi(argv[++a]));
    else if (strcmp(argv[a], "--general") == 0) options.sparse = false;
    else if (strcmp(argv[a], "--print") == 0) print = true;
    else if (strcmp(argv[a], "--report") == 0) report = true;
  }
  text_system sys;
  int64_t characteristic = 0;
  // The coefficients arrive as rationals whatever the second line says; the real characteristic
  // comes back separately and picks the branch below, 0 meaning the rationals.
  if (!bench_system(argv[1], &sys, &characteristic)) return 2;
  auto p = static_cast<uint32_t>(characteristic);
  auto n = static_cast<int32_t>(sys.variables.size());
  std::vector<modular_poly> in;
  for (const modular_poly &f : text_rational_polys(sys)) in.push_back(modular_normalize(f, n));
  standalone_set_numcpus(threads);
  host_kernel = standalone_kernel();
  velt_init(host_kernel);
  fglm_order lex = fglm_lex();
  try {
    if (p == 0) {
      std::vector<double> whole;
      std::vector<modular_poly> basis;
      fglm_info info;
      fglm_status dim = FGLM_DONE;
      modular_status s = MODULAR_DONE;
      for (int r = 0; r < runs; r++) {
        auto run = [&] { s = fglm_rational(host_kernel, n, in, {}, lex, &basis, &info, &dim); };
        // timed sends standard output to /dev/null while it runs, which would swallow the report,
        // so with --report the clock is read by hand around the same call.
        if (report) {
          double t0 = realtime();
          run();
          whole.push_back(realtime() - t0);
        } else {
          whole.push_back(timed(run));
        }
      }
      // Each run overwrites s, basis and info, so the status tested and the basis printed are
      // those of the last run.
      if (s != MODULAR_DONE) {
        fprintf(stderr, "%s: no lex basis (status %d, dimension status %d)\n", argv[1], s, dim);
        return 1;
      }
      printf("%s: over Q, %d threads: degree %lld, %s; lex basis %.3f s\n", argv[1], threads,
             static_cast<long long>(info.degree), info.shape ? "shape position" : "not in shape position",
             median(whole));
      if (print) printf("%s", text_rational_result(basis, sys.variables).c_str());
      return 0;
    }
    std::vector<double> grevlex, change;
    image g, target;
    fglm_info info;
    fglm_status s = FGLM_DONE;
    for (int r = 0; r < runs; r++) {
      grevlex.push_back(timed([&] {
        run_begin();
        mem_begin_run(0);
        image_run(in, n, p, nullptr, &g);
      }));
      // Starts from g, which the run just above has filled, so the two timings of a round have to
      // stay in this order.
      change.push_back(timed([&] { s = fglm_modp(g, n, p, lex, options, &target, &info); }));
    }
    if (s != FGLM_DONE) {
      fprintf(stderr, "%s: no lex basis (status %d)\n", argv[1], s);
      return 1;
    }
    printf("%s: modulo %u, %d threads: degree %lld, %s; grevlex %.3f s, change of order %.3f s\n", argv[1], p, threads,
           static_cast<long long>(info.degree), info.shape ? "shape position" : "not in shape position",
           median(grevlex), median(change));
    if (print) {
      // The terms of all elements lie one after another in flat arrays: terms[i] is the length of
      // element i, and pos runs on across elements without a reset. The exponents of term pos
      // start at pos * n.
      size_t pos = 0;
      for (size_t i = 0; i < target.terms.size(); i++) {
        for (int32_t t = 0; t < target.terms[i]; t++, pos++) {
          uint32_t c = target.coefficients[pos];
          // Residues above p/2 are shown as negatives: modulo 7, where p / 2 is 3, 5 prints as -2
          // and 3 stays 3.
          std::string cs = c > p / 2 ? "-" + std::to_string(p - c) : std::to_string(c);
          print_term(sys.variables, target.exponents.data() + pos * static_cast<size_t>(n), cs, t == 0);
        }
        printf(i + 1 < target.terms.size() ? ",\n" : "\n");
      }
    }
  } catch (const std::bad_alloc &) {
    fprintf(stderr, "%s: out of memory\n", argv[1]);
    return 1;
  }
  return 0;
}
