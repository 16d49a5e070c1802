// Result conversion: the rows of the reduced basis become host polynomials.
#pragma once

#include <cstdint>

// Field width of a packed monomial word for n variables; 0 when not packed
// by fields (one variable, or 64 and more).
int convert_width(int32_t n);
// The packed word of monomial m for the run's variables.
uint64_t convert_packed(int32_t m, int width);
// One row as a KIND_SUM or KIND_PACKED object.
uint64_t convert_row(const int32_t *row);
// The rows of the list as a KIND_SEQ; frees the rows and the list.
uint64_t convert_rows(uint64_t *rows);
