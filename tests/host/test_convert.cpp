// Result conversion: sum and packed forms of the reduced rows.
#include <gtest/gtest.h>

#include <cstdlib>

#include "host/convert.h"
#include "host/host.h"
#include "host/import.h"
#include "linalg/row.h"
#include "monomials/table.h"
#include "support.h"

namespace {

// Builds rows by hand, converts them to host objects and checks the words of the result. A
// convert_run sets up the run state, the standalone kernel and the variable list in the global
// vlist, and its destructor releases the host objects, so a result must be read while its
// convert_run lives. Its convert turns each exponent vector into a monomial table offset, stores
// offset and coefficient pairs in the order given, and frees the row once it is converted.
struct convert_run {
  support::run_state state;
  std::vector<uint64_t> vars;
  explicit convert_run(int32_t n) : state(n) {
    host_kernel = standalone_kernel();
    for (int i = 0; i < n; i++) vars.push_back(standalone_symbol("v" + std::to_string(i)));
    vlist = standalone_seq(vars.data(), n);
  }
  ~convert_run() { standalone_release(); }
  // A row of the given terms (exponents, coefficient), in the given order.
  uint64_t convert(const std::vector<std::pair<std::vector<int32_t>, int32_t>> &terms) {
    int32_t *row = row_new(static_cast<int32_t>(terms.size()));
    for (size_t k = 0; k < terms.size(); k++) {
      row[1 + 2 * k] = table_insert(terms[k].first.data());
      row[2 + 2 * k] = terms[k].second;
    }
    uint64_t obj = convert_row(row);
    free(row);
    return obj;
  }
};

// Three exponents and the total degree share 64 bits, so each field has 64 / 4 = 16 bits with the
// degree on top: x*y^2*z^3 has degree 6. The length 6 is the header, the variable list and two
// words for each of two terms.
TEST(Convert, PackedWordsOfThreeVariables) {
  convert_run run(3);
  uint64_t f = run.convert({{{1, 2, 3}, 1}, {{0, 0, 0}, 4}});
  ASSERT_EQ(standalone_kind(f), KIND_PACKED);
  ASSERT_EQ(standalone_length(f), 6);
  const uint64_t *w = standalone_words(f);
  EXPECT_EQ(w[1], vlist);
  EXPECT_EQ(w[2], (6ULL << 48) + (1ULL << 32) + (2ULL << 16) + 3);
  EXPECT_EQ(w[3], standalone_int(1));
  EXPECT_EQ(w[4], 0u);
  EXPECT_EQ(w[5], standalone_int(4));
}

// With two variables a field has 64 / 3 = 21 bits, so 2097151 = 2^21 - 1 still packs. One more
// falls back to the sum form, whose length 5 is the header plus two term and coefficient pairs.
TEST(Convert, TwentyOneBitBoundaryWithTwoVariables) {
  convert_run run(2);
  EXPECT_EQ(standalone_kind(run.convert({{{2097151, 0}, 1}, {{0, 1}, 2}})), KIND_PACKED);
  uint64_t f = run.convert({{{2097152, 0}, 1}, {{0, 1}, 2}});
  ASSERT_EQ(standalone_kind(f), KIND_SUM);
  EXPECT_EQ(standalone_length(f), 5);
}

TEST(Convert, OneVariableWordsAreThePlainDegree) {
  convert_run run(1);
  uint64_t f = run.convert({{{3}, 1}, {{1}, 2}, {{0}, 5}});
  ASSERT_EQ(standalone_kind(f), KIND_PACKED);
  ASSERT_EQ(standalone_length(f), 8);
  const uint64_t *w = standalone_words(f);
  std::vector<uint64_t> words(w + 1, w + 8);
  EXPECT_EQ(words, (std::vector<uint64_t>{vlist, 3, standalone_int(1), 1, standalone_int(2), 0, standalone_int(5)}));
}

TEST(Convert, SingleTermsConstantsAndManyVariablesTakeTheSumForm) {
  {
    convert_run run(3);
    uint64_t x = run.convert({{{1, 0, 0}, 1}});
    ASSERT_EQ(standalone_kind(x), KIND_SUM);
    ASSERT_EQ(standalone_length(x), 3);
    uint64_t term = standalone_words(x)[1];
    ASSERT_EQ(standalone_kind(term), KIND_PRODUCT);
    ASSERT_EQ(standalone_length(term), 3);
    EXPECT_EQ(standalone_words(term)[1], run.vars[0]);
    EXPECT_EQ(standalone_words(term)[2], standalone_int(1));
    EXPECT_EQ(standalone_words(x)[2], standalone_int(1));
    uint64_t one = run.convert({{{0, 0, 0}, 1}});
    EXPECT_EQ(standalone_kind(one), KIND_SUM);
    EXPECT_EQ(standalone_words(one)[1], 3u);
    EXPECT_EQ(standalone_words(one)[2], 3u);
  }
  {
    // 64 exponents and a degree cannot share 64 bits. A product lists just the variables with
    // non-zero exponents, so v0*v63^2 takes 1 + 2 * 2 = 5 words.
    convert_run run(64);
    std::vector<int32_t> a(64, 0), b(64, 0);
    a[0] = 1;
    a[63] = 2;
    b[5] = 1;
    uint64_t f = run.convert({{a, 1}, {b, 3}});
    ASSERT_EQ(standalone_kind(f), KIND_SUM);
    uint64_t term = standalone_words(f)[1];
    EXPECT_EQ(standalone_length(term), 5);
    EXPECT_EQ(standalone_words(term)[3], run.vars[63]);
    EXPECT_EQ(standalone_words(term)[4], standalone_int(2));
  }
}

// Length 1 is the header alone.
TEST(Convert, EmptyResultIsAnEmptySequence) {
  convert_run run(2);
  uint64_t seq = convert_rows(support::list_of({}));
  EXPECT_EQ(standalone_kind(seq), KIND_SEQ);
  EXPECT_EQ(standalone_length(seq), 1);
}

}  // namespace
