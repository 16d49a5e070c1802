// The standalone host.  raise_error leaves the library by longjmp back to
// standalone_run, which the library allows: it holds nothing when it calls it.
#include "standalone/standalone.h"

#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

static std::mutex standalone_lock;                    // the heap and names, for hosts of several threads
static std::vector<uint64_t *> standalone_heap;      // every live object
static std::vector<std::string> standalone_names;     // symbol names by id
static int64_t standalone_numcpus;                    // 0: hardware threads
static int64_t standalone_maxmemory;                  // 0: no ceiling
static int64_t standalone_stop_after;                 // 0: never
static int64_t standalone_polls;
// A volatile sig_atomic_t is the type a signal handler may write, which lets standalone_interrupt
// be called from one.
static volatile sig_atomic_t standalone_stop_flag;
// Points into the stack frame of the running standalone_run and is null outside it, so it has to
// be cleared before that frame ends.
static thread_local jmp_buf *standalone_jump;        // each calling thread's way back
// Holds the text across the longjmp. Messages longer than 255 characters are cut by snprintf.
static thread_local char standalone_message[256];

// Allocates with calloc, so that the words after the header start at zero, and records the object
// for standalone_release. A length below 1 is raised to 1 because the header itself takes a word.
uint64_t standalone_new(int64_t length, int32_t kind) {
  if (length < 1) length = 1;
  auto *w = static_cast<uint64_t *>(calloc(static_cast<size_t>(length), sizeof(uint64_t)));
  if (w == nullptr) {
    fprintf(stderr, "standalone host: out of memory for an object of %lld words\n", static_cast<long long>(length));
    abort();
  }
  // The length fills the low 31 bits and the kind the six bits from bit 32 up: length 4 with kind
  // 20 gives 0x1400000004.
  w[0] = (static_cast<uint64_t>(length) & 0x7fffffff) | (static_cast<uint64_t>(kind & 0x3f) << 32);
  std::lock_guard<std::mutex> hold(standalone_lock);
  standalone_heap.push_back(w);
  // calloc's alignment leaves the low bit of the address clear, and that bit is what tells an
  // object from an integer made by standalone_int.
  return reinterpret_cast<uint64_t>(w);
}

uint64_t standalone_symbol(const std::string &name) {
  // Made before the lock is taken: standalone_new locks the same mutex, which is not recursive, so
  // the reverse order would deadlock.
  uint64_t s = standalone_new(2, STANDALONE_KIND_SYMBOL);
  std::lock_guard<std::mutex> hold(standalone_lock);
  // The id is the index the name is about to get. Reading the size and appending under one lock
  // keeps two threads from drawing the same id.
  standalone_words(s)[1] = standalone_int(static_cast<int64_t>(standalone_names.size()));
  standalone_names.push_back(name);
  return s;
}

// An id outside the table yields "?" instead of an out-of-range access.
std::string standalone_symbol_name(uint64_t symbol) {
  int64_t id = standalone_int_value(standalone_words(symbol)[1]);
  std::lock_guard<std::mutex> hold(standalone_lock);
  return id >= 0 && id < static_cast<int64_t>(standalone_names.size()) ? standalone_names[id] : "?";
}

// The elements start at word 1, behind the header: two elements make an object of three words, and
// n = 0 leaves the header alone.
uint64_t standalone_seq(const uint64_t *elements, int64_t n) {
  uint64_t seq = standalone_new(n + 1, KIND_SEQ);
  for (int64_t i = 0; i < n; i++) standalone_words(seq)[i + 1] = elements[i];
  return seq;
}

uint64_t standalone_list(uint64_t seq) {
  uint64_t list = standalone_new(2, KIND_LIST);
  standalone_words(list)[1] = seq;
  return list;
}

// Word 1 carries p as a tagged integer, so 7 is stored as 15; words 2 and 3 carry the two
// sequences, each wrapped in its own list object.
uint64_t standalone_args(int64_t p, uint64_t vars_seq, uint64_t polys_seq) {
  uint64_t args = standalone_new(4, KIND_SEQ);
  uint64_t *w = standalone_words(args);
  w[1] = standalone_int(p);
  w[2] = standalone_list(vars_seq);
  w[3] = standalone_list(polys_seq);
  return args;
}

// Every object word handed out before this call dangles afterwards. The names go with the symbols,
// so ids start again at 0.
void standalone_release() {
  std::lock_guard<std::mutex> hold(standalone_lock);
  for (uint64_t *w : standalone_heap) free(w);
  standalone_heap.clear();
  standalone_names.clear();
}

