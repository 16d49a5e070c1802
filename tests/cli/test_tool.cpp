// The command-line tool as a user runs it: results against the reference,
// exit statuses, where the report goes, and no output left behind on error.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "support.h"
#include "text.h"

namespace {

// Starts the built tool as a separate process and checks what a user would see: exit status,
// standard output, standard error and the files left in a folder. Most tests go through tool(),
// which runs a shell command in a fresh temporary folder and returns all three results; bases are
// then parsed back and compared with the reference implementation. Tests that need their own
// redirections, limits or files build the command themselves, and the interrupt tests fork and
// exec the tool so that they hold its process id. Each temporary folder is removed at the end of
// the test or helper that made it.
struct tool_result {
  int status;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Reads in binary so that carriage returns and NUL bytes survive. A file that cannot be opened
// gives an empty string, which lets the interrupt tests poll a report before the child has created
// it.
std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// mkdtemp() fills in the X's of the local array and returns a pointer into it; the conversion to
// std::string copies the name before the array goes out of scope.
std::string temp_dir() {
  char dir[] = "/tmp/gbasis-tool-XXXXXX";
  return mkdtemp(dir);
}

// The arguments are pasted into a shell command unquoted, so one string can carry several options.
// Standard input comes from a file in each call, empty by default, so the tool cannot wait for a
// terminal.
tool_result tool(const std::string &args, const std::string &stdin_text = "") {
  std::string dir = temp_dir();
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the command reads it.
  std::ofstream(dir + "/in") << stdin_text;
  std::string command = std::string(GBASIS_TOOL) + " " + args + " < " + dir + "/in > " + dir + "/out 2> " + dir + "/err";
  int raw = system(command.c_str());
  // Both captured files are read here, before the folder is removed on the next line.
  tool_result r{WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw), slurp(dir + "/out"), slurp(dir + "/err")};
  system(("rm -rf " + dir).c_str());
  return r;
}

// A system over Q (header included) in the reference's form.
std::vector<ref::qpolynomial> parse_qsystem(const std::string &text) {
  text_system sys;
  text_error error;
  EXPECT_TRUE(text_parse(text, &sys, &error)) << error.message;
  std::vector<ref::qpolynomial> system;
  for (const auto &poly : sys.polynomials) {
    ref::qpolynomial f;
    for (const auto &t : poly) f[t.exponents(sys.variables.size())] = t.rational;
    system.push_back(f);
  }
  return system;
}

// The basis of a text system by the reference, in the tool's output syntax.
std::vector<ref::polynomial> parse_basis(const std::string &header, const std::string &text) {
  text_system sys;
  text_error error;
  EXPECT_TRUE(text_parse(header + text, &sys, &error)) << error.message;
  std::vector<ref::polynomial> out;
  for (const auto &poly : sys.polynomials) {
    ref::polynomial f;
    for (const auto &t : poly) {
      std::vector<int32_t> e = t.exponents(sys.variables.size());
      // The reference into the map creates a missing term as 0, so equal monomials add up modulo
      // p. Sums of zero are erased because maps are compared term by term: 3 and 4 modulo 7 leave
      // no entry, not an entry of 0.
      uint64_t &c = f[e];
      c = (c + t.coefficient) % static_cast<uint64_t>(sys.p);
      if (c == 0) f.erase(e);
    }
    out.push_back(f);
  }
  return out;
}

TEST(Tool, ExamplesMatchTheReference) {
  for (const char *name : {"cyclic4.txt", "small.txt", "katsura4.txt"}) {
    std::string path = std::string(GBASIS_EXAMPLES) + "/" + name;
    std::string input = slurp(path);
    tool_result r = tool("-q " + path);
    ASSERT_EQ(r.status, 0) << name << ": " << r.err;
    EXPECT_EQ(r.err, "");
    // The header is everything up to and including the second line break: in "x, y\n7\n..." the
    // breaks are at 4 and 6, so 7 characters are taken. The example files therefore need the
    // variables and the characteristic on their first two lines, without comments before them.
    std::string header = input.substr(0, input.find('\n', input.find('\n') + 1) + 1);
    std::vector<ref::polynomial> system = parse_basis(header, input.substr(header.size()));
    text_system sys;
    text_error error;
    ASSERT_TRUE(text_parse(input, &sys, &error));
    std::vector<ref::polynomial> expected = ref::groebner(system, static_cast<uint64_t>(sys.p));
    // The tool's output lacks the header, so it is put back before parsing. Sorting makes this a
    // comparison of sets; the order of the output is checked by read_ordered() in the next test.
    EXPECT_EQ(support::sorted(parse_basis(header, r.out)), expected) << name << "\n" << r.out;
  }
}

// The basis the tool wrote, read in the order o; its polynomials must come
// by increasing leading monomial and each one's terms decreasing.
template <class P>
std::vector<P> read_ordered(const std::string &header, const std::string &text, const ref::order &o) {
  text_system sys;
  text_error error;
  EXPECT_TRUE(text_parse(header + text, &sys, &error)) << error.message;
  ref::order_greater greater{o};
  std::vector<P> out;
  for (const auto &poly : sys.polynomials) {
    // The map is ordered by the same comparison, greatest first, so begin() is the leading
    // monomial in the order o.
    P f(greater);
    for (size_t t = 0; t < poly.size(); t++) {
      std::vector<int32_t> e = poly[t].exponents(sys.variables.size());
      if (t > 0) {
        // The parsed terms are still in the order they were written; once they are in the map that
        // order is lost, so neighbours are compared here.
        EXPECT_TRUE(greater(poly[t - 1].exponents(sys.variables.size()), e)) << "terms out of order";
      }
      // The branch is chosen at compile time because the two polynomial types hold different
      // coefficients, residues modulo p and exact fractions, and the other assignment need not
      // compile.
      if constexpr (std::is_same_v<P, ref::polynomial>)
        f[e] = poly[t].coefficient;
      else
        f[e] = poly[t].rational;
    }
    if (!out.empty()) {
      // The comparison is strict, so two elements with the same leading monomial fail as well.
      EXPECT_TRUE(greater(f.begin()->first, out.back().begin()->first)) << "out of order";
    }
    out.push_back(f);
  }
  return out;
}

// Each order's flags, modulo p and over Q, against the reference in that
// order; elimination against the reference's block basis, the elements
// free of the first K variables.
TEST(Tool, EveryOrderMatchesTheReference) {
  using ref::kind;
  struct order_flags {
    const char *flags;
    ref::order order;
    size_t eliminate;
  } cases[] = {
      {"--order deglex", {kind::deglex, {}, 0, kind::grevlex}, 0},
      {"--order lex", {kind::lex, {}, 0, kind::grevlex}, 0},
      {"--weights 2,1,1", {kind::grevlex, {2, 1, 1}, 0, kind::grevlex}, 0},
      {"--weights=1,3,2 --order deglex", {kind::deglex, {1, 3, 2}, 0, kind::grevlex}, 0},
      {"--block 1 --order lex,grevlex", {kind::lex, {}, 1, kind::grevlex}, 0},
      {"--block 2 --order deglex", {kind::deglex, {}, 2, kind::deglex}, 0},
      {"--eliminate 1", {kind::grevlex, {}, 1, kind::grevlex}, 1},
      {"--eliminate 2 --order grevlex,lex", {kind::grevlex, {}, 2, kind::lex}, 2},
  };
  const std::string zp = "x, y, z\n32003\n", qq = "x, y, z\n0\n";
  const std::string polys = "x^2 + y*z - 1, x*y - z^2 + 2*x, y^3 - x*z\n";
  const std::string qpolys = "3/4*x^2 + y*z - 1, x*y - 1/2*z^2, y^2 - x + z\n";
  auto free_of = [](size_t k) {
    return [k](const auto &f) {
      for (size_t v = 0; v < k; v++)
        if (f.begin()->first[v] != 0) return false;
      return true;
    };
  };
  for (const order_flags &c : cases) {
    SCOPED_TRACE(c.flags);
    tool_result r = tool(std::string("-q -t 3 ") + c.flags, zp + polys);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<ref::polynomial> expected = ref::groebner(parse_basis(zp, polys), 32003, c.order), kept;
    std::copy_if(expected.begin(), expected.end(), std::back_inserter(kept), free_of(c.eliminate));
    EXPECT_EQ(read_ordered<ref::polynomial>(zp, r.out, c.order), kept) << r.out;

    r = tool(std::string("-q ") + c.flags, qq + qpolys);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<ref::qpolynomial> qexpected = ref::groebner(parse_qsystem(qq + qpolys), c.order), qkept;
    std::copy_if(qexpected.begin(), qexpected.end(), std::back_inserter(qkept), free_of(c.eliminate));
    EXPECT_EQ(read_ordered<ref::qpolynomial>(qq, r.out, c.order), qkept) << r.out;
  }
}

// Elimination over Q that takes variables of the first block out by
// polynomials of degree one (the reduced basis is the same; modulo p none
// is taken out), against the reference's block basis of the whole system.
TEST(Tool, EliminationTakingVariablesOutMatchesTheReference) {
  using ref::kind;
  struct elimination {
    const char *header, *polys;
    size_t eliminate;
    int taken;  // variables taken out
  } cases[] = {
      {"a, b, c, d\n32003\n", "3*a + 2*b - c + 1, a*b + c*d - 1, b^2 - a*d + c, c^2 + d - 2*a*b\n", 2, 0},
      {"a, b, c, d\n0\n", "3/2*a + 2*b - c + 1, a*b + c*d - 1, b^2 - a*d + c, c^2 + d - 2*a*b\n", 2, 1},
      {"a, b, c, d\n32003\n", "a + b + c + d - 1, b - 2*c + d, a*c + b*d - 1, c^2 - d^2 + a\n", 3, 0},
      {"a, b, c, d\n0\n", "a + b + c + d - 1, b - 2*c + d, a*c + b*d - 1, c^2 - d^2 + a\n", 3, 2},
      // The first block's only variable stays.
      {"a, b, c\n0\n", "a + 2*b - c, b^2 + a*c - 1, c^2 - a*b + 2\n", 1, 0},
  };
  for (const elimination &c : cases) {
    SCOPED_TRACE(std::string(c.header) + c.polys);
    tool_result r = tool("-v -t 2 --eliminate " + std::to_string(c.eliminate), std::string(c.header) + c.polys);
    ASSERT_EQ(r.status, 0) << r.err;
    int taken = 0;
    for (size_t at = r.err.find("taken out by a polynomial of degree 1"); at != std::string::npos;
         at = r.err.find("taken out by a polynomial of degree 1", at + 1))
      taken++;
    EXPECT_EQ(taken, c.taken) << r.err;
    ref::order o{kind::grevlex, {}, c.eliminate, kind::grevlex};
    auto free = [&c](const auto &f) {
      return std::all_of(f.begin()->first.begin(), f.begin()->first.begin() + static_cast<int64_t>(c.eliminate),
                         [](int32_t e) { return e == 0; });
    };
    if (std::string(c.header).find("\n0\n") != std::string::npos) {
      std::vector<ref::qpolynomial> expected = ref::groebner(parse_qsystem(std::string(c.header) + c.polys), o), kept;
      std::copy_if(expected.begin(), expected.end(), std::back_inserter(kept), free);
      EXPECT_EQ(read_ordered<ref::qpolynomial>(c.header, r.out, o), kept) << r.out;
    } else {
      std::vector<ref::polynomial> expected = ref::groebner(parse_basis(c.header, c.polys), 32003, o), kept;
      std::copy_if(expected.begin(), expected.end(), std::back_inserter(kept), free);
      EXPECT_EQ(read_ordered<ref::polynomial>(c.header, r.out, o), kept) << r.out;
    }
  }
}

// Elimination where the block order's degrees pass the input's degree
// bound: zero-dimensional ideals by the change of order from grevlex, a
// positive-dimensional one by F4 in the block order to the end; each
// against the reference's block basis.
TEST(Tool, EliminationPastTheDegreeBoundMatchesTheReference) {
  using ref::kind;
  struct elimination {
    const char *header, *polys;
    size_t eliminate;
    bool changed;
  } cases[] = {
      {"x1, x2, x3\n32003\n",
       "10*x1*x2^2 + 10*x1*x3^2 - 11*x1 + 10, 10*x2*x1^2 + 10*x2*x3^2 - 11*x2 + 10,"
       "10*x3*x1^2 + 10*x3*x2^2 - 11*x3 + 10\n",
       1, true},
      {"x1, x2, x3\n32003\n",
       "10*x1*x2^2 + 10*x1*x3^2 - 11*x1 + 10, 10*x2*x1^2 + 10*x2*x3^2 - 11*x2 + 10,"
       "10*x3*x1^2 + 10*x3*x2^2 - 11*x3 + 10\n",
       2, true},
      {"a, b, c, d\n32003\n", "a + b + c + d, a*b + b*c + c*d + d*a, a*b*c + b*c*d + c*d*a + d*a*b, a*b*c*d - 1\n",
       2, false},
  };
  for (const elimination &c : cases) {
    SCOPED_TRACE(std::string(c.polys) + " eliminating " + std::to_string(c.eliminate));
    tool_result r = tool("-v -t 2 --eliminate " + std::to_string(c.eliminate), std::string(c.header) + c.polys);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("eliminate: ceiling"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("eliminate: degree") != std::string::npos, c.changed) << r.err;
    ref::order o{kind::grevlex, {}, c.eliminate, kind::grevlex};
    std::vector<ref::polynomial> expected = ref::groebner(parse_basis(c.header, c.polys), 32003, o), kept;
    std::copy_if(expected.begin(), expected.end(), std::back_inserter(kept), [&c](const ref::polynomial &f) {
      return std::all_of(f.begin()->first.begin(), f.begin()->first.begin() + static_cast<int64_t>(c.eliminate),
                         [](int32_t e) { return e == 0; });
    });
    EXPECT_EQ(read_ordered<ref::polynomial>(c.header, r.out, o), kept) << r.out;
  }
  // Over Q the change of order runs in the modular method.
  const std::string qq = "x, y, z\n0\n", polys = "x^2 + y*z - 1, y^2 + x*z - 2, z^2 + x*y - 3\n";
  tool_result r = tool("-v --eliminate 1", qq + polys);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("eliminate: ceiling"), std::string::npos) << r.err;
  ref::order o{kind::grevlex, {}, 1, kind::grevlex};
  std::vector<ref::qpolynomial> expected = ref::groebner(parse_qsystem(qq + polys), o), kept;
  std::copy_if(expected.begin(), expected.end(), std::back_inserter(kept),
               [](const ref::qpolynomial &f) { return f.begin()->first[0] == 0; });
  EXPECT_EQ(read_ordered<ref::qpolynomial>(qq, r.out, o), kept) << r.out;
}

