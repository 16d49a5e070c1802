// The standalone host: its object encoding and kernel table.
#include <gtest/gtest.h>

#include "standalone/standalone.h"

namespace {

// Checks the host that the other tests rely on: its encoding of integers and objects, its kernel
// table and its scripted interrupts. An immediate v is stored as 2v + 1, which leaves 63 signed
// bits, from -2^62 to 2^62 - 1.
TEST(Standalone, ImmediatesCoverTheWholeRange) {
  const int64_t values[] = {0, 1, -1, (1LL << 62) - 1, -(1LL << 62)};
  for (int64_t v : values) {
    uint64_t w = standalone_int(v);
    EXPECT_TRUE(standalone_is_int(w));
    EXPECT_EQ(standalone_int_value(w), v);
  }
  EXPECT_EQ(standalone_int(1), 3u);
}

TEST(Standalone, ObjectsCarryLengthAndKindInTheHeader) {
  uint64_t o = standalone_new(7, KIND_PACKED);
  EXPECT_FALSE(standalone_is_int(o));
  EXPECT_EQ(standalone_length(o), 7);
  EXPECT_EQ(standalone_kind(o), KIND_PACKED);
  // The length counts the header, so index 6 is the last word. It starts out as zero.
  EXPECT_EQ(standalone_words(o)[6], 0u);
  uint64_t s = standalone_symbol("alpha");
  EXPECT_EQ(standalone_symbol_name(s), "alpha");
  EXPECT_GE(standalone_objects(), 2u);
  standalone_release();
  EXPECT_EQ(standalone_objects(), 0u);
}

TEST(Standalone, KernelAnswersNumcpusAndScriptedInterrupts) {
  void **k = standalone_kernel();
  auto query = reinterpret_cast<gbasis_query_option_fn>(k[GBASIS_SLOT_QUERY_OPTION]);
  auto interrupted = reinterpret_cast<gbasis_interrupted_fn>(k[GBASIS_SLOT_INTERRUPTED]);
  standalone_set_numcpus(5);
  EXPECT_EQ(query("numcpus", 0), standalone_int(5));
  // The third poll is the first to report an interrupt.
  standalone_interrupt_after(3);
  EXPECT_EQ(interrupted(), 0);
  EXPECT_EQ(interrupted(), 0);
  EXPECT_NE(interrupted(), 0);
  standalone_clear_interrupt();
  EXPECT_EQ(interrupted(), 0);
  standalone_interrupt();
  EXPECT_NE(interrupted(), 0);
  standalone_clear_interrupt();
  // Slots without a function hold a stub instead of null, so calling one stops with its number.
  for (int slot = 0; slot < GBASIS_KERNEL_SLOTS; slot++) EXPECT_NE(k[slot], nullptr) << slot;
}

TEST(StandaloneDeathTest, UnusedSlotStopsWithItsNumber) {
  auto slot = reinterpret_cast<void (*)()>(standalone_kernel()[42]);
  EXPECT_DEATH(slot(), "kernel slot 42 is not provided");
}

}  // namespace
