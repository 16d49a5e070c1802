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
// is consumed; the slice is zero again on return.  Returns the column where
// the row was installed, or -1 when it reduced to zero.
int32_t matrix_insert_row(int32_t *row, pivot_entry *pivots, int64_t *dense, int32_t ncols, int32_t p);
// The same with the accumulator slice given: a zero slice of at least as
// many entries as the matrix has columns, zero again on return.
int32_t matrix_reduce_row(int32_t *row, pivot_entry *pivots, int64_t *slice, int32_t p);
// The same for up to MATRIX_BLOCK_MAX rows at once, reduced side by side in
// one sweep: slice is a zero slice of MATRIX_BLOCK_MAX entries for each
// column, zero again on return, and installed[r] tells where rows[r] went
// (-1: zero).  The rows are consumed.
constexpr int MATRIX_BLOCK_MAX = 8;
void matrix_reduce_block(int32_t *const *rows, int n, pivot_entry *pivots, int64_t *slice, int32_t p,
                         int32_t *installed);
// Makes row monic modulo p, every coefficient in [0, p).
void matrix_normal_row(int32_t *row, int32_t p);
// Brings the row list to row echelon form; returns the list of pivot rows in
// ascending order of leading column.  How, by parallel:
//   MATRIX_IN_ORDER   every row reduced in turn, in order, on the calling thread
//   MATRIX_PARALLEL   the shortest row of each leading column installed as it
//                     is, the others reduced on the workers, then the tails
//                     of the rows they became fully reduced
//   MATRIX_ORDERED    rows of distinct leading columns reduced on the workers
//                     in ascending order, each waiting for the final form of
//                     the pivots below it: the result of MATRIX_IN_ORDER
//                     exactly (which it falls back to when leading columns
//                     repeat or there is one worker)
//   MATRIX_TAILS      every row installed as it is, then the tails of the
//                     rows of the first kind (see row.h: the rows given,
//                     not the multiples of basis elements) fully reduced on
//                     the workers; the final reduction, which keeps only
//                     those (MATRIX_ORDERED when leading columns repeat, a
//                     row given is not monic, or a recorder is set)
constexpr int32_t MATRIX_IN_ORDER = 0;
constexpr int32_t MATRIX_PARALLEL = 1;
constexpr int32_t MATRIX_ORDERED = 2;
constexpr int32_t MATRIX_TAILS = 3;
uint64_t *matrix_ref(uint64_t *rows, int32_t p, int32_t parallel);
// Puts the rows in ascending order of leading column, then of length, rows
// that tie keeping their order; on the workers.
uint64_t *matrix_sort(uint64_t *rows);
// The row with its tail fully reduced against the pivots (monic rows, one
// per pivot column): a new row whose terms after the leading one all lie at
// columns without a pivot.  The slice is as for matrix_reduce_row.  Whatever
// the pivots' own tails, the result is the same: the one row of the pivots'
// span with this leading term and no other pivot column.
int32_t *matrix_reduce_tail(const int32_t *row, pivot_entry *pivots, int64_t *slice, int32_t p);
// The same for up to MATRIX_BLOCK_MAX rows at once, reduced side by side in
// one sweep (slice as for matrix_reduce_block): out[r] is the new form of
// rows[r], which stay as they are.
void matrix_reduce_tails(const int32_t *const *rows, int n, pivot_entry *pivots, int64_t *slice, int32_t p,
                         int32_t **out);
