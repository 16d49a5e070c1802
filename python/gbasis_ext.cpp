// The extension module gbasis._gbasis: the engine for Python.
//
// Polynomials cross as lists of (exponent tuple, coefficient) pairs.  The
// computation runs with the interpreter's lock released, one at a time (the
// engine's run state is process-wide), and stops when a signal handler of
// the interpreter raises (Ctrl-C: KeyboardInterrupt).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <climits>
#include <exception>
#include <memory>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "eliminate/eliminate.h"
#include "fglm/fglm.h"
#include "host/gbasis.h"
#include "learn/learn.h"
#include "reduce/reduce.h"
#include "host/host.h"
#include "host/memory.h"
#include "linalg/runtime.h"
#include "modular/image.h"
#include "modular/modular.h"
#include "monomials/order.h"
#include "stats/stats.h"
#include "text.h"

namespace py = pybind11;

namespace {

constexpr int64_t MAX_VARIABLES = INT32_MAX / 16384 - 4;

std::mutex engine_lock;      // one computation at a time
int64_t engine_threads = 1;  // "numcpus" of the running call
int64_t engine_memory = 0;   // "maxmemory" of the running call, 0 for none
// A signal handler raised, or the caller asks the engine to stop.
std::atomic<bool> engine_stop{false};
// Whether the engine's polls run the interpreter's signal handlers: not
// while the calling thread handles them itself, writing results as the
// engine makes them on a thread of its own.
std::atomic<bool> engine_asks_host{true};

uint64_t engine_query_option(const char *name, int64_t zero) {
  if (std::string(name) == "numcpus") return host_immediate(engine_threads);
  if (std::string(name) == "maxmemory") return host_immediate(engine_memory);
  return host_immediate(zero);
}

// Polled by the engine on the thread that called it: runs the interpreter's
// signal handlers, and stops once one of them raised.  The exception stays
// set for the caller to raise.
int engine_interrupted() {
  if (engine_stop) return 1;
  if (!engine_asks_host) return 0;
  py::gil_scoped_acquire gil;
  if (PyErr_CheckSignals() != 0) engine_stop = true;
  return engine_stop ? 1 : 0;
}

[[noreturn]] void engine_unexpected(const char *what) {
  fprintf(stderr, "gbasis: the engine called the host's %s, which this module does not provide\n", what);
  abort();
}

void **engine_kernel() {
  static void *kernel[GBASIS_KERNEL_SLOTS];
  kernel[GBASIS_SLOT_NEW_OBJECT] = reinterpret_cast<void *>(+[](int64_t, int32_t) -> uint64_t {
    engine_unexpected("new_object");
  });
  kernel[GBASIS_SLOT_RAISE_ERROR] = reinterpret_cast<void *>(+[](const char *) { engine_unexpected("raise_error"); });
  kernel[GBASIS_SLOT_QUERY_OPTION] = reinterpret_cast<void *>(&engine_query_option);
  kernel[GBASIS_SLOT_INTERRUPTED] = reinterpret_cast<void *>(&engine_interrupted);
  return kernel;
}

// Sets up the engine for a call (the engine's lock held): its workers and
// ceiling, no stop asked; the kernel to pass it.
void **engine_begin(int64_t workers, int64_t memory) {
  engine_threads = workers;
  engine_memory = memory;
  engine_stop = false;
  return engine_kernel();
}

// Runs the interpreter's signal handlers between the polynomials of a
// conversion: Ctrl-C (KeyboardInterrupt) stops a long one too.
void heed_signals() {
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// Hands the items made so far of a list (up to its first unset item) to
// the module's releasing thread (gbasis._release_later): for a large basis
// that a stop abandons, releasing them takes longer than the stop may.
// nested: each item is a list of polynomials.  With the interpreter's lock;
// the error in flight (if any) is kept, and should the hand-over fail the
// caller's reference releases the list as before.
void release_later(PyObject *list, bool nested) noexcept {
  Py_ssize_t made = 0;
  while (made < PyList_GET_SIZE(list) && PyList_GET_ITEM(list, made) != nullptr) made++;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyObject *module = PyImport_ImportModule("gbasis");
  PyObject *done = nullptr;
  if (module != nullptr && PyList_SetSlice(list, made, PY_SSIZE_T_MAX, nullptr) == 0)
    done = PyObject_CallMethod(module, "_release_later", "OO", list, nested ? Py_True : Py_False);
  Py_XDECREF(done);
  Py_XDECREF(module);
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
}

// Hands a list being filled to the releasing thread when an exception (as
// a rule a stop) abandons it.
class filling {
 public:
  explicit filling(const py::list &list, bool nested = false) : list_(list), nested_(nested) {}
  ~filling() {
    if (std::uncaught_exceptions() > unwinding_) release_later(list_.ptr(), nested_);
  }
  filling(const filling &) = delete;
  filling &operator=(const filling &) = delete;

 private:
  py::list list_;
  bool nested_;
  int unwinding_ = std::uncaught_exceptions();
};

// The engine's result that a stop abandons during its conversion goes to
// the releasing thread too (over the rationals it is millions of numbers,
// a tenth of a second to release): in a capsule that releases it without
// the interpreter's lock and with the engine's, so that no run's
// accounting of numbers sees it go.
template <class Result>
class result_held {
 public:
  explicit result_held(Result &result) : result_(result) {}
  ~result_held() {
    if (std::uncaught_exceptions() <= unwinding_) return;
    auto *moved = new (std::nothrow) Result;
    if (moved == nullptr) return;
    *moved = std::move(result_);
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject *capsule = PyCapsule_New(moved, nullptr, [](PyObject *c) {
      auto *r = static_cast<Result *>(PyCapsule_GetPointer(c, nullptr));
      Py_BEGIN_ALLOW_THREADS {
        std::lock_guard<std::mutex> one_at_a_time(engine_lock);
        delete r;
      }
      Py_END_ALLOW_THREADS
    });
    PyObject *list = capsule != nullptr ? PyList_New(1) : nullptr;
    if (capsule == nullptr) {
      delete moved;
    } else if (list == nullptr) {
      Py_DECREF(capsule);
    } else {
      PyList_SET_ITEM(list, 0, capsule);
      release_later(list, false);
      Py_DECREF(list);
    }
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
  }
  result_held(const result_held &) = delete;
  result_held &operator=(const result_held &) = delete;

 private:
  Result &result_;
  int unwinding_ = std::uncaught_exceptions();
};

mpz_class to_mpz(const py::handle &v) {
  return mpz_class(py::str(v).cast<std::string>(), 10);
}

PyObject *check(PyObject *o) {
  if (o == nullptr) throw py::error_already_set();
  return o;
}

// An int from its limbs, not through a decimal string: the string's
// conversion both ways costs more than the number's arithmetic.
py::object to_int(const mpz_class &z) {
  if (mpz_fits_slong_p(z.get_mpz_t()) != 0) return py::reinterpret_steal<py::object>(check(PyLong_FromLong(z.get_si())));
  size_t bytes = (mpz_sizeinbase(z.get_mpz_t(), 2) + 7) / 8;
  std::vector<unsigned char> magnitude(bytes);
  mpz_export(magnitude.data(), &bytes, -1, 1, 0, 0, z.get_mpz_t());
  py::object v = py::reinterpret_steal<py::object>(check(_PyLong_FromByteArray(magnitude.data(), bytes, 1, 0)));
  return mpz_sgn(z.get_mpz_t()) < 0 ? py::reinterpret_steal<py::object>(check(PyNumber_Negative(v.ptr()))) : v;
}

// The polynomials from Python: exponents checked, coefficients exact.
std::vector<modular_poly> read_polys(int32_t nvars, const py::list &polys) {
  py::module_ fractions = py::module_::import("fractions");
  py::object fraction = fractions.attr("Fraction");
  std::vector<modular_poly> out;
  for (size_t i = 0; i < polys.size(); i++) {
    heed_signals();
    modular_poly f;
    for (const py::handle &term : polys[i].cast<py::list>()) {
      auto pair = term.cast<py::tuple>();
      if (pair.size() != 2) throw py::value_error("polynomial " + std::to_string(i + 1) + ": a term is an (exponents, coefficient) pair");
      auto exps = pair[0].cast<py::tuple>();
      if (static_cast<int64_t>(exps.size()) != nvars)
        throw py::value_error("polynomial " + std::to_string(i + 1) + ": a term has " + std::to_string(exps.size()) +
                              " exponents for " + std::to_string(nvars) + " variables");
      int64_t degree = 0;
      for (const py::handle &e : exps) {
        auto v = e.cast<int64_t>();
        if (v < 0) throw py::value_error("polynomial " + std::to_string(i + 1) + ": negative exponent");
        degree += v;
        if (v > INT32_MAX || degree > INT32_MAX)
          throw py::value_error("polynomial " + std::to_string(i + 1) + ": term degree too large (the limit is 2^31-1)");
        f.exponents.push_back(static_cast<int32_t>(v));
      }
      py::object c = py::reinterpret_borrow<py::object>(pair[1]);
      mpq_class q;
      if (py::isinstance(c, fraction)) {
        mpz_class den = to_mpz(c.attr("denominator"));
        q = mpq_class(to_mpz(c.attr("numerator")), den);
      } else if (py::isinstance<py::int_>(c)) {
        q = mpq_class(to_mpz(c));
      } else {
        std::string type = py::str(c.get_type().attr("__name__"));
        throw py::value_error("polynomial " + std::to_string(i + 1) +
                              ": a coefficient must be an int or a fractions.Fraction, not " + type +
                              (type == "float" ? " (its exact binary value is rarely what is meant: write Fraction('" +
                                                     std::string(py::str(c)) + "'))"
                                               : ""));
      }
      q.canonicalize();
      f.coefficients.push_back(q);
    }
    out.push_back(std::move(f));
  }
  return out;
}

py::list write_polys(const std::vector<modular_poly> &basis, size_t nvars) {
  py::object fraction = py::module_::import("fractions").attr("Fraction");
  py::list out;
  filling abandoned(out);
  for (const modular_poly &f : basis) {
    heed_signals();
    py::list terms;
    for (size_t t = 0; t < f.terms(); t++) {
      py::tuple exps(nvars);
      for (size_t v = 0; v < nvars; v++) exps[v] = py::int_(f.exponents[t * nvars + v]);
      const mpq_class &c = f.coefficients[t];
      py::object coef = fraction(to_int(c.get_num()), to_int(c.get_den()));
      terms.append(py::make_tuple(exps, coef));
    }
    out.append(terms);
  }
  return out;
}

// Hundreds of thousands of new tuples or lists would set off the cyclic
// garbage collector again and again; none of them can be part of a cycle.
struct gc_paused {
  int was = PyGC_Disable();
  ~gc_paused() {
    if (was != 0) PyGC_Enable();
  }
};

// A basis modulo p straight from the engine's image, built with the
// interpreter's own calls: bases of hundreds of thousands of terms come
// back in a fraction of the computation's time.
py::list write_image(const image &im, size_t nvars) {
  gc_paused paused;
  py::list out = py::reinterpret_steal<py::list>(check(PyList_New(static_cast<Py_ssize_t>(im.terms.size()))));
  filling abandoned(out);
  size_t pos = 0;
  for (size_t r = 0; r < im.terms.size(); r++) {
    heed_signals();
    auto n = static_cast<size_t>(im.terms[r]);
    PyObject *terms = check(PyList_New(static_cast<Py_ssize_t>(n)));
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(r), terms);
    for (size_t k = 0; k < n; k++, pos++) {
      PyObject *e = check(PyTuple_New(static_cast<Py_ssize_t>(nvars)));
      PyObject *pair = PyTuple_New(2);
      if (pair == nullptr) {
        Py_DECREF(e);
        throw py::error_already_set();
      }
      PyList_SET_ITEM(terms, static_cast<Py_ssize_t>(k), pair);
      PyTuple_SET_ITEM(pair, 0, e);
      for (size_t v = 0; v < nvars; v++)
        PyTuple_SET_ITEM(e, static_cast<Py_ssize_t>(v), check(PyLong_FromLong(im.exponents[pos * nvars + v])));
      PyTuple_SET_ITEM(pair, 1, check(PyLong_FromUnsignedLong(im.coefficients[pos])));
    }
  }
  return out;
}

// SymPy's dense recursive form of a polynomial in n variables: the list of
// its coefficients in the first variable, highest power first, each of them
// a polynomial in the other variables in the same form; in the last
// variable the coefficients are domain elements.  Missing powers are the
// domain's zero in the last variable and the empty polynomial ([] nested
// once per variable left) above it.  Building it here saves SymPy's own
// conversion from a dictionary, several times the computation's time on
// bases of a few hundred thousand terms.
//
// The terms of each polynomial are first put in decreasing lexicographic
// order of their exponents and turned into the steps that make its lists
// (its plan), on the workers and without the interpreter's lock
// (dense_plans); the lists are then made with it (dense_writer), a tight
// loop over the steps.  The plan depends on the exponents only: bases with
// the same terms share one.

// A polynomial's steps: each a word, the step in its top bits, its number
// below.
using dense_steps = std::vector<uint64_t>;
using dense_plan = std::vector<dense_steps>;  // a polynomial's steps each

enum dense_step : uint64_t {
  DENSE_OPEN,   // a new list of n entries, the entry of the list being made
  DENSE_TERM,   // term n's coefficient
  DENSE_ZEROS,  // n times the domain's zero
  DENSE_EMPTY,  // the empty polynomial nested n times
  DENSE_CLOSE,  // the list being made is complete
};
constexpr int DENSE_SHIFT = 60;
constexpr uint64_t DENSE_NUMBER = (uint64_t{1} << DENSE_SHIFT) - 1;

// The steps of one polynomial's terms, put in order here.
class dense_planner {
 public:
  dense_planner(const int32_t *exps, size_t nvars) : exps_(exps), nvars_(nvars) {}

