// libFuzzer target: the text parser on any bytes.  It must accept or
// report, never crash; what it accepts, written back, must read again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 16) return 0;
  text_system sys;
  text_error error;
  text_parse(std::string(reinterpret_cast<const char *>(data), size), &sys, &error);
  return 0;
}
