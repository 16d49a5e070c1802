// The computation over the rationals against an exact Buchberger reference,
// unlucky primes on purpose, replays against full runs, interrupts, the
// memory ceiling and failed allocations.
#include <flint/flint.h>
#include <flint/ulong_extras.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <tuple>

#include "host/host.h"
#include "host/memory.h"
#include "linalg/matrix.h"
#include "linalg/row.h"
#include "modular/image.h"
#include "modular/modular.h"
#include "modular/parts.h"
#include "modular/replay.h"
#include "modular/trace.h"
#include "reference/buchberger.h"
#include "standalone/standalone.h"
#include "support.h"
#include "text.h"

namespace {

// A system in the tool's text format, parsed; fails the test on bad text.
text_system parse(const std::string &text) {
  text_system sys;
  text_error error;
  EXPECT_TRUE(text_parse(text, &sys, &error)) << error.line << ":" << error.column << ": " << error.message;
  return sys;
}

// A standard family over the rationals, from the project's generator.
text_system family(const std::string &name, int n) {
  std::string command = std::string(GBASIS_TOOLS) + "/gbasis-gen " + name + " " + std::to_string(n) + " -p 0";
  FILE *f = popen(command.c_str(), "r");
  std::string text;
  char buf[4096];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, got);
  EXPECT_EQ(pclose(f), 0) << command;
  return parse(text);
}

// The system's polynomials over the rationals in the run's order.
std::vector<modular_poly> normalized(const text_system &sys) {
  std::vector<modular_poly> in;
  for (const modular_poly &f : text_rational_polys(sys))
    in.push_back(modular_normalize(f, static_cast<int32_t>(sys.variables.size())));
  return in;
}

std::vector<ref::qpolynomial> reference(const text_system &sys) {
  std::vector<ref::qpolynomial> in;
  for (const auto &poly : sys.polynomials) {
    ref::qpolynomial f;
    for (const text_term &t : poly) {
      std::vector<int32_t> e = t.exponents(sys.variables.size());
      mpq_class &c = f[e];
      c += t.rational;
      if (c == 0) f.erase(e);
    }
    if (!f.empty()) in.push_back(std::move(f));
  }
  return ref::groebner(std::move(in));
}

std::vector<ref::qpolynomial> as_reference(const std::vector<modular_poly> &basis, size_t nvars) {
  std::vector<ref::qpolynomial> out;
  for (const modular_poly &f : basis) {
    ref::qpolynomial g;
    for (size_t t = 0; t < f.terms(); t++)
      g[std::vector<int32_t>(f.exponents.begin() + static_cast<int64_t>(t * nvars),
                             f.exponents.begin() + static_cast<int64_t>((t + 1) * nvars))] = f.coefficients[t];
    out.push_back(std::move(g));
  }
  return out;
}

struct computed {
  modular_status status;
  std::vector<modular_poly> basis;
  modular_summary summary;
  std::string report;
};

computed compute(const text_system &sys, int threads, modular_options options = {}) {
  computed c;
  options.summary = &c.summary;
  standalone_set_numcpus(threads);
  support::capture_start();
  c.status = modular_groebner(standalone_kernel(), static_cast<int32_t>(sys.variables.size()),
                              text_rational_polys(sys), options, &c.basis);
  c.report = support::capture_stop();
  return c;
}

// A computation whose first prime is p (the test seam), which ends with the
// reference's basis.
computed compute_from_prime(const text_system &sys, int threads, uint32_t p) {
  modular_options options;
  options.primes = {p};
  computed c = compute(sys, threads, options);
  EXPECT_EQ(c.status, MODULAR_DONE) << c.report;
  EXPECT_EQ(as_reference(c.basis, sys.variables.size()), reference(sys));
  return c;
}

void expect_reference(const text_system &sys, int threads, const modular_options &options = {}) {
  computed c = compute(sys, threads, options);
  ASSERT_EQ(c.status, MODULAR_DONE) << c.report;
  EXPECT_EQ(as_reference(c.basis, sys.variables.size()), reference(sys)) << c.report;
}