  // The steps of terms lo to hi - 1 (at least one).
  dense_steps plan(size_t lo, size_t hi) {
    order_.resize(hi - lo);
    for (size_t k = 0; k < order_.size(); k++) order_[k] = static_cast<uint32_t>(lo + k);
    const int32_t *exps = exps_;
    size_t nvars = nvars_;
    std::sort(order_.begin(), order_.end(), [exps, nvars](uint32_t x, uint32_t y) {
      return std::lexicographical_compare(exps + size_t{y} * nvars, exps + (size_t{y} + 1) * nvars,
                                          exps + size_t{x} * nvars, exps + (size_t{x} + 1) * nvars);
    });
    dense_steps steps;
    build(&steps, 0, order_.size(), 0);
    return steps;
  }

 private:
  int32_t exponent(size_t k, size_t v) const { return exps_[size_t{order_[k]} * nvars_ + v]; }
  static void put(dense_steps *steps, dense_step step, uint64_t n) { steps->push_back(uint64_t{step} << DENSE_SHIFT | n); }

  // Terms lo to hi - 1 of the order, equal in the variables before v.
  void build(dense_steps *steps, size_t lo, size_t hi, size_t v) {
    int32_t top = exponent(lo, v);
    put(steps, DENSE_OPEN, static_cast<uint64_t>(top) + 1);
    bool last = v + 1 == nvars_;
    size_t k = lo;
    uint64_t zeros = 0;
    for (int32_t e = top; e >= 0; e--) {
      if (k < hi && exponent(k, v) == e) {
        if (zeros > 0) put(steps, DENSE_ZEROS, zeros);
        zeros = 0;
        size_t end = k + 1;
        if (last) {
          put(steps, DENSE_TERM, order_[k]);
        } else {
          while (end < hi && exponent(end, v) == e) end++;
          build(steps, k, end, v + 1);
        }
        k = end;
      } else if (last) {
        zeros++;
      } else {
        put(steps, DENSE_EMPTY, nvars_ - v - 2);
      }
    }
    if (zeros > 0) put(steps, DENSE_ZEROS, zeros);
    put(steps, DENSE_CLOSE, 0);
  }

