// Images modulo one prime: the input reduced modulo p, and whole runs of the
// engine modulo p, recorded or not.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "basis/basis.h"
#include "modular/modular.h"
#include "host/host.h"
#include "linalg/runtime.h"
#include "modular/trace.h"

// A reduced basis modulo one prime: per row its number of terms, their
// exponents (nvars words a term) and coefficients.  A compact image has
// per term the number of its monomial in monomials instead, and exponents
// holds each monomial once (for a change of order, where the tails share
// the D standard monomials).
struct image {
  mem_vector<int32_t> terms;
  mem_vector<int32_t> exponents;
  mem_vector<uint32_t> coefficients;
  mem_vector<int32_t> monomials{};  // empty unless compact
};

uint32_t mpz_mod_ui(const mpz_class &z, uint32_t p);
// The coefficients of f modulo p; false when a denominator vanishes.
bool image_input_mod(const modular_poly &f, uint32_t p, mem_vector<uint32_t> *out);
// True when p divides no numerator and no denominator of the input.
bool image_sees_input(const std::vector<modular_poly> &in, uint32_t p);
// Runs the engine modulo p on the input (normalized polynomials; terms whose
// coefficient vanishes modulo p are left out), recorded by rec when it is
// set.  When the steps stop early the run state has been released.
// live, when set, is called once the basis is known, with the run state
// still held (for a caller that goes on working with the basis).  With
// compact set the image is compact; with exponents unset it holds only the
// terms and coefficients (for a caller that needs no more, such as the
// first run over Q, whose trace holds the exponents).
iterate_status image_run(const std::vector<modular_poly> &in, int32_t nvars, uint32_t p, trace_recorder *rec,
                         image *out, const std::function<void()> &live = {}, bool compact = false,
                         bool exponents = true);
// An image as polynomials with integer coefficients in [1, p).
std::vector<modular_poly> image_polys(const image &im, int32_t nvars);
// Every coefficient of an image but the leading ones.
mem_vector<uint32_t> image_tails(const image &im);

// The rows of a trace's reduced basis as polynomials: row r has the traced
// terms, the leading one with coefficient 1 and each other one with the
// coefficient tail(i, &c) sets (i counts the terms after the leading ones,
// row after row), left out when tail returns false (a zero).  Made on the
// workers, a few rows a task: a rational a coefficient.  With polled set
// the rows stop at a stop request (run_poll), the basis then unfinished:
// its caller asks run_stopped() and drops it.
template <class Tail>
std::vector<modular_poly> image_trace_polys(const trace &t, Tail tail, bool polled = false) {
  auto n = static_cast<size_t>(t.nvars);
  size_t rows = t.basis_terms.size();
  std::vector<size_t> first(rows + 1, 0);  // each row's first term among all
  for (size_t r = 0; r < rows; r++) first[r + 1] = first[r] + static_cast<size_t>(t.basis_terms[r]);
  std::vector<modular_poly> basis(rows);
  runtime_for(static_cast<int64_t>(rows), 16, [&](int64_t b, int64_t end) {
    for (auto r = static_cast<size_t>(b); r < static_cast<size_t>(end); r++) {
      if (polled && run_poll()) return;
      modular_poly &f = basis[r];
      // Room for every traced term, so that no row grows by doubling.
      f.exponents.reserve((first[r + 1] - first[r]) * n);
      f.coefficients.reserve(first[r + 1] - first[r]);
      auto append = [&](size_t term) {
        f.exponents.insert(f.exponents.end(), t.basis_exponents.begin() + static_cast<int64_t>(term * n),
                           t.basis_exponents.begin() + static_cast<int64_t>((term + 1) * n));
      };
      append(first[r]);
      f.coefficients.emplace_back(1);
      // The rows before have first[r] terms, r of them leading ones.
      mpq_class c;
      for (size_t term = first[r] + 1; term < first[r + 1]; term++) {
        if (!tail(term - r - 1, &c)) continue;
        append(term);
        f.coefficients.push_back(std::move(c));
      }
    }
  });
  return basis;
}
