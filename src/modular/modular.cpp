// The modular method: a traced run, replays in batches, Chinese remaindering,
// rational reconstruction and a final check.
#include "modular/modular.h"

#include <flint/fmpq.h>
#include <flint/fmpz.h>
#include <flint/fmpz_vec.h>
#include <flint/ulong_extras.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <numeric>
#include <random>
#include <set>
#include <thread>

#include "basis/basis.h"
#include "basis/recorder.h"
#include "host/host.h"
#include "host/memory.h"
#include "linalg/matrix.h"
#include "linalg/row.h"
#include "linalg/runtime.h"
#include "modular/image.h"
#include "modular/parts.h"
#include "modular/replay.h"
#include "modular/trace.h"
#include "monomials/order.h"
#include "monomials/table.h"
#include "stats/stats.h"

// The store's block of 16384 initial records must stay in the 32-bit range.
static constexpr int64_t MODULAR_MAX_VARS = INT32_MAX / 16384 - REC_EXTRA;
static constexpr int MODULAR_TRACES = 6;         // first primes tried before giving up

int modular_cmp(const int32_t *a, const int32_t *b, int32_t nvars) {
  return order_form_cmp(run_order, a, b, nvars, order_degree(run_order, a, nvars), order_degree(run_order, b, nvars));
}

modular_poly modular_normalize(const modular_poly &f, int32_t nvars) {
  std::vector<size_t> order(f.terms());
  std::iota(order.begin(), order.end(), 0);
  const int32_t *e = f.exponents.data();
  auto at = [e, nvars](size_t t) { return e + t * static_cast<size_t>(nvars); };
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return modular_cmp(at(a), at(b), nvars) > 0; });
  modular_poly g;
  for (size_t r = 0; r < order.size();) {
    mpq_class c = 0;
    size_t s = r;
    for (; s < order.size() && modular_cmp(at(order[s]), at(order[r]), nvars) == 0; s++) c += f.coefficients[order[s]];
    if (c != 0) {
      g.exponents.insert(g.exponents.end(), at(order[r]), at(order[r]) + nvars);
      g.coefficients.push_back(c);
    }
    r = s;
  }
  return g;
}

namespace {

// 31-bit primes: the given ones first, then drawn by a seeded generator;
// none twice.
class prime_source {
 public:
  explicit prime_source(const modular_options &o) : given_(o.primes), rng_(o.seed) {}
  uint32_t next() {
    while (pos_ < given_.size()) {
      uint32_t p = given_[pos_++];
      if (used_.insert(p).second) return p;
    }
    for (;;) {
      uint64_t x = (uint64_t{1} << 30) + rng_() % (uint64_t{1} << 30);
      uint64_t p = n_nextprime(x, 1);
      if (p < (uint64_t{1} << 31) && used_.insert(static_cast<uint32_t>(p)).second) return static_cast<uint32_t>(p);
    }
  }

