// Polynomial import.
//
// A packed monomial of a polynomial with k variables is a word of k+1
// unsigned fields of w = floor(64/(k+1)) bits: field j holds the exponent of
// the polynomial's variable k-j, so its last variable lies in the lowest
// field; field k (the degree) and the bits above are not read.
#include "host/import.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "host/host.h"
#include "host/memory.h"
#include "linalg/row.h"
#include "monomials/monom.h"

uint64_t vlist;

// Index of variable w in vlist, searched from the last variable down, or -1.
static int32_t import_var(uint64_t w) {
  const uint64_t *v = host_words(vlist);
  for (int32_t i = nvars; i >= 1; i--)
    if (v[i] == w) return i - 1;
  return -1;
}

static bool import_exponent_ok(int64_t e) { return e >= 0 && e <= INT32_MAX; }

uint64_t import_term(uint64_t t, uint64_t c, int32_t *e) {
  memset(e, 0, sizeof(int32_t) * static_cast<size_t>(nvars));
  if (host_is_immediate(t)) return t;
  if (t == 0) return 0;
  int kind = host_kind(t);
  if (kind == 1 || kind == 2) return t;
  if (kind == KIND_PRODUCT) {
    const uint64_t *w = host_words(t);
    int64_t len = host_length(t);
    // The factor nearest the start decides when a variable occurs twice.
    for (int64_t r = len - 2; r >= 1; r -= 2) {
      int32_t v = import_var(w[r]);
      if (v < 0) continue;
      uint64_t x = w[r + 1];
      if (!host_is_immediate(x) || !import_exponent_ok(host_immediate_value(x))) return 0;
      e[v] = static_cast<int32_t>(host_immediate_value(x));
    }
    return c;
  }
  int32_t v = import_var(t);
  if (v >= 0) e[v] = 1;
  return c;
}

int import_cmp(const void *a, const void *b) {
  return monom_cmp(*static_cast<const int32_t *>(b), *static_cast<const int32_t *>(a));
}

static int32_t import_mod(int64_t c, int32_t p) {
  int64_t r = c % p;
  return static_cast<int32_t>(r < 0 ? r + p : r);
}

// True when the term degree of e fits the store's 32-bit degree word.
static bool import_degree_ok(const int32_t *e) {
  int64_t d = 0;
  for (int32_t k = 0; k < nvars; k++) d += e[k];
  return d <= INT32_MAX;
}

int32_t *import_poly(uint64_t f, int32_t p) {
  const uint64_t *w = host_words(f);
  int64_t len = host_length(f);
  if (len < 2 || host_is_immediate(w[1]) || w[1] == 0) return nullptr;
  const uint64_t *fv = host_words(w[1]);
  int64_t k = host_length(w[1]) - 1;
  // Scratch sized by the polynomial's own variable count.
  auto *index = static_cast<int32_t *>(mem_alloc(sizeof(int32_t) * static_cast<size_t>(k > 0 ? k : 1)));
  mem_guard index_held(index);
  for (int64_t j = 0; j < k; j++) {
    index[j] = import_var(fv[j + 1]);
    if (index[j] < 0) return nullptr;
  }
  int width = static_cast<int>(64 / (k + 1));
  uint64_t mask = width == 0 ? 0 : (width >= 64 ? ~0ULL : (1ULL << width) - 1);
  auto *e = static_cast<int32_t *>(mem_calloc(static_cast<size_t>(nvars > 0 ? nvars : 1), sizeof(int32_t)));
  mem_guard e_held(e);
  int64_t pairs = (len - 2) / 2;
  int32_t *row = row_new(static_cast<int32_t>(pairs));
  mem_guard row_held(row);
  bool ok = true;
  for (int64_t r = 0; r < pairs && ok; r++) {
    uint64_t packed = w[2 + 2 * r];
    uint64_t c = w[3 + 2 * r];
    for (int64_t j = 0; j < k; j++) {
      uint64_t field = width == 0 ? 0 : (packed >> (width * (k - 1 - j))) & mask;
      if (field > INT32_MAX) ok = false;
      e[index[j]] = static_cast<int32_t>(field);
    }
    if (!host_is_immediate(c) || !import_degree_ok(e)) ok = false;
    if (!ok) break;
    row[1 + 2 * r] = table_insert(e);
    row[2 + 2 * r] = import_mod(host_immediate_value(c), p);
  }
  if (!ok) return nullptr;
  return static_cast<int32_t *>(row_held.release());
}

// Sorts the n terms of row into decreasing order, merges equal monomials
// and drops zero coefficients; returns the number of terms left.
static int32_t import_normalize(int32_t *row, int32_t n, int32_t p) {
  struct term {
    int32_t m, c;
  };
  auto *t = reinterpret_cast<term *>(row + 1);
  std::sort(t, t + n, [](const term &a, const term &b) { return monom_cmp(a.m, b.m) > 0; });
  int32_t out = 0;
  for (int32_t r = 0; r < n;) {
    int32_t m = t[r].m;
    int64_t c = 0;
    for (; r < n && t[r].m == m; r++) c += t[r].c;
    int32_t v = import_mod(c, p);
    if (v != 0) t[out++] = {m, v};
  }
  row[ROW_LEN] = 2 * out + 1;
  return out;
}

import_status import_polynomial(uint64_t f, int32_t p, int32_t **result) {
  *result = nullptr;
  int32_t *row = nullptr;
  int32_t n = 0;
  if (host_is_kind(f, KIND_PACKED)) {
    row = import_poly(f, p);
    if (row == nullptr) return IMPORT_FAILED;
    n = row_terms(row);
  } else {
    bool sum = host_is_kind(f, KIND_SUM);
    const uint64_t *w = sum ? host_words(f) : nullptr;
    int64_t terms = sum ? (host_length(f) - 1) / 2 : 1;
    auto *e = static_cast<int32_t *>(mem_alloc(sizeof(int32_t) * static_cast<size_t>(nvars > 0 ? nvars : 1)));
    mem_guard e_held(e);
    row = row_new(static_cast<int32_t>(terms));
    mem_guard row_held(row);
    for (int64_t r = 0; r < terms; r++) {
      uint64_t c = sum ? import_term(w[1 + 2 * r], w[2 + 2 * r], e) : import_term(f, host_immediate(1), e);
      if (!host_is_immediate(c) || !import_degree_ok(e)) return IMPORT_FAILED;
      row[1 + 2 * r] = table_insert(e);
      row[2 + 2 * r] = import_mod(host_immediate_value(c), p);
    }
    row_held.release();
    n = static_cast<int32_t>(terms);
  }
  // Coefficients are already in [0, p) here, so sums of two fit in 64 bits.
  if (import_normalize(row, n, p) == 0) {
    mem_free(row);
    return IMPORT_ZERO;
  }
  *result = row;
  return IMPORT_ROW;
}
