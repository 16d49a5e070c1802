// The record as a trace file's bytes; the input and rationals as bytes of
// their own: every array is its count (8 bytes) followed by its entries; an
// integer its count of 64-bit words, negative for a negative integer, then
// the words from the least significant, so that a rational costs time
// linear in its size.
#include "mpi_record.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "learn/learn_file.h"
#include "linalg/runtime.h"

namespace {

struct record_writer {
  std::string out;
  void word(int64_t v) { out.append(reinterpret_cast<const char *>(&v), sizeof v); }
  template <class V>
  void words(const V &v) {
    word(static_cast<int64_t>(v.size()));
    out.append(reinterpret_cast<const char *>(v.data()), v.size() * sizeof(int32_t));
  }
  void integer(const mpz_class &z) {
    size_t count = (mpz_sizeinbase(z.get_mpz_t(), 2) + 63) / 64;
    if (z == 0) count = 0;
    word(z < 0 ? -static_cast<int64_t>(count) : static_cast<int64_t>(count));
    size_t at = out.size();
    out.resize(at + count * sizeof(uint64_t));
    if (count > 0) mpz_export(out.data() + at, nullptr, -1, sizeof(uint64_t), 0, 0, z.get_mpz_t());
  }
  void rational(const mpq_class &q) {
    integer(q.get_num());
    integer(q.get_den());
  }
};

struct record_reader {
  std::string_view in;
  size_t at = 0;
  bool ok = true;
  int64_t word() {
    int64_t v = 0;
    if (in.size() - at < sizeof v) {
      ok = false;
      return 0;
    }
    memcpy(&v, in.data() + at, sizeof v);
    at += sizeof v;
    return v;
  }
  // A count of entries of the given size that the bytes left can hold.
  size_t count(size_t size) {
    int64_t n = word();
    if (n < 0 || static_cast<uint64_t>(n) > (in.size() - at) / size) {
      ok = false;
      return 0;
    }
    return static_cast<size_t>(n);
  }
  template <class V>
  void words(V *out) {
    V v(count(sizeof(int32_t)));
    memcpy(v.data(), in.data() + at, v.size() * sizeof(int32_t));
    at += v.size() * sizeof(int32_t);
    *out = std::move(v);
  }
  void integer(mpz_class *z) {
    int64_t signed_count = word();
    uint64_t count = signed_count < 0 ? -static_cast<uint64_t>(signed_count) : static_cast<uint64_t>(signed_count);
    if (!ok || count > (in.size() - at) / sizeof(uint64_t)) {
      ok = false;
      return;
    }
    mpz_import(z->get_mpz_t(), count, -1, sizeof(uint64_t), 0, 0, in.data() + at);
    if (signed_count < 0) *z = -*z;
    at += count * sizeof(uint64_t);
  }
  void rational(mpq_class *q) {
    integer(&q->get_num());
    integer(&q->get_den());
    if (q->get_den() <= 0) ok = false;
  }
};

}  // namespace

std::string mpi_record_write(const trace &t, const std::vector<modular_poly> &in, uint32_t p,
                             const monomial_order &order) {
  learn_trace record;
  record.order = order;
  record.rational = true;
  record.p = p;
  for (int32_t v = 0; v < t.nvars; v++) {
    std::string name = "x";  // appended, not joined: GCC 12 warns of an overlapping copy in "x" + s
    record.variables.push_back(name += std::to_string(v));
  }
  for (const modular_poly &f : in) record.shape.emplace_back(f.exponents.begin(), f.exponents.end());
  record.run = t;
  return learn_write(record);
}

bool mpi_record_read(const std::string &bytes, trace *t, std::string *why) {
  learn_trace record;
  if (!learn_read(bytes, &record, why)) {
    *why = "the record of the first run arrived " + *why;
    return false;
  }
  *t = std::move(record.run);
  return true;
}

std::string mpi_record_input(const std::vector<modular_poly> &in) {
  record_writer w;
  w.word(static_cast<int64_t>(in.size()));
  for (const modular_poly &f : in) {
    w.words(f.exponents);
    w.word(static_cast<int64_t>(f.terms()));
    for (const mpq_class &c : f.coefficients) w.rational(c);
  }
  return std::move(w.out);
}

