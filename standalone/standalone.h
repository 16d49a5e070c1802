// The standalone host: a small object heap in the library's host encoding
// and a kernel table, so that the library runs without a computer-algebra
// system.  The command-line tool, the tests and the benchmarks use it.
//
// Objects live until standalone_release(); the result of a call stays valid
// until then.  Objects may be made and calls run from several threads at
// once (release only when none runs).  Variables are symbol objects (kind STANDALONE_KIND_SYMBOL)
// that carry their name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/gbasis.h"

constexpr int STANDALONE_KIND_SYMBOL = 20;

// Object words.
inline uint64_t standalone_int(int64_t v) { return (static_cast<uint64_t>(v) << 1) | 1; }
inline bool standalone_is_int(uint64_t w) { return (w & 1) != 0; }
inline int64_t standalone_int_value(uint64_t w) { return static_cast<int64_t>(w) >> 1; }
inline uint64_t *standalone_words(uint64_t obj) { return reinterpret_cast<uint64_t *>(obj); }
inline int64_t standalone_length(uint64_t obj) { return static_cast<int64_t>(standalone_words(obj)[0] & 0x7fffffff); }
inline int standalone_kind(uint64_t obj) { return static_cast<int>((standalone_words(obj)[0] >> 32) & 0x3f); }

// A new object of length words (header included); words 1.. are zero.
uint64_t standalone_new(int64_t length, int32_t kind);
// A new symbol (a variable) with the given name.
uint64_t standalone_symbol(const std::string &name);
std::string standalone_symbol_name(uint64_t symbol);
// Builders: a KIND_SEQ of n elements and a KIND_LIST around it.
uint64_t standalone_seq(const uint64_t *elements, int64_t n);
uint64_t standalone_list(uint64_t seq);
// The argument object of gbasis_test.
uint64_t standalone_args(int64_t p, uint64_t vars_seq, uint64_t polys_seq);
// Frees every object made since the last release.
void standalone_release();
size_t standalone_objects();  // objects alive

// The kernel table: new_object, raise_error, query_option and interrupted at
// their slots; every other slot stops the process with a message naming it.
void **standalone_kernel();
// "numcpus" answered by query_option; default: the hardware threads.
void standalone_set_numcpus(int64_t n);
// "maxmemory" answered by query_option, in bytes; 0 (the default): none.
void standalone_set_maxmemory(int64_t bytes);
// interrupted() answers nonzero from its k-th call on (k >= 1), or never
// when k is 0; and always once standalone_interrupt() has been called.
void standalone_interrupt_after(int64_t k);
// Async-signal-safe: asks the running computation to stop.
void standalone_interrupt();
void standalone_clear_interrupt();

// Runs gbasis_test.  Returns 0 and the result word (0 after an interrupt),
// or -1 when the library raised an error, with its message in *error.
int standalone_run(uint64_t args, uint64_t *result, std::string *error);