const char *const CASES[][2] = {
    {"denominators", "x, y, z\n0\n3/4*x^2*y - 1/2*z + 7, 2/3*x*y^2 - 5/7*y*z + 1/11, x*z - 13/17*y^2\n"},
    {"long coefficients",
     "x, y\n0\n"
     "1234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567891*x^2 "
     "- 987654321098765432109876543210987654321098765432109876543210987654321098765432109876543210987654321/3*y,\n"
     "x*y - 100000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000007\n"},
    {"zero-dimensional", "x, y, z\n0\nx^2 + y^2 + z^2 - 1, x*y - 1/2*z, y - 3*z^2 + x\n"},
    {"positive-dimensional", "x, y, z, w\n0\nx*y - z*w, x^2*z - 2/5*y*w^2, y^3 - x*z*w\n"},
    {"unit ideal", "x, y\n0\nx*y - 1, x^2 - 1/3, y - 2\n"},
    {"one polynomial", "x, y\n0\n-6/35*x^3*y + 4*y^2 - 2/7\n"},
    {"a constant", "x\n0\n-5/3\n"},
    {"empty system", "x, y\n0\n"},
    {"zero polynomials only", "x, y\n0\nx - x, 0\n"},
    {"no variables", "\n0\n7/2\n"},
};

TEST(Modular, AgreesWithTheExactReference) {
  for (const auto &c : CASES) {
    SCOPED_TRACE(c[0]);
    expect_reference(parse(c[1]), 4);
  }
}

TEST(Modular, StandardFamiliesAgreeWithTheExactReference) {
  expect_reference(family("katsura", 3), 4);
  expect_reference(family("cyclic", 4), 4);
  expect_reference(family("eco", 5), 4);
}

// A first prime that divides a leading coefficient is not traced.
TEST(Modular, PrimeDividingALeadingCoefficientIsDiscarded) {
  text_system sys = parse("x, y, z\n0\n2147483647*x^2 + y - z, x*y - z^2 + 1, y^3 - 2*x*z\n");
  computed c = compute_from_prime(sys, 2, 2147483647);
  EXPECT_GE(c.summary.discarded, 1);
}

// Modulo the first prime y^2 cancels in f1 - f2 and the leading monomials
// change: no replay agrees with its trace, which is dropped for another.
TEST(Modular, FirstPrimeThatChangesTheLeadingMonomialsIsDiscarded) {
  text_system sys = parse("x, y, z\n0\nx^2 + y^2 + x*z, x^2 + 2147483630*y^2 + z^2 + y\n");
  computed c = compute_from_prime(sys, 4, 2147483629);
  EXPECT_GE(c.summary.traces, 2) << c.report;
  EXPECT_GE(c.summary.discarded, 1);
}

// Modulo the first prime z*f1 - y*f2 = p*y*z vanishes, so its trace has no
// y*z and every replay agrees with it; only the check, whose replay reduces
// the rows that vanished, sees that y*z is in the ideal.
TEST(Modular, RowVanishingOnlyModuloTheFirstPrimeIsCaughtByTheCheck) {
  text_system sys = parse("x, y, z\n0\nx*y - y, x*z - 2147483630*z\n");
  computed c = compute_from_prime(sys, 2, 2147483629);
  EXPECT_NE(c.report.find("the basis differs"), std::string::npos) << c.report;
  EXPECT_GE(c.summary.traces, 2) << c.report;
}

// Replaying a trace modulo its own prime repeats every matrix: each row
// becomes the pivot it became in the run, and the reduced basis is the run's.
TEST(Modular, ReplayRepeatsTheRunModuloTheSamePrime) {
  const char *const systems[][2] = {{"katsura", "6"}, {"cyclic", "6"}, {"eco", "8"}};
  standalone_set_numcpus(4);
  for (const auto &s : systems) {
    SCOPED_TRACE(std::string(s[0]) + "-" + s[1]);
    text_system sys = family(s[0], std::stoi(s[1]));
    std::vector<modular_poly> in = normalized(sys);
    const uint32_t p = 1073741827;
    trace t;
    t.nvars = static_cast<int32_t>(sys.variables.size());
    trace_recorder rec(&t);
    image run;
    host_kernel = standalone_kernel();
    support::capture_start();
    iterate_status status = image_run(in, t.nvars, p, &rec, &run);
    support::capture_stop();
    ASSERT_EQ(status, ITERATE_DONE);
    mem_vector<mem_vector<uint32_t>> inputs(in.size());
    for (size_t i = 0; i < in.size(); i++) ASSERT_TRUE(image_input_mod(in[i], p, &inputs[i]));
    std::atomic<bool> stop{false};
    mem_vector<uint32_t> residues;
    ASSERT_EQ(replay_run(t, inputs, p, stop, &residues), REPLAY_DONE);
    EXPECT_EQ(residues, image_tails(run));
    // And modulo another prime it gives that prime's own basis, also when
    // it certifies it: the rows that vanished vanish again.
    const uint32_t q = 2147483563;
    for (size_t i = 0; i < in.size(); i++) ASSERT_TRUE(image_input_mod(in[i], q, &inputs[i]));
    ASSERT_EQ(replay_run(t, inputs, q, stop, &residues, true), REPLAY_DONE);
    image other;
    support::capture_start();
    ASSERT_EQ(image_run(in, t.nvars, q, nullptr, &other), ITERATE_DONE);
    support::capture_stop();
    EXPECT_EQ(residues, image_tails(other));
  }
}

