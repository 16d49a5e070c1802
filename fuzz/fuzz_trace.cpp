// libFuzzer target: the trace file reader on any bytes.  It must accept or
// refuse, never crash; a trace it accepts must replay without reading
// outside what it holds.  Bytes that do not start like a trace file are
// taken as a body and given a valid header, so that the checks of the body
// are reached and not only the checksum's.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/memory.h"
#include "learn/learn_file.h"
#include "modular/replay.h"
#include "standalone/standalone.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 20) return 0;
  std::string bytes(reinterpret_cast<const char *>(data), size);
  if (size < 8 || memcmp(data, "GBTRACE\n", 8) != 0) bytes = learn_frame(bytes);
  learn_trace t;
  std::string why;
  if (!learn_read(bytes, &t, &why)) return 0;
  // A system of the trace's shape, coefficients 1, 2, 3, ...
  mem_vector<mem_vector<uint32_t>> coefs;
  for (const std::vector<int32_t> &f : t.shape) {
    coefs.emplace_back();
    for (size_t k = 0; k < f.size() / static_cast<size_t>(t.run.nvars); k++)
      coefs.back().push_back(static_cast<uint32_t>((k + 1) % t.p));
  }
  // The replay runs on the calling thread: the kernel for its polls and
  // the memory accounting are all it needs.
  host_kernel = standalone_kernel();
  run_begin();
  mem_begin_run(0);
  std::atomic<bool> stop{false};
  mem_vector<uint32_t> residues;
  replay_run(t.run, coefs, t.p, stop, &residues, 1);
  return 0;
}
