// Reading and writing the text format.
#include "text.h"

#include <flint/ulong_extras.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <map>
#include <memory>
#include <unordered_map>

#include "linalg/runtime.h"
#include "modular/image.h"
#include "standalone/standalone.h"

// Parses the text format into a text_system and writes systems and results in the forms the rest
// of the tool uses. text_parse() moves one text_reader through the variables, the characteristic
// and the polynomials; a helper that fails fills in the text_error and returns false, which ends
// the parse at once. text_args() then builds word objects from the system, and
// text_rational_polys() builds flat exponent rows. On the way back, text_leads() and
// text_result_lines() decode word objects and must agree on how exponents are packed, while
// text_rational_lines() prints rational coefficients directly.
std::vector<int32_t> text_term::exponents(size_t nvars) const {
  std::vector<int32_t> e(nvars, 0);
  for (const auto &[v, x] : factors) e[static_cast<size_t>(v)] = x;
  return e;
}

// Trial division by odd numbers up to the square root. For p below 2^31 the divisor stays below
// 46342, so this takes some 23000 divisions at worst.
bool text_is_prime(int64_t p) {
  if (p < 2) return false;
  if (p % 2 == 0) return p == 2;
  for (int64_t d = 3; d * d <= p; d += 2)
    if (p % d == 0) return false;
  return true;
}

namespace {

// A cursor over the input that knows its line and column.
struct text_reader {
  // The reader borrows the text, which must outlive it. A copy of the reader is a cheap bookmark,
  // and parse_number() uses one to read a numerator twice.
  const std::string &s;
  size_t pos = 0;
  int64_t line = 1;
  int64_t column = 1;
  text_error *error;

  bool at_end() const { return pos >= s.size(); }
  // The '\0' at the end lets callers test a character without asking at_end() first. It is
  // unambiguous because text_parse() refuses input with NUL bytes before parsing.
  char peek() const { return at_end() ? '\0' : s[pos]; }
  // Must not be called at the end of the input. Columns count bytes, so a character of three UTF-8
  // bytes moves the column by three.
  void advance() {
    if (s[pos] == '\n') {
      line++;
      column = 1;
    } else if (s[pos] == '\r' && pos + 1 < s.size() && s[pos + 1] == '\n') {
      // CRLF is one line break, at the column of its '\r'
    } else {
      column++;
    }
    pos++;
  }
  // Skips blanks and comments (a '#' to the end of the line); newlines too
  // when lines is true.
  void skip(bool lines) {
    while (!at_end()) {
      char c = peek();
      // The newline that ends a comment is left in place, so with lines false the skip stops there
      // and the caller still sees the end of its line.
      if (c == '#') {
        while (!at_end() && peek() != '\n') advance();
      } else if (c == ' ' || c == '\t' || c == '\r' || (lines && c == '\n')) {
        advance();
      } else {
        break;
      }
    }
  }
  // Skips the lines that hold nothing but a comment (and blanks).
  void skip_comment_lines() {
    for (;;) {
      // Looks ahead without moving the reader: a line that turns out to be blank or to hold text
      // is left whole, which keeps an empty variables line meaningful.
      size_t p = pos;
      while (p < s.size() && (s[p] == ' ' || s[p] == '\t' || s[p] == '\r')) p++;
      if (p >= s.size() || s[p] != '#') return;
      while (!at_end() && peek() != '\n') advance();
      if (!at_end()) advance();
    }
  }
  bool fail(const std::string &message) {
    error->line = line;
    error->column = column;
    error->message = message;
    return false;
  }
  // Takes a position saved earlier, for errors found only after the reader has passed the
  // offending token.
  bool fail_here(int64_t l, int64_t c, const std::string &message) {
    error->line = l;
    error->column = c;
    error->message = message;
    return false;
  }
};

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(char c) { return is_letter(c) || is_digit(c) || c == '_'; }
bool is_name_start(char c) { return is_letter(c) || c == '_'; }

// Characters that a polynomial copied from a document often holds, with
// what to write instead.
struct unicode_name {
  uint32_t code;
  const char *name;
  const char *instead;
};
constexpr unicode_name UNICODE_NAMES[] = {
    {0x2212, "MINUS SIGN", "use '-'"},           {0x2013, "EN DASH", "use '-'"},
    {0x2014, "EM DASH", "use '-'"},              {0x00D7, "MULTIPLICATION SIGN", "use '*'"},
    {0x22C5, "DOT OPERATOR", "use '*'"},         {0x00B7, "MIDDLE DOT", "use '*'"},
    {0x2217, "ASTERISK OPERATOR", "use '*'"},    {0x00B2, "SUPERSCRIPT TWO", "write ^2"},
    {0x00B3, "SUPERSCRIPT THREE", "write ^3"},   {0x00B9, "SUPERSCRIPT ONE", "write ^1"},
    {0x2070, "SUPERSCRIPT ZERO", "write ^0"},    {0x2074, "SUPERSCRIPT FOUR", "write ^4"},
    {0x00A0, "NO-BREAK SPACE", "use a plain space"}, {0x2009, "THIN SPACE", "use a plain space"},
    {0x2044, "FRACTION SLASH", "use '/'"},       {0x00F7, "DIVISION SIGN", "use '/'"},
    {0x2018, "LEFT SINGLE QUOTATION MARK", "leave it out"}, {0x2019, "RIGHT SINGLE QUOTATION MARK", "leave it out"},
    {0xFEFF, "BYTE ORDER MARK", "leave it out"},
};

// The character that starts at s[pos] when it is a UTF-8 sequence of more
// than one byte: its code point and length; false for anything else.
bool utf8_at(const std::string &s, size_t pos, uint32_t *code, size_t *length) {
  auto b = static_cast<unsigned char>(s[pos]);
  size_t n = b >= 0xF0 && b < 0xF8 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
  // Stray continuation bytes and sequences cut off by the end of the input are refused, so the
  // loop below stays inside the string.
  if (n == 0 || pos + n > s.size()) return false;
  // Keeps the payload bits of the lead byte. For E2 88 92, n is 3 and the mask 0x0F leaves 2;
  // appending six bits twice gives 0x88 and then 0x2212.
  uint32_t c = b & (0x7F >> n);
  for (size_t k = 1; k < n; k++) {
    auto d = static_cast<unsigned char>(s[pos + k]);
    if ((d & 0xC0) != 0x80) return false;
    c = (c << 6) | (d & 0x3F);
  }
  *code = c;
  *length = n;
  return true;
}

std::string describe(char c) {
  if (c == '\0') return "the end of the input";
  if (c == '\n') return "the end of the line";
  if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) >= 127) {
    char buf[16];
    snprintf(buf, sizeof buf, "byte 0x%02x", static_cast<unsigned char>(c));
    return buf;
  }
  return std::string("'") + c + "'";
}