// A replay spread over the workers (its rows, outputs and zero rows taken
// by several at once, so that rows meet the pivots in another order and the
// combinations are summed stretch by stretch) gives the residues
// of a replay on one worker and of a full run modulo the same prime, also
// when it certifies.  The systems have matrices of enough installed,
// reduced and zero rows and outputs for the workers to share.  The run is
// recorded on 4 workers, which encode the rows in pieces: the marks they
// set are those that a reader finds in the bytes.  The same holds once the
// trace tells which installed rows a replay meets (one that certifies
// still makes them all) and which matrices reduced in order may have their
// tails reduced after their rows.
TEST(Modular, ReplaySpreadOverTheWorkersGivesTheResiduesOfOneParallel) {
  const char *const systems[][2] = {{"katsura", "8"}, {"eco", "8"}};
  bool installed = false, reduced = false, outputs = false, zeros = false, left_out = false, tails = false;
  for (const auto &s : systems) {
    SCOPED_TRACE(std::string(s[0]) + "-" + s[1]);
    text_system sys = family(s[0], std::stoi(s[1]));
    std::vector<modular_poly> in = normalized(sys);
    trace t;
    t.nvars = static_cast<int32_t>(sys.variables.size());
    trace_recorder rec(&t);
    image run;
    standalone_set_numcpus(4);
    host_kernel = standalone_kernel();
    velt_init(host_kernel);
    support::capture_start();
    ASSERT_EQ(image_run(in, t.nvars, 1073741827, &rec, &run), ITERATE_DONE);
    support::capture_stop();
    std::vector<mem_vector<size_t>> marks, zero_marks;
    for (const trace_matrix &m : t.matrices) {
      marks.push_back(m.marks);
      zero_marks.push_back(m.zero_marks);
    }
    std::vector<int32_t> terms;
    for (int32_t i : t.inputs) terms.push_back(static_cast<int32_t>(in[static_cast<size_t>(i)].terms()));
    trace_mark(&t, terms);
    for (size_t k = 0; k < t.matrices.size(); k++) {
      EXPECT_EQ(t.matrices[k].marks, marks[k]) << "matrix " << k;
      EXPECT_EQ(t.matrices[k].zero_marks, zero_marks[k]) << "matrix " << k;
    }
    for (const trace_matrix &m : t.matrices) {
      installed |= m.ninstalled >= 2 * TRACE_MARK_ROWS;
      reduced |= !m.in_order && m.nrows - m.ninstalled >= 2 * MATRIX_BLOCK_MAX;
      outputs |= m.noutputs >= 16;
      zeros |= m.dropped >= 2 * TRACE_MARK_ROWS;
    }
    for (int pass = 0; pass < 2; pass++) {
      if (pass == 1) {
        trace_needs(&t, terms);
        for (const trace_matrix &m : t.matrices) {
          left_out |= m.needs && m.needed.size() + 2 * TRACE_MARK_ROWS < static_cast<size_t>(m.ninstalled);
          tails |= m.tails && m.noutputs >= 16;
        }
      }
      for (uint32_t q : {2147483563u, 65521u}) {
        SCOPED_TRACE(std::to_string(q) + (pass == 1 ? ", installed rows met" : ""));
        mem_vector<mem_vector<uint32_t>> inputs(in.size());
        for (size_t i = 0; i < in.size(); i++) ASSERT_TRUE(image_input_mod(in[i], q, &inputs[i]));
        image full;
        support::capture_start();
        ASSERT_EQ(image_run(in, t.nvars, q, nullptr, &full), ITERATE_DONE);
        support::capture_stop();
        std::atomic<bool> stop{false};
        for (int certify : {0, 2}) {
          mem_vector<uint32_t> one, many;
          standalone_set_numcpus(1);
          velt_init(host_kernel);
          ASSERT_EQ(replay_run(t, inputs, q, stop, &one, certify, 7, true), REPLAY_DONE);
          standalone_set_numcpus(4);
          velt_init(host_kernel);
          ASSERT_EQ(replay_run(t, inputs, q, stop, &many, certify, 7, true), REPLAY_DONE);
          EXPECT_EQ(one, image_tails(full));
          EXPECT_EQ(many, one);
        }
      }
    }
  }
  EXPECT_TRUE(installed && reduced && outputs && zeros && left_out && tails);
}

