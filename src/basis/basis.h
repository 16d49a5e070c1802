// The basis and the critical pairs.
//
// The basis lists every row that entered the computation, in order of entry;
// an entry is a row pointer whose lowest bit is the redundant flag, set once a
// later element's leading monomial divides the entry's own.  Entries are
// appended and flagged, never removed, during a run.
#pragma once

#include <cstdint>

#include "host/gbasis.h"

constexpr uint64_t BASIS_REDUNDANT = 1;  // flag bit of a basis entry
constexpr int32_t PAIR_DEAD = -1;        // deg of a pair to be removed
constexpr int32_t PAIR_COPRIME = -2;     // deg of a pair with coprime leading monomials

// A critical pair of basis elements i < j.
struct pair {
  int32_t deg;  // degree of lcm (in lex and block orders the pair's degree, update.cpp), or PAIR_DEAD / PAIR_COPRIME during an update
  int32_t lcm;  // lcm of the two leading monomials
  int32_t i;    // the older element
  int32_t j;    // the newer element, whose entry created the pair
};

extern uint64_t *basis;  // basis entries
extern int32_t bload;    // entries in use
extern int32_t bsize;    // capacity, in entries
extern int32_t *blead;   // leading monomial of every entry, beside the entries
extern int32_t *bdegree;  // in lex and block orders the degree of every entry (of its highest term), else null
extern int32_t step_degree;  // the degree of the pairs the step took
extern int32_t step_top;     // in lex and block orders the highest degree of a row the last update took in
extern pair *pairs;      // pending pairs
extern int32_t pload;    // pairs in use
extern int32_t psize;    // capacity, in pairs

inline int32_t *basis_row(int32_t k) { return reinterpret_cast<int32_t *>(basis[k] & ~BASIS_REDUNDANT); }
inline bool basis_redundant(int32_t k) { return (basis[k] & BASIS_REDUNDANT) != 0; }
// The leading monomial of entry k, from blead: the loops over the whole
// basis then read one compact array instead of every row's first term.
inline int32_t basis_lead(int32_t k) { return blead[k]; }
// Sets entry k to the row, without the flag (capacity is the caller's).
inline void basis_put(int32_t k, int32_t *row) {
  basis[k] = reinterpret_cast<uint64_t>(row);
  blead[k] = row[1];
}
int32_t basis_live();  // number of entries without the flag

void basis_setup();
void basis_free();

// Takes the rows of the list (last to first) into the basis and updates the
// pairs; the list's array stays with the caller, except when it fails (out
// of memory): then the rows it had not taken and the array are released.
// With may_stop set, a stop asked for between its blocks of rows leaves the
// rows not taken yet out (released): the caller abandons the step.
uint64_t *update_gbasis(uint64_t *rows, bool may_stop = false);
int update_cmp(const void *a, const void *b);

// Selection: every pair of least degree becomes its two multiples of basis
// elements, one row per distinct multiple.
uint64_t *select_pairs();
// The row q * row, a new block.
int32_t *poly_scale(int32_t q, const int32_t *row);
// The same for the workers of a parallel phase (see table_share); null
// when the store had no room for a product.
int32_t *poly_scale_shared(int32_t q, const int32_t *row);
// The distinct monomials of a completed row list, each once, their marks
// still set; the array (at least one entry) is the caller's.
struct symbol_monomials {
  int32_t *list = nullptr;
  int64_t count = 0;
};
// Completes a row list with reducer rows from the live basis.  With
// may_stop, a stop request cuts it short (the step is then abandoned).
// With monomials, a list completed in full hands them its monomials (list
// non-null) instead of clearing their marks, for polmat_matrix_of.
uint64_t *symbol_prepro(uint64_t *rows, bool may_stop = false, symbol_monomials *monomials = nullptr);
// Releases the reducers the preprocessing keeps from call to call (by
// basis entry: with the basis).
void symbol_forget();
// How the steps ended.
enum iterate_status {
  ITERATE_DONE,      // no pair is left
  ITERATE_STOPPED,   // the host asked to stop: "computation aborted" printed
  ITERATE_OVERFLOW,  // a degree passed 2^31 - 1
};
// Runs the steps until no pair is left.  When it stops early the run state
// has been released.
iterate_status gbasis_iterate(int32_t p);
