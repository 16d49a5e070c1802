// Dimension and degree from the leading monomials.
#include "ideal_info.h"

#include <algorithm>
#include <bit>

namespace {

// The fewest variables that meet every support (a set of variables, one bit
// each), found by branching on the variables of the smallest support left.
int info_hitting(const std::vector<uint64_t> &supports, int chosen, int best) {
  if (chosen >= best) return best;
  const uint64_t *smallest = nullptr;
  // A lower bound: supports that share no variable each need one of their own.
  uint64_t used = 0;
  int disjoint = 0;
  for (const uint64_t &s : supports) {
    if (smallest == nullptr || std::popcount(s) < std::popcount(*smallest)) smallest = &s;
    if ((s & used) == 0) {
      used |= s;
      disjoint++;
    }
  }
  if (smallest == nullptr) return chosen;
  if (chosen + disjoint >= best) return best;
  for (uint64_t left = *smallest; left != 0; left &= left - 1) {
    uint64_t v = left & (~left + 1);
    std::vector<uint64_t> rest;
    for (uint64_t s : supports)
      if ((s & v) == 0) rest.push_back(s);
    best = info_hitting(rest, chosen + 1, best);
  }
  return best;
}

bool info_divides(const info_monomial &a, const info_monomial &b) {
  for (size_t k = 0; k < a.size(); k++)
    if (a[k] > b[k]) return false;
  return true;
}

// Counts the standard monomials that agree with e on the variables before
// j and are 0 after: e[j] grows until a leading monomial divides (then every
// larger exponent is divisible too).
int64_t info_count(const std::vector<info_monomial> &leads, info_monomial &e, int32_t j, int64_t limit, int64_t *seen) {
  if (j == static_cast<int32_t>(e.size())) return ++*seen <= limit ? 1 : 0;
  int64_t total = 0;
  for (e[j] = 0;; e[j]++) {
    bool divisible = false;
    for (const info_monomial &m : leads)
      if (info_divides(m, e)) {
        divisible = true;
        break;
      }
    if (divisible || *seen > limit) break;
    total += info_count(leads, e, j + 1, limit, seen);
  }
  e[j] = 0;
  return total;
}

}  // namespace

int64_t info_dimension(const std::vector<info_monomial> &leads, int32_t nvars) {
  if (nvars > 64) return -2;
  std::vector<uint64_t> supports;
  for (const info_monomial &m : leads) {
    uint64_t s = 0;
    for (int32_t k = 0; k < nvars; k++)
      if (m[k] > 0) s |= uint64_t{1} << k;
    if (s == 0) return -1;  // the unit ideal
    supports.push_back(s);
  }
  // Only the minimal supports matter.
  std::sort(supports.begin(), supports.end(), [](uint64_t a, uint64_t b) { return std::popcount(a) < std::popcount(b); });
  std::vector<uint64_t> minimal;
  for (uint64_t s : supports) {
    bool covered = false;
    for (uint64_t t : minimal)
      if ((t & s) == t) covered = true;
    if (!covered) minimal.push_back(s);
  }
  return nvars - info_hitting(minimal, 0, nvars + 1);
}

int64_t info_degree(const std::vector<info_monomial> &leads, int32_t nvars, int64_t limit) {
  int64_t dim = info_dimension(leads, nvars);
  if (dim == -1) return 0;
  // Zero-dimensional: a pure power of every variable leads.
  for (int32_t k = 0; k < nvars; k++) {
    bool pure = false;
    for (const info_monomial &m : leads) {
      bool only = m[k] > 0;
      for (int32_t v = 0; v < nvars && only; v++) only = v == k || m[v] == 0;
      pure = pure || only;
    }
    if (!pure) return -1;
  }
  info_monomial e(static_cast<size_t>(nvars), 0);
  int64_t seen = 0;
  int64_t count = info_count(leads, e, 0, limit, &seen);
  return seen > limit ? -2 : count;
}