 private:
  std::vector<uint32_t> given_;
  size_t pos_ = 0;
  std::mt19937_64 rng_;
  std::set<uint32_t> used_;
};

// True when the phase in progress should end at once: the run passed its
// ceiling or a stop was asked for (polled on the run's thread only).
bool halted() { return mem_exhausted() || run_poll(); }

// Runs f(k) for every k in [0, count) on the workers, the calling thread
// among them.  Once no k is left to start, the calling thread, the only one
// that may ask the host about a stop, polls while the others finish theirs
// (woken when the last one ends): so a stop is seen within a poll interval
// in every phase, whichever thread holds the longest task.
template <class F>
void run_polled(size_t count, F &&f) {
  int workers = runtime_workers();
  if (workers == 1 || count <= 1) {
    for (size_t k = 0; k < count; k++) f(k);
    return;
  }
  struct job {
    job(size_t n, int t, F *fn) : count(n), tasks(t), f(fn) {}
    size_t count;
    int tasks;
    F *f;
    std::atomic<size_t> next{0};
    std::mutex lock;  // busy and its wake-up
    std::condition_variable idle;
    int busy = 0;  // tasks inside f, or about to take a k
  } j(count, static_cast<int>(std::min<size_t>(count, static_cast<size_t>(workers))), &f);
  runtime_section(
      [](void *arg) {
        auto &jb = *static_cast<job *>(arg);
        auto take = [&jb] {
          struct leave {
            job &jb;
            ~leave() {
              std::lock_guard<std::mutex> held(jb.lock);
              if (--jb.busy == 0) jb.idle.notify_one();
            }
          };
          for (;;) {
            {
              std::lock_guard<std::mutex> held(jb.lock);
              jb.busy++;
            }
            leave done{jb};
            size_t k = jb.next.fetch_add(1, std::memory_order_relaxed);
            if (k >= jb.count) return;
            (*jb.f)(k);
          }
        };
        runtime_tasks tasks;
        for (int t = 1; t < jb.tasks; t++) runtime_spawn(tasks, take);
        try {
          take();
        } catch (...) {
          jb.next.store(jb.count, std::memory_order_relaxed);
          try {
            runtime_sync(tasks);
          } catch (...) {
          }
          throw;
        }
        std::unique_lock<std::mutex> held(jb.lock);
        while (!jb.idle.wait_for(held, std::chrono::milliseconds(10), [&jb] { return jb.busy == 0; })) {
          held.unlock();
          run_poll();
          held.lock();
        }
        held.unlock();
        runtime_sync(tasks);
      },
      &j);
}

// A batch of replays, run side by side on the workers.
struct replay_batch {
  replay_batch(const trace &record, const std::vector<modular_poly> &input, std::vector<uint32_t> ps, int cert)
      : t(&record), in(&input), primes(std::move(ps)), status(primes.size(), REPLAY_UNLUCKY),
        residues(primes.size()), certify(cert) {}

  const trace *t;
  const std::vector<modular_poly> *in;
  std::vector<uint32_t> primes;
  std::vector<replay_status> status;
  mem_vector<mem_vector<uint32_t>> residues;
  int certify;  // combinations of the zero rows per matrix (see replay_run)
  const modular_transform *transform = nullptr;
  std::atomic<bool> stop{false};
};

void replay_one(replay_batch &b, size_t k) {
  if (run_poll()) b.stop.store(true, std::memory_order_relaxed);
  if (b.stop.load(std::memory_order_relaxed)) {
    b.status[k] = REPLAY_STOPPED;
    return;
  }
  uint32_t p = b.primes[k];
  mem_vector<mem_vector<uint32_t>> inputs(b.in->size());
  for (size_t i = 0; i < b.in->size(); i++) {
    if (!image_input_mod((*b.in)[i], p, &inputs[i])) {
      b.status[k] = REPLAY_UNLUCKY;
      return;
    }
  }
  b.status[k] = replay_run(*b.t, inputs, p, b.stop, &b.residues[k], b.certify);
  if (b.status[k] == REPLAY_DONE && b.transform != nullptr &&
      !b.transform->map(p, false, b.t->basis_terms, b.t->basis_exponents, &b.residues[k]))
    b.status[k] = REPLAY_UNLUCKY;
  if (b.status[k] != REPLAY_DONE) mem_vector<uint32_t>().swap(b.residues[k]);
}

// The replays of a batch, the primes taken in order.
void replay_all(replay_batch &b) {
  run_polled(b.primes.size(), [&b](size_t k) { replay_one(b, k); });
}

// Runs f(begin, end) over [0, n) in chunks on the workers, about four per
// worker and at least 512 indices each.  Chunks that use FLINT keep their
// big integers to themselves and release FLINT's caches of their thread
// when they end, so nothing FLINT holds crosses threads; few chunks keep
// that release rare.  A chunk ends early once halted() says so, after
// releasing its FLINT objects; its caller then asks why.
template <class F>
void for_chunks(size_t n, F &&f) {
  size_t chunk = std::max<size_t>(512, n / (4 * static_cast<size_t>(runtime_workers())) + 1);
  run_polled((n + chunk - 1) / chunk, [&](size_t k) { f(k * chunk, std::min(n, (k + 1) * chunk)); });
}

// Asked every so many coefficients within a chunk.
constexpr size_t HALT_STRIDE = 64;

// The images of the coefficients: those combined so far as x[i] modulo m,
// and the images of further primes kept as they are until the next full
// reconstruction.  Between those, a few probe coefficients (the ones that
// failed last) are combined and reconstructed alone: while one of them
// fails, a full reconstruction would fail too.
class crt_state {
  static constexpr size_t MAX_PROBES = 96;

