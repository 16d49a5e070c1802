// Learning a run and applying it.
#include "learn/learn.h"

#include <cmath>
#include <cstdio>
#include <new>
#include <random>

#include "host/gbasis.h"
#include "host/host.h"
#include "host/memory.h"
#include "linalg/runtime.h"
#include "monomials/order.h"
#include "modular/image.h"
#include "modular/replay.h"
#include "stats/stats.h"

// The basis of a replay as an image: the trace's terms with the residues as
// their coefficients, zero ones left out.  exps holds the trace's exponents
// (a copy, or the trace's own moved out of it); the terms kept are moved
// down over the ones left out, in place, so that a large basis is held once.
static void learn_replayed_image(const trace &t, const mem_vector<uint32_t> &residues, mem_vector<int32_t> exps,
                                 image *out) {
  *out = image{};
  auto n = static_cast<size_t>(t.nvars);
  out->terms.reserve(t.basis_terms.size());
  out->coefficients.reserve(residues.size() + t.basis_terms.size());
  size_t from = 0, to = 0, c = 0;
  for (int32_t terms : t.basis_terms) {
    int32_t kept = 0;
    for (int32_t k = 0; k < terms; k++, from += n) {
      uint32_t v = k == 0 ? 1 : residues[c++];
      if (v == 0) continue;
      if (to != from)
        std::copy(exps.begin() + static_cast<int64_t>(from), exps.begin() + static_cast<int64_t>(from + n),
                  exps.begin() + static_cast<int64_t>(to));
      to += n;
      out->coefficients.push_back(v);
      kept++;
    }
    out->terms.push_back(kept);
  }
  exps.resize(to);
  out->exponents = std::move(exps);
}

// A run modulo p of normalized polynomials, recorded into *t when set.
static modular_status learn_run_mod(const std::vector<modular_poly> &in, int32_t nvars, uint32_t p, trace *t,
                                    image *basis, const std::function<void()> &live = {}) {
  iterate_status s;
  if (t != nullptr) {
    *t = trace{};
    t->nvars = nvars;
    trace_recorder rec(t);
    s = image_run(in, nvars, p, &rec, basis, live);
  } else {
    s = image_run(in, nvars, p, nullptr, basis, live);
  }
  if (s == ITERATE_STOPPED) return MODULAR_STOPPED;
  if (s == ITERATE_OVERFLOW) return MODULAR_REFUSED;
  return MODULAR_DONE;
}

// A basis modulo p as polynomials, unless the run that made it failed.
static modular_status learn_polys(modular_status s, const image &im, int32_t nvars,
                                  std::vector<modular_poly> *basis) {
  if (s == MODULAR_DONE) *basis = image_polys(im, nvars);
  return s;
}

modular_status learn_run_with(const std::vector<modular_poly> &in, int32_t nvars, uint32_t p,
                              std::vector<modular_poly> *basis, const std::function<void()> &live) {
  image im;
  return learn_polys(learn_run_mod(in, nvars, p, nullptr, &im, live), im, nvars, basis);
}

// Normalizes the input, then rebuilds it from the terms that survive modulo p. The output can hold
// fewer polynomials than the input, so positions in *in need not match positions in input. When
// normalization is refused, *in keeps its old contents.
bool learn_input_mod(const std::vector<modular_poly> &input, int32_t nvars, uint32_t p,
                            std::vector<modular_poly> *in) {
  std::vector<modular_poly> normal;
  if (!modular_input(input, nvars, &normal)) return false;
  in->clear();
  mem_vector<uint32_t> c;
  auto n = static_cast<size_t>(nvars);
  for (const modular_poly &f : normal) {
    image_input_mod(f, p, &c);
    modular_poly g;
    for (size_t t = 0; t < f.terms(); t++) {
      // With residues 1, 0, 3 the first and third terms are kept, each with its exponent vector.
      if (c[t] == 0) continue;
      g.exponents.insert(g.exponents.end(), f.exponents.begin() + static_cast<int64_t>(t * n),
                         f.exponents.begin() + static_cast<int64_t>((t + 1) * n));
      g.coefficients.emplace_back(c[t]);
    }
    // A polynomial that vanishes modulo p leaves no empty entry. Recorded shapes and the systems
    // later compared with them both pass through here, so they count alike.
    if (g.terms() > 0) in->push_back(std::move(g));
  }
  return true;
}