// --header, --info, --signed and the progress display in another order.
TEST(Tool, OptionsWorkInEveryOrder) {
  const std::string input = "x, y, z\n7\nx^2 + y*z - 1, x*y - z^2, y^3 - x\n";
  tool_result r = tool("--order lex --header --info --signed", input);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "x, y, z\n7\nz^12+1,\ny+3*z^11-2*z^5,\nx-2*z^9+3*z^3\n");
  EXPECT_NE(r.err.find("elements: 3\nlargest degree: 12\ndimension: 0\ndegree: 12\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("gbasis: 3 polynomials, largest degree 12"), std::string::npos) << r.err;
  // lex on a zero-dimensional ideal: by the change of order, named in the
  // display; a positive-dimensional one in lex directly.
  EXPECT_NE(r.err.find("gbasis: change of order to lex"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("shape position: yes\n"), std::string::npos) << r.err;
  tool_result line = tool("--order lex --info", "x, y, z\n7\nx*y - z, x^2 - y*z\n");
  ASSERT_EQ(line.status, 0) << line.err;
  EXPECT_NE(line.err.find("dimension: 1\n"), std::string::npos) << line.err;
  EXPECT_EQ(line.err.find("shape position"), std::string::npos) << line.err;
  // deglex modulo p likewise, the display naming the order, without the
  // shape of a lex basis.
  tool_result deg = tool("--order deglex --info", input);
  ASSERT_EQ(deg.status, 0) << deg.err;
  EXPECT_NE(deg.err.find("gbasis: change of order to deglex"), std::string::npos) << deg.err;
  EXPECT_EQ(deg.err.find("shape position"), std::string::npos) << deg.err;
  tool_result v = tool("-v --eliminate 2", input);
  EXPECT_EQ(v.out, "z^12+1\n");
  EXPECT_NE(v.err.find("STEP 1"), std::string::npos);
  // --info after --eliminate: of the elimination ideal, in the variables left.
  tool_result e = tool("-q --info --eliminate 1", input);
  EXPECT_NE(e.err.find("elements: 5\nlargest degree: 5\ndimension: 0\ndegree: 12\n"), std::string::npos) << e.err;
}

// Bad order options: status 2 naming the option, nothing computed.
TEST(Tool, BadOrderOptionsAreRefused) {
  // Each entry holds the options and the option name the message must contain. The system has
  // three variables, so two weights are too few, and --block 3 or --eliminate 3 would leave
  // nothing for the second part. A second order name without --block is refused too.
  const char *const cases[][2] = {
      {"--order foo", "--order"},
      {"--order lex,grevlex", "--order"},
      {"--weights 1,2", "--weights"},
      {"--weights 1,0,2", "--weights"},
      {"--weights 1,-2,2", "--weights"},
      {"--weights 1,x,2", "--weights"},
      {"--weights 1,2,3 --order lex", "--weights"},
      {"--weights 1,2,3 --block 1", "--weights"},
      {"--weights 1,2,3 --eliminate 1", "--weights"},
      {"--block 3", "--block"},
      {"--block 0", "--block"},
      {"--eliminate 3", "--eliminate"},
      {"--eliminate -1", "--eliminate"},
      {"--block 1 --eliminate 1", "--block"},
      {"--block", "--block"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c[0]);
    tool_result r = tool(c[0], "x, y, z\n7\nx^2 + y*z - 1, x*y - z^2\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c[1]), std::string::npos) << r.err;
  }
}

TEST(Tool, StandardOutputCarriesOnlyTheBasis) {
  const std::string input = "x, y\n7\nx^2 - y, x*y - 1\n";
  tool_result loud = tool("-v", input);
  ASSERT_EQ(loud.status, 0);
  // The full report is requested, yet standard output must stay usable as a basis: the report has
  // to be found on standard error and not here.
  EXPECT_EQ(loud.out.find("STEP"), std::string::npos);
  EXPECT_NE(loud.err.find("STEP 1"), std::string::npos);  // -v: the library's full report
  EXPECT_NE(loud.err.find("using "), std::string::npos);
  tool_result quiet = tool("-q -t 2 -", input);
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
  // Neither the verbosity nor the number of threads may change a byte of the basis. The lone "-"
  // names standard input explicitly.
  EXPECT_EQ(quiet.out, loud.out);
  std::string dir = temp_dir();
  tool_result to_file = tool("-v --threads 3 --output " + dir + "/basis.txt", input);
  EXPECT_EQ(to_file.status, 0);
  EXPECT_EQ(to_file.out, "");  // the report stays on standard error
  EXPECT_NE(to_file.err.find("using 3 threads"), std::string::npos);
  EXPECT_EQ(slurp(dir + "/basis.txt"), loud.out);
  system(("rm -rf " + dir).c_str());
}

// Without a terminal the display is one plain line per step and a summary.
TEST(Tool, ProgressIsOneLinePerStepWithoutATerminal) {
  std::string path = std::string(GBASIS_EXAMPLES) + "/katsura4.txt";
  tool_result full = tool("-v " + path);
  tool_result shown = tool(path);
  ASSERT_EQ(shown.status, 0);
  EXPECT_EQ(shown.out, full.out);
  size_t steps = 0;
  // The leading line break in the pattern counts a step just where it starts a line, and at++
  // moves past the match so that the search goes on.
  for (size_t at = 0; (at = full.err.find("\nSTEP ", at)) != std::string::npos; at++) steps++;
  std::vector<std::string> lines = support::lines(shown.err);
  // One line per step plus the summary. It is an assertion because the loop below indexes the
  // lines by step.
  ASSERT_EQ(lines.size(), steps + 1) << shown.err;
  // rfind() with position 0 can match at the very start alone, so this tests the prefix without
  // searching the rest of the line.
  for (size_t k = 0; k < steps; k++) EXPECT_EQ(lines[k].rfind("gbasis: step " + std::to_string(k + 1) + ": degree ", 0), 0u) << lines[k];
  EXPECT_NE(lines.back().find("polynomials, largest degree"), std::string::npos);
  // A carriage return would be a display redrawing its line, which does not belong in a log file.
  EXPECT_EQ(shown.err.find('\r'), std::string::npos);
}

struct output_case {
  const char *name;
  const char *setup;  // shell commands run in the folder first
  const char *args;   // the tool's options; OUT is the output's name
  int status;
  const char *check;  // a shell test run in the folder afterwards
};

TEST(Tool, OutputFiles) {
  // The named pipe needs a reader in the background before the tool starts, since opening a pipe
  // for writing blocks until someone reads; the short sleep in the check lets that reader finish.
  // Writes to /dev/full fail with a full disk, which gives the write error. The checks read file
  // modes with stat, so a replaced file must keep 640 while a new one follows the umask.
  const output_case cases[] = {
      {"new file, umask 022", "umask 022", "-o OUT", 0, "test \"$(stat -c %a OUT)\" = 644 && grep -q 'x\\*y' OUT"},
      {"new file, umask 077", "umask 077", "-o OUT", 0, "test \"$(stat -c %a OUT)\" = 600"},
      {"replaced file keeps its mode", "echo old > OUT; chmod 640 OUT", "-o OUT", 0,
       "test \"$(stat -c %a OUT)\" = 640 && ! grep -q old OUT"},
      {"a device is written, not replaced", "", "-o /dev/null", 0, "test -c /dev/null"},
      {"a pipe is written as it is", "mkfifo OUT; (cat OUT > got &)", "-o OUT", 0,
       "sleep 0.2; test -p OUT && grep -q 'x\\*y' got"},
      {"- is standard output", "", "-o - > got", 0, "grep -q 'x\\*y' got && test ! -e ./-"},
      {"/dev/stdout to a file is appended to, not replaced", "", "-o /dev/stdout > got", 0,
       "grep -q 'x\\*y' got && test -L /dev/stdout"},
      {"a write error leaves nothing", "", "-o /dev/full", 2, "true"},
      {"the input itself is refused before anything runs", "cp IN OUT", "-o OUT OUT", 2, "cmp -s IN OUT"},
      {"a closed standard output is an error, not a crash", "", "-o /dev/stdout | true", 0, "true"},
  };
  std::string small = std::string(GBASIS_EXAMPLES) + "/small.txt";
  for (const output_case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = temp_dir();
    // OUT and IN in a case's text name the output and the input.  The text is
    // read once, so the names put in (a temporary folder's random name, the
    // checkout's path) are never read for OUT or IN themselves.
    auto names = [&](const std::string &text) {
      std::string out;
      // Walks the text once, copying single characters and replacing OUT and IN; the inserted
      // paths go to the result and are not scanned again.
      for (size_t i = 0; i < text.size();) {
        if (text.compare(i, 3, "OUT") == 0) {
          out += dir + "/out";
          i += 3;
        } else if (text.compare(i, 2, "IN") == 0) {
          out += small;
          i += 2;
        } else {
          out += text[i++];
        }
      }
      return out;
    };
    // Each system() call starts a new shell in the test's own folder, so the change of folder is
    // repeated in front of every command.
    const std::string in_dir = "cd " + dir + " && ";
    // The setup is joined to the tool's command with a semicolon, not run apart, because a umask
    // lasts just as long as the shell that set it.
    std::string setup = c.setup[0] != '\0' ? std::string(c.setup) + "; " : "";
    std::string args = c.args;
    // The case that names its own input must not get the example file appended as well; the other
    // cases end in IN.
    bool own_input = args.find("OUT OUT") != std::string::npos;
    std::string command = in_dir + names(setup) + GBASIS_TOOL + " -q " +
                          names(own_input ? args.substr(0, args.size() - 4) + " OUT" : args + " IN") + " 2> err";
    int raw = system(command.c_str());
    int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    // A pipeline reports the status of its last command, here that of true, so the tool's own
    // status cannot be compared in that case.
    if (std::string(c.args).find("| true") == std::string::npos) {
      EXPECT_EQ(status, c.status) << slurp(dir + "/err");
    }
    EXPECT_EQ(system((in_dir + names(c.check)).c_str()), 0) << slurp(dir + "/err");
    // No temporary file is left behind.
    EXPECT_EQ(system(("test -z \"$(ls " + dir + " | grep tmp)\"").c_str()), 0);
    system(("rm -rf " + dir).c_str());
  }
}

// Out of memory, under a ceiling of its own or of the system: status 1, the
// message, no output and no temporary file.
TEST(Tool, OutOfMemoryIsAnErrorNotACrash) {
  std::string dir = temp_dir();
  // The input is tiny but its two polynomials are twenty million degrees apart, so the memory is
  // needed during the computation and not for reading.
  std::ofstream(dir + "/big.txt") << "x\n7\nx^20000000 - 1,\nx - 1\n";
  std::string katsura = std::string(GBASIS_EXAMPLES) + "/katsura4.txt";
  std::vector<std::string> runs = {
      std::string(GBASIS_TOOL) + " -q --max-memory 64K -o " + dir + "/out " + katsura,
      std::string(GBASIS_TOOL) + " -q --max-memory 100M -o " + dir + "/out " + dir + "/big.txt",
  };
#ifndef GBASIS_SANITIZED
  // Sanitizers reserve far more address space than these limits allow, so such a build could not
  // even start. ulimit -v counts in KiB, which makes 400000 about 390 MiB.
  runs.push_back("ulimit -v 400000; " + std::string(GBASIS_TOOL) + " -q -t 1 -o " + dir + "/out " + dir + "/big.txt");
  // Many workers under an address-space limit: they must still start.
  runs.push_back("ulimit -v 250000; " + std::string(GBASIS_TOOL) + " -q -t 15 -o " + dir + "/out " + dir + "/big.txt");
#endif
  for (const std::string &run : runs) {
    SCOPED_TRACE(run);
    // The limit is set inside a bash of its own and ends with it, leaving the test process alone.
    // The redirection stands outside the quotes and so covers the whole run.
    int raw = system(("bash -c '" + run + "' 2> " + dir + "/err").c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 1);
    // The whole of standard error is compared, so a message from the shell or from a failed thread
    // start would show up as a difference.
    EXPECT_EQ(slurp(dir + "/err"), "gbasis: out of memory\n");
    EXPECT_EQ(system(("test $(ls " + dir + " | wc -l) -eq 2").c_str()), 0);  // big.txt and err only
  }
  // A ceiling that is large enough changes nothing.
  tool_result fine = tool("-q --max-memory 1G " + katsura);
  EXPECT_EQ(fine.status, 0);
  EXPECT_EQ(fine.out, tool("-q " + katsura).out);
  // A size that cannot be read is a usage error with status 2, distinct from running out of
  // memory, which gives 1.
  EXPECT_EQ(tool("--max-memory lots", "x\n7\nx\n").status, 2);
  system(("rm -rf " + dir).c_str());
}

TEST(Tool, MissingCommaIsAWarningOrWithStrictAnError) {
  const std::string input = "x, y, z\n7\nx^2 + y*z - 1\n-x*y - z^2\n";
  tool_result warned = tool("-q", input);
  EXPECT_EQ(warned.status, 0);
  EXPECT_EQ(warned.err, "gbasis: <stdin>:4:1: warning: this line continues the polynomial of line 3; is a comma missing?\n");
  tool_result strict = tool("-q --strict", input);
  EXPECT_EQ(strict.status, 2);
  // With --strict the same input stops before a basis is written.
  EXPECT_EQ(strict.out, "");
  EXPECT_NE(strict.err.find("<stdin>:4:1: this line continues"), std::string::npos);
}

// Dimension and degree against Singular's dim and vdim of std(i) in the
// ring 32003, (variables), dp, values taken once with Singular 4.3.1:
//   ring r = 32003, (x1, ...), dp; ideal i = ...; ideal g = std(i); dim(g); vdim(g);
TEST(Tool, InfoAgreesWithSingular) {
  struct info_case {
    const char *family;
    int n;
    int dim;
    int vdim;  // -1: not zero-dimensional
  };
  const info_case cases[] = {{"cyclic", 4, 1, -1}, {"cyclic", 5, 0, 70}, {"katsura", 5, 0, 32},
                             {"katsura", 6, 0, 64}, {"eco", 6, 0, 16},    {"noon", 4, 0, 73}};
  for (const info_case &c : cases) {
    SCOPED_TRACE(std::string(c.family) + "-" + std::to_string(c.n));
    std::string gen = std::string("python3 ") + GBASIS_EXAMPLES + "/../tools/gbasis-gen " + c.family + " " +
                      std::to_string(c.n) + " -p 32003";
    FILE *f = popen(gen.c_str(), "r");
    std::string text;
    char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, got);
    pclose(f);
    // With the basis sent to a file name, the information appears on standard output instead of
    // standard error, so the checks below read r.out.
    tool_result r = tool("-q --info -o /dev/null", text);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("dimension: " + std::to_string(c.dim) + "\n"), std::string::npos) << r.out;
    if (c.vdim >= 0) {
      // The line break before the word keeps "largest degree:" from matching.
      EXPECT_NE(r.out.find("\ndegree: " + std::to_string(c.vdim) + "\n"), std::string::npos) << r.out;
    } else {
      // A positive-dimensional ideal has infinitely many standard monomials, so no degree line may
      // be printed.
      EXPECT_EQ(r.out.find("\ndegree:"), std::string::npos) << r.out;
    }
  }
  // Setting x = 2 and y = 0 turns x*y - 1 into -1, so the ideal contains a constant and has no
  // zeros; the dimension is given as -1.
  EXPECT_NE(tool("-q --info -o /dev/null", "x, y\n7\nx*y - 1, x - 2, y\n").out.find("dimension: -1 (the unit ideal)"),
            std::string::npos);
  // x*y and x*z vanish together on the plane x = 0 and on the line y = z = 0; the larger part
  // gives the dimension 2.
  EXPECT_NE(tool("-q --info -o /dev/null", "x, y, z\n7\nx*y, x*z\n").out.find("dimension: 2\n"), std::string::npos);
}

TEST(Tool, HeaderMakesTheOutputAValidInputOfTheSameBasis) {
  for (const char *name : {"small.txt", "rational.txt"}) {
    SCOPED_TRACE(name);
    std::string path = std::string(GBASIS_EXAMPLES) + "/" + name;
    tool_result first = tool("-q --header " + path);
    ASSERT_EQ(first.status, 0) << first.err;
    // The first output is fed back unchanged on standard input. A reduced basis is its own reduced
    // basis, so the second run must repeat it byte for byte, with fractions as well as residues.
    tool_result again = tool("-q --header -", first.out);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, first.out);
  }
  // Signed coefficients are the same basis.
  tool_result plain = tool("-q " + std::string(GBASIS_EXAMPLES) + "/small.txt");
  tool_result sign = tool("-q --signed " + std::string(GBASIS_EXAMPLES) + "/small.txt");
  // Modulo 7 the unsigned form of this element would carry the coefficient 6 on z^2; the parser
  // maps both forms to the same residue, which the next comparison relies on.
  EXPECT_NE(sign.out.find("x*y-z^2"), std::string::npos) << sign.out;
  EXPECT_EQ(support::sorted(parse_basis("x, y, z\n7\n", sign.out)), support::sorted(parse_basis("x, y, z\n7\n", plain.out)));
}