  const int32_t *exps_;
  size_t nvars_;
  std::vector<uint32_t> order_;
};

// The plans of polynomials b to e - 1 of those starting at starts[i] (terms
// starts[i] to starts[i + 1] - 1, term k's exponents at exps[k * nvars]),
// on the calling thread.
dense_plan dense_plan_of(const int32_t *exps, size_t nvars, const std::vector<size_t> &starts, size_t b, size_t e) {
  dense_planner planner(exps, nvars);
  dense_plan plan;
  for (size_t i = b; i < e; i++) plan.push_back(planner.plan(starts[i], starts[i + 1]));
  return plan;
}

// The same for all of them, on the workers.  With polled set a stop
// request (run_poll, as the computation polls) leaves them unfinished: the
// caller asks engine_stop.
dense_plan dense_plans(const int32_t *exps, size_t nvars, const std::vector<size_t> &starts, bool polled = false) {
  dense_plan plan(starts.size() - 1);
  runtime_run([&] {
    runtime_for(static_cast<int64_t>(plan.size()), 1, [&](int64_t b, int64_t e) {
      if (polled && run_poll()) return;
      dense_planner planner(exps, nvars);
      for (auto i = static_cast<size_t>(b); i < static_cast<size_t>(e); i++) plan[i] = planner.plan(starts[i], starts[i + 1]);
    });
  });
  return plan;
}

// Renumbers the terms of a plan in the order its steps take them (0, 1,
// ...), and returns the terms it took: coefficients put in that order are
// then read one after another.
std::vector<uint32_t> dense_renumber(dense_plan *plan) {
  std::vector<uint32_t> taken;
  uint64_t next = 0;
  for (dense_steps &steps : *plan)
    for (uint64_t &s : steps)
      if ((s >> DENSE_SHIFT) == DENSE_TERM) {
        taken.push_back(static_cast<uint32_t>(s & DENSE_NUMBER));
        s = uint64_t{DENSE_TERM} << DENSE_SHIFT | next++;
      }
  return taken;
}

// What a writer is told of the terms it will soon need (term k, and
// whether it is the first of two announcements): nothing.
struct dense_no_ahead {
  void operator()(size_t, bool) const {}
};

template <class Element, class Ahead = dense_no_ahead>
class dense_writer {
 public:
  // element(k) is a new reference to term k's coefficient as a domain
  // element; zero is the domain's zero; ahead(k, true) and ahead(k, false)
  // are called in turn some terms before element(k) (to fetch what it will
  // read).
  dense_writer(size_t nvars, PyObject *zero, Element element, Ahead ahead = {})
      : zero_(zero), element_(std::move(element)), ahead_(ahead) {
    open_.reserve(nvars);
  }

  // The polynomial that steps make.
  PyObject *poly(const dense_steps &steps) {
    open_.clear();
    py::object top;  // released with what it holds should a step fail
    const uint64_t *at = steps.data(), *end = at + steps.size();
    // Two cursors run ahead of the terms written, FAR and NEAR terms on:
    // the elements lie anywhere in the interpreter's heap, and what leads
    // to them is fetched in two stages.
    end_ = end;
    const uint64_t *far = at, *near = at;
    for (size_t k = 0; k < FAR; k++) ahead(&far, true);
    for (size_t k = 0; k < NEAR; k++) ahead(&near, false);
    for (const uint64_t *s = at; s != end; s++) {
      uint64_t n = *s & DENSE_NUMBER;
      switch (static_cast<dense_step>(*s >> DENSE_SHIFT)) {
        case DENSE_OPEN: {
          PyObject *l = new_list(static_cast<Py_ssize_t>(n));
          if (open_.empty())
            top = py::reinterpret_steal<py::object>(l);
          else
            put(l);
          open_.push_back({l, 0});
          break;
        }
        case DENSE_TERM:
          ahead(&far, true);
          ahead(&near, false);
          if (++made_ % POLL_ELEMENTS == 0) heed_signals();
          put(element_(n));
          break;
        case DENSE_ZEROS:
          for (uint64_t z = 0; z < n; z++) {
            Py_INCREF(zero_);
            put(zero_);
          }
          break;
        case DENSE_EMPTY:
          put(empty_poly(n));
          break;
        case DENSE_CLOSE:
          open_.pop_back();
          break;
      }
    }
    return top.release().ptr();
  }

 private:
  // A new list, which the collector need not track: it holds only other
  // such lists and domain elements, so it can be part of no cycle.
  static PyObject *new_list(Py_ssize_t n) {
    PyObject *l = check(PyList_New(n));
    PyObject_GC_UnTrack(l);
    return l;
  }

  // Sets the next entry of the list being made (taking the reference).
  void put(PyObject *item) {
    list_at &o = open_.back();
    PyList_SET_ITEM(o.list, o.next++, item);
  }

  PyObject *empty_poly(uint64_t levels) {
    PyObject *z = new_list(0);
    for (uint64_t l = 0; l < levels; l++) {
      PyObject *outer = PyList_New(1);
      if (outer == nullptr) {
        Py_DECREF(z);
        throw py::error_already_set();
      }
      PyObject_GC_UnTrack(outer);
      PyList_SET_ITEM(outer, 0, z);
      z = outer;
    }
    return z;
  }

  // Announces the next term from *cursor on (far: the first stage), and
  // moves past it.
  void ahead(const uint64_t **cursor, bool far) {
    const uint64_t *c = *cursor, *end = end_;
    while (c != end && (*c >> DENSE_SHIFT) != DENSE_TERM) c++;
    if (c == end) {
      *cursor = c;
      return;
    }
    ahead_(*c & DENSE_NUMBER, far);
    *cursor = c + 1;
  }

  // How many terms ahead the writer announces them.
  static constexpr size_t NEAR = 8, FAR = 24;
  // A polynomial can have millions of terms: Ctrl-C is heeded within one.
  static constexpr size_t POLL_ELEMENTS = size_t{1} << 14;

  struct list_at {
    PyObject *list;
    Py_ssize_t next;
  };
  PyObject *zero_;
  Element element_;
  Ahead ahead_;
  std::vector<list_at> open_;  // the lists being made, outermost first
  const uint64_t *end_ = nullptr;  // of the steps being made
  size_t made_ = 0;
};

// Where each polynomial's terms start, and the end.
template <class Counts>
std::vector<size_t> dense_starts(const Counts &counts) {
  std::vector<size_t> starts{0};
  for (const auto &c : counts) starts.push_back(starts.back() + static_cast<size_t>(c));
  return starts;
}

// A basis over the rationals laid out for the dense form: the exponents of
// all its terms one after another into *exps; where each polynomial's
// terms start.
std::vector<size_t> rational_layout(const std::vector<modular_poly> &basis, std::vector<int32_t> *exps) {
  std::vector<size_t> sizes, words;
  for (const modular_poly &f : basis) {
    sizes.push_back(f.terms());
    words.push_back(f.exponents.size());
  }
  std::vector<size_t> at = dense_starts(words);
  exps->resize(at.back());
  // Copied on the workers: a basis over the rationals has millions of terms.
  runtime_run([&] {
    runtime_for(static_cast<int64_t>(basis.size()), 16, [&](int64_t b, int64_t e) {
      for (auto i = static_cast<size_t>(b); i < static_cast<size_t>(e); i++)
        std::copy(basis[i].exponents.begin(), basis[i].exponents.end(), exps->begin() + static_cast<int64_t>(at[i]));
    });
  });
  return dense_starts(sizes);
}

// Makes a sympy.Poly of its dense form as Poly.new(DMP.new(rep, domain,
// level), *gens) does, the two calls made from here.
struct poly_maker {
  py::object dmp_new, poly_new, domain, level;
  std::vector<PyObject *> args;  // of Poly.new: the DMP's place, then the gens

