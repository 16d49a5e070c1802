// Helpers shared by the tests: building host polynomials, running a whole
// computation through the standalone host, reading its result back, and
// setting up the run state for tests of single phases.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "reference/buchberger.h"
#include "standalone/standalone.h"

namespace support {

enum class form { sum, packed };

// Host polynomial of f over the given variables (symbol objects).
uint64_t host_poly(const ref::polynomial &f, const std::vector<uint64_t> &vars, form how);
// Reads a host polynomial (KIND_SUM or KIND_PACKED) back.
ref::polynomial read_poly(uint64_t poly, const std::vector<uint64_t> &vars);

struct outcome {
  int status = 0;                 // 0, or -1 when the library raised an error
  std::string error;              // its message
  uint64_t result = 0;            // the result word, 0 after an interrupt
  std::vector<ref::polynomial> basis;  // read from the result, sorted by leading monomial
  std::string output;             // what the call printed
};

// Runs gbasis_test on the system with n variables x0, x1, ... and the given
// thread count; objects are released afterwards.
outcome run(const std::vector<ref::polynomial> &system, int32_t nvars, int64_t p, int threads, form how);
// Sorts polynomials by ascending leading monomial.
std::vector<ref::polynomial> sorted(std::vector<ref::polynomial> basis);
// A readable form of a basis, for failure messages.
std::string show(const std::vector<ref::polynomial> &basis);
// Parses "x^2*y + 3*z - 1"-style text over variables x, y, z (or x0.. for
// more than three) into a polynomial modulo p.
ref::polynomial poly(const std::string &text, int32_t nvars, int64_t p);
// Lines of a text.
std::vector<std::string> lines(const std::string &text);

// Captures everything printed on standard output between start and stop.
void capture_start();
std::string capture_stop();

// The run state of a computation with n variables set up around a test, for
// the tests of single phases; released at the end.
struct run_state {
  explicit run_state(int32_t n);
  ~run_state();
};

// Monomial index of exponents e in the store.
int32_t monomial(const std::vector<int32_t> &e);
// A row in monomial form from "x^2 + 2*y"-style text (coefficients mod p),
// sorted in decreasing order.
int32_t *row(const std::string &text, int64_t p);
// The row as text, for comparisons.
std::string row_text(const int32_t *row);
// True when every mark word of the monomial store is 0.
bool marks_zero();
// A row list holding the given rows.
uint64_t *list_of(const std::vector<int32_t *> &rows);

// An environment scale for randomised checks: GBASIS_TEST_SCALE (default 1).
int scale();

}  // namespace support
