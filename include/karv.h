/* Reading and writing KARV archives from C, and from any language that calls C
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
 * Errors: a function that fails returns NULL, -1 or the value its comment
 * gives, and then karv_last_error() gives one line that says where and
 * why, karv_last_error_code() which kind of failure it was (a
 * karv_error_code), and karv_last_errno() the system's error number when a
 * system call failed. They belong to the calling thread and stay until that
 * thread's next failing call: a call that succeeds leaves them as they were.
 *
 *   karv_reader* archive = karv_open_file(path);
 *   if (archive == NULL && karv_last_error_code() == KARV_ERR_IO &&
 *       karv_last_errno() == ENOENT) ... no such file ...
 *
 * Paths are UTF-8 on every platform.
 *
 * No C++ exception leaves a function of the library: memory that runs out
 * is KARV_ERR_NO_MEMORY.
 *
 * Threads: once open, a reader may be used by several threads at once
 * through every function but karv_close. Distinct readers are independent.
 */
#ifndef KARV_H_
#define KARV_H_

#include <stddef.h>
#include <stdint.h>

#include "karv_version.h"

/* KARV_API marks the library's own functions. On Windows they are imported
 * from karv.dll (dllimport, which calls them through the import table
 * directly), or, with KARV_STATIC defined, linked from the static library
 * libkarv.a: a program that links libkarv.a defines KARV_STATIC before it
 * includes this header (-DKARV_STATIC; the CMake package's karv::reader
 * and `pkg-config --static karv` define it). While karv.dll is built they
 * are exported. Elsewhere they are exported from the shared library, whose
 * other symbols stay inside, and nothing is asked of a program.
 *
 * KARV_CALL is their calling convention, and that of the callbacks the
 * library calls: __cdecl on 32-bit Windows, whatever convention a program
 * makes its default (/Gz, /Gr, /Gv); 64-bit Windows and the other systems
 * have one convention only. */
#if defined(_WIN32) || defined(__CYGWIN__)
#if defined(KARV_STATIC)
#define KARV_API
#elif defined(KARV_BUILDING_LIBRARY)
#define KARV_API __declspec(dllexport)
#else
#define KARV_API __declspec(dllimport)
#endif
#define KARV_CALL __cdecl
#else
#if defined(KARV_BUILDING_LIBRARY) && defined(__GNUC__)
#define KARV_API __attribute__((visibility("default")))
#else
#define KARV_API
#endif
#define KARV_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The version of the library that the program runs with, "MAJOR.MINOR.PATCH";
 * KARV_VERSION (karv_version.h) is that of the headers it was built with. */
KARV_API const char* KARV_CALL karv_version(void);

/* What kind of failure the calling thread's last failing call met. The
 * numbers are fixed: a later version adds codes, never renumbers them. */
enum karv_error_code {
  KARV_OK = 0,            /* no call of this thread has failed */
  KARV_ERR_ARGUMENT = 1,  /* a NULL or invalid argument: a bad index, a buffer too
                             small, a name mounted twice, a directory where a file
                             was asked for */
  KARV_ERR_NOT_FOUND = 2, /* a name that the archive or search path does not hold */
  KARV_ERR_IO = 3,        /* a system call failed: karv_last_errno() tells which way */
  KARV_ERR_FORMAT = 4,    /* not a well-formed archive */
  KARV_ERR_LIMIT = 5,     /* beyond what the format can hold */
  KARV_ERR_CHANGED = 6,   /* a file changed after it was opened or mounted: the archive
                             file under an open reader, or a file of a mounted
                             directory */
  KARV_ERR_NO_MEMORY = 7  /* memory ran out */
};

/* The calling thread's last error, one line; "" when none has happened. */
KARV_API const char* KARV_CALL karv_last_error(void);
/* Its karv_error_code; KARV_OK when none has happened. */
KARV_API int KARV_CALL karv_last_error_code(void);
/* With KARV_ERR_IO, the errno of the system call that failed (on Windows,
 * the system's error mapped to the nearest errno; EIO where the library
 * learned none); 0 otherwise. */