 public:
  explicit crt_state(size_t n) : x_(n), m_(1) {
    // The last coefficients (those of the elements of highest leading
    // monomial, which tend to be the largest) and a random sample.
    for (size_t k = 0; k < 16 && k < n; k++) add_probe(n - 1 - k);
    for (size_t k = 0; k < 48 && n > 0; k++) add_probe(rng_() % n);
  }

  void add(uint32_t p, mem_vector<uint32_t> residues) {
    pending_primes_.push_back(p);
    pending_.push_back(std::move(residues));
  }

  void add_probe(size_t i) {
    if (i < x_.size() && std::find(probes_.begin(), probes_.end(), i) == probes_.end()) probes_.push_back(i);
  }

  size_t bits() const {
    mpz_class m = m_;
    for (uint32_t p : pending_primes_) m *= p;
    return mpz_sizeinbase(m.get_mpz_t(), 2);
  }

  // True when every probe coefficient reconstructs from all images.
  bool probe() const {
    size_t count = pending_.size() + (m_ == 1 ? 0 : 1);
    if (count == 0) return false;
    fmpz *moduli = _fmpz_vec_init(static_cast<slong>(count));
    fmpz *values = _fmpz_vec_init(static_cast<slong>(count));
    size_t base = count - pending_.size();
    if (base == 1) fmpz_set_mpz(moduli, m_.get_mpz_t());
    for (size_t k = 0; k < pending_.size(); k++) fmpz_set_ui(moduli + base + k, pending_primes_[k]);
    fmpz_t x, m;
    fmpq_t v;
    fmpz_init(x);
    fmpz_init(m);
    fmpq_init(v);
    _fmpz_vec_prod(m, moduli, static_cast<slong>(count));
    bool ok = true;
    for (size_t i : probes_) {
      if (base == 1) fmpz_set_mpz(values, x_[i].get_mpz_t());
      for (size_t k = 0; k < pending_.size(); k++) fmpz_set_ui(values + base + k, pending_[k][i]);
      if (count == 1)
        fmpz_set(x, values);
      else
        fmpz_multi_CRT(x, moduli, values, static_cast<slong>(count), 0);
      if (fmpq_reconstruct_fmpz(v, x, m) == 0) {
        ok = false;
        break;
      }
    }
    fmpz_clear(x);
    fmpz_clear(m);
    fmpq_clear(v);
    _fmpz_vec_clear(moduli, static_cast<slong>(count));
    _fmpz_vec_clear(values, static_cast<slong>(count));
    return ok;
  }

  // Combines every kept image, then reconstructs every coefficient; false
  // when one fails.  The attempt ends at the first failure; that
  // coefficient becomes a probe, and so do a few others drawn at random,
  // so that the next attempt waits for them too.
  bool reconstruct(mem_vector<mpq_class> *out) {
    combine();
    out->assign(x_.size(), mpq_class(0));
    std::atomic<size_t> failed{x_.size()};
    for_chunks(x_.size(), [&](size_t begin, size_t end) {
      fmpz_t m, x;
      fmpq_t v;
      fmpz_init(m);
      fmpz_init(x);
      fmpq_init(v);
      fmpz_set_mpz(m, m_.get_mpz_t());
      for (size_t i = begin; i < end && failed.load(std::memory_order_relaxed) == x_.size(); i++) {
        if ((i - begin) % HALT_STRIDE == HALT_STRIDE - 1 && halted()) break;
        fmpz_set_mpz(x, x_[i].get_mpz_t());
        if (fmpq_reconstruct_fmpz(v, x, m) == 0) {
          failed.store(i, std::memory_order_relaxed);
          break;
        }
        fmpz_get_mpz((*out)[i].get_num_mpz_t(), fmpq_numref(v));
        fmpz_get_mpz((*out)[i].get_den_mpz_t(), fmpq_denref(v));
      }
      fmpz_clear(m);
      fmpz_clear(x);
      fmpq_clear(v);
      flint_cleanup();
    });
    if (failed.load() == x_.size()) return true;
    add_probe(failed.load());
    for (int k = 0; k < 8 && probes_.size() < MAX_PROBES; k++) add_probe(rng_() % x_.size());
    return false;
  }

