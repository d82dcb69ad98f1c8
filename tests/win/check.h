#pragma once
// The checks of the Windows test programs: each failing case prints a FAIL line, and
// the program prints its PASS line only when none failed.
#include <cstdio>
#include <string>

namespace talvoro::win_check {

inline int failures = 0;

inline void check(bool ok, const std::string& what) {
  if (!ok) {
    ++failures;
    std::printf("FAIL %s\n", what.c_str());
  }
}

// The program's exit code; prints "PASS <name>" when every check held.
inline int finish(const char* name) {
  if (failures) return 1;
  std::printf("PASS %s\n", name);
  return 0;
}

}  // namespace talvoro::win_check
