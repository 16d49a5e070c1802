// The normal set of a reduced grevlex basis and the multiplication tables:
// the normal form of x_i m for a standard monomial m is m' when x_i m = m'
// is standard, minus the tail of the basis element whose leading monomial
// it is, or otherwise x_j NF(x_i m / x_j) for a variable x_j whose quotient
// is not standard, a sum of products of x_j by standard monomials, each
// smaller than x_i m.  Those are computed on demand, from an explicit stack.
#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <numeric>

#include "fglm/fglm_parts.h"
#include "host/host.h"

uint64_t fglm_monos::hash(const int32_t *e) const {
  uint64_t h = 0x9e3779b97f4a7c15u;
  for (int32_t k = 0; k < n_; k++) h = (h ^ static_cast<uint32_t>(e[k])) * 0x100000001b3u + (h >> 29);
  return h ^ (h >> 32);
}

int32_t fglm_monos::find(const int32_t *e) const {
  if (slots_.empty()) return -1;
  size_t mask = slots_.size() - 1;
  for (size_t s = hash(e) & mask;; s = (s + 1) & mask) {
    int32_t id = slots_[s];
    if (id < 0) return -1;
    if (std::equal(e, e + n_, at(id))) return id;
  }
}

int32_t fglm_monos::insert(const int32_t *e) {
  int32_t found = find(e);
  if (found >= 0) return found;
  // Numbers are 32-bit: a larger set does not fit, as memory would not.
  if (count_ == INT32_MAX) throw std::bad_alloc();
  if (2 * (static_cast<size_t>(count_) + 1) > slots_.size()) {
    mem_vector<int32_t> slots(std::max<size_t>(16, 2 * slots_.size()), -1);
    size_t mask = slots.size() - 1;
    for (int32_t id = 0; id < count_; id++) {
      size_t s = hash(at(id)) & mask;
      while (slots[s] >= 0) s = (s + 1) & mask;
      slots[s] = id;
    }
    slots_.swap(slots);
  }
  exps_.insert(exps_.end(), e, e + n_);
  size_t mask = slots_.size() - 1;
  size_t s = hash(e) & mask;
  while (slots_[s] >= 0) s = (s + 1) & mask;
  slots_[s] = count_;
  return count_++;
}

fglm_normal::fglm_normal(const fglm_grevlex &g, int32_t nvars, uint32_t p)
    : g_(g), n_(nvars), p_(p), normal_(nvars), leads_(nvars), border_(nvars) {}

fglm_status fglm_normal::build() {
  auto n = static_cast<size_t>(n_);
  int64_t pos = 0;
  for (int32_t t : g_.terms) {
    row_start_.push_back(pos);
    leads_.insert(g_.term(static_cast<size_t>(pos), n_));
    pos += t;
  }
  std::vector<int32_t> e(n, 0);
  if (leads_.find(e.data()) >= 0) return FGLM_DONE;  // the unit ideal: no standard monomial
  // Finite exactly when every variable has a pure power among the leads.
  std::vector<bool> pure(n, false);
  for (int32_t i = 0; i < leads_.size(); i++) {
    const int32_t *m = leads_.at(i);
    int32_t support = 0, var = -1;
    for (size_t k = 0; k < n; k++)
      if (m[k] != 0) support++, var = static_cast<int32_t>(k);
    if (support == 1) pure[static_cast<size_t>(var)] = true;
  }
  if (std::find(pure.begin(), pure.end(), false) != pure.end()) return FGLM_POSITIVE_DIMENSION;
  // Breadth first from 1, each monomial made once (from the one without
  // its last variable's last power): x_i m is standard exactly when it is
  // no leading monomial and each x_i m / x_j is standard.
  normal_.insert(e.data());
  for (int32_t k = 0; k < normal_.size(); k++) {
    if ((k & 1023) == 0 && run_poll()) return FGLM_STOPPED;
    std::copy(normal_.at(k), normal_.at(k) + n, e.begin());
    size_t last = 0;
    for (size_t v = 0; v < n; v++)
      if (e[v] != 0) last = v;
    for (size_t i = last; i < n; i++) {
      e[i]++;
      bool standard = leads_.find(e.data()) < 0;
      for (size_t j = 0; j < n && standard; j++) {
        if (e[j] == 0 || j == i) continue;
        e[j]--;
        standard = normal_.find(e.data()) >= 0;
        e[j]++;
      }
      if (standard) normal_.insert(e.data());
      e[i]--;
    }
  }
  // Every tail term must be standard.
  pos = 0;
  for (int32_t t : g_.terms) {
    for (int32_t k = 1; k < t; k++)
      if (normal_.find(g_.term(static_cast<size_t>(pos + k), n_)) < 0) return FGLM_NOT_REDUCED;
    pos += t;
  }
  auto d = static_cast<size_t>(normal_.size());
  products_.assign(n * d, -1);
  for (size_t k = 0; k < d; k++) {
    std::copy(normal_.at(static_cast<int32_t>(k)), normal_.at(static_cast<int32_t>(k)) + n, e.begin());
    for (size_t i = 0; i < n; i++) {
      e[i]++;
      products_[i * d + k] = normal_.find(e.data());
      e[i]--;
    }
  }
  acc_.assign(d, 0);
  every_.resize(d);
  std::iota(every_.begin(), every_.end(), 0);
  return FGLM_DONE;
}