// Files as front ends write them: generated names with indices, CRLF line
// endings; the names come back as they were given.
TEST(Tool, FrontEndNamesComeBackUnchanged) {
  tool_result modp = tool("-q --header", "_x[1], _x[2], _x[3]\r\n7\r\n_x[1]^2 + _x[2]*_x[3] - 1,\r\n"
                                         "_x[1]*_x[2] - _x[3]^2,\r\n_x[2]^3 - _x[1]\r\n");
  ASSERT_EQ(modp.status, 0) << modp.err;
  tool_result plain = tool("-q --header " + std::string(GBASIS_EXAMPLES) + "/small.txt");
  std::string renamed = plain.out;
  // After each replacement the search continues behind the inserted name. Without that step the x
  // inside _x[1] would be found again and the loop would not end.
  for (auto [from, to] : {std::pair{"x", "_x[1]"}, {"y", "_x[2]"}, {"z", "_x[3]"}})
    for (size_t at = 0; (at = renamed.find(from, at)) != std::string::npos; at += std::string(to).size())
      renamed.replace(at, 1, to);
  // The comparison with the renamed plain output also shows that no carriage return from the input
  // reaches the result.
  EXPECT_EQ(modp.out, renamed);
  tool_result rational = tool("-q", "a[1], a[2]\r\n0\r\n1/2*a[1]^2 - a[2], a[1]*a[2] - 3\r\n");
  ASSERT_EQ(rational.status, 0) << rational.err;
  // Worked by hand: a[2] times a[1]^2 - 2*a[2] minus a[1] times a[1]*a[2] - 3 gives -2*a[2]^2 +
  // 3*a[1], which made monic is the first line.
  EXPECT_EQ(rational.out, "a[2]^2-3/2*a[1],\na[1]*a[2]-3,\na[1]^2-2*a[2]\n");
}

