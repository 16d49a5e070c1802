// The computation over Q across ranks: rank 0 makes every choice (the
// first prime, which rank replays which prime, when to attempt a
// reconstruction and when to check) and tells the others, so that every
// rank takes the same path.
#include "mpi_groebner.h"

#include <flint/flint.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "basis/basis.h"
#include "host/host.h"
#include "host/gbasis.h"
#include "host/memory.h"
#include "linalg/runtime.h"
#include "modular/image.h"
#include "modular/parts.h"
#include "modular/replay.h"
#include "modular/trace.h"
#include "monomials/order.h"
#include "mpi_link.h"
#include "mpi_record.h"
#include "standalone/standalone.h"
#include "stats/stats.h"

namespace {

// Rank 0's word in front of a computation, and of each step within it.
enum : int64_t { COMMAND_RUN = 1, COMMAND_QUIT = 2 };
enum : int64_t { PLAN_TRACE = 1, PLAN_END = 2 };

enum attempt_status { ATTEMPT_DONE, ATTEMPT_STOPPED, ATTEMPT_REFUSED, ATTEMPT_UNLUCKY };

bool released = false;

// Sets the worker count of the phases to come.
void set_workers(int n) {
  if (n == runtime_workers()) return;
  runtime_end();
  runtime_set("nworkers", std::to_string(n).c_str());
}

// Rank 0's kernel: the host's, with its interrupted() answers passed on to
// the other ranks.
void *rank0_kernel[GBASIS_KERNEL_SLOTS];
gbasis_interrupted_fn host_asked;

int rank0_interrupted() {
  int stop = host_asked();
  if (stop != 0) mpi_link_stop_others();
  return stop;
}

// The point-to-point messages of the replays, by tag (words: uint32).
enum : int {
  TAG_WORK = 1,    // rank 0 to a rank: a prime to replay and its kind
  TAG_DONE = 2,    // a rank to rank 0: a replay's prime, kind, outcome and milliseconds
  TAG_IMAGE = 3,   // a replaying rank to every rank: the prime, kind and that rank's range of the image
  TAG_ASK = 4,     // rank 0 to every rank: an attempt, a check or the end
  TAG_ANSWER = 5,  // a rank to rank 0: its answer to the ask
  TAG_FLUSH = 6,   // every rank to every rank, at the end: nothing follows
};
enum : uint32_t { KIND_IMAGE = 0, KIND_CHECK = 1 };
// Rank 0's requests: an attempt adds the new images and probes, a rebuild
// reconstructs the whole range (once every rank's probes pass), a check
// compares the candidate with the check's image; every one but the end is
// {kind, id, flag, images added and their primes, images that test}.
enum : uint32_t { ASK_ATTEMPT = 1, ASK_REBUILD = 2, ASK_CHECK = 3, ASK_END = 4 };

// A replay handed to a rank, and how it ended.
struct replay_work {
  uint32_t p, kind;
};
struct replay_end {
  replay_work work;
  replay_status status;
  mem_vector<uint32_t> residues;
  double seconds;
};

// The replays of one rank, on its workers (the main thread, which polls
// MPI, stays outside them): each prime handed to the rank is posted as a
// task, taken by a worker as soon as one is free; a replay spreads its
// matrices over the workers that have no prime of their own, so the last
// replays before a reconstruction, and those of a rank with fewer primes
// than workers, take several workers each.
class replay_pool {
 public:
  // check_certify: the combinations of the zero rows a check's replay
  // reduces (see replay_run).
  replay_pool(const trace &t, const std::vector<modular_poly> &in, int check_certify)
      : t_(t), in_(in), check_certify_(check_certify) {
    runtime_serve();
  }
  ~replay_pool() { end(); }
  // One task a prime: each task takes the prime first in the queue.
  void give(replay_work w) {
    {
      std::lock_guard<std::mutex> held(lock_);
      queue_.push_back(w);
      posted_++;
    }
    runtime_post([](void *pool) { static_cast<replay_pool *>(pool)->serve(); }, this);
  }
  // The replays ended since the last call; a worker's failure (out of
  // memory) is thrown here.
  std::vector<replay_end> take() {
    std::lock_guard<std::mutex> held(lock_);
    if (failure_) std::rethrow_exception(failure_);
    std::vector<replay_end> out;
    out.swap(ended_);
    return out;
  }
  // Stops the replays under way, waits for every task posted, and gives the
  // workers back to the other phases.
  void end() {
    cancel_.store(true, std::memory_order_relaxed);
    std::unique_lock<std::mutex> held(lock_);
    quit_ = true;
    over_.wait(held, [this] { return posted_ == 0; });
    held.unlock();
    runtime_end();
  }