KARV_API int KARV_CALL karv_last_errno(void);
/* Every problem that the calling thread's last failing call found: an
 * archive that fails its checks has one line for each rule an entry
 * breaks. At least one after a failure, the first being karv_last_error();
 * strings valid until the thread's next failing call. NULL past the end. */
KARV_API size_t KARV_CALL karv_last_problem_count(void);
KARV_API const char* KARV_CALL karv_last_problem(size_t index);

/* An open archive. */
typedef struct karv_reader karv_reader;

/* What karv_find returns for a name that the archive does not hold. */
#define KARV_NOT_FOUND ((size_t)-1)

/* Opens and checks the archive at `path` (UTF-8). Its table is read into
 * memory; a file's bytes are read when asked for, so the file stays open
 * until karv_close. NULL on failure. */
KARV_API karv_reader* KARV_CALL karv_open_file(const char* path);

/* Opens and checks an archive of `length` bytes at `data`. The bytes are not
 * copied: they must stay in place, unchanged, until karv_close. NULL on
 * failure. */
KARV_API karv_reader* KARV_CALL karv_open_memory(const void* data, size_t length);

/* Closes the archive and frees the reader; NULL is allowed. */
KARV_API void KARV_CALL karv_close(karv_reader* archive);

/* The number of files in the archive; entries are numbered from 0, in table
 * order. 0, with KARV_ERR_ARGUMENT, for a NULL reader. */
KARV_API size_t KARV_CALL karv_entry_count(const karv_reader* archive);

/* The index of the file named `name` (NUL-terminated), or KARV_NOT_FOUND. A
 * '/' is taken as the archive's separator, the backslash, and the ASCII
 * capitals are folded: "MAPS/Level1.dat" finds maps\level1.dat. A name
 * that the archive does not hold is no failure: the error is left as it
 * was. A NULL reader or name gives KARV_NOT_FOUND with KARV_ERR_ARGUMENT. */
KARV_API size_t KARV_CALL karv_find(const karv_reader* archive, const char* name);

/* The entry's name as stored, NUL-terminated, valid until karv_close; NULL,
 * with KARV_ERR_ARGUMENT, for an index past the end. */
KARV_API const char* KARV_CALL karv_entry_name(const karv_reader* archive, size_t index);

/* The entry's size in bytes, its name's hash, and where its bytes start
 * from the start of the archive; 0, with KARV_ERR_ARGUMENT, for an index
 * past the end (an empty file's size is 0 too: check the index against
 * karv_entry_count when it may be bad). */
KARV_API uint32_t KARV_CALL karv_entry_size(const karv_reader* archive, size_t index);
KARV_API uint32_t KARV_CALL karv_entry_hash(const karv_reader* archive, size_t index);
KARV_API uint32_t KARV_CALL karv_entry_offset(const karv_reader* archive, size_t index);

/* Reads up to `count` bytes of the entry, starting `position` bytes into
 * it, into `buffer`; `*got` (which may be NULL) receives how many: fewer
 * than `count` only at the end of the entry. 0 on success, -1 on failure. */
KARV_API int KARV_CALL karv_read(const karv_reader* archive, size_t index, uint64_t position,
                                 void* buffer, size_t count, size_t* got);

/* Reads the whole entry into `buffer`, which holds `capacity` bytes: at least
 * karv_entry_size(archive, index). 0 on success, -1 on failure (a buffer too
 * small included, with nothing read). */
KARV_API int KARV_CALL karv_read_all(const karv_reader* archive, size_t index, void* buffer,
                                     size_t capacity);

/* For an archive opened with karv_open_memory: `*bytes` and `*size` receive
 * where the entry's bytes lie in it, without a copy. 0 on success; -1 for
 * an archive opened from a file (KARV_ERR_ARGUMENT) or a bad index. */
KARV_API int KARV_CALL karv_view(const karv_reader* archive, size_t index, const void** bytes,
                                 size_t* size);