// What stands at the reader's place, naming a character outside ASCII.
std::string describe_here(const text_reader &r) {
  uint32_t code;
  size_t length;
  if (!r.at_end() && utf8_at(r.s, r.pos, &code, &length)) {
    char buf[64];
    snprintf(buf, sizeof buf, "U+%04X", code);
    std::string out = buf;
    for (const unicode_name &u : UNICODE_NAMES)
      if (u.code == code) return out + " " + u.name + "; " + u.instead;
    return out + " (a character outside ASCII)";
  }
  return describe(r.peek());
}

// A name: a letter or '_', then letters, digits and '_', then any number of
// bracketed indices ("_xx[1]", "x[12]", "a[1][2]"), kept as written.  False
// with the error set when an index is not digits closed by ']'.
bool read_name(text_reader &r, std::string *name) {
  // The caller has already checked the first character with is_name_start(). Since the brackets
  // are part of the name, x[1] and x[01] are two different variables.
  size_t start = r.pos;
  while (!r.at_end() && is_name_char(r.peek())) r.advance();
  while (r.peek() == '[') {
    r.advance();
    if (!is_digit(r.peek()))
      return r.fail("expected the digits of an index after '" + r.s.substr(start, r.pos - start) + "', found " +
                    describe_here(r));
    while (is_digit(r.peek())) r.advance();
    if (r.peek() != ']')
      return r.fail("expected ']' to close the index of '" + r.s.substr(start, r.pos - start) + "', found " +
                    describe_here(r));
    r.advance();
  }
  *name = r.s.substr(start, r.pos - start);
  return true;
}

// Reads a decimal number; false when it exceeds 2^31 - 1 (the digits are
// consumed all the same).
bool read_bounded(text_reader &r, int64_t *value) {
  int64_t v = 0;
  bool big = false;
  while (is_digit(r.peek())) {
    // Once v passes the limit no more digits are added. The largest value reached is therefore
    // 21474836479, far from overflowing 64 bits.
    if (!big) v = v * 10 + (r.peek() - '0');
    if (v > INT32_MAX) big = true;
    r.advance();
  }
  *value = v;
  return !big;
}

// Fills sys->variables and index together: index gives each name its position in the list, and
// that position is what the factors of a term store.
bool parse_variables(text_reader &r, text_system *sys, std::map<std::string, int> *index) {
  r.skip(false);
  if (r.peek() == '\n') {  // a system without variables
    r.advance();
    return true;
  }
  for (;;) {
    r.skip(false);
    if (!is_name_start(r.peek())) return r.fail("expected a variable name, found " + describe_here(r));
    int64_t l = r.line, c = r.column;
    std::string name;
    if (!read_name(r, &name)) return false;
    if (index->count(name) != 0) return r.fail_here(l, c, "variable '" + name + "' is listed twice");
    // Tested before the name is added, so exactly TEXT_MAX_VARIABLES names are accepted and the
    // next one is reported at its own place.
    if (static_cast<int64_t>(sys->variables.size()) == TEXT_MAX_VARIABLES)
      return r.fail_here(l, c, "more than " + std::to_string(TEXT_MAX_VARIABLES) + " variables (the engine's limit)");
    (*index)[name] = static_cast<int>(sys->variables.size());
    sys->variables.push_back(name);
    r.skip(false);
    // The next round skips blanks but not newlines, so the list cannot continue on another line: a
    // comma at the end of the line is reported as a missing name.
    if (r.peek() == ',') {
      r.advance();
      continue;
    }
    if (r.peek() == '\n') {
      r.advance();
      return true;
    }
    if (r.at_end()) return r.fail("expected the characteristic on the second line, found the end of the input");
    return r.fail("expected ',' or the end of the line after a variable, found " + describe_here(r));
  }
}

bool parse_characteristic(text_reader &r, text_system *sys) {
  r.skip(false);
  int64_t l = r.line, c = r.column;
  if (!is_digit(r.peek()))
    return r.fail("expected the characteristic (a prime, or 0 for the rationals), found " + describe_here(r));
  int64_t p = 0;
  // The bound comes before the prime test, which keeps the trial division short.
  if (!read_bounded(r, &p)) return r.fail_here(l, c, "characteristic must be 0 or a prime below 2^31");
  if (p != 0 && !text_is_prime(p))
    return r.fail_here(l, c, "characteristic " + std::to_string(p) + " is not a prime (nor 0, the rationals)");
  r.skip(false);
  if (!r.at_end() && r.peek() != '\n')
    return r.fail("expected the end of the line after the characteristic, found " + describe_here(r));
  // The line break may be absent when the input ends here, which is a system without polynomials.
  if (!r.at_end()) r.advance();
  sys->p = p;
  return true;
}

// Reads a decimal number modulo p.
uint32_t read_mod(text_reader &r, int64_t p) {
  uint64_t v = 0;
  while (is_digit(r.peek())) {
    // Reducing after each digit keeps v below p, so a number of any length fits. For 123 modulo 7,
    // v goes 1, then 12 % 7 = 5, then 53 % 7 = 4. p must not be 0.
    v = (v * 10 + static_cast<uint64_t>(r.peek() - '0')) % static_cast<uint64_t>(p);
    r.advance();
  }
  return static_cast<uint32_t>(v);
}

