// Per-worker lists of 32-bit items that the workers of a parallel loop add
// to without sharing a line, gathered into one array afterwards.
#pragma once

#include <algorithm>
#include <cstdint>

#include "host/memory.h"
#include "linalg/runtime.h"

struct staging {
  // One worker's list, padded to a cache line's size so that two workers'
  // counts do not share a line.
  struct list {
    int32_t *items;
    int64_t n;
    int64_t capacity;
    char pad[64 - sizeof(int32_t *) - 2 * sizeof(int64_t)];
  };
  list *lists = nullptr;
  int workers = 0;

  staging() = default;
  // Makes the lists, one per worker of the coming sections.
  void open() {
    int n = runtime_workers();
    lists = static_cast<list *>(mem_calloc(static_cast<size_t>(n), sizeof(list)));
    workers = n;
  }
  ~staging() {
    for (int w = 0; w < workers; w++) mem_free(lists[w].items);
    mem_free(lists);
  }
  staging(const staging &) = delete;
  staging &operator=(const staging &) = delete;

  // Adds m to the calling worker's list.
  void push(int32_t m) {
    list &l = lists[runtime_worker()];
    if (l.n == l.capacity) {
      int64_t c = l.capacity > 0 ? 2 * l.capacity : 256;
      l.items = static_cast<int32_t *>(mem_realloc(l.items, sizeof(int32_t) * static_cast<size_t>(c)));
      l.capacity = c;
    }
    l.items[l.n++] = m;
  }
  int64_t size() const {
    int64_t n = 0;
    for (int w = 0; w < workers; w++) n += lists[w].n;
    return n;
  }
  // Moves every item to out (room for size() items), emptying the lists.
  void gather(int32_t *out) {
    for (int w = 0; w < workers; w++) {
      out = std::copy(lists[w].items, lists[w].items + lists[w].n, out);
      lists[w].n = 0;
    }
  }
};