 private:
  // One Chinese remaindering over the product so far and the kept primes,
  // whose plan is made once for all coefficients.
  void combine() {
    size_t g = pending_.size();
    if (g == 0) return;
    bool first = m_ == 1;
    size_t count = first ? g : g + 1;
    fmpz *moduli = _fmpz_vec_init(static_cast<slong>(count));
    if (!first) fmpz_set_mpz(moduli, m_.get_mpz_t());
    for (size_t k = 0; k < g; k++) fmpz_set_ui(moduli + (count - g) + k, pending_primes_[k]);
    fmpz_multi_CRT_t plan;
    fmpz_multi_CRT_init(plan);
    if (count > 1) fmpz_multi_CRT_precompute(plan, moduli, static_cast<slong>(count));
    for_chunks(x_.size(), [&](size_t begin, size_t end) {
      fmpz *values = _fmpz_vec_init(static_cast<slong>(count));
      fmpz_t y;
      fmpz_init(y);
      for (size_t i = begin; i < end; i++) {
        if ((i - begin) % HALT_STRIDE == HALT_STRIDE - 1 && halted()) break;
        if (!first) fmpz_set_mpz(values, x_[i].get_mpz_t());
        for (size_t k = 0; k < g; k++) fmpz_set_ui(values + (count - g) + k, pending_[k][i]);
        if (count > 1)
          fmpz_multi_CRT_precomp(y, plan, values, 0);
        else
          fmpz_set(y, values);
        fmpz_get_mpz(x_[i].get_mpz_t(), y);
      }
      _fmpz_vec_clear(values, static_cast<slong>(count));
      fmpz_clear(y);
      flint_cleanup();
    });
    for (uint32_t p : pending_primes_) m_ *= p;
    fmpz_multi_CRT_clear(plan);
    _fmpz_vec_clear(moduli, static_cast<slong>(count));
    pending_.clear();
    pending_primes_.clear();
    flint_cleanup();
  }

  std::mt19937_64 rng_{1};
  mem_vector<mpz_class> x_;
  mpz_class m_;
  std::vector<uint32_t> pending_primes_;
  mem_vector<mem_vector<uint32_t>> pending_;
  std::vector<size_t> probes_;
};

// The candidate basis from the trace's terms and the reconstructed tails.
std::vector<modular_poly> candidate_basis(const trace &t, mem_vector<mpq_class> tails) {
  std::vector<modular_poly> basis;
  size_t e = 0, c = 0;
  auto n = static_cast<size_t>(t.nvars);
  for (int32_t terms : t.basis_terms) {
    modular_poly f;
    for (int32_t k = 0; k < terms; k++, e += n) {
      if (k > 0 && tails[c] == 0) {
        c++;
        continue;
      }
      f.exponents.insert(f.exponents.end(), t.basis_exponents.begin() + static_cast<int64_t>(e),
                         t.basis_exponents.begin() + static_cast<int64_t>(e + n));
      if (k == 0)
        f.coefficients.emplace_back(1);
      else
        f.coefficients.push_back(std::move(tails[c++]));
    }
    basis.push_back(std::move(f));
  }
  return basis;
}

// The first coefficient of the candidate that some image disagrees with,
// or the candidate's size: n/d agrees with r modulo p when d is a unit
// there and n = r d.
size_t first_disagreement(const mem_vector<mpq_class> &candidate, const std::vector<uint32_t> &primes,
                          const std::vector<mem_vector<uint32_t> *> &images) {
  std::atomic<size_t> differs{candidate.size()};
  for_chunks(candidate.size(), [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end && differs.load(std::memory_order_relaxed) == candidate.size(); i++) {
      if ((i - begin) % HALT_STRIDE == HALT_STRIDE - 1 && halted()) break;
      const mpq_class &q = candidate[i];
      bool integer = mpz_cmp_ui(q.get_den_mpz_t(), 1) == 0;
      for (size_t k = 0; k < primes.size(); k++) {
        uint32_t p = primes[k];
        uint64_t d = integer ? 1 : mpz_mod_ui(q.get_den(), p);
        if (d == 0 || mpz_mod_ui(q.get_num(), p) != d * (*images[k])[i] % p) {
          differs.store(i, std::memory_order_relaxed);
          break;
        }
      }
    }
  });
  return differs.load();
}

