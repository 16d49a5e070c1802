// libFuzzer target: the whole path of the tool on small inputs: parse,
// compute, write, parse the output again with its header and compute again;
// the second basis must be the first (a reduced basis is its own basis).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "modular/modular.h"
#include "standalone/standalone.h"
#include "stats/stats.h"
#include "text.h"

namespace {

// Small enough to compute in a moment.
bool small(const text_system &sys) {
  if (sys.variables.size() > 4 || sys.polynomials.size() > 5) return false;
  for (const auto &poly : sys.polynomials) {
    if (poly.size() > 6) return false;
    for (const text_term &t : poly) {
      int64_t d = 0;
      for (const auto &factor : t.factors) d += factor.second;
      if (d > 6) return false;
      if (sys.p == 0 && (mpz_sizeinbase(t.rational.get_num_mpz_t(), 2) > 64 ||
                         mpz_sizeinbase(t.rational.get_den_mpz_t(), 2) > 64))
        return false;
    }
  }
  return true;
}

// The basis of a parsed system as text, or "" when the library refused it.
std::string basis_of(const text_system &sys) {
  if (sys.p == 0) {
    std::vector<modular_poly> basis;
    if (modular_groebner(standalone_kernel(), static_cast<int32_t>(sys.variables.size()), text_rational_polys(sys), {},
                         &basis) != MODULAR_DONE)
      return "";
    return text_rational_result(basis, sys.variables);
  }
  std::vector<uint64_t> vars;
  uint64_t result = 0;
  std::string text;
  if (standalone_run(text_args(sys, &vars), &result, nullptr) == 0 && result != 0) text = text_result(result, vars);
  standalone_release();
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static FILE *quiet = fopen("/dev/null", "w");
  stats_out = quiet;
  standalone_set_numcpus(1);
  if (size > 4096) return 0;
  text_system sys;
  text_error error;
  if (!text_parse(std::string(reinterpret_cast<const char *>(data), size), &sys, &error) || !small(sys)) return 0;
  std::string first = basis_of(sys);
  if (first.empty()) return 0;
  std::string header;
  for (size_t v = 0; v < sys.variables.size(); v++) header += (v > 0 ? ", " : "") + sys.variables[v];
  header += "\n" + std::to_string(sys.p) + "\n";
  text_system again;
  if (!text_parse(header + first, &again, &error)) {
    fprintf(stderr, "the output does not read back: %s\n%s%s", error.message.c_str(), header.c_str(), first.c_str());
    abort();
  }
  if (basis_of(again) != first) {
    fprintf(stderr, "the basis of the basis differs:\n%s%s", header.c_str(), first.c_str());
    abort();
  }
  return 0;
}
