// Compile-time checks of what must hold on every build alike, the 32-bit
// Windows program included, whose size_t and pointers are 32 bits wide:
// records have their archive size with no padding, and sizes and offsets
// are computed in 64 bits, so that a tree past the 2 GiB limit is reported
// rather than wrapped around. A failed check stops the build.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include "build/archive_output.h"
#include "format/archive_format.h"
#include "format/entry_table.h"
#include "platform/file_system.h"
#include "walk/table_visitor.h"

namespace dovavure {
namespace {

// The full table, and the header, fit a 32-bit size_t and lie well inside
// the archive's limit.
constexpr std::uint64_t kFullTable = kHeaderSize + std::uint64_t{kMaxEntries} * kEntrySize;
static_assert(kFullTable <= std::numeric_limits<std::uint32_t>::max(), "the table fits 32 bits");
static_assert(static_cast<std::int64_t>(kFullTable) < kMaxArchiveSize, "the table fits the limit");
static_assert(kCopyBufferSize <= std::numeric_limits<std::uint32_t>::max(), "a chunk fits 32 bits");

// Sizes of source files and the archive's limit are 64-bit numbers on
// every target: 2 GiB plus one file's size never wraps.
static_assert(std::is_same<decltype(node_info::size), std::int64_t>::value,
              "file sizes are 64-bit everywhere");
static_assert(std::is_same<decltype(file_version::size), std::int64_t>::value,
              "an open file's length is 64-bit everywhere");
static_assert(std::is_same<std::remove_const<decltype(kMaxArchiveSize)>::type, std::int64_t>::value,
              "the limit is compared in 64 bits");
static_assert(kMaxArchiveSize == std::numeric_limits<std::int32_t>::max(),
              "offsets and sizes are signed 32-bit fields");

// File indexes are 64-bit on Windows (nFileIndexHigh:nFileIndexLow), and a
// HANDLE or a descriptor fits in a file_handle.
static_assert(sizeof(node_id::index) == 8 && sizeof(node_id::device) == 8, "64-bit identities");
static_assert(sizeof(file_handle) >= sizeof(void*), "a HANDLE fits a file_handle");

}  // namespace
}  // namespace dovavure