int32_t fglm_normal::border_id(const int32_t *e) {
  int32_t id = border_.insert(e);
  if (id == static_cast<int32_t>(border_start_.size())) {
    border_start_.push_back(-1);
    border_idx_.push_back(-1);
    border_len_.push_back(0);
  }
  return id;
}

int32_t fglm_normal::product_slot(int32_t var, int32_t k) {
  int32_t &c = products_[static_cast<size_t>(var) * static_cast<size_t>(normal_.size()) + static_cast<size_t>(k)];
  if (c == -1) {
    slot_e_.assign(normal_.at(k), normal_.at(k) + n_);
    slot_e_[static_cast<size_t>(var)]++;
    c = -2 - border_id(slot_e_.data());
  }
  return c;
}

fglm_view fglm_normal::border(int32_t id) const {
  auto s = static_cast<size_t>(border_start_[static_cast<size_t>(id)]);
  int64_t i = border_idx_[static_cast<size_t>(id)];
  const int32_t *idx = i < 0 ? every_.data() : pool_idx_.data() + i;
  return {idx, pool_val_.data() + s, border_len_[static_cast<size_t>(id)], -1};
}

fglm_view fglm_normal::product(int32_t var, int32_t k) const {
  int32_t c = products_[static_cast<size_t>(var) * static_cast<size_t>(normal_.size()) + static_cast<size_t>(k)];
  if (c >= 0) return {nullptr, nullptr, -1, c};
  return border(-2 - c);
}

bool fglm_normal::store_tail(int32_t id, const int32_t *e) {
  int32_t lead = leads_.find(e);
  if (lead < 0) return false;
  int64_t s = row_start_[static_cast<size_t>(lead)];
  int32_t t = g_.terms[static_cast<size_t>(lead)];
  // Stored as a computed form is, sparse or up to its last nonzero entry.
  form_.assign(static_cast<size_t>(normal_.size()), 0);
  size_t nonzero = 0;
  for (int32_t k = 1; k < t; k++) {
    uint32_t c = g_.coefficients[static_cast<size_t>(s + k)];
    if (c == 0) continue;
    form_[static_cast<size_t>(normal_.find(g_.term(static_cast<size_t>(s + k), n_)))] = p_ - c;
    nonzero++;
  }
  store(id, form_.data(), nonzero);
  return true;
}

int32_t fglm_normal::quotient(const int32_t *e, int32_t *qid) {
  std::vector<int32_t> q(e, e + n_);
  for (int32_t v = n_ - 1; v >= 0; v--) {
    auto u = static_cast<size_t>(v);
    if (e[u] == 0) continue;
    q[u]--;
    if (normal_.find(q.data()) < 0) {
      *qid = border_id(q.data());
      return v;
    }
    q[u]++;
  }
  return -1;  // not reached: a border monomial that is no leading monomial has one
}

