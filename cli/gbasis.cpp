// gbasis: computes the reduced Groebner basis of a polynomial system given in
// the text format (see text.h) and writes it in the same format.
//
// Standard output only ever carries the basis; diagnostics and progress go
// to standard error.  Exit status: 0 done, 1 the system cannot be computed
// with, 2 bad input, output or option, 130 stopped by Ctrl-C.
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "eliminate/eliminate.h"
#include "fglm/fglm.h"
#include "ideal_info.h"
#include "learn/learn.h"
#include "modular/image.h"
#include "modular/modular.h"
#include "monomials/order.h"
#include "output.h"
#include "progress.h"
#include "reduce/reduce.h"
#include "m2.h"
#include "ssi.h"
#include "standalone/standalone.h"
#include "stats/stats.h"
#include "text.h"
#include "tool.h"

static const char *GBASIS_VERSION = "0.1.0";
static constexpr size_t INPUT_LIMIT = size_t{1} << 32;  // 4 GiB of text at most

static const char *USAGE =
    "usage: gbasis [options] [INPUT]\n"
    "\n"
    "Computes the reduced Groebner basis (graded reverse lexicographic order\n"
    "unless --order, --weights, --block or --eliminate says otherwise) of the\n"
    "polynomial system in INPUT, or standard input when INPUT is absent or\n"
    "'-', and writes it to standard output or OUTPUT.\n"
    "\n"
    "  -t, --threads N   worker threads (default: all of the machine's)\n"
    "  -o, --output FILE write the basis to FILE ('-': standard output); a\n"
    "                    regular file is replaced only when the run succeeds\n"
    "  -q, --quiet       no progress display\n"
    "  -v, --verbose     the library's full report instead of the display\n"
    "      --strict      treat warnings about the input as errors\n"
    "      --info        after the basis: its size and largest degree, the\n"
    "                    dimension of the ideal and, when it is zero-\n"
    "                    dimensional, its degree (number of solutions)\n"
    "      --header      write the variables and characteristic lines first,\n"
    "                    so that the output is again a valid input\n"
    "      --signed      coefficients modulo p in (-p/2, p/2]\n"
    "      --output-format F  text (default), or ssi: the ring and the basis\n"
    "                    in Singular's ssi serialization, which Singular reads\n"
    "                    with read(\"ssi:r FILE\") (reading sets its options);\n"
    "                    or m2, modulo p: the numbers as UTF-8 code points\n"
    "                    for the Macaulay2 package (see cli/m2.h)\n"
    "      --seed N      seed of the primes drawn over the rationals (default 1)\n"
    "      --max-memory SIZE  stop with 'out of memory' when the computation\n"
    "                    would hold more than SIZE bytes (K, M, G suffixes)\n"
    "      --order O     monomial order: grevlex (default), deglex or lex; with\n"
    "                    --block or --eliminate one order for both blocks or\n"
    "                    two, O1,O2 (e.g. --order lex,grevlex)\n"
    "      --weights W1,...,Wn  positive weights, one a variable: the weighted\n"
    "                    degree first, ties broken by grevlex (Singular's wp)\n"
    "                    or, with --order deglex, lex (Singular's Wp)\n"
    "      --block K     the product of two blocks: the first K variables,\n"
    "                    then the rest\n"
    "      --eliminate K the basis of the elimination ideal: the elements free\n"
    "                    of the first K variables, computed in the block order\n"
    "                    with that K, in the second block's order (modulo p\n"
    "                    by the change of order from grevlex where F4's\n"
    "                    degrees outgrow the input's)\n"
    "      --reduce FILE write the normal form of each polynomial of FILE\n"
    "                    (INPUT's variables, no header lines) modulo the\n"
    "                    basis instead of the basis, one a line; 0: a member\n"
    "      --learn TRACE also write the run's trace to the file TRACE\n"
    "      --apply TRACE  compute the basis by replaying TRACE, learned on a\n"
    "                    system with the same variables, characteristic and\n"
    "                    terms (other coefficients)\n"
    "  -h, --help        show this help\n"
    "      --version     show the version\n"
    "\n"
    "Input: the variables on the first line, separated by commas (greatest\n"
    "first); the characteristic on the second: a prime p below 2^31, or 0 for\n"
    "the rational numbers; then the polynomials, separated by commas, e.g.\n"
    "  x, y, z\n"
    "  0\n"
    "  x^2 + 3/4*y*z - 1,\n"
    "  y^2 - z\n"
    "A '#' starts a comment. A polynomial may go on over several lines.\n"
    "\n"
    "Orders, e.g.: --order lex; --weights 2,1,1; --order lex,grevlex --block 1;\n"
    "--eliminate 2 (variables greatest first, as the first line lists them).\n"
    "\n"
    "Exit status:\n"
    "  0    the basis was written\n"
    "  1    the system cannot be computed with (more than 131067 variables, a\n"
    "       degree beyond 2^31-1), out of memory (or past --max-memory), or no\n"
    "       prime gave a consistent basis over Q\n"
    "  2    bad input (FILE:LINE:COLUMN: what is wrong), an unreadable input,\n"
    "       an unwritable output or a bad option\n"
    "  130  stopped by Ctrl-C (a second Ctrl-C ends it at once)\n";