  // make: (DMP.new, Poly.new, gens).
  poly_maker(const py::object &dom, const py::tuple &make)
      : dmp_new(make[0]), poly_new(make[1]), domain(dom), gens_(make[2].cast<py::tuple>()) {
    level = py::int_(static_cast<Py_ssize_t>(gens_.size()) - 1);
    args.push_back(nullptr);
    for (const py::handle &g : gens_) args.push_back(g.ptr());
  }

  // The polynomial of rep (a new reference, taken over).
  py::object operator()(PyObject *rep) {
    py::object r = py::reinterpret_steal<py::object>(rep);
    PyObject *dargs[] = {r.ptr(), domain.ptr(), level.ptr()};
    py::object d = py::reinterpret_steal<py::object>(check(PyObject_Vectorcall(dmp_new.ptr(), dargs, 3, nullptr)));
    args[0] = d.ptr();
    py::object f =
        py::reinterpret_steal<py::object>(check(PyObject_Vectorcall(poly_new.ptr(), args.data(), args.size(), nullptr)));
    untrack(d);
    untrack(f);
    return f;
  }

 private:
  // The collector need not visit an object without a dictionary that holds
  // only the untracked lists, the domain, the gens and numbers: it can be
  // part of no cycle, and tens of thousands of them would make every full
  // collection slower.
  static void untrack(const py::object &o) {
    if (Py_TYPE(o.ptr())->tp_dictoffset == 0 && PyObject_GC_IsTracked(o.ptr()) != 0) PyObject_GC_UnTrack(o.ptr());
  }

  py::tuple gens_;
};

// The maker of the polynomials for a dense call's make argument (none: the
// dense forms are returned).
std::unique_ptr<poly_maker> maker_of(const py::object &domain, const py::object &make) {
  if (domain.is_none() || make.is_none()) return nullptr;
  return std::make_unique<poly_maker>(domain, make.cast<py::tuple>());
}

// The list of the polynomials of a plan, in dense form or made by make.
template <class Writer>
py::list dense_polys(Writer &writer, const dense_plan &plan, poly_maker *make = nullptr) {
  py::list out = py::reinterpret_steal<py::list>(check(PyList_New(static_cast<Py_ssize_t>(plan.size()))));
  filling abandoned(out);
  for (size_t i = 0; i < plan.size(); i++) {
    heed_signals();
    PyObject *rep = writer.poly(plan[i]);
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), make != nullptr ? (*make)(rep).release().ptr() : rep);
  }
  return out;
}

// Domain elements as domain(...) makes them.  That call runs SymPy's
// conversion (for GF(p) about a microsecond an element; for QQ the
// fraction's reduction in Python, more); a bare instance of the element
// class with its slots set to the values is the same object at a tenth of
// the cost.  The shortcut is taken only when it gives elements of the same
// class, equal and of equal hash to domain(...), for a sample of values.
class slot_elements {
 public:
  slot_elements(const py::object &domain, std::vector<const char *> slots,
                const std::vector<std::vector<py::object>> &samples)
      : domain_(domain) {
    try {
      cls_ = domain.attr("dtype");
      for (const char *name : slots) slots_.push_back(py::str(name));
      for (const std::vector<py::object> &values : samples) {
        py::object theirs = domain(*py::tuple(py::cast(values))), ours = fast(values.data());
        if (!theirs.get_type().is(ours.get_type()) || !theirs.equal(ours) || py::hash(theirs) != py::hash(ours))
          return;
      }
      fast_ = true;
    } catch (py::error_already_set &e) {
      // The slower way is always there; a KeyboardInterrupt (a Ctrl-C
      // the samples' Python code took) is the caller's.
      if (!e.matches(PyExc_Exception)) throw;
      fast_ = false;
    }
  }

  // The element of values, one a slot: new references kept by the element.
  py::object operator()(const py::object *values) const {
    if (fast_) return fast(values);
    if (slots_.size() == 1) return domain_(values[0]);
    return domain_(values[0], values[1]);
  }

 private:
  py::object fast(const py::object *values) const {
    // object.__new__(cls), as the class's own constructors begin: its
    // __new__ may want the arguments that domain(...) would convert.
    auto *type = reinterpret_cast<PyTypeObject *>(cls_.ptr());
    py::tuple no_args;
    py::object e = py::reinterpret_steal<py::object>(check(PyBaseObject_Type.tp_new(type, no_args.ptr(), nullptr)));
    for (size_t k = 0; k < slots_.size(); k++)
      if (PyObject_SetAttr(e.ptr(), slots_[k].ptr(), values[k].ptr()) != 0) throw py::error_already_set();
    // It holds ints alone, so it can be part of no cycle: the collector
    // need not visit it.
    if (PyObject_GC_IsTracked(e.ptr()) != 0) PyObject_GC_UnTrack(e.ptr());
    return e;
  }

  py::object domain_, cls_;
  std::vector<py::object> slots_;
  bool fast_ = false;
};

// Elements of GF(p): the class's one slot is the value.
class gf_elements {
 public:
  gf_elements(const py::object &domain, uint32_t p)
      : make_(domain, {"val"}, {{py::int_(1)}, {py::int_(p - 1)}, {py::int_(p / 2 + 1)}}) {}
  py::object operator()(uint32_t c) const {
    py::object v = py::int_(c);
    return make_(&v);
  }

 private:
  slot_elements make_;
};

// Elements of QQ from a reduced fraction: SymPy's own class keeps the
// numerator and the denominator in two slots.
class qq_elements {
 public:
  explicit qq_elements(const py::object &domain)
      : make_(domain, {"numerator", "denominator"},
              {{py::int_(1), py::int_(1)}, {py::int_(-3), py::int_(7)}, {to_int(mpz_class("123456789012345678901234567")),
                                                                       to_int(mpz_class("98765432109876543210987"))}}) {}
  py::object operator()(const mpq_class &c) const {
    py::object values[2] = {to_int(c.get_num()), to_int(c.get_den())};
    return make_(values);
  }

 private:
  slot_elements make_;
};

// Elements of GF(p) for the dense form, as domain(c) makes them; for small p
// one element for each distinct value, shared by every basis a call writes
// (the values index a table: a hash table's lookups would cost more than
// making them).
class gf_table {
 public:
  gf_table(const py::object &domain, uint32_t p)
      : zero_(domain.attr("zero")), element_(domain, p), table_(p <= TABLE_LIMIT ? p : 0) {}

  // A new reference to the element c.
  PyObject *operator()(uint32_t c) {
    if (table_.empty()) return element_(c).release().ptr();
    py::object &e = table_[c];
    if (!e) e = element_(c);
    return e.inc_ref().ptr();
  }
  PyObject *zero() const { return zero_.ptr(); }
  // Fetches the element c into the cache, in two stages (first its entry
  // in the table): elements lie anywhere in the interpreter's heap, and
  // reading one is as a rule a cache miss.
  void ahead(uint32_t c, bool first) const {
    if (table_.empty()) return;
    if (first)
      __builtin_prefetch(&table_[c]);
    else
      __builtin_prefetch(table_[c].ptr(), 1);
  }

 private:
  static constexpr uint32_t TABLE_LIMIT = 1u << 20;
  py::object zero_;
  gf_elements element_;
  std::vector<py::object> table_;
};

// The basis modulo p in dense form (made into polynomials by make when it
// is set).
py::list write_image_dense(const image &im, size_t nvars, const dense_plan &plan, gf_table &elements,
                           poly_maker *make = nullptr) {
  gc_paused paused;
  dense_writer writer(
      nvars, elements.zero(), [&](size_t k) { return elements(im.coefficients[k]); },
      [&](size_t k, bool first) { elements.ahead(im.coefficients[k], first); });
  return dense_polys(writer, plan, make);
}

// The basis over the rationals in dense form (plan: of its terms one after
// another), coefficients as domain(a, b) makes them.
py::list write_polys_dense(const std::vector<modular_poly> &basis, size_t nvars, const dense_plan &plan,
                           const py::object &domain, poly_maker *make = nullptr) {
  gc_paused paused;
  py::object zero = domain.attr("zero");
  qq_elements element(domain);
  std::vector<const mpq_class *> coefficients;
  for (const modular_poly &f : basis)
    for (const mpq_class &c : f.coefficients) coefficients.push_back(&c);
  dense_writer writer(nvars, zero.ptr(), [&](size_t k) { return element(*coefficients[k]).release().ptr(); });
  return dense_polys(writer, plan, make);
}

