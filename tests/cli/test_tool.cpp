// The command-line tool as a user runs it: results against the reference,
// exit statuses, where the report goes, and no output left behind on error.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "support.h"
#include "text.h"

namespace {

struct tool_result {
  int status;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string temp_dir() {
  char dir[] = "/tmp/gbasis-tool-XXXXXX";
  return mkdtemp(dir);
}

tool_result tool(const std::string &args, const std::string &stdin_text = "") {
  std::string dir = temp_dir();
  std::ofstream(dir + "/in") << stdin_text;
  std::string command = std::string(GBASIS_TOOL) + " " + args + " < " + dir + "/in > " + dir + "/out 2> " + dir + "/err";
  int raw = system(command.c_str());
  tool_result r{WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw), slurp(dir + "/out"), slurp(dir + "/err")};
  system(("rm -rf " + dir).c_str());
  return r;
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
      uint64_t &c = f[t.exponents];
      c = (c + t.coefficient) % static_cast<uint64_t>(sys.p);
      if (c == 0) f.erase(t.exponents);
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
    std::string header = input.substr(0, input.find('\n', input.find('\n') + 1) + 1);
    std::vector<ref::polynomial> system = parse_basis(header, input.substr(header.size()));
    text_system sys;
    text_error error;
    ASSERT_TRUE(text_parse(input, &sys, &error));
    std::vector<ref::polynomial> expected = ref::groebner(system, static_cast<uint64_t>(sys.p));
    EXPECT_EQ(support::sorted(parse_basis(header, r.out)), expected) << name << "\n" << r.out;
  }
}

TEST(Tool, ReportGoesToStandardErrorOrNowhere) {
  const std::string input = "x, y\n7\nx^2 - y, x*y - 1\n";
  tool_result loud = tool("", input);
  ASSERT_EQ(loud.status, 0);
  EXPECT_EQ(loud.out.find("STEP"), std::string::npos);
  EXPECT_NE(loud.err.find("STEP 1"), std::string::npos);
  EXPECT_NE(loud.err.find("using "), std::string::npos);
  tool_result quiet = tool("-q -t 2 -", input);
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(quiet.out, loud.out);
  std::string dir = temp_dir();
  tool_result to_file = tool("-t 3 -o " + dir + "/basis.txt", input);
  EXPECT_EQ(to_file.status, 0);
  EXPECT_NE(to_file.out.find("using 3 threads"), std::string::npos);  // the report stays on standard output
  EXPECT_EQ(slurp(dir + "/basis.txt"), loud.out);
  system(("rm -rf " + dir).c_str());
}

TEST(Tool, ErrorsExitWithStatusTwoAndLeaveNoOutput) {
  std::string dir = temp_dir();
  std::string out = dir + "/basis.txt";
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

// Starts the tool on a generated system, interrupts it once its report
// shows marker, and checks that it stopped cleanly.
void expect_clean_stop(const std::string &generator_args, const std::string &marker) {
  std::string dir = temp_dir();
  std::string input = dir + "/in.txt";
  std::string gen = std::string("python3 ") + GBASIS_EXAMPLES + "/../tools/gbasis-gen " + generator_args + " > " + input;
  ASSERT_EQ(system(gen.c_str()), 0);
  pid_t child = fork();
  if (child == 0) {
    int out = open((dir + "/out").c_str(), O_WRONLY | O_CREAT, 0644);
    int err = open((dir + "/err").c_str(), O_WRONLY | O_CREAT, 0644);
    dup2(out, 1);
    dup2(err, 2);
    execl(GBASIS_TOOL, "gbasis", "-t", "2", input.c_str(), nullptr);
    _exit(127);
  }
  std::string report;
  for (int i = 0; i < 6000 && report.find(marker) == std::string::npos; i++) {
    usleep(10000);
    report = slurp(dir + "/err");
  }
  EXPECT_NE(report.find(marker), std::string::npos);
  kill(child, SIGINT);
  int raw = 0;
  waitpid(child, &raw, 0);
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 130);
  EXPECT_EQ(slurp(dir + "/out"), "");  // no partial basis
  EXPECT_NE(slurp(dir + "/err").find("computation aborted\n"), std::string::npos);
  system(("rm -rf " + dir).c_str());
}

TEST(Tool, CtrlCStopsWithStatus130AndNoBasis) {
  // katsura-11 runs for seconds; interrupt it once it has started its steps.
  expect_clean_stop("katsura 11", "STEP 3");
}

TEST(Tool, CtrlCStopsARationalComputationDuringItsReplays) {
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
  for (auto *from : {&sys, &got}) {
    std::vector<ref::qpolynomial> &to = from == &sys ? system : basis;
    for (const auto &poly : from->polynomials) {
      ref::qpolynomial f;
      for (const text_term &t : poly) f[t.exponents] += t.rational;
      to.push_back(f);
    }
  }
  EXPECT_EQ(basis, ref::groebner(system)) << r.out;
  EXPECT_NE(r.out.find('/'), std::string::npos);
}

}  // namespace
