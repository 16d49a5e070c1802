// Result conversion.  A row of two or more terms whose leading degree fits
// the field width goes into the packed form (the run's variables once, then
// one 64-bit word per monomial: the degree above the exponents, variable 0
// just below the degree, the last variable in the lowest field); every other
// row goes into the sum form, terms as KIND_PRODUCT objects or, for the
// constant monomial, the immediate 1.
#include "host/convert.h"

#include <cstdlib>

#include "host/host.h"
#include "host/import.h"
#include "linalg/row.h"
#include "monomials/table.h"

int convert_width(int32_t n) { return n >= 2 && n <= 63 ? 64 / (n + 1) : 0; }

static uint64_t convert_mask(int32_t n) {
  if (n <= 1) return ~0ULL;
  if (n >= 64) return 0;
  return (1ULL << convert_width(n)) - 1;
}

uint64_t convert_packed(int32_t m, int width) {
  const int32_t *e = expon + m;
  if (nvars == 1) return static_cast<uint64_t>(e[0]);
  uint64_t degree = 0;
  uint64_t word = 0;
  for (int32_t i = 0; i < nvars; i++) {
    degree += static_cast<uint64_t>(e[i]);
    word |= static_cast<uint64_t>(e[i]) << (width * (nvars - 1 - i));
  }
  return word | degree << (width * nvars);
}

static uint64_t convert_term(int32_t m) {
  const int32_t *e = expon + m;
  int32_t k = 0;
  for (int32_t i = 0; i < nvars; i++) k += e[i] != 0 ? 1 : 0;
  if (k == 0) return host_immediate(1);
  uint64_t term = host_new_object(2 * k + 1, KIND_PRODUCT);
  uint64_t *w = host_words(term);
  const uint64_t *v = host_words(vlist);
  int32_t pos = 1;
  for (int32_t i = 0; i < nvars; i++) {
    if (e[i] == 0) continue;
    w[pos++] = v[i + 1];
    w[pos++] = host_immediate(e[i]);
  }
  return term;
}

uint64_t convert_row(const int32_t *row) {
  int width = convert_width(nvars);
  uint64_t mask = convert_mask(nvars);
  uint64_t d = static_cast<uint64_t>(monom_tdeg(row[ROW_LEAD]));
  int32_t len = row[ROW_LEN];
  if (row_terms(row) == 1 || (d & mask) != d) {
    uint64_t obj = host_new_object(len, KIND_SUM);
    for (int32_t k = 1; k < len; k += 2) {
      uint64_t term = convert_term(row[k]);
      host_words(obj)[k] = term;
      host_words(obj)[k + 1] = host_immediate(row[k + 1]);
    }
    return obj;
  }
  uint64_t obj = host_new_object(len + 1, KIND_PACKED);
  uint64_t *w = host_words(obj);
  w[1] = vlist;
  for (int32_t k = 1; k < len; k += 2) {
    w[k + 1] = convert_packed(row[k], width);
    w[k + 2] = host_immediate(row[k + 1]);
  }
  return obj;
}

uint64_t convert_rows(uint64_t *rows) {
  int64_t n = list_count(rows);
  uint64_t seq = host_new_object(n + 1, KIND_SEQ);
  // Each row goes once converted: the objects are twice its size.
  for (int64_t i = 1; i <= n; i++) {
    uint64_t poly = convert_row(list_row(rows, i));
    host_words(seq)[i] = poly;
    mem_free(list_row(rows, i));
    rows[i] = 0;
  }
  list_free(rows);
  return seq;
}