// Set by the first Ctrl-C and read by cli_main once the basis has been turned into text. A
// volatile sig_atomic_t is what a signal handler may portably write.
static volatile sig_atomic_t cli_signals;
static volatile sig_atomic_t cli_redrawing;  // the status line is on standard error

// Writes with the bare system call because it is called from a signal handler, where stdio could
// deadlock or corrupt its buffers. A failed write is ignored: the handler has no one to tell.
static void cli_say(const char *text) {
  ssize_t ignored = write(STDERR_FILENO, text, strlen(text));
  (void)ignored;
}

// Set when a stop need not unwind: the process ends once it is stopped,
// or CLI_STOP_DEADLINE_NS after the Ctrl-C, whichever comes first.
static volatile sig_atomic_t cli_end_on_stop;
static volatile sig_atomic_t cli_quiet;  // -q: nothing on standard error
static timer_t cli_deadline;
static bool cli_deadline_made;
// Waiting for the computation to stop gains nothing here (its result is
// not wanted, and what it releases goes back to the system at the end
// anyway): a stop that takes longer ends the process as it stands.
constexpr long CLI_STOP_DEADLINE_NS = 20000000;

static void cli_on_sigint(int) {
  if (cli_signals != 0) {
    output_discard_now();
    _exit(130);
  }
  cli_signals = 1;
  standalone_interrupt();
  if (cli_redrawing != 0) cli_say("\r\033[K");
  cli_say("gbasis: stopping at the end of this step\xE2\x80\xA6 (Ctrl-C again to stop at once)\n");
  // A stop takes a poll of the computation; the tool's own writing of the
  // basis polls nothing: past the deadline the process ends as it stands.
  if (cli_end_on_stop != 0 && cli_deadline_made) {
    struct itimerspec at {};
    at.it_value.tv_nsec = CLI_STOP_DEADLINE_NS;
    timer_settime(cli_deadline, 0, &at, nullptr);
  }
}

static void cli_on_deadline(int) {
  output_discard_now();
  if (cli_quiet == 0) cli_say("gbasis: computation aborted\n");
  _exit(130);
}

// A Ctrl-C has stopped the computation: end now.  Releasing what the run
// held (millions of numbers over Q) takes longer than the stop itself.
static void cli_end_stopped() {
  if (cli_end_on_stop == 0 || cli_signals == 0) return;
  output_discard_now();
  _exit(130);
}

// Ends at once, without the grace of a first Ctrl-C. 143 is 128 + 15, the shell's status for a
// process ended by SIGTERM.
static void cli_on_sigterm(int) {
  output_discard_now();
  _exit(143);
}

// The basis of the library's result written as text in parts of about a
// sixteenth of its terms, each converted on the workers and written before
// the next: the text is never held whole beside the result.
static bool cli_write_result(output_target *out, uint64_t result, const std::vector<uint64_t> &variables,
                             int64_t signed_p) {
  uint64_t seq = standalone_words(result)[1];
  int64_t n = text_result_count(result), words = 0;
  for (int64_t i = 1; i <= n; i++) words += standalone_length(standalone_words(seq)[i]);
  for (int64_t first = 0, last = 0; first < n; first = last) {
    for (int64_t part = 0; last < n && part < words / 16 + 1; last++) part += standalone_length(standalone_words(seq)[last + 1]);
    if (!output_write(out, text_result_lines(result, variables, signed_p, first, last))) return false;
  }
  return true;
}

// Prints the message and returns 2, the status for bad input, output or options, so that callers
// can write it as their return statement.
static int cli_fail(const std::string &message) {
  fprintf(stderr, "gbasis: %s\n", message.c_str());
  return 2;
}

