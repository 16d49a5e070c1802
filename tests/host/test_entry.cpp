// The entry point: argument checks, the run of an empty system, errors
// through a jumping host, and the exported symbols.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <thread>

#include "basis/basis.h"
#include "monomials/table.h"
#include "support.h"

// Drives the library's entry point with malformed arguments, small systems, a host that leaves by
// longjmp and several threads at once, then checks the result, the error text and the printed
// lines. Most checks end on the library's globals, because a call must leave expon, basis and the
// like empty whether it succeeds or fails. The last test reads the shared library's symbol table
// instead of calling it. The function declared here is compiled as C, so it needs C linkage to be
// found.
extern "C" int jump_host_run(int which, char *message, size_t size);

namespace {

// One shape of argument object. The fields p, vars_kind and polys_kind take effect only when the
// header length leaves room for their word.
struct args_case {
  const char *name;
  int length;          // header length of the argument object
  bool immediate_p;    // word 1 an immediate integer
  int64_t p;
  int vars_kind;       // kind of word 2
  int polys_kind;      // kind of word 3
};

// googletest finds this by argument-dependent lookup and prints the case name instead of the bytes
// of the struct.
void PrintTo(const args_case &c, std::ostream *os) { *os << c.name; }

class BadArguments : public testing::TestWithParam<args_case> {};

TEST_P(BadArguments, RaiseInvalidArgumentsBeforePrintingAnything) {
  const args_case &c = GetParam();
  uint64_t args = standalone_new(c.length, KIND_SEQ);
  uint64_t *w = standalone_words(args);
  uint64_t empty = standalone_seq(nullptr, 0);
  // Words are stored only where the header length has room for them, so the short case does not
  // write past its object. The object made by standalone_new stands for a p that is not an
  // immediate.
  if (c.length > 1) w[1] = c.immediate_p ? standalone_int(c.p) : standalone_new(2, 1);
  if (c.length > 2) {
    w[2] = standalone_new(2, c.vars_kind);
    standalone_words(w[2])[1] = empty;
  }
  if (c.length > 3) {
    w[3] = standalone_new(2, c.polys_kind);
    standalone_words(w[3])[1] = empty;
  }
  uint64_t result = 0;
  std::string error;
  // Capture surrounds just the call, so the empty output below shows that the arguments were
  // refused before the first progress line.
  support::capture_start();
  int status = standalone_run(args, &result, &error);
  std::string out = support::capture_stop();
  standalone_release();
  EXPECT_EQ(status, -1);
  EXPECT_EQ(error, "invalid arguments");
  EXPECT_EQ(out, "");
  EXPECT_EQ(expon, nullptr);
  EXPECT_EQ(basis, nullptr);
}

// Each case departs in one respect from a valid object: four words, a prime p and two lists. 65535
// = 3 * 5 * 17 * 257 and 49 = 7 * 7 are composite. 2147483659 is 2^31 + 11, beyond a signed 32-bit
// value, and 2^32 + 7 would look like the prime 7 if only its low 32 bits were tested.
INSTANTIATE_TEST_SUITE_P(
    Entry, BadArguments,
    testing::Values(args_case{"length3", 3, true, 65521, KIND_LIST, KIND_LIST},
                    args_case{"length5", 5, true, 65521, KIND_LIST, KIND_LIST},
                    args_case{"p_not_immediate", 4, false, 0, KIND_LIST, KIND_LIST},
                    args_case{"vars_not_list", 4, true, 65521, KIND_SEQ, KIND_LIST},
                    args_case{"polys_not_list", 4, true, 65521, KIND_LIST, KIND_SUM},
                    args_case{"p_zero", 4, true, 0, KIND_LIST, KIND_LIST},
                    args_case{"p_one", 4, true, 1, KIND_LIST, KIND_LIST},
                    args_case{"p_negative", 4, true, -7, KIND_LIST, KIND_LIST},
                    args_case{"p_composite", 4, true, 65535, KIND_LIST, KIND_LIST},
                    args_case{"p_square_of_prime", 4, true, 49, KIND_LIST, KIND_LIST},
                    args_case{"p_too_large", 4, true, 2147483659LL, KIND_LIST, KIND_LIST},
                    args_case{"p_low_bits_prime", 4, true, (1LL << 32) + 7, KIND_LIST, KIND_LIST}),
    [](const testing::TestParamInfo<args_case> &info) { return std::string(info.param.name); });

// Every line of a run without polynomials, in order.
TEST(Entry, EmptySystemPrintsTheUpdateReductionAndSummaryLines) {
  support::outcome out = support::run({}, 3, 65521, 2, support::form::sum);
  ASSERT_EQ(out.status, 0);
  ASSERT_NE(out.result, 0u);
  EXPECT_TRUE(out.basis.empty());
  // Times vary from run to run, so they are matched by shape, while counts and labels are matched
  // exactly. The order of the patterns is the order of the output.
  const char *patterns[] = {
      R"(using 2 threads)",
      R"(update:   0 new, 0 polys, 0 pairs)",
      R"(update:   \d+\.\d{3} sec   \d+\.\d{3} cpu)",
      R"(-------)",
      R"(symbol:   \d+\.\d{3} sec   \d+\.\d{3} cpu)",
      R"(polmat:   \d+\.\d{3} sec   \d+\.\d{3} cpu)",
      R"(matrix:   0 x 0,   0\.0 per row,   0\.0 MB)",
      R"(matrix:   0 x 0,   0\.0 per row,   0\.0 MB, 0 zero)",
      R"(matrix:   \d+\.\d{3} sec   \d+\.\d{3} cpu   [ \d]{2}\d%)",
      R"(polmat:   \d+\.\d{3} sec   \d+\.\d{3} cpu)",
      R"(reduce:   \d+\.\d{3} sec   \d+\.\d{3} cpu)",
      R"(-------)",
      R"(gbasis:   0 reduced, 0 eliminated, 0 rows, 0 zero:   0%)",
      R"(gbasis:   [ \d]{2}\d\.\d{3} sec   [ \d]{2}\d\.\d{3} cpu)",
      R"(select:     0\.000 sec     0\.000 cpu)",
      R"(symbol:   [ \d]{2}\d\.\d{3} sec   [ \d]{2}\d\.\d{3} cpu)",
      R"(polmat:   [ \d]{2}\d\.\d{3} sec   [ \d]{2}\d\.\d{3} cpu)",
      R"(matrix:   [ \d]{2}\d\.\d{3} sec   [ \d]{2}\d\.\d{3} cpu)",
      R"(update:   [ \d]{2}\d\.\d{3} sec   [ \d]{2}\d\.\d{3} cpu)",
      R"(reduce:   [ \d]{2}\d\.\d{3} sec   [ \d]{2}\d\.\d{3} cpu)",
  };
  std::vector<std::string> lines = support::lines(out.output);
  // The loop below indexes patterns by line number, so a differing count has to end the test here.
  ASSERT_EQ(lines.size(), std::size(patterns)) << out.output;
  for (size_t i = 0; i < lines.size(); i++)
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i]))) << "line " << i + 1 << ": " << lines[i];
  EXPECT_EQ(expon, nullptr);
  EXPECT_EQ(eload, 0);
  EXPECT_EQ(bload, 0);
}