 private:
  void serve() {
    replay_end e{};
    {
      std::lock_guard<std::mutex> held(lock_);
      e.work = queue_.front();
      queue_.pop_front();
    }
    bool failed = false;
    if (!cancel_.load(std::memory_order_relaxed)) {
      double clock = realtime();
      try {
        e.status = replay(e.work, &e.residues);
      } catch (...) {
        failed = true;
        std::lock_guard<std::mutex> held(lock_);
        if (!failure_) failure_ = std::current_exception();
      }
      if (e.status != REPLAY_DONE) mem_vector<uint32_t>().swap(e.residues);
      e.seconds = realtime() - clock;
    }
    // The last touch of the pool: end() may let it go once posted_ is 0.
    std::lock_guard<std::mutex> held(lock_);
    if (!quit_ && !failed) ended_.push_back(std::move(e));
    if (--posted_ == 0) over_.notify_all();
  }
  // The image of one prime (the check's certified: the rows that vanished
  // in the run must vanish again), spread over the free workers.
  replay_status replay(replay_work w, mem_vector<uint32_t> *residues) {
    mem_vector<mem_vector<uint32_t>> inputs(in_.size());
    for (size_t i = 0; i < in_.size(); i++)
      if (!image_input_mod(in_[i], w.p, &inputs[i])) return REPLAY_UNLUCKY;
    return replay_run(t_, inputs, w.p, cancel_, residues, w.kind == KIND_CHECK ? check_certify_ : 0, 0, true);
  }

  const trace &t_;
  const std::vector<modular_poly> &in_;
  int check_certify_;
  // Relaxed: set by end() only, which then waits for the tasks under the
  // lock; a replay that sees it late runs a little longer.
  std::atomic<bool> cancel_{false};
  std::mutex lock_;  // everything below
  std::condition_variable over_;  // posted_ fell to 0
  std::deque<replay_work> queue_;
  std::vector<replay_end> ended_;
  std::exception_ptr failure_;
  int64_t posted_ = 0;  // tasks posted and not yet ended
  bool quit_ = false;
};

// A thread waited for when it goes out of scope.
struct joined {
  std::thread t;
  ~joined() {
    if (t.joinable()) t.join();
  }
};

struct mpi_run {
  const std::vector<modular_poly> &in;
  int32_t n;
  modular_primes primes;
  monomial_order order;
  // Rank 0: the trace the next attempt replays instead of recording one
  // (--apply), and where the record of the run that succeeded goes
  // (--learn), as modular_options says.
  const trace *given = nullptr;
  trace *learned = nullptr;
  uint32_t *learned_prime = nullptr;
  bool *given_served = nullptr;
  int rank = mpi_link_rank();
  int size = mpi_link_size();
  std::vector<int64_t> workers_of{};  // per rank
  int64_t workers = 0;              // over every rank
  int64_t used = 0, discarded = 0, traces = 0;
  size_t bits = 0;
  std::vector<int64_t> replayed{}, refused{};  // per rank: replays, and those discarded
  // Rank 0's wall seconds: the first runs, sending their records, the
  // replays until the basis was known (of which the reconstructions and
  // the tests, which overlap them, and the time from the last attempt
  // asked to the end), gathering the result; the replays' own seconds.
  double first = 0, sending = 0, replaying = 0, rebuilding = 0, last = 0, gathering = 0, replay_seconds = 0;
  int64_t replays = 0;