bool mpi_record_read_input(const std::string &bytes, std::vector<modular_poly> *in, std::string *why) {
  record_reader r{bytes};
  in->assign(r.count(2 * sizeof(int64_t)), modular_poly{});
  for (modular_poly &f : *in) {
    r.words(&f.exponents);
    size_t terms = r.count(sizeof(int64_t));
    f.coefficients.resize(terms);
    for (size_t k = 0; k < terms && r.ok; k++) r.rational(&f.coefficients[k]);
  }
  if (!r.ok || r.at != bytes.size()) {
    *why = "the input arrived incomplete";
    return false;
  }
  return true;
}

// Rationals a block of a part holds (the last one fewer).
constexpr size_t RATIONALS_BLOCK = size_t{1} << 14;

std::string mpi_record_rationals(const mem_vector<mpq_class> &q) {
  size_t blocks = (q.size() + RATIONALS_BLOCK - 1) / RATIONALS_BLOCK;
  std::vector<std::string> made(blocks);
  runtime_for(static_cast<int64_t>(blocks), 1, [&](int64_t lo, int64_t hi) {
    for (auto b = static_cast<size_t>(lo); b < static_cast<size_t>(hi); b++) {
      record_writer w;
      for (size_t k = b * RATIONALS_BLOCK; k < std::min(q.size(), (b + 1) * RATIONALS_BLOCK); k++) w.rational(q[k]);
      made[b] = std::move(w.out);
    }
  });
  record_writer w;
  w.word(static_cast<int64_t>(q.size()));
  size_t bytes = 0;
  for (const std::string &m : made) {
    w.word(static_cast<int64_t>(m.size()));
    bytes += m.size();
  }
  w.out.reserve(w.out.size() + bytes);
  for (const std::string &m : made) w.out += m;
  return std::move(w.out);
}

bool mpi_record_read_rationals(const std::vector<std::string> &parts, mem_vector<mpq_class> *q) {
  struct block {
    std::string_view bytes;
    size_t first, count;  // where its rationals go in *q, and how many
  };
  std::vector<block> blocks;
  size_t total = 0;
  for (const std::string &part : parts) {
    record_reader r{part};
    size_t n = r.count(2 * sizeof(int64_t));
    size_t count = (n + RATIONALS_BLOCK - 1) / RATIONALS_BLOCK;
    if (!r.ok || count > (part.size() - r.at) / sizeof(int64_t)) return false;
    size_t at = r.at + count * sizeof(int64_t);
    for (size_t b = 0; b < count; b++) {
      int64_t size = r.word();
      if (size < 0 || static_cast<uint64_t>(size) > part.size() - at) return false;
      blocks.push_back({std::string_view(part).substr(at, static_cast<size_t>(size)), total + b * RATIONALS_BLOCK,
                        std::min(RATIONALS_BLOCK, n - b * RATIONALS_BLOCK)});
      at += static_cast<size_t>(size);
    }
    if (at != part.size()) return false;
    total += n;
  }
  // Each block's numbers are made on its worker, in a vector of that
  // worker's, and then swapped into *q here: numbers made by this thread
  // and grown on the workers made the allocator's arena of this thread the
  // workers' meeting point, and the reading no faster than on one.
  std::vector<mem_vector<mpq_class>> read(blocks.size());
  std::atomic<bool> whole{true};  // relaxed: read once the workers are done
  runtime_for(static_cast<int64_t>(blocks.size()), 1, [&](int64_t lo, int64_t hi) {
    for (auto b = static_cast<size_t>(lo); b < static_cast<size_t>(hi); b++) {
      record_reader r{blocks[b].bytes};
      mem_vector<mpq_class> &v = read[b];
      v.resize(blocks[b].count);
      for (size_t k = 0; k < v.size() && r.ok; k++) r.rational(&v[k]);
      if (!r.ok || r.at != blocks[b].bytes.size()) whole.store(false, std::memory_order_relaxed);
    }
  });
  q->resize(total);
  for (size_t b = 0; b < blocks.size(); b++)
    for (size_t k = 0; k < read[b].size(); k++) (*q)[blocks[b].first + k].swap(read[b][k]);
  return whole.load(std::memory_order_relaxed);
}
