// Comparing two monomials walks their exponents from the last variable
// down, in records scattered over the store.  When the degree and the
// exponents fit in 96 bits, each monomial becomes one 128-bit integer
// instead, ordered as the monomials are: the degree in the highest field,
// then the last variable's exponent subtracted from the largest value of a
// field (the smaller exponent there is the greater monomial), and so on to
// variable 0, then the monomial's index in the low 32 bits.  Sorting these
// integers compares two words at most.
#include "monomials/monom_sort.h"

#include <algorithm>
#include <bit>

#include "host/memory.h"
#include "linalg/runtime.h"
#include "monomials/monom.h"

using monom_key = unsigned __int128;

// Monomials per block of the workers' loops.
constexpr int64_t MONOM_SORT_GRAIN = 4096;
constexpr int MONOM_KEY_BITS = 96;  // above the index

void monom_sort(int32_t *ms, int64_t n, int32_t max_degree, bool decreasing) {
  if (n < 2) return;
  // Every exponent is at most the degree.
  int width = std::max(1, static_cast<int>(std::bit_width(static_cast<uint32_t>(std::max(max_degree, 0)))));
  if (static_cast<int64_t>(width) * (nvars + 1) > MONOM_KEY_BITS) {
    // The indices are distinct, so the order is total.
    if (decreasing)
      runtime_sort(ms, ms + n, [](int32_t a, int32_t b) { return monom_cmp(a, b) > 0; });
    else
      runtime_sort(ms, ms + n, [](int32_t a, int32_t b) { return monom_cmp(a, b) < 0; });
    return;
  }
  auto *keys = static_cast<monom_key *>(mem_alloc(sizeof(monom_key) * static_cast<size_t>(n)));
  mem_guard keys_held(keys);
  const auto field = static_cast<uint32_t>((uint64_t{1} << width) - 1);
  runtime_for(n, MONOM_SORT_GRAIN, [ms, keys, width, field](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; i++) {
      const int32_t *r = expon + ms[i];
      monom_key key = static_cast<uint32_t>(r[nvars + REC_TDEG]);
      for (int32_t k = nvars - 1; k >= 0; k--) key = key << width | (field - static_cast<uint32_t>(r[k]));
      keys[i] = key << 32 | static_cast<uint32_t>(ms[i]);
    }
  });
  if (decreasing)
    runtime_sort(keys, keys + n, [](monom_key a, monom_key b) { return a > b; });
  else
    runtime_sort(keys, keys + n, [](monom_key a, monom_key b) { return a < b; });
  runtime_for(n, MONOM_SORT_GRAIN, [ms, keys](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; i++) ms[i] = static_cast<int32_t>(static_cast<uint32_t>(keys[i]));
  });
}