TEST(Modular, OneWorkerAndManyGiveTheSameBasis) {
  text_system sys = family("katsura", 5);
  computed one = compute(sys, 1);
  computed many = compute(sys, 8);
  ASSERT_EQ(one.status, MODULAR_DONE);
  ASSERT_EQ(many.status, MODULAR_DONE);
  EXPECT_EQ(as_reference(one.basis, sys.variables.size()), as_reference(many.basis, sys.variables.size()));
}

// Coefficients of very different sizes, each settled at its own size, and
// some that reconstruct wrongly from the first images: whether the images
// come in one at a time or in rounds, on one worker or several, the
// reconstruction is the exact rationals once it says so, and not before
// every one of them is determined.
TEST(Modular, ImagesReconstructCoefficientsOfEverySizeOnOneWorkerAndMany) {
  mpz_class big = 1, den = 1;
  big <<= 300;
  big += 12345;
  for (int k = 0; k < 120; k++) den *= 3;
  std::vector<mpq_class> values = {0, 1, -1, mpq_class(10, 11), mpq_class(-3, 7), mpq_class(big, den),
                                   mpq_class(-den, big + 2)};
  // Large ones that agree with 1/3 and with 5 modulo the first eight
  // primes: tried with fewer, they reconstruct as those, and the next
  // image reopens them.
  mpz_class first8 = 1;
  for (uint64_t p = uint64_t{1} << 30, k = 0; k < 8; k++) first8 *= static_cast<unsigned long>(p = n_nextprime(p, 1));
  values.emplace_back(1 + 3 * first8 * (mpz_class(1) << 100), 3);
  values.emplace_back(5 + first8 * (mpz_class(1) << 100));
  // Small ones, most of them, and enough for several chunks on the workers.
  for (int k = 0; k < 1500; k++) values.emplace_back(k * k - 7, 2 * k + 1);
  for (mpq_class &v : values) v.canonicalize();
  for (int workers : {1, 4}) {
    for (size_t round : {1, 3}) {
      standalone_set_numcpus(workers);
      host_kernel = standalone_kernel();
      support::capture_start();
      velt_init(host_kernel);
      support::capture_stop();
      run_begin();
      modular_images crt(values.size());
      mem_vector<mpq_class> out;
      uint64_t p = uint64_t{1} << 30;
      bool done = false;
      int primes = 0;
      while (!done && primes < 40) {
        for (size_t k = 0; k < round; k++, primes++) {
          p = n_nextprime(p, 1);
          mem_vector<uint32_t> r;
          for (const mpq_class &v : values) {
            mpz_class n = v.get_num() % mpz_class(static_cast<unsigned long>(p));
            if (n < 0) n += static_cast<unsigned long>(p);
            uint64_t d = mpz_mod_ui(v.get_den(), static_cast<uint32_t>(p));
            r.push_back(static_cast<uint32_t>(n.get_ui() * replay_inverse(d, static_cast<uint32_t>(p)) % p));
          }
          crt.add(static_cast<uint32_t>(p), std::move(r));
        }
        done = crt.probe() && crt.reconstruct(&out);
      }
      ASSERT_TRUE(done) << workers << " workers, rounds of " << round;
      // The largest needs some 2 * 300 bits: it cannot be settled earlier.
      EXPECT_GE(crt.bits(), 600u);
      ASSERT_EQ(out.size(), values.size());
      for (size_t i = 0; i < values.size(); i++) EXPECT_EQ(out[i], values[i]) << i;
    }
  }
}