/* The hash that the archive's table gives `name`: the CRC-32 register
 * (reflected polynomial 0xEDB88320) from 0, not complemented, over the name
 * with the ASCII capitals folded. 0, with KARV_ERR_ARGUMENT, for NULL. */
KARV_API uint32_t KARV_CALL karv_name_hash(const char* name);

/* A search path: archives and directories mounted in an order, one name
 * looked up across all of them; the first mount that holds a name, as a
 * file or a directory, serves it. Names as in karv_find. A directory is
 * mounted as dovavure would archive it, with the same names; a file of it
 * that has changed since the mount fails to open or read.
 *
 *   karv_search_path* assets = karv_search_path_new();
 *   if (karv_mount_file(assets, "base.karv", KARV_MOUNT_LAST) != 0 ||
 *       karv_mount_file(assets, "patch.karv", KARV_MOUNT_FIRST) != 0) ...
 *   karv_file* level = karv_file_open(assets, "maps/level1.dat");
 *   ... karv_file_size(level), karv_file_read(level, 0, buffer, n, &got) ...
 *   karv_file_close(level);
 *   karv_search_path_free(assets);
 *
 * Threads: karv_file_open, karv_list, karv_lookup and the functions on
 * files and listings may run on several threads at once; mounting,
 * unmounting and karv_search_path_free must not run at the same time as any
 * other call on the same search path. */
typedef struct karv_search_path karv_search_path;
typedef struct karv_file karv_file;
typedef struct karv_listing karv_listing;

/* Where a new mount goes: before every other one, or after them all. */
#define KARV_MOUNT_FIRST 0
#define KARV_MOUNT_LAST 1

/* An empty search path; NULL when memory runs out. */
KARV_API karv_search_path* KARV_CALL karv_search_path_new(void);
/* Frees it, with its mounts; files opened from it stay readable until
 * closed. NULL is allowed. */
KARV_API void KARV_CALL karv_search_path_free(karv_search_path* path);

/* Mount the archive at `file` (UTF-8), the archive of `length` bytes at
 * `data` under the name `name` (the bytes must stay in place until it is
 * unmounted and its files closed), or the directory `directory`; `where`
 * is KARV_MOUNT_FIRST or KARV_MOUNT_LAST. A mount's name is its path, or
 * `name`. 0 on success, -1 on failure. */
KARV_API int KARV_CALL karv_mount_file(karv_search_path* path, const char* file, int where);
KARV_API int KARV_CALL karv_mount_memory(karv_search_path* path, const void* data, size_t length,
                                         const char* name, int where);
KARV_API int KARV_CALL karv_mount_directory(karv_search_path* path, const char* directory,
                                            int where);
/* Takes the mount of that name out; 0, or -1 (KARV_ERR_NOT_FOUND) when none
 * has it. */
KARV_API int KARV_CALL karv_unmount(karv_search_path* path, const char* name);

/* The number of mounts, and the name of each, in the order in which names
 * are looked up; NULL, with KARV_ERR_ARGUMENT, past the end. The name is
 * valid until the next mount or unmount on this search path. */
KARV_API size_t KARV_CALL karv_mount_count(const karv_search_path* path);
KARV_API const char* KARV_CALL karv_mount_name(const karv_search_path* path, size_t index);

/* Whether `name` is found: 1 as a file, 2 as a directory (the root, "",
 * always), 0 when no mount holds it (KARV_ERR_NOT_FOUND). `*size` (may be
 * NULL) receives a file's size. */
#define KARV_IS_FILE 1
#define KARV_IS_DIRECTORY 2
KARV_API int KARV_CALL karv_lookup(const karv_search_path* path, const char* name, uint64_t* size);
/* What karv_lookup finds, as a listing of one name: the whole name as the
 * serving mount spells it ("" for the root), whether it is a directory, a
 * file's size and the mount that serves it. NULL, with KARV_ERR_NOT_FOUND,
 * when no mount holds it. Free it with karv_listing_free. */