// The outcome of one attempt with one traced prime.
enum attempt_status { ATTEMPT_DONE, ATTEMPT_STOPPED, ATTEMPT_REFUSED, ATTEMPT_UNLUCKY };

// Asked at the end of every phase, before its result is used (a phase that
// was halted leaves it unfinished): past the ceiling the run ends as out of
// memory, by an exception; on a stop the attempt ends as stopped.
bool stopped_here() {
  mem_check();
  if (!run_stopped()) return false;
  fputs("computation aborted\n", stats_out);
  return true;
}

struct modular_run {
  const std::vector<modular_poly> &in;
  int32_t n;
  prime_source primes;
  const modular_options &options;
  const trace *given;  // the trace the next attempt replays, if any
  const modular_transform *transform;
  int64_t used = 0;
  int64_t discarded = 0;
  int64_t traces = 0;
  size_t bits = 0;

  attempt_status attempt(std::vector<modular_poly> *basis);
};

attempt_status modular_run::attempt(std::vector<modular_poly> *basis) {
  uint32_t p1 = primes.next();
  while (!image_sees_input(in, p1)) {
    fprintf(stats_out, "modular:   prime %u divides an input coefficient: discarded\n", p1);
    discarded++;
    p1 = primes.next();
  }
  trace recorded;
  recorded.nvars = n;
  const trace &t = given != nullptr ? *given : recorded;
  mem_vector<uint32_t> tails;
  if (given != nullptr) {
    // A given trace serves every prime, the first one too.
    given = nullptr;
    fprintf(stats_out, "modular:   given trace, first prime %u\n", p1);
    replay_batch b(t, in, {p1}, 0);
    replay_all(b);
    if (stopped_here()) return ATTEMPT_STOPPED;
    if (b.status[0] != REPLAY_DONE) {
      fprintf(stats_out, "modular:   the given trace does not fit: recording one\n");
      discarded++;
      return ATTEMPT_UNLUCKY;
    }
    tails = std::move(b.residues[0]);
  } else {
    fprintf(stats_out, "modular:   trace prime %u\n", p1);
    traces++;
    trace_recorder rec(&recorded);
    image first;
    iterate_status s = image_run(in, n, p1, &rec, &first);
    if (s == ITERATE_STOPPED) return ATTEMPT_STOPPED;
    if (s == ITERATE_OVERFLOW) return ATTEMPT_REFUSED;
    mem_check();  // the recording may have failed
    mem_give_back();
    tails = image_tails(first);
  }
  int64_t kept = 0, dropped = 0;
  for (const trace_matrix &m : t.matrices) {
    kept += m.nrows;
    dropped += m.dropped;
  }
  fprintf(stats_out, "modular:   trace: %d matrices, %lld rows kept, %lld zero rows left out, %.1f MB\n",
         static_cast<int>(t.matrices.size()), static_cast<long long>(kept), static_cast<long long>(dropped),
         static_cast<double>(t.bytes()) / (1024.0 * 1024.0));
  if (transform != nullptr && !transform->map(p1, true, t.basis_terms, t.basis_exponents, &tails))
    return ATTEMPT_REFUSED;
  crt_state crt(tails.size());
  crt.add(p1, std::move(tails));
  used++;
  bits = crt.bits();

  // Rounds of one replay per worker (at least two before a candidate is
  // found): a round of many replays side by side takes little longer than
  // one replay.  The images are kept, and combined in full only once the
  // probe coefficients reconstruct, so a round costs its replays and little
  // more.
  int workers = runtime_workers();
  size_t batch = static_cast<size_t>(std::max(2, workers));
  mem_vector<mpq_class> candidate;
  bool have_candidate = crt.probe() && crt.reconstruct(&candidate);
  int check_failures = 0;
  for (;;) {
    if (stopped_here()) return ATTEMPT_STOPPED;
    phase_clock start = phase_start();
    // With a candidate the round checks it, which one new prime does:
    // on one worker the round is that one.
    size_t count = have_candidate && workers == 1 ? 1 : batch;
    std::vector<uint32_t> round;
    for (size_t k = 0; k < count; k++) round.push_back(primes.next());
    replay_batch b(t, in, std::move(round), 0);
    b.transform = transform;
    replay_all(b);
    if (stopped_here()) return ATTEMPT_STOPPED;
    mem_give_back();
    std::vector<uint32_t> good;
    std::vector<mem_vector<uint32_t> *> images;
    for (size_t k = 0; k < count; k++) {
      if (b.status[k] == REPLAY_DONE) {
        good.push_back(b.primes[k]);
        images.push_back(&b.residues[k]);
      }
    }
    int64_t bad = static_cast<int64_t>(count - good.size());
    discarded += bad;
    double sec, cpu;
    phase_stop(start, &sec, &cpu);
    fprintf(stats_out, "modular:   replays of %d prime%s from %u: %d agree, %d discarded, %5.3f sec   %5.3f cpu\n",
            static_cast<int>(count), count == 1 ? "" : "s", b.primes[0], static_cast<int>(good.size()),
            static_cast<int>(bad), sec, cpu);
    if (good.empty()) {
      fprintf(stats_out, "modular:   no replay agrees with the trace: trace prime %u discarded\n", p1);
      discarded++;
      used--;
      return ATTEMPT_UNLUCKY;
    }

    // A candidate that every new image agrees with is stable: n/d agrees
    // with r modulo p when d is a unit and n = r d there.
    bool stable = have_candidate;
    if (stable) {
      size_t differs = first_disagreement(candidate, good, images);
      if (stopped_here()) return ATTEMPT_STOPPED;
      stable = differs == candidate.size();
      if (!stable) crt.add_probe(differs);
    }
    if (stable) {
      fprintf(stats_out, "modular:   reconstruction stable on %d further prime%s\n", static_cast<int>(good.size()),
              good.size() == 1 ? "" : "s");
      // The check: the basis modulo one more prime, from a replay that
      // certifies it (the rows that vanished in the run must vanish again),
      // must be the candidate's image.
      uint32_t pc = primes.next();
      while (!image_sees_input(in, pc)) pc = primes.next();
      // A given trace's zero rows were zero for another system: they get
      // the certification a replay modulo p of a learned trace gets.
      replay_batch check(t, in, {pc}, &t == &recorded ? 1 : 3);
      check.transform = transform;
      replay_all(check);
      if (stopped_here()) return ATTEMPT_STOPPED;
      bool agrees = check.status[0] == REPLAY_DONE &&
                    first_disagreement(candidate, check.primes, {&check.residues[0]}) == candidate.size();
      if (stopped_here()) return ATTEMPT_STOPPED;
      if (agrees) {
        fprintf(stats_out, "modular:   check modulo %u: the basis agrees\n", pc);
        *basis = transform != nullptr ? transform->build(std::move(candidate))
                                      : candidate_basis(t, std::move(candidate));
        mem_check();
        if (options.given_served != nullptr) *options.given_served = &t != &recorded;
        if (options.learned != nullptr && &t == &recorded) {
          *options.learned = std::move(recorded);
          if (options.learned_prime != nullptr) *options.learned_prime = p1;
        }
        return ATTEMPT_DONE;
      }
      fprintf(stats_out, "modular:   check modulo %u: the basis differs\n", pc);
      if (++check_failures >= 2) return ATTEMPT_UNLUCKY;
    }

    phase_clock rstart = phase_start();
    for (size_t k = 0; k < good.size(); k++) crt.add(good[k], std::move(*images[k]));
    used += static_cast<int64_t>(good.size());
    bits = crt.bits();
    bool full = crt.probe();
    have_candidate = full && crt.reconstruct(&candidate);
    if (stopped_here()) return ATTEMPT_STOPPED;
    phase_stop(rstart, &sec, &cpu);
    fprintf(stats_out, "modular:   %lld primes used, %lld discarded, %d bits; reconstruction %s, %5.3f sec\n",
            static_cast<long long>(used), static_cast<long long>(discarded), static_cast<int>(bits),
            have_candidate ? "complete" : full ? "incomplete" : "not yet tried", sec);
  }
}

}  // namespace

