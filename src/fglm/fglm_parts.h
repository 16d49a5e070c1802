// The parts of the change of order: sets of monomials, the normal set with
// its multiplication tables, and the two ways to the target basis.  Their
// storage is in mem_vector, so that the run's ceiling applies.
#pragma once

#include <cstdint>
#include <vector>

#include "fglm/fglm.h"
#include "host/memory.h"
#include "linalg/runtime.h"
#include "stats/stats.h"

// Runs f over [0, n) on the workers when asked to, else on this thread.
template <class F>
void fglm_for(bool parallel, int64_t n, F &&f, int64_t grain) {
  if (parallel)
    runtime_for(n, grain, f);
  else
    f(int64_t{0}, n);
}

// A reduced grevlex basis modulo p laid out as an image's parts, which
// stay its owner's: per row its number of terms, their exponents (nvars
// words a term) and coefficients.
// With monomials set, term k's exponents are those of monomial
// monomials[k] (a compact image).
struct fglm_grevlex {
  const mem_vector<int32_t> &terms;
  const mem_vector<int32_t> &exponents;
  const mem_vector<uint32_t> &coefficients;
  const int32_t *monomials = nullptr;
  const int32_t *term(size_t k, int32_t nvars) const {
    return exponents.data() + (monomials != nullptr ? static_cast<size_t>(monomials[k]) : k) * static_cast<size_t>(nvars);
  }
};

// fglm_modp on a basis given by its parts.  fglm_modp takes compact images
// too.
fglm_status fglm_modp_parts(const fglm_grevlex &g, int32_t nvars, uint32_t p, const fglm_order &order,
                            const fglm_options &options, image *out, fglm_info *info);

// A set of monomials (nvars exponents each), numbered in order of entry,
// found by open addressing on a hash of the exponents.
class fglm_monos {
 public:
  explicit fglm_monos(int32_t nvars) : n_(nvars) {}
  int32_t size() const { return count_; }
  const int32_t *at(int32_t id) const { return exps_.data() + static_cast<size_t>(id) * static_cast<size_t>(n_); }
  // The number of e, or -1.
  int32_t find(const int32_t *e) const;
  // The number of e, entered when new.
  int32_t insert(const int32_t *e);

 private:
  uint64_t hash(const int32_t *e) const;
  int32_t n_;
  int32_t count_ = 0;
  mem_vector<int32_t> exps_;
  mem_vector<int32_t> slots_;  // -1 or a number; a power of two long, at most half full
};

// A normal form as a sparse vector over the normal set: len entries, or
// the standard monomial unit alone when len is -1.
struct fglm_view {
  const int32_t *idx;
  const uint32_t *val;
  int32_t len;
  int32_t unit;
};

// The normal set of a reduced grevlex basis and the normal forms of the
// products of its monomials by the variables, computed when first asked
// for.  Monomial 0 is 1; the monomials are numbered in increasing degree.
class fglm_normal {
 public:
  fglm_normal(const fglm_grevlex &g, int32_t nvars, uint32_t p);
  // FGLM_DONE when the normal set is finite and the tails are standard
  // (positive dimension, a unit ideal with D = 0, or a bad input otherwise).
  fglm_status build();
  int32_t nvars() const { return n_; }
  int64_t degree() const { return std::max<int32_t>(0, normal_.size()); }
  const int32_t *monomial(int32_t k) const { return normal_.at(k); }
  // The number of e among the standard monomials, or -1.
  int32_t standard(const int32_t *e) const { return normal_.find(e); }
  // Computes the normal form of x_var times standard monomial k if it is
  // not known yet; then product() reads it, also from the workers.
  void ensure(int32_t var, int32_t k);
  // The same for many products at once, in rounds: each round finds the
  // normal forms whose parts are all known and computes their sums on the
  // workers when parallel.
  void ensure_all(const std::vector<std::pair<int32_t, int32_t>> &products, bool parallel);
  fglm_view product(int32_t var, int32_t k) const;
  // True when the view has every entry of D up to its length, zeros too,
  // in order (the others are zero).
  bool every(const fglm_view &x) const { return x.idx == every_.data(); }