KARV_API karv_listing* KARV_CALL karv_stat(const karv_search_path* path, const char* name);

/* Opens the file `name` from the mount that serves it; NULL on failure:
 * KARV_ERR_NOT_FOUND when no mount holds it, KARV_ERR_ARGUMENT when it is a
 * directory. */
KARV_API karv_file* KARV_CALL karv_file_open(const karv_search_path* path, const char* name);
KARV_API uint64_t KARV_CALL karv_file_size(const karv_file* file);
/* The file's name as its mount stores it, and the mount's name; valid until
 * karv_file_close. */
KARV_API const char* KARV_CALL karv_file_name(const karv_file* file);
KARV_API const char* KARV_CALL karv_file_mount(const karv_file* file);
/* Reads as karv_read does. 0 on success, -1 on failure: KARV_ERR_CHANGED
 * when a file of a mounted directory has changed since the mount. */
KARV_API int KARV_CALL karv_file_read(const karv_file* file, uint64_t position, void* buffer,
                                      size_t count, size_t* got);
/* NULL is allowed. */
KARV_API void KARV_CALL karv_file_close(karv_file* file);

/* The names directly under `directory` ("" for the root), each once, in
 * byte order; NULL on failure (KARV_ERR_NOT_FOUND when no mount holds it,
 * KARV_ERR_ARGUMENT when it is a file). Strings stay valid until
 * karv_listing_free. The accessors below give NULL or 0, with
 * KARV_ERR_ARGUMENT, for an index past the end. */
KARV_API karv_listing* KARV_CALL karv_list(const karv_search_path* path, const char* directory);
KARV_API size_t KARV_CALL karv_listing_count(const karv_listing* listing);
/* The name's last component, as the serving mount spells it; NULL past the
 * end. */
KARV_API const char* KARV_CALL karv_listing_name(const karv_listing* listing, size_t index);
/* 1 for a directory, 0 for a file. */
KARV_API int KARV_CALL karv_listing_is_directory(const karv_listing* listing, size_t index);
KARV_API uint64_t KARV_CALL karv_listing_size(const karv_listing* listing, size_t index);
/* The name of the mount that serves it. */
KARV_API const char* KARV_CALL karv_listing_mount(const karv_listing* listing, size_t index);
KARV_API void KARV_CALL karv_listing_free(karv_listing* listing);

/* ---- Since 1.2 (version node KARV_1.2) ---- */

/* Mount points. Each mount call above has a twin that places the mount
 * under `mount_point`, a path inside the search path ("dlc", "mods/extra");
 * "" or NULL is the root, where the calls above mount. A name dlc/maps/a.dat
 * is served by a mount at dlc that holds maps/a.dat, by the first-mount-wins
 * rule across every mount whose point leads to it (a root mount holding
 * dlc/maps/a.dat itself competes in order). A mount point is looked up as
 * names are: capitals folded, '/' or '\' between components, separators at
 * either end dropped ("/dlc/" is dlc); one with an empty, "." or ".."
 * component inside is KARV_ERR_ARGUMENT. A mount point and each directory
 * that leads to it are directories of the search path, listed with the
 * name of the first mount that leads to them and spelled as its point
 * spells them, unless an earlier mount holds a file of that name: that file
 * is then what the name looks up to, while the names below it are still
 * served by the mounts under it. A mount keeps its name (its file,
 * directory or given name), which karv_unmount takes. */
KARV_API int KARV_CALL karv_mount_file_at(karv_search_path* path, const char* file,
                                          const char* mount_point, int where);
KARV_API int KARV_CALL karv_mount_memory_at(karv_search_path* path, const void* data, size_t length,
                                            const char* name, const char* mount_point, int where);
KARV_API int KARV_CALL karv_mount_directory_at(karv_search_path* path, const char* directory,
                                               const char* mount_point, int where);

