#include "format/archive_format.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace dovavure {

namespace {

constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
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

void encode_header(const archive_header& header, unsigned char* out) {
  store_u32(out + kHeaderCountOffset, header.entry_count);
  store_u32(out + kHeaderFixedOneOffset, header.fixed_one);
  store_u32(out + kHeaderReserved1Offset, header.reserved1);
  store_u32(out + kHeaderReserved2Offset, header.reserved2);
}

archive_header decode_header(const unsigned char* in) {
  archive_header header;
  header.entry_count = load_u32(in + kHeaderCountOffset);
  header.fixed_one = load_u32(in + kHeaderFixedOneOffset);
  header.reserved1 = load_u32(in + kHeaderReserved1Offset);
  header.reserved2 = load_u32(in + kHeaderReserved2Offset);
  return header;
}

entry_fields decode_entry(const unsigned char* in) {
  entry_fields fields;
  fields.hash = load_u32(in + kEntryHashOffset);
  fields.size = static_cast<std::int32_t>(load_u32(in + kEntrySizeOffset));
  fields.offset = static_cast<std::int32_t>(load_u32(in + kEntryOffsetOffset));
  fields.reserved = load_u32(in + kEntryReservedOffset);
  return fields;
}

void encode_entry(const entry_fields& fields, std::string_view name, unsigned char* out) {
  store_u32(out + kEntryHashOffset, fields.hash);
  store_u32(out + kEntrySizeOffset, static_cast<std::uint32_t>(fields.size));
  store_u32(out + kEntryOffsetOffset, static_cast<std::uint32_t>(fields.offset));
  store_u32(out + kEntryReservedOffset, fields.reserved);
  // The name, its terminator and the padding after it: all zero past the name.
  std::memcpy(out + kEntryNameOffset, name.data(), name.size());
  std::memset(out + kEntryNameOffset + name.size(), 0, kEntryNameField - name.size());
}

bool decode_name(const unsigned char* in, std::string_view* name) {
  const unsigned char* field = in + kEntryNameOffset;
  const void* end = std::memchr(field, 0, kEntryNameField);
  if (end == nullptr) return false;
  *name =
      std::string_view(reinterpret_cast<const char*>(field),
                       static_cast<std::size_t>(static_cast<const unsigned char*>(end) - field));
  return true;
}

std::uint32_t name_hash(const char* name) {
  std::uint32_t h = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
    h = (h >> 8) ^ kCrcTable[(h ^ kFold[*p]) & 0xFF];
  }
  return h;
}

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

bool is_name_component(const std::string& name) {
  return name.find(kNameSeparator) == std::string::npos;
}

const char* last_component(const char* name) {
  const char* separator = std::strrchr(name, kNameSeparator);
  return separator != nullptr ? separator + 1 : name;
}

namespace {

// Where a name's bytes reach a terminal that reads them as UTF-8 or as
// ISO 8859, a byte 0x80 to 0x9F that is no part of a UTF-8 character is a C1
// control (0x9B is CSI, as ESC [ is) to a terminal set for 8-bit controls.
// Windows programs print names in the ANSI code page, where those bytes are
// characters (0x9A is a letter, s with a caron, in 1252) and no console
// acts on them.
#ifdef _WIN32
constexpr bool kRawC1IsControl = false;
#else
constexpr bool kRawC1IsControl = true;
#endif

// The length of the well-formed UTF-8 character of two to four bytes that
// starts at `i` (no overlong form, no surrogate, nothing past U+10FFFF), or 0.
std::size_t utf8_length(std::string_view text, std::size_t i) {
  const auto at = [&text](std::size_t k) -> unsigned {
    return k < text.size() ? static_cast<unsigned char>(text[k]) : 0;
  };
  const unsigned lead = at(i);
  std::size_t length = 0;
  // The range of the second byte; the others are 0x80 to 0xBF.
  unsigned low = 0x80;
  unsigned high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned c = at(i + k);
    if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) return 0;
  }
  return length;
}

}  // namespace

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
    if (c < 0x20 || c == 0x7F) {
      escape(c);
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    const std::size_t length = utf8_length(name, i);
    if (length == 2 && c == 0xC2 && static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
      // A C1 control in UTF-8 (U+0080 to U+009F, CSI among them), which a
      // UTF-8 terminal acts on like ESC [.
      escape(c);
      escape(static_cast<unsigned char>(name[i + 1]));
      ++i;
    } else if (length > 0) {
      out.append(name.substr(i, length));
      i += length - 1;
    } else if (kRawC1IsControl && c <= 0x9F) {
      escape(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace dovavure