// Sends the report to standard error or nowhere for the time of a call.
struct report_to {
  explicit report_to(bool verbose) {
    if (!verbose) {
      sink = fopen("/dev/null", "w");
      if (sink != nullptr) stats_out = sink;
    } else {
      stats_out = stderr;
    }
  }
  ~report_to() {
    fflush(stats_out);
    stats_out = stdout;
    if (sink != nullptr) fclose(sink);
  }
  FILE *sink = nullptr;
};

// The basis as (exponents, coefficient) lists, or in SymPy's dense form
// over the given domain when there is one.
// The order named by the module's arguments: kinds "grevlex", "deglex" or
// "lex" (the second for the second block), weights (empty for none), block
// 0 for one block.
monomial_order order_of(int64_t nvars, const std::string &kind, const std::string &second,
                        const std::vector<int64_t> &weights, int64_t block) {
  monomial_order o;
  if (!order_kind_of(kind, &o.kind) || !order_kind_of(second, &o.second))
    throw py::value_error("order must be 'grevlex', 'grlex' (or 'deglex') or 'lex', not '" +
                          (order_kind_of(kind, &o.kind) ? second : kind) + "'");
  for (int64_t w : weights) {
    if (w < 1 || w > ORDER_MAX_WEIGHT)
      throw py::value_error("weights: weight " + std::to_string(w) + " is not an integer from 1 to " +
                            std::to_string(ORDER_MAX_WEIGHT));
    o.weights.push_back(static_cast<int32_t>(w));
  }
  if (block < 0 || block > INT32_MAX || (block != 0 && block > nvars - 1))
    throw py::value_error("block: " + std::to_string(block) + " is outside 1.." + std::to_string(nvars - 1) + " (" +
                          std::to_string(nvars) + " variables)");
  o.block = static_cast<int32_t>(block);
  std::string problem = order_problem(o, static_cast<int32_t>(nvars));
  // The description names the tool's options; here the arguments.
  if (problem.compare(0, 2, "--") == 0) problem = problem.substr(2);
  for (size_t at; (at = problem.find("--")) != std::string::npos;) problem.erase(at, 2);
  if (!problem.empty()) throw py::value_error(problem);
  return o;
}

// The arguments every call checks: the variable count, the characteristic
// (into *p, 0 for the rationals), the worker count (into *workers), the
// memory ceiling (into *memory) and the polynomials, read with their
// denominators checked.
std::vector<modular_poly> checked_call(int64_t nvars, const py::object &modulus, const py::list &polys,
                                       const py::object &threads, const py::object &max_memory, int64_t *p,
                                       int64_t *workers, int64_t *memory) {
  if (nvars < 0 || nvars > MAX_VARIABLES)
    throw py::value_error("the engine takes 0 to " + std::to_string(MAX_VARIABLES) + " variables, not " + std::to_string(nvars));
  *p = modulus.is_none() ? 0 : modulus.cast<int64_t>();
  if (*p != 0 && !text_is_prime(*p))
    throw py::value_error("characteristic " + std::to_string(*p) + " is not a prime below 2^31 (nor None, the rationals)");
  if (*p > INT32_MAX) throw py::value_error("characteristic must be a prime below 2^31");
  *workers = threads.is_none() ? static_cast<int64_t>(std::thread::hardware_concurrency()) : threads.cast<int64_t>();
  if (*workers < 1 || *workers > 64) throw py::value_error("threads must be from 1 to 64, not " + std::to_string(*workers));
  *memory = max_memory.is_none() ? 0 : max_memory.cast<int64_t>();
  if (*memory < 0 || *memory > static_cast<int64_t>(MAX_IMMEDIATE))
    throw py::value_error("max_memory must be a positive number of bytes (or None), not " + std::to_string(*memory));
  std::vector<modular_poly> in = read_polys(static_cast<int32_t>(nvars), polys);
  if (*p != 0) {
    for (size_t i = 0; i < in.size(); i++)
      for (const mpq_class &c : in[i].coefficients)
        if (mpz_mod_ui(c.get_den(), static_cast<uint32_t>(*p)) == 0)
          throw py::value_error("polynomial " + std::to_string(i + 1) + ": denominator divisible by the characteristic " +
                                std::to_string(*p));
  }
  return in;
}

// Raises what a computation that did not end with a basis calls for.
void raise_unless_done(modular_status status) {
  if (status == MODULAR_STOPPED) {
    if (PyErr_Occurred() == nullptr) PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
  }
  if (status == MODULAR_OUT_OF_MEMORY) throw std::bad_alloc();  // MemoryError
  if (status == MODULAR_REFUSED) throw py::value_error("a degree in the computation passed 2^31-1 (degrees are 32-bit)");
  if (status == MODULAR_FAILED) throw std::runtime_error("no prime gave a consistent basis over the rationals");
}

py::list groebner(int64_t nvars, const py::object &modulus, const py::list &polys, const py::object &threads,
                  bool verbose, const py::object &domain, const monomial_order &monomials,
                  const py::object &max_memory, bool eliminating, poly_maker *make = nullptr) {
  int64_t p = 0, workers = 1, memory = 0;
  std::vector<modular_poly> in = checked_call(nvars, modulus, polys, threads, max_memory, &p, &workers, &memory);
  auto n = static_cast<int32_t>(nvars);

  std::vector<modular_poly> basis;
  image im;
  modular_status status = MODULAR_DONE;
  bool dense = !domain.is_none() && nvars > 0;
  std::vector<int32_t> exps;    // over the rationals, of every term in turn
  dense_plan plan;              // of the dense form
  {
    py::gil_scoped_release unlocked;
    std::lock_guard<std::mutex> one_at_a_time(engine_lock);
    report_to report(verbose);
    void **kernel = engine_begin(workers, memory);
    order_scope run_order_scope(monomials);
    // lex on a zero-dimensional ideal, and modulo p deglex: by the change of
    // order from grevlex.
    bool changed = false;
    if (eliminating) {
      // Only the elimination ideal's basis, by the route that suits the system.
      modular_options options;
      options.order = monomials;
      eliminate_info how;
      status = p == 0 ? eliminate_rational(kernel, n, in, options, modular_groebner, &basis, &how)
                      : eliminate_modp(kernel, n, in, static_cast<uint32_t>(p), options, &im, &how);
      order_use(monomials);  // a grevlex run on the way resets the run's order
      changed = true;
    } else if (fglm_takes(monomials, static_cast<uint32_t>(p))) {
      modular_options options;
      options.order = monomials;
      fglm_info info;
      fglm_status dimension = FGLM_DONE;
      status = fglm_groebner(kernel, n, in, static_cast<uint32_t>(p), options, &basis, &im, &info, &dimension);
      changed = !fglm_falls_back(status, dimension);
      order_use(monomials);  // the grevlex runs reset the run's order
    }
    if (changed) {
      // computed
    } else if (p == 0) {
      modular_options options;
      options.order = monomials;
      status = modular_groebner(kernel, n, in, options, &basis);
    } else {
      std::vector<modular_poly> normal;
      for (const modular_poly &f : in) {
        modular_poly g = modular_normalize(f, n);
        if (g.terms() > 0) normal.push_back(std::move(g));
      }
      host_kernel = kernel;
      run_begin();
      mem_begin_run(entry_memory_ceiling(kernel));
      velt_init(kernel);
      iterate_status s = image_run(normal, n, static_cast<uint32_t>(p), nullptr, &im);
      status = s == ITERATE_STOPPED ? MODULAR_STOPPED : s == ITERATE_OVERFLOW ? MODULAR_REFUSED : MODULAR_DONE;
    }
    if (dense && status == MODULAR_DONE) {
      std::vector<size_t> starts = p != 0 ? dense_starts(im.terms) : rational_layout(basis, &exps);
      plan = dense_plans(p != 0 ? im.exponents.data() : exps.data(), static_cast<size_t>(nvars), starts, true);
      if (engine_stop) status = MODULAR_STOPPED;
    }
  }
  raise_unless_done(status);
  result_held<std::vector<modular_poly>> abandoned(basis);
  auto n_vars = static_cast<size_t>(nvars);
  if (dense && p != 0) {
    gf_table elements(domain, static_cast<uint32_t>(p));
    return write_image_dense(im, n_vars, plan, elements, make);
  }
  if (dense) return write_polys_dense(basis, n_vars, plan, domain, make);
  return p != 0 ? write_image(im, n_vars) : write_polys(basis, n_vars);
}