// Reads the whole input; a terminal's input ends with one Ctrl-D at the
// start of a line.
static bool cli_read(const std::string &path, std::string *text, std::string *error) {
  // Only the exact name "-" means standard input; a file of that name can still be given as "./-".
  // Standard input is not opened here, so the exits below leave it open.
  int fd = path == "-" ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = path + ": " + strerror(errno);
    return false;
  }
  struct stat st {};
  // Opening a directory for reading succeeds, and only a later read would fail, so it is caught
  // here with a clearer message.
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    *error = path + ": is a directory";
    if (fd != STDIN_FILENO) close(fd);
    return false;
  }
  char buf[1 << 16];
  for (;;) {
    ssize_t got = read(fd, buf, sizeof buf);
    // A read broken off by a signal before it got any bytes is no error and is tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = path + ": " + strerror(errno);
      if (fd != STDIN_FILENO) close(fd);
      return false;
    }
    if (got == 0) break;
    // Tested before the append, so the text never grows past the limit. Whatever the caller had
    // put in *text beforehand counts too.
    if (text->size() + static_cast<size_t>(got) > INPUT_LIMIT) {
      *error = path + ": input larger than 4 GiB";
      if (fd != STDIN_FILENO) close(fd);
      return false;
    }
    // Appends and never clears: cli_reduce_polys relies on this to keep its two header lines in
    // front of the file's text.
    text->append(buf, static_cast<size_t>(got));
  }
  if (fd != STDIN_FILENO) close(fd);
  return true;
}

