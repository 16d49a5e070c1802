// The computation over Q across ranks: rank 0 decides and broadcasts every
// choice (the first prime, each round's primes and their ranks, the check
// prime); every other decision follows from sums over all ranks, so every
// rank takes the same path.
#include "mpi_groebner.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <new>
#include <string>

#include "basis/basis.h"
#include "host/host.h"
#include "host/gbasis.h"
#include "host/memory.h"
#include "linalg/runtime.h"
#include "modular/image.h"
#include "modular/parts.h"
#include "modular/trace.h"
#include "monomials/order.h"
#include "mpi_link.h"
#include "mpi_record.h"
#include "standalone/standalone.h"
#include "stats/stats.h"

namespace {

// Rank 0's word in front of a computation, and of each step within it.
enum : int64_t { COMMAND_RUN = 1, COMMAND_QUIT = 2 };
enum : int64_t { PLAN_TRACE = 1, PLAN_END = 2, PLAN_ROUND = 3, PLAN_STOP = 4 };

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

struct mpi_run {
  const std::vector<modular_poly> &in;
  int32_t n;
  modular_primes primes;
  monomial_order order;
  int rank = mpi_link_rank();
  int size = mpi_link_size();
  std::vector<int64_t> workers_of{};  // per rank
  int64_t workers = 0;              // over every rank
  int64_t used = 0, discarded = 0, traces = 0;
  size_t bits = 0;
  std::vector<int64_t> replayed{}, refused{};  // per rank: replays, and those discarded
  // Wall seconds of the phases on rank 0: the first runs, sending their
  // records, the replays, the exchanges of images, the reconstructions, the
  // stable tests and checks, gathering the result.
  double first = 0, sending = 0, replaying = 0, exchanging = 0, rebuilding = 0, checking = 0, gathering = 0;

  attempt_status attempt(std::vector<modular_poly> *basis);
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
  // True when every rank's b is; *stop when a rank was stopped (or its
  // answer cut short by the stop), and then every rank is.
  bool all(bool b, bool *stop) const {
    mem_check();
    std::vector<int64_t> v{b ? 0 : 1, run_stopped() ? 1 : 0};
    mpi_link_sum(&v);
    *stop = v[1] != 0;
    return v[0] == 0;
  }
  // Whether the probes and then every coefficient reconstruct; *full: the
  // probes did.
  bool reconstruct(modular_images &crt, mem_vector<mpq_class> *candidate, bool *full, bool *stop) const {
    *full = all(crt.probe(), stop);
    return *full && !*stop && all(crt.reconstruct(candidate), stop);
  }
  void say(const char *format, ...) const __attribute__((format(printf, 2, 3)));
  attempt_status stopped() const {
    say("computation aborted\n");
    return ATTEMPT_STOPPED;
  }
};

void mpi_run::say(const char *format, ...) const {
  if (rank != 0) return;
  va_list args;
  va_start(args, format);
  vfprintf(stats_out, format, args);
  va_end(args);
}

// Every rank's range of the candidate to rank 0 (one rank holds it all).
mem_vector<mpq_class> gather_candidate(mem_vector<mpq_class> range) {
  if (mpi_link_size() == 1) return range;
  mem_vector<mpq_class> all;
  for (const std::string &part : mpi_link_gather(mpi_record_rationals(range)))
    if (!mpi_record_read_rationals(part, &all)) mpi_link_abort("a part of the result arrived incomplete");
  return all;
}

attempt_status mpi_run::attempt(std::vector<modular_poly> *basis) {
  trace t;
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
    say("modular:   trace prime %u\n", p1);
    traces++;
    t.nvars = n;
    trace_recorder rec(&t);
    image first;
    // The first run is rank 0's alone: the workers of the ranks on its
    // machine, which wait for it meanwhile, help.
    int own = runtime_workers();
    set_workers(std::min(64, own * mpi_link_local()));
    iterate_status s = image_run(in, n, p1, &rec, &first);
    set_workers(own);
    mem_check();  // the recording may have failed
    mem_give_back();
    if (s == ITERATE_STOPPED)
      plan = {PLAN_END, ATTEMPT_STOPPED};
    else if (s == ITERATE_OVERFLOW)
      plan = {PLAN_END, ATTEMPT_REFUSED};
    else
      plan = {PLAN_TRACE, p1};
    if (plan[0] == PLAN_TRACE) {
      tails = image_tails(first);
      record = mpi_record_write(t, in, p1, order);
    }
  }
  first += realtime() - clock;
  clock = realtime();
  mpi_link_bcast(&plan);
  if (plan[0] == PLAN_END) return static_cast<attempt_status>(plan[1]);
  auto p1 = static_cast<uint32_t>(plan[1]);
  mpi_link_bcast(&record);
  std::string why;
  if (rank != 0 && !mpi_record_read(record, &t, &why)) mpi_link_abort(why);
  std::string().swap(record);
  sending += realtime() - clock;
  int64_t kept = 0, dropped = 0;
  for (const trace_matrix &m : t.matrices) {
    kept += m.nrows;
    dropped += m.dropped;
  }
  say("modular:   trace: %d matrices, %lld rows kept, %lld zero rows left out, %.1f MB\n",
      static_cast<int>(t.matrices.size()), static_cast<long long>(kept), static_cast<long long>(dropped),
      static_cast<double>(t.bytes()) / (1024.0 * 1024.0));
  size_t m = 0;
  for (int32_t terms : t.basis_terms) m += static_cast<size_t>(terms - 1);
  size_t lo = from(m, rank), width = from(m, rank + 1) - lo;
  modular_images crt(width);
  std::vector<uint32_t> range = mpi_link_scatter(split(tails));
  mem_vector<uint32_t>().swap(tails);
  crt.add(p1, mem_vector<uint32_t>(range.begin(), range.end()));
  used++;
  bits = crt.bits();