// Reads a decimal number exactly.
mpz_class read_integer(text_reader &r) {
  // The caller must have seen a digit: mpz_class throws on an empty string.
  size_t start = r.pos;
  while (is_digit(r.peek())) r.advance();
  return mpz_class(r.s.substr(start, r.pos - start), 10);
}


// A numeric factor: an integer, or a fraction a/b.  Modulo p it multiplies
// *coef; over the rationals, *rational.
bool parse_number(text_reader &r, const text_system &sys, uint64_t *coef, mpq_class *rational) {
  auto p = static_cast<uint64_t>(sys.p);
  mpz_class num, den = 1;
  uint64_t num_mod = 0, den_mod = 1;
  // Modulo p a lone integer is reduced as it is read; a fraction is read
  // exactly and reduced to lowest terms first, so that 123/93 is 41/31.
  text_reader numerator = r;
  // Over the rationals the number is kept whole in num. Otherwise only its residue is kept, and
  // numerator stays at the first digit in case a '/' follows.
  if (p == 0)
    num = read_integer(r);
  else
    num_mod = read_mod(r, sys.p);
  r.skip(true);
  if (r.peek() == '/') {
    r.advance();
    r.skip(true);
    if (!is_digit(r.peek())) return r.fail("expected a denominator (digits) after '/', found " + describe_here(r));
    int64_t l = r.line, c = r.column;
    den = read_integer(r);
    if (den == 0) return r.fail_here(l, c, "zero denominator");
    if (p != 0) {
      // Residues cannot be cancelled, so the numerator is read again in full. Modulo 3, the
      // fraction 6/3 first becomes 2/1 and gives 2; testing the denominator 3 as written would
      // have refused it.
      num = read_integer(numerator);
      mpq_class q(num, den);
      q.canonicalize();
      den_mod = mpz_fdiv_ui(q.get_den_mpz_t(), p);
      if (den_mod == 0)
        return r.fail_here(l, c, "denominator divisible by the characteristic " + std::to_string(sys.p) +
                                     " (in lowest terms: " + q.get_str() + ")");
      num_mod = mpz_fdiv_ui(q.get_num_mpz_t(), p);
    }
    r.skip(true);
    if (r.peek() == '/') return r.fail("a second '/' in one coefficient; write a/b with digits on both sides");
  }
  // For a lone integer den_mod is still 1 and its inverse changes nothing. Modulo 7, 3/2 becomes 3
  // * 4 % 7 = 5. Each operand is below 2^31, so the products fit in 64 bits.
  if (p == 0) {
    mpq_class q(num, den);
    q.canonicalize();
    *rational *= q;
  } else {
    *coef = *coef * (num_mod * n_invmod(den_mod, p) % p) % p;
  }
  return true;
}

// Reads factors joined by '*' in any order, numbers included: 2*x*3 gives the coefficient 6 and
// the single factor x. The sign belongs to parse_polynomial().
bool parse_term(text_reader &r, const text_system &sys, const std::map<std::string, int> &index, text_term *t) {
  t->factors.clear();
  // Only one of the two coefficients is worked on: with p equal to 0, coef stays 1 and *rational
  // collects the numbers; otherwise it is the other way round.
  uint64_t coef = 1;
  t->rational = 1;
  int64_t degree = 0;
  for (;;) {
    r.skip(true);
    char c = r.peek();
    if (is_digit(c)) {
      size_t start = r.pos;
      if (!parse_number(r, sys, &coef, &t->rational)) return false;
      // parse_number() has already skipped the blanks after the number, so "2x" and "2 x" both end
      // up here.
      if (is_name_start(r.peek())) {
        std::string number = r.s.substr(start, r.pos - start);
        std::string name = r.s.substr(r.pos, 1);
        return r.fail("a coefficient and a variable are joined by '*': write " + number + "*" + name + ", not " +
                      number + name);
      }
    } else if (is_name_start(c)) {
      int64_t l = r.line, col = r.column;
      std::string name;
      if (!read_name(r, &name)) return false;
      auto it = index.find(name);
      if (it == index.end()) return r.fail_here(l, col, "unknown variable '" + name + "'");
      int64_t e = 1;
      r.skip(true);
      // x^2, or x**2 as Python writes it.
      bool stars = r.peek() == '*' && r.pos + 1 < r.s.size() && r.s[r.pos + 1] == '*';
      // Both stars are taken here, before the test for '*' at the end of the loop could read the
      // first one as a multiplication.
      if (r.peek() == '^' || stars) {
        r.advance();
        if (stars) r.advance();
        r.skip(true);
        if (!is_digit(r.peek()))
          return r.fail(std::string("expected an exponent after '") + (stars ? "**" : "^") + "', found " +
                        describe_here(r));
        int64_t el = r.line, ec = r.column;
        if (!read_bounded(r, &e)) return r.fail_here(el, ec, "exponent too large (the limit is 2^31-1)");
      }
      degree += e;
      // The sum of all exponents is bounded, so adding up a repeated variable below cannot
      // overflow its int32_t: x^2000000000*x^2000000000 stops here.
      if (degree > INT32_MAX) return r.fail_here(l, col, "term degree too large (the limit is 2^31-1)");
      // The factors stay sorted by variable; a variable met again adds up.
      auto at = std::lower_bound(t->factors.begin(), t->factors.end(), std::make_pair(it->second, INT32_MIN));
      // INT32_MIN sorts before any exponent, so the search lands on the variable's pair if there
      // is one. Reading x*y*x thus gives x^2 and y, not a third factor.
      if (at != t->factors.end() && at->first == it->second)
        at->second += static_cast<int32_t>(e);
      else
        t->factors.insert(at, {it->second, static_cast<int32_t>(e)});
      r.skip(true);
      if (r.peek() == '/') return r.fail("'/' after a variable; a fraction is a coefficient: write 1/2*x, not x/2");
    } else if (c == '/') {
      return r.fail("'/' without a numerator; write a/b with digits on both sides");
    } else {
      return r.fail("expected a coefficient or a variable, found " + describe_here(r));
    }
    r.skip(true);
    // After a '*' the loop demands another factor, so a term that ends in '*' is an error.
    if (r.peek() != '*') break;
    r.advance();
  }
  t->coefficient = static_cast<uint32_t>(coef);
  return true;
}