static bool learn_replay(const learn_trace &t, const std::vector<modular_poly> &in, const std::atomic<bool> &stop,
                         replay_status *status, mem_vector<uint32_t> *residues);

// The primes a trace modulo p is recorded modulo (see learn_run).
constexpr uint32_t LEARN_PRIME = 2147483647;
// Stands in when p is LEARN_PRIME itself, so that the recording prime always differs from p.
constexpr uint32_t LEARN_OTHER_PRIME = 2147483629;

modular_status learn_run(void **kernel, int32_t nvars, uint32_t p, const monomial_order &order,
                         const std::vector<modular_poly> &input, learn_trace *learned,
                         std::vector<modular_poly> *basis, modular_groebner_fn over_q) {
  basis->clear();
  if (p != 0) {
    image im;
    return learn_polys(learn_run(kernel, nvars, p, order, input, learned, &im), im, nvars, basis);
  }
  if (learned != nullptr) learned->order = order;
  modular_options options;
  options.order = order;
  trace t;
  uint32_t prime = 0;
  if (learned != nullptr) {
    options.learned = &t;
    options.learned_prime = &prime;
  }
  modular_status s = over_q(kernel, nvars, input, options, basis);
  if (s == MODULAR_DONE && learned != nullptr) {
    learned->rational = true;
    learned->p = prime;
    learned->run = std::move(t);
    learned->run.nvars = nvars;
    learned->shape.clear();
    order_scope scope(order);
    std::vector<modular_poly> in;
    modular_input(input, nvars, &in);
    for (const modular_poly &f : in) learned->shape.push_back(f.exponents);
  }
  return s;
}

modular_status learn_run(void **kernel, int32_t nvars, uint32_t p, const monomial_order &order,
                         const std::vector<modular_poly> &input, learn_trace *learned, image *basis) {
  *basis = image{};
  if (learned != nullptr) learned->order = order;
  order_scope scope(order);
  std::vector<modular_poly> in;
  if (!learn_input_mod(input, nvars, p, &in)) return MODULAR_REFUSED;
  try {
    modular_begin(kernel);
    velt_init(kernel);
    if (learned == nullptr) return learn_run_mod(in, nvars, p, nullptr, basis);
    // The trace is recorded modulo a 31-bit prime, on the coefficients'
    // least representatives (relations among small coefficients kept).
    // Modulo a small p a few of the many coefficients of the new elements
    // vanish by accident, and a trace without their terms would fit no
    // other system; the 31-bit trace has all of them.  The basis modulo p
    // is then the trace's replay.
    std::vector<modular_poly> lifted = in;
    for (modular_poly &f : lifted)
      for (mpq_class &c : f.coefficients)
        if (2 * c > p) c -= p;
    image scratch;
    modular_status s = learn_run_mod(lifted, nvars, p == LEARN_PRIME ? LEARN_OTHER_PRIME : LEARN_PRIME,
                                     &learned->run, &scratch);
    if (s != MODULAR_DONE) return s;
    scratch = image{};
    learned->rational = false;
    learned->p = p;
    learned->shape.clear();
    for (const modular_poly &f : in) learned->shape.push_back(f.exponents);
    std::atomic<bool> stop{false};
    replay_status status;
    mem_vector<uint32_t> residues;
    if (learn_replay(*learned, in, stop, &status, &residues)) {
      learn_replayed_image(learned->run, residues, learned->run.basis_exponents, basis);
      return MODULAR_DONE;
    }
    if (status == REPLAY_STOPPED || run_stopped()) {
      fputs("computation aborted\n", stats_out);
      return MODULAR_STOPPED;
    }
    return learn_run_mod(in, nvars, p, nullptr, basis);
  } catch (const std::bad_alloc &) {
    *basis = image{};
    return MODULAR_OUT_OF_MEMORY;
  }
}

