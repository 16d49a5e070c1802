// gbasis: computes the reduced Groebner basis of a polynomial system given in
// the text format (see text.h) and writes it in the same format.
//
// Exit status: 0 done, 1 internal error, 2 bad input or output, 130 stopped
// by Ctrl-C.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "modular/modular.h"
#include "standalone/standalone.h"
#include "text.h"

static const char *GBASIS_VERSION = "0.1.0";
static constexpr size_t INPUT_LIMIT = size_t{1} << 32;  // 4 GiB of text at most

static const char *USAGE =
    "usage: gbasis [-t THREADS] [-o OUTPUT] [-q] [--seed N] [INPUT]\n"
    "\n"
    "Computes the reduced Groebner basis (graded reverse lexicographic order)\n"
    "of the polynomial system in INPUT, or standard input when INPUT is absent\n"
    "or '-', and writes it to OUTPUT or standard output.\n"
    "\n"
    "  -t THREADS  worker threads of the matrix reduction (default: all)\n"
    "  -o OUTPUT   write the basis to OUTPUT (written only on success)\n"
    "  -q          no progress report\n"
    "  --seed N    seed of the primes drawn over the rationals (default 1)\n"
    "  --help      show this help\n"
    "  --version   show the version\n"
    "\n"
    "Input: the variables on the first line, separated by commas (greatest\n"
    "first); the characteristic on the second: a prime p below 2^31, or 0 for\n"
    "the rational numbers; then the polynomials, separated by commas, e.g.\n"
    "  x, y, z\n"
    "  0\n"
    "  x^2 + 3/4*y*z - 1,\n"
    "  y^2 - z\n"
    "Progress goes to standard error when the basis goes to standard output.\n"
    "Exit status: 0 success, 2 bad input or output, 130 interrupted.\n";

static volatile sig_atomic_t cli_signals;

static void cli_on_sigint(int) {
  if (cli_signals != 0) _exit(130);
  cli_signals = 1;
  standalone_interrupt();
}

static int cli_fail(const std::string &message) {
  fprintf(stderr, "gbasis: %s\n", message.c_str());
  return 2;
}

static bool cli_read(const std::string &path, std::string *text, std::string *error) {
  FILE *f = path == "-" ? stdin : fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *error = path + ": " + strerror(errno);
    return false;
  }
  char buf[1 << 16];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, f)) > 0) {
    if (text->size() + got > INPUT_LIMIT) {
      *error = path + ": input larger than 4 GiB";
      if (f != stdin) fclose(f);
      return false;
    }
    text->append(buf, got);
  }
  bool bad = ferror(f) != 0;
  int saved = errno;
  if (f != stdin) fclose(f);
  if (bad) {
    *error = path + ": " + strerror(saved);
    return false;
  }
  return true;
}

