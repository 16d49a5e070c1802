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
#include <optional>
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
static constexpr int TRIM_ROUNDS = 4;            // rounds of replays between two returns of freed pages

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
  b.status[k] = replay_run(*b.t, inputs, p, b.stop, &b.residues[k], b.certify, 0, true);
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
size_t chunk_size(size_t n) { return std::max<size_t>(512, n / (4 * static_cast<size_t>(runtime_workers())) + 1); }

template <class F>
void for_chunks(size_t n, F &&f) {
  size_t chunk = chunk_size(n);
  run_polled((n + chunk - 1) / chunk, [&](size_t k) { f(k * chunk, std::min(n, (k + 1) * chunk)); });
}

// Asked every so many coefficients within a chunk.
constexpr size_t HALT_STRIDE = 64;

// Remainders of numbers of up to a given count of limbs by one prime p,
// with the powers 2^(64 k) modulo p made once: x modulo p is then a sum of
// independent products of a limb and a power, and two reductions by the
// reciprocal of p, where GMP would make its inverse of p again at every
// call.  Longer numbers go to GMP.
class limb_modulus {
 public:
  limb_modulus(uint32_t p, size_t limbs) : p_(p), m_(~uint64_t{0} / p), power_(limbs + 1) {
    const uint64_t base = (~uint64_t{0} % p + 1) % p;  // 2^64 modulo p
    power_[0] = 1;
    for (size_t k = 1; k <= limbs; k++) power_[k] = power_[k - 1] * base % p;
  }
  uint32_t p() const { return static_cast<uint32_t>(p_); }
  // a b modulo p for a and b below 2^32.
  uint32_t mul(uint64_t a, uint64_t b) const { return static_cast<uint32_t>(reduce64(a * b)); }
  uint32_t of(const mp_limb_t *x, size_t n) const {
    if (n >= power_.size()) return static_cast<uint32_t>(mpn_mod_1(x, static_cast<mp_size_t>(n), p_));
    // Each product is below 2^95: the sum of fewer than 2^32 of them fits.
    unsigned __int128 sum = 0;
    for (size_t k = 0; k < n; k++) sum += static_cast<unsigned __int128>(x[k]) * power_[k];
    return static_cast<uint32_t>(reduce(sum));
  }

 private:
  // x modulo p for x below 2^64: the quotient by the reciprocal is at most
  // one too small.
  uint64_t reduce64(uint64_t x) const {
    auto q = static_cast<uint64_t>((static_cast<unsigned __int128>(x) * m_) >> 64);
    uint64_t r = x - q * p_;
    return r >= p_ ? r - p_ : r;
  }
  // x modulo p for x below 2^128: its high word's remainder times 2^64
  // modulo p (power_[1]), plus its low word's.
  uint64_t reduce(unsigned __int128 x) const {
    uint64_t high = static_cast<uint64_t>(x >> 64);
    uint64_t r = reduce64(static_cast<uint64_t>(x));
    if (high == 0) return r;
    return reduce64(r + reduce64(reduce64(high) * power_[1]));
  }

  uint64_t p_;
  uint64_t m_;
  std::vector<uint64_t> power_;
};

// The limb moduli of the primes, for numbers of up to limbs limbs.
std::vector<limb_modulus> limb_moduli(const std::vector<uint32_t> &primes, size_t limbs) {
  std::vector<limb_modulus> out;
  out.reserve(primes.size());
  for (uint32_t p : primes) out.emplace_back(p, limbs);
  return out;
}

// n/d agrees with the residue r modulo p when d is a unit there and n = r d.
bool agrees(const mpq_class &q, uint32_t p, uint32_t r) {
  bool integer = mpz_cmp_ui(q.get_den_mpz_t(), 1) == 0;
  uint64_t d = integer ? 1 : mpz_mod_ui(q.get_den(), p);
  return d != 0 && mpz_mod_ui(q.get_num(), p) == d * r % p;
}

// The first of n coefficients that some image disagrees with (agree(i, k,
// r) says whether coefficient i agrees with residue r modulo the k-th
// prime), or n.
template <class Agree>
size_t disagreement(size_t n, const std::vector<uint32_t> &primes, const std::vector<mem_vector<uint32_t> *> &images,
                    Agree agree) {
  std::atomic<size_t> differs{n};
  for_chunks(n, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end && differs.load(std::memory_order_relaxed) == n; i++) {
      if ((i - begin) % HALT_STRIDE == HALT_STRIDE - 1 && halted()) break;
      for (size_t k = 0; k < primes.size(); k++) {
        if (!agree(i, k, (*images[k])[i])) {
          differs.store(i, std::memory_order_relaxed);
          break;
        }
      }
    }
  });
  return differs.load();
}

