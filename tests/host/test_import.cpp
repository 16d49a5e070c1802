// Polynomial import: the three host forms, variable lookup and the checks
// that keep rows sound (reduced coefficients, merged terms, valid exponents).
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

#include "host/import.h"
#include "linalg/row.h"
#include "monomials/table.h"
#include "support.h"

namespace {

// Builds polynomials as host objects, imports them and compares the resulting row with expected
// text. The fixture holds a run state for three variables and puts x, y and z in the global vlist,
// against which the import looks up symbols. The helpers product and sum make the unpacked forms
// and packed makes the third. The member import runs the conversion and reduces its three outcomes
// to a string, so one comparison covers rows, zero polynomials and failures.
struct ImportForms : testing::Test {
  support::run_state state{3};
  std::vector<uint64_t> vars;
  uint64_t x, y, z;
  void SetUp() override {
    vars = {standalone_symbol("x"), standalone_symbol("y"), standalone_symbol("z")};
    x = vars[0];
    y = vars[1];
    z = vars[2];
    vlist = standalone_seq(vars.data(), 3);
  }
  void TearDown() override { standalone_release(); }

  // A header followed by variable and exponent pairs, hence 2n + 1 words. Exponents are wrapped as
  // immediates here, so a malformed one has to be built by hand.
  uint64_t product(std::vector<std::pair<uint64_t, int64_t>> factors) {
    uint64_t t = standalone_new(2 * static_cast<int64_t>(factors.size()) + 1, KIND_PRODUCT);
    for (size_t k = 0; k < factors.size(); k++) {
      standalone_words(t)[1 + 2 * k] = factors[k].first;
      standalone_words(t)[2 + 2 * k] = standalone_int(factors[k].second);
    }
    return t;
  }
  // Coefficients are stored as given, not wrapped, so a test can pass an object where an immediate
  // is expected.
  uint64_t sum(std::vector<std::pair<uint64_t, uint64_t>> terms) {
    uint64_t s = standalone_new(2 * static_cast<int64_t>(terms.size()) + 1, KIND_SUM);
    for (size_t k = 0; k < terms.size(); k++) {
      standalone_words(s)[1 + 2 * k] = terms[k].first;
      standalone_words(s)[2 + 2 * k] = terms[k].second;
    }
    return s;
  }
  // Imports f modulo p; returns the row as text, "zero" or "failed".
  std::string import(uint64_t f, int32_t p = 7) {
    int32_t *row = nullptr;
    import_status status = import_polynomial(f, p, &row);
    if (status == IMPORT_FAILED) return "failed";
    if (status == IMPORT_ZERO) return "zero";
    std::string text = support::row_text(row);
    // The caller owns the row, and there is one to free only when the status is neither failed nor
    // zero.
    free(row);
    return text;
  }
  static uint64_t imm(int64_t v) { return standalone_int(v); }
};

TEST_F(ImportForms, SumTermsAndVariables) {
  uint64_t a = standalone_symbol("a");  // not a variable of the run
  // A symbol outside vlist is skipped together with its exponent, so x^2*a^5 imports as x^2.
  EXPECT_EQ(import(sum({{product({{x, 2}, {a, 5}}), imm(3)}})), "3*x^2");
  EXPECT_EQ(import(sum({{imm(5), imm(99)}, {x, imm(1)}})), "1*x + 5");  // an immediate term is its own coefficient
  EXPECT_EQ(import(sum({{product({{x, 2}, {x, 3}}), imm(1)}})), "1*x^2");  // the first factor decides
  // The last term is the immediate 4 with coefficient word 0. It still contributes 4, because the
  // coefficient word of an immediate term is ignored.
  EXPECT_EQ(import(sum({{z, imm(1)}, {product({{x, 1}, {y, 1}}), imm(2)}, {y, imm(3)}, {imm(4), imm(0)}})),
            "2*x*y + 3*y + 1*z + 4");  // decreasing order whatever the input order
  EXPECT_EQ(import(x), "1*x");
  EXPECT_EQ(import(product({{y, 2}})), "1*y^2");
  // With its only symbol skipped, the monomial is empty and the polynomial becomes the constant 1.
  EXPECT_EQ(import(a), "1");
  EXPECT_EQ(import(imm(12)), "5");
}

TEST_F(ImportForms, CoefficientsAreReducedFromTheirFullValue) {
  int64_t big = (1LL << 32) + 1;  // low 32 bits alone would read as 1
  // 2^3 = 1 mod 7, so 2^32 = 2^2 = 4 and the sum is 5.
  EXPECT_EQ(import(sum({{x, imm(big)}})), "5*x");  // 2^32 + 1 = 5 mod 7
  EXPECT_EQ(import(sum({{x, imm(-1)}})), "6*x");
}

TEST_F(ImportForms, EqualMonomialsMergeAndZeroTermsDrop) {
  uint64_t a = standalone_symbol("a");
  EXPECT_EQ(import(sum({{x, imm(1)}, {y, imm(3)}, {x, imm(2)}})), "3*x + 3*y");
  // Without a, the first term is 3*x. It merges with 4*x to 7*x = 0 and only y remains.
  EXPECT_EQ(import(sum({{product({{x, 1}, {a, 1}}), imm(3)}, {x, imm(4)}, {y, imm(1)}})), "1*y");
  EXPECT_EQ(import(sum({{x, imm(7)}})), "zero");
  EXPECT_EQ(import(sum({})), "zero");
  EXPECT_EQ(import(imm(0)), "zero");
}

TEST_F(ImportForms, BadTermsFailAndKeepEarlierMonomials) {
  uint64_t number = standalone_new(2, 1);
  // Dividing the load by the record size gives the number of stored monomials.
  int32_t records = eload / record_size();
  EXPECT_EQ(import(sum({{product({{x, 5}}), imm(1)}, {product({{y, 5}}), imm(1)}, {number, imm(1)}})), "failed");
  // x^5 and y^5 were new and entered the store before the third term failed. They stay there,
  // although no row is returned.
  EXPECT_EQ(eload / record_size(), records + 2);
  EXPECT_EQ(import(sum({{x, number}})), "failed");                              // coefficient not immediate
  EXPECT_EQ(import(sum({{product({{x, -1}}), imm(1)}})), "failed");             // negative exponent
  EXPECT_EQ(import(sum({{product({{x, 1LL << 31}}), imm(1)}})), "failed");      // exponent beyond 32 bits
  // Each exponent fits by itself, but the degree INT32_MAX + 1 does not.
  EXPECT_EQ(import(sum({{product({{x, INT32_MAX}, {y, 1}}), imm(1)}})), "failed");  // degree beyond 32 bits
  uint64_t bad_exp = standalone_new(3, KIND_PRODUCT);
  standalone_words(bad_exp)[1] = x;
  standalone_words(bad_exp)[2] = number;
  EXPECT_EQ(import(sum({{bad_exp, imm(1)}})), "failed");
  EXPECT_EQ(import(number), "failed");
}

// Two words per term follow the header and the polynomial's own variable list, which may differ
// from vlist in order and content.
uint64_t packed(std::vector<uint64_t> pvars, std::vector<std::pair<uint64_t, uint64_t>> terms) {
  uint64_t f = standalone_new(2 * static_cast<int64_t>(terms.size()) + 2, KIND_PACKED);
  standalone_words(f)[1] = standalone_seq(pvars.data(), static_cast<int64_t>(pvars.size()));
  for (size_t k = 0; k < terms.size(); k++) {
    standalone_words(f)[2 + 2 * k] = terms[k].first;
    standalone_words(f)[3 + 2 * k] = terms[k].second;
  }
  return f;
}

TEST_F(ImportForms, PackedFieldsMapToTheirVariables) {
  // Variables (y, x): w = 21, x (the last) in the lowest field.
  uint64_t w = (3ULL << 42) | (2ULL << 21) | 1ULL;  // y^2 * x
  // The second packed term leaves the degree field at 0 and still has to import as y, so the
  // exponents are what counts.
  EXPECT_EQ(import(packed({y, x}, {{w, imm(3)}, {1ULL << 21, imm(1)}})), import(sum({{product({{x, 1}, {y, 2}}), imm(3)}, {y, imm(1)}})));
  EXPECT_EQ(import(packed({z}, {{5, imm(2)}, {0, imm(1)}})), "2*z^5 + 1");  // one variable: 32-bit field
  // An unknown variable in a packed list is an error, while in a product it is skipped.
  EXPECT_EQ(import(packed({x, standalone_symbol("q")}, {{1, imm(1)}})), "failed");
  EXPECT_EQ(import(packed({x}, {{1, standalone_new(2, 2)}})), "failed");
  EXPECT_EQ(import(packed({x}, {{0xffffffffULL, imm(1)}})), "failed");  // field beyond 32 bits signed
}

TEST(Import, PackedPolynomialWithFortyVariables) {
  support::run_state state(40);
  std::vector<uint64_t> vars;
  for (int i = 0; i < 40; i++) vars.push_back(standalone_symbol("v" + std::to_string(i)));
  vlist = standalone_seq(vars.data(), 40);
  // 40 variables: w = 1, so each field holds 0 or 1; variable 0 in field 39.
  uint64_t word = (1ULL << 39) | 1ULL;  // v0 * v39
  // Variable i sits in field 39 - i, so bit 20 is variable 19. The product of degree 2 comes first
  // in the row, so row[1] is its offset and row[3] that of v19.
  uint64_t f = packed(vars, {{word, standalone_int(2)}, {1ULL << 20, standalone_int(1)}});
  int32_t *row = nullptr;
  ASSERT_EQ(import_polynomial(f, 7, &row), IMPORT_ROW);
  ASSERT_EQ(row_terms(row), 2);
  const int32_t *e = expon + row[1];
  for (int i = 0; i < 40; i++) EXPECT_EQ(e[i], (i == 0 || i == 39) ? 1 : 0) << i;
  e = expon + row[3];
  for (int i = 0; i < 40; i++) EXPECT_EQ(e[i], i == 19 ? 1 : 0) << i;
  free(row);
  standalone_release();
}

TEST(Import, ZeroPolynomialsAddNothingToTheIdeal) {
  // An empty polynomial stands for zero. The remaining one is already monic and comes back
  // unchanged.
  std::vector<ref::polynomial> system = {{}, support::poly("x*y - z", 3, 7), {}};
  support::outcome out = support::run(system, 3, 7, 1, support::form::sum);
  ASSERT_EQ(out.status, 0);
  ASSERT_EQ(out.basis.size(), 1u);
  EXPECT_EQ(out.basis[0], support::poly("x*y - z", 3, 7));
}

}  // namespace
