#include "learn/use_cases.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace use_cases {

text_system system_of(const std::string &text) {
  text_system sys;
  text_error error;
  EXPECT_TRUE(text_parse(text, &sys, &error)) << error.line << ":" << error.column << ": " << error.message;
  return sys;
}

text_system family(const std::string &name, int n, int64_t p) {
  std::string command =
      std::string(GBASIS_TOOLS) + "/gbasis-gen " + name + " " + std::to_string(n) + " -p " + std::to_string(p);
  std::string text;
  if (FILE *pipe = popen(command.c_str(), "r")) {
    char buf[4096];
    for (size_t got; (got = fread(buf, 1, sizeof buf, pipe)) > 0;) text.append(buf, got);
    EXPECT_EQ(pclose(pipe), 0) << command;
  }
  return system_of(text);
}

std::vector<modular_poly> redrawn(const text_system &sys, std::mt19937_64 &rng) {
  std::vector<modular_poly> polys = text_rational_polys(sys);
  for (modular_poly &f : polys)
    for (mpq_class &c : f.coefficients) {
      if (sys.p != 0) {
        c = 1 + rng() % static_cast<uint64_t>(sys.p - 1);
      } else {
        c = mpq_class(static_cast<long>(rng() % 199) - 99, static_cast<unsigned long>(1 + rng() % 9));
        if (c == 0) c = 1;
        c.canonicalize();
      }
    }
  return polys;
}

namespace {

template <class Poly, class Convert>
std::vector<Poly> converted(const std::vector<modular_poly> &polys, size_t nvars, const ref::order &o,
                            Convert convert) {
  std::vector<Poly> out;
  for (const modular_poly &f : polys) {
    Poly g(ref::order_greater{o});
    for (size_t t = 0; t < f.terms(); t++) {
      ref::monomial m(f.exponents.begin() + static_cast<int64_t>(t * nvars),
                      f.exponents.begin() + static_cast<int64_t>((t + 1) * nvars));
      convert(&g[m], f.coefficients[t]);
      if (g[m] == 0) g.erase(m);
    }
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace

std::vector<ref::polynomial> mod_reference(const std::vector<modular_poly> &polys, size_t nvars, uint64_t p,
                                           const ref::order &o) {
  return converted<ref::polynomial>(polys, nvars, o, [p](uint64_t *to, const mpq_class &c) {
    mpz_class r = c.get_num() % static_cast<unsigned long>(p);
    if (r < 0) r += static_cast<unsigned long>(p);
    *to = (*to + r.get_ui()) % p;
  });
}

std::vector<ref::qpolynomial> q_reference(const std::vector<modular_poly> &polys, size_t nvars,
                                          const ref::order &o) {
  return converted<ref::qpolynomial>(polys, nvars, o, [](mpq_class *to, const mpq_class &c) { *to += c; });
}

}  // namespace use_cases