bool modular_input(const std::vector<modular_poly> &input, int32_t nvars, std::vector<modular_poly> *in) {
  in->clear();
  if (nvars < 0 || nvars > MODULAR_MAX_VARS) return false;
  for (const modular_poly &f : input) {
    modular_poly g = modular_normalize(f, nvars);
    for (size_t t = 0; t < g.terms(); t++) {
      int64_t d = 0;
      for (int32_t k = 0; k < nvars; k++) {
        int32_t e = g.exponents[t * static_cast<size_t>(nvars) + k];
        if (e < 0) return false;
        d += e;
      }
      if (d > INT32_MAX) return false;
    }
    if (g.terms() > 0) in->push_back(std::move(g));
  }
  return true;
}

void modular_begin(void **kernel) {
  host_kernel = kernel;
  run_begin();
  mem_begin_run(entry_memory_ceiling(kernel));
}

// The input normalized in the run's order, zero polynomials left out, and
// the workers set up; false when the engine cannot take it.
static bool modular_prepare(void **kernel, int32_t nvars, const std::vector<modular_poly> &input,
                            std::vector<modular_poly> &in) {
  if (!modular_input(input, nvars, &in)) return false;
  mem_check();
  velt_init(kernel);
  return true;
}

static modular_status modular_compute(void **kernel, int32_t nvars, const std::vector<modular_poly> &input,
                                      const modular_options &options, std::vector<modular_poly> *basis) {
  basis->clear();
  if (nvars < 0 || nvars > MODULAR_MAX_VARS) return MODULAR_REFUSED;
  order_scope order(options.order);
  modular_begin(kernel);
  mem_numbers counted;
  std::vector<modular_poly> in;
  if (!modular_prepare(kernel, nvars, input, in)) return MODULAR_REFUSED;
  if (in.empty()) {
    fputs("modular:   no nonzero polynomial: the basis is empty\n", stats_out);
    return MODULAR_DONE;
  }
  phase_clock start = phase_start();
  modular_run run{in, nvars, prime_source(options), options, options.given, options.transform};
  for (int a = 0; a < MODULAR_TRACES; a++) {
    attempt_status s = run.attempt(basis);
    if (options.summary != nullptr)
      *options.summary = {run.used, run.discarded, run.traces, static_cast<int64_t>(run.bits)};
    if (s == ATTEMPT_STOPPED) {
      basis->clear();
      return MODULAR_STOPPED;
    }
    if (s == ATTEMPT_REFUSED) return MODULAR_REFUSED;
    if (s == ATTEMPT_DONE) {
      double sec, cpu;
      phase_stop(start, &sec, &cpu);
      fprintf(stats_out, "modular:   %lld primes used, %lld discarded, %d bits, %d polynomials\n",
             static_cast<long long>(run.used), static_cast<long long>(run.discarded), static_cast<int>(run.bits),
             static_cast<int>(basis->size()));
      fprintf(stats_out, "modular:   %7.3f sec   %7.3f cpu\n", sec, cpu);
      return MODULAR_DONE;
    }
  }
  fprintf(stats_out, "modular:   no prime gave a consistent basis\n");
  return MODULAR_FAILED;
}