py::list groebner_raw(int64_t nvars, const py::object &modulus, const py::list &polys, const py::object &threads,
                      bool verbose, const std::string &order, const std::string &second,
                      const std::vector<int64_t> &weights, int64_t block, const py::object &max_memory,
                      bool eliminating) {
  monomial_order o = order_of(nvars, order, second, weights, block);
  return groebner(nvars, modulus, polys, threads, verbose, py::none(), o, max_memory, eliminating);
}

py::list groebner_dense(int64_t nvars, const py::object &modulus, const py::list &polys, const py::object &threads,
                        bool verbose, const py::object &domain, const std::string &order, const std::string &second,
                        const std::vector<int64_t> &weights, int64_t block, const py::object &max_memory,
                        bool eliminating, const py::object &make) {
  monomial_order o = order_of(nvars, order, second, weights, block);
  return groebner(nvars, modulus, polys, threads, verbose, domain, o, max_memory, eliminating,
                  maker_of(domain, make).get());
}

// The header of the tool's syntax for the variables and characteristic.
std::string parse_header(const std::vector<std::string> &names, int64_t p) {
  std::string header;
  for (size_t v = 0; v < names.size(); v++) header += (v > 0 ? ", " : "") + names[v];
  return header + "\n" + std::to_string(p) + "\n";
}

// Polynomial i + 1 in the tool's syntax after the header, parsed.
text_system parse_one(const std::string &header, const std::string &text, size_t i) {
  text_system sys;
  text_error error;
  if (text.find(',') != std::string::npos)
    throw py::value_error("polynomial " + std::to_string(i + 1) + ": one polynomial a string (found ',')");
  if (!text_parse(header + text, &sys, &error)) {
    std::string where = error.line <= 2 ? "" : ", column " + std::to_string(error.column);
    if (error.line <= 2) throw py::value_error(error.message);
    throw py::value_error("polynomial " + std::to_string(i + 1) + where + ": " + error.message);
  }
  return sys;
}

// Parses polynomials in the tool's syntax over the given variables.
py::list parse(const std::vector<std::string> &names, const py::object &modulus, const std::vector<std::string> &texts) {
  int64_t p = modulus.is_none() ? 0 : modulus.cast<int64_t>();
  if (p != 0 && !text_is_prime(p))
    throw py::value_error("characteristic " + std::to_string(p) + " is not a prime below 2^31 (nor None, the rationals)");
  std::string header = parse_header(names, p);
  py::list out;
  for (size_t i = 0; i < texts.size(); i++) {
    text_system sys = parse_one(header, texts[i], i);
    py::object fraction = py::module_::import("fractions").attr("Fraction");
    py::list terms;
    if (!sys.polynomials.empty()) {
      for (const text_term &t : sys.polynomials[0]) {
        std::vector<int32_t> e = t.exponents(names.size());
        py::tuple exps(e.size());
        for (size_t v = 0; v < e.size(); v++) exps[v] = py::int_(e[v]);
        py::object c = p == 0 ? fraction(to_int(t.rational.get_num()), to_int(t.rational.get_den()))
                              : py::object(py::int_(t.coefficient));
        terms.append(py::make_tuple(exps, c));
      }
    }
    out.append(terms);
  }
  return out;
}

// A basis over the rationals in dense form over the domain (made into
// polynomials by make when it is set), or as pairs without one.
py::list write_rational_basis(const std::vector<modular_poly> &basis, size_t nvars, const py::object &domain,
                              poly_maker *make) {
  if (domain.is_none() || nvars == 0) return write_polys(basis, nvars);
  std::vector<int32_t> exps;
  std::vector<size_t> starts = rational_layout(basis, &exps);
  return write_polys_dense(basis, nvars, dense_plans(exps.data(), nvars, starts), domain, make);
}

// A basis modulo p as an image and what its dense form needs, prepared with
// the interpreter's lock released (on the workers, in a call's section).
struct image_dense {
  image im;
  dense_plan plan;

  void prepare(size_t nvars) { plan = dense_plans(im.exponents.data(), nvars, dense_starts(im.terms)); }
  // In dense form over the domain (prepared), or as pairs without one.
  // elements: the domain's, when the caller keeps them.
  py::list write(size_t nvars, uint32_t p, const py::object &domain, poly_maker *make,
                 gf_table *elements = nullptr) const {
    if (domain.is_none() || nvars == 0) return write_image(im, nvars);
    std::unique_ptr<gf_table> own;
    if (elements == nullptr) elements = (own = std::make_unique<gf_table>(domain, p)).get();
    return write_image_dense(im, nvars, plan, *elements, make);
  }
};

// Runs f() with the interpreter's lock released, the engine's lock held, the
// report sent where verbose says and the workers set.
template <class F>
modular_status engine_call(int64_t workers, bool verbose, F &&f) {
  modular_status status;
  {
    py::gil_scoped_release unlocked;
    std::lock_guard<std::mutex> one_at_a_time(engine_lock);
    report_to report(verbose);
    status = f(engine_begin(workers, 0));
  }
  raise_unless_done(status);
  return status;
}

// The normal forms of polys modulo the basis of the ideal of basis.
py::list reduce_raw(int64_t nvars, const py::object &modulus, const py::list &polys, const py::list &basis,
                    const py::object &threads, bool verbose, const std::string &order, const std::string &second,
                    const std::vector<int64_t> &weights, int64_t block) {
  monomial_order o = order_of(nvars, order, second, weights, block);
  int64_t p = 0, workers = 1, memory = 0;
  std::vector<modular_poly> in = checked_call(nvars, modulus, basis, threads, py::none(), &p, &workers, &memory);
  std::vector<modular_poly> fs = checked_call(nvars, modulus, polys, threads, py::none(), &p, &workers, &memory);
  std::vector<modular_poly> g, forms;
  engine_call(workers, verbose, [&](void **kernel) {
    return reduce_groebner(kernel, static_cast<int32_t>(nvars), static_cast<uint32_t>(p), o, in, fs, &g, &forms);
  });
  return write_polys(forms, static_cast<size_t>(nvars));
}

// Whether polys are a Groebner basis of their ideal: every leading monomial
// of the ideal's reduced basis is a multiple of a leading monomial of theirs.
bool is_groebner_raw(int64_t nvars, const py::object &modulus, const py::list &polys, const py::object &threads,
                     bool verbose, const std::string &order, const std::string &second,
                     const std::vector<int64_t> &weights, int64_t block) {
  monomial_order o = order_of(nvars, order, second, weights, block);
  int64_t p = 0, workers = 1, memory = 0;
  std::vector<modular_poly> in = checked_call(nvars, modulus, polys, threads, py::none(), &p, &workers, &memory);
  auto n = static_cast<int32_t>(nvars);
  std::vector<modular_poly> g, given;
  engine_call(workers, verbose, [&](void **kernel) {
    return learn_run(kernel, n, static_cast<uint32_t>(p), o, in, nullptr, &g);
  });
  std::vector<modular_poly> normal;
  {
    order_scope scope(o);
    modular_input(in, n, &normal);
  }
  for (modular_poly &f : normal) {
    // Modulo p a polynomial whose coefficients p divides is zero.
    if (p == 0) continue;
    modular_poly h;
    for (size_t t = 0; t < f.terms(); t++) {
      if (mpz_mod_ui(f.coefficients[t].get_num(), static_cast<uint32_t>(p)) == 0) continue;
      h.exponents.insert(h.exponents.end(), f.exponents.begin() + static_cast<int64_t>(t * nvars),
                         f.exponents.begin() + static_cast<int64_t>((t + 1) * nvars));
      h.coefficients.push_back(f.coefficients[t]);
    }
    f = std::move(h);
  }
  for (const modular_poly &r : g) {
    bool found = false;
    for (const modular_poly &f : normal) {
      if (f.terms() == 0) continue;
      bool divides = true;
      for (int32_t k = 0; k < n && divides; k++) divides = f.exponents[k] <= r.exponents[k];
      if ((found = divides)) break;
    }
    if (!found) return false;
  }
  return true;
}