// Whether two descriptions name one order.
static bool learn_same_order(const monomial_order &a, const monomial_order &b) {
  // The second order counts only when there is a block; with block 0 a difference in it is
  // ignored.
  return a.kind == b.kind && a.weights == b.weights && a.block == b.block && (a.block == 0 || a.second == b.second);
}

// Tests from cheap to costly: variables, modulus and order first (LEARN_FOREIGN), then the
// normalized terms (LEARN_SHAPE). LEARN_FITS speaks of terms only; whether the coefficients suit
// the trace shows in the replay. *why is written only on a mismatch.
learn_fit_status learn_fit(const learn_trace &t, const std::vector<std::string> &variables, int64_t p,
                           const monomial_order *order, const std::vector<modular_poly> &input, std::string *why) {
  if (variables != t.variables) {
    *why = "the trace was learned on other variables";
    return LEARN_FOREIGN;
  }
  if (t.rational ? p != 0 : p != static_cast<int64_t>(t.p)) {
    *why = "the trace was learned " + (t.rational ? std::string("over the rationals") : "modulo " + std::to_string(t.p));
    return LEARN_FOREIGN;
  }
  // A null order means the caller names none, and the trace's own is used.
  if (order != nullptr && !learn_same_order(*order, t.order)) {
    *why = "the trace was learned in another monomial order";
    return LEARN_FOREIGN;
  }
  order_scope scope(t.order);
  std::vector<modular_poly> in;
  auto nvars = static_cast<int32_t>(variables.size());
  if (t.rational ? !modular_input(input, nvars, &in) : !learn_input_mod(input, nvars, t.p, &in)) {
    *why = "the system cannot be computed with";
    return LEARN_SHAPE;
  }
  if (in.size() != t.shape.size()) {
    *why = "the system has " + std::to_string(in.size()) + " nonzero polynomials, the learned one had " +
           std::to_string(t.shape.size());
    return LEARN_SHAPE;
  }
  for (size_t i = 0; i < in.size(); i++) {
    // Compared position by position, so the sequence of the polynomials matters as well as their
    // terms.
    if (in[i].exponents != t.shape[i]) {
      *why = "polynomial " + std::to_string(i + 1) + " has other terms than the learned one";
      return LEARN_SHAPE;
    }
  }
  return LEARN_FITS;
}

// Random combinations of the zero rows per matrix for a chance of a wrong
// basis below 2^-64: each misses a row that should vanish with a chance of
// at most 1/(p - 1).
static int learn_rounds(uint32_t p) {
  // Each round gives about log2(p - 1) bits. For p = 101 that is 6.64 bits, and 64 / 6.64 rounds
  // up to 10 rounds; for p = 3 it is one bit, giving 64. Callers keep p at 3 or more, since p = 2
  // would give zero bits.
  double bits = std::log2(static_cast<double>(p - 1));
  return static_cast<int>(std::min(64.0, std::ceil(64.0 / bits)));
}

// The coefficients of normalized polynomials modulo p (integers, or
// fractions whose denominators p does not divide).
static bool learn_coefficients(const std::vector<modular_poly> &in, uint32_t p,
                               mem_vector<mem_vector<uint32_t>> *coefs) {
  coefs->assign(in.size(), {});
  for (size_t i = 0; i < in.size(); i++)
    if (!image_input_mod(in[i], p, &(*coefs)[i])) return false;
  return true;
}

