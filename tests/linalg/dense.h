// A plain dense elimination modulo p, the reference for the matrix tests.
// Rows are maps from column to coefficient; the leading column of a row is
// its highest.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

namespace dense {

using sparse_row = std::map<int32_t, uint64_t>;

// Leading columns of a row echelon form of the rows' span.
std::set<int32_t> pivot_columns(const std::vector<sparse_row> &rows, uint64_t p);
// A row echelon basis, keyed by leading column, each row monic.
using echelon_basis = std::map<int32_t, sparse_row>;
echelon_basis echelon(const std::vector<sparse_row> &rows, uint64_t p);
// True when row lies in the span of the echelon basis.
bool in_span(const echelon_basis &basis, sparse_row row, uint64_t p);
// A library row block (column form) from a sparse row, and back.
int32_t *to_block(const sparse_row &row);
sparse_row from_block(const int32_t *block);

}  // namespace dense