/* An archive read through the program's own I/O: an asset manager, a
 * container inside another file, a stream decrypted on the fly. The struct
 * is copied at the call (the caller may free it) and frozen: a later need
 * gets a new struct and new calls.
 *
 * read_at reads up to `count` bytes at `offset` into `buffer` and sets
 * `*got` to how many it read, fewer only at the end of the archive; it
 * returns 0, or -1 on failure, which makes the call that needed it fail
 * with KARV_ERR_IO (karv_last_errno() EIO) and a message that names the
 * stream and the offset. The library calls read_at from whichever threads
 * read the archive's files, possibly several at once: it must be safe for
 * that, or the program reads from one thread at a time. `close` (may be
 * NULL) is called exactly once, when the library no longer needs the
 * stream: when the reader is closed; for a mount, when the mount is gone
 * and the last file opened from it is closed; and also when the open or
 * the mount fails, whatever the reason. */
typedef struct karv_io {
  void* user;
  int(KARV_CALL* read_at)(void* user, uint64_t offset, void* buffer, size_t count, size_t* got);
  uint64_t size; /* the archive's length in bytes */
  void(KARV_CALL* close)(void* user);
} karv_io;

/* Opens and checks the archive that `io` reads, as karv_open_file checks a
 * file (its table is read at the open, the files' bytes when asked for);
 * NULL on failure. Messages name the stream "stream". */
KARV_API karv_reader* KARV_CALL karv_open_io(const karv_io* io);
/* Mounts the archive that `io` reads, under the mount name `name`. */
KARV_API int KARV_CALL karv_mount_io_at(karv_search_path* path, const karv_io* io, const char* name,
                                        const char* mount_point, int where);

/* Writing an archive: files given one by one, from memory, from a file or
 * from a directory, in any order; the archive holds them as dovavure would
 * archive a directory holding them, byte for byte, whatever the order of
 * the adds.
 *
 *   karv_writer* w = karv_writer_create("assets.karv");
 *   if (w == NULL) ... karv_last_error() ...
 *   if (karv_writer_add(w, "maps/level1.dat", bytes, size) != 0) ... the
 *       writer is still usable: the file was not added ...
 *   karv_writer_add_directory(w, "textures", "build/textures");
 *   if (karv_writer_commit(w) != 0) ... nothing was written; w is freed ...
 *
 * Nothing appears at the archive's path before karv_writer_commit, which
 * puts the whole archive there in one step; karv_writer_discard, a failed
 * commit, or a process that dies leave nothing there but what was there
 * before (where the file system cannot make files without a name, a
 * process killed during the commit may leave its hidden temporary file,
 * .dovavure-PID-N, beside the archive, as dovavure may). The bytes added
 * go to disk as they come, to a file without a name beside the archive (a
 * hidden file, named for the moment it takes to remove its name, where the
 * file system cannot make one): memory holds the table and one buffer
 * whatever their size. The commit copies them into the archive, in the
 * table's order.
 *
 * Names are paths inside the archive, components separated by '/' or '\'
 * and stored with '\'. A name that no archive of a tree holds is refused
 * (KARV_ERR_ARGUMENT): empty, with an empty, "." or ".." component, or with
 * a separator at either end; so is a name that a reader would take for one
 * added before (the same once ASCII capitals are folded and separators made
 * one), which it could never find, and a name that would make one added
 * before both a file and a directory ("x" after "x/y", "DIR/f" after "dir":
 * capitals folded here too). karv_writer_add_directory keeps what its walk
 * finds, as dovavure does: a file "a" beside a directory "A/" of one tree
 * (on a file system that tells them apart) is taken; its names are checked
 * against those of earlier calls alone. A name beginning with '.' (".hidden",
 * "a/.hidden") is taken when given by name: the format holds it and readers
 * find it, though a walk leaves such names out. A name longer than 255 bytes
 * once stored is beyond the format (KARV_ERR_LIMIT), through every call;
 * and an archive holds at most 50,000 files and fewer than 2 GiB: the add
 * that would pass either fails with KARV_ERR_LIMIT.
 *
 * Every call returns 0 on success and -1 on failure, with the error set as
 * for the reader; an add that fails adds nothing, and the writer goes on.
 * Paths are UTF-8. A writer is used by one thread at a time; distinct
 * writers are independent. */