// Singular's ssi serialization: the ring and the ideal as Singular writes
// them (small, large and fractional rational numbers; the order's blocks),
// and the bases it cannot hold refused, with no output.
TEST(Tool, OutputFormatSsi) {
  tool_result q = tool("-q --output-format ssi", "x, y\n0\nx^2 - 1/3*y - 300000000, 123456789012345678901*x*y - 1\n");
  ASSERT_EQ(q.status, 0) << q.err;
  EXPECT_EQ(q.out,
            "98 13 538 33554560 10256\n15 0 2 1 x 1 y 2 9 1 2 4 0 0 0\n7 3 \n"
            "3 4 1 0 0 2 6 -3 6b14e9f812f366c35 0 1 0 8 35a4e900 0 0 1 \n"
            "2 4 1 0 1 1 6 -1 6b14e9f812f366c35 0 0 0 \n"
            "3 4 1 0 2 0 6 -1 3 0 0 1 8 -11e1a300 0 0 0 \n");
  struct ring_case {
    const char *options;
    const char *ring;  // the line after the version's
  };
  const ring_case rings[] = {{"", "15 7 3 1 x 1 y 1 z 2 9 1 3 4 0 0 0\n"},
                             {"--order deglex", "15 7 3 1 x 1 y 1 z 2 11 1 3 4 0 0 0\n"},
                             {"--order lex", "15 7 3 1 x 1 y 1 z 2 8 1 3 4 0 0 0\n"},
                             {"--weights 1,2,3", "15 7 3 1 x 1 y 1 z 2 12 1 3 1 2 3 4 0 0 0\n"},
                             {"--weights 1,2,3 --order deglex", "15 7 3 1 x 1 y 1 z 2 13 1 3 1 2 3 4 0 0 0\n"},
                             {"--block 1 --order lex,grevlex", "15 7 3 1 x 1 y 1 z 3 8 1 1 9 2 3 4 0 0 0\n"}};
  for (const ring_case &c : rings) {
    SCOPED_TRACE(c.options);
    tool_result r = tool(std::string("-q --output-format ssi ") + c.options, "x, y, z\n7\nx*y - z, y^2 - 1\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find("7 ", 30)), std::string("98 13 538 33554560 10256\n") + c.ring);
  }
  tool_result large = tool("-q --output-format ssi", "x, y\n7\nx^40000 - y\n");
  EXPECT_EQ(large.status, 2);
  EXPECT_EQ(large.out, "");
  EXPECT_NE(large.err.find("the basis has the exponent 40000, above 32767"), std::string::npos) << large.err;
  for (const char *with : {"--header", "--signed", "--reduce /dev/null"}) {
    SCOPED_TRACE(with);
    tool_result r = tool(std::string("-q --output-format ssi ") + with, "x\n7\nx\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("not with --header, --signed or --reduce"), std::string::npos) << r.err;
  }
  EXPECT_EQ(tool("--output-format xml", "x\n7\nx\n").status, 2);
}

// The form for Macaulay2: the sections' numbers as code points (the
// polynomials, the monomials in their block and the coefficients' numbers
// of each term), and the rationals refused.
TEST(Tool, OutputFormatM2) {
  tool_result r = tool("-q --output-format m2", "x, y\n7\nx*y - 1, y^2 - 3\n");  // x + 2*y, y^2 + 4
  ASSERT_EQ(r.status, 0) << r.err;
  std::string head = "4 2 2 4 3 1 32 4 4 4 4 24\n";
  ASSERT_EQ(r.out.substr(0, head.size()), head);
  EXPECT_EQ(r.out.substr(head.size() + 32 + 4, 12), std::string("\0\0\x01\x01\0\x01\x02\x03\0\x01\0\x02", 12));
  tool_result q = tool("-q --output-format m2", "x\n0\nx - 1/2\n");
  EXPECT_EQ(q.status, 2);
  EXPECT_NE(q.err.find("coefficients modulo a prime only"), std::string::npos) << q.err;
}

TEST(Tool, ErrorsExitWithStatusTwoAndLeaveNoOutput) {
  std::string dir = temp_dir();
  std::string out = dir + "/basis.txt";
  // An existing output file must survive a failed run, so it gets content that can be recognised
  // afterwards.
  std::ofstream(out) << "precious";
  tool_result bad = tool("-o " + out, "x\n7\nx + y\n");
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "gbasis: <stdin>:3:5: unknown variable 'y'\n");
  EXPECT_EQ(slurp(out), "precious");
  tool_result missing = tool(dir + "/nothing.txt");
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("No such file or directory"), std::string::npos);
  tool_result unwritable = tool("-o " + dir + "/no/such/dir/basis.txt", "x\n7\nx\n");
  EXPECT_EQ(unwritable.status, 2);
  EXPECT_NE(unwritable.err.find("No such file or directory"), std::string::npos);
  EXPECT_EQ(tool("-t 0", "x\n7\nx\n").status, 2);
  EXPECT_EQ(tool("--frobnicate").status, 2);
  EXPECT_EQ(tool("--help").status, 0);
  EXPECT_NE(tool("--version").out.find("gbasis "), std::string::npos);
  // Only the precious file is left: no temporary file behind.
  EXPECT_EQ(system(("test $(ls " + dir + " | wc -l) -eq 1").c_str()), 0);
  system(("rm -rf " + dir).c_str());
}