// The line of the last token before the reader's place (blanks, line
// breaks and comments passed over).
int64_t last_token_line(const text_reader &r) {
  // Walks backwards from the reader. For "x # old" followed by a line "+ y", it passes the
  // newline, finds the '#' before its place, jumps to it, skips the blank and stops at x on the
  // first line.
  size_t p = r.pos;
  int64_t line = r.line;
  for (;;) {
    while (p > 0 && (r.s[p - 1] == ' ' || r.s[p - 1] == '\t' || r.s[p - 1] == '\r' || r.s[p - 1] == '\n')) {
      if (r.s[p - 1] == '\n') line--;
      p--;
    }
    // On the reader's own line there is no comment to pass (and the line
    // may be very long): the answer is that line.
    if (line == r.line || p == 0) return line;
    size_t start = p;
    while (start > 0 && r.s[start - 1] != '\n') start--;
    size_t hash = r.s.find('#', start);
    // Also true when the line has no '#', as npos is the largest value. The first '#' of a line is
    // where its comment begins, so anything before it is a token.
    if (hash >= p) return line;
    p = hash;  // inside a comment: go on from before it
  }
}

// True when everything before the reader's place on its line is blank.
bool first_on_line(const text_reader &r) {
  for (size_t p = r.pos; p > 0 && r.s[p - 1] != '\n'; p--)
    if (r.s[p - 1] != ' ' && r.s[p - 1] != '\t' && r.s[p - 1] != '\r') return false;
  return true;
}

bool parse_polynomial(text_reader &r, text_system *sys, const std::map<std::string, int> &index,
                      std::vector<text_term> *poly) {
  bool first = true;
  // Where each monomial's term stands: equal monomials are added up as
  // they come, so a polynomial takes room for its distinct terms only.
  std::map<std::vector<std::pair<int32_t, int32_t>>, size_t> where;
  for (;;) {
    r.skip(true);
    bool negative = false;
    if (r.peek() == '+' || r.peek() == '-') {
      // A polynomial may go on over lines, but a sign that starts a line
      // after a complete term is more often a forgotten comma.
      int64_t ended = first ? r.line : last_token_line(r);
      // Only a warning: the sign is still taken as a continuation. A sign at the end of the
      // previous line does not trigger it, since it stands on the same line as the term before it.
      if (!first && r.line > ended && first_on_line(r))
        sys->warnings.push_back({r.line, r.column,
                                 "this line continues the polynomial of line " + std::to_string(ended) +
                                     "; is a comma missing?"});
      negative = r.peek() == '-';
      r.advance();
    } else if (!first) {
      // Without a sign the polynomial is over. Whether the next character is a comma, the end or a
      // mistake is for text_parse() to decide.
      break;
    }
    text_term t;
    if (!parse_term(r, *sys, index, &t)) return false;
    if (sys->p == 0) {
      if (negative) t.rational = -t.rational;
    } else if (negative && t.coefficient != 0) {
      // Zero is excepted above because p - 0 would be p, which is not a reduced residue.
      t.coefficient = static_cast<uint32_t>(sys->p) - t.coefficient;
    }
    // The map stores a copy of the factors and an index, so t can be moved into poly afterwards
    // and the entry stays valid when poly grows.
    auto [at, fresh] = where.try_emplace(t.factors, poly->size());
    if (fresh) {
      poly->push_back(std::move(t));
    } else if (sys->p == 0) {
      (*poly)[at->second].rational += t.rational;
    } else {
      text_term &u = (*poly)[at->second];
      u.coefficient = static_cast<uint32_t>((uint64_t{u.coefficient} + t.coefficient) % static_cast<uint64_t>(sys->p));
    }
    first = false;
  }
  // Terms that added up to zero go.
  size_t kept = 0;
  // Moves the surviving terms forward in the order they first appeared. If all cancel, as in x -
  // x, poly ends up empty, and text_parse() still adds it to the system as a polynomial.
  for (size_t k = 0; k < poly->size(); k++) {
    text_term &u = (*poly)[k];
    if (sys->p == 0 ? u.rational == 0 : u.coefficient == 0) continue;
    if (kept != k) (*poly)[kept] = std::move(u);
    kept++;
  }
  poly->resize(kept);
  return true;
}

}  // namespace

// Appends to *sys without clearing it, so the caller should pass a fresh one. After a failure it
// may hold the variables and the polynomials read so far.
bool text_parse(const std::string &input, text_system *sys, text_error *error) {
  text_reader r{input, 0, 1, 1, error};
  for (size_t i = 0; i < input.size(); i++) {
    if (input[i] == '\0') {
      while (r.pos < i) r.advance();
      return r.fail("the input is not text (it holds a NUL byte)");
    }
  }
  // The first line holds the variables, so only an input of nothing but
  // blanks is empty; an empty first line means a system without variables.
  if (input.find_first_not_of(" \t\r\n") == std::string::npos) {
    // Moves to the end of the blanks, so the error is placed where the input stops.
    r.skip(true);
    return r.fail("the input is empty: expected the variables on the first line");
  }
  // A byte order mark that an editor put in front is no part of the text.
  if (input.compare(0, 3, "\xEF\xBB\xBF") == 0) r.pos = 3;
  std::map<std::string, int> index;
  r.skip_comment_lines();
  int64_t variables_line = r.line;
  if (!parse_variables(r, sys, &index)) return false;
  r.skip_comment_lines();
  if (!parse_characteristic(r, sys)) {
    // Helps with input such as an empty line followed by "x,y": the empty line was taken as no
    // variables, so x,y is refused as a characteristic and the message alone would puzzle the
    // user.
    if (sys->variables.empty() && r.line == variables_line + 1)
      error->message += " (the first line lists the variables; it is blank here, which means none)";
    return false;
  }
  r.skip(true);
  if (r.at_end()) return true;  // no polynomials
  // A comma separates and does not terminate: after one, parse_polynomial() requires a term, so a
  // trailing comma is an error.
  for (;;) {
    std::vector<text_term> poly;
    if (!parse_polynomial(r, sys, index, &poly)) return false;
    sys->polynomials.push_back(std::move(poly));
    r.skip(true);
    if (r.at_end()) return true;
    if (r.peek() == '=')
      return r.fail("found '=': an equation a = b is written as the polynomial a - b (e.g. x^2 - y for x^2 = y)");
    if (r.peek() != ',') return r.fail("expected '+', '-', '*', ',' or the end of the input, found " + describe_here(r));
    r.advance();
  }
}

