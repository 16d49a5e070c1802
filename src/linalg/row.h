// Rows and row lists.
//
// A row is one heap block of signed 32-bit words [len, m1, c1, ..., mn, cn]
// with len = 2n + 1, terms in strictly decreasing monomial (or column) order.
// A row list is an array of 64-bit words [n + 1, row1, ..., rown]; it owns
// its rows.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "host/memory.h"

constexpr int ROW_LEN = 0;    // word 0: the length word, 2n + 1
constexpr int ROW_LEAD = 1;   // word 1: the leading monomial (or column)
constexpr int ROW_LCOEF = 2;  // word 2: the leading coefficient

inline int32_t row_terms(const int32_t *row) { return (row[ROW_LEN] - 1) / 2; }
inline int32_t *row_new(int32_t terms) {
  auto *row = static_cast<int32_t *>(mem_alloc(sizeof(int32_t) * (2 * static_cast<size_t>(terms) + 1)));
  row[ROW_LEN] = 2 * terms + 1;
  return row;
}
inline int32_t *row_copy(const int32_t *row) {
  size_t bytes = sizeof(int32_t) * static_cast<size_t>(row[ROW_LEN]);
  auto *copy = static_cast<int32_t *>(mem_alloc(bytes));
  memcpy(copy, row, bytes);
  return copy;
}

inline int64_t list_count(const uint64_t *list) { return static_cast<int64_t>(list[0]) - 1; }
inline int32_t *list_row(const uint64_t *list, int64_t i) { return reinterpret_cast<int32_t *>(list[i]); }
inline void list_set(uint64_t *list, int64_t i, const int32_t *row) { list[i] = reinterpret_cast<uint64_t>(row); }
inline uint64_t *list_new(int64_t capacity_rows) {
  auto *list = static_cast<uint64_t *>(mem_alloc(sizeof(uint64_t) * static_cast<size_t>(capacity_rows + 1)));
  list[0] = 1;
  return list;
}
// Frees every row of the list and the list itself.
inline void list_free(uint64_t *list) {
  if (list == nullptr) return;
  for (int64_t i = 1; i <= list_count(list); i++) mem_free(list_row(list, i));
  mem_free(list);
}
