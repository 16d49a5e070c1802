// The front ends' entry: bases in lex, deglex or a weighted order by the
// change of order, modulo p from one grevlex run of the engine, over Q by
// the modular method.
#include <cstdio>
#include <new>
#include <string>

#include "fglm/fglm.h"
#include "host/memory.h"
#include "fglm/fglm_parts.h"
#include "stats/stats.h"

bool fglm_takes(const monomial_order &o, uint32_t p) {
  if (o.block != 0) return false;
  if (o.kind == ORDER_LEX) return o.weights.empty();
  // Grevlex is the cheapest degree order to compute in, so its run costs
  // at most about what F4 in deglex would; a weighted degree can make F4
  // cheaper than grevlex (eco-12 with weights 2,1,2,...), and stays with it.
  return p != 0 && o.kind == ORDER_DEGLEX && o.weights.empty();
}

// The target order of a run (its own copy of the weights, which its form
// points into), read by the change of order's comparisons.
static monomial_order fglm_target;
static order_form fglm_target_form;

static int fglm_target_cmp(const int32_t *a, const int32_t *b, int32_t n) {
  return order_form_cmp(fglm_target_form, a, b, n, order_degree(fglm_target_form, a, n),
                        order_degree(fglm_target_form, b, n));
}

// The order as the report names it: "lex", "deglex", "weights 2,1,1 with
// grevlex ties".
static std::string fglm_order_name(const monomial_order &o) {
  const char *kind = o.kind == ORDER_LEX ? "lex" : o.kind == ORDER_DEGLEX ? "deglex" : "grevlex";
  if (o.weights.empty()) return kind;
  std::string name = "weights ";
  char number[16];
  for (size_t k = 0; k < o.weights.size(); k++) {
    snprintf(number, sizeof number, "%s%d", k > 0 ? "," : "", o.weights[k]);
    name += number;
  }
  return name + " with " + kind + " ties";
}

modular_status fglm_groebner(void **kernel, int32_t nvars, const std::vector<modular_poly> &input, uint32_t p,
                             const modular_options &options, std::vector<modular_poly> *basis, image *im,
                             fglm_info *info, fglm_status *dimension) {
  modular_options grevlex = options;
  grevlex.order = monomial_order{};
  *info = fglm_info{};
  *dimension = FGLM_DONE;
  fglm_order target = fglm_lex();
  if (options.order.kind != ORDER_LEX) {
    fglm_target = options.order;
    fglm_target_form = order_form_of(fglm_target);
    target = {fglm_target_cmp, false};
  }
  if (p == 0) return fglm_rational(kernel, nvars, input, grevlex, target, basis, info, dimension);
  image g;
  modular_status s = modular_image_basis(kernel, nvars, input, p, grevlex, &g, true);
  *im = image{};
  if (s != MODULAR_DONE) return s;
  if (g.terms.empty() && nvars > 0) {
    *dimension = FGLM_POSITIVE_DIMENSION;
    return MODULAR_REFUSED;
  }
  fprintf(stats_out, "fglm:      change of order to %s\n", fglm_order_name(options.order).c_str());
  phase_clock start = phase_start();
  fglm_status f;
  try {
    mem_numbers counted;  // FLINT's polynomials and matrices count against the ceiling
    f = fglm_modp(g, nvars, p, target, {}, im, info);
  } catch (const std::bad_alloc &) {
    *im = image{};
    if (target.lex) return MODULAR_OUT_OF_MEMORY;
    // F4 in a degree order may fit where its dense rows did not.
    fputs("fglm:      passed the memory ceiling: F4 in the order\n", stats_out);
    *dimension = FGLM_NO_ROOM;
    return MODULAR_REFUSED;
  }
  *dimension = f;
  if (f != FGLM_DONE) *im = image{};
  if (f == FGLM_STOPPED) {
    fputs("computation aborted\n", stats_out);
    return MODULAR_STOPPED;
  }
  if (f != FGLM_DONE) return MODULAR_REFUSED;
  fglm_report(*info, target.lex, im->terms.size(), start);
  return MODULAR_DONE;
}