// The coefficients' images, coefficient by coefficient.  An open
// coefficient is held as x modulo m, the product of the primes combined so
// far; the images of further primes are kept until they are a third of all
// and then combined into the open coefficients.  Rational reconstruction
// is tried on a few probe coefficients (the ones that failed last) whenever
// images are combined, and on every open coefficient once three quarters of
// a sample of them reconstruct, or when the caller asks.  A coefficient
// that reconstructs is tentative until the next images agree with it; it is
// then settled and no more primes are combined into it.  Its x is dropped
// then, or at once when its value n/d determines it (d a unit modulo m).
// Many coefficients are far smaller than the largest: their work is done at
// their own size, and the images held are fewer.
//
// The numbers live in flat arrays of limbs, not one GMP number each:
// millions of small blocks cost more to make and to release than the
// arithmetic on them.  The x of the coefficients still held (open, or
// tentative with x kept) are width_ limbs each, side by side in held_;
// the values found are numerator and denominator limbs in the blocks of
// pools_, made into GMP numbers only when they are taken.
class crt_state {
  static constexpr size_t MAX_PROBES = 96;
  // Reconstruction asks for a numerator and denominator 2^4 below the
  // largest m allows, so that a residue reconstructs by chance only once in
  // some 2^8 tries (and then fails at the next images).
  static constexpr ulong MARGIN_BITS = 4;
  static constexpr uint32_t NOT_HELD = UINT32_MAX;
  // A tentative coefficient whose denominator d is a unit modulo the m it
  // was found with is n/d modulo that m: its x is let go and made again
  // from n/d if the images disagree with it (UNIT).
  enum : uint8_t { OPEN, TENTATIVE, UNIT, SETTLED };

  // A value in pools_[block] from limb at: the numerator's limbs (its sign
  // in num), then the denominator's.
  struct value_at {
    uint32_t block = 0;
    uint32_t at = 0;
    int32_t num = 0;  // limbs, negative for a negative numerator
    int32_t den = 0;
  };

  // A block of limbs.  Once it grows past PAGED_LIMBS it lives in pages of
  // its own: it grows and shrinks in place, or the system moves its pages,
  // so that a large block never needs room for two copies of itself, and
  // pages never touched take no memory.  A smaller one stays with the
  // allocator, as does one that is done growing (end_small) below
  // SMALL_LIMBS, so that the many small blocks of a run on many workers
  // take neither pages nor a mapping each.
  struct limb_block {
    static constexpr size_t SMALL_LIMBS = size_t{1} << 15;  // 256 KB
    static constexpr size_t PAGED_LIMBS = size_t{1} << 17;  // 1 MB

    limb_block() = default;
    limb_block(limb_block &&o) noexcept : p(o.p), limbs(o.limbs), pages(o.pages) {
      o.p = nullptr;
      o.limbs = 0;
      o.pages = false;
    }
    limb_block &operator=(limb_block &&) = delete;
    ~limb_block() { release(); }
    void release() {
      if (pages)
        mem_free_pages(p, limbs * sizeof(mp_limb_t));
      else
        mem_free(p);
      p = nullptr;
      limbs = 0;
      pages = false;
    }
    void resize(size_t n) {
      if (n == 0) {
        release();
        return;
      }
      if (n > SIZE_MAX / sizeof(mp_limb_t)) throw std::bad_alloc();
      size_t bytes = n * sizeof(mp_limb_t);
      if (pages) {
        p = static_cast<mp_limb_t *>(mem_resize_pages(p, limbs * sizeof(mp_limb_t), bytes));
      } else if (n < PAGED_LIMBS) {
        p = static_cast<mp_limb_t *>(mem_realloc(p, bytes));
      } else {
        auto *q = static_cast<mp_limb_t *>(mem_calloc_pages(bytes));
        std::copy(p, p + std::min(limbs, n), q);
        mem_free(p);
        p = q;
        pages = true;
      }
      limbs = n;
    }
    // resize(n) for the last time: a small block in pages moves to the
    // allocator.
    void end_small(size_t n) {
      if (!pages || n == 0 || n >= SMALL_LIMBS) {
        resize(n);
        return;
      }
      auto *q = static_cast<mp_limb_t *>(mem_alloc(n * sizeof(mp_limb_t)));
      std::copy(p, p + n, q);
      release();
      p = q;
      limbs = n;
    }
    mp_limb_t *p = nullptr;
    size_t limbs = 0;
    bool pages = false;
  };

  // The values one chunk of a pass found, their limbs side by side in the
  // block that is the pool's block number block after the pass (the
  // values' places name it from the start).
  struct found {
    uint32_t block = 0;
    size_t used = 0;  // limbs
    limb_block limbs;
  };

 public:
  explicit crt_state(size_t n) : state_(n, OPEN), probe_(n, 0), slot_(n), value_(n), m_(1) {
    if (n >= NOT_HELD) throw std::bad_alloc();  // numbered in 32 bits
    restart();
    // The last coefficients (those of the elements of highest leading
    // monomial, which tend to be the largest) and a random sample.
    for (size_t k = 0; k < 16 && k < n; k++) add_probe(n - 1 - k);
    for (size_t k = 0; k < 48 && n > 0; k++) add_probe(rng_() % n);
  }

  size_t size() const { return state_.size(); }

  void add(uint32_t p, mem_vector<uint32_t> residues) {
    pending_primes_.push_back(p);
    pending_.push_back(std::move(residues));
  }

  // A coefficient to watch; one that was settled (an image disagreed with
  // it after its confirmation, which a lucky run makes all but impossible)
  // makes every coefficient start again from the images that come next.
  void add_probe(size_t i) {
    if (i >= state_.size()) return;
    if (state_[i] == SETTLED) {
      restart();
      return;
    }
    if (probe_[i] == 0) {
      probe_[i] = 1;
      probes_.push_back(i);
    }
  }

  size_t bits() const {
    mpz_class m = m_;
    for (uint32_t p : pending_primes_) m *= p;
    return mpz_sizeinbase(m.get_mpz_t(), 2);
  }

