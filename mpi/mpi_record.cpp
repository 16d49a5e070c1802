// The record and the input as bytes: every array is its count (8 bytes)
// followed by its entries, a rational its text in base 62.
#include "mpi_record.h"

#include <cstdint>
#include <cstring>

namespace {

struct record_writer {
  std::string out;
  void word(int64_t v) { out.append(reinterpret_cast<const char *>(&v), sizeof v); }
  template <class V>
  void words(const V &v) {
    word(static_cast<int64_t>(v.size()));
    out.append(reinterpret_cast<const char *>(v.data()), v.size() * sizeof(int32_t));
  }
  void text(const std::string &s) {
    word(static_cast<int64_t>(s.size()));
    out += s;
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
  std::string text() {
    size_t n = count(1);
    std::string s = in.substr(at, n);
    at += n;
    return s;
  }
};

}  // namespace

std::string mpi_record_write(const trace &t) {
  record_writer w;
  w.word(t.nvars);
  w.words(t.inputs);
  w.word(static_cast<int64_t>(t.matrices.size()));
  for (const trace_matrix &m : t.matrices) {
    w.word(m.ncols);
    w.word(m.in_order ? 1 : 0);
    w.word(m.nrows);
    w.word(m.noutputs);
    w.word(m.dropped);
    w.words(m.pivot_set);
    w.words(m.rows);
    w.words(m.outputs);
    w.words(m.zeros);
  }
  w.words(t.basis_terms);
  w.words(t.basis_exponents);
  return std::move(w.out);
}

bool mpi_record_read(const std::string &bytes, trace *t, std::string *why) {
  record_reader r{bytes};
  *t = trace{};
  t->nvars = static_cast<int32_t>(r.word());
  r.words(&t->inputs);
  size_t n = r.count(5 * sizeof(int64_t));
  for (size_t k = 0; k < n && r.ok; k++) {
    trace_matrix m;
    m.ncols = static_cast<int32_t>(r.word());
    m.in_order = r.word() != 0;
    m.nrows = static_cast<int32_t>(r.word());
    m.noutputs = static_cast<int32_t>(r.word());
    m.dropped = r.word();
    r.words(&m.pivot_set);
    r.words(&m.rows);
    r.words(&m.outputs);
    r.words(&m.zeros);
    t->matrices.push_back(std::move(m));
  }
  r.words(&t->basis_terms);
  r.words(&t->basis_exponents);
  if (!r.ok || r.at != bytes.size()) {
    *why = "the record of the first run arrived incomplete";
    return false;
  }
  return true;
}

std::string mpi_record_input(const std::vector<modular_poly> &in) {
  record_writer w;
  w.word(static_cast<int64_t>(in.size()));
  for (const modular_poly &f : in) {
    w.words(f.exponents);
    w.word(static_cast<int64_t>(f.terms()));
    for (const mpq_class &c : f.coefficients) w.text(c.get_str(62));
  }
  return std::move(w.out);
}

bool mpi_record_read_input(const std::string &bytes, std::vector<modular_poly> *in, std::string *why) {
  record_reader r{bytes};
  in->assign(r.count(2 * sizeof(int64_t)), modular_poly{});
  for (modular_poly &f : *in) {
    r.words(&f.exponents);
    size_t terms = r.count(sizeof(int64_t));
    for (size_t k = 0; k < terms && r.ok; k++) {
      mpq_class c;
      if (c.set_str(r.text(), 62) != 0) r.ok = false;
      f.coefficients.push_back(c);
    }
  }
  if (!r.ok || r.at != bytes.size()) {
    *why = "the input arrived incomplete";
    return false;
  }
  return true;
}