// A learned run, for Python.
struct py_trace {
  learn_trace t;
  int64_t threads = 1;
  // The domain's elements modulo p, made once for every basis the trace
  // writes (the domain is the same each time).
  std::shared_ptr<gf_table> elements;

  gf_table &elements_of(const py::object &domain) {
    if (!elements) elements = std::make_shared<gf_table>(domain, t.p);
    return *elements;
  }

  // The basis of a system of the trace's shape, and whether it was
  // computed afresh ("shape": other terms; "coefficients": they did not fit
  // the trace; "": replayed).
  py::tuple apply(const py::list &polys, bool verbose, const py::object &domain, const py::object &make) {
    int64_t p = 0, workers = 1, memory = 0;
    std::vector<modular_poly> in = checked_call(static_cast<int64_t>(t.variables.size()), modulus(), polys,
                                                py::int_(threads), py::none(), &p, &workers, &memory);
    std::string why;
    learn_fit_status fit = learn_fit(t, t.variables, p, nullptr, in, &why);
    if (fit == LEARN_FOREIGN) throw py::value_error(why);
    std::vector<modular_poly> basis;
    image_dense im;
    bool fell_back = false;
    auto n = static_cast<int32_t>(t.variables.size());
    engine_call(workers, verbose, [&](void **kernel) {
      if (t.rational && fit == LEARN_SHAPE) return learn_run(kernel, n, 0, t.order, in, nullptr, &basis);
      if (t.rational) return learn_apply(kernel, t, in, &basis, &fell_back);
      modular_status s = fit == LEARN_SHAPE ? learn_run(kernel, n, t.p, t.order, in, nullptr, &im.im)
                                            : learn_apply(kernel, t, in, &im.im, &fell_back);
      if (s == MODULAR_DONE && !domain.is_none()) im.prepare(t.variables.size());
      return s;
    });
    std::string how = fit == LEARN_SHAPE ? why : fell_back ? "the coefficients do not fit the trace" : "";
    std::unique_ptr<poly_maker> maker = maker_of(domain, make);
    return py::make_tuple(t.rational ? write_rational_basis(basis, t.variables.size(), domain, maker.get())
                                     : im.write(t.variables.size(), t.p, domain, maker.get(),
                                                domain.is_none() ? nullptr : &elements_of(domain)),
                          how);
  }

  // Bases written with the interpreter's lock held before it is let go.
  static constexpr size_t WRITTEN_AT_ONCE = 8;

  // Modulo p the bases are written as the workers make them: the engine
  // runs on a thread of its own, and this one, which handles the
  // interpreter's signals, writes each basis into out (its entries set to
  // None first) once made, so that the writing, which needs the
  // interpreter's lock, overlaps the replays.
  void apply_many_modp(const std::vector<std::vector<modular_poly>> &in, int64_t workers, bool verbose, bool dense,
                       const py::object &domain, poly_maker *maker, py::list &out,
                       std::vector<bool> *fell_back) {
    size_t nvars = t.variables.size(), n = in.size();
    for (size_t k = 0; k < n; k++) out.append(py::none());
    // A basis with all the trace's terms (as a rule every one: a residue
    // seldom vanishes) has the trace's exponents, so those share one plan,
    // the last entry here; the others have their own.
    std::vector<image> bases(n);
    std::vector<dense_plan> plans(n + 1);
    std::vector<std::vector<uint32_t>> taken(n + 1);  // by each plan, renumbered
    std::vector<size_t> plan_of(n, n);
    std::once_flag shared_plan;
    std::mutex lock;
    std::condition_variable made_one;
    std::vector<size_t> made;  // bases made and not written yet
    bool finished = false;
    modular_status status = MODULAR_DONE;
    auto on_made = [&](size_t k) {
      auto plan = [nvars](const image &im) {
        std::vector<size_t> starts = dense_starts(im.terms);
        return dense_plan_of(im.exponents.data(), nvars, starts, 0, starts.size() - 1);
      };
      if (dense && bases[k].terms == t.run.basis_terms) {
        std::call_once(shared_plan, [&] {
          plans[n] = plan(bases[k]);
          taken[n] = dense_renumber(&plans[n]);
        });
      } else if (dense) {
        plan_of[k] = k;
        plans[k] = plan(bases[k]);
        taken[k] = dense_renumber(&plans[k]);
      }
      if (dense) {
        // The coefficients in the order the writer takes them.
        auto &c = bases[k].coefficients;
        std::remove_reference_t<decltype(c)> in_order(c.size());
        const std::vector<uint32_t> &by = taken[plan_of[k]];
        for (size_t j = 0; j < by.size(); j++) in_order[j] = c[by[j]];
        c.swap(in_order);
      }
      std::lock_guard<std::mutex> held(lock);
      made.push_back(k);
      made_one.notify_one();
    };
    gf_table *elements = dense ? &elements_of(domain) : nullptr;
    std::unique_lock<std::mutex> one_at_a_time(engine_lock, std::defer_lock);
    {
      py::gil_scoped_release unlocked;
      one_at_a_time.lock();
    }
    report_to report(verbose);
    void **kernel = engine_begin(workers, 0);
    engine_asks_host = false;
    std::thread engine([&] {
      modular_status s = learn_apply_many(kernel, t, in, &bases, fell_back, on_made);
      std::lock_guard<std::mutex> held(lock);
      status = s;
      finished = true;
      made_one.notify_one();
    });
    // Ends the engine's thread however this one leaves: a stop asked for
    // here (Ctrl-C, a failed write) stops the engine first.
    struct joined {
      std::thread &engine;
      ~joined() {
        if (engine.joinable()) {
          engine_stop = true;
          py::gil_scoped_release unlocked;
          engine.join();
        }
        engine_asks_host = true;
      }
    } end{engine};
    for (bool done = false; !done;) {
      std::vector<size_t> now;
      {
        py::gil_scoped_release unlocked;
        // The interpreter's other threads get the lock too: taken back at
        // once, it would go to none of them while bases are ready.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        std::unique_lock<std::mutex> held(lock);
        // Signals are handled at least every 20 ms.
        made_one.wait_for(held, std::chrono::milliseconds(20), [&] { return !made.empty() || finished; });
        size_t take = std::min(made.size(), WRITTEN_AT_ONCE);
        now.assign(made.begin(), made.begin() + static_cast<int64_t>(take));
        made.erase(made.begin(), made.begin() + static_cast<int64_t>(take));
        done = finished && made.empty();
      }
      heed_signals();
      for (size_t k : now) {
        py::object b =
            dense ? write_image_dense(bases[k], nvars, plans[plan_of[k]], *elements, maker) : write_image(bases[k], nvars);
        if (PyList_SetItem(out.ptr(), static_cast<Py_ssize_t>(k), b.release().ptr()) != 0)
          throw py::error_already_set();
        bases[k] = image{};  // written: its memory goes
      }
    }
    {
      py::gil_scoped_release unlocked;
      engine.join();
    }
    raise_unless_done(status);
  }