  // True when every probe coefficient reconstructs from all images.
  bool probe() const {
    bool combined = m_ != 1;
    size_t count = pending_.size() + (combined ? 1 : 0);
    if (count == 0) return false;
    fmpz *moduli = _fmpz_vec_init(static_cast<slong>(count));
    fmpz *values = _fmpz_vec_init(static_cast<slong>(count));
    size_t base = count - pending_.size();
    if (combined) fmpz_set_mpz(moduli, m_.get_mpz_t());
    for (size_t k = 0; k < pending_.size(); k++) fmpz_set_ui(moduli + base + k, pending_primes_[k]);
    fmpz_t x, m, bound;
    fmpq_t v;
    fmpz_init(x);
    fmpz_init(m);
    fmpz_init(bound);
    fmpq_init(v);
    _fmpz_vec_prod(m, moduli, static_cast<slong>(count));
    bound_of(bound, m);
    bool ok = true;
    for (size_t i : probes_) {
      if (state_[i] != OPEN) continue;
      if (combined) fmpz_set_ui_array(values, held_x(slot_[i]), static_cast<slong>(width_));
      for (size_t k = 0; k < pending_.size(); k++) fmpz_set_ui(values + base + k, pending_[k][i]);
      if (count == 1)
        fmpz_set(x, values);
      else
        fmpz_multi_CRT(x, moduli, values, static_cast<slong>(count), 0);
      if (fmpq_reconstruct_fmpz_2(v, x, m, bound, bound) == 0) {
        ok = false;
        break;
      }
    }
    fmpz_clear(x);
    fmpz_clear(m);
    fmpz_clear(bound);
    fmpq_clear(v);
    _fmpz_vec_clear(moduli, static_cast<slong>(count));
    _fmpz_vec_clear(values, static_cast<slong>(count));
    return ok;
  }

  // Combines the kept images into the open coefficients, settles the
  // tentative ones they agree with and tries reconstruction on the open
  // probes; then on every open coefficient when `all` is set, or when
  // three quarters of a sample of them reconstruct.  Ends early once
  // halted() says so (the state is then unfinished: its caller gives it
  // up).
  void absorb(bool all) {
    size_t g = pending_.size();
    mpz_class m = m_;
    for (uint32_t p : pending_primes_) m *= p;
    size_t bits = mpz_sizeinbase(m.get_mpz_t(), 2);
    if (m == 1 || (g == 0 && !(all && bits > tried_bits_))) return;
    if (g > 0 && !confirm()) return;
    // Combined in batches that grow with the primes combined before them,
    // so that a coefficient open to the end costs a few passes, not one a
    // round, and the images held stay a third of all.
    if (!all && 2 * g < combined_primes_) return;
    if (g > 0) {
      if (!combine(m)) return;
      m_ = m;
      combined_primes_ += g;
      pending_.clear();
      pending_primes_.clear();
    }
    if (!(all ? bits > tried_bits_ : likely())) return;
    tried_bits_ = bits;
    // On one worker the pages of the images just combined go back before
    // the pass makes its own, if its values (each held coefficient's at
    // most two limbs wider than the modulus, in pages of their own) could
    // raise the peak; only here: the replays that follow would touch them
    // again.  On several, the images are spread over their arenas, the
    // rounds give pages back every few of them (TRIM_ROUNDS), and a trim
    // here costs the next round its faults on every worker.
    if (g > 0 && runtime_workers() == 1)
      mem_trim_before(static_cast<int64_t>(held_.size() * (width_ + 2) * sizeof(mp_limb_t)));
    if (!pass(m_, [&](size_t j, numbers &t, found &out) {
          size_t i = held_[j];
          if (state_[i] == OPEN) try_one(i, held_x(j), width_, t, &out);
        }))
      return;
    flint_cleanup();
    release_settled(width_);
  }

  // Combines every kept image and tries every open coefficient: true when
  // none is left open.  Otherwise the first one left open becomes a probe,
  // and so do a few others drawn at random, so that the next try waits for
  // them too.
  bool settle() {
    absorb(true);
    size_t open = std::find(state_.begin(), state_.end(), OPEN) - state_.begin();
    if (open == state_.size()) return true;
    add_probe(open);
    for (int k = 0; k < 8 && probes_.size() < MAX_PROBES; k++) {
      size_t i = rng_() % state_.size();
      if (state_[i] == OPEN) add_probe(i);
    }
    return false;
  }

  size_t open() const { return static_cast<size_t>(std::count(state_.begin(), state_.end(), OPEN)); }

  // The first coefficient of the reconstructed values (once settle() said
  // so) that some image disagrees with, or size().
  size_t first_disagreement(const std::vector<uint32_t> &primes,
                            const std::vector<mem_vector<uint32_t> *> &images) const {
    std::vector<limb_modulus> mods = limb_moduli(primes, width_);
    return disagreement(size(), primes, images,
                        [this, &mods](size_t i, size_t k, uint32_t r) { return agrees(i, mods[k], r); });
  }