TEST(Entry, SinglePolynomialComesBackMonic) {
  // The inverse 5 of the leading coefficient turns 5*z into 25*z = 4*z, and the constant has
  // already vanished modulo 7.
  ref::polynomial f = support::poly("3*x^2*y + 5*z - 7", 3, 7);
  support::outcome out = support::run({f}, 3, 7, 1, support::form::sum);
  ASSERT_EQ(out.basis.size(), 1u);
  EXPECT_EQ(out.basis[0], support::poly("x^2*y + 4*z", 3, 7));  // 3^-1 = 5 mod 7, -7 = 0
}

TEST(Entry, DegreesBeyondThirtyTwoBitsAreRefused) {
  // The pair's lcm x^a*y^a has degree 4e9: no 32-bit degree can hold it.
  std::vector<ref::polynomial> system = {support::poly("x^2000000000*y + 1", 2, 7),
                                         support::poly("x*y^2000000000 + 1", 2, 7)};
  // Each polynomial has degree 2000000001, which fits in 32 signed bits, so it is the pair and not
  // a single input term that goes beyond the limit.
  support::outcome out = support::run(system, 2, 7, 2, support::form::sum);
  EXPECT_EQ(out.status, -1);
  EXPECT_EQ(out.error, "invalid arguments");
  EXPECT_EQ(expon, nullptr);
  EXPECT_EQ(basis, nullptr);
  // Just below the limit the computation goes on.
  support::outcome fine = support::run({support::poly("x^2000000000*y + 1", 2, 7), support::poly("y^2 + 1", 2, 7)},
                                       2, 7, 2, support::form::sum);
  // Here the lcm is x^2000000000*y^2 of degree 2000000002, still under 2^31 - 1 = 2147483647.
  EXPECT_EQ(fine.status, 0);
  EXPECT_FALSE(fine.basis.empty());
}

