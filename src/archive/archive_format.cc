/*
 * Byte-level helpers of the archive format: 32-bit little-endian load and store, header encoding,
 * a CRC-32 hash of names, case-insensitive comparison and folding of names, separator checks, and
 * escaping of names for display. The fold table and the CRC table are built at compile time, and
 * name_hash, names_equal_folded and folded_name all fold through the same kFold. So two names that
 * differ only in ASCII capitals hash alike and compare equal.
 */
#include "archive/archive_format.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace dovavure {

namespace {

constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    // Each entry shifts i right eight times and XORs in the polynomial whenever the bit shifted
    // out was set, processing the least significant bit first.
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    table[i] = c;
  }
  return table;
}

// Folding covers the 26 ASCII capitals only, whatever the locale or code page.
constexpr std::array<unsigned char, 256> make_fold_table() {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  }
  return table;
}

constexpr std::array<unsigned char, 256> kFold = make_fold_table();

// The reflected CRC-32 table of polynomial 0xEDB88320.
constexpr std::array<std::uint32_t, 256> kCrcTable = make_crc_table();
static_assert(kCrcTable[0] == 0 && kCrcTable[1] == 0x77073096u && kCrcTable[128] == 0xEDB88320u &&
                  kCrcTable[255] == 0x2D02EF8Du,
              "reflected CRC-32 table of 0xEDB88320");

}  // namespace

// Little-endian: byte 0 is the lowest, so the bytes 78 56 34 12 give 0x12345678.
std::uint32_t load_u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void store_u32(unsigned char* p, std::uint32_t value) {
  p[0] = static_cast<unsigned char>(value);
  p[1] = static_cast<unsigned char>(value >> 8);
  p[2] = static_cast<unsigned char>(value >> 16);
  p[3] = static_cast<unsigned char>(value >> 24);
}

// Writes the four fields at offsets 0, 4, 8 and 12, each little-endian, so `out` must hold 16
// bytes.
void encode_header(const archive_header& header, unsigned char* out) {
  store_u32(out + 0, header.entry_count);
  store_u32(out + 4, header.fixed_one);
  store_u32(out + 8, header.reserved1);
  store_u32(out + 12, header.reserved2);
}

// Each byte is folded before it is mixed, so "A.TXT" and "a.txt" give the same hash. h starts at 0
// and is not inverted at the end, and the loop stops at the NUL.
std::uint32_t name_hash(const char* name) {
  std::uint32_t h = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
    h = (h >> 8) ^ kCrcTable[(h ^ kFold[*p]) & 0xFF];
  }
  return h;
}

// Compares with the same folding as name_hash, so names equal here always hash equal. Bytes at
// 0x80 and above are compared unchanged.
bool names_equal_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (kFold[static_cast<unsigned char>(a[i])] != kFold[static_cast<unsigned char>(b[i])]) {
      return false;
    }
  }
  return true;
}

std::string folded_name(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) c = static_cast<char>(kFold[static_cast<unsigned char>(c)]);
  return folded;
}

// True when the name holds no separator, so it is a single component.
bool is_name_component(const std::string& name) {
  return name.find(kNameSeparator) == std::string::npos;
}

const char* last_component(const char* name) {
  const char* separator = std::strrchr(name, kNameSeparator);
  return separator != nullptr ? separator + 1 : name;
}

// Bytes 0x00 to 0x1F and 0x7F become \xNN in capital hex; ESC (0x1B), for example, becomes "\x1B".
// Any other byte, including other UTF-8 sequences, is copied unchanged.
std::string printable_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  const auto escape = [&out](unsigned char c) {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
    out += escaped;
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    // At the last byte, next is 0, so a trailing 0xC2 is copied unescaped.
    const auto next = i + 1 < name.size() ? static_cast<unsigned char>(name[i + 1]) : 0;
    if (c < 0x20 || c == 0x7F) {
      escape(c);
    } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
      // A C1 control in UTF-8 (U+0080 to U+009F, CSI among them), which a
      // UTF-8 terminal acts on like ESC [.
      escape(c);
      escape(next);
      // Skips the continuation byte, which was escaped together with 0xC2.
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace dovavure
