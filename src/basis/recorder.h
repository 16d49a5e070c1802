// An observer of one run, for a caller that learns the computation in order
// to repeat it for other primes.  The steps call it at the few places where
// rows are made, reduced and kept; when no recorder is set (the default)
// each place costs one test of a null pointer.
//
// The rows that enter the basis have their tails fully reduced against the
// pivots of their matrix: that form is the same whatever order the workers
// reduced the rows in, so a recorded run can be repeated modulo another
// prime with any order of reduction.
#pragma once

#include <cstdint>

struct run_recorder {
  // row, in monomial form, is the multiple of basis entry element that a
  // step (or the final reduction) is about to put in its matrix.
  virtual void row_made(const int32_t *row, int32_t element) = 0;
  // A matrix of ncols columns is about to be reduced; in_order: every row
  // in turn, in order, on the calling thread.
  virtual void matrix_begin(int32_t ncols, bool in_order) = 0;
  // The rows of the list, in column form, become the pivots at their
  // leading columns as they are (before any other row is reduced).
  virtual void rows_installed(const uint64_t *rows) = 0;
  // The rows of the list, in column form, are reduced next; after them,
  // installed[i - 1] is the column of the pivot that row i became, or -1
  // when it reduced to zero.
  virtual void rows_reducing(const uint64_t *rows) = 0;
  virtual void rows_reduced(const int32_t *installed) = 0;
  // The pivot rows of the matrix just reduced, in column form, before they
  // are turned back into monomials (the same blocks, rewritten in place).
  virtual void matrix_end(const uint64_t *rows) = 0;
  // row becomes basis entry number bload.
  virtual void entered(const int32_t *row) = 0;
  // The rows of the reduced basis, in monomial form, in their final order.
  virtual void retained(const uint64_t *rows) = 0;
  virtual ~run_recorder() = default;
};

// The recorder of the running computation, or null.
extern run_recorder *run_recording;
