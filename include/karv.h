/* Reading KARV archives from C, and from any language that calls C
 * functions (Python's ctypes, C#'s P/Invoke, Rust's FFI...). C99; every
 * name begins with karv_. The library behind it is libkarv.so (Linux) or
 * karv.dll (Windows), or the static libkarv.a.
 *
 *   karv_reader* archive = karv_open_file("assets.karv");
 *   if (archive == NULL) { fprintf(stderr, "%s\n", karv_last_error()); ... }
 *   size_t i = karv_find(archive, "maps/level1.dat");
 *   if (i != KARV_NOT_FOUND) {
 *     char* bytes = malloc(karv_entry_size(archive, i));
 *     if (bytes && karv_read_all(archive, i, bytes, karv_entry_size(archive, i)) == 0) ...
 *   }
 *   karv_close(archive);
 *
 * An archive is checked whole when it is opened: a reader that opened holds
 * a well-formed table whose files all lie inside the archive.
 *
 * Errors: a function that fails returns NULL or -1, and karv_last_error()
 * then gives one line that says where and why. The text belongs to the
 * calling thread and stays until that thread's next failing call.
 *
 * Paths are UTF-8 on every platform.
 *
 * Threads: once open, a reader may be used by several threads at once
 * through every function but karv_close. Distinct readers are independent.
 */
#ifndef KARV_H_
#define KARV_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An open archive. */
typedef struct karv_reader karv_reader;

/* What karv_find returns for a name that the archive does not hold. */
#define KARV_NOT_FOUND ((size_t)-1)

/* Opens and checks the archive at `path` (UTF-8). Its table is read into
 * memory; a file's bytes are read when asked for, so the file stays open
 * until karv_close. NULL on failure. */
karv_reader* karv_open_file(const char* path);

/* Opens and checks an archive of `length` bytes at `data`. The bytes are not
 * copied: they must stay in place, unchanged, until karv_close. NULL on
 * failure. */
karv_reader* karv_open_memory(const void* data, size_t length);

/* Closes the archive and frees the reader; NULL is allowed. */
void karv_close(karv_reader* archive);

/* The number of files in the archive; entries are numbered from 0, in table
 * order. */
size_t karv_entry_count(const karv_reader* archive);

/* The index of the file named `name` (NUL-terminated), or KARV_NOT_FOUND. A
 * '/' is taken as the archive's separator, the backslash, and the ASCII
 * capitals are folded: "MAPS/Level1.dat" finds maps\level1.dat. */
size_t karv_find(const karv_reader* archive, const char* name);

/* The entry's name as stored, NUL-terminated, valid until karv_close; NULL
 * for an index past the end. */
const char* karv_entry_name(const karv_reader* archive, size_t index);

/* The entry's size in bytes, its name's hash, and where its bytes start
 * from the start of the archive; 0 for an index past the end. */
uint32_t karv_entry_size(const karv_reader* archive, size_t index);
uint32_t karv_entry_hash(const karv_reader* archive, size_t index);
uint32_t karv_entry_offset(const karv_reader* archive, size_t index);

/* Reads up to `count` bytes of the entry, starting `position` bytes into
 * it, into `buffer`; `*got` (which may be NULL) receives how many: fewer
 * than `count` only at the end of the entry. 0 on success, -1 on failure. */
int karv_read(const karv_reader* archive, size_t index, uint64_t position, void* buffer,
              size_t count, size_t* got);

/* Reads the whole entry into `buffer`, which holds `capacity` bytes: at least
 * karv_entry_size(archive, index). 0 on success, -1 on failure (a buffer too
 * small included, with nothing read). */
int karv_read_all(const karv_reader* archive, size_t index, void* buffer, size_t capacity);

/* The hash that the archive's table gives `name`: the CRC-32 register
 * (reflected polynomial 0xEDB88320) from 0, not complemented, over the name
 * with the ASCII capitals folded. */
uint32_t karv_name_hash(const char* name);

/* The calling thread's last error, one line; "" when none has happened. */
const char* karv_last_error(void);

#ifdef __cplusplus
}
#endif

#endif /* KARV_H_ */