TEST(Entry, JumpingHostGetsTheErrorAndNothingIsKept) {
  char message[64];
  // Selector 0 passes an argument object of length 3, which is refused before anything is
  // allocated for the run.
  ASSERT_EQ(jump_host_run(0, message, sizeof message), 1);
  EXPECT_STREQ(message, "invalid arguments");
  support::capture_start();
  int raised = jump_host_run(1, message, sizeof message);
  // Capture ends before the assertion, since a failing ASSERT returns from the test and would
  // leave the output redirected.
  support::capture_stop();
  ASSERT_EQ(raised, 1);
  EXPECT_STREQ(message, "invalid arguments");
  // The store and the basis were released before the jump; the imported
  // row and the input list too (the leak checker of sanitizer builds sees them).
  EXPECT_EQ(expon, nullptr);
  EXPECT_EQ(table, nullptr);
  EXPECT_EQ(basis, nullptr);
  EXPECT_EQ(pairs, nullptr);
}

// Both calls solve the same system, so a seed that was reset at the start of each call would end
// at the same value twice. The last check pins the largest immediate, 2^62 - 1.
TEST(Entry, RseedCarriesFromOneCallToTheNext) {
  uint64_t before = rseed;
  support::run({support::poly("x + y", 3, 7)}, 3, 7, 1, support::form::sum);
  uint64_t after_first = rseed;
  EXPECT_NE(before, after_first);
  support::run({support::poly("x + y", 3, 7)}, 3, 7, 1, support::form::sum);
  EXPECT_NE(after_first, rseed);
  EXPECT_EQ(MAX_IMMEDIATE, 0x3fffffffffffffffULL);
}

// Several host threads call the entry at once: the calls run one after
// another and every result is right.
TEST(EntryConcurrent, SeveralThreadsCallAtOnce) {
  const int64_t p = 32003;
  std::vector<ref::polynomial> system = {
      support::poly("x0 + 2*x1 + 2*x2 + 2*x3 - 1", 4, p), support::poly("x0^2 + 2*x1^2 + 2*x2^2 + 2*x3^2 - x0", 4, p),
      support::poly("2*x0*x1 + 2*x1*x2 + 2*x2*x3 - x1", 4, p), support::poly("x1^2 + 2*x0*x2 + 2*x1*x3 - x2", 4, p)};
  std::vector<uint64_t> vars;
  for (int v = 0; v < 4; v++) vars.push_back(standalone_symbol("x" + std::to_string(v)));
  std::vector<uint64_t> polys;
  for (const auto &f : system) polys.push_back(support::host_poly(f, vars, support::form::sum));
  // All threads share this one argument object, so the test also relies on a call leaving its
  // input unchanged.
  uint64_t args = standalone_args(p, standalone_seq(vars.data(), 4), standalone_seq(polys.data(), 4));
  standalone_set_numcpus(2);
  constexpr int CALLS = 6;
  // Each thread writes only its own element of results and status, so these arrays need no lock.
  uint64_t results[CALLS] = {};
  int status[CALLS] = {};
  support::capture_start();
  std::vector<std::thread> threads;
  for (int k = 0; k < CALLS; k++)
    threads.emplace_back([&, k] { status[k] = standalone_run(args, &results[k], nullptr); });
  // Every call must have finished before the arrays are read and the host objects are released.
  for (auto &t : threads) t.join();
  support::capture_stop();
  std::vector<ref::polynomial> expected = ref::groebner(system, p);
  for (int k = 0; k < CALLS; k++) {
    ASSERT_EQ(status[k], 0);
    ASSERT_NE(results[k], 0u);
    std::vector<ref::polynomial> basis;
    // Word 1 of the result is the sequence of polynomials. Its elements start at index 1, after
    // the header.
    uint64_t seq = standalone_words(results[k])[1];
    for (int64_t i = 1; i < standalone_length(seq); i++) basis.push_back(support::read_poly(standalone_words(seq)[i], vars));
    EXPECT_EQ(support::sorted(basis), expected) << "call " << k;
  }
  // The results are host objects too, so they are released only after the last one has been read.
  standalone_release();
}

TEST(Exports, OnlyTheCInterfaceIsVisible) {
  std::string command = std::string("nm -D --defined-only ") + GBASIS_SHARED_LIBRARY;
  FILE *pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> names;
  char line[512];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    // The field widths in the scan are one less than these sizes, which leaves room for the
    // terminating zero.
    char address[64], type[8], name[400];
    // AddressSanitizer builds add __odr_asan markers of their own.
    if (sscanf(line, "%63s %7s %399s", address, type, name) == 3 && strncmp(name, "__odr_asan", 10) != 0)
      names.insert(name);
  }
  // A non-zero status means that nm itself failed, for instance because it could not open the
  // library.
  ASSERT_EQ(pclose(pipe), 0);
  std::set<std::string> expected = {"gbasis_test", "gbasis_export", "gbasis_reduce", "polmat_matrix", "polmat_poly",
                                    "polmat_cmp",  "velt_init",     "rseed",         "MAX_IMMEDIATE"};
  // Comparing whole sets catches a symbol that leaks out as well as one that has gone missing.
  EXPECT_EQ(names, expected);
}

}  // namespace