// The phase of the rational path a stopped run was in, from its report.
std::string phase_of(const std::string &report) {
  std::string phase = "first run";
  for (size_t at = report.find("modular:"); at != std::string::npos; at = report.find("modular:", at + 1)) {
    std::string line = report.substr(at, report.find('\n', at) - at);
    if (line.find("trace:") != std::string::npos || line.find("primes used") != std::string::npos)
      phase = "replays";
    else if (line.find("replays of") != std::string::npos)
      phase = "comparison, remaindering, reconstruction";
    else if (line.find("reconstruction stable") != std::string::npos)
      phase = "check";
  }
  return phase;
}

// A stop at polls spread over a whole run, the host polled at every chance:
// in every phase, from the first run through the replays, the Chinese
// remaindering and the reconstruction to the check, each ends with no basis
// and "computation aborted", and the next computation is right.
TEST(Modular, InterruptStopsCleanlyInEveryPhase) {
  text_system sys = family("katsura", 5);
  std::set<std::string> phases;
  run_poll_seconds = 0;
  int64_t after = 1;
  for (; after < 1000000; after += after / 24 + 1) {
    standalone_interrupt_after(after);
    computed c = compute(sys, 1);
    standalone_interrupt_after(0);
    standalone_clear_interrupt();
    if (c.status == MODULAR_DONE) break;
    ASSERT_EQ(c.status, MODULAR_STOPPED) << after;
    EXPECT_TRUE(c.basis.empty());
    EXPECT_NE(c.report.find("computation aborted"), std::string::npos) << after;
    phases.insert(phase_of(c.report));
  }
  run_poll_seconds = 0.05;
  EXPECT_LT(after, 1000000);
  EXPECT_EQ(phases, (std::set<std::string>{"first run", "replays", "comparison, remaindering, reconstruction", "check"}));
  expect_reference(family("katsura", 3), 4);
}

// GMP's and FLINT's blocks count against the ceiling while a mem_numbers
// lives: past it the run is exhausted and the next safe point throws; when
// it goes, the functions set before are set again.
TEST(Modular, NumbersCountAgainstTheCeiling) {
  void *(*gmp_before)(size_t);
  mp_get_memory_functions(&gmp_before, nullptr, nullptr);
  mem_begin_run(1 << 20);
  {
    mem_numbers counted;
    mpz_class z = 1;
    z <<= 1000;
    EXPECT_FALSE(mem_exhausted());
    z <<= 16 << 20;  // 2 MB
    EXPECT_TRUE(mem_exhausted());
    EXPECT_THROW(mem_check(), std::bad_alloc);
  }
  mem_begin_run(1 << 20);
  {
    mem_numbers counted;
    void *block = flint_malloc(2 << 20);
    EXPECT_TRUE(mem_exhausted());
    flint_free(block);
  }
  mem_begin_run(0);
  void *(*gmp_after)(size_t);
  mp_get_memory_functions(&gmp_after, nullptr, nullptr);
  EXPECT_EQ(gmp_after, gmp_before);
}

// The host's ceiling holds over the rationals: the record, the images and
// the numbers count, so a ceiling that the run modulo one prime fits in
// ends the run over Q as out of memory; the next run, with room, is right.
TEST(Modular, TheHostsCeilingHoldsOverTheRationals) {
  // katsura-8 on 2 workers needs under 3 MB modulo one prime and over 6 MB
  // over Q; the ceiling lies well between.
  text_system sys = family("katsura", 8);
  const int64_t ceiling = 4 << 20;
  std::vector<modular_poly> in;
  for (const modular_poly &f : text_rational_polys(sys))
    in.push_back(modular_normalize(f, static_cast<int32_t>(sys.variables.size())));
  standalone_set_numcpus(2);
  host_kernel = standalone_kernel();
  velt_init(host_kernel);
  run_begin();
  mem_begin_run(ceiling);
  image modulo_p;
  support::capture_start();
  iterate_status fits = image_run(in, static_cast<int32_t>(sys.variables.size()), 1073741827, nullptr, &modulo_p);
  support::capture_stop();
  mem_begin_run(0);
  ASSERT_EQ(fits, ITERATE_DONE);
  standalone_set_maxmemory(ceiling);
  computed c = compute(sys, 2);
  EXPECT_EQ(c.status, MODULAR_OUT_OF_MEMORY);
  EXPECT_TRUE(c.basis.empty());
  standalone_set_maxmemory(64 << 20);
  EXPECT_EQ(compute(sys, 2).status, MODULAR_DONE);
  expect_reference(family("katsura", 4), 2);
  standalone_set_maxmemory(0);
}

