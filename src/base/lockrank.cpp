/*
 * Keeps the ranks each thread holds, in the order taken, and aborts the process on a wrong order.
 */
#include "base/lockrank.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace nolt::base {
namespace {
thread_local std::vector<int> held;
}

void noteLocked(int r) {
  // Ranks on the stack only rise, so the last one is the highest.
  if (!held.empty() && held.back() >= r) {
    std::fprintf(stderr, "lock order violated: taking rank %d while holding rank %d\n", r, held.back());
    std::abort();
  }
  held.push_back(r);
}

void noteUnlocked(int r) {
  auto it = std::find(held.rbegin(), held.rend(), r);
  if (it != held.rend()) held.erase(std::next(it).base());
}

}  // namespace nolt::base
