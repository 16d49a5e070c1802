/*
 * gbasis: reduced Groebner bases over Z/pZ in graded reverse lexicographic
 * order, computed with an F4 method whose matrix reduction runs in parallel.
 *
 * The library is driven by one call, gbasis_test(), made by a host system on
 * its own thread.  The host passes a table of its operations (the kernel) and
 * an argument object in its own object encoding:
 *
 * Object words (64 bits, unsigned)
 *   low bit 1: an immediate integer; its value is the word shifted right by
 *              one bit with the sign kept (-2^62 .. 2^62-1).
 *   low bit 0: the address of a host object, an array of 64-bit words whose
 *              first word is the header: bits 0-30 the length in words
 *              (header included), bits 32-37 the kind.
 *
 * Kinds read and built by the library
 *   1, 2          numeric objects that are not immediate (never accepted)
 *   KIND_PRODUCT  base, exponent, base, exponent, ...   (a monomial)
 *   KIND_SUM      term, coefficient, term, coefficient, ...
 *   KIND_PACKED   a variables sequence, then packed monomial, coefficient, ...
 *                 A packed monomial is a raw word of k+1 fields of
 *                 floor(64/(k+1)) bits for k variables: the last variable in
 *                 the lowest field, the total degree in field k.
 *   KIND_SEQ      elements
 *   KIND_LIST     one sequence
 *   Variables are arbitrary object words compared by identity.
 *
 * The kernel is an array of function pointers; the library uses four slots:
 *   slot 1   uint64_t new_object(int64_t length, int32_t kind)
 *            a writable object whose header holds length and kind
 *   slot 5   void raise_error(const char *message)
 *            must not return; may leave by longjmp: the library holds no
 *            resource when it calls it
 *   slot 130 uint64_t query_option(const char *name, int64_t zero)
 *            an immediate integer; the library asks for "numcpus"
 *   slot 203 int interrupted(void)
 *            nonzero once the user has asked the computation to stop
 *
 * The argument object has length 4: the prime p (an immediate integer,
 * 2 <= p <= 2^31-1), a KIND_LIST of the variables sequence (greatest
 * variable first) and a KIND_LIST of the polynomials sequence.  The result is
 * a KIND_LIST holding a KIND_SEQ of the reduced basis, or 0 when the host
 * interrupted the computation.  A bad argument object is answered with
 * raise_error("invalid arguments").  One computation runs at a time.
 *
 * Progress lines and a summary are printed on standard output.
 */
#ifndef GBASIS_H
#define GBASIS_H

#include <stdint.h>

#if defined(__GNUC__)
#define GBASIS_API __attribute__((visibility("default")))
#else
#define GBASIS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum gbasis_kind {
  KIND_PRODUCT = 14,
  KIND_SUM = 16,
  KIND_PACKED = 17,
  KIND_SEQ = 31,
  KIND_LIST = 32
};

enum gbasis_slot {
  GBASIS_SLOT_NEW_OBJECT = 1,
  GBASIS_SLOT_RAISE_ERROR = 5,
  GBASIS_SLOT_QUERY_OPTION = 130,
  GBASIS_SLOT_INTERRUPTED = 203,
  GBASIS_KERNEL_SLOTS = 204 /* a kernel has at least this many slots */
};

typedef uint64_t (*gbasis_new_object_fn)(int64_t length, int32_t kind);
typedef void (*gbasis_raise_error_fn)(const char *message);
typedef uint64_t (*gbasis_query_option_fn)(const char *name, int64_t zero);
typedef int (*gbasis_interrupted_fn)(void);

/* The entry point: computes the reduced Groebner basis described by args. */
GBASIS_API uint64_t gbasis_test(void **kernel, uint64_t args);

/* Sets the worker count of the matrix reduction from the host's "numcpus"
 * (capped at 64) and prints it.  gbasis_test calls it on every run. */
GBASIS_API void velt_init(void **kernel);

/*
 * Lower-level operations on the run state of a computation in progress.
 * A row is an array of 32-bit words [len, m1, c1, ..., mn, cn], len = 2n+1,
 * in strictly decreasing monomial order; a row list is an array of 64-bit
 * words [n+1, row1, ..., rown] that owns its rows.
 */
GBASIS_API uint64_t *gbasis_export(void);
GBASIS_API uint64_t *gbasis_reduce(uint64_t *rows, int32_t p);
GBASIS_API int32_t *polmat_matrix(uint64_t *rows);
GBASIS_API uint64_t *polmat_poly(int32_t *map, uint64_t *rows);
GBASIS_API int polmat_cmp(const void *a, const void *b);

/* State of the hash-weight generator, carried from one run to the next. */
GBASIS_API extern uint64_t rseed;
/* The largest immediate integer, 2^62 - 1. */
GBASIS_API extern const uint64_t MAX_IMMEDIATE;

#ifdef __cplusplus
}
#endif

#endif
