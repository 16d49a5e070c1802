// gbasis-mpi under mpirun on this machine: the exact basis with one, two and
// four ranks; a rank killed during the replays, and Ctrl-C on mpirun, end
// every rank within seconds and leave no output.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "reference/buchberger.h"
#include "text.h"

#ifdef GBASIS_MPI_TOOL

namespace {

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string temp_dir() {
  char dir[] = "/tmp/gbasis-mpi-XXXXXX";
  return mkdtemp(dir);
}

// mpirun's arguments for n ranks on this machine: more ranks than cores
// allowed, shared memory between them, every rank free to use every core.
std::vector<std::string> mpirun(int ranks) {
  std::vector<std::string> args = {GBASIS_MPIRUN, "--oversubscribe", "--bind-to", "none", "--mca", "btl",
                                   "self,vader", "-np", std::to_string(ranks)};
  if (geteuid() == 0) args.emplace_back("--allow-run-as-root");
  return args;
}

// The system of a text, and a basis written by the tool in its variables,
// as the reference's polynomials.
std::vector<ref::qpolynomial> polynomials(const std::string &text) {
  text_system sys;
  text_error error;
  EXPECT_TRUE(text_parse(text, &sys, &error)) << error.line << ":" << error.column << ": " << error.message << "\n"
                                              << text;
  std::vector<ref::qpolynomial> out;
  for (const auto &poly : sys.polynomials) {
    ref::qpolynomial f;
    for (const text_term &t : poly) f[t.exponents(sys.variables.size())] += t.rational;
    out.push_back(f);
  }
  return out;
}

// Runs argv with standard output and error into files of dir; the child.
pid_t start(const std::vector<std::string> &argv, const std::string &dir) {
  pid_t child = fork();
  if (child == 0) {
    int out = open((dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open((dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return child;
}

// The exit status (128 + signal when killed) and the seconds it took.
std::pair<int, double> finish(pid_t child, std::chrono::steady_clock::time_point since) {
  int raw = 0;
  waitpid(child, &raw, 0);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw), seconds};
}

std::string family(const std::string &args) {
  std::string dir = temp_dir();
  EXPECT_EQ(system((std::string(GBASIS_TOOLS) + "/gbasis-gen " + args + " > " + dir + "/in").c_str()), 0);
  std::string text = slurp(dir + "/in");
  system(("rm -rf " + dir).c_str());
  return text;
}

// The ranks' processes: mpirun's children, by rank.
std::vector<std::pair<int, pid_t>> ranks_of(pid_t mpirun_pid) {
  std::vector<std::pair<int, pid_t>> out;
  DIR *proc = opendir("/proc");
  for (dirent *e; (e = readdir(proc)) != nullptr;) {
    pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != mpirun_pid) continue;
    std::string env = slurp("/proc/" + std::to_string(pid) + "/environ");
    size_t at = env.find("OMPI_COMM_WORLD_RANK=");
    if (at != std::string::npos) out.emplace_back(atoi(env.c_str() + at + 21), pid);
  }
  closedir(proc);
  return out;
}

// Running: neither gone nor a zombie (left to an init that may not reap).
bool alive(pid_t pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(MpiTool, OneTwoAndFourRanksGiveTheExactBasis) {
  const std::vector<std::pair<const char *, std::string>> cases = {
      {"denominators", slurp(std::string(GBASIS_EXAMPLES) + "/rational.txt")},
      {"cyclic-4", family("cyclic 4 -p 0")},
      {"eco-5", family("eco 5 -p 0")},
      // Long coefficients: some seventy primes, in many rounds.
      {"many primes",
       "x, y, z\n0\n"
       "12345678901234567890123456789/7*x^3 - 98765432109876543210987654321*y*z + "
       "31415926535897932384626433832795028841971/13,\n"
       "x*y^2 - 27182818284590452353602874713526624977572/11*z^2 + x,\n"
       "y^3 - 16180339887498948482045868343656381177203*x*z - 1/3\n"},
  };
  for (const auto &[name, text] : cases) {
    std::vector<ref::qpolynomial> expected = ref::groebner(polynomials(text));
    std::string header = text.substr(0, text.find('\n') + 1) + "0\n";
    for (int ranks : {1, 2, 4}) {
      SCOPED_TRACE(std::string(name) + ", " + std::to_string(ranks) + " ranks");
      std::string dir = temp_dir();
      std::ofstream(dir + "/in.txt") << text;
      std::vector<std::string> argv = mpirun(ranks);
      for (const char *a : {GBASIS_MPI_TOOL, "-q", "-t", "1"}) argv.emplace_back(a);
      argv.push_back(dir + "/in.txt");
      auto [status, seconds] = finish(start(argv, dir), std::chrono::steady_clock::now());
      ASSERT_EQ(status, 0) << slurp(dir + "/err");
      EXPECT_EQ(polynomials(header + slurp(dir + "/out")), expected) << slurp(dir + "/out");
      system(("rm -rf " + dir).c_str());
    }
  }
}

// A trace learned across ranks, and one applied across ranks to a system of
// the same shape whose long coefficients need some seventy primes: the
// exact basis, the given trace taken (no warning), and the trace learned by
// gbasis-mpi applied by the tool.
TEST(MpiTool, LearnsAndAppliesATraceAcrossRanks) {
  const std::string header = "x, y, z\n0\n";
  const std::string a = header + "2/7*x^3 - 3*y*z + 5/13,\nx*y^2 - 4/11*z^2 + x,\ny^3 - 6*x*z - 1/3\n";
  const std::string b = header +
                        "12345678901234567890123456789/7*x^3 - 98765432109876543210987654321*y*z + "
                        "31415926535897932384626433832795028841971/13,\n"
                        "x*y^2 - 27182818284590452353602874713526624977572/11*z^2 + x,\n"
                        "y^3 - 16180339887498948482045868343656381177203*x*z - 1/3\n";
  std::string dir = temp_dir();
  std::ofstream(dir + "/a.txt") << a;
  std::ofstream(dir + "/b.txt") << b;
  auto ranks_run = [&](const std::vector<std::string> &options) {
    std::vector<std::string> argv = mpirun(2);
    argv.emplace_back(GBASIS_MPI_TOOL);
    argv.insert(argv.end(), options.begin(), options.end());
    return finish(start(argv, dir), std::chrono::steady_clock::now()).first;
  };
  ASSERT_EQ(ranks_run({"-q", "-t", "1", "--learn", dir + "/t", dir + "/a.txt"}), 0) << slurp(dir + "/err");
  EXPECT_EQ(polynomials(header + slurp(dir + "/out")), ref::groebner(polynomials(a)));

  std::vector<ref::qpolynomial> expected = ref::groebner(polynomials(b));
  ASSERT_EQ(ranks_run({"-v", "-t", "1", "--apply", dir + "/t", "-o", dir + "/b.out", dir + "/b.txt"}), 0)
      << slurp(dir + "/err");
  std::string report = slurp(dir + "/out") + slurp(dir + "/err");
  EXPECT_NE(report.find("modular:   given trace, first prime"), std::string::npos) << report;
  EXPECT_EQ(report.find("computed afresh"), std::string::npos) << report;
  EXPECT_EQ(polynomials(header + slurp(dir + "/b.out")), expected);

  std::vector<std::string> tool = {std::string(GBASIS_TOOL), "-q", "--apply", dir + "/t", dir + "/b.txt"};
  ASSERT_EQ(finish(start(tool, dir), std::chrono::steady_clock::now()).first, 0) << slurp(dir + "/err");
  EXPECT_EQ(slurp(dir + "/err"), "");
  EXPECT_EQ(polynomials(header + slurp(dir + "/out")), expected);
  system(("rm -rf " + dir).c_str());
}

// katsura-10 over Q replays for seconds on four ranks: once they have
// begun, a rank is killed, mpirun is interrupted as Ctrl-C does, or rank 0
// is (as a launcher that passes SIGINT on does).
struct fault {
  const char *name;
  bool recovery;  // mpirun told to go on when a rank ends: the watch ends the run
  int rank;       // the rank signalled, or -1: mpirun
  int signal;
  int status;     // mpirun's, or -1: not 0
};

void PrintTo(const fault &f, std::ostream *os) { *os << f.name; }

class MpiFault : public testing::TestWithParam<fault> {};

TEST_P(MpiFault, EndsEveryRankWithinSecondsWithoutOutput) {
  const fault &f = GetParam();
  static const std::string input = family("katsura 10 -p 0");
  std::string dir = temp_dir();
  std::ofstream(dir + "/in.txt") << input;
  std::vector<std::string> argv = mpirun(4);
  if (f.recovery) argv.emplace_back("--enable-recovery");
  for (const char *a : {GBASIS_MPI_TOOL, "-v", "-t", "2", "-o"}) argv.emplace_back(a);
  argv.push_back(dir + "/basis.txt");
  argv.push_back(dir + "/in.txt");
  setenv("GBASIS_MPI_TIMEOUT", "2", 1);
  pid_t child = start(argv, dir);
  unsetenv("GBASIS_MPI_TIMEOUT");
  for (int i = 0; i < 6000 && slurp(dir + "/err").find("modular:   replays") == std::string::npos; i++)
    usleep(10000);
  std::vector<std::pair<int, pid_t>> ranks = ranks_of(child);
  ASSERT_EQ(ranks.size(), 4u);
  auto since = std::chrono::steady_clock::now();
  for (const auto &[rank, pid] : ranks)
    if (rank == f.rank) kill(pid, f.signal);
  if (f.rank < 0) kill(child, f.signal);
  auto [status, seconds] = finish(child, since);
  std::string err = slurp(dir + "/err");
  // (Told to go on, mpirun reports 0 whatever the ranks' statuses.)
  if (f.status < 0) {
    EXPECT_NE(status, 0) << err;
  } else {
    EXPECT_EQ(status, f.status) << err;
  }
  EXPECT_LT(seconds, 8.0) << err;
  // A rank mpirun has just killed may take a moment to be gone.
  for (const auto &[rank, pid] : ranks) {
    for (int i = 0; i < 200 && alive(pid); i++) usleep(10000);
    EXPECT_FALSE(alive(pid)) << "rank " << rank;
  }
  // No basis, and no temporary file (but from rank 0 killed outright):
  // in.txt, out and err only.
  EXPECT_NE(access((dir + "/basis.txt").c_str(), F_OK), 0);
  if (f.rank != 0 || f.signal != SIGKILL) {
    EXPECT_EQ(system(("test $(ls " + dir + " | wc -l) -eq 3").c_str()), 0) << err;
  }
  if (f.rank != 0) {
    EXPECT_NE(err.find("gbasis-mpi: "), std::string::npos) << err;
  }
  if (f.recovery) {
    EXPECT_NE(err.find("has not answered"), std::string::npos) << err;
  }
  if (f.rank == 0 && f.signal == SIGINT) {
    EXPECT_NE(err.find("computation aborted"), std::string::npos) << err;
  }
  system(("rm -rf " + dir).c_str());
}

INSTANTIATE_TEST_SUITE_P(Faults, MpiFault,
                         testing::Values(fault{"RankKilled", false, 2, SIGKILL, -1},
                                         fault{"RankZeroKilled", false, 0, SIGKILL, -1},
                                         fault{"RankKilledMpirunGoingOn", true, 3, SIGKILL, 0},
                                         fault{"CtrlCOnMpirun", false, -1, SIGINT, 1},
                                         fault{"SigintToRankZero", false, 0, SIGINT, 130}),
                         [](const testing::TestParamInfo<fault> &info) { return std::string(info.param.name); });

}  // namespace

#endif
