// The front ends' entry: lex bases by the change of order, modulo p from
// one grevlex run of the engine, over Q by the modular method.
#include <cstdio>
#include <new>

#include "fglm/fglm.h"
#include "host/memory.h"
#include "fglm/fglm_parts.h"
#include "stats/stats.h"

bool fglm_takes(const monomial_order &o) { return o.kind == ORDER_LEX && o.weights.empty() && o.block == 0; }

modular_status fglm_groebner(void **kernel, int32_t nvars, const std::vector<modular_poly> &input, uint32_t p,
                             const modular_options &options, std::vector<modular_poly> *basis, fglm_info *info,
                             fglm_status *dimension) {
  modular_options grevlex = options;
  grevlex.order = monomial_order{};
  *info = fglm_info{};
  *dimension = FGLM_DONE;
  if (p == 0) return fglm_rational(kernel, nvars, input, grevlex, fglm_lex(), basis, info, dimension);
  image im;
  modular_status s = modular_image_basis(kernel, nvars, input, p, grevlex, &im, true);
  basis->clear();
  if (s != MODULAR_DONE) return s;
  if (im.terms.empty() && nvars > 0) {
    *dimension = FGLM_POSITIVE_DIMENSION;
    return MODULAR_REFUSED;
  }
  fprintf(stats_out, "fglm:      change of order to lex\n");
  phase_clock start = phase_start();
  image out;
  fglm_status f;
  try {
    mem_numbers counted;  // FLINT's polynomials and matrices count against the ceiling
    f = fglm_modp(im, nvars, p, fglm_lex(), {}, &out, info);
  } catch (const std::bad_alloc &) {
    return MODULAR_OUT_OF_MEMORY;
  }
  *dimension = f;
  if (f == FGLM_STOPPED) {
    fputs("computation aborted\n", stats_out);
    return MODULAR_STOPPED;
  }
  if (f != FGLM_DONE) return MODULAR_REFUSED;
  fglm_report(*info, out.terms.size(), start);
  *basis = image_polys(out, nvars);
  return MODULAR_DONE;
}
