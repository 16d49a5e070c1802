// The change of order over the rationals: the modular method with every
// prime's grevlex image changed into its image in the target order before
// Chinese remaindering.  The first prime of an attempt fixes the shape of
// the target basis (its leading monomials and terms); a later prime whose
// image has another shape is unlucky for it and left out, and the check
// prime's image must have that shape and agree with the result.
#include <cstdio>
#include <mutex>

#include "fglm/fglm.h"
#include "stats/stats.h"

namespace {

struct fglm_run {
  int32_t n;
  fglm_order order;
  uint64_t seed;
  image shape;        // the target basis of the first prime (its coefficients unused)
  fglm_info info;     // of the first prime
  fglm_status status = FGLM_DONE;  // of the first prime, when it failed

  bool map(uint32_t p, bool reference, const std::vector<int32_t> &terms, const std::vector<int32_t> &exponents,
           std::vector<uint32_t> *residues) {
    image g{terms, exponents, {}};
    size_t tail = 0;
    for (int32_t t : terms) {
      g.coefficients.push_back(1);
      g.coefficients.insert(g.coefficients.end(), residues->begin() + static_cast<int64_t>(tail),
                            residues->begin() + static_cast<int64_t>(tail + static_cast<size_t>(t - 1)));
      tail += static_cast<size_t>(t - 1);
    }
    fglm_options options;
    options.parallel = reference;  // the other primes run on the workers already
    options.seed = seed ^ p;
    image target;
    fglm_info found;
    phase_clock start = phase_start();
    fglm_status s = fglm_modp(g, n, p, order, options, &target, &found);
    if (reference) {
      status = s;
      if (s != FGLM_DONE) return false;
      info = found;
      shape = image{target.terms, target.exponents, {}};
      double sec, cpu;
      phase_stop(start, &sec, &cpu);
      fprintf(stats_out, "fglm:      degree %lld, %s, %d polynomials, %5.3f sec   %5.3f cpu\n",
              static_cast<long long>(found.degree), found.shape ? "shape position" : "not in shape position",
              static_cast<int>(target.terms.size()), sec, cpu);
    } else if (s != FGLM_DONE || target.terms != shape.terms || target.exponents != shape.exponents) {
      return false;
    }
    *residues = image_tails(target);
    return true;
  }

  std::vector<modular_poly> build(std::vector<mpq_class> values) const {
    std::vector<modular_poly> basis;
    size_t e = 0, c = 0;
    auto w = static_cast<size_t>(n);
    for (int32_t t : shape.terms) {
      modular_poly f;
      f.exponents.assign(shape.exponents.begin() + static_cast<int64_t>(e),
                         shape.exponents.begin() + static_cast<int64_t>(e + static_cast<size_t>(t) * w));
      e += static_cast<size_t>(t) * w;
      f.coefficients.emplace_back(1);
      for (int32_t k = 1; k < t; k++) f.coefficients.push_back(std::move(values[c++]));
      basis.push_back(std::move(f));
    }
    return basis;
  }
};

}  // namespace

modular_status fglm_rational(void **kernel, int32_t nvars, const std::vector<modular_poly> &input,
                             const modular_options &options, const fglm_order &order,
                             std::vector<modular_poly> *basis, fglm_info *info, fglm_status *dimension) {
  fglm_run run{nvars, order, options.seed, {}, {}, FGLM_DONE};
  modular_transform transform;
  transform.map = [&run](uint32_t p, bool reference, const std::vector<int32_t> &terms,
                         const std::vector<int32_t> &exponents, std::vector<uint32_t> *residues) {
    return run.map(p, reference, terms, exponents, residues);
  };
  transform.build = [&run](std::vector<mpq_class> values) { return run.build(std::move(values)); };
  modular_options with = options;
  with.transform = &transform;
  modular_status s = modular_groebner(kernel, nvars, input, with, basis);
  *info = run.info;
  *dimension = run.status;
  if (s == MODULAR_REFUSED && run.status == FGLM_STOPPED) {
    fputs("computation aborted\n", stats_out);
    return MODULAR_STOPPED;
  }
  return s;
}