// --learn, --apply and --reduce as a user runs them: bases and normal forms
// against the reference, traces that cannot be applied refused with status
// 2 and what is wrong with them, a system of another shape computed afresh.
TEST(Tool, LearnApplyAndReduce) {
  std::string dir = temp_dir();
  const std::string header = "x, y, z\n7\n";
  std::ofstream(dir + "/a.txt") << header << "x^2 + y*z - 1, x*y - z^2, y^3 - x\n";
  // The same monomials as a.txt with other coefficients, which is what a learned trace can be
  // applied to.
  std::ofstream(dir + "/b.txt") << header << "3*x^2 + 5*y*z - 2, 4*x*y - z^2, y^3 - 6*x\n";
  tool_result learned = tool("-q --learn " + dir + "/t " + dir + "/a.txt");
  ASSERT_EQ(learned.status, 0) << learned.err;
  tool_result applied = tool("-q --apply " + dir + "/t " + dir + "/b.txt");
  ASSERT_EQ(applied.status, 0) << applied.err;
  EXPECT_EQ(applied.err, "");
  std::vector<ref::polynomial> b = parse_basis(header, "3*x^2 + 5*y*z - 2, 4*x*y - z^2, y^3 - 6*x\n");
  EXPECT_EQ(support::sorted(parse_basis(header, applied.out)), ref::groebner(b, 7));

  std::string trace = slurp(dir + "/t");
  // Two kinds of harm to the trace: three bytes cut from the end, and below a single bit flipped
  // in the middle with the length unchanged. Each must be told apart in the message.
  std::ofstream(dir + "/short") << trace.substr(0, trace.size() - 3);
  std::string flipped = trace;
  flipped[trace.size() / 2] = static_cast<char>(flipped[trace.size() / 2] ^ 1);
  std::ofstream(dir + "/flipped") << flipped;
  std::ofstream(dir + "/c.txt") << "x, y, w\n7\nx^2 + y*w - 1, x*y - w^2, y^3 - x\n";
  std::ofstream(dir + "/d.txt") << header << "x^2 + y*z - 1, x*y - z^2, y^3 - x + z\n";
  // Each entry holds the file given as the trace, the input and a part of the expected message.
  // c.txt differs from a.txt in one variable's name, which is enough for a refusal.
  const char *const refusals[][3] = {
      {"short", "b.txt", "truncated"},
      {"flipped", "b.txt", "damaged"},
      {"a.txt", "b.txt", "not a trace file"},
      {"t", "c.txt", "learned on other variables"},
  };
  for (const auto &r : refusals) {
    tool_result refused = tool("-q --apply " + dir + "/" + r[0] + " " + dir + "/" + r[1]);
    EXPECT_EQ(refused.status, 2) << r[0];
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find(r[2]), std::string::npos) << refused.err;
  }
  tool_result other = tool("-q --apply " + dir + "/t " + dir + "/d.txt");
  // Other terms are no error: d.txt has an extra z in its third polynomial, and the tool computes
  // the basis from scratch. The notice appears even with -q.
  EXPECT_EQ(other.status, 0);
  EXPECT_NE(other.err.find("polynomial 3 has other terms than the learned one; computed afresh"), std::string::npos)
      << other.err;

  std::ofstream(dir + "/f.txt") << "# members first\nx*y - z^2, (0), x^3\n";
  tool_result bad = tool("-q --reduce " + dir + "/f.txt " + dir + "/a.txt");
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("f.txt:2:12: "), std::string::npos) << bad.err;
  std::ofstream(dir + "/f.txt") << "# members first\nx*y - z^2, 3*x*y*z - 3*z^3,\n0, x^3, 5\n";
  tool_result forms = tool("-q --reduce " + dir + "/f.txt " + dir + "/a.txt");
  EXPECT_EQ(forms.status, 0) << forms.err;
  // One normal form per input polynomial, in input order, zeros included. 3*x*y*z - 3*z^3 is 3*z
  // times a generator and gives 0. For x^3, x^2 becomes 1 - y*z, so x^3 = x - x*y*z = x - z^3,
  // which is 6*z^3 + x modulo 7.
  EXPECT_EQ(forms.out, "0,\n0,\n0,\n6*z^3+x,\n5\n");
  system(("rm -rf " + dir).c_str());
}