typedef struct karv_writer karv_writer;

/* Readies an archive to be written at `path`. NULL on failure: an empty
 * path (KARV_ERR_ARGUMENT), the directory that would hold it cannot take a
 * file (KARV_ERR_IO), or a directory or other non-regular file is there
 * (KARV_ERR_ARGUMENT). */
KARV_API karv_writer* KARV_CALL karv_writer_create(const char* path);
/* Adds the file `name` holding the `size` bytes at `data` (NULL when 0). */
KARV_API int KARV_CALL karv_writer_add(karv_writer* w, const char* name, const void* data,
                                       size_t size);
/* Adds the file `name` with the bytes of the regular file at `path`, copied
 * as dovavure copies a file: one that changes while it is read fails
 * (KARV_ERR_CHANGED). A directory at `path` is KARV_ERR_ARGUMENT. */
KARV_API int KARV_CALL karv_writer_add_file(karv_writer* w, const char* name, const char* path);
/* Adds every file below the directory at `path` exactly as dovavure would
 * archive it (names beginning with '.' left out, links followed, names that
 * differ only in case all kept), each name behind `prefix` and a separator
 * (NULL or "": none). All of them or none: every problem that dovavure
 * would report is one of karv_last_problem, and one name that a reader
 * would take for one added before refuses the call. On Linux the call
 * opens and reads the next files on a second thread of its own while it
 * writes the ones before; the thread ends before the call returns. */
KARV_API int KARV_CALL karv_writer_add_directory(karv_writer* w, const char* prefix,
                                                 const char* path);
/* Writes the archive and puts it at the path in one step; 0 when it is in
 * place. Frees `w` either way. */
KARV_API int KARV_CALL karv_writer_commit(karv_writer* w);
/* Frees `w`, leaving nothing behind; NULL is allowed. */
KARV_API void KARV_CALL karv_writer_discard(karv_writer* w);

/* ---- Since 1.3 (version node KARV_1.3) ---- */

/* One read of karv_read_many: up to `count` bytes of entry `index`, from
 * `position` bytes into it, into `buffer`. The call sets `got` and `error`. */
typedef struct karv_request {
  size_t index;
  uint64_t position;
  void* buffer;
  size_t count;
  size_t got; /* out: how many bytes were read, as karv_read's `*got` */
  int error;  /* out: KARV_OK, or the karv_error_code of this request's failure */
} karv_request;

/* Reads every one of the `count` requests, each as karv_read would: `got`
 * is less than `count` only at the end of the entry (0 from a position at
 * or past it); a bad index, or a NULL buffer with a count, fails that
 * request with KARV_ERR_ARGUMENT, and an archive file that has become
 * shorter since it was opened fails the requests it no longer holds with
 * KARV_ERR_CHANGED. Every request is attempted, whatever the others give.
 * The reads are made in the order of their bytes in the archive, and from a
 * file in batches where the system has them (io_uring on Linux), so that a
 * load of many files reads the archive front to back with few system calls.
 * Returns 0 when every request succeeded; -1 when any failed, the last
 * error then being that of the first failed request (in the array's order),
 * or KARV_ERR_ARGUMENT for a NULL reader, a NULL `requests` with a `count`,
 * or a `count` that no array in memory can hold (and then no request is
 * touched). 0 requests: 0.
 *
 * Threads: as karv_read. An archive opened from a file keeps, from its
 * first karv_read_many until karv_close, one io_uring instance (a
 * descriptor) on Linux, and on Windows a second handle to the archive for
 * overlapped reads with 64 events; a thread that calls it while another
 * does makes its own for the call. A child process made by fork after a
 * batched read never enters its parent's instance: it makes its own at its
 * first call. */
KARV_API int KARV_CALL karv_read_many(const karv_reader* archive, karv_request* requests,
                                      size_t count);

#ifdef __cplusplus
}
#endif

#endif /* KARV_H_ */
