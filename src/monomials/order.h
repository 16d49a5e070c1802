// Monomial orders: what a front end names (monomial_order) and the form the
// engine compares with during a run (order_form, held in run_order).
//
// Orders, variable 0 greatest:
//   grevlex  total degree, then the first difference from the last variable
//            down decides, the smaller exponent there being the greater;
//   deglex   total degree, then lexicographic;
//   lex      lexicographic;
//   weights  a weighted degree (positive integer weights) first, ties broken
//            by the reverse lexicographic rule above with no total degree in
//            between (kind grevlex) or lexicographically (kind deglex);
//   block K  variables 0 .. K-1 compared first by kind, then the others by
//            second.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum order_kind : int32_t { ORDER_GREVLEX, ORDER_DEGLEX, ORDER_LEX };

// Largest weight of a weighted order: a weighted degree of monomials whose
// total degree fits 32 bits then fits 64.
constexpr int64_t ORDER_MAX_WEIGHT = int64_t{1} << 20;

struct monomial_order {
  order_kind kind = ORDER_GREVLEX;    // of the whole, or of the first block
  std::vector<int32_t> weights;       // empty, or one weight a variable
  int32_t block = 0;                  // 0: one block; K: the first block's variables
  order_kind second = ORDER_GREVLEX;  // of the second block
};

// What is wrong with o for n variables (naming the option of the tool that
// sets it), or empty.
std::string order_problem(const monomial_order &o, int32_t n);
// A name as the tool takes it ("grevlex", "deglex", "lex"); false if none.
bool order_kind_of(const std::string &name, order_kind *kind);
bool order_is_grevlex(const monomial_order &o);

// The engine's form: one comparison routine per kind, chosen once per run.
enum order_form_kind : int32_t {
  FORM_DEGREVLEX,  // the record's degree (total or weighted), then reverse lexicographic
  FORM_DEGLEX,     // the record's degree, then lexicographic
  FORM_LEX,
  FORM_BLOCK,
};

struct order_form {
  order_form_kind kind = FORM_DEGREVLEX;
  const int32_t *weights = nullptr;  // null: the degree is the total degree
  int32_t block = 0;
  order_kind first = ORDER_GREVLEX, second = ORDER_GREVLEX;
};

order_form order_form_of(const monomial_order &o);
// The degree the form compares first (and the store keeps in a record).
inline int64_t order_degree(const order_form &f, const int32_t *e, int32_t n) {
  int64_t d = 0;
  if (f.weights == nullptr)
    for (int32_t k = 0; k < n; k++) d += e[k];
  else
    for (int32_t k = 0; k < n; k++) d += static_cast<int64_t>(f.weights[k]) * e[k];
  return d;
}
// +1 when a is greater, -1 when smaller, 0 when equal; da and db are the
// vectors' order_degree (unused by lex and block forms).
int order_form_cmp(const order_form &f, const int32_t *a, const int32_t *b, int32_t n, int64_t da, int64_t db);
// The same on a description (valid for n variables).
int order_compare(const monomial_order &o, const int32_t *a, const int32_t *b, int32_t n);

// The order of the run: grevlex unless a front end set another for it.
// Set between runs on the main thread only (order_use keeps a copy of the
// weights).
extern order_form run_order;
void order_use(const monomial_order &o);
// Sets run_order for the life of the object, grevlex again after it.
struct order_scope {
  explicit order_scope(const monomial_order &o) { order_use(o); }
  ~order_scope() { order_use(monomial_order{}); }
  order_scope(const order_scope &) = delete;
  order_scope &operator=(const order_scope &) = delete;
};