modular_status modular_groebner(void **kernel, int32_t nvars, const std::vector<modular_poly> &input,
                                const modular_options &options, std::vector<modular_poly> *basis) {
  try {
    return modular_compute(kernel, nvars, input, options, basis);
  } catch (const std::bad_alloc &) {
    // Every engine run released its state; the rest goes with the stack.
    basis->clear();
    return MODULAR_OUT_OF_MEMORY;
  }
}

// One run modulo p into *im; with basis set, the image is then written
// there as polynomials (and *im left empty).  GMP's numbers count for the
// whole of it.
static modular_status modular_image_run(void **kernel, int32_t nvars, const std::vector<modular_poly> &input,
                                        uint32_t p, const modular_options &options, image *im,
                                        std::vector<modular_poly> *basis) {
  *im = image{};
  if (basis != nullptr) basis->clear();
  if (nvars < 0 || nvars > MODULAR_MAX_VARS) return MODULAR_REFUSED;
  order_scope order(options.order);
  modular_begin(kernel);
  mem_numbers counted;
  std::vector<modular_poly> in;
  if (!modular_prepare(kernel, nvars, input, in)) return MODULAR_REFUSED;
  iterate_status s = image_run(in, nvars, p, nullptr, im);
  if (s == ITERATE_STOPPED) return MODULAR_STOPPED;
  if (s == ITERATE_OVERFLOW) return MODULAR_REFUSED;
  if (basis == nullptr) return MODULAR_DONE;
  size_t pos = 0;
  auto n = static_cast<size_t>(nvars);
  for (int32_t terms : im->terms) {
    modular_poly f;
    f.exponents.assign(im->exponents.begin() + static_cast<int64_t>(pos * n),
                       im->exponents.begin() + static_cast<int64_t>((pos + terms) * n));
    for (int32_t t = 0; t < terms; t++) f.coefficients.emplace_back(im->coefficients[pos + t]);
    pos += static_cast<size_t>(terms);
    basis->push_back(std::move(f));
  }
  *im = image{};
  return MODULAR_DONE;
}

