// Monomial orders: checks of a description and the comparisons of each form.
#include "monomials/order.h"

#include <cstdio>

order_form run_order;
static std::vector<int32_t> run_weights;

bool order_kind_of(const std::string &name, order_kind *kind) {
  if (name == "grevlex") *kind = ORDER_GREVLEX;
  else if (name == "deglex") *kind = ORDER_DEGLEX;
  else if (name == "lex") *kind = ORDER_LEX;
  else return false;
  return true;
}

bool order_is_grevlex(const monomial_order &o) {
  return o.kind == ORDER_GREVLEX && o.weights.empty() && o.block == 0;
}

// A number as text (printf: std::to_string would add symbols to the
// library's exports).
static std::string order_number(int64_t v) {
  // The longest value, the lowest 64-bit integer, takes 20 characters and the terminating null.
  char text[24];
  snprintf(text, sizeof text, "%lld", static_cast<long long>(v));
  return text;
}

// Returns the first problem found as a message, or an empty string when the order suits n
// variables.
std::string order_problem(const monomial_order &o, int32_t n) {
  if (!o.weights.empty()) {
    if (o.block != 0) return "--weights: a weighted order has one block (not with --block or --eliminate)";
    if (o.kind == ORDER_LEX) return "--weights: ties are broken by grevlex or deglex, not lex";
    if (static_cast<int64_t>(o.weights.size()) != n)
      return "--weights: " + order_number(static_cast<int64_t>(o.weights.size())) + " weights for " + order_number(n) + " variables";
    for (int32_t w : o.weights)
      if (w < 1 || w > ORDER_MAX_WEIGHT)
        return "--weights: weight " + order_number(w) + " is not an integer from 1 to " +
               order_number(ORDER_MAX_WEIGHT);
  }
  // The upper bound n - 1 leaves at least one variable to the second block, so with a single
  // variable no block size is accepted.
  if (o.block != 0 && (o.block < 1 || o.block > n - 1))
    return "--block: " + order_number(o.block) + " is outside 1.." + order_number(n - 1) + " (" +
           order_number(n) + " variables)";
  return "";
}

// The form borrows the weights of o by pointer, so a weighted o must outlive it and keep its
// weights unchanged.
order_form order_form_of(const monomial_order &o) {
  order_form f;
  if (o.block != 0) {
    f.kind = FORM_BLOCK;
    f.block = o.block;
    f.first = o.kind;
    f.second = o.second;
    return f;
  }
  f.kind = o.kind == ORDER_GREVLEX ? FORM_DEGREVLEX : o.kind == ORDER_DEGLEX ? FORM_DEGLEX : FORM_LEX;
  if (!o.weights.empty()) f.weights = o.weights.data();
  return f;
}

// The last differing variable decides, and the smaller exponent wins: (1, 2, 0) against (2, 0, 1)
// differs at variable 2, where 0 < 1 makes the first one greater.
static int order_revlex(const int32_t *a, const int32_t *b, int32_t lo, int32_t hi) {
  for (int32_t k = hi - 1; k >= lo; k--)
    if (a[k] != b[k]) return a[k] < b[k] ? 1 : -1;
  return 0;
}

static int order_lex(const int32_t *a, const int32_t *b, int32_t lo, int32_t hi) {
  for (int32_t k = lo; k < hi; k++)
    if (a[k] != b[k]) return a[k] > b[k] ? 1 : -1;
  return 0;
}

// One block, variables lo .. hi - 1, by kind.
static int order_block(order_kind kind, const int32_t *a, const int32_t *b, int32_t lo, int32_t hi) {
  if (kind == ORDER_LEX) return order_lex(a, b, lo, hi);
  // The degrees are summed over this block alone, in 64 bits so that adding 32-bit exponents does
  // not overflow. Weights play no part, as order_problem refuses them together with blocks.
  int64_t da = 0, db = 0;
  for (int32_t k = lo; k < hi; k++) {
    da += a[k];
    db += b[k];
  }
  if (da != db) return da > db ? 1 : -1;
  return kind == ORDER_GREVLEX ? order_revlex(a, b, lo, hi) : order_lex(a, b, lo, hi);
}

// da and db are the degrees of a and b, weighted if the order is; only the two degree forms read
// them.
int order_form_cmp(const order_form &f, const int32_t *a, const int32_t *b, int32_t n, int64_t da, int64_t db) {
  switch (f.kind) {
    case FORM_DEGREVLEX:
      if (da != db) return da > db ? 1 : -1;
      return order_revlex(a, b, 0, n);
    case FORM_DEGLEX:
      if (da != db) return da > db ? 1 : -1;
      return order_lex(a, b, 0, n);
    case FORM_LEX:
      return order_lex(a, b, 0, n);
    case FORM_BLOCK:
      // The second block counts only on a tie in the first. With a first block of one variable,
      // (1, 0, 0) beats (0, 5, 5) although its total degree is lower.
      if (int c = order_block(f.first, a, b, 0, f.block); c != 0) return c;
      return order_block(f.second, a, b, f.block, n);
  }
  return 0;
}

int order_compare(const monomial_order &o, const int32_t *a, const int32_t *b, int32_t n) {
  order_form f = order_form_of(o);
  return order_form_cmp(f, a, b, n, order_degree(f, a, n), order_degree(f, b, n));
}

void order_use(const monomial_order &o) {
  run_weights = o.weights;
  run_order = order_form_of(o);
  // order_form_of left the pointer on the caller's weights; it is moved to the static copy so that
  // run_order stays valid after o is gone. Each call replaces that copy, so earlier copies of a
  // weighted run_order must not be used afterwards.
  if (!run_weights.empty()) run_order.weights = run_weights.data();
}