  // The reconstructed values (once settle() said so) as GMP numbers.
  mem_vector<mpq_class> values() const {
    mem_vector<mpq_class> out(size());  // zero where value_of leaves it
    for_chunks(size(), [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; i++) value_of(i, &out[i]);
    });
    return out;
  }

  // The value of coefficient i (once settle() said so) into *c; false
  // when it is zero.
  bool value_of(size_t i, mpq_class *c) const {
    const value_at &v = value_[i];
    if (v.num == 0) return false;
    const mp_limb_t *num = pools_[v.block].p + v.at;
    copy_limbs(c->get_num_mpz_t(), num, v.num);
    copy_limbs(c->get_den_mpz_t(), num + std::abs(v.num), v.den);
    return true;
  }

  // Before the values are taken one by one (take_value): the state but
  // the values let go, and each block's count of values left.
  void start_taking() {
    mem_vector<uint8_t>().swap(probe_);
    mem_vector<uint32_t>().swap(held_);
    mem_vector<uint32_t>().swap(slot_);
    xs_.resize(0);
    left_ = mem_vector<std::atomic<uint32_t>>(pools_.size());
    for (const value_at &v : value_) left_[v.block].fetch_add(1, std::memory_order_relaxed);
  }

  // value_of(i, c) for a state that start_taking() set up, each i taken
  // once: a block of the pool is let go with its last value, so that the
  // values and what is made of them are not held whole side by side.  On
  // the workers, each i on one of them.
  bool take_value(size_t i, mpq_class *c) {
    bool nonzero = value_of(i, c);
    // The last to take a value of the block releases it, once every other
    // worker's reading of it is done (acquire and release).
    uint32_t block = value_[i].block;
    if (left_[block].fetch_sub(1, std::memory_order_acq_rel) == 1) pools_[block].release();
    return nonzero;
  }

  // The values, and the state let go: the last use of a state.
  mem_vector<mpq_class> take() {
    mem_vector<mpq_class> out = values();
    mem_vector<value_at>().swap(value_);
    mem_vector<limb_block>().swap(pools_);
    mem_vector<uint32_t>().swap(held_);
    mem_vector<uint32_t>().swap(slot_);
    xs_.resize(0);
    return out;
  }

  bool reconstruct(mem_vector<mpq_class> *out) {
    if (!settle()) return false;
    *out = values();
    return true;
  }

 private:
  // The bound on numerator and denominator that m allows, less the margin.
  static void bound_of(fmpz_t bound, const fmpz_t m) {
    fmpz_fdiv_q_2exp(bound, m, 1);
    fmpz_sqrt(bound, bound);
    fmpz_fdiv_q_2exp(bound, bound, MARGIN_BITS);
  }

  static void copy_limbs(mpz_ptr z, const mp_limb_t *limbs, int32_t n) {
    auto size = static_cast<mp_size_t>(std::abs(n));
    if (size == 0) {
      mpz_set_ui(z, 0);
      return;
    }
    std::copy(limbs, limbs + size, mpz_limbs_write(z, size));
    mpz_limbs_finish(z, n < 0 ? -size : size);
  }

  // One chunk's numbers: m, its bound, room for a value, and the
  // denominator the chunk's next coefficient is first tried with (see
  // quick), a multiple of the last ones found, at most the bound and a
  // unit modulo m.
  struct numbers {
    explicit numbers(const mpz_class &modulus) {
      fmpz_init(m);
      fmpz_init(half);
      fmpz_init(bound);
      fmpz_init(y);
      fmpz_init(z);
      fmpz_init(g);
      fmpz_init_set_ui(hint, 1);
      fmpq_init(v);
      fmpz_set_mpz(m, modulus.get_mpz_t());
      fmpz_fdiv_q_2exp(half, m, 1);
      bound_of(bound, m);
    }
    ~numbers() {
      fmpz_clear(m);
      fmpz_clear(half);
      fmpz_clear(bound);
      fmpz_clear(y);
      fmpz_clear(z);
      fmpz_clear(g);
      fmpz_clear(hint);
      fmpq_clear(v);
      flint_cleanup();
    }
    fmpz_t m, half, bound, y, z, g, hint;
    fmpq_t v;
  };

  // The value of y modulo m into t.v when its denominator divides t.hint h:
  // with y h taken between -m/2 and m/2 as z and g = gcd(z, h), n = z/g and
  // d = h/g are coprime, d <= h is within the bound, and n = y d modulo m
  // (g is a unit there); when n is within the bound too, n/d is the one
  // value reconstruction finds (2 bound^2 < m).  False otherwise (some
  // other denominator, or none): the full reconstruction decides.
  static bool quick(numbers &t) {
    if (fmpz_is_one(t.hint)) {
      fmpz_set(t.z, t.y);
    } else {
      fmpz_mul(t.z, t.y, t.hint);
      fmpz_mod(t.z, t.z, t.m);
    }
    if (fmpz_cmp(t.z, t.half) > 0) fmpz_sub(t.z, t.z, t.m);
    // As a rule z is about as large as m when the denominator is another.
    if (fmpz_bits(t.z) > fmpz_bits(t.bound) + fmpz_bits(t.hint)) return false;
    if (fmpz_is_one(t.hint)) {
      if (fmpz_cmpabs(t.z, t.bound) > 0) return false;
      fmpz_swap(fmpq_numref(t.v), t.z);
      fmpz_one(fmpq_denref(t.v));
      return true;
    }
    fmpz_gcd(t.g, t.z, t.hint);
    fmpz_divexact(t.z, t.z, t.g);
    if (fmpz_cmpabs(t.z, t.bound) > 0) return false;
    fmpz_swap(fmpq_numref(t.v), t.z);
    fmpz_divexact(fmpq_denref(t.v), t.hint, t.g);
    return true;
  }

  // After a full reconstruction found t.v: its denominator joins the hint
  // (the least common multiple of both, or it alone when that passes the
  // bound), when it is a unit modulo m.  True when it is.
  static bool hint_of(numbers &t) {
    const fmpz *d = fmpq_denref(t.v);
    if (fmpz_is_one(d) || fmpz_divisible(t.hint, d)) return true;
    fmpz_gcd(t.g, d, t.m);
    if (!fmpz_is_one(t.g)) return false;
    fmpz_lcm(t.z, t.hint, d);
    if (fmpz_cmp(t.z, t.bound) <= 0)
      fmpz_swap(t.hint, t.z);
    else
      fmpz_set(t.hint, d);
    return true;
  }

  const mp_limb_t *held_x(size_t j) const { return xs_.p + j * width_; }

  // Runs f(j, numbers of m, found) over every held coefficient j in chunks
  // on the workers, then appends what the chunks found to the pool, in the
  // chunks' order.  False when halted() stopped it.
  template <class F>
  bool pass(const mpz_class &m, F &&f) {
    size_t n = held_.size();
    size_t chunk = chunk_size(n);
    std::vector<found> finds(n == 0 ? 0 : (n + chunk - 1) / chunk);
    number_blocks(finds);
    std::atomic<bool> stopped{false};
    for_chunks(n, [&](size_t begin, size_t end) {
      numbers t(m);
      found &out = finds[begin / chunk];
      for (size_t j = begin; j < end; j++) {
        if ((j - begin) % HALT_STRIDE == HALT_STRIDE - 1 && halted()) {
          stopped.store(true, std::memory_order_relaxed);
          break;
        }
        f(j, t, out);
      }
      // The room the chunk's values grew by goes before the other chunks
      // (on one worker, the next ones) grow theirs.
      out.limbs.end_small(out.used);
    });
    append(finds);
    return !stopped.load();
  }

  // The pending images combined into the held coefficients (m their
  // product with m_); the tentative ones they agree with are settled and
  // let go, those they do not open again.
  bool combine(const mpz_class &m) {
    size_t g = pending_.size();
    size_t width = mpz_size(m.get_mpz_t());
    // Each prime in turn: the product of those before it (as limbs), and
    // that product's inverse modulo the prime.
    std::vector<mpz_class> before(g + 1);
    std::vector<mp_limb_t> inverse(g);
    before[0] = m_;
    for (size_t k = 0; k < g; k++) {
      uint32_t p = pending_primes_[k];
      before[k + 1] = before[k] * p;
      inverse[k] = n_invmod(mpz_fdiv_ui(before[k].get_mpz_t(), p), p);
    }
    if (!hold_again()) return false;
    std::vector<limb_modulus> mods = limb_moduli(pending_primes_, width);
    // Wider slots, made in place: the last coefficient moves first.
    if (width != width_) {
      xs_.resize(held_.size() * width);
      for (size_t j = held_.size(); j-- > 0;) {
        std::copy_backward(xs_.p + j * width_, xs_.p + (j + 1) * width_, xs_.p + j * width + width_);
        std::fill(xs_.p + j * width + width_, xs_.p + (j + 1) * width, mp_limb_t{0});
      }
    }
    mp_limb_t *xs = xs_.p;
    bool done = pass(m, [&](size_t j, numbers &t, found &out) {
      size_t i = held_[j];
      if (state_[i] == TENTATIVE || state_[i] == UNIT) {
        bool same = true;
        for (size_t k = 0; k < g && same; k++) same = agrees(i, mods[k], pending_[k][i]);
        if (same) {
          state_[i] = SETTLED;
          return;
        }
        state_[i] = OPEN;
      }
      // x + M t with t = (r - x) / M modulo p, M the primes before p.
      mp_limb_t *x = xs + j * width;
      for (size_t k = 0; k < g; k++) {
        const limb_modulus &mod = mods[k];
        auto size = static_cast<mp_size_t>(mpz_size(before[k].get_mpz_t()));
        // x < M, so x fits M's limbs and x + M t the next prime's.
        uint32_t r = mod.of(x, static_cast<size_t>(size));
        uint32_t r_ = pending_[k][i];
        mp_limb_t d = mod.mul(r_ >= r ? r_ - r : r_ + (mod.p() - r), inverse[k]);
        mp_limb_t carry = mpn_addmul_1(x, mpz_limbs_read(before[k].get_mpz_t()), size, d);
        if (static_cast<size_t>(size) < width) x[size] += carry;
      }
      if (probe_[i] != 0) try_one(i, x, width, t, &out);
    });
    flint_cleanup();
    if (!done) return false;
    release_settled(width);
    width_ = width;
    return true;
  }

  // The coefficients still held (x of width limbs each), side by side
  // again without the settled ones and the tentative ones whose x can be
  // made again.
  void release_settled(size_t width) {
    mp_limb_t *xs = xs_.p;
    size_t kept = 0;
    for (size_t j = 0; j < held_.size(); j++) {
      size_t i = held_[j];
      if (state_[i] == SETTLED || state_[i] == UNIT) {
        slot_[i] = NOT_HELD;
        continue;
      }
      if (kept != j) std::copy(xs + j * width, xs + (j + 1) * width, xs + kept * width);
      held_[kept] = static_cast<uint32_t>(i);
      slot_[i] = static_cast<uint32_t>(kept++);
    }
    if (kept == held_.size()) return;
    held_.resize(kept);
    held_.shrink_to_fit();
    xs_.resize(kept * width);
  }

  // The tentative coefficients against the images kept since they were
  // found (they are found only when none is kept): those the images agree
  // with are settled and their x let go at once, instead of at the next
  // combination, so that the x of the many coefficients a pass settles are
  // not held while the images for that combination are gathered.  The
  // others stay tentative until that combination opens them again.  False
  // when halted() stopped it.
  bool confirm() {
    size_t g = pending_.size();
    std::vector<limb_modulus> mods = limb_moduli(pending_primes_, width_);
    std::atomic<bool> any{false};  // relaxed: read once the chunks are done
    std::atomic<bool> stopped{false};
    for_chunks(state_.size(), [&](size_t begin, size_t end) {
      size_t asked = 0;
      for (size_t i = begin; i < end; i++) {
        if (state_[i] != TENTATIVE && state_[i] != UNIT) continue;
        if (++asked % HALT_STRIDE == 0 && halted()) {
          stopped.store(true, std::memory_order_relaxed);
          break;
        }
        bool same = true;
        for (size_t k = 0; k < g && same; k++) same = agrees(i, mods[k], pending_[k][i]);
        if (!same) continue;
        state_[i] = SETTLED;
        any.store(true, std::memory_order_relaxed);
      }
    });
    if (stopped.load()) return false;
    if (any.load()) release_settled(width_);
    return true;
  }

  // The tentative coefficients whose x was let go and that a kept image
  // disagrees with (confirm settled the others) are held again, x made
  // from their value modulo m_, which has not changed since they were
  // found.  False when halted() stopped it.
  bool hold_again() {
    size_t g = pending_.size();
    std::vector<limb_modulus> mods = limb_moduli(pending_primes_, width_);
    std::vector<uint32_t> again;
    for (size_t i = 0; i < state_.size(); i++) {
      if (state_[i] != UNIT || slot_[i] != NOT_HELD) continue;
      bool same = true;
      for (size_t k = 0; k < g && same; k++) same = agrees(i, mods[k], pending_[k][i]);
      if (same)
        state_[i] = SETTLED;
      else
        again.push_back(static_cast<uint32_t>(i));
    }
    if (again.empty()) return true;
    size_t at = held_.size();
    held_.resize(at + again.size());
    xs_.resize(held_.size() * width_);
    numbers t(m_);
    for (size_t k = 0; k < again.size(); k++) {
      if (k % HALT_STRIDE == HALT_STRIDE - 1 && halted()) return false;
      size_t i = again[k];
      value_into(i, t.v);
      fmpz_invmod(t.z, fmpq_denref(t.v), t.m);
      fmpz_mul(t.z, t.z, fmpq_numref(t.v));
      fmpz_mod(t.z, t.z, t.m);
      mp_limb_t *x = xs_.p + (at + k) * width_;
      std::fill(x, x + width_, mp_limb_t{0});
      if (!fmpz_is_zero(t.z)) fmpz_get_ui_array(x, static_cast<slong>(width_), t.z);
      held_[at + k] = static_cast<uint32_t>(i);
      slot_[i] = static_cast<uint32_t>(at + k);
    }
    return true;
  }

  // The value of coefficient i (tentative or settled) into v.
  void value_into(size_t i, fmpq_t v) const {
    const value_at &w = value_[i];
    const mp_limb_t *num = pools_[w.block].p + w.at;
    auto size = static_cast<slong>(std::abs(w.num));
    if (size == 0)
      fmpz_zero(fmpq_numref(v));
    else
      fmpz_set_ui_array(fmpq_numref(v), num, size);
    if (w.num < 0) fmpz_neg(fmpq_numref(v), fmpq_numref(v));
    fmpz_set_ui_array(fmpq_denref(v), num + size, w.den);
  }

  // The pool's blocks that the chunks of a pass will become, numbered in
  // order, room for them made before any value names them.
  void number_blocks(std::vector<found> &finds) {
    if (finds.size() >= UINT32_MAX - pools_.size()) throw std::bad_alloc();
    pools_.reserve(pools_.size() + finds.size());
    for (size_t k = 0; k < finds.size(); k++) finds[k].block = static_cast<uint32_t>(pools_.size() + k);
  }

  // The values the chunks of a pass found: each chunk's limbs the pool's
  // block it was numbered, as they are (an empty one holds nothing).
  void append(std::vector<found> &finds) {
    for (found &out : finds) pools_.push_back(std::move(out.limbs));
  }

  // Reconstruction of open coefficient i from x (width limbs) modulo m:
  // when it succeeds, i is tentative and its value goes to *out.
  bool try_one(size_t i, const mp_limb_t *x, size_t width, numbers &t, found *out) {
    if (width == 0)
      fmpz_zero(t.y);
    else
      fmpz_set_ui_array(t.y, x, static_cast<slong>(width));
    bool unit = true;  // the denominator is a unit modulo m
    if (!quick(t)) {
      if (fmpq_reconstruct_fmpz_2(t.v, t.y, t.m, t.bound, t.bound) == 0) return false;
      unit = hint_of(t);
    }
    auto num = static_cast<size_t>(fmpz_size(fmpq_numref(t.v)));
    auto den = static_cast<size_t>(fmpz_size(fmpq_denref(t.v)));
    size_t end = out->used + num + den;
    if (end > UINT32_MAX) throw std::bad_alloc();
    // Doubled: past a megabyte the block is in pages, and those past the
    // end take no memory until they are written.
    if (end > out->limbs.limbs) out->limbs.resize(std::max(end, 2 * out->limbs.limbs + 512));
    value_at v;
    v.block = out->block;
    v.at = static_cast<uint32_t>(out->used);
    mp_limb_t *at = out->limbs.p + out->used;
    fmpz_abs(t.y, fmpq_numref(t.v));
    if (num > 0) fmpz_get_ui_array(at, static_cast<slong>(num), t.y);
    fmpz_get_ui_array(at + num, static_cast<slong>(den), fmpq_denref(t.v));
    v.num = static_cast<int32_t>(fmpz_sgn(fmpq_numref(t.v)) < 0 ? -static_cast<int64_t>(num) : static_cast<int64_t>(num));
    v.den = static_cast<int32_t>(den);
    out->used = end;
    value_[i] = v;
    state_[i] = unit ? UNIT : TENTATIVE;
    return true;
  }

  // The value of coefficient i (tentative or settled) agrees with the
  // residue r modulo p: its denominator d is a unit there and n = r d.
  bool agrees(size_t i, const limb_modulus &mod, uint32_t r) const {
    const value_at &v = value_[i];
    const mp_limb_t *num = pools_[v.block].p + v.at;
    auto size = static_cast<size_t>(std::abs(v.num));
    uint32_t n = mod.of(num, size);
    if (v.num < 0 && n != 0) n = mod.p() - n;
    uint32_t d = mod.of(num + size, static_cast<size_t>(v.den));
    return d != 0 && n == mod.mul(d, r);
  }

  // True when three quarters of a sample of the open coefficients
  // reconstruct (or hardly any is open): then trying them all is worth its
  // time, most of them settling at once.
  bool likely() {
    numbers t(m_);
    std::vector<found> finds(1);
    number_blocks(finds);
    int tried = 0, good = 0;
    for (int draw = 0; draw < 1024 && tried < 64 && !state_.empty(); draw++) {
      size_t i = rng_() % state_.size();
      if (state_[i] != OPEN) continue;
      tried++;
      good += try_one(i, held_x(slot_[i]), width_, t, &finds[0]) ? 1 : 0;
    }
    finds[0].limbs.end_small(finds[0].used);
    append(finds);
    return 4 * good >= 3 * tried;
  }

  void restart() {
    std::fill(state_.begin(), state_.end(), OPEN);
    held_.resize(state_.size());
    std::iota(held_.begin(), held_.end(), uint32_t{0});
    std::iota(slot_.begin(), slot_.end(), uint32_t{0});
    xs_.resize(0);
    width_ = 0;
    pools_.clear();
    m_ = 1;
    combined_primes_ = 0;
    tried_bits_ = 0;
  }

  std::mt19937_64 rng_{1};
  mem_vector<uint8_t> state_;
  mem_vector<uint8_t> probe_;
  mem_vector<uint32_t> held_;     // the coefficients whose x is kept, in order
  mem_vector<uint32_t> slot_;     // each coefficient's place in held_, NOT_HELD once settled
  limb_block xs_;                 // their x, width_ limbs each
  size_t width_ = 0;              // the limbs of m_
  mem_vector<value_at> value_;    // each tentative or settled coefficient's value
  mem_vector<limb_block> pools_;  // the values' limbs, in blocks
  mem_vector<std::atomic<uint32_t>> left_;  // per block, the values take_value has yet to take
  mpz_class m_;
  size_t combined_primes_ = 0;
  size_t tried_bits_ = 0;
  std::vector<uint32_t> pending_primes_;
  mem_vector<mem_vector<uint32_t>> pending_;
  std::vector<size_t> probes_;
};
// The candidate basis from the trace's terms and the reconstructed values,
// made from the state's limbs, which go as they are taken, and polled (see
// image_trace_polys).
std::vector<modular_poly> candidate_basis(const trace &t, crt_state &crt) {
  crt.start_taking();
  return image_trace_polys(t, [&crt](size_t i, mpq_class *c) { return crt.take_value(i, c); }, true);
}