  attempt_status attempt(std::vector<modular_poly> *basis);
  attempt_status spread(const trace &t, uint32_t p1, bool applied, modular_images &crt, size_t m,
                        std::vector<modular_poly> *basis);
  // Where rank r's range of the m coefficients starts.
  size_t from(size_t m, int r) const { return m * static_cast<size_t>(r) / static_cast<size_t>(size); }
  // The ranges of a whole image, one a rank.
  std::vector<std::vector<uint32_t>> split(const mem_vector<uint32_t> &image) const {
    std::vector<std::vector<uint32_t>> parts;
    for (int r = 0; r < size; r++)
      parts.emplace_back(image.begin() + static_cast<int64_t>(from(image.size(), r)),
                         image.begin() + static_cast<int64_t>(from(image.size(), r + 1)));
    return parts;
  }
  void say(const char *format, ...) const __attribute__((format(printf, 2, 3)));
};

void mpi_run::say(const char *format, ...) const {
  if (rank != 0) return;
  va_list args;
  va_start(args, format);
  vfprintf(stats_out, format, args);
  va_end(args);
}

attempt_status mpi_run::attempt(std::vector<modular_poly> *basis) {
  trace t;                 // recorded here, or read from rank 0's record
  const trace *run = &t;   // rank 0: the given trace while it is applied
  std::vector<int64_t> plan;
  mem_vector<uint32_t> tails;
  std::string record;
  double clock = realtime();
  if (rank == 0) {
    uint32_t p1 = primes.next();
    while (!image_sees_input(in, p1)) {
      say("modular:   prime %u divides an input coefficient: discarded\n", p1);
      discarded++;
      p1 = primes.next();
    }
    // The first run (or a given trace's first replay) is rank 0's alone:
    // the workers of the ranks on its machine, which wait for it
    // meanwhile, help.
    int own = runtime_workers();
    set_workers(std::min(64, own * mpi_link_local()));
    if (given != nullptr) {
      // A given trace serves every prime, the first one too.
      run = given;
      given = nullptr;
      say("modular:   given trace, first prime %u\n", p1);
      std::vector<replay_status> status;
      mem_vector<mem_vector<uint32_t>> residues;
      if (!modular_replays(*run, in, {p1}, false, &status, &residues)) {
        plan = {PLAN_END, ATTEMPT_STOPPED};
      } else if (status[0] != REPLAY_DONE) {
        say("modular:   the given trace does not fit: recording one\n");
        discarded++;
        plan = {PLAN_END, ATTEMPT_UNLUCKY};
      } else {
        plan = {PLAN_TRACE, p1, 1};
        tails = std::move(residues[0]);
      }
    } else {
      say("modular:   trace prime %u\n", p1);
      traces++;
      t.nvars = n;
      trace_recorder rec(&t);
      image first;
      iterate_status s = image_run(in, n, p1, &rec, &first, {}, false, false);
      mem_check();  // the recording may have failed
      mem_give_back();
      if (s == ITERATE_STOPPED)
        plan = {PLAN_END, ATTEMPT_STOPPED};
      else if (s == ITERATE_OVERFLOW)
        plan = {PLAN_END, ATTEMPT_REFUSED};
      else
        plan = {PLAN_TRACE, p1, 0};
      if (plan[0] == PLAN_TRACE) tails = image_tails(first);
    }
    set_workers(own);
    if (plan[0] == PLAN_TRACE) record = mpi_record_write(*run, in, p1, order);
  }
  first += realtime() - clock;
  clock = realtime();
  mpi_link_bcast(&plan);
  if (plan[0] == PLAN_END) return static_cast<attempt_status>(plan[1]);
  auto p1 = static_cast<uint32_t>(plan[1]);
  bool applied = plan[2] != 0;
  mpi_link_bcast(&record);
  std::string why;
  if (rank != 0 && !mpi_record_read(record, &t, &why)) mpi_link_abort(why);
  std::string().swap(record);
  sending += realtime() - clock;
  int64_t kept = 0, dropped = 0;
  for (const trace_matrix &m : run->matrices) {
    kept += m.nrows;
    dropped += m.dropped;
  }
  say("modular:   trace: %d matrices, %lld rows kept, %lld zero rows left out, %.1f MB\n",
      static_cast<int>(run->matrices.size()), static_cast<long long>(kept), static_cast<long long>(dropped),
      static_cast<double>(run->bytes()) / (1024.0 * 1024.0));
  size_t m = 0;
  for (int32_t terms : run->basis_terms) m += static_cast<size_t>(terms - 1);
  modular_images crt(from(m, rank + 1) - from(m, rank));
  std::vector<uint32_t> range = mpi_link_scatter(split(tails));
  mem_vector<uint32_t>().swap(tails);
  crt.add(p1, mem_vector<uint32_t>(range.begin(), range.end()));
  used++;
  bits = crt.bits();
  attempt_status s = spread(*run, p1, applied, crt, m, basis);
  if (s == ATTEMPT_DONE && rank == 0) {
    if (given_served != nullptr) *given_served = applied;
    if (learned != nullptr && !applied) {
      *learned = std::move(t);
      if (learned_prime != nullptr) *learned_prime = p1;
    }
  }
  return s;
}

// The replays, spread over the ranks as their workers come free, and the
// reconstruction of each rank's range beside them.  Rank 0 hands out every
// prime (the certified check's first, so that it is ready when a candidate
// is), collects the outcomes and asks every rank, one request at a time:
// to attempt, whenever new images have arrived (the candidate tested, the
// images added, the probes asked); to rebuild, once every rank's probes
// pass (the whole range reconstructed); to check the candidate.  Each rank
// serves those on a thread of its own while its workers replay.  An attempt
// holds the latest new image out (when there are two or more) to test the
// candidate made next: a candidate is stable once every range agrees with
// an image it was not made from; then the certified check decides.
attempt_status mpi_run::spread(const trace &t, uint32_t p1, bool applied, modular_images &crt, size_t m,
                               std::vector<modular_poly> *basis) {
  double begun = realtime(), attempted_at = begun;
  // A given trace's zero rows were zero for another system: the check
  // certifies them as a replay modulo p of a learned trace does.
  replay_pool pool(t, in, applied ? 3 : 1);
  std::map<uint32_t, mem_vector<uint32_t>> ranges;  // this rank's range of the images arrived
  std::deque<std::vector<uint32_t>> asks;          // rank 0's requests not yet served
  mem_vector<mpq_class> candidate;                 // this rank's range
  bool have = false;
  // This rank's share of a request, on a thread of its own (declared last
  // of what it uses, so that it ends first).
  std::atomic<bool> job_over{false};
  std::vector<uint32_t> answer;
  std::exception_ptr job_failure;
  joined job;

  // Rank 0's view of the whole run.
  std::vector<int64_t> given(static_cast<size_t>(size), 0);  // replays under way, per rank
  std::vector<uint32_t> good;  // the agreeing images' primes, in order of arrival
  size_t added = 0;            // good[0, added) asked to be added
  int64_t unlucky = 0;
  uint32_t check_prime = 0;
  bool check_given = false, check_ready = false;
  bool stable = false, rebuild = false;
  std::vector<uint32_t> held;  // the image the last attempt held out
  uint32_t asked = 0, asked_kind = 0, answers = 0, ids = 0;
  bool all_have = true, all_stable = true;
  double asked_at = 0;
  int check_failures = 0;
  bool finished = false;  // the end asked for
  say("modular:   replays handed out to %lld workers on %d rank%s\n", static_cast<long long>(workers), size,
      size == 1 ? "" : "s");
  // Rank 0: every rank's next request.
  auto ask = [&](std::vector<uint32_t> words) {
    asked = words[1];
    asked_kind = words[0];
    answers = 0;
    all_have = all_stable = true;
    asked_at = realtime();
    for (int r = 0; r < size; r++) mpi_link_post(r, TAG_ASK, words);
  };
  auto finish = [&](attempt_status s) {
    ask({ASK_END, ++ids, static_cast<uint32_t>(s)});
    asked = 0;
    finished = true;
  };
  bool ending = false;
  attempt_status outcome = ATTEMPT_STOPPED;
  std::vector<uint32_t> w;
  int source = 0;

  while (!ending) {
    bool idle = true;
    mpi_link_progress();
    bool stop = run_poll();
    mem_check();
    while (mpi_link_take(TAG_WORK, &source, &w)) pool.give({w[0], w[1]});
    // Each image ended here goes to every rank in ranges; the outcome to
    // rank 0.
    for (replay_end &e : pool.take()) {
      idle = false;
      if (e.status == REPLAY_DONE)
        for (int r = 0; r < size; r++) {
          std::vector<uint32_t> words = {e.work.p, e.work.kind};
          words.insert(words.end(), e.residues.begin() + static_cast<int64_t>(from(m, r)),
                       e.residues.begin() + static_cast<int64_t>(from(m, r + 1)));
          mpi_link_post(r, TAG_IMAGE, std::move(words));
        }
      mpi_link_post(0, TAG_DONE,
                    {e.work.p, e.work.kind, e.status == REPLAY_DONE ? 1u : 0u,
                     static_cast<uint32_t>(std::min(4.0e9, e.seconds * 1000))});
    }
    while (mpi_link_take(TAG_IMAGE, &source, &w)) {
      idle = false;
      ranges[w[0]] = mem_vector<uint32_t>(w.begin() + 2, w.end());
    }
    while (mpi_link_take(TAG_ASK, &source, &w)) {
      // A stop reaches the other ranks on the heartbeat too; this one
      // ends a reconstruction under way at once.
      if (w[0] == ASK_END && w[2] == ATTEMPT_STOPPED && rank != 0) standalone_interrupt();
      asks.push_back(w);
    }

    // This rank's share of the requests, one at a time.
    if (job.t.joinable() && job_over.load(std::memory_order_acquire)) {
      job.t.join();
      if (job_failure) std::rethrow_exception(job_failure);
      mpi_link_post(0, TAG_ANSWER, answer);
    }
    if (!job.t.joinable() && !asks.empty()) {
      std::vector<uint32_t> a = asks.front();
      auto present = [&](size_t at, size_t count) {
        for (size_t k = 0; k < count; k++)
          if (ranges.count(a[at + k]) == 0) return false;
        return true;
      };
      if (a[0] == ASK_END) {
        outcome = static_cast<attempt_status>(a[2]);
        ending = true;
        break;
      }
      size_t na = a[3], nt = a[4 + na];
      if (present(4, na) && present(5 + na, nt)) {
        asks.pop_front();
        idle = false;
        std::vector<uint32_t> ap, tp;
        std::vector<mem_vector<uint32_t>> ai, ti;
        for (size_t k = 0; k < na; k++) {
          ap.push_back(a[4 + k]);
          ai.push_back(std::move(ranges[a[4 + k]]));
          ranges.erase(a[4 + k]);
        }
        for (size_t k = 0; k < nt; k++) {
          uint32_t p = a[5 + na + k];
          tp.push_back(p);
          ti.push_back(ranges[p]);
          if (a[0] == ASK_CHECK) ranges.erase(p);
        }
        job_over.store(false, std::memory_order_relaxed);
        job.t = std::thread([&, a, ap, tp, ai = std::move(ai), ti = std::move(ti)]() mutable {
          try {
            std::vector<mem_vector<uint32_t> *> tv;
            for (mem_vector<uint32_t> &image : ti) tv.push_back(&image);
            size_t differs = candidate.size();
            if (a[0] == ASK_CHECK) {
              answer = {a[1], have && modular_disagreement(candidate, tp, tv) == candidate.size() ? 1u : 0u};
            } else if (a[0] == ASK_ATTEMPT) {
              // A candidate that the new images agree with stays; else the
              // images are added and the probes say whether a whole
              // reconstruction may succeed.
              bool kept = false;
              // (Tested on the image held out, else on the latest added.)
              if (have && a[2] == 0) {
                if (tp.empty() && !ap.empty()) {
                  tp.push_back(ap.back());
                  tv.push_back(&ai.back());
                }
                differs = modular_disagreement(candidate, tp, tv);
                kept = differs == candidate.size();
              }
              for (size_t k = 0; k < ap.size(); k++) crt.add(ap[k], std::move(ai[k]));
              have = kept;
              answer = {a[1], kept ? 1u : 0u, kept || crt.probe() ? 1u : 0u};
            } else {
              // Every rank's probes reconstruct: the whole range, tested on
              // the image held out.
              bool tested = have;
              if (!have) {
                have = crt.reconstruct(&candidate);
                if (have && !tp.empty()) differs = modular_disagreement(candidate, tp, tv);
                tested = have && !tp.empty() && differs == candidate.size();
              }
              answer = {a[1], have ? 1u : 0u, tested ? 1u : 0u};
            }
            if (differs != candidate.size()) crt.add_probe(differs);
            mem_check();
          } catch (...) {
            job_failure = std::current_exception();
          }
          flint_cleanup();  // this thread's caches, which end with it
          job_over.store(true, std::memory_order_release);
        });
      }
    }

    if (rank == 0 && !finished) {
      while (mpi_link_take(TAG_DONE, &source, &w)) {
        idle = false;
        auto r = static_cast<size_t>(source);
        given[r]--;
        replayed[r]++;
        replays++;
        replay_seconds += w[3] / 1000.0;
        if (w[2] == 0) {
          refused[r]++;
          discarded++;
          if (w[1] == KIND_CHECK)
            check_given = false;
          else
            unlucky++;
        } else if (w[1] == KIND_CHECK) {
          check_ready = true;
        } else {
          good.push_back(w[0]);
        }
      }
      while (mpi_link_take(TAG_ANSWER, &source, &w)) {
        if (w[0] != asked) continue;
        answers++;
        // (An attempt's answers: the candidate kept, the probes pass or
        // it was kept; a reconstruction's: complete, and stable.)
        all_have = all_have && w[1] != 0;
        all_stable = all_stable && (asked_kind == ASK_CHECK || w[2] != 0);
      }
      if (stop) {
        say("computation aborted\n");
        finish(ATTEMPT_STOPPED);
      } else if (asked != 0 && answers == static_cast<uint32_t>(size)) {
        asked = 0;
        rebuilding += realtime() - asked_at;
        if (asked_kind == ASK_CHECK) {
          if (all_have) {
            say("modular:   check modulo %u: the basis agrees\n", check_prime);
            finish(ATTEMPT_DONE);
          } else {
            say("modular:   check modulo %u: the basis differs\n", check_prime);
            check_given = check_ready = false;
            stable = false;
            rebuild = true;
            if (++check_failures >= 2) finish(ATTEMPT_UNLUCKY);
          }
        } else if (asked_kind == ASK_ATTEMPT && !all_have && all_stable) {
          // Tested on the image held out, or else on one arrived since.
          if (held.empty() && good.size() > added) held.push_back(good.back());
          std::vector<uint32_t> words = {ASK_REBUILD, ++ids, 0, 0, static_cast<uint32_t>(held.size())};
          words.insert(words.end(), held.begin(), held.end());
          ask(std::move(words));
        } else {
          stable = all_have && (asked_kind == ASK_ATTEMPT || all_stable);
          bits = crt.bits();
          const char *state = stable                      ? "complete and stable"
                              : asked_kind == ASK_ATTEMPT ? "not yet tried"
                              : all_have                  ? "complete"
                                                          : "incomplete";
          say("modular:   %lld primes used, %lld discarded, %d bits; reconstruction %s, %5.3f sec\n",
              static_cast<long long>(used), static_cast<long long>(discarded), static_cast<int>(bits), state,
              realtime() - asked_at);
        }
      } else if (good.empty() && unlucky >= std::max<int64_t>(2, workers)) {
        say("modular:   no replay agrees with the trace: trace prime %u discarded\n", p1);
        discarded++;
        used--;
        finish(ATTEMPT_UNLUCKY);
      }
      if (!finished) {
        // Every free worker gets a prime, the check's first; but while a
        // whole reconstruction or the check runs (most likely the last
        // step), the workers that come free leave it their cores.
        bool handing = asked == 0 || asked_kind == ASK_ATTEMPT;
        for (int r = 0; r < size && handing; r++)
          while (given[static_cast<size_t>(r)] < workers_of[static_cast<size_t>(r)]) {
            uint32_t kind = check_given ? KIND_IMAGE : KIND_CHECK, p = primes.next();
            if (!check_given) {
              while (!image_sees_input(in, p)) p = primes.next();
              check_prime = p;
              check_given = true;
            }
            mpi_link_post(r, TAG_WORK, {p, kind});
            given[static_cast<size_t>(r)]++;
          }
        if (asked == 0 && stable) {
          if (check_ready) ask({ASK_CHECK, ++ids, 0, 0, 1, check_prime});
        } else if (asked == 0 && good.size() > added) {
          std::vector<uint32_t> fresh(good.begin() + static_cast<int64_t>(added), good.end());
          held.clear();
          if (fresh.size() >= 2) {
            held.push_back(fresh.back());
            fresh.pop_back();
          }
          std::vector<uint32_t> words = {ASK_ATTEMPT, ++ids, rebuild ? 1u : 0u, static_cast<uint32_t>(fresh.size())};
          words.insert(words.end(), fresh.begin(), fresh.end());
          words.push_back(static_cast<uint32_t>(held.size()));
          words.insert(words.end(), held.begin(), held.end());
          added += fresh.size();
          used += static_cast<int64_t>(fresh.size());
          rebuild = false;
          attempted_at = realtime();
          ask(std::move(words));
        }
      }
    }
    if (idle) usleep(1000);
  }

  // The end: the replays under way are stopped, and every message still
  // on its way to this rank is taken (and dropped) up to each rank's last.
  pool.end();
  for (int r = 0; r < size; r++) mpi_link_post(r, TAG_FLUSH, {});
  for (int flushed = 0; flushed < size || !mpi_link_sent();) {
    int tag = 0;
    if (mpi_link_take(MPI_ANY_TAG, &source, &w, &tag))
      flushed += tag == TAG_FLUSH ? 1 : 0;
    else
      usleep(1000);
  }
  if (rank == 0) {
    replaying += realtime() - begun;
    last += realtime() - attempted_at;
  }
  if (outcome != ATTEMPT_DONE) return outcome;
  // Every rank's range of the candidate to rank 0, which reads the ranges
  // and makes the basis on the workers of every rank of its machine (the
  // others wait for the next computation meanwhile).
  double clock = realtime();
  std::vector<std::string> parts;
  if (size > 1) parts = mpi_link_gather(mpi_record_rationals(candidate));
  if (rank == 0) {
    int own = runtime_workers();
    set_workers(std::min(64, own * mpi_link_local()));
    mem_vector<mpq_class> whole;
    if (size == 1)
      whole = std::move(candidate);
    else if (!mpi_record_read_rationals(parts, &whole))
      mpi_link_abort("a part of the result arrived incomplete");
    std::vector<std::string>().swap(parts);
    *basis = modular_candidate(t, std::move(whole));
    set_workers(own);
  }
  mem_check();
  gathering += realtime() - clock;
  return ATTEMPT_DONE;
}
// The computation, on every rank alike; the basis on rank 0.
modular_status mpi_compute(const std::vector<modular_poly> &in, int32_t n, const modular_options &options,
                           std::vector<modular_poly> *basis) {
  mpi_run run{in, n, modular_primes(options), options.order};
  run.given = options.given;
  run.learned = options.learned;
  run.learned_prime = options.learned_prime;
  run.given_served = options.given_served;
  auto ranks = static_cast<size_t>(run.size);
  run.workers_of.assign(ranks, 0);
  run.workers_of[static_cast<size_t>(run.rank)] = runtime_workers();
  mpi_link_sum(&run.workers_of);
  for (int64_t w : run.workers_of) run.workers += w;
  run.replayed.assign(ranks, 0);
  run.refused.assign(ranks, 0);
  phase_clock start = phase_start();
  attempt_status s = ATTEMPT_UNLUCKY;
  for (int a = 0; a < modular_attempts() && s == ATTEMPT_UNLUCKY; a++) {
    s = run.attempt(basis);
    if (options.summary != nullptr)
      *options.summary = {run.used, run.discarded, run.traces, static_cast<int64_t>(run.bits)};
  }
  switch (s) {
    case ATTEMPT_STOPPED:
      basis->clear();
      return MODULAR_STOPPED;
    case ATTEMPT_REFUSED:
      return MODULAR_REFUSED;
    case ATTEMPT_UNLUCKY:
      run.say("modular:   no prime gave a consistent basis\n");
      return MODULAR_FAILED;
    case ATTEMPT_DONE:
      break;
  }
  double sec, cpu;
  phase_stop(start, &sec, &cpu);
  run.say("modular:   %lld primes used, %lld discarded, %d bits, %d polynomials\n", static_cast<long long>(run.used),
          static_cast<long long>(run.discarded), static_cast<int>(run.bits), static_cast<int>(basis->size()));
  for (size_t r = 0; r < ranks; r++)
    run.say("mpi:       rank %d (%lld workers): %lld primes replayed, %lld discarded\n", static_cast<int>(r),
            static_cast<long long>(run.workers_of[r]), static_cast<long long>(run.replayed[r]),
            static_cast<long long>(run.refused[r]));
  run.say("mpi:       first run %.3f sec, record sent %.3f, replays until the basis %.3f (%lld replays, %.3f sec "
          "each on average; reconstructions and tests, beside them, %.3f; from the last attempt to the end %.3f), "
          "result gathered %.3f\n",
          run.first, run.sending, run.replaying, static_cast<long long>(run.replays),
          run.replays > 0 ? run.replay_seconds / static_cast<double>(run.replays) : 0.0, run.rebuilding, run.last,
          run.gathering);
  run.say("modular:   %7.3f sec   %7.3f cpu\n", sec, cpu);
  return MODULAR_DONE;
}

}  // namespace