// One replay modulo p; true with the residues of the basis (see replay_run)
// when the coefficients fit.
static bool learn_replay(const learn_trace &t, const std::vector<modular_poly> &in, const std::atomic<bool> &stop,
                         replay_status *status, mem_vector<uint32_t> *residues) {
  mem_vector<mem_vector<uint32_t>> coefs;
  // With p = 2 a combination is no test: such runs are always made afresh.
  if (t.p < 3 || !learn_coefficients(in, t.p, &coefs)) {
    *status = REPLAY_UNLUCKY;
    return false;
  }
  // Combinations drawn afresh for every replay: the chance holds whatever
  // the coefficients.
  std::random_device entropy;
  uint64_t seed = (static_cast<uint64_t>(entropy()) << 32) ^ entropy();
  *status = replay_run(t.run, coefs, t.p, stop, residues, learn_rounds(t.p), seed, true);
  return *status == REPLAY_DONE;
}

// learn_apply modulo p; with spent set (to the trace itself) the trace's
// record is released after the replay and its exponents become the image's.
static modular_status learn_apply_mod(void **kernel, const learn_trace &t, learn_trace *spent,
                                      const std::vector<modular_poly> &input, image *basis, bool *fell_back) {
  *basis = image{};
  *fell_back = false;
  auto nvars = static_cast<int32_t>(t.variables.size());
  order_scope scope(t.order);
  std::vector<modular_poly> in;
  if (!learn_input_mod(input, nvars, t.p, &in)) return MODULAR_REFUSED;
  try {
    modular_begin(kernel);
    velt_init(kernel);
    phase_clock start = phase_start();
    std::atomic<bool> stop{false};
    replay_status status;
    mem_vector<uint32_t> residues;
    if (learn_replay(t, in, stop, &status, &residues)) {
      if (spent != nullptr) {
        spent->run.matrices = {};
        learn_replayed_image(t.run, residues, std::move(spent->run.basis_exponents), basis);
      } else {
        learn_replayed_image(t.run, residues, t.run.basis_exponents, basis);
      }
      double sec, cpu;
      phase_stop(start, &sec, &cpu);
      fprintf(stats_out, "learn:   replay of the trace: %5.3f sec   %5.3f cpu\n", sec, cpu);
      return MODULAR_DONE;
    }
    if (status == REPLAY_STOPPED || run_stopped()) {
      fputs("computation aborted\n", stats_out);
      return MODULAR_STOPPED;
    }
    fputs("learn:   the coefficients do not fit the trace: computed afresh\n", stats_out);
    *fell_back = true;
    return learn_run_mod(in, nvars, t.p, nullptr, basis);
  } catch (const std::bad_alloc &) {
    *basis = image{};
    return MODULAR_OUT_OF_MEMORY;
  }
}

modular_status learn_apply(void **kernel, const learn_trace &t, const std::vector<modular_poly> &input,
                           image *basis, bool *fell_back) {
  return learn_apply_mod(kernel, t, nullptr, input, basis, fell_back);
}

modular_status learn_apply_once(void **kernel, learn_trace *t, const std::vector<modular_poly> &input,
                                image *basis, bool *fell_back) {
  return learn_apply_mod(kernel, *t, t, input, basis, fell_back);
}

modular_status learn_apply(void **kernel, const learn_trace &t, const std::vector<modular_poly> &input,
                           std::vector<modular_poly> *basis, bool *fell_back, modular_groebner_fn over_q) {
  basis->clear();
  *fell_back = false;
  auto nvars = static_cast<int32_t>(t.variables.size());
  if (!t.rational) {
    image im;
    return learn_polys(learn_apply(kernel, t, input, &im, fell_back), im, nvars, basis);
  }
  modular_options options;
  bool served = false;
  options.given = &t.run;
  options.given_served = &served;
  options.order = t.order;
  modular_status s = over_q(kernel, nvars, input, options, basis);
  *fell_back = s == MODULAR_DONE && !served;
  return s;
}