namespace {

struct cli_options {
  std::string input = "-";
  std::string output;
  report_mode report = REPORT_PROGRESS;
  int64_t threads = 0;
  int64_t max_memory = 0;
  uint64_t seed = 1;
  std::string reduce, learn, apply;  // the files of --reduce, --learn, --apply
  bool strict = false, info = false, header = false, signed_coefficients = false;
  std::string format = "text";  // of the basis: text, ssi or m2
  std::string order, weights;  // as given
  int64_t block = 0, eliminate = 0;
  monomial_order monomials;  // made from them once the variables are known
};

// The order the options name for n variables; empty, or what is wrong.
std::string cli_order(cli_options *o, int32_t n) {
  monomial_order &m = o->monomials;
  // With this pair refused, at most one of the two is nonzero below, and a single block size k can
  // stand for both.
  if (o->block != 0 && o->eliminate != 0) return "--block and --eliminate cannot be given together";
  if (!o->weights.empty() && o->eliminate != 0) return "--weights: a weighted order has one block (not with --eliminate)";
  // A single order serves both blocks: second starts as a copy of first and changes only when
  // there is a comma. "lex,grevlex" gives lex for the first block and grevlex for the second.
  std::string first = o->order.empty() ? "grevlex" : o->order, second = first;
  size_t comma = first.find(',');
  if (comma != std::string::npos) {
    second = first.substr(comma + 1);
    first = first.substr(0, comma);
    if (o->block == 0 && o->eliminate == 0)
      return "--order: two orders ('" + o->order + "') need --block or --eliminate";
  }
  if (!order_kind_of(first, &m.kind) || !order_kind_of(second, &m.second))
    return "--order needs grevlex, deglex or lex (or two of them, O1,O2, for blocks), not '" + o->order + "'";
  if (!o->weights.empty()) {
    // Walks the list comma by comma: for "2,1,1" the pieces start at 0, 2 and 4. An empty piece,
    // as a trailing or doubled comma leaves, is refused along with anything that is not a whole
    // number in range.
    size_t at = 0;
    for (;;) {
      size_t end = o->weights.find(',', at);
      std::string w = o->weights.substr(at, end == std::string::npos ? std::string::npos : end - at);
      char *stop = nullptr;
      // strtoll sets errno on overflow but never resets it on success, so a stale value would make
      // a good number look bad.
      errno = 0;
      long long v = strtoll(w.c_str(), &stop, 10);
      if (w.empty() || *stop != '\0' || errno != 0 || v < 1 || v > ORDER_MAX_WEIGHT)
        return "--weights needs positive integers up to " + std::to_string(ORDER_MAX_WEIGHT) +
               " separated by commas, not '" + w + "'";
      m.weights.push_back(static_cast<int32_t>(v));
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  int64_t k = o->eliminate != 0 ? o->eliminate : o->block;
  // The bound n - 1 leaves at least one variable in the second block; with a single variable no K
  // is accepted.
  if (k != 0 && (k < 1 || k > static_cast<int64_t>(n) - 1))
    return std::string(o->eliminate != 0 ? "--eliminate" : "--block") + ": " + std::to_string(k) +
           " is outside 1.." + std::to_string(static_cast<int64_t>(n) - 1) + " (" + std::to_string(n) + " variables)";
  m.block = static_cast<int32_t>(k);
  // The number of weights has not been compared with n up to here; the verdict on the finished
  // order is whatever order_problem returns.
  return order_problem(m, n);
}

// Parses the command line; returns -1 to go on, or the exit status.
int cli_parse(int argc, char **argv, cli_options *o) {
  bool have_input = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    std::string value;
    bool has_value = false;
    size_t eq = a.find('=');
    if (a.compare(0, 2, "--") == 0 && eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
      has_value = true;
    }
    auto take = [&](std::string *v) {
      if (has_value) {
        *v = value;
        return true;
      }
      if (i + 1 >= argc) return false;
      *v = argv[++i];
      return true;
    };
    if (a == "--help" || a == "-h") {
      fputs(USAGE, stdout);
      return 0;
    }
    if (a == "--version") {
      printf("gbasis %s\n", GBASIS_VERSION);
      return 0;
    }
    if (a == "-q" || a == "--quiet") {
      o->report = REPORT_QUIET;
    } else if (a == "-v" || a == "--verbose") {
      o->report = REPORT_FULL;
    } else if (a == "--strict") {
      o->strict = true;
    } else if (a == "--info") {
      o->info = true;
    } else if (a == "--header") {
      o->header = true;
    } else if (a == "--signed") {
      o->signed_coefficients = true;
    } else if (a == "-t" || a == "--threads" || a == "-o" || a == "--output" || a == "--seed" || a == "--max-memory" ||
               a == "--order" || a == "--weights" || a == "--block" || a == "--eliminate" ||
               a == "--reduce" || a == "--learn" || a == "--apply" || a == "--output-format") {
      std::string v;
      if (!take(&v)) return cli_fail("option " + a + " needs a value (see --help)");
      if (a == "--reduce" || a == "--learn" || a == "--apply") {
        if (v.empty()) return cli_fail("option " + a + " needs a file name");
        (a == "--reduce" ? o->reduce : a == "--learn" ? o->learn : o->apply) = v;
      } else if (a == "--output-format") {
        if (v != "text" && v != "ssi" && v != "m2")
          return cli_fail("--output-format needs text, ssi or m2, not '" + v + "'");
        o->format = v;
      } else if (a == "--order") {
        o->order = v;
      } else if (a == "--weights") {
        if (v.empty()) return cli_fail("--weights needs positive integers separated by commas");
        o->weights = v;
      } else if (a == "--block" || a == "--eliminate") {
        char *end = nullptr;
        errno = 0;
        long long n = strtoll(v.c_str(), &end, 10);
        if (v.empty() || *end != '\0' || errno != 0 || n < 1 || n > INT32_MAX)
          return cli_fail(a + " needs a number of variables K from 1 to n-1, not '" + v + "'");
        (a == "--block" ? o->block : o->eliminate) = n;
      } else if (a == "-o" || a == "--output") {
        if (v.empty()) return cli_fail("option " + a + " needs a file name (or '-' for standard output)");
        o->output = v;
      } else if (a == "--max-memory") {
        char *end = nullptr;
        errno = 0;
        double n = strtod(v.c_str(), &end);
        double unit = 1;
        std::string suffix = end != nullptr ? std::string(end) : "";
        if (suffix == "K" || suffix == "k") unit = 1024.0;
        if (suffix == "M" || suffix == "m") unit = 1024.0 * 1024;
        if (suffix == "G" || suffix == "g") unit = 1024.0 * 1024 * 1024;
        if (suffix == "T" || suffix == "t") unit = 1024.0 * 1024 * 1024 * 1024;
        bool known = suffix.empty() || unit > 1;
        if (v.empty() || errno != 0 || !known || !(n > 0) || n * unit > 4e18)
          return cli_fail("--max-memory needs a size such as 4G, 512M or 100000000, not '" + v + "'");
        o->max_memory = static_cast<int64_t>(n * unit);
      } else if (a == "--seed") {
        char *end = nullptr;
        errno = 0;
        unsigned long long n = strtoull(v.c_str(), &end, 10);
        if (v.empty() || v[0] == '-' || *end != '\0' || errno != 0)
          return cli_fail("--seed needs a non-negative integer, not '" + v + "'");
        o->seed = n;
      } else {
        char *end = nullptr;
        errno = 0;
        long long n = strtoll(v.c_str(), &end, 10);
        if (v.empty() || *end != '\0' || errno != 0 || n < 1 || n > 64)
          return cli_fail(a + " needs a thread count from 1 to 64, not '" + v + "'");
        o->threads = n;
      }
    } else if (a.size() > 1 && a[0] == '-') {
      return cli_fail("unknown option '" + a + "' (see --help)");
    } else {
      if (have_input) return cli_fail("more than one input file given (see --help)");
      o->input = a;
      have_input = true;
    }
  }
  if ((o->reduce.empty() ? 0 : 1) + (o->learn.empty() ? 0 : 1) + (o->apply.empty() ? 0 : 1) > 1)
    return cli_fail("--reduce, --learn and --apply go one at a time (see --help)");
  if (o->format != "text" && (o->header || o->signed_coefficients || !o->reduce.empty()))
    return cli_fail("--output-format " + o->format +
                    " writes a basis with its ring: not with --header, --signed or --reduce");
  return -1;
}

std::string cli_place(const std::string &input, const text_error &e) {
  return (input == "-" ? std::string("<stdin>") : input) + ":" + std::to_string(e.line) + ":" + std::to_string(e.column);
}

// The answers of --info.
std::string cli_info(const std::vector<info_monomial> &leads, int32_t nvars) {
  // The degree is the plain sum of the exponents of a leading monomial, without the weights of a
  // weighted order; lower terms are not looked at, though under lex they may have a larger degree.
  int64_t largest = 0;
  for (const info_monomial &m : leads) {
    int64_t d = 0;
    for (int32_t e : m) d += e;
    largest = std::max(largest, d);
  }
  std::string out = "elements: " + std::to_string(leads.size()) + "\nlargest degree: " + std::to_string(largest) + "\n";
  // The result doubles as a marker: -2 for too many variables, where the answer ends early, and -1
  // for the unit ideal.
  int64_t dim = info_dimension(leads, nvars);
  if (dim == -2) return out + "dimension: not computed (more than 64 variables)\n";
  out += "dimension: " + std::to_string(dim) + (dim == -1 ? " (the unit ideal)" : "") + "\n";
  // The number of solutions is finite only in dimension 0, so the degree is asked for only there;
  // a negative answer means it is too large to report.
  if (dim == 0) {
    int64_t degree = info_degree(leads, nvars);
    out += degree >= 0 ? "degree: " + std::to_string(degree) + "\n" : "degree: more than 2^40\n";
  }
  return out;
}

// The polynomials of --reduce FILE: INPUT's header lines go in front of its
// text, and the places of mistakes are FILE's own.
bool cli_reduce_polys(const std::string &path, const text_system &sys, std::vector<modular_poly> *polys) {
  std::string text, error;
  // Builds the two lines the parser expects ahead of the polynomials, such as "x, y, z" and "7",
  // from the system already parsed. Both systems thus share the same variables in the same order
  // and the same characteristic.
  for (size_t v = 0; v < sys.variables.size(); v++) {
    if (v > 0) text += ", ";
    text += sys.variables[v];
  }
  text += '\n';
  text += std::to_string(sys.p);
  text += '\n';
  if (!cli_read(path, &text, &error)) {
    cli_fail(error);
    return false;
  }
  text_system f;
  text_error where;
  if (!text_parse(text, &f, &where)) {
    where.line -= 2;
    cli_fail(cli_place(path, where) + ": " + where.message);
    return false;
  }
  for (text_error &w : f.warnings) {
    w.line -= 2;
    fprintf(stderr, "gbasis: %s: warning: %s\n", cli_place(path, w).c_str(), w.message.c_str());
  }
  *polys = text_rational_polys(f);
  return true;
}

// The basis modulo p as the engine gives it, in the output format.
void cli_image_text(const image &im, const text_system &sys, const cli_options &o, std::vector<std::string> *basis,
                    std::string *format_error) {
  size_t nv = sys.variables.size();
  if (o.format == "ssi") ssi_lines(text_image_polys(im, nv), nv, basis, format_error);
  else if (o.format == "m2") m2_write(text_image_polys(im, nv), nv, &basis->emplace_back(), format_error);
  else *basis = text_image_lines(im, sys.variables, o.signed_coefficients ? sys.p : 0);
}

// The leading monomials of such a basis, without the first skip variables.
void cli_image_leads(const image &im, int32_t nvars, int32_t skip, std::vector<info_monomial> *leads) {
  for (size_t r = 0, pos = 0; r < im.terms.size(); pos += static_cast<size_t>(im.terms[r++])) {
    const int32_t *lead = im.exponents.data() + pos * static_cast<size_t>(nvars);
    leads->emplace_back(lead + skip, lead + nvars);
  }
}

}  // namespace

static int cli_main(int argc, char **argv, tool_rational_fn over_q) {
  cli_options o;
  int parsed = cli_parse(argc, argv, &o);
  if (parsed >= 0) return parsed;
  // A closed standard error or output must not kill the process before it
  // has cleaned up; writes then fail and are reported.
  signal(SIGPIPE, SIG_IGN);
  unsigned hardware = std::thread::hardware_concurrency();
  if (o.threads > static_cast<int64_t>(hardware) && hardware > 0)
    fprintf(stderr, "gbasis: warning: %lld threads asked for, the machine has %u hardware threads\n",
            static_cast<long long>(o.threads), hardware);

  std::string text, error;
  if (!cli_read(o.input, &text, &error)) return cli_fail(error);
  text_system sys;
  text_error where;
  if (!text_parse(text, &sys, &where)) return cli_fail(cli_place(o.input, where) + ": " + where.message);
  text.clear();
  text.shrink_to_fit();
  for (const text_error &w : sys.warnings) {
    if (o.strict) return cli_fail(cli_place(o.input, w) + ": " + w.message + " (an error with --strict)");
    fprintf(stderr, "gbasis: %s: warning: %s\n", cli_place(o.input, w).c_str(), w.message.c_str());
  }
  std::string order_error = cli_order(&o, static_cast<int32_t>(sys.variables.size()));
  if (!order_error.empty()) return cli_fail(order_error);
  // grevlex modulo p goes through the library's entry; every other order
  // and the rationals through the modular library.
  bool engine_order = !order_is_grevlex(o.monomials);

  // Using a basis: the trace to apply is read and checked before anything
  // is computed, the trace to learn goes through a temporary file.
  bool use = !o.reduce.empty() || !o.learn.empty() || !o.apply.empty();
  if (use && o.eliminate != 0) return cli_fail("--eliminate does not go with --reduce, --learn or --apply (see --help)");
  std::vector<modular_poly> reduce_polys;
  if (!o.reduce.empty() && !cli_reduce_polys(o.reduce, sys, &reduce_polys)) return 2;
  learn_trace given;
  learn_fit_status fit = LEARN_FITS;
  std::string misfit;
  if (!o.apply.empty()) {
    if (!learn_load(o.apply, &given, &error)) return cli_fail(o.apply + ": " + error);
    // Without order options the trace's own order is taken.
    bool ordered = !o.order.empty() || !o.weights.empty() || o.block != 0;
    fit = learn_fit(given, sys.variables, sys.p, ordered ? &o.monomials : nullptr, text_rational_polys(sys), &misfit);
    if (fit == LEARN_FOREIGN) return cli_fail(o.apply + ": " + misfit);
  }
  output_target trace_out;
  if (!o.learn.empty() && !output_open(o.learn, o.input, &trace_out, &error)) return cli_fail(error);

  output_target out;
  if (!output_open(o.output, o.input, &out, &error)) {
    output_discard(&trace_out);
    return cli_fail(error);
  }
  signal(SIGTERM, cli_on_sigterm);

  double started = realtime();
  cli_redrawing = progress::redrawing(o.report) ? 1 : 0;
  progress display;
  display.on_abort(cli_end_stopped);
  display.start(o.report);
  standalone_set_numcpus(o.threads > 0 ? o.threads : static_cast<int64_t>(hardware));
  standalone_set_maxmemory(o.max_memory);
  if (cli_end_on_stop != 0 && !cli_deadline_made) {
    struct sigevent ev {};
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = SIGALRM;
    cli_deadline_made = timer_create(CLOCK_MONOTONIC, &ev, &cli_deadline) == 0;
    if (cli_deadline_made) signal(SIGALRM, cli_on_deadline);
  }
  cli_quiet = o.report == REPORT_QUIET ? 1 : 0;
  signal(SIGINT, cli_on_sigint);

  std::vector<uint64_t> variables;
  uint64_t result = 0;
  std::string library_error;
  int status = 0;
  std::vector<std::string> basis;  // the basis's text, in pieces
  bool streamed = false;           // or the library's result, written as text part by part
  std::string format_error;        // the output format cannot hold the basis
  std::vector<info_monomial> leads;
  bool rational = sys.p == 0;
  modular_status qstatus = MODULAR_DONE;
  auto nvars = static_cast<int32_t>(sys.variables.size());
  bool modular = rational || engine_order;
  // lex on a zero-dimensional ideal, and modulo p deglex: by the change of
  // order from grevlex.
  bool changed = false;
  fglm_info change_info;
  learn_trace learned;
  bool fell_back = false;
  if (use) {
    std::vector<modular_poly> polys = text_rational_polys(sys);
    sys.polynomials.clear();
    std::vector<modular_poly> ubasis, forms;
    // Modulo p the basis of --learn and --apply is written as the replay or
    // the engine gives it.
    bool imaged = !rational && o.reduce.empty();
    image im;
    auto p = static_cast<uint32_t>(sys.p);
    if (!o.reduce.empty()) {
      qstatus = reduce_groebner(standalone_kernel(), nvars, p, o.monomials, polys, reduce_polys, &ubasis, &forms);
    } else if (!o.learn.empty()) {
      learned.variables = sys.variables;
      qstatus = imaged ? learn_run(standalone_kernel(), nvars, p, o.monomials, polys, &learned, &im)
                       : learn_run(standalone_kernel(), nvars, p, o.monomials, polys, &learned, &ubasis, over_q);
    } else if (fit == LEARN_FITS) {
      // The trace is applied once: its record goes as soon as it is replayed.
      qstatus = imaged ? learn_apply_once(standalone_kernel(), &given, polys, &im, &fell_back)
                       : learn_apply(standalone_kernel(), given, polys, &ubasis, &fell_back, over_q);
    } else {
      qstatus = imaged ? learn_run(standalone_kernel(), nvars, p, given.order, polys, nullptr, &im)
                       : learn_run(standalone_kernel(), nvars, p, given.order, polys, nullptr, &ubasis, over_q);
    }
    polys.clear();
    if (qstatus == MODULAR_DONE && imaged) {
      cli_image_text(im, sys, o, &basis, &format_error);
      cli_image_leads(im, nvars, 0, &leads);
    } else if (qstatus == MODULAR_DONE) {
      std::vector<modular_poly> &shown = o.reduce.empty() ? ubasis : forms;
      if (o.signed_coefficients && !rational)
        for (modular_poly &f : shown)
          for (mpq_class &c : f.coefficients)
            if (2 * c > sys.p) c -= sys.p;
      std::string text;
      if (o.format == "ssi") ssi_lines(ubasis, sys.variables.size(), sys.p, &basis, &format_error);
      else if (o.format == "m2") m2_write(ubasis, sys.variables.size(), sys.p, &text, &format_error);
      else if (o.reduce.empty()) basis = text_rational_lines(shown, sys.variables);
      // One normal form a line, as a basis is written; one of no terms is 0.
      for (size_t k = 0; k < forms.size(); k++) {
        std::string line = forms[k].terms() == 0 ? "0\n" : text_rational_result({forms[k]}, sys.variables);
        if (k + 1 < forms.size()) line.insert(line.size() - 1, ",");
        text += line;
      }
      if (o.format != "ssi" && !text.empty()) basis.push_back(std::move(text));
      for (const modular_poly &f : ubasis) leads.emplace_back(f.exponents.begin(), f.exponents.begin() + nvars);
    }
  } else if (modular) {
    std::vector<modular_poly> polys = text_rational_polys(sys);
    sys.polynomials.clear();
    modular_options options;
    options.seed = o.seed;
    options.order = o.monomials;
    std::vector<modular_poly> qbasis;
    // Modulo p the engine's image, or the change of order's, is written as it is.
    image im;
    auto p = static_cast<uint32_t>(sys.p);
    if (fglm_takes(o.monomials, p)) {
      fglm_status dimension = FGLM_DONE;
      qstatus = fglm_groebner(standalone_kernel(), nvars, polys, p, options, &qbasis, &im, &change_info, &dimension);
      changed = !fglm_falls_back(qstatus, dimension);
    }
    if (!changed && rational) {
      eliminate_info how;
      if (o.eliminate != 0)
        qstatus = eliminate_rational(standalone_kernel(), nvars, polys, options, over_q, &qbasis, &how);
      else
        qstatus = over_q(standalone_kernel(), nvars, polys, options, &qbasis);
    } else if (!changed) {
      eliminate_info how;
      if (o.eliminate != 0)
        qstatus = eliminate_modp(standalone_kernel(), nvars, polys, p, options, &im, &how);
      else
        qstatus = modular_image_basis(standalone_kernel(), nvars, polys, p, options, &im);
    }
    polys.clear();
    if (qstatus == MODULAR_DONE && !rational) {
      cli_image_text(im, sys, o, &basis, &format_error);
      if (cli_signals != 0) qstatus = MODULAR_STOPPED;
      cli_image_leads(im, nvars, static_cast<int32_t>(o.eliminate), &leads);
    } else if (qstatus == MODULAR_DONE) {
      // On the workers, a text a polynomial; a Ctrl-C meanwhile still stops the run.
      if (o.format == "ssi") ssi_lines(qbasis, sys.variables.size(), sys.p, &basis, &format_error);
      else if (o.format == "m2") m2_write(qbasis, sys.variables.size(), sys.p, &basis.emplace_back(), &format_error);
      for (const modular_poly &f : qbasis)
        leads.emplace_back(f.exponents.begin() + o.eliminate, f.exponents.begin() + nvars);
      if (o.format != "ssi" && o.format != "m2") basis = text_rational_lines(std::move(qbasis), sys.variables);
      if (cli_signals != 0) qstatus = MODULAR_STOPPED;
    }
  } else {
    uint64_t args = text_args(sys, &variables);
    sys.polynomials.clear();
    status = standalone_run(args, &result, &library_error);
    if (status == 0 && result != 0) {
      if (o.format == "ssi") ssi_lines(text_result_polys(result, variables), variables.size(), &basis, &format_error);
      else if (o.format == "m2")
        m2_write(text_result_polys(result, variables), variables.size(), &basis.emplace_back(), &format_error);
      else streamed = true;
      leads = text_leads(result, variables);
      // The basis is text now, or made text as it is written (below).
      if (!streamed) standalone_release();
    }
  }
  display.stop();
  cli_redrawing = 0;

  if (use && qstatus == MODULAR_DONE && fit == LEARN_SHAPE)
    fprintf(stderr, "gbasis: warning: %s: %s; computed afresh\n", o.apply.c_str(), misfit.c_str());
  if (use && qstatus == MODULAR_DONE && fell_back)
    fprintf(stderr,
            "gbasis: warning: %s: the coefficients do not fit the trace (a pivot vanished, or a row that vanished "
            "when it was learned did not); computed afresh\n",
            o.apply.c_str());
  bool via_modular = modular || use;
  int code = 0;
  if (via_modular ? qstatus == MODULAR_STOPPED : status == 0 && result == 0) {
    code = 130;
    cli_end_stopped();
  } else if (via_modular ? qstatus == MODULAR_OUT_OF_MEMORY : status != 0 && library_error == "out of memory") {
    fprintf(stderr, "gbasis: out of memory\n");
    code = 1;
  } else if (via_modular ? qstatus == MODULAR_REFUSED : status != 0) {
    fprintf(stderr,
            "gbasis: the system cannot be computed with: more than 131067 variables, or a degree in the computation "
            "passed 2^31-1 (degrees are 32-bit)\n");
    code = 1;
  } else if (via_modular && qstatus == MODULAR_FAILED) {
    fprintf(stderr, "gbasis: no prime gave a consistent basis over the rationals (try another --seed)\n");
    code = 1;
  } else if (!format_error.empty()) {
    code = cli_fail(format_error);
  } else {
    std::string header;
    if (o.header) {
      for (size_t v = 0; v < sys.variables.size(); v++) header += (v > 0 ? ", " : "") + sys.variables[v];
      header += "\n" + std::to_string(sys.p) + "\n";
    }
    // The trace applied carries the order computed in.
    if (o.format == "ssi")
      header = ssi_start(sys.variables, sys.p, o.apply.empty() ? o.monomials : given.order, leads.size());
    if (!o.learn.empty() && (!output_write(&trace_out, learn_write(learned)) || !output_commit(&trace_out))) {
      code = cli_fail(o.learn + ": " + strerror(errno));
    } else if (!output_write(&out, header) ||
               !(streamed ? cli_write_result(&out, result, variables, o.signed_coefficients ? sys.p : 0)
                          : output_write(&out, basis)) ||
               !output_commit(&out)) {
      code = cli_fail((o.output.empty() || o.output == "-" ? std::string("<stdout>") : o.output) + ": " +
                      strerror(errno));
    }
  }
  if (code != 0) {
    output_discard(&out);
    output_discard(&trace_out);
  }
  if (code == 0 && o.info) {
    // After --eliminate: of the elimination ideal, in the variables left.
    std::string info = cli_info(leads, nvars - static_cast<int32_t>(o.eliminate));
    // Shape position is a lex basis's form.
    if (changed && change_info.degree > 0 && o.monomials.kind == ORDER_LEX)
      info += std::string("shape position: ") + (change_info.shape ? "yes" : "no") + "\n";
    // With the basis in a file the answers stand alone on standard output.
    FILE *to = o.output.empty() || o.output == "-" ? stderr : stdout;
    fputs(info.c_str(), to);
  }
  if (code == 0 && o.report == REPORT_PROGRESS) {
    int64_t largest = 0;
    for (const info_monomial &m : leads) {
      int64_t d = 0;
      for (int32_t e : m) d += e;
      largest = std::max(largest, d);
    }
    struct rusage use {};
    getrusage(RUSAGE_SELF, &use);
    fprintf(stderr, "gbasis: %zu polynomials, largest degree %lld; %.2f s, peak memory %.0f MB\n", leads.size(),
            static_cast<long long>(largest), realtime() - started, static_cast<double>(use.ru_maxrss) / 1024.0);
  }
  standalone_release();
  return code;
}

int tool_main(int argc, char **argv, tool_rational_fn over_q, bool end_on_stop) {
  cli_end_on_stop = end_on_stop ? 1 : 0;
  // Under a limit on the address space (ulimit -v) the C library's malloc
  // arenas, which reserve 64 MiB of it each for every thread that
  // allocates, would use it up before the computation does, and a worker
  // thread could not even be started; the main arena then serves all.
  struct rlimit space {};
  if (getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY) mallopt(M_ARENA_MAX, 1);
  try {
    return cli_main(argc, argv, over_q);
  } catch (const std::bad_alloc &) {
    // Reading, parsing or writing found no memory (the library reports its
    // own failures as errors).
    output_discard_now();
    fprintf(stderr, "gbasis: out of memory\n");
    return 1;
  }
}