// Starts the tool on a generated system, interrupts it once its report
// shows marker, and checks that it stopped cleanly.
void expect_clean_stop(const std::string &generator_args, const std::string &marker) {
  std::string dir = temp_dir();
  std::string input = dir + "/in.txt";
  std::string gen = std::string("python3 ") + GBASIS_EXAMPLES + "/../tools/gbasis-gen " + generator_args + " > " + input;
  ASSERT_EQ(system(gen.c_str()), 0);
  // Fork and exec give the process id of the tool itself; system() would put a shell in between
  // and hide it.
  pid_t child = fork();
  if (child == 0) {
    int out = open((dir + "/out").c_str(), O_WRONLY | O_CREAT, 0644);
    int err = open((dir + "/err").c_str(), O_WRONLY | O_CREAT, 0644);
    dup2(out, 1);
    dup2(err, 2);
    execl(GBASIS_TOOL, "gbasis", "-v", "-t", "2", input.c_str(), nullptr);
    // Reached when execl() fails. _exit() ends the child at once, without running the exit
    // handlers or flushing the buffers it copied from the test process.
    _exit(127);
  }
  std::string report;
  // Polls every 10 ms, up to 6000 times, so a tool that does not reach the marker ends the wait
  // after about a minute instead of hanging the test.
  for (int i = 0; i < 6000 && report.find(marker) == std::string::npos; i++) {
    usleep(10000);
    report = slurp(dir + "/err");
  }
  EXPECT_NE(report.find(marker), std::string::npos);
  kill(child, SIGINT);
  int raw = 0;
  waitpid(child, &raw, 0);
  ASSERT_TRUE(WIFEXITED(raw));
  // 130 is 128 plus the number of SIGINT, but as a normal exit status: the assertion above has
  // ruled out a process killed by the signal.
  EXPECT_EQ(WEXITSTATUS(raw), 130);
  EXPECT_EQ(slurp(dir + "/out"), "");  // no partial basis
  std::string err = slurp(dir + "/err");
  EXPECT_NE(err.find("computation aborted\n"), std::string::npos);
  EXPECT_NE(err.find("gbasis: stopping at the end of this step"), std::string::npos);
  system(("rm -rf " + dir).c_str());
}

