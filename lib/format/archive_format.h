// The KARV archive layout: a 16-byte header, a table of 272-byte entries
// sorted by name hash, then the bytes of every file, back to back.
//
// Every integer in the file is 32 bits wide, least-significant byte first.
// Records are kept in memory as the exact bytes they have in the file, so the
// table can be written as it stands; the accessors below encode and decode
// the fields with shifts, which makes the layout independent of the host.
#ifndef DOVAVURE_LIB_FORMAT_ARCHIVE_FORMAT_H_
#define DOVAVURE_LIB_FORMAT_ARCHIVE_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dovavure {

// Header: entry_count, fixed_one, reserved1, reserved2.
constexpr std::size_t kHeaderCountOffset = 0;
constexpr std::size_t kHeaderFixedOneOffset = 4;
constexpr std::size_t kHeaderReserved1Offset = 8;
constexpr std::size_t kHeaderReserved2Offset = 12;
constexpr std::size_t kHeaderSize = 4 + 4 + 4 + 4;
constexpr std::uint32_t kHeaderFixedOne = 1;

// Entry: hash, size, offset, reserved, then the NUL-terminated name.
constexpr std::size_t kEntryHashOffset = 0;
constexpr std::size_t kEntrySizeOffset = 4;
constexpr std::size_t kEntryOffsetOffset = 8;
constexpr std::size_t kEntryReservedOffset = 12;
constexpr std::size_t kEntryNameOffset = 16;
constexpr std::size_t kEntryNameField = 256;
constexpr std::size_t kEntrySize = 4 + 4 + 4 + 4 + kEntryNameField;
// The name field keeps one byte for the terminator.
constexpr std::size_t kMaxNameLength = kEntryNameField - 1;

// `size` and `offset` are signed 32-bit fields, so no byte of the archive may
// lie at or beyond this position.
constexpr std::int64_t kMaxArchiveSize = INT32_MAX;

// The most entries an archive holds: a writer's table is reserved at this
// size once, and a reader refuses a count above it.
constexpr std::size_t kMaxEntries = 50000;

// Whether an archive whose first `used` bytes are taken can hold `more`
// bytes after them: the one statement of the size limit, whether the sizes
// come from a listing, from an open file or from an archive's own length.
constexpr bool archive_can_hold(std::int64_t used, std::int64_t more) {
  return more <= kMaxArchiveSize - used;
}

// The separator between the components of a name stored in an archive.
constexpr char kNameSeparator = '\\';

struct archive_header {
  std::uint32_t entry_count = 0;
  std::uint32_t fixed_one = kHeaderFixedOne;
  std::uint32_t reserved1 = 0;
  std::uint32_t reserved2 = 0;
};

// Writes `header` as its kHeaderSize bytes into `out`.
void encode_header(const archive_header& header, unsigned char* out);
// The header whose kHeaderSize bytes are at `in`, as they stand.
archive_header decode_header(const unsigned char* in);

// The words of an entry before its name, as they stand: a reader checks
// them (see archive_checks.h) before it trusts them.
struct entry_fields {
  std::uint32_t hash = 0;
  std::int32_t size = 0;
  std::int32_t offset = 0;
  std::uint32_t reserved = 0;
};

// The words of the kEntrySize-byte entry at `in`.
entry_fields decode_entry(const unsigned char* in);
// Writes `fields` and `name` (at most kMaxNameLength bytes, no NUL) as the
// kEntrySize bytes of an entry into `out`: every byte after the name is 0.
void encode_entry(const entry_fields& fields, std::string_view name, unsigned char* out);
// The stored name of the entry at `in`, up to its terminator, or false when
// the name field holds none.
bool decode_name(const unsigned char* in, std::string_view* name);

static_assert(kEntrySize == 272, "entries are 272 bytes");
static_assert(kEntryNameOffset + kEntryNameField == kEntrySize, "the name ends the entry");
static_assert(kHeaderReserved2Offset + 4 == kHeaderSize, "four words make the header");
static_assert(kEntryReservedOffset + 4 == kEntryNameOffset, "four words precede the name");

// Little-endian 32-bit words.
std::uint32_t load_u32(const unsigned char* p);
void store_u32(unsigned char* p, std::uint32_t value);

// The hash of a NUL-terminated name: the CRC-32 register, preset to 0 and not
// complemented at the end, run over the name with ASCII capitals folded to
// small letters. Other bytes, 0x80 to 0xFF among them, are hashed unchanged.
std::uint32_t name_hash(const char* name);

// Whether two names are one to a reader of the archive: equal once ASCII
// capitals are folded to small letters, the only folding that the hash does.
bool names_equal_folded(std::string_view a, std::string_view b);

// `name` with its ASCII capitals folded to small letters.
std::string folded_name(std::string_view name);

// Whether a file's or a directory's own name can be a component of a stored
// name: it must not hold the separator, or the stored name could not be
// taken apart again.
bool is_name_component(const std::string& name);

// The last component of a stored name: the file's own name.
const char* last_component(const char* name);

// `name` for the console, a message or a listing: control characters (0x00
// to 0x1F and 0x7F, the C1 controls as UTF-8 encodes them, C2 80 to C2 9F,
// and, but on Windows, a byte 0x80 to 0x9F that is no part of a well-formed
// UTF-8 character) written as \xNN, so that a crafted name can neither
// drive a terminal nor forge a line; every other byte as it is (C5 9B, a
// letter, stays). Both programs print every name through it; archives keep
// the bytes themselves.
std::string printable_name(std::string_view name);

}  // namespace dovavure

#endif  // DOVAVURE_LIB_FORMAT_ARCHIVE_FORMAT_H_
