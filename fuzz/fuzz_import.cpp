// libFuzzer target: the entry point on argument objects of any shape.  The
// bytes are a recipe: each object is a kind, a length and its words, which
// are immediates (of any value) or earlier objects, so that kinds, lengths,
// nesting and immediates all vary while every object is what its header
// says.  A wrong shape must be refused with "invalid arguments" (or give a
// basis, when it is a valid system), never crash or read outside an object.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "standalone/standalone.h"
#include "stats/stats.h"

namespace {

struct recipe {
  const uint8_t *data;
  size_t size;
  size_t pos = 0;
  uint8_t byte() { return pos < size ? data[pos++] : 0; }
  uint64_t word() {
    uint64_t w = 0;
    for (int k = 0; k < 8; k++) w = w << 8 | byte();
    return w;
  }
};

const int KINDS[] = {KIND_PRODUCT, KIND_SUM, KIND_PACKED, KIND_SEQ, KIND_LIST, STANDALONE_KIND_SYMBOL, 0, 63};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static FILE *quiet = fopen("/dev/null", "w");
  stats_out = quiet;
  standalone_set_numcpus(1);
  if (size > 2048) return 0;
  recipe r{data, size};
  std::vector<uint64_t> objects;
  // A few variables, so that products and packed polynomials can name them.
  for (int v = 0; v < 3; v++) objects.push_back(standalone_symbol("x" + std::to_string(v)));
  while (r.pos < r.size && objects.size() < 64) {
    uint8_t op = r.byte();
    int kind = KINDS[op & 7];
    int64_t length = 1 + (op >> 3) % 9;
    uint64_t obj = standalone_new(length, kind);
    for (int64_t k = 1; k < length; k++) {
      uint8_t how = r.byte();
      uint64_t w;
      if (how < 96) {
        w = objects[how % objects.size()];  // an earlier object
      } else if (how < 160) {
        w = standalone_int(static_cast<int64_t>(how % 16) - 4);  // a small immediate
      } else if (how < 200) {
        // A large immediate of either sign: as a coefficient it is reduced,
        // as an exponent or a prime it is refused.  (Exponents of moderate
        // size are valid and can make computations of any length.)
        auto v = static_cast<int64_t>((r.word() >> 3) | (uint64_t{1} << 40));
        w = standalone_int((how & 1) != 0 ? -v : v);
      } else if (how < 230) {
        w = standalone_int(static_cast<int64_t>(r.word() % 3));  // exponents, small coefficients
      } else {
        // Small primes, which also serve as exponents: valid systems of high
        // degree are left out, since they are merely long to compute.
        static const int64_t SMALL[] = {2, 3, 5, 7, 11, 13, 32003 % 14};
        w = standalone_int(SMALL[how % 7]);
      }
      standalone_words(obj)[k] = w;
    }
    objects.push_back(obj);
  }
  uint64_t result = 0;
  std::string error;
  // The last object is the argument, whatever it is; the shape of a system
  // is also tried with the last objects in its places.
  standalone_run(objects.back(), &result, &error);
  if (objects.size() >= 6) {
    uint64_t args = standalone_args(static_cast<int64_t>(objects.size() % 2 == 0 ? 7 : 32003),
                                    objects[objects.size() - 2], objects[objects.size() - 1]);
    standalone_run(args, &result, &error);
    uint64_t vars = standalone_seq(objects.data(), 3);
    uint64_t polys = standalone_seq(objects.data() + objects.size() - 3, 3);
    standalone_run(standalone_args(7, vars, polys), &result, &error);
  }
  standalone_release();
  return 0;
}
