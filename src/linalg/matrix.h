// Linear algebra modulo p on matrices in column form: the row reduction
// kernel and the reduction of a whole matrix to row echelon form.
#pragma once

#include <cstdint>

// Pivot table entry: null until a row is installed at its column, then that
// row for the rest of the matrix reduction.  While rows are reduced the
// entries are accessed only atomically (std::atomic_ref).
using pivot_entry = int32_t *;

// Reduces row against the pivots in the calling worker's accumulator slice
// of dense (ncols entries) and installs what is left as a new pivot.  The row
// is consumed; the slice is zero again on return.
void matrix_insert_row(int32_t *row, pivot_entry *pivots, int64_t *dense, int32_t ncols, int32_t p);
// Makes row monic modulo p, every coefficient in [0, p).
void matrix_normal_row(int32_t *row, int32_t p);
// Brings the row list to row echelon form; returns the list of pivot rows in
// ascending order of leading column.  parallel = 0 reduces in order.
uint64_t *matrix_ref(uint64_t *rows, int32_t p, int32_t parallel);
uint64_t *matrix_sort(uint64_t *rows);
int matrix_cmp(const void *a, const void *b);