size_t fglm_normal::sum(uint64_t *acc, uint32_t *form, int32_t j, int32_t qid) const {
  auto d = static_cast<size_t>(normal_.size());
  fglm_view nq = border(qid);
  for (int32_t t = 0; t < nq.len; t++) {
    uint64_t c = nq.val[t];
    if (c == 0) continue;
    fglm_view v = product(j, nq.idx[t]);
    fglm_add(acc, v, every(v), c, p_);
  }
  size_t nonzero = 0;
  for (size_t k = 0; k < d; k++) {
    uint64_t a = acc[k];
    form[k] = 0;
    if (a == 0) continue;
    acc[k] = 0;
    form[k] = static_cast<uint32_t>(a % p_);
    nonzero += form[k] != 0;
  }
  return nonzero;
}

void fglm_normal::store(int32_t id, const uint32_t *form, size_t nonzero) {
  auto d = static_cast<size_t>(normal_.size());
  auto start = static_cast<int64_t>(pool_val_.size());
  border_start_[static_cast<size_t>(id)] = start;
  // From a degree order's basis the normal form of a monomial of degree e
  // has no term past the standard monomials of degree e: the entries up to
  // the last nonzero one, zeros too, when half of them or more are nonzero
  // (in no more room than the sparse form).
  size_t end = d;
  while (end > 0 && form[end - 1] == 0) end--;
  if (nonzero > 0 && 2 * nonzero >= end) {
    border_idx_[static_cast<size_t>(id)] = -1;
    pool_val_.insert(pool_val_.end(), form, form + end);
    border_len_[static_cast<size_t>(id)] = static_cast<int32_t>(end);
    return;
  }
  border_idx_[static_cast<size_t>(id)] = static_cast<int64_t>(pool_idx_.size());
  for (size_t m = 0; m < d; m++) {
    if (form[m] == 0) continue;
    pool_idx_.push_back(static_cast<int32_t>(m));
    pool_val_.push_back(form[m]);
  }
  border_len_[static_cast<size_t>(id)] = static_cast<int32_t>(nonzero);
}

// Computes the normal form of border monomial id and every one it needs
// first.  Each is x_j q for a nonstandard q = id / x_j; its normal form
// needs NF(q) and NF(x_j m) for the terms m of NF(q), all smaller.
void fglm_normal::compute(int32_t root) {
  auto n = static_cast<size_t>(n_);
  auto d = static_cast<size_t>(normal_.size());
  std::vector<int32_t> stack{root};
  std::vector<int32_t> e(n);
  while (!stack.empty()) {
    int32_t id = stack.back();
    if (border_start_[static_cast<size_t>(id)] >= 0) {
      stack.pop_back();
      continue;
    }
    std::copy(border_.at(id), border_.at(id) + n, e.begin());
    if (store_tail(id, e.data())) {
      stack.pop_back();
      continue;
    }
    int32_t qid = -1, j = quotient(e.data(), &qid);
    if (border_start_[static_cast<size_t>(qid)] < 0) {
      stack.push_back(qid);
      continue;
    }
    // Every NF(x_j m) for the terms m of NF(q) (not the zeros of a form
    // with every entry).
    bool missing = false;
    fglm_view nq = border(qid);
    int32_t *row = products_.data() + static_cast<size_t>(j) * d;
    for (int32_t t = 0; t < nq.len; t++) {
      if (nq.val[t] == 0) continue;
      int32_t m = nq.idx[t];
      bool known = row[m] != -1;
      int32_t c = product_slot(j, m);
      if (c >= 0 || border_start_[static_cast<size_t>(-2 - c)] >= 0) continue;
      if (!known) stack.push_back(-2 - c);
      missing = true;
    }
    if (missing) {
      for (int32_t t = 0; t < nq.len; t++) {
        if (nq.val[t] == 0) continue;
        int32_t c = row[nq.idx[t]];
        if (c <= -2 && border_start_[static_cast<size_t>(-2 - c)] < 0) stack.push_back(-2 - c);
      }
      continue;
    }
    form_.resize(d);
    store(id, form_.data(), sum(acc_.data(), form_.data(), j, qid));
    stack.pop_back();
  }
}

