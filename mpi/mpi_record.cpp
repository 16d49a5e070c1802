// The record as a trace file's bytes; the input and rationals as bytes of
// their own: every array is its count (8 bytes) followed by its entries; an
// integer its count of 64-bit words, negative for a negative integer, then
// the words from the least significant, so that a rational costs time
// linear in its size.
#include "mpi_record.h"

#include <cstdint>
#include <cstring>

#include "learn/learn_file.h"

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
  const std::string &in;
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

std::string mpi_record_rationals(const mem_vector<mpq_class> &q) {
  record_writer w;
  w.word(static_cast<int64_t>(q.size()));
  for (const mpq_class &c : q) w.rational(c);
  return std::move(w.out);
}

bool mpi_record_read_rationals(const std::string &bytes, mem_vector<mpq_class> *q) {
  record_reader r{bytes};
  size_t n = r.count(2 * sizeof(int64_t));
  size_t from = q->size();
  q->resize(from + n);
  for (size_t k = 0; k < n && r.ok; k++) r.rational(&(*q)[from + k]);
  return r.ok && r.at == bytes.size();
}
