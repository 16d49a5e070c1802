// Sorting many monomials by the graded reverse lexicographic order.
#pragma once

#include <cstdint>

// Puts the n distinct monomials of ms in increasing order, or decreasing
// when decreasing is set, on the workers; none has a degree above
// max_degree.
void monom_sort(int32_t *ms, int64_t n, int32_t max_degree, bool decreasing);