  size_t batch = static_cast<size_t>(std::max<int64_t>(2, workers));
  mem_vector<mpq_class> candidate;  // this rank's range
  clock = realtime();
  bool full = false, stop = false;
  bool have_candidate = reconstruct(crt, &candidate, &full, &stop);
  rebuilding += realtime() - clock;
  if (stop) return stopped();
  int check_failures = 0;
  for (;;) {
    // The round: its primes dealt to the ranks in proportion to their
    // workers.
    if (rank == 0) {
      if (run_stopped()) {
        plan = {PLAN_STOP};
      } else {
        size_t count = have_candidate && workers == 1 ? 1 : batch;
        plan = {PLAN_ROUND, static_cast<int64_t>(count)};
        for (size_t k = 0; k < count; k++) plan.push_back(primes.next());
        std::vector<int64_t> owners;
        while (owners.size() < count)
          for (int r = 0; r < size; r++)
            for (int64_t w = 0; w < workers_of[static_cast<size_t>(r)]; w++) owners.push_back(r);
        plan.insert(plan.end(), owners.begin(), owners.begin() + static_cast<int64_t>(count));
      }
    }
    mpi_link_bcast(&plan);
    if (plan[0] == PLAN_STOP) return stopped();
    auto count = static_cast<size_t>(plan[1]);
    std::vector<uint32_t> round(count), mine;
    std::vector<int> owner(count);
    std::vector<size_t> local;  // the round's primes this rank replays
    for (size_t k = 0; k < count; k++) {
      round[k] = static_cast<uint32_t>(plan[2 + k]);
      owner[k] = static_cast<int>(plan[2 + count + k]);
      if (owner[k] == rank) {
        local.push_back(k);
        mine.push_back(round[k]);
      }
    }
    phase_clock start = phase_start();
    clock = realtime();
    std::vector<replay_status> status;
    mem_vector<mem_vector<uint32_t>> residues;
    bool going = modular_replays(t, in, mine, false, &status, &residues);
    std::vector<int64_t> agree(count + 1, 0);
    for (size_t j = 0; j < local.size(); j++) agree[local[j]] = status[j] == REPLAY_DONE ? 1 : 0;
    agree[count] = going ? 0 : 1;
    mpi_link_sum(&agree);
    replaying += realtime() - clock;
    if (agree[count] != 0) return stopped();
    std::vector<uint32_t> good;
    for (size_t k = 0; k < count; k++) {
      replayed[static_cast<size_t>(owner[k])]++;
      if (agree[k] != 0)
        good.push_back(round[k]);
      else
        refused[static_cast<size_t>(owner[k])]++;
    }
    auto bad = static_cast<int64_t>(count - good.size());
    discarded += bad;
    double sec, cpu;
    phase_stop(start, &sec, &cpu);
    say("modular:   replays of %d prime%s from %u: %d agree, %d discarded, %5.3f sec   %5.3f cpu\n",
        static_cast<int>(count), count == 1 ? "" : "s", round[0], static_cast<int>(good.size()),
        static_cast<int>(bad), sec, cpu);
    if (good.empty()) {
      say("modular:   no replay agrees with the trace: trace prime %u discarded\n", p1);
      discarded++;
      used--;
      return ATTEMPT_UNLUCKY;
    }

    // Every rank sends each agreeing image's ranges to their ranks, and
    // gets its own range of every agreeing image (one rank holds them all).
    clock = realtime();
    std::vector<mem_vector<uint32_t>> images;
    if (size == 1) {
      for (size_t j = 0; j < local.size(); j++)
        if (status[j] == REPLAY_DONE) images.push_back(std::move(residues[j]));
    } else {
      std::vector<std::vector<uint32_t>> send(static_cast<size_t>(size)), got;
      for (size_t j = 0; j < local.size(); j++) {
        if (status[j] != REPLAY_DONE) continue;
        for (int r = 0; r < size; r++)
          send[static_cast<size_t>(r)].insert(send[static_cast<size_t>(r)].end(),
                                              residues[j].begin() + static_cast<int64_t>(from(m, r)),
                                              residues[j].begin() + static_cast<int64_t>(from(m, r + 1)));
        mem_vector<uint32_t>().swap(residues[j]);
      }
      mpi_link_exchange(send, &got);
      send.clear();
      std::vector<size_t> taken(static_cast<size_t>(size), 0);
      for (size_t k = 0; k < count; k++) {
        if (agree[k] == 0) continue;
        std::vector<uint32_t> &from_owner = got[static_cast<size_t>(owner[k])];
        size_t at = taken[static_cast<size_t>(owner[k])];
        images.emplace_back(from_owner.begin() + static_cast<int64_t>(at),
                            from_owner.begin() + static_cast<int64_t>(at + width));
        taken[static_cast<size_t>(owner[k])] = at + width;
      }
    }
    exchanging += realtime() - clock;
    std::vector<mem_vector<uint32_t> *> views;
    for (mem_vector<uint32_t> &image : images) views.push_back(&image);

    clock = realtime();
    bool stable = have_candidate;
    if (stable) {
      size_t differs = modular_disagreement(candidate, good, views);
      stable = all(differs == candidate.size(), &stop);
      if (stop) return stopped();
      if (differs != candidate.size()) crt.add_probe(differs);
    }
    checking += realtime() - clock;
    if (stable) {
      say("modular:   reconstruction stable on %d further prime%s\n", static_cast<int>(good.size()),
          good.size() == 1 ? "" : "s");
      // The check, on rank 0's workers: a certified replay modulo one more
      // prime, whose ranges every rank compares with its candidate's.
      clock = realtime();
      std::vector<int64_t> check;
      mem_vector<uint32_t> image;
      if (rank == 0) {
        uint32_t pc = primes.next();
        while (!image_sees_input(in, pc)) pc = primes.next();
        std::vector<replay_status> cs;
        mem_vector<mem_vector<uint32_t>> cr;
        bool ran = modular_replays(t, in, {pc}, true, &cs, &cr);
        check = {ran ? 1 : 0, cs[0] == REPLAY_DONE ? 1 : 0, pc};
        image = std::move(cr[0]);
      }
      mpi_link_bcast(&check);
      if (check[0] == 0) return stopped();
      auto pc = static_cast<uint32_t>(check[2]);
      bool agrees = false;
      if (check[1] != 0) {
        std::vector<uint32_t> part = mpi_link_scatter(split(image));
        mem_vector<uint32_t> own(part.begin(), part.end());
        agrees = all(modular_disagreement(candidate, {pc}, {&own}) == candidate.size(), &stop);
        if (stop) return stopped();
      }
      checking += realtime() - clock;
      if (agrees) {
        say("modular:   check modulo %u: the basis agrees\n", pc);
        clock = realtime();
        mem_vector<mpq_class> whole = gather_candidate(std::move(candidate));
        if (rank == 0) *basis = modular_candidate(t, std::move(whole));
        mem_check();
        gathering += realtime() - clock;
        return ATTEMPT_DONE;
      }
      say("modular:   check modulo %u: the basis differs\n", pc);
      if (++check_failures >= 2) return ATTEMPT_UNLUCKY;
    }

    phase_clock rstart = phase_start();
    for (size_t k = 0; k < good.size(); k++) crt.add(good[k], std::move(images[k]));
    used += static_cast<int64_t>(good.size());
    bits = crt.bits();
    have_candidate = reconstruct(crt, &candidate, &full, &stop);
    if (stop) return stopped();
    phase_stop(rstart, &sec, &cpu);
    rebuilding += sec;
    say("modular:   %lld primes used, %lld discarded, %d bits; reconstruction %s, %5.3f sec\n",
        static_cast<long long>(used), static_cast<long long>(discarded), static_cast<int>(bits),
        have_candidate ? "complete" : full ? "incomplete" : "not yet tried", sec);
  }
}

// The computation, on every rank alike; the basis on rank 0.
modular_status mpi_compute(const std::vector<modular_poly> &in, int32_t n, const modular_options &options,
                           std::vector<modular_poly> *basis) {
  mpi_run run{in, n, modular_primes(options), options.order};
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
  run.say("mpi:       first run %.3f sec, records sent %.3f, replays %.3f, exchanges %.3f, reconstruction %.3f, "
          "stable tests and check %.3f, result gathered %.3f\n",
          run.first, run.sending, run.replaying, run.exchanging, run.rebuilding, run.checking, run.gathering);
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
  // A transform of the images (the change of order), a given trace and
  // learning one are the single-process driver's alone; so is a system
  // without variables (a trace file holds one variable at least).
  if (options.transform != nullptr || options.given != nullptr || options.learned != nullptr || nvars < 1)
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