namespace {

struct many_job {
  const learn_trace *t;
  const std::vector<std::vector<modular_poly>> *in;  // normalized
  std::vector<image> *bases;
  std::vector<replay_status> status;
  const std::function<void(size_t)> *made;
  std::atomic<bool> stop{false};
};

void many_section(void *arg) {
  auto &job = *static_cast<many_job *>(arg);
  std::atomic<size_t> next{0};
  runtime_tasks tasks;
  // As the modular method's replays: the calling thread alone asks the host
  // about interrupts, between and within the replays it runs.
  for (size_t i = 0; i < job.in->size(); i++) {
    runtime_spawn(tasks, [&job, &next] {
      size_t k = next.fetch_add(1, std::memory_order_relaxed);
      if (run_poll()) job.stop.store(true, std::memory_order_relaxed);
      if (job.stop.load(std::memory_order_relaxed)) {
        job.status[k] = REPLAY_STOPPED;
        return;
      }
      mem_vector<uint32_t> residues;
      if (learn_replay(*job.t, (*job.in)[k], job.stop, &job.status[k], &residues)) {
        learn_replayed_image(job.t->run, residues, job.t->run.basis_exponents, &(*job.bases)[k]);
        if (*job.made) (*job.made)(k);
      }
    });
  }
  runtime_sync(tasks);
}

}  // namespace

modular_status learn_apply_many(void **kernel, const learn_trace &t,
                                const std::vector<std::vector<modular_poly>> &systems, std::vector<image> *bases,
                                std::vector<bool> *fell_back, const std::function<void(size_t)> &made) {
  bases->assign(systems.size(), {});
  fell_back->assign(systems.size(), false);
  auto nvars = static_cast<int32_t>(t.variables.size());
  order_scope scope(t.order);
  std::vector<std::vector<modular_poly>> in;
  try {
    modular_begin(kernel);
    for (const std::vector<modular_poly> &s : systems) {
      if (run_poll()) {
        fputs("computation aborted\n", stats_out);
        return MODULAR_STOPPED;
      }
      in.emplace_back();
      if (!learn_input_mod(s, nvars, t.p, &in.back())) return MODULAR_REFUSED;
    }
    velt_init(kernel);
    many_job job{&t, &in, bases, std::vector<replay_status>(in.size(), REPLAY_UNLUCKY), &made};
    runtime_section(many_section, &job);
    if (job.stop.load() || run_stopped()) {
      fputs("computation aborted\n", stats_out);
      return MODULAR_STOPPED;
    }
    for (size_t k = 0; k < in.size(); k++) {
      if (job.status[k] == REPLAY_DONE) continue;
      (*fell_back)[k] = true;
      modular_status s = learn_run_mod(in[k], nvars, t.p, nullptr, &(*bases)[k]);
      if (s != MODULAR_DONE) return s;
      if (made) made(k);
    }
    return MODULAR_DONE;
  } catch (const std::bad_alloc &) {
    if (!made) bases->clear();  // the bases made may be in use
    return MODULAR_OUT_OF_MEMORY;
  }
}

modular_status learn_apply_many(void **kernel, const learn_trace &t,
                                const std::vector<std::vector<modular_poly>> &systems,
                                std::vector<std::vector<modular_poly>> *bases, std::vector<bool> *fell_back) {
  bases->assign(systems.size(), {});
  fell_back->assign(systems.size(), false);
  auto nvars = static_cast<int32_t>(t.variables.size());
  if (!t.rational) {
    std::vector<image> images;
    modular_status s = learn_apply_many(kernel, t, systems, &images, fell_back);
    if (s == MODULAR_DONE)
      for (size_t k = 0; k < images.size(); k++) (*bases)[k] = image_polys(images[k], nvars);
    return s;
  }
  for (size_t k = 0; k < systems.size(); k++) {
    bool fb = false;
    modular_status s = learn_apply(kernel, t, systems[k], &(*bases)[k], &fb);
    (*fell_back)[k] = fb;
    if (s != MODULAR_DONE) return s;
  }
  return MODULAR_DONE;
}