// Word 0 of each object is left alone; contents start at word 1. A sum holds pairs of term and
// coefficient, a product pairs of variable and exponent. Coefficients come from t.coefficient; the
// exact values in t.rational are carried by text_rational_polys() instead.
uint64_t text_args(const text_system &sys, std::vector<uint64_t> *variables) {
  variables->clear();
  for (const std::string &name : sys.variables) variables->push_back(standalone_symbol(name));
  std::vector<uint64_t> polys;
  for (const auto &poly : sys.polynomials) {
    uint64_t sum = standalone_new(2 * static_cast<int64_t>(poly.size()) + 1, KIND_SUM);
    for (size_t k = 0; k < poly.size(); k++) {
      const text_term &t = poly[k];
      auto factors = static_cast<int64_t>(t.factors.size());
      uint64_t term = 0;
      if (factors > 0) {
        // One pair per factor after word 0: x^2*y takes 5 words, holding x, 2, y, 1 in words 1 to
        // 4.
        term = standalone_new(2 * factors + 1, KIND_PRODUCT);
        int64_t pos = 1;
        for (const auto &[v, e] : t.factors) {
          standalone_words(term)[pos++] = (*variables)[v];
          standalone_words(term)[pos++] = standalone_int(e);
        }
      }
      // A constant term is the immediate integer itself, which is then its
      // coefficient.
      standalone_words(sum)[1 + 2 * k] = factors > 0 ? term : standalone_int(t.coefficient);
      // So 5*x is stored as the product and 5, while the constant 5 is stored as 5 and 1.
      standalone_words(sum)[2 + 2 * k] = factors > 0 ? standalone_int(t.coefficient) : standalone_int(1);
    }
    polys.push_back(sum);
  }
  uint64_t vars = standalone_seq(variables->data(), static_cast<int64_t>(variables->size()));
  return standalone_args(sys.p, vars, standalone_seq(polys.data(), static_cast<int64_t>(polys.size())));
}

namespace {

// Writes nothing for an empty list, so callers must print the coefficient of a constant
// themselves.
void write_monomial(std::string *out, const std::vector<std::pair<std::string, int64_t>> &factors) {
  bool first = true;
  for (const auto &[name, e] : factors) {
    if (!first) *out += '*';
    *out += name;
    if (e != 1) {
      *out += '^';
      *out += std::to_string(e);
    }
    first = false;
  }
}

// The '+' is left out before the first term, a '-' never is. A coefficient of 1 or -1 shows only
// its sign before variables, as in -x^2, but a constant 1 is written out.
void write_term(std::string *out, bool first, int64_t c, const std::vector<std::pair<std::string, int64_t>> &factors) {
  if (c < 0) {
    *out += '-';
    c = -c;
  } else if (!first) {
    *out += '+';
  }
  if (factors.empty()) {
    *out += std::to_string(c);
    return;
  }
  if (c != 1) {
    *out += std::to_string(c);
    *out += '*';
  }
  write_monomial(out, factors);
}

// The text of one polynomial modulo p, made at a pointer into a buffer that
// is kept from polynomial to polynomial: each term first makes sure of the
// room the longest term takes (term_room), so no piece checks for room.
struct term_text {
  std::unique_ptr<char[]> buffer;
  size_t size = 0;  // bytes of the buffer
  char *at = nullptr;

  void start() { at = buffer.get(); }
  size_t length() const { return static_cast<size_t>(at - buffer.get()); }
  void room(size_t bytes) {
    size_t used = length();
    if (used + bytes <= size) return;
    size_t grown = std::max(2 * size, used + bytes);
    std::unique_ptr<char[]> b(new char[grown]);
    std::copy(buffer.get(), buffer.get() + used, b.get());
    buffer = std::move(b);
    size = grown;
    at = buffer.get() + used;
  }
  void put(char c) { *at++ = c; }
  void number(int64_t x) { at = std::to_chars(at, at + 20, x).ptr; }
};

// The bytes of the longest term over these variable names: sign, a
// coefficient of 19 digits and '*', each factor with '*', '^' and 10 digits.
size_t term_room(const std::vector<std::string> &names) {
  size_t room = 21;
  for (const std::string &v : names) room += v.size() + 12;
  return room;
}

// The factors of a monomial at w, name^exponent joined by '*' (exponent 1
// left out, exponent 0 leaving the variable out); returns their end.
// exponent(v) is that of variable v.
template <class Exponent>
char *put_factors(char *w, const std::vector<std::string> &names, Exponent exponent) {
  bool first = true;
  for (size_t v = 0; v < names.size(); v++) {
    int64_t x = exponent(v);
    if (x == 0) continue;
    if (!first) *w++ = '*';
    first = false;
    w = std::copy(names[v].begin(), names[v].end(), w);
    if (x != 1) {
      *w++ = '^';
      w = std::to_chars(w, w + 20, x).ptr;
    }
  }
  return w;
}

// A term as write_term writes it; exponent(v) is that of variable v.
template <class Exponent>
void put_term(term_text &out, bool first, int64_t c, const std::vector<std::string> &names, Exponent exponent) {
  size_t nv = names.size();
  bool constant = true;
  for (size_t v = 0; v < nv && constant; v++) constant = exponent(v) == 0;
  if (c < 0) {
    out.put('-');
    c = -c;
  } else if (!first) {
    out.put('+');
  }
  if (constant || c != 1) out.number(c);
  if (constant) return;
  if (c != 1) out.put('*');
  out.at = put_factors(out.at, names, exponent);
}

}  // namespace