size_t standalone_objects() {
  std::lock_guard<std::mutex> hold(standalone_lock);
  return standalone_heap.size();
}

static uint64_t standalone_new_object(int64_t length, int32_t kind) { return standalone_new(length, kind); }

static void standalone_raise_error(const char *message) {
  // The text is copied before the jump, since longjmp abandons the frames between here and
  // standalone_run, and message may point into one of them.
  snprintf(standalone_message, sizeof standalone_message, "%s", message);
  if (standalone_jump != nullptr) longjmp(*standalone_jump, 1);
  fprintf(stderr, "standalone host: error outside a call: %s\n", message);
  abort();
}

static uint64_t standalone_query_option(const char *name, int64_t) {
  std::string option(name);
  if (option == "numcpus") {
    int64_t n = standalone_numcpus;
    // hardware_concurrency may return 0 when the count is unknown; the next line turns that into
    // one worker.
    if (n == 0) n = static_cast<int64_t>(std::thread::hardware_concurrency());
    return standalone_int(n > 0 ? n : 1);
  }
  if (option == "maxmemory") return standalone_int(standalone_maxmemory);
  return standalone_int(0);
}

// Counts the poll first, whatever the answer. After standalone_interrupt_after(3) the first two
// polls answer 0 and the third and later ones 1, while the stop flag answers 1 at once.
static int standalone_interrupted() {
  standalone_polls++;
  if (standalone_stop_flag != 0) return 1;
  return standalone_stop_after > 0 && standalone_polls >= standalone_stop_after ? 1 : 0;
}

// A plain function pointer carries no data, so each slot gets its own instance with the slot
// number compiled in; that is how the message can name the slot.
template <int SLOT>
static void standalone_missing() {
  fprintf(stderr, "standalone host: kernel slot %d is not provided\n", SLOT);
  abort();
}

template <int... SLOTS>
static void standalone_fill(void **table, std::integer_sequence<int, SLOTS...>) {
  ((table[SLOTS] = reinterpret_cast<void *>(&standalone_missing<SLOTS>)), ...);
}

void **standalone_kernel() {
  // Filled once, by whichever thread comes first (a static's initializer).
  static void **const kernel = [] {
    static void *table[GBASIS_KERNEL_SLOTS];
    // The whole table is filled with the stopping functions first, and the real entries then
    // overwrite their slots. The other order would wipe them out.
    standalone_fill(table, std::make_integer_sequence<int, GBASIS_KERNEL_SLOTS>());
    table[GBASIS_SLOT_NEW_OBJECT] = reinterpret_cast<void *>(&standalone_new_object);
    table[GBASIS_SLOT_RAISE_ERROR] = reinterpret_cast<void *>(&standalone_raise_error);
    table[GBASIS_SLOT_QUERY_OPTION] = reinterpret_cast<void *>(&standalone_query_option);
    table[GBASIS_SLOT_INTERRUPTED] = reinterpret_cast<void *>(&standalone_interrupted);
    return table;
  }();
  return kernel;
}

void standalone_set_numcpus(int64_t n) { standalone_numcpus = n; }
void standalone_set_maxmemory(int64_t bytes) { standalone_maxmemory = bytes > 0 ? bytes : 0; }
// Restarting the count makes k relative to this call and not to polls of earlier runs.
void standalone_interrupt_after(int64_t k) {
  standalone_stop_after = k;
  standalone_polls = 0;
}
void standalone_interrupt() { standalone_stop_flag = 1; }
// The stop flag stays up across runs until it is cleared here, so a later computation would
// otherwise stop at its first poll.
void standalone_clear_interrupt() {
  standalone_stop_flag = 0;
  standalone_stop_after = 0;
  standalone_polls = 0;
}

int standalone_run(uint64_t args, uint64_t *result, std::string *error) {
  jmp_buf here;
  *result = 0;
  // setjmp returns 0 when called directly and 1 when standalone_raise_error jumps back. *result
  // was zeroed before it, so the error path leaves 0 there.
  if (setjmp(here) != 0) {
    standalone_jump = nullptr;
    if (error != nullptr) *error = standalone_message;
    return -1;
  }
  // Set only after setjmp has filled the buffer, and reset on both ways out, so an error raised
  // outside a call aborts with a message and does not jump into a dead frame.
  standalone_jump = &here;
  uint64_t r = gbasis_test(standalone_kernel(), args);
  standalone_jump = nullptr;
  *result = r;
  return 0;
}
