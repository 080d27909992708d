#include "karv/karv_console.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include "common/diagnostic.h"
#include "format/archive_checks.h"
#include "format/archive_format.h"
#include "platform/output_tree.h"

namespace karv {

std::string shown(std::string_view name) { return dovavure::printable_name(name); }

bool same_file(dovavure::file_system& fs, const std::string& written, const std::string& other) {
  dovavure::archive_target a;
  dovavure::archive_target b;
  dovavure::system_error error;
  if (!fs.locate_archive(written, &a, &error) || !fs.locate_archive(other, &b, &error)) {
    return false;  // links that lead nowhere: writing there fails anyway
  }
  if (a.exists || b.exists) return a.exists && b.exists && a.info.id == b.info.id;
  return a.has_directory && b.has_directory && a.directory == b.directory && a.name == b.name;
}

std::string archive_label(const std::string& path) { return path == "-" ? "standard input" : path; }

namespace {

// Reads standard input onto the end of `memory` until it holds `total`
// bytes or the input ends. Memory grows with the bytes that arrive, never
// past `total`: a size that a table claims costs nothing until its bytes
// come. False, with `reason`, when the input cannot be read or held.
bool read_input(std::vector<char>* memory, std::size_t total, std::string* reason) {
  std::size_t length = memory->size();
  while (length < total) {
    const std::size_t want = std::min(total - length, kBufferSize);
    try {
      if (length + want > memory->capacity()) {
        memory->reserve(std::min(total, std::max(length + want, 2 * memory->capacity())));
      }
      memory->resize(length + want);
    } catch (const std::bad_alloc&) {
      // A 32-bit process may not find room for the largest archives.
      memory->resize(length);
      *reason = "not enough memory to hold the archive";
      return false;
    }
    const std::size_t got = std::fread(memory->data() + length, 1, want, stdin);
    length += got;
    memory->resize(length);
    if (got < want) break;
  }
  if (std::ferror(stdin)) {
    *reason = std::string("cannot read: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// Opens the archive on standard input, judged as it arrives: the header,
// then the table, then no more than the data that the table lists and one
// byte past it, to tell an archive with bytes after its end. An endless or
// a hostile stream costs no more than its table claims.
bool open_input(core::reader* archive, std::vector<char>* memory, std::vector<std::string>* found) {
  dovavure::set_binary(stdin);
  // Unbuffered, each read takes what is asked and no more: what follows
  // the archive's byte past its end stays in the input.
  std::setvbuf(stdin, nullptr, _IONBF, 0);
  memory->clear();
  std::string reason;
  std::size_t end = 0;  // where the table says the archive ends, once it is read
  bool more = false;    // whether a byte came after it
  bool ok = read_input(memory, dovavure::kHeaderSize, &reason);
  if (ok && memory->size() == dovavure::kHeaderSize) {
    const std::uint32_t count =
        dovavure::decode_header(reinterpret_cast<const unsigned char*>(memory->data())).entry_count;
    // A count above the limit fails on the header alone, as from a file.
    if (count <= dovavure::kMaxEntries) {
      const std::size_t table_end = dovavure::kHeaderSize + dovavure::kEntrySize * count;
      ok = read_input(memory, table_end, &reason);
      if (ok && memory->size() == table_end) {
        end = static_cast<std::size_t>(dovavure::end_of_listed_data(
            reinterpret_cast<const unsigned char*>(memory->data()) + dovavure::kHeaderSize, count));
        ok = read_input(memory, end + 1, &reason);
        more = ok && memory->size() > end;
      }
    }
  }
  if (!ok) {
    found->push_back(reason);
    return false;
  }
  // Judged as a file of the bytes that came, or, when more came than the
  // table lists, of those the table lists: the length past them is unknown.
  const std::size_t length = more ? end : memory->size();
  std::string error;
  if (archive->open_memory(memory->data(), length, &error, found) && !more) return true;
  if (more) {
    archive->close();
    // The length that the reader judged the table by is not the archive's.
    const std::string claim = "the archive is " + std::to_string(length) + " bytes long, but ";
    found->erase(std::remove_if(found->begin(), found->end(),
                                [&claim](const std::string& p) { return p.rfind(claim, 0) == 0; }),
                 found->end());
    found->push_back("the archive goes on past byte " + std::to_string(end) +
                     ", where its table says it ends");
  }
  return false;
}

}  // namespace

bool open_archive(core::reader* archive, const std::string& path, std::vector<char>* memory,
                  std::string* error, std::vector<std::string>* problems) {
  if (path != "-") return archive->open_file(path, error, problems);
  std::vector<std::string> found;
  if (open_input(archive, memory, &found)) return true;
  const std::string label = archive_label(path) + ": ";
  *error = label + found.front();
  if (problems != nullptr) {
    for (const std::string& p : found) problems->push_back(label + p);
  }
  return false;
}

bool open_archive(console& io, core::reader* archive, const std::string& path,
                  std::vector<char>* memory) {
  std::string error;
  if (open_archive(archive, path, memory, &error)) return true;
  io.complain("%s", error.c_str());
  return false;
}

}  // namespace karv