// Reads just the first term of each polynomial, so it relies on the leading term being stored
// first. Each row has one exponent per variable, in the order of variables.
std::vector<std::vector<int32_t>> text_leads(uint64_t result, const std::vector<uint64_t> &variables) {
  std::vector<std::vector<int32_t>> leads;
  uint64_t seq = standalone_words(result)[1];
  auto nv = static_cast<int64_t>(variables.size());
  for (int64_t i = 1; i < standalone_length(seq); i++) {
    uint64_t poly = standalone_words(seq)[i];
    const uint64_t *w = standalone_words(poly);
    std::vector<int32_t> e(static_cast<size_t>(nv), 0);
    if (standalone_kind(poly) == KIND_PACKED) {
      // The exponents share one word, cut into nv + 1 equal fields. With 3 variables each field
      // has 16 bits: variable 0 sits at bit 32, variable 1 at 16 and variable 2 at 0. A single
      // variable has the whole word.
      int width = nv >= 2 && nv <= 63 ? static_cast<int>(64 / (nv + 1)) : 0;
      uint64_t mask = width > 0 ? (1ULL << width) - 1 : 0;
      for (int64_t v = 0; v < nv; v++)
        e[v] = static_cast<int32_t>(nv == 1 ? w[2] : (w[2] >> (width * (nv - 1 - v))) & mask);
    } else if (!standalone_is_int(w[1])) {
      // Here the exponents come as pairs of symbol and exponent, and variables that do not occur
      // keep 0. A leading constant is an immediate integer, skips this branch and gives a row of
      // zeros.
      const uint64_t *f = standalone_words(w[1]);
      for (int64_t j = 1; j + 1 < standalone_length(w[1]); j += 2)
        for (int64_t v = 0; v < nv; v++)
          if (variables[v] == f[j]) e[v] = static_cast<int32_t>(standalone_int_value(f[j + 1]));
    }
    leads.push_back(std::move(e));
  }
  return leads;
}

int64_t text_result_count(uint64_t result) { return standalone_length(standalone_words(result)[1]) - 1; }

std::vector<std::string> text_result_lines(uint64_t result, const std::vector<uint64_t> &variables,
                                           int64_t signed_p) {
  return text_result_lines(result, variables, signed_p, 0, text_result_count(result));
}

std::vector<std::string> text_result_lines(uint64_t result, const std::vector<uint64_t> &variables,
                                           int64_t signed_p, int64_t first, int64_t last) {
  // Coefficients above p/2 are written as their negative residues.
  auto coef = [signed_p](int64_t c) { return signed_p != 0 && c > signed_p / 2 ? c - signed_p : c; };
  uint64_t seq = standalone_words(result)[1];
  int64_t n = text_result_count(result);
  int64_t nv = static_cast<int64_t>(variables.size());
  // The names once, here: the host's name lookup takes a lock.
  std::vector<std::string> names;
  for (uint64_t v : variables) names.push_back(standalone_symbol_name(v));
  auto name_at = [&](uint64_t var) -> const std::string & {
    static const std::string unknown = "?";
    for (size_t v = 0; v < variables.size(); v++)
      if (variables[v] == var) return names[v];
    return unknown;
  };
  // Each polynomial is written into a text of its own, on the workers,
  // through a line that grows as it must and is then copied at its size:
  // the texts of a large basis hold no room to spare.
  std::vector<std::string> texts(static_cast<size_t>(last > first ? last - first : 0));
  size_t room = term_room(names);
  runtime_for(last - first, 16, [&](int64_t b, int64_t e) {
    std::vector<std::pair<std::string, int64_t>> factors;
    std::string line;
    term_text packed;
    for (int64_t i = first + b + 1; i <= first + e; i++) {
      std::string &out = line;
      out.clear();
      uint64_t poly = standalone_words(seq)[i];
      const uint64_t *w = standalone_words(poly);
      int64_t len = standalone_length(poly);
      if (standalone_kind(poly) == KIND_PACKED) {
        int width = nv >= 2 && nv <= 63 ? static_cast<int>(64 / (nv + 1)) : 0;
        uint64_t mask = width > 0 ? (1ULL << width) - 1 : 0;
        packed.start();
        for (int64_t k = 2; k + 1 < len; k += 2) {
          packed.room(room + 2);
          put_term(packed, k == 2, coef(standalone_int_value(w[k + 1])), names, [&](size_t v) {
            return nv == 1 ? static_cast<int64_t>(w[k])
                           : static_cast<int64_t>((w[k] >> (width * (nv - 1 - static_cast<int64_t>(v)))) & mask);
          });
        }
        packed.room(2);
        if (i < n) packed.put(',');
        packed.put('\n');
        texts[static_cast<size_t>(i - 1 - first)].assign(packed.buffer.get(), packed.length());
        continue;
      }
      for (int64_t k = 1; k + 1 < len; k += 2) {
        factors.clear();
        uint64_t term = w[k];
        if (!standalone_is_int(term)) {
          const uint64_t *f = standalone_words(term);
          for (int64_t j = 1; j + 1 < standalone_length(term); j += 2)
            factors.emplace_back(name_at(f[j]), standalone_int_value(f[j + 1]));
        }
        write_term(&out, k == 1, coef(standalone_int_value(w[k + 1])), factors);
      }
      out += i < n ? ",\n" : "\n";
      texts[static_cast<size_t>(i - 1 - first)].assign(line.data(), line.size());
    }
  });
  return texts;
}

