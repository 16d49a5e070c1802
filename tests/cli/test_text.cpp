// The text format: what the parser accepts, where it reports errors, and
// the round trip through the tool's output.
#include <gtest/gtest.h>

#include "support.h"
#include "text.h"

namespace {

struct parse_case {
  const char *name;
  std::string input;
  const char *expected;  // the polynomials as the reference sees them, or the error "LINE:COL: message"
};

void PrintTo(const parse_case &c, std::ostream *os) { *os << c.name; }

std::string describe(const text_system &sys) {
  std::string out;
  for (const auto &poly : sys.polynomials) {
    out += "[";
    for (const auto &t : poly) {
      out += sys.p == 0 ? t.rational.get_str() : std::to_string(t.coefficient);
      for (const auto &[v, e] : t.factors) out += "*" + sys.variables[v] + "^" + std::to_string(e);
      out += ";";
    }
    out += "]";
  }
  return out;
}

class Parse : public testing::TestWithParam<parse_case> {};

TEST_P(Parse, AcceptsOrReportsWhereItStopped) {
  text_system sys;
  text_error error;
  bool ok = text_parse(GetParam().input, &sys, &error);
  std::string got = ok ? describe(sys)
                       : std::to_string(error.line) + ":" + std::to_string(error.column) + ": " + error.message;
  EXPECT_EQ(got, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Text, Parse,
    testing::Values(
        parse_case{"signs_and_implicit_coefficients", "x,y\n7\n-x + 2*y - 3, x*y", "[6*x^1;2*y^1;4;][1*x^1*y^1;]"},
        parse_case{"blanks_and_line_breaks", " x , y \n 7 \n x ^ 2\n *\ny\n -\n 1 ,\n\n y", "[1*x^2*y^1;6;][1*y^1;]"},
        parse_case{"huge_coefficient", "x\n7\n123456789012345678901234567891*x", "[1*x^1;]"},  // = 1 mod 7
        parse_case{"coefficient_multiple_of_p", "x\n7\n14*x + 1", "[1;]"},
        parse_case{"repeated_variable_in_term", "x\n7\nx*x^2", "[1*x^3;]"},
        parse_case{"no_polynomials", "x, y\n65521\n", ""},
        parse_case{"no_variables", "\n7\n3", "[3;]"},
        parse_case{"empty_input", "", "1:1: the input is empty: expected the variables on the first line"},
        parse_case{"blank_input", " \n\n", "3:1: the input is empty: expected the variables on the first line"},
        parse_case{"unknown_variable", "x, y\n7\nx + z", "3:5: unknown variable 'z'"},
        parse_case{"missing_exponent", "x\n7\nx^ + 1", "3:4: expected an exponent after '^', found '+'"},
        parse_case{"comments", "# a system\nx, y # the variables\n# and then\n7\nx + y # first\n# none here\n, y",
                   "[1*x^1;1*y^1;][1*y^1;]"},
        parse_case{"byte_order_mark", "\xEF\xBB\xBFx\n7\nx", "[1*x^1;]"},
        parse_case{"hint_number_then_variable", "x\n7\n2x + 1", "3:2: a coefficient and a variable are joined by '*': write 2*x, not 2x"},
        parse_case{"hint_equation", "x,y\n7\nx^2 = y", "3:5: found '=': an equation a = b is written as the polynomial a - b (e.g. x^2 - y for x^2 = y)"},
        parse_case{"hint_unicode_minus", "x\n7\nx \xE2\x88\x92 1", "3:3: expected '+', '-', '*', ',' or the end of the input, found U+2212 MINUS SIGN; use '-'"},
        parse_case{"hint_unknown_unicode", "x\n7\n\xCE\xB1", "3:1: expected a coefficient or a variable, found U+03B1 (a character outside ASCII)"},
        parse_case{"hint_blank_first_line", "\nx, y\n7\nx",
                   "2:1: expected the characteristic (a prime, or 0 for the rationals), found 'x' (the first line lists the variables; it is blank here, which means none)"},
        parse_case{"python_powers", "x,y\n7\nx**2*y ** 3 - 2*x", "[1*x^2*y^3;5*x^1;]"},
        parse_case{"python_power_without_exponent", "x\n7\nx** + 1", "3:5: expected an exponent after '**', found '+'"},
        parse_case{"composite_characteristic", "x\n65535\nx", "2:1: characteristic 65535 is not a prime (nor 0, the rationals)"},
        parse_case{"characteristic_one", "x\n1\nx", "2:1: characteristic 1 is not a prime (nor 0, the rationals)"},
        parse_case{"characteristic_too_large", "x\n2147483659\nx", "2:1: characteristic must be 0 or a prime below 2^31"},
        parse_case{"characteristic_missing", "x\n\nx", "2:1: expected the characteristic (a prime, or 0 for the rationals), found the end of the line"},
        parse_case{"rationals", "x,y\n0\n3/4*x^2*y - 1/2*y + 7, -6/4*x*2/3", "[3/4*x^2*y^1;-1/2*y^1;7;][-1*x^1;]"},
        parse_case{"rational_long_coefficients", "x\n0\n-123456789012345678901234567890/10*x + 00",
                   "[-12345678901234567890123456789*x^1;]"},
        parse_case{"rational_cancels_to_zero", "x\n0\n2/4*x - 1/2*x, 0/5", "[][]"},
        parse_case{"equal_monomials_add_up", "x,y\n7\nx + 2*x - y*x + x*y + 4*x, y^2*x - x*y*y", "[][]"},
        parse_case{"equal_monomials_keep_first_place", "x,y\n7\ny + x + 2*y", "[3*y^1;1*x^1;]"},
        parse_case{"too_many_variables", [] {
                     std::string v;
                     for (int k = 0; k <= 131067; k++) v += (k ? "," : "") + std::string("v") + std::to_string(k);
                     return v + "\n7\n";
                   }(),
                   "1:937427: more than 131067 variables (the engine's limit)"},
        parse_case{"fraction_modulo_p", "x\n7\n3/2*x + 1/3", "[5*x^1;5;]"},  // 3 * 4, 1 * 5 mod 7
        parse_case{"zero_denominator", "x\n0\nx + 3/0", "3:7: zero denominator"},
        parse_case{"zero_denominator_modulo_p", "x\n7\nx + 3/000", "3:7: zero denominator"},
        parse_case{"denominator_multiple_of_p", "x\n7\nx + 3/14", "3:7: denominator divisible by the characteristic 7 (in lowest terms: 3/14)"},
        parse_case{"fraction_in_lowest_terms_modulo_p", "x\n3\n123/93*x + 6/3", "[2*x^1;2;]"},  // 41/31, 2/1
        parse_case{"reduced_denominator_multiple_of_p", "x\n3\nx + 2/6", "3:7: denominator divisible by the characteristic 3 (in lowest terms: 1/3)"},
        parse_case{"slash_without_denominator", "x\n0\n3/x", "3:3: expected a denominator (digits) after '/', found 'x'"},
        parse_case{"slash_after_variable", "x\n0\nx/2",
                   "3:2: '/' after a variable; a fraction is a coefficient: write 1/2*x, not x/2"},
        parse_case{"slash_without_numerator", "x\n0\n/2*x", "3:1: '/' without a numerator; write a/b with digits on both sides"},
        parse_case{"two_slashes", "x\n0\n1/2/3*x", "3:4: a second '/' in one coefficient; write a/b with digits on both sides"},
        parse_case{"sign_out_of_place", "x\n0\nx + -1/2", "3:5: expected a coefficient or a variable, found '-'"},
        parse_case{"negative_denominator", "x\n0\n1/-2*x", "3:3: expected a denominator (digits) after '/', found '-'"},
        parse_case{"exponent_too_large", "x\n7\nx^2147483648", "3:3: exponent too large (the limit is 2^31-1)"},
        parse_case{"degree_too_large", "x,y\n7\nx^2147483647*y", "3:14: term degree too large (the limit is 2^31-1)"},
        parse_case{"stray_character", "x\n7\nx + $", "3:5: expected a coefficient or a variable, found '$'"},
        parse_case{"missing_comma", "x,y\n7\nx y", "3:3: expected '+', '-', '*', ',' or the end of the input, found 'y'"},
        parse_case{"trailing_comma", "x\n7\nx,", "3:3: expected a coefficient or a variable, found the end of the input"},
        parse_case{"duplicate_variable", "x, y, x\n7\nx", "1:7: variable 'x' is listed twice"},
        parse_case{"bad_variable_name", "x, 2y\n7\nx", "1:4: expected a variable name, found '2'"},
        parse_case{"front_end_names", "_xx[1], _xx[2], x[12], a_1[2][3], _\n7\n_xx[1]^2*x[12] - 3*a_1[2][3]*_xx[2] + _",
                   "[1*_xx[1]^2*x[12]^1;4*_xx[2]^1*a_1[2][3]^1;1*_^1;]"},
        parse_case{"index_without_digits", "x[a]\n7\nx", "1:3: expected the digits of an index after 'x[', found 'a'"},
        parse_case{"index_not_closed", "x[1], y\n7\nx[1 + y", "3:4: expected ']' to close the index of 'x[1', found ' '"},
        parse_case{"indexed_name_is_its_own_variable", "x[1]\n7\nx", "3:1: unknown variable 'x'"},
        parse_case{"hint_number_then_underscore_name", "_x\n7\n2_x", "3:2: a coefficient and a variable are joined by '*': write 2*_, not 2_"},
        parse_case{"crlf_line_endings", "# crlf\r\nx, y\r\n7\r\nx^2 - y, # first\r\n\r\ny*x\r\n", "[1*x^2;6*y^1;][1*x^1*y^1;]"},
        parse_case{"crlf_error_places", "x,\r\n7\r\nx", "1:3: expected a variable name, found the end of the line"},
        parse_case{"binary_input", std::string("x\n7\nx\0y", 7), "3:2: the input is not text (it holds a NUL byte)"}),
    [](const testing::TestParamInfo<parse_case> &info) { return std::string(info.param.name); });

TEST(Text, ToolOutputReadsBackAsTheSameBasis) {
  const std::string input = "a, b, c, d\n32003\na + b + c + d,\na*b + b*c + c*d + d*a,\n"
                            "a*b*c + b*c*d + c*d*a + d*a*b,\na*b*c*d - 1\n";
  text_system sys;
  text_error error;
  ASSERT_TRUE(text_parse(input, &sys, &error));
  std::vector<uint64_t> vars;
  uint64_t result = 0;
  support::capture_start();
  ASSERT_EQ(standalone_run(text_args(sys, &vars), &result, nullptr), 0);
  std::string basis = text_result(result, vars);
  support::capture_stop();
  standalone_release();
  EXPECT_EQ(basis.back(), '\n');
  EXPECT_EQ(basis.find(",\n", basis.size() - 2), std::string::npos);  // no comma after the last line
  // Read back with the two header lines: the same polynomials, which are
  // already a reduced basis, so a second run returns them unchanged.
  text_system again;
  ASSERT_TRUE(text_parse("a, b, c, d\n32003\n" + basis, &again, &error)) << error.message;
  support::capture_start();
  ASSERT_EQ(standalone_run(text_args(again, &vars), &result, nullptr), 0);
  std::string second = text_result(result, vars);
  support::capture_stop();
  standalone_release();
  EXPECT_EQ(second, basis);
  EXPECT_NE(basis.find("a+b+c+d,\n"), std::string::npos) << basis;
}

TEST(Text, SignStartingALineAfterACompleteTermIsFlagged) {
  text_system sys;
  text_error error;
  ASSERT_TRUE(text_parse("x, y, z\n7\nx^2 + y*z - 1\n-x*y - z^2,\nx +\n  y\n  - z,\ny\n*z + 1", &sys, &error));
  ASSERT_EQ(sys.polynomials.size(), 3u);  // still read as the format says
  ASSERT_EQ(sys.warnings.size(), 2u);
  EXPECT_EQ(sys.warnings[0].line, 4);
  EXPECT_EQ(sys.warnings[0].column, 1);
  EXPECT_EQ(sys.warnings[0].message, "this line continues the polynomial of line 3; is a comma missing?");
  EXPECT_EQ(sys.warnings[1].line, 7);  // "  - z" after "  y": flagged; "x +" then "y" is not
  EXPECT_EQ(sys.warnings[1].column, 3);
}

TEST(Text, RationalOutputReadsBackAsTheSameBasis) {
  const std::string header = "x, y, z\n0\n";
  text_system sys;
  text_error error;
  ASSERT_TRUE(text_parse(header + "3/4*x^2*y - 1/2*z + 7, 2/3*x*y^2 - 5/7*y*z + 1/11, x*z - 13/17*y^2\n", &sys, &error));
  std::vector<modular_poly> basis;
  support::capture_start();
  ASSERT_EQ(modular_groebner(standalone_kernel(), 3, text_rational_polys(sys), {}, &basis), MODULAR_DONE);
  support::capture_stop();
  std::string text = text_rational_result(basis, sys.variables);
  EXPECT_NE(text.find('/'), std::string::npos) << text;
  EXPECT_EQ(text.find(",\n", text.size() - 2), std::string::npos);
  text_system again;
  ASSERT_TRUE(text_parse(header + text, &again, &error)) << error.message << "\n" << text;
  std::vector<modular_poly> second;
  support::capture_start();
  ASSERT_EQ(modular_groebner(standalone_kernel(), 3, text_rational_polys(again), {}, &second), MODULAR_DONE);
  support::capture_stop();
  EXPECT_EQ(text_rational_result(second, sys.variables), text);
  // Coefficients in lowest terms, signs as term separators, 1 left out.
  std::vector<modular_poly> one(1);
  one[0].exponents = {1, 0, 0, 0, 1, 0, 0, 0, 0};
  one[0].coefficients = {1, mpq_class(-6, 4), -1};
  one[0].coefficients[1].canonicalize();
  EXPECT_EQ(text_rational_result(one, sys.variables), "x-3/2*y-1\n");
  // Without variables a term has no exponents at all.
  std::vector<modular_poly> constant(1);
  constant[0].coefficients = {mpq_class(-7, 3)};
  EXPECT_EQ(text_rational_result(constant, {}), "-7/3\n");
}

// The polynomials are written in pieces on the workers and released there:
// the lines are the same on any number of them, and every polynomial goes.
TEST(Text, RationalLinesAreTheSameOnOneWorkerAndMany) {
  const std::vector<std::string> variables = {"x", "y"};
  std::vector<modular_poly> basis(40);
  for (size_t i = 0; i < basis.size(); i++)
    for (int k = 0; k < 30; k++) {
      basis[i].exponents.insert(basis[i].exponents.end(), {static_cast<int32_t>(i), 30 - k});
      mpq_class c(static_cast<long>(i * 31 + static_cast<size_t>(k)) - 600, k + 1);
      c.canonicalize();
      basis[i].coefficients.push_back(c);
    }
  std::string one;
  for (int workers : {1, 8}) {
    standalone_set_numcpus(workers);
    std::vector<modular_poly> given = basis;
    std::string text;
    for (const std::string &line : text_rational_lines(std::move(given), variables)) text += line;
    EXPECT_TRUE(given.empty());
    if (one.empty()) one = text;
    EXPECT_EQ(text, one) << workers << " workers";
  }
  standalone_set_numcpus(1);
  EXPECT_EQ(one, text_rational_result(basis, variables));
}

}  // namespace