void fglm_normal::ensure_all(const std::vector<std::pair<int32_t, int32_t>> &products, bool parallel) {
  auto n = static_cast<size_t>(n_);
  auto d = static_cast<size_t>(normal_.size());
  auto done = [&](int32_t id) { return border_start_[static_cast<size_t>(id)] >= 0; };
  // Per border id while it waits: queued, its j and q, how far its terms
  // of NF(q) are known to be computed.
  struct waiting {
    bool queued = false;
    int32_t j = -1, qid = -1, scanned = 0;
  };
  std::vector<waiting> wait;
  std::vector<int32_t> pending, next;
  auto want = [&](int32_t id) {
    if (wait.size() <= static_cast<size_t>(id)) wait.resize(border_start_.size());
    if (done(id) || wait[static_cast<size_t>(id)].queued) return;
    wait[static_cast<size_t>(id)].queued = true;
    next.push_back(id);
  };
  std::vector<int32_t> e(n);
  for (auto [var, k] : products)
    if (int32_t c = product_slot(var, k); c < 0) want(-2 - c);
  std::vector<int32_t> ready;
  mem_vector<uint32_t> forms;
  std::vector<size_t> nonzero;
  // Sums a round at most, D entries each held meanwhile (some 16 MB).
  const size_t round = std::clamp<size_t>((size_t{1} << 22) / std::max<size_t>(d, 1), 1, 256);
  while (!next.empty()) {
    pending.swap(next);
    next.clear();
    ready.clear();
    for (int32_t id : pending) {
      if (done(id)) continue;
      std::copy(border_.at(id), border_.at(id) + n, e.begin());
      if (store_tail(id, e.data())) continue;
      waiting w = wait[static_cast<size_t>(id)];
      if (w.j < 0) w.j = quotient(e.data(), &w.qid);
      bool missing = !done(w.qid);
      if (missing) {
        want(w.qid);
      } else {
        // The terms' products from where the last round stopped.
        fglm_view nq = border(w.qid);
        for (; w.scanned < nq.len && !missing; w.scanned++) {
          if (nq.val[w.scanned] == 0) continue;
          int32_t c = product_slot(w.j, nq.idx[w.scanned]);
          if (c <= -2 && !done(-2 - c)) {
            want(-2 - c);
            missing = true;
            w.scanned--;  // that term again next round
          }
        }
      }
      if (wait.size() <= static_cast<size_t>(id)) wait.resize(border_start_.size());
      wait[static_cast<size_t>(id)] = w;
      if (missing || ready.size() == round) {
        next.push_back(id);  // still queued
      } else {
        ready.push_back(id);
      }
    }
    // The sums of the round, on the workers, then stored in turn.
    forms.resize(ready.size() * d);
    nonzero.assign(ready.size(), 0);
    fglm_for(parallel && ready.size() > 1, static_cast<int64_t>(ready.size()), [&](int64_t first, int64_t end) {
      mem_vector<uint64_t> acc(d, 0);
      for (int64_t r = first; r < end; r++) {
        const waiting &w = wait[static_cast<size_t>(ready[static_cast<size_t>(r)])];
        nonzero[static_cast<size_t>(r)] = sum(acc.data(), forms.data() + static_cast<size_t>(r) * d, w.j, w.qid);
      }
    }, 1);
    for (size_t r = 0; r < ready.size(); r++) store(ready[r], forms.data() + r * d, nonzero[r]);
  }
}

void fglm_normal::ensure(int32_t var, int32_t k) {
  int32_t c = product_slot(var, k);
  if (c <= -2 && border_start_[static_cast<size_t>(-2 - c)] < 0) compute(-2 - c);
}
