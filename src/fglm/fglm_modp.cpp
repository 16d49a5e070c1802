// The change of order modulo one prime: the normal set, then the shape form
// in lex when the ideal is in shape position, the general change of order
// otherwise.
#include "fglm/fglm.h"
#include "fglm/fglm_parts.h"

#include <cstdio>

// The first differing exponent decides, so variable 0 is the largest: with two variables, (1,0)
// against (0,5) gives 1 whatever the degrees.
int fglm_lex_cmp(const int32_t *a, const int32_t *b, int32_t nvars) {
  for (int32_t k = 0; k < nvars; k++)
    if (a[k] != b[k]) return a[k] > b[k] ? 1 : -1;
  return 0;
}

fglm_order fglm_lex() { return {fglm_lex_cmp, true}; }

fglm_status fglm_modp(const image &g, int32_t nvars, uint32_t p, const fglm_order &order,
                      const fglm_options &options, image *out, fglm_info *info) {
  // The braces bind references to g's vectors, so g must outlive the call; a null monomials
  // pointer makes term k its own index into the exponents.
  return fglm_modp_parts({g.terms, g.exponents, g.coefficients, g.monomials.empty() ? nullptr : g.monomials.data()},
                         nvars, p, order, options, out, info);
}

fglm_status fglm_modp_parts(const fglm_grevlex &g, int32_t nvars, uint32_t p, const fglm_order &order,
                            const fglm_options &options, image *out, fglm_info *info) {
  *info = fglm_info{};
  fglm_normal nf(g, nvars, p);
  fglm_status s = nf.build();
  if (s != FGLM_DONE) return s;
  info->degree = nf.degree();
  // build() returns here before it sets up the product tables, so neither way below could run; the
  // basis is the single term 1, with all exponents zero.
  if (info->degree == 0) {
    // The unit ideal.
    *out = image{{1}, mem_vector<int32_t>(static_cast<size_t>(nvars), 0), {1}};
    return FGLM_DONE;
  }
  if (order.lex && order.first == 0 && options.sparse && nvars > 0) {
    s = fglm_sparse_shape(nf, p, options, out, &info->shape);
    // Done without the shape is no failure: it falls through to the general way, which reuses nf
    // and the normal forms already computed in it.
    if (s != FGLM_DONE || info->shape) return s;
  }
  info->general = true;
  return fglm_general(nf, p, order, options.parallel, out);
}

void fglm_report(const fglm_info &info, bool named_shape, size_t polynomials, const phase_clock &start) {
  double sec, cpu;
  phase_stop(start, &sec, &cpu);
  // Without named_shape the shape flag is not printed, since false may only mean that the shape
  // form was never tried.
  fprintf(stats_out, "fglm:      degree %lld, %s%zu polynomials, %5.3f sec   %5.3f cpu\n",
          static_cast<long long>(info.degree),
          !named_shape ? "" : info.shape ? "shape position, " : "not in shape position, ", polynomials, sec, cpu);
}
