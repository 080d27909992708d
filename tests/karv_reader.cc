/*
 * Parses a KARV archive held in memory and checks every layout rule, returning the first fault as
 * text or "" when all hold. read_karv reads the 16-byte header, then the table of 272-byte entries
 * in order. For each entry it checks the name, reserved word, hash, hash order and offset, and
 * adds the entry's size to the offset where the next file must start. karv_hash and printable
 * serve those checks and messages, and unpack turns the result into a name-to-bytes map or fails
 * the current test.
 */
#include "karv_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <utility>

namespace dovavure_test {

namespace {

constexpr std::int64_t kHeaderBytes = 16;
constexpr std::int64_t kEntryBytes = 272;  // 4 words + 256 bytes of name
constexpr std::int64_t kNameBytes = 256;

// Reads a little-endian 32-bit word: bytes 01 00 00 00 give 1. The caller must first make sure
// bytes at through at+3 exist.
std::uint32_t word_at(const std::string& bytes, std::int64_t at) {
  const auto byte = [&](std::int64_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[static_cast<size_t>(i)]));
  };
  return byte(at) | byte(at + 1) << 8 | byte(at + 2) << 16 | byte(at + 3) << 24;
}

std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
  return text;
}

// A relative name: non-empty components joined by one backslash each.
bool well_formed_name(const std::string& name) {
  // Rejects an empty name, a leading or trailing backslash, and an empty component ("a\\\\b").
  // Components such as ".." pass this check.
  if (name.empty() || name.front() == '\\' || name.back() == '\\') return false;
  return name.find("\\\\") == std::string::npos;
}

}  // namespace

std::uint32_t karv_hash(const std::string& name) {
  std::uint32_t h = 0;
  for (const char ch : name) {
    unsigned c = static_cast<unsigned char>(ch);
    // Folds only the ASCII capitals 0x41..0x5A, so bytes above 0x7F are hashed as they are.
    if (c >= 0x41 && c <= 0x5A) c += 0x20;
    h ^= c;
    // One register step per bit: shift right, and XOR the polynomial in when the bit shifted out
    // was 1.
    for (int bit = 0; bit < 8; ++bit) h = (h >> 1) ^ ((h & 1) != 0 ? 0xEDB88320u : 0u);
  }
  return h;
}

std::string read_karv(const std::string& archive, std::vector<karv_entry>* entries) {
  entries->clear();
  const auto length = static_cast<std::int64_t>(archive.size());
  if (length < kHeaderBytes) {
    return "archive is " + std::to_string(length) + " bytes, shorter than its header";
  }
  const std::uint32_t count = word_at(archive, 0);
  const std::uint32_t header_words[3] = {word_at(archive, 4), word_at(archive, 8),
                                         word_at(archive, 12)};
  const std::uint32_t expected_words[3] = {1, 0, 0};
  for (int i = 0; i < 3; ++i) {
    if (header_words[i] != expected_words[i]) {
      return "header word " + std::to_string(i + 1) + " is " + hex(header_words[i]) +
             ", expected " + std::to_string(expected_words[i]);
    }
  }
  // The product is computed in 64 bits, so even a count of 0xFFFFFFFF cannot overflow; a count of
  // 1 gives 16 + 272 = 288.
  const std::int64_t data_start = kHeaderBytes + kEntryBytes * count;
  if (data_start > length) {
    return "entry count " + std::to_string(count) + " needs a table ending at " +
           std::to_string(data_start) + ", past the archive's end " + std::to_string(length);
  }

  std::int64_t expected_offset = data_start;
  // Every entry read here lies inside the table, which the check above placed within the archive.
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::int64_t at = kHeaderBytes + kEntryBytes * i;
    const std::string where = "entry " + std::to_string(i) + ": ";
    karv_entry entry;
    entry.hash = word_at(archive, at);
    entry.size = static_cast<std::int32_t>(word_at(archive, at + 4));
    entry.offset = static_cast<std::int32_t>(word_at(archive, at + 8));
    const std::uint32_t reserved = word_at(archive, at + 12);
    const std::string name_field = archive.substr(static_cast<size_t>(at + 16), kNameBytes);
    const std::size_t terminator = name_field.find('\0');
    if (terminator == std::string::npos) return where + "name has no terminator";
    entry.name = name_field.substr(0, terminator);
    const std::string name = where + "\"" + printable(entry.name) + "\": ";
    // Reports the first non-zero byte after the terminator, counted from the start of the 256-byte
    // name field.
    if (name_field.find_first_not_of('\0', terminator) != std::string::npos) {
      return name + "non-zero byte after the name's terminator at " +
             std::to_string(name_field.find_first_not_of('\0', terminator));
    }
    if (!well_formed_name(entry.name)) return name + "not a well-formed relative name";
    if (reserved != 0) return name + "reserved word is " + hex(reserved);
    if (entry.hash != karv_hash(entry.name)) {
      return name + "hash " + hex(entry.hash) + " is not the name's hash " +
             hex(karv_hash(entry.name));
    }
    // Hashes are compared unsigned, and equal hashes pass, so case twins may sit side by side.
    if (!entries->empty() && entry.hash < entries->back().hash) {
      return name + "hash " + hex(entry.hash) + " is smaller than the previous entry's " +
             hex(entries->back().hash);
    }
    // The first file must start at data_start, and each later one exactly where the previous one
    // ended.
    if (entry.offset != expected_offset) {
      return name + "offset " + std::to_string(entry.offset) + ", expected " +
             std::to_string(expected_offset);
    }
    // A size word of 0x80000000 or more becomes negative after the cast and is refused; the end is
    // summed in 64 bits.
    if (entry.size < 0 || entry.offset + static_cast<std::int64_t>(entry.size) > length) {
      return name + "size " + std::to_string(entry.size) + " at offset " +
             std::to_string(entry.offset) + " runs past the archive's end " +
             std::to_string(length);
    }
    entry.data = archive.substr(static_cast<size_t>(entry.offset), static_cast<size_t>(entry.size));
    expected_offset += entry.size;
    entries->push_back(std::move(entry));
  }
  // After the last file no byte may follow, and an archive with no entries must be exactly 16
  // bytes.
  if (length != expected_offset) {
    return "archive is " + std::to_string(length) + " bytes, expected " +
           std::to_string(expected_offset) + " (16 + 272 * " + std::to_string(count) +
           " + the sizes)";
  }
  return "";
}

std::string printable(const std::string& name) {
  std::string out;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    // Keeps 0x20..0x7E and writes every other byte as \xNN, so ESC (0x1B) becomes "\x1B".
    if (c >= 0x20 && c < 0x7F) {
      out += ch;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    }
  }
  return out;
}

std::map<std::string, std::string> unpack(const std::string& archive) {
  std::vector<karv_entry> entries;
  const std::string problem = read_karv(archive, &entries);
  std::map<std::string, std::string> files;
  if (!problem.empty()) {
    ADD_FAILURE() << "malformed archive: " << problem;
    return files;
  }
  // If a name appears twice in the table, the map keeps the data of its later entry.
  for (const karv_entry& entry : entries) files[entry.name] = entry.data;
  return files;
}

}  // namespace dovavure_test