// The same from the values as numbers.
std::vector<modular_poly> candidate_basis(const trace &t, mem_vector<mpq_class> tails) {
  return image_trace_polys(t, [&tails](size_t i, mpq_class *c) {
    if (tails[i] == 0) return false;
    *c = std::move(tails[i]);
    return true;
  });
}

// The first coefficient of the candidate that some image disagrees with,
// or the candidate's size.
size_t first_disagreement(const mem_vector<mpq_class> &candidate, const std::vector<uint32_t> &primes,
                          const std::vector<mem_vector<uint32_t> *> &images) {
  return disagreement(candidate.size(), primes, images,
                      [&candidate, &primes](size_t i, size_t k, uint32_t r) {
                        return agrees(candidate[i], primes[k], r);
                      });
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
    iterate_status s = image_run(in, n, p1, &rec, &first, {}, false, false);
    if (s == ITERATE_STOPPED) return ATTEMPT_STOPPED;
    if (s == ITERATE_OVERFLOW) return ATTEMPT_REFUSED;
    mem_check();  // the recording may have failed
    mem_give_back();
    tails = image_tails(first);
    std::vector<int32_t> terms;
    for (int32_t i : recorded.inputs) terms.push_back(static_cast<int32_t>(in[static_cast<size_t>(i)].terms()));
    trace_needs(&recorded, terms);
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
  // one replay.  Each round's images are combined into the coefficients
  // still open and then let go.
  int workers = runtime_workers();
  size_t batch = static_cast<size_t>(std::max(2, workers));
  crt.absorb(false);
  if (stopped_here()) return ATTEMPT_STOPPED;
  bool have_candidate = crt.probe() && crt.settle();
  if (stopped_here()) return ATTEMPT_STOPPED;
  int check_failures = 0;
  int rounds = 0;
  bool unstable = false;  // a candidate was found wrong
  for (;;) {
    if (stopped_here()) return ATTEMPT_STOPPED;
    phase_clock start = phase_start();
    // With a candidate the round tests it, which one new prime does; that
    // replay alone spreads over the workers.  Once a candidate has been
    // found wrong, its coefficients need more images: the rounds stay
    // whole.
    size_t count = have_candidate && (workers == 1 || !unstable) ? 1 : batch;
    std::vector<uint32_t> round;
    for (size_t k = 0; k < count; k++) round.push_back(primes.next());
    replay_batch b(t, in, std::move(round), 0);
    b.transform = transform;
    // The check (below): the basis modulo one more prime, from a replay
    // that certifies it (the rows that vanished in the run must vanish
    // again), must be the candidate's image.  A given trace's zero rows
    // were zero for another system: they get the certification a replay
    // modulo p of a learned trace gets.  On several workers it replays
    // beside the round that tests the candidate, both spread over them.
    std::optional<replay_batch> check;
    auto check_replay = [&] {
      uint32_t pc = primes.next();
      while (!image_sees_input(in, pc)) pc = primes.next();
      check.emplace(t, in, std::vector<uint32_t>{pc}, &t == &recorded ? 1 : 3);
      check->transform = transform;
    };
    if (count == 1 && workers > 1) {
      check_replay();
      run_polled(2, [&](size_t k) { replay_one(k == 0 ? b : *check, 0); });
    } else {
      replay_all(b);
    }
    if (stopped_here()) return ATTEMPT_STOPPED;
    // The freed pages go back to the system every few rounds (every round,
    // the next replays would pay for touching them again).
    if (++rounds % TRIM_ROUNDS == 0)
      mem_trim();
    else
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
      size_t differs = crt.first_disagreement(good, images);
      if (stopped_here()) return ATTEMPT_STOPPED;
      stable = differs == crt.size();
      if (!stable) {
        crt.add_probe(differs);
        unstable = true;
      }
    }
    if (stable) {
      fprintf(stats_out, "modular:   reconstruction stable on %d further prime%s\n", static_cast<int>(good.size()),
              good.size() == 1 ? "" : "s");
      if (!check) {
        check_replay();
        replay_all(*check);
        if (stopped_here()) return ATTEMPT_STOPPED;
      }
      uint32_t pc = check->primes[0];
      bool agrees = check->status[0] == REPLAY_DONE &&
                    crt.first_disagreement(check->primes, {&check->residues[0]}) == crt.size();
      if (stopped_here()) return ATTEMPT_STOPPED;
      if (agrees) {
        fprintf(stats_out, "modular:   check modulo %u: the basis agrees\n", pc);
        // The candidate needs the record's basis rows only: its matrices
        // go first, unless the record is kept.
        if (&t == &recorded && options.learned == nullptr) mem_vector<trace_matrix>().swap(recorded.matrices);
        // The replays' rows and images are gone: with several workers their
        // pages go back before the candidate's numbers are touched (on one,
        // the numbers take the room they left in its one arena).
        check.reset();
        mem_vector<mem_vector<uint32_t>>().swap(b.residues);
        if (workers > 1) mem_trim();
        *basis = transform != nullptr ? transform->build(crt.take()) : candidate_basis(t, crt);
        if (stopped_here()) {
          basis->clear();
          return ATTEMPT_STOPPED;
        }
        if (options.given_served != nullptr) *options.given_served = &t != &recorded;
        if (options.learned != nullptr && &t == &recorded) {
          *options.learned = std::move(recorded);
          if (options.learned_prime != nullptr) *options.learned_prime = p1;
        }
        return ATTEMPT_DONE;
      }
      fprintf(stats_out, "modular:   check modulo %u: the basis differs\n", pc);
      unstable = true;
      if (++check_failures >= 2) return ATTEMPT_UNLUCKY;
    }

    phase_clock rstart = phase_start();
    for (size_t k = 0; k < good.size(); k++) crt.add(good[k], std::move(*images[k]));
    used += static_cast<int64_t>(good.size());
    bits = crt.bits();
    crt.absorb(false);
    if (stopped_here()) return ATTEMPT_STOPPED;
    bool full = crt.probe();
    have_candidate = full && crt.settle();
    if (stopped_here()) return ATTEMPT_STOPPED;
    phase_stop(rstart, &sec, &cpu);
    fprintf(stats_out,
            "modular:   %lld primes used, %lld discarded, %d bits; reconstruction %s (%zu of %zu coefficients open), "
            "%5.3f sec\n",
            static_cast<long long>(used), static_cast<long long>(discarded), static_cast<int>(bits),
            have_candidate ? "complete" : full ? "incomplete" : "not yet tried", crt.open(), crt.size(), sec);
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
                                        std::vector<modular_poly> *basis, bool compact = false) {
  *im = image{};
  if (basis != nullptr) basis->clear();
  if (nvars < 0 || nvars > MODULAR_MAX_VARS) return MODULAR_REFUSED;
  order_scope order(options.order);
  modular_begin(kernel);
  mem_numbers counted;
  std::vector<modular_poly> in;
  if (!modular_prepare(kernel, nvars, input, in)) return MODULAR_REFUSED;
  iterate_status s = image_run(in, nvars, p, nullptr, im, {}, compact);
  if (s == ITERATE_STOPPED) return MODULAR_STOPPED;
  if (s == ITERATE_OVERFLOW) return MODULAR_REFUSED;
  if (basis == nullptr) return MODULAR_DONE;
  *basis = image_polys(*im, nvars);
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
                                   const modular_options &options, image *basis, bool compact) {
  try {
    return modular_image_run(kernel, nvars, input, p, options, basis, nullptr, compact);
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
