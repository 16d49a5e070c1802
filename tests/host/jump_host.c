/* A host written in C whose raise_error leaves the library by longjmp, as a
 * host system may do.  The objects are static arrays in the host encoding. */
#include <setjmp.h>
#include <stdlib.h>
#include <string.h>

#include "host/gbasis.h"

static jmp_buf jump_back;
static char jump_message[64];

static uint64_t jump_new_object(int64_t length, int32_t kind) {
  uint64_t *w = calloc((size_t)length, sizeof(uint64_t));
  w[0] = (uint64_t)length | ((uint64_t)kind << 32);
  return (uint64_t)(uintptr_t)w;
}

static void jump_raise_error(const char *message) {
  strncpy(jump_message, message, sizeof jump_message - 1);
  longjmp(jump_back, 1);
}

static uint64_t jump_query_option(const char *name, int64_t zero) {
  /* "numcpus" is 2; any other option is unset: the immediate of zero. */
  return strcmp(name, "numcpus") == 0 ? 2 * 2 + 1 : (uint64_t)zero * 2 + 1;
}

static int jump_interrupted(void) { return 0; }

#define HEADER(length, kind) ((uint64_t)(length) | ((uint64_t)(kind) << 32))
#define WORD(object) ((uint64_t)(uintptr_t)(object))
#define IMMEDIATE(v) (((uint64_t)(v) << 1) | 1)

/* Runs gbasis_test on one of two argument objects: 0 has length 3, 1 is
 * well formed but its second polynomial holds a non-immediate numeric term,
 * so the import fails after the first polynomial has been imported.
 * Returns 1 and the message when the library raised an error. */
int jump_host_run(int which, char *message, size_t size) {
  static uint64_t x[2] = {HEADER(2, 20), IMMEDIATE(0)};
  static uint64_t vars[2];
  static uint64_t vars_list[2];
  static uint64_t number[2] = {HEADER(2, 1), 0};
  static uint64_t product[3];
  static uint64_t good[3];
  static uint64_t bad[3];
  static uint64_t polys[3];
  static uint64_t polys_list[2];
  static uint64_t args[4];
  static uint64_t short_args[3];
  void *kernel[GBASIS_KERNEL_SLOTS] = {0};

  vars[0] = HEADER(2, KIND_SEQ);
  vars[1] = WORD(x);
  vars_list[0] = HEADER(2, KIND_LIST);
  vars_list[1] = WORD(vars);
  product[0] = HEADER(3, KIND_PRODUCT);
  product[1] = WORD(x);
  product[2] = IMMEDIATE(2);
  good[0] = HEADER(3, KIND_SUM);
  good[1] = WORD(product);
  good[2] = IMMEDIATE(1);
  bad[0] = HEADER(3, KIND_SUM);
  bad[1] = WORD(number);
  bad[2] = IMMEDIATE(1);
  polys[0] = HEADER(3, KIND_SEQ);
  polys[1] = WORD(good);
  polys[2] = WORD(bad);
  polys_list[0] = HEADER(2, KIND_LIST);
  polys_list[1] = WORD(polys);
  args[0] = HEADER(4, KIND_SEQ);
  args[1] = IMMEDIATE(65521);
  args[2] = WORD(vars_list);
  args[3] = WORD(polys_list);
  short_args[0] = HEADER(3, KIND_SEQ);
  short_args[1] = IMMEDIATE(65521);
  short_args[2] = WORD(vars_list);

  kernel[GBASIS_SLOT_NEW_OBJECT] = (void *)jump_new_object;
  kernel[GBASIS_SLOT_RAISE_ERROR] = (void *)jump_raise_error;
  kernel[GBASIS_SLOT_QUERY_OPTION] = (void *)jump_query_option;
  kernel[GBASIS_SLOT_INTERRUPTED] = (void *)jump_interrupted;

  jump_message[0] = '\0';
  if (setjmp(jump_back) != 0) {
    strncpy(message, jump_message, size - 1);
    message[size - 1] = '\0';
    return 1;
  }
  gbasis_test(kernel, which == 0 ? WORD(short_args) : WORD(args));
  return 0;
}