std::vector<text_poly> text_result_polys(uint64_t result, const std::vector<uint64_t> &variables) {
  uint64_t seq = standalone_words(result)[1];
  int64_t n = standalone_length(seq) - 1;
  auto nv = static_cast<int64_t>(variables.size());
  std::unordered_map<uint64_t, int64_t> index;  // symbol -> variable
  for (int64_t v = 0; v < nv; v++) index.emplace(variables[static_cast<size_t>(v)], v);
  std::vector<text_poly> polys(static_cast<size_t>(n > 0 ? n : 0));
  runtime_for(n, 16, [&](int64_t b, int64_t e) {
    for (int64_t i = b + 1; i <= e; i++) {
      text_poly &f = polys[static_cast<size_t>(i - 1)];
      uint64_t poly = standalone_words(seq)[i];
      const uint64_t *w = standalone_words(poly);
      int64_t len = standalone_length(poly);
      bool packed = standalone_kind(poly) == KIND_PACKED;
      // Packed terms are (monomial, coefficient) from word 2, the others
      // (factor list or 1, coefficient) from word 1.
      int64_t first = packed ? 2 : 1;
      size_t terms = static_cast<size_t>((len - first) / 2);
      f.exponents.assign(terms * static_cast<size_t>(nv), 0);
      f.coefficients.resize(terms);
      int width = nv >= 2 && nv <= 63 ? static_cast<int>(64 / (nv + 1)) : 0;
      uint64_t mask = width > 0 ? (1ULL << width) - 1 : 0;
      for (size_t t = 0; t < terms; t++) {
        int64_t k = first + 2 * static_cast<int64_t>(t);
        int32_t *x = f.exponents.data() + t * static_cast<size_t>(nv);
        f.coefficients[t] = static_cast<uint32_t>(standalone_int_value(w[k + 1]));
        if (packed) {
          for (int64_t v = 0; v < nv; v++)
            x[v] = static_cast<int32_t>(nv == 1 ? w[k] : (w[k] >> (width * (nv - 1 - v))) & mask);
        } else if (!standalone_is_int(w[k])) {
          const uint64_t *fac = standalone_words(w[k]);
          for (int64_t j = 1; j + 1 < standalone_length(w[k]); j += 2) {
            auto at = index.find(fac[j]);
            if (at != index.end()) x[at->second] = static_cast<int32_t>(standalone_int_value(fac[j + 1]));
          }
        }
      }
    }
  });
  return polys;
}

// The sizes are added up first so that the joined text is allocated once.
std::string text_result(uint64_t result, const std::vector<uint64_t> &variables, int64_t signed_p) {
  std::vector<std::string> texts = text_result_lines(result, variables, signed_p);
  size_t total = 0;
  for (const std::string &t : texts) total += t.size();
  std::string out;
  out.reserve(total);
  for (const std::string &t : texts) out += t;
  return out;
}

// Exponents are stored flat: term t takes the variables.size() entries from t * variables.size()
// on, zeros included, beside one coefficient. In a positive characteristic the residue is carried
// over as an integer.
std::vector<modular_poly> text_rational_polys(const text_system &sys) {
  std::vector<modular_poly> polys;
  for (const auto &poly : sys.polynomials) {
    modular_poly f;
    for (const text_term &t : poly) {
      std::vector<int32_t> e = t.exponents(sys.variables.size());
      f.exponents.insert(f.exponents.end(), e.begin(), e.end());
      f.coefficients.push_back(sys.p == 0 ? t.rational : mpq_class(t.coefficient));
    }
    polys.push_back(std::move(f));
  }
  return polys;
}

// The bits of |z| (0 for zero), without a call.
static size_t number_bits(mpz_srcptr z) {
  size_t limbs = mpz_size(z);
  if (limbs == 0) return 0;
  return limbs * GMP_NUMB_BITS - static_cast<size_t>(__builtin_clzl(mpz_getlimbn(z, static_cast<mp_size_t>(limbs - 1))));
}

// At least the decimal digits of |z|: log10(2) < 1234 / 4096.
static size_t number_digits(mpz_srcptr z) { return (number_bits(z) * 1234 >> 12) + 1; }

// Writes the digits of z (a sign first when negative) at w; returns their end.
static char *write_number(char *w, mpz_srcptr z) {
  if (mpz_size(z) <= 1) {
    if (mpz_sgn(z) < 0) *w++ = '-';
    return std::to_chars(w, w + 20, static_cast<uint64_t>(mpz_getlimbn(z, 0))).ptr;
  }
  mpz_get_str(w, 10, z);
  return w + strlen(w);
}

// Terms [begin, end) of f, as they stand in its text, written in place
// into room made for them first: the digits, a sign, a bar and a star a
// term, and the factors (a name, a caret and at most eleven characters of
// exponent, a star).
static void rational_terms(const modular_poly &f, size_t begin, size_t end, const std::vector<std::string> &variables,
                           std::string *out) {
  size_t nv = variables.size();
  size_t room = 2;
  for (size_t t = begin; t < end; t++) {
    const mpq_class &c = f.coefficients[t];
    room += number_digits(c.get_num_mpz_t()) + number_digits(c.get_den_mpz_t()) + 3;
    for (size_t v = 0; v < nv; v++)
      if (f.exponents[t * nv + v] != 0) room += variables[v].size() + 13;
  }
  size_t start = out->size();
  out->resize(start + room);
  char *w = out->data() + start;
  for (size_t t = begin; t < end; t++) {
    const int32_t *e = f.exponents.data() + t * nv;  // no exponents without variables
    bool factors = std::any_of(e, e + nv, [](int32_t x) { return x != 0; });
    mpz_srcptr num = f.coefficients[t].get_num_mpz_t(), den = f.coefficients[t].get_den_mpz_t();
    bool negative = mpz_sgn(num) < 0;
    if (!negative && t > 0) *w++ = '+';
    if (!factors || mpz_cmpabs_ui(num, 1) != 0 || mpz_cmp_ui(den, 1) != 0) {
      w = write_number(w, num);
      if (mpz_cmp_ui(den, 1) != 0) {
        *w++ = '/';
        w = write_number(w, den);
      }
      if (factors) *w++ = '*';
    } else if (negative) {
      *w++ = '-';
    }
    w = put_factors(w, variables, [e](size_t v) { return static_cast<int64_t>(e[v]); });
  }
  out->resize(static_cast<size_t>(w - out->data()));
}