 private:
  int32_t border_id(const int32_t *e);
  // The product x_var times standard monomial k: its standard monomial's
  // number (>= 0) or -2 - its border id, the border id given when first
  // asked for.
  int32_t product_slot(int32_t var, int32_t k);
  void compute(int32_t id);
  // Border monomial id's normal form when it is a leading monomial (minus
  // the tail); false otherwise.
  bool store_tail(int32_t id, const int32_t *e);
  // The variable j whose quotient q = e / x_j is not standard (the last
  // such), q's border id into *qid.
  int32_t quotient(const int32_t *e, int32_t *qid);
  // NF(x_j q) from NF(q) (id qid) and the NF(x_j m) of its terms, into
  // form (D entries) through the zero accumulator acc (zero again after);
  // the number of nonzero entries.
  size_t sum(uint64_t *acc, uint32_t *form, int32_t j, int32_t qid) const;
  // The normal form of id from its D entries, sparse or every entry.
  void store(int32_t id, const uint32_t *form, size_t nonzero);
  fglm_view border(int32_t id) const;

  fglm_grevlex g_;
  int32_t n_;
  uint32_t p_;
  fglm_monos normal_;
  fglm_monos leads_;                // the leading monomials of g
  mem_vector<int64_t> row_start_;     // per basis row, its first term
  // Per variable and standard monomial: the product's standard monomial
  // (>= 0), unknown (-1) or its border normal form -2 - id.
  mem_vector<int32_t> products_;
  fglm_monos border_;               // nonstandard products, by id
  // A computed normal form is sparse (its entries' monomials in pool_idx_)
  // or, when half of them or more are nonzero, every entry of D up to its
  // last nonzero one, zeros too, read through every_.
  mem_vector<int64_t> border_start_;  // per id: first value in pool_val_, -1 while not computed
  mem_vector<int64_t> border_idx_;    // per id: first monomial in pool_idx_, -1 when every entry is there
  mem_vector<int32_t> border_len_;
  mem_vector<int32_t> pool_idx_;
  mem_vector<uint32_t> pool_val_;
  mem_vector<int32_t> every_;         // 0, 1, ..., D - 1
  mem_vector<uint64_t> acc_;          // dense accumulator, zero between uses
  mem_vector<uint32_t> form_;         // a normal form's D entries
  std::vector<int32_t> slot_e_;       // product_slot's exponents
};

// acc += c x for a normal form x of D entries, in 64-bit entries, c and x's
// values below 2^31.  An entry stays below 2^63 between additions (a
// product is below 2^62): one that passes 2^63 loses the largest multiple
// of p below 2^63, without a branch, and the loop over the entries of a
// form that has every one up to its length vectorizes.
inline uint64_t fglm_lower(uint64_t a, uint32_t p) {
  const uint64_t top = uint64_t{1} << 63;
  return a >= top ? a - top / p * p : a;
}
inline void fglm_add(uint64_t *acc, const fglm_view &x, bool every, uint64_t c, uint32_t p) {
  if (x.len < 0) {
    acc[x.unit] = fglm_lower(acc[x.unit] + c, p);
  } else if (p < (1u << 16)) {
    // Below 2^16 a product is below 2^32, and a sum adds at most D of them
    // to an entry: below 2^63 without lowering.
    if (every)
      for (size_t k = 0; k < static_cast<size_t>(x.len); k++) acc[k] += c * x.val[k];
    else
      for (int32_t s = 0; s < x.len; s++) acc[static_cast<size_t>(x.idx[s])] += c * x.val[s];
  } else if (every) {
    for (size_t k = 0; k < static_cast<size_t>(x.len); k++) acc[k] = fglm_lower(acc[k] + c * x.val[k], p);
  } else {
    for (int32_t s = 0; s < x.len; s++) {
      uint64_t &a = acc[static_cast<size_t>(x.idx[s])];
      a = fglm_lower(a + c * x.val[s], p);
    }
  }
}

// Lexicographic basis in shape form: FGLM_DONE with *shape set, FGLM_DONE
// with *shape false when the ideal is not in shape position (or the random
// projection missed), FGLM_STOPPED.
fglm_status fglm_sparse_shape(fglm_normal &nf, uint32_t p, const fglm_options &options, image *out, bool *shape);

// The g_i of a shape basis over Q from values: f's coefficients below
// degree D (f monic), then each h_i = g_i f' modulo f's D coefficients, f
// squarefree; into *g D coefficients a row.  False when stopped (*stopped
// set), when the ceiling was passed (after mem_check) or when this way did
// not find them (another must).
bool fglm_shape_coefficients(const std::vector<mpq_class> &values, int64_t degree, uint64_t seed,
                             std::vector<mpq_class> *g, bool *stopped);

// The general change of order into any target order, its dense products
// on the workers when parallel.
fglm_status fglm_general(fglm_normal &nf, uint32_t p, const fglm_order &order, bool parallel, image *out);

// Reports a change of order that began at start: "fglm:" and its figures,
// with named_shape whether the ideal is in shape position (which only the
// change of order to lex tries).
void fglm_report(const fglm_info &info, bool named_shape, size_t polynomials, const phase_clock &start);