TEST(Tool, CtrlCStopsWithStatus130AndNoBasis) {
  // katsura-11 runs for seconds; interrupt it once it has started its steps.
  expect_clean_stop("katsura 11", "STEP 3");
}

TEST(Tool, SecondCtrlCEndsAtOnceAndLeavesNoTemporaryFile) {
  std::string dir = temp_dir();
  std::string input = dir + "/in.txt";
  ASSERT_EQ(system((std::string("python3 ") + GBASIS_EXAMPLES + "/../tools/gbasis-gen katsura 11 > " + input).c_str()), 0);
  pid_t child = fork();
  if (child == 0) {
    int err = open((dir + "/err").c_str(), O_WRONLY | O_CREAT, 0644);
    dup2(err, 2);
    // Two files written through temporary ones: the basis and the trace.
    execl(GBASIS_TOOL, "gbasis", "-v", "-t", "2", "--learn", (dir + "/trace.bin").c_str(), "-o",
          (dir + "/basis.txt").c_str(), input.c_str(), nullptr);
    _exit(127);
  }
  for (int i = 0; i < 6000 && slurp(dir + "/err").find("STEP 3") == std::string::npos; i++) usleep(10000);
  kill(child, SIGINT);
  usleep(50000);
  kill(child, SIGINT);
  int raw = 0;
  waitpid(child, &raw, 0);
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 130);
  EXPECT_EQ(system(("test $(ls " + dir + " | wc -l) -eq 2").c_str()), 0);  // in.txt and err only
  system(("rm -rf " + dir).c_str());
}

