#pragma once
// Memory a job may use, checked before the job starts: a job that cannot
// fit is refused with its size named, instead of failing in an allocation
// halfway through its outputs.

#include <cstdint>
#include <optional>
#include <string>

namespace fallowmere {

struct GridSpec;

// Bytes the process can still take: FALLOWMERE_MEMORY_LIMIT (a number of
// bytes, optionally with a K, M or G suffix) when set, else the smaller of
// the system's available memory and what the process's control group still
// allows. Empty when neither can be read.
std::optional<std::uint64_t> availableMemory();

// a * b, or the largest value when the product does not fit: a job's size
// computed from cell counts must never wrap to a small number that passes
// the check.
std::uint64_t saturatingProduct(std::uint64_t a, std::uint64_t b);
std::uint64_t saturatingSum(std::uint64_t a, std::uint64_t b);

// "1.4 GB", "310 MB", "12 KB": a size as the messages give it.
std::string formatBytes(std::uint64_t bytes);

// Throws ResourceError when the job's estimated need exceeds the available
// memory: "The <job> needs about <size> of memory, but only <size> are
// available." with advice. Nothing happens when the available memory is unknown.
void requireMemory(std::uint64_t bytes, const std::string& job);

// The bytes a job may plan for: availableMemory(), or no limit when that is
// unknown (as requireMemory then refuses nothing).
std::uint64_t memoryBudget();

// The widest column strip of the grid that fits the budget: a multiple of
// kGridTileSize columns, or the whole width, each cell of a strip taking
// bytesPerCell and the job fixedBytes besides. ResourceError naming the sizes
// when not even one tile column fits. (Defined with the grid blocks.)
long stripColumnsFor(const GridSpec& grid, std::uint64_t bytesPerCell, std::uint64_t fixedBytes, std::uint64_t budget);

}  // namespace fallowmere