// The texts of the polynomials one after the other, and with release set
// (basis itself) each polynomial let go of once written.  The polynomials
// go in groups of some megabytes of digits, each cut into pieces of a few
// terms that the workers write side by side, a text a piece: a basis of a
// few polynomials with large numbers is written by all of them too.
static std::vector<std::string> rational_lines(const std::vector<modular_poly> &basis,
                                               const std::vector<std::string> &variables,
                                               std::vector<modular_poly> *release) {
  constexpr size_t group_bits = size_t{1} << 25, piece_terms = 8;
  std::vector<std::string> texts;
  struct piece {
    size_t poly, begin, end;
  };
  std::vector<piece> pieces;
  std::vector<std::string> parts;
  std::vector<size_t> bits(basis.size(), 0);  // of each polynomial's numbers
  runtime_for(static_cast<int64_t>(basis.size()), 16, [&](int64_t b, int64_t e) {
    for (auto k = static_cast<size_t>(b); k < static_cast<size_t>(e); k++)
      for (const mpq_class &c : basis[k].coefficients)
        bits[k] += number_bits(c.get_num_mpz_t()) + number_bits(c.get_den_mpz_t());
  });
  // A text a piece, the list at its size once.
  size_t count = 0;
  for (const modular_poly &f : basis) count += std::max<size_t>(1, (f.terms() + piece_terms - 1) / piece_terms);
  texts.reserve(count);
  for (size_t i = 0; i < basis.size();) {
    size_t j = i, size = 0;
    while (j < basis.size() && (j == i || size < group_bits)) size += bits[j++];
    pieces.clear();
    for (size_t k = i; k < j; k++)
      for (size_t b = 0; b == 0 || b < basis[k].terms(); b += piece_terms)
        pieces.push_back({k, b, std::min(b + piece_terms, basis[k].terms())});
    parts.assign(pieces.size(), std::string());
    runtime_for(static_cast<int64_t>(pieces.size()), 1, [&](int64_t b, int64_t e) {
      for (auto q = static_cast<size_t>(b); q < static_cast<size_t>(e); q++)
        rational_terms(basis[pieces[q].poly], pieces[q].begin, pieces[q].end, variables, &parts[q]);
    });
    // The group's polynomials go on the workers too (millions of numbers).
    if (release != nullptr)
      runtime_for(static_cast<int64_t>(j - i), 16, [&](int64_t b, int64_t e) {
        for (auto k = static_cast<size_t>(b); k < static_cast<size_t>(e); k++) (*release)[i + k] = modular_poly{};
      });
    for (size_t q = 0; q < pieces.size(); q++) {
      size_t k = pieces[q].poly;
      if (q + 1 == pieces.size() || pieces[q + 1].poly != k) parts[q] += k + 1 < basis.size() ? ",\n" : "\n";
      texts.push_back(std::move(parts[q]));
    }
    i = j;
  }
  return texts;
}

std::vector<std::string> text_rational_lines(const std::vector<modular_poly> &basis,
                                             const std::vector<std::string> &variables) {
  return rational_lines(basis, variables, nullptr);
}

std::vector<std::string> text_rational_lines(std::vector<modular_poly> &&basis,
                                             const std::vector<std::string> &variables) {
  std::vector<std::string> texts = rational_lines(basis, variables, &basis);
  basis.clear();
  return texts;
}

std::vector<std::string> text_image_lines(const image &basis, const std::vector<std::string> &variables,
                                          int64_t signed_p) {
  size_t nv = variables.size();
  size_t n = basis.terms.size();
  // The first term of each polynomial, so that the workers start anywhere.
  std::vector<size_t> first(n + 1, 0);
  for (size_t i = 0; i < n; i++) first[i + 1] = first[i] + static_cast<size_t>(basis.terms[i]);
  std::vector<std::string> texts(n);
  size_t room = term_room(variables);
  runtime_for(static_cast<int64_t>(n), 16, [&](int64_t b, int64_t e) {
    term_text out;
    for (auto i = static_cast<size_t>(b); i < static_cast<size_t>(e); i++) {
      out.start();
      for (size_t t = first[i]; t < first[i + 1]; t++) {
        int64_t c = basis.coefficients[t];
        if (signed_p != 0 && c > signed_p / 2) c -= signed_p;
        const int32_t *x = basis.exponents.data() + t * nv;
        out.room(room);
        put_term(out, t == first[i], c, variables, [x](size_t v) { return static_cast<int64_t>(x[v]); });
      }
      out.room(2);
      if (i + 1 < n) out.put(',');
      out.put('\n');
      texts[i].assign(out.buffer.get(), out.length());
    }
  });
  return texts;
}

std::vector<text_poly> text_image_polys(const image &basis, size_t nvars) {
  std::vector<text_poly> polys(basis.terms.size());
  size_t at = 0;
  for (size_t i = 0; i < polys.size(); i++) {
    auto n = static_cast<size_t>(basis.terms[i]);
    polys[i].exponents.assign(basis.exponents.begin() + static_cast<int64_t>(at * nvars),
                              basis.exponents.begin() + static_cast<int64_t>((at + n) * nvars));
    polys[i].coefficients.assign(basis.coefficients.begin() + static_cast<int64_t>(at),
                                 basis.coefficients.begin() + static_cast<int64_t>(at + n));
    at += n;
  }
  return polys;
}

std::string text_rational_result(const std::vector<modular_poly> &basis, const std::vector<std::string> &variables) {
  std::string out;
  for (const std::string &t : text_rational_lines(basis, variables)) out += t;
  return out;
}
