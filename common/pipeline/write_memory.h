#pragma once

// The write memory limit of a process: what the file road's writer may
// hold in blocks between its readers and its file (its ordered stage's
// budget), and what the callers that hash blocks of their own get a
// quarter of (marked_budget.h).

#include <cstdint>

namespace Common {

// The least and the most memory limit, and the share of physical memory.
// The most is what the writer's output may hold while it waits for the stream before
// (a long file still being compressed) and the readers fill the streams
// after it: at 50 MiB the readers of a full backup of /usr/share and
// /usr/lib (6.1 GB) waited for it in a third of the run, and 100 MiB took
// 5-6% less time for about 70 MB more peak memory (150 MiB no less);
// a backup of a million small files holds far less, and kept its peak.
// 64 MiB keeps the whole backup within 256 MiB where long files of data
// that does not compress fill both sides at once: a tree of 560 MB with
// two 600 MiB files of random bytes peaked at 219-225 MiB against
// 244-277 MiB at 100 MiB.
constexpr std::uint32_t kMaxMemoryLimit = 67108864;
constexpr std::uint32_t kMinMemoryLimit = 8404992;

// The write memory limit on a machine with `totalPhysical` bytes of
// memory: a twentieth of it, within the least and the most limit.
std::uint32_t CalculateMaxMemory(unsigned long long totalPhysical);
// The same for this machine, asked anew at each call.
std::uint32_t CalculateMaxMemory();

}  // namespace Common