modular_status modular_image_groebner(void **kernel, int32_t nvars, const std::vector<modular_poly> &input,
                                      uint32_t p, const modular_options &options, std::vector<modular_poly> *basis) {
  try {
    image im;
    return modular_image_run(kernel, nvars, input, p, options, &im, basis);
  } catch (const std::bad_alloc &) {
    basis->clear();
    return MODULAR_OUT_OF_MEMORY;
  }
}

modular_status modular_image_basis(void **kernel, int32_t nvars, const std::vector<modular_poly> &input, uint32_t p,
                                   const modular_options &options, image *basis) {
  try {
    return modular_image_run(kernel, nvars, input, p, options, basis, nullptr);
  } catch (const std::bad_alloc &) {
    *basis = image{};
    return MODULAR_OUT_OF_MEMORY;
  }
}

// The parts a driver across processes takes (parts.h).
int modular_attempts() { return MODULAR_TRACES; }

bool modular_input_of(void **kernel, int32_t nvars, const std::vector<modular_poly> &input,
                      std::vector<modular_poly> *in) {
  return modular_prepare(kernel, nvars, input, *in);
}

struct modular_primes::impl {
  prime_source source;
};
modular_primes::modular_primes(const modular_options &o) : impl_(new impl{prime_source(o)}) {}
modular_primes::~modular_primes() = default;
uint32_t modular_primes::next() { return impl_->source.next(); }

struct modular_images::impl {
  crt_state crt;
};
modular_images::modular_images(size_t n) : impl_(new impl{crt_state(n)}) {}
modular_images::~modular_images() = default;
void modular_images::add(uint32_t p, mem_vector<uint32_t> residues) { impl_->crt.add(p, std::move(residues)); }
void modular_images::add_probe(size_t i) { impl_->crt.add_probe(i); }
size_t modular_images::bits() const { return impl_->crt.bits(); }
bool modular_images::probe() const { return impl_->crt.probe(); }
bool modular_images::reconstruct(mem_vector<mpq_class> *out) { return impl_->crt.reconstruct(out); }

bool modular_replays(const trace &t, const std::vector<modular_poly> &in, const std::vector<uint32_t> &primes,
                     bool certify, std::vector<replay_status> *status, mem_vector<mem_vector<uint32_t>> *residues) {
  replay_batch b(t, in, primes, certify);
  replay_all(b);
  mem_check();
  *status = std::move(b.status);
  *residues = std::move(b.residues);
  if (run_stopped()) return false;
  mem_give_back();
  return true;
}

std::vector<modular_poly> modular_candidate(const trace &t, mem_vector<mpq_class> tails) {
  return candidate_basis(t, std::move(tails));
}

size_t modular_disagreement(const mem_vector<mpq_class> &candidate, const std::vector<uint32_t> &primes,
                            const std::vector<mem_vector<uint32_t> *> &images) {
  return first_disagreement(candidate, primes, images);
}
