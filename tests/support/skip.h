#pragma once
// A case the platform cannot show is skipped, and the reason is printed.
#include <cstdio>
#include <gtest/gtest.h>

#define KALDO_SKIP_BECAUSE(reason)                                   \
  do {                                                               \
    std::printf("[  SKIP    ] %s\n", std::string(reason).c_str());   \
    GTEST_SKIP() << (reason);                                        \
  } while (0)
