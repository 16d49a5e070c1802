// Images modulo one prime: the input reduced modulo p, and whole runs of the
// engine modulo p.
#include "modular/image.h"

#include <unordered_map>

#include "basis/basis.h"
#include "basis/recorder.h"
#include "host/host.h"
#include "host/memory.h"
#include "linalg/matrix.h"
#include "linalg/row.h"
#include "linalg/runtime.h"
#include "modular/replay.h"
#include "monomials/table.h"
#include "stats/stats.h"

uint32_t mpz_mod_ui(const mpz_class &z, uint32_t p) { return static_cast<uint32_t>(mpz_fdiv_ui(z.get_mpz_t(), p)); }

// The coefficients of f modulo p; false when a denominator vanishes.
bool image_input_mod(const modular_poly &f, uint32_t p, mem_vector<uint32_t> *out) {
  out->resize(f.terms());
  for (size_t t = 0; t < f.terms(); t++) {
    uint32_t d = mpz_mod_ui(f.coefficients[t].get_den(), p);
    if (d == 0) return false;
    uint64_t n = mpz_mod_ui(f.coefficients[t].get_num(), p);
    (*out)[t] = static_cast<uint32_t>(n * replay_inverse(d, p) % p);
  }
  return true;
}

// True when p divides no numerator and no denominator of the input: such a
// prime sees every input term.
bool image_sees_input(const std::vector<modular_poly> &in, uint32_t p) {
  for (const modular_poly &f : in)
    for (const mpq_class &c : f.coefficients)
      if (mpz_mod_ui(c.get_num(), p) == 0 || mpz_mod_ui(c.get_den(), p) == 0) return false;
  return true;
}

// Runs the engine modulo p on the input (terms whose coefficient vanishes
// modulo p left out); with rec set the run is recorded.  When the steps stop
// early the run state has been released.
static iterate_status image_steps(const std::vector<modular_poly> &in, int32_t n, uint32_t p, trace_recorder *rec,
                          image *out, const std::function<void()> &live, bool compact, bool exponents) {
  phase_clock start = phase_start();
  table_setup(n);
  basis_setup();
  stats_reset();
  uint64_t *input = list_new(static_cast<int64_t>(in.size()));
  int64_t count = 0;
  try {
    mem_vector<uint32_t> c;
    for (size_t i = 0; i < in.size(); i++) {
      image_input_mod(in[i], p, &c);
      int32_t terms = 0;
      for (uint32_t v : c) terms += v != 0 ? 1 : 0;
      if (terms == 0) continue;
      int32_t *row = row_new(terms);
      mem_guard row_held(row);
      int32_t pos = 1;
      for (size_t t = 0; t < in[i].terms(); t++) {
        if (c[t] == 0) continue;
        row[pos] = table_insert(in[i].exponents.data() + t * static_cast<size_t>(n));
        row[pos + 1] = static_cast<int32_t>(c[t]);
        pos += 2;
      }
      matrix_normal_row(row, static_cast<int32_t>(p));
      if (rec != nullptr) rec->input(row, static_cast<int32_t>(i));
      list_set(input, ++count, static_cast<int32_t *>(row_held.release()));
    }
  } catch (...) {
    input[0] = static_cast<uint64_t>(count + 1);
    list_free(input);
    throw;
  }
  input[0] = static_cast<uint64_t>(count + 1);
  run_recording = rec;
  update_gbasis(input);
  mem_free(input);
  iterate_status status = gbasis_iterate(static_cast<int32_t>(p));
  if (status != ITERATE_DONE) {
    run_recording = nullptr;
    return status;
  }
  uint64_t *rows = gbasis_reduce(gbasis_export(), static_cast<int32_t>(p));
  run_recording = nullptr;
  struct list_held {
    uint64_t *rows;
    ~list_held() { list_free(rows); }
  } held{rows};
  // A stop asked for during the final reduction (which runs to its end but
  // for the recording) or while the image is made abandons the run.
  auto stopped = [&] {
    fputs("computation aborted\n", stats_out);
    *out = image{};
    basis_free();
    table_free();
    return ITERATE_STOPPED;
  };
  if (run_stopped()) return stopped();
  stats_report(start);
  // The reduced rows are copies: without a caller that works on, the basis
  // they came from goes before the image is made.
  if (!live) basis_free();
  *out = image{};
  // The image at its size, not grown by doubling (its exponents are the
  // largest part of it).
  int64_t nrows = list_count(rows);
  mem_vector<size_t> first(static_cast<size_t>(nrows) + 1, 0);  // each row's first term in the image
  for (int64_t i = 1; i <= nrows; i++)
    first[static_cast<size_t>(i)] = first[static_cast<size_t>(i - 1)] + static_cast<size_t>(row_terms(list_row(rows, i)));
  size_t terms = first.back();
  // The pages the run's matrices left behind go back when the image, the
  // largest block of the run's end, could raise the peak on top of them (a
  // term takes its coefficient, its exponents unless the trace keeps them,
  // and in a compact image its monomial's number).
  size_t words = 1 + (exponents ? static_cast<size_t>(n) : 0) + (compact ? 1 : 0);
  mem_trim_before(static_cast<int64_t>((terms * words + static_cast<size_t>(nrows)) * sizeof(int32_t)));
  if (compact) {
    out->terms.reserve(static_cast<size_t>(nrows));
    out->monomials.reserve(terms);
    out->coefficients.reserve(terms);
    std::unordered_map<int32_t, int32_t> numbers;  // of the monomials, by record
    for (int64_t i = 1; i <= nrows; i++) {
      if (i % 64 == 0 && run_poll()) return stopped();
      int32_t *row = list_row(rows, i);
      out->terms.push_back(row_terms(row));
      for (int32_t k = 1; k < row[ROW_LEN]; k += 2) {
        auto [at, fresh] = numbers.try_emplace(row[k], static_cast<int32_t>(numbers.size()));
        if (fresh) out->exponents.insert(out->exponents.end(), expon + row[k], expon + row[k] + n);
        out->monomials.push_back(at->second);
        out->coefficients.push_back(static_cast<uint32_t>(row[k + 1]));
      }
      // Each row goes once it is in the image.
      mem_free(row);
      list_set(rows, i, nullptr);
    }
  } else {
    // Each row at its place, the rows on the workers (a stop is seen once
    // they are done, a few milliseconds); each row goes once it is in the
    // image.
    out->terms.resize(static_cast<size_t>(nrows));
    if (exponents) out->exponents.resize(terms * static_cast<size_t>(n));
    out->coefficients.resize(terms);
    runtime_for(nrows, 16, [&](int64_t begin, int64_t end) {
      for (int64_t i = begin; i < end; i++) {
        int32_t *row = list_row(rows, i + 1);
        size_t at = first[static_cast<size_t>(i)];
        out->terms[static_cast<size_t>(i)] = row_terms(row);
        int32_t *x = exponents ? out->exponents.data() + at * static_cast<size_t>(n) : nullptr;
        for (int32_t k = 1; k < row[ROW_LEN]; k += 2, at++) {
          if (exponents) {
            std::copy(expon + row[k], expon + row[k] + n, x);
            x += n;
          }
          out->coefficients[at] = static_cast<uint32_t>(row[k + 1]);
        }
        mem_free(row);
        list_set(rows, i + 1, nullptr);
      }
    });
    if (run_poll()) return stopped();
  }
  if (live) live();
  basis_free();
  table_free();
  return ITERATE_DONE;
}