modular_status mpi_groebner(void **kernel, int32_t nvars, const std::vector<modular_poly> &input,
                            const modular_options &options, std::vector<modular_poly> *basis) {
  mpi_link_catch_termination();
  basis->clear();
  std::copy(kernel, kernel + GBASIS_KERNEL_SLOTS, rank0_kernel);
  host_asked = reinterpret_cast<gbasis_interrupted_fn>(kernel[GBASIS_SLOT_INTERRUPTED]);
  rank0_kernel[GBASIS_SLOT_INTERRUPTED] = reinterpret_cast<void *>(&rank0_interrupted);
  kernel = rank0_kernel;
  mpi_link_waiting = [] { run_poll(); };
  // A transform of the images (the change of order) is the single-process
  // driver's alone; so is a system without variables (a trace file holds
  // one variable at least).
  if (options.transform != nullptr || nvars < 1)
    return modular_groebner(kernel, nvars, input, options, basis);
  try {
    order_scope order(options.order);
    modular_begin(kernel);
    mem_numbers counted;
    std::vector<modular_poly> in;
    if (!modular_input_of(kernel, nvars, input, &in)) return MODULAR_REFUSED;
    if (in.empty()) {
      fputs("modular:   no nonzero polynomial: the basis is empty\n", stats_out);
      return MODULAR_DONE;
    }
    std::vector<int64_t> head = {COMMAND_RUN, runtime_workers(), entry_memory_ceiling(kernel), nvars};
    mpi_link_bcast(&head);
    std::string bytes = mpi_record_input(in);
    mpi_link_bcast(&bytes);
    return mpi_compute(in, nvars, options, basis);
  } catch (const std::bad_alloc &) {
    // The other ranks wait on this one: the run ends as a whole.
    mpi_link_abort("out of memory");
  }
}

void mpi_serve() {
  for (;;) {
    std::vector<int64_t> head;
    mpi_link_bcast(&head);
    if (head[0] != COMMAND_RUN) return;
    std::string bytes, why;
    mpi_link_bcast(&bytes);
    std::vector<modular_poly> in;
    if (!mpi_record_read_input(bytes, &in, &why)) mpi_link_abort(why);
    standalone_set_numcpus(head[1]);
    standalone_set_maxmemory(head[2]);
    void **kernel = standalone_kernel();
    try {
      modular_begin(kernel);
      mem_numbers counted;
      velt_init(kernel);
      std::vector<modular_poly> basis;
      mpi_compute(in, static_cast<int32_t>(head[3]), modular_options{}, &basis);
    } catch (const std::bad_alloc &) {
      mpi_link_abort("out of memory");
    }
    standalone_clear_interrupt();
  }
}

void mpi_release() {
  if (released) return;
  released = true;
  std::vector<int64_t> head = {COMMAND_QUIT};
  mpi_link_bcast(&head);
}