  // Many systems: the replays side by side on the workers.  Modulo p each
  // basis is an image put in the dense form's term order on the worker that
  // replayed it, and, with make given (DMP.new, Poly.new and the gens),
  // comes back as sympy.Poly objects.
  py::tuple apply_many(const py::list &systems, bool verbose, const py::object &domain, const py::object &make) {
    int64_t p = 0, workers = 1, memory = 0;
    size_t nvars = t.variables.size();
    std::vector<std::vector<modular_poly>> in;
    std::string header = parse_header(t.variables, t.rational ? 0 : t.p);
    for (const py::handle &s : systems) {
      heed_signals();
      auto polys = s.cast<py::list>();
      bool texts =
          std::all_of(polys.begin(), polys.end(), [](const py::handle &f) { return py::isinstance<py::str>(f); });
      in.push_back(checked_call(static_cast<int64_t>(nvars), modulus(), texts ? py::list() : polys, py::int_(threads),
                                py::none(), &p, &workers, &memory));
      // A system of texts is read here, without a term of it made in Python.
      for (size_t i = 0; texts && i < polys.size(); i++) {
        text_system one = parse_one(header, polys[i].cast<std::string>(), i);
        std::vector<modular_poly> f = text_rational_polys(one);
        in.back().push_back(f.empty() ? modular_poly{} : std::move(f[0]));
      }
      std::string why;
      if (learn_fit(t, t.variables, p, nullptr, in.back(), &why) != LEARN_FITS)
        throw py::value_error("system " + std::to_string(in.size()) + ": " + why);
    }
    std::vector<bool> fell_back;
    py::list out, fresh;
    filling abandoned(out, true);
    bool dense = !domain.is_none() && nvars > 0;
    std::unique_ptr<poly_maker> maker = dense ? maker_of(domain, make) : nullptr;
    if (t.rational) {
      std::vector<std::vector<modular_poly>> bases;
      engine_call(workers, verbose, [&](void **kernel) { return learn_apply_many(kernel, t, in, &bases, &fell_back); });
      result_held<std::vector<std::vector<modular_poly>>> abandoned_bases(bases);
      for (const std::vector<modular_poly> &b : bases) out.append(write_rational_basis(b, nvars, domain, maker.get()));
    } else {
      apply_many_modp(in, workers, verbose, dense, domain, maker.get(), out, &fell_back);
    }
    for (size_t k = 0; k < fell_back.size(); k++)
      if (fell_back[k]) fresh.append(k);
    return py::make_tuple(out, fresh);
  }

  py::object modulus() const { return t.rational ? py::object(py::none()) : py::object(py::int_(t.p)); }
  py::bytes save() const { return py::bytes(learn_write(t)); }
};

// Learns the run of a system: the trace and the basis.
py::tuple learn_raw(const std::vector<std::string> &names, const py::object &modulus, const py::list &polys,
                    const py::object &threads, bool verbose, const py::object &domain, const std::string &order,
                    const std::string &second, const std::vector<int64_t> &weights, int64_t block,
                    const py::object &make) {
  monomial_order o = order_of(static_cast<int64_t>(names.size()), order, second, weights, block);
  int64_t p = 0, workers = 1, memory = 0;
  std::vector<modular_poly> in = checked_call(static_cast<int64_t>(names.size()), modulus, polys, threads, py::none(), &p, &workers, &memory);
  if (names.empty()) throw py::value_error("a system without variables has nothing to learn");
  py_trace tr;
  tr.t.variables = names;
  tr.threads = workers;
  std::vector<modular_poly> basis;
  image_dense im;
  auto n = static_cast<int32_t>(names.size());
  engine_call(workers, verbose, [&](void **kernel) {
    if (p == 0) return learn_run(kernel, n, 0, o, in, &tr.t, &basis);
    modular_status s = learn_run(kernel, n, static_cast<uint32_t>(p), o, in, &tr.t, &im.im);
    if (s == MODULAR_DONE && !domain.is_none()) im.prepare(names.size());
    return s;
  });
  std::unique_ptr<poly_maker> maker = maker_of(domain, make);
  py::list out = p == 0 ? write_rational_basis(basis, names.size(), domain, maker.get())
                        : im.write(names.size(), static_cast<uint32_t>(p), domain, maker.get());
  return py::make_tuple(std::move(tr), out);
}

py_trace load_raw(const py::bytes &bytes, const std::string &path) {
  py_trace tr;
  std::string why;
  if (!learn_read(std::string(bytes), &tr.t, &why)) throw py::value_error(path + ": " + why);
  tr.threads = static_cast<int64_t>(std::thread::hardware_concurrency());
  return tr;
}

}  // namespace

PYBIND11_MODULE(_gbasis, m) {
  m.doc() = "The gbasis engine: reduced Groebner bases in any of its monomial orders.";
  m.def("groebner_raw", &groebner_raw, py::arg("nvars"), py::arg("modulus"), py::arg("polys"),
        py::arg("threads") = py::none(), py::arg("verbose") = false, py::arg("order") = "grevlex",
        py::arg("second") = "grevlex", py::arg("weights") = std::vector<int64_t>{}, py::arg("block") = 0,
        py::arg("max_memory") = py::none(), py::arg("eliminating") = false,
        "The reduced basis of the polynomials (lists of (exponents, coefficient) pairs), modulo a prime or over "
        "the rationals (modulus None).");
  m.def("groebner_dense", &groebner_dense, py::arg("nvars"), py::arg("modulus"), py::arg("polys"), py::arg("threads"),
        py::arg("verbose"), py::arg("domain"), py::arg("order") = "grevlex", py::arg("second") = "grevlex",
        py::arg("weights") = std::vector<int64_t>{}, py::arg("block") = 0, py::arg("max_memory") = py::none(),
        py::arg("eliminating") = false, py::arg("make") = py::none(),
        "The reduced basis as groebner_raw computes it, each polynomial in SymPy's dense recursive form over the "
        "domain (coefficients domain(c) modulo p, domain(a, b) over the rationals), or with make, (DMP.new, "
        "Poly.new, gens), made into sympy.Poly objects; at least one variable.");
  m.def("reduce_raw", &reduce_raw, py::arg("nvars"), py::arg("modulus"), py::arg("polys"), py::arg("basis"),
        py::arg("threads") = py::none(), py::arg("verbose") = false, py::arg("order") = "grevlex", py::arg("second") = "grevlex", py::arg("weights") = std::vector<int64_t>{},
        py::arg("block") = 0,
        "The normal forms of polys modulo the reduced basis of the ideal of basis, in order (a member: []).");
  m.def("is_groebner_raw", &is_groebner_raw, py::arg("nvars"), py::arg("modulus"), py::arg("polys"),
        py::arg("threads") = py::none(), py::arg("verbose") = false, py::arg("order") = "grevlex", py::arg("second") = "grevlex", py::arg("weights") = std::vector<int64_t>{},
        py::arg("block") = 0,
        "Whether the polynomials are a Groebner basis of their ideal.");
  py::class_<py_trace>(m, "TraceRaw")
      .def("apply", &py_trace::apply, py::arg("polys"), py::arg("verbose") = false, py::arg("domain") = py::none(),
           py::arg("make") = py::none())
      .def("apply_many", &py_trace::apply_many, py::arg("systems"), py::arg("verbose") = false,
           py::arg("domain") = py::none(), py::arg("make") = py::none())
      .def("save", &py_trace::save)
      .def_readwrite("threads", &py_trace::threads)
      .def_property_readonly("modulus", &py_trace::modulus)
      .def_property_readonly("variables", [](const py_trace &tr) { return tr.t.variables; });
  m.def("learn_raw", &learn_raw, py::arg("names"), py::arg("modulus"), py::arg("polys"),
        py::arg("threads") = py::none(), py::arg("verbose") = false, py::arg("domain") = py::none(), py::arg("order") = "grevlex", py::arg("second") = "grevlex", py::arg("weights") = std::vector<int64_t>{},
        py::arg("block") = 0, py::arg("make") = py::none(),
        "Computes the basis with the run recorded: (trace, basis).");
  m.def("load_raw", &load_raw, py::arg("bytes"), py::arg("path"), "A trace from a file's bytes.");
  m.def("parse", &parse, py::arg("names"), py::arg("modulus"), py::arg("texts"),
        "Polynomials in the tool's text syntax over the named variables, as (exponents, coefficient) lists.");
}