iterate_status image_run(const std::vector<modular_poly> &in, int32_t n, uint32_t p, trace_recorder *rec,
                         image *out, const std::function<void()> &live, bool compact, bool exponents) {
  try {
    return image_steps(in, n, p, rec, out, live, compact, exponents);
  } catch (...) {
    // The steps released their own; the run state is left.
    run_recording = nullptr;
    basis_free();
    table_free();
    throw;
  }
}

// Every coefficient of an image but the leading ones.
mem_vector<uint32_t> image_tails(const image &im) {
  // Each polynomial's first term in the image; its tail starts as many
  // places earlier as polynomials come before it.
  size_t n = im.terms.size();
  mem_vector<size_t> first(n + 1, 0);
  for (size_t i = 0; i < n; i++) first[i + 1] = first[i] + static_cast<size_t>(im.terms[i]);
  mem_vector<uint32_t> r(first[n] - n);
  runtime_for(static_cast<int64_t>(n), 16, [&](int64_t begin, int64_t end) {
    for (auto i = static_cast<size_t>(begin); i < static_cast<size_t>(end); i++)
      std::copy(im.coefficients.begin() + static_cast<int64_t>(first[i] + 1),
                im.coefficients.begin() + static_cast<int64_t>(first[i + 1]), r.begin() + static_cast<int64_t>(first[i] - i));
  });
  return r;
}

// A basis modulo p as polynomials with integer coefficients in [1, p).
std::vector<modular_poly> image_polys(const image &im, int32_t nvars) {
  std::vector<modular_poly> basis;
  size_t at = 0;
  for (int32_t terms : im.terms) {
    modular_poly f;
    f.exponents.assign(im.exponents.begin() + static_cast<int64_t>(at * static_cast<size_t>(nvars)),
                       im.exponents.begin() + static_cast<int64_t>((at + terms) * static_cast<size_t>(nvars)));
    for (int32_t k = 0; k < terms; k++) f.coefficients.emplace_back(im.coefficients[at + k]);
    at += static_cast<size_t>(terms);
    basis.push_back(std::move(f));
  }
  return basis;
}