TEST(Tool, CtrlCStopsARationalComputationDuringItsReplays) {
  // The marker differs from the other interrupt test: a rational run is stopped once its replays
  // have started, which is a later phase than the first steps.
  expect_clean_stop("katsura 8 -p 0", "modular:   replays");
}

TEST(Tool, RationalExampleMatchesTheExactReference) {
  std::string path = std::string(GBASIS_EXAMPLES) + "/rational.txt";
  tool_result r = tool("-q " + path);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  text_system sys, got;
  text_error error;
  ASSERT_TRUE(text_parse(slurp(path), &sys, &error));
  ASSERT_TRUE(text_parse("x, y, z\n0\n" + r.out, &got, &error)) << error.message << "\n" << r.out;
  std::vector<ref::qpolynomial> system, basis;
  // Converts the input and the tool's output with the same code; the address of the source decides
  // which of the two lists is filled.
  for (auto *from : {&sys, &got}) {
    std::vector<ref::qpolynomial> &to = from == &sys ? system : basis;
    for (const auto &poly : from->polynomials) {
      ref::qpolynomial f;
      for (const text_term &t : poly) f[t.exponents(from->variables.size())] += t.rational;
      to.push_back(f);
    }
  }
  // Compared without sorting, so the order of the elements has to agree with the reference too.
  EXPECT_EQ(basis, ref::groebner(system)) << r.out;
  EXPECT_NE(r.out.find('/'), std::string::npos);
}

}  // namespace