static bool cli_write_all(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

int main(int argc, char **argv) {
  // The library's report is the progress display: each line shows as it is
  // printed.  (The basis itself is written with write(), unbuffered.)
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string input = "-";
  std::string output;
  bool quiet = false;
  int64_t threads = 0;
  uint64_t seed = 1;
  bool have_input = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      fputs(USAGE, stdout);
      return 0;
    }
    if (a == "--version") {
      printf("gbasis %s\n", GBASIS_VERSION);
      return 0;
    }
    if (a == "-q") {
      quiet = true;
    } else if (a == "-t" || a == "-o" || a == "--seed") {
      if (i + 1 >= argc) return cli_fail("option " + a + " needs a value (see --help)");
      std::string v = argv[++i];
      if (a == "-o") {
        output = v;
      } else if (a == "--seed") {
        char *end = nullptr;
        errno = 0;
        unsigned long long n = strtoull(v.c_str(), &end, 10);
        if (v.empty() || v[0] == '-' || *end != '\0' || errno != 0)
          return cli_fail("--seed needs a non-negative integer, not '" + v + "'");
        seed = n;
      } else {
        char *end = nullptr;
        errno = 0;
        long long n = strtoll(v.c_str(), &end, 10);
        if (v.empty() || *end != '\0' || errno != 0 || n < 1 || n > 64)
          return cli_fail("-t needs a thread count from 1 to 64, not '" + v + "'");
        threads = n;
      }
    } else if (a.size() > 1 && a[0] == '-') {
      return cli_fail("unknown option '" + a + "' (see --help)");
    } else {
      if (have_input) return cli_fail("more than one input file given (see --help)");
      input = a;
      have_input = true;
    }
  }

  std::string text, error;
  if (!cli_read(input, &text, &error)) return cli_fail(error);
  text_system sys;
  text_error where;
  if (!text_parse(text, &sys, &where)) {
    std::string name = input == "-" ? "<stdin>" : input;
    return cli_fail(name + ":" + std::to_string(where.line) + ":" + std::to_string(where.column) + ": " + where.message);
  }
  text.clear();
  text.shrink_to_fit();

  // The basis is written to a temporary file beside OUTPUT and renamed into
  // place on success, so a failed or stopped run leaves OUTPUT untouched.
  std::string temp;
  int out_fd = STDOUT_FILENO;
  if (!output.empty()) {
    temp = output + ".tmpXXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    out_fd = mkstemp(name.data());
    if (out_fd < 0) return cli_fail(output + ": " + strerror(errno));
    temp = name.data();
  }

  // The library reports on standard output: send it to standard error when
  // the basis goes to standard output, or nowhere with -q.
  fflush(stdout);
  int saved_stdout = dup(STDOUT_FILENO);
  if (quiet) {
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDOUT_FILENO);
    close(null_fd);
  } else if (output.empty()) {
    dup2(STDERR_FILENO, STDOUT_FILENO);
  }

  standalone_set_numcpus(threads > 0 ? threads : static_cast<int64_t>(std::thread::hardware_concurrency()));
  signal(SIGINT, cli_on_sigint);
  std::vector<uint64_t> variables;
  uint64_t result = 0;
  std::string library_error;
  int status = 0;
  std::string basis;
  bool rational = sys.p == 0;
  modular_status qstatus = MODULAR_DONE;
  if (rational) {
    std::vector<modular_poly> polys = text_rational_polys(sys);
    sys.polynomials.clear();
    modular_options options;
    options.seed = seed;
    std::vector<modular_poly> qbasis;
    qstatus = modular_groebner(standalone_kernel(), static_cast<int32_t>(sys.variables.size()), polys, options, &qbasis);
    if (qstatus == MODULAR_DONE) basis = text_rational_result(qbasis, sys.variables);
  } else {
    uint64_t args = text_args(sys, &variables);
    sys.polynomials.clear();
    status = standalone_run(args, &result, &library_error);
  }
  fflush(stdout);
  dup2(saved_stdout, STDOUT_FILENO);
  close(saved_stdout);

  int code = 0;
  if (rational) {
    if (qstatus == MODULAR_STOPPED) {
      code = 130;
    } else if (qstatus == MODULAR_REFUSED) {
      fprintf(stderr, "gbasis: the system cannot be computed with: more than 131067 variables, or a degree in the "
                      "computation passed 2^31-1\n");
      code = 1;
    } else if (qstatus == MODULAR_FAILED) {
      fprintf(stderr, "gbasis: no prime gave a consistent basis over the rationals (try another --seed)\n");
      code = 1;
    } else if (!cli_write_all(out_fd, basis)) {
      code = cli_fail((output.empty() ? std::string("<stdout>") : output) + ": " + strerror(errno));
    }
  } else if (status != 0) {
    fprintf(stderr,
            "gbasis: the library refused the system (%s): more than 131067 variables, or a degree in the "
            "computation passed 2^31-1\n",
            library_error.c_str());
    code = 1;
  } else if (result == 0) {
    code = 130;
  } else {
    basis = text_result(result, variables);
    if (!cli_write_all(out_fd, basis)) {
      code = cli_fail((output.empty() ? std::string("<stdout>") : output) + ": " + strerror(errno));
    }
  }
  if (!output.empty()) {
    if (close(out_fd) != 0 && code == 0) code = cli_fail(output + ": " + strerror(errno));
    if (code == 0 && rename(temp.c_str(), output.c_str()) != 0) code = cli_fail(output + ": " + strerror(errno));
    if (code != 0) unlink(temp.c_str());
  }
  standalone_release();
  return code;
}
