#pragma once
// The fuzz targets' own oracle: a broken property aborts like a sanitizer
// finding, so libFuzzer keeps the input and the replay test fails on it.

#include <cstdio>
#include <cstdlib>

#define KALDO_FUZZ_CHECK(condition)                                                             \
  do {                                                                                          \
    if (!(condition)) {                                                                         \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                             \
    }                                                                                           \
  } while (false)
