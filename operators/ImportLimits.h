// Internal: a process-wide cap on the memory budget of every import (maker/ReadBudget.h).
//
// An import of a file of N bytes reads under a budget of min(MReadBudget::LimitFor(N), cap).
// The cap exists for test and fuzz harnesses, which hold a whole process to a memory limit that a
// sound file's own budget may exceed; it is not part of the public API and the shared library
// does not export it. The default, UINT64_MAX, is no cap. A file refused for the cap fails with
// ImportMemoryBudgetExceeded, as one over its own budget does. Thread-safe; an import takes the
// cap once, when it starts reading objects.
#pragma once

#include <cstdint>

namespace KvxInternal {

void SetImportBudgetCap(std::uint64_t bytes);
std::uint64_t ImportBudgetCap();

}  // namespace KvxInternal