// Every allocation of a whole run over Q in turn (the engine's, the
// containers', GMP's and FLINT's) made to fail: each run ends as out of
// memory with no basis (LeakSanitizer checks that nothing is left in the
// sanitizer build), or, where the failure cost nothing but a container's
// shrinking, with the right basis; and the next one is right.
TEST(Modular, EveryAllocationOfARationalRunMayFail) {
  text_system sys = parse(CASES[0][1]);
  std::vector<ref::qpolynomial> expected = reference(sys);
  mem_count_reset();
  ASSERT_EQ(compute(sys, 1).status, MODULAR_DONE);
  int64_t allocations = mem_count();
  ASSERT_GT(allocations, 100);
  int64_t stride = std::max<int64_t>(1, allocations / (support::scale() > 1 ? 4000 : 400));
  int64_t failed = 0;
  for (int64_t k = 1; k <= allocations; k += stride) {
    mem_fail_after(k);
    computed c = compute(sys, 1);
    mem_fail_after(0);
    if (c.status == MODULAR_DONE) {
      EXPECT_EQ(as_reference(c.basis, sys.variables.size()), expected) << "allocation " << k;
      continue;
    }
    failed++;
    ASSERT_EQ(c.status, MODULAR_OUT_OF_MEMORY) << "allocation " << k << "\n" << c.report;
    EXPECT_TRUE(c.basis.empty());
  }
  EXPECT_GT(failed * 10, allocations / stride * 9);
  expect_reference(sys, 1);
}

}  // namespace

// The recorder reads a row's columns whatever its form (row.h): a row with
// its own coefficients, one that shares its element's, one packed.  The
// same rows in each form give the same trace bytes and pivot columns.
TEST(Modular, RecorderReadsRowsOfEveryFormAlike) {
  const int32_t ncols = 70000;
  // Columns of two rows with runs, a gap past the escape and one that no
  // packed gap holds.
  const std::vector<int32_t> columns[2] = {{69990, 69989, 69988, 69970, 9000, 8999, 0}, {69000, 68999, 500, 20, 19, 18, 17}};
  enum form { own, shared, packed };
  auto record = [&](form f) {
    trace t;
    trace_recorder rec(&t);
    std::vector<int32_t *> elements;
    uint64_t *lists[2];
    for (int r = 0; r < 2; r++) {
      auto n = static_cast<int32_t>(columns[r].size());
      int32_t *e = row_new(n);
      for (int32_t k = 0; k < n; k++) {
        e[1 + 2 * k] = columns[r][k];
        e[2 + 2 * k] = k + 1;
      }
      elements.push_back(e);
      int32_t *row = row_copy(e);
      if (f != own) {
        mem_free(row);
        row = row_new_shared(e);
        std::copy(columns[r].begin(), columns[r].end(), row + ROW_MONOMIALS);
        row[ROW_LEAD] = row[ROW_MONOMIALS];
        if (f == packed) {
          int32_t *p = row_pack(row);
          EXPECT_EQ(p != nullptr, r == 0);
          if (p != nullptr) {
            mem_free(row);
            row = p;
          }
        }
      }
      lists[r] = list_new(1);
      list_set(lists[r], 1, row);
      lists[r][0] = 2;
      rec.row_made(row, r);
    }
    rec.matrix_begin(ncols, false);
    rec.rows_installed(lists[0]);
    rec.rows_reducing(lists[1]);
    const int32_t installed[1] = {columns[1][0]};
    rec.rows_reduced(installed);
    for (uint64_t *l : lists) list_free(l);
    for (int32_t *e : elements) mem_free(e);
    const trace_matrix &m = t.matrices.back();
    return std::make_tuple(std::vector<uint8_t>(m.rows.begin(), m.rows.end()),
                           std::vector<int32_t>(m.pivot_set.begin(), m.pivot_set.end()), m.nrows, m.ninstalled);
  };
  const auto expected = record(own);
  EXPECT_EQ(std::get<2>(expected), 2);
  EXPECT_EQ(std::get<3>(expected), 1);
  EXPECT_EQ(std::get<1>(expected), (std::vector<int32_t>{columns[1][0], columns[0][0]}));
  for (form f : {shared, packed}) {
    SCOPED_TRACE(f == shared ? "shared" : "packed");
    EXPECT_EQ(record(f), expected);
  }
}
