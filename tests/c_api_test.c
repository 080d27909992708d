/* The C interface as a C99 program uses it, on an archive that dovavure
 * wrote of DIRECTORY: every file read back whole and in small pieces and
 * compared byte for byte with the file on disk, the table's fields, lookups,
 * the same archive opened from memory, and the failures a caller meets.
 *
 * Usage: c_api_test ARCHIVE DIRECTORY   (exit status 0 when every check holds)
 */
#include <karv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Counts failed checks. main's exit status is 0 only when it stays 0. */
static int failures = 0;

/* A failed check prints the file, the line, the condition's text and a printf-style message,
   counts itself and goes on. The do-while(0) makes the macro a single statement. */
#define CHECK(condition, ...)                                                 \
  do {                                                                        \
    if (!(condition)) {                                                       \
      fprintf(stderr, "%s:%d: failed: %s: ", __FILE__, __LINE__, #condition); \
      fprintf(stderr, __VA_ARGS__);                                           \
      fputc('\n', stderr);                                                    \
      ++failures;                                                             \
    }                                                                         \
  } while (0)

/* The whole of the file at `path`, in a block of its size (plus one), or
 * NULL. */
static unsigned char* read_file(const char* path, size_t* size) {
  FILE* file = fopen(path, "rb");
  unsigned char* bytes = NULL;
  long length;
  if (file == NULL) return NULL;
  if (fseek(file, 0, SEEK_END) == 0 && (length = ftell(file)) >= 0 &&
      fseek(file, 0, SEEK_SET) == 0) {
    /* One byte more, so a 0-byte file still asks malloc for a block and a NULL result means
       failure. */
    bytes = malloc((size_t)length + 1);
    if (bytes != NULL && fread(bytes, 1, (size_t)length, file) != (size_t)length) {
      free(bytes);
      bytes = NULL;
    }
    *size = (size_t)length;
  }
  fclose(file);
  return bytes;
}

/* Checks every entry of `archive` against the files below `directory`, and
 * the table's order and layout. */
static void check_entries(const karv_reader* archive, const char* directory, const char* how) {
  /* The layout checked is a 16-byte header, then 272 bytes per entry, then the data in table
     order. For 2 entries the first data starts at 16 + 544 = 560, and each next offset adds the
     previous entry's size. */
  const size_t count = karv_entry_count(archive);
  uint32_t previous_hash = 0;
  uint32_t next_offset = 16 + 272 * (uint32_t)count;
  size_t i;
  CHECK(count > 0, "%s: no entries", how);
  for (i = 0; i < count; ++i) {
    const char* name = karv_entry_name(archive, i);
    const uint32_t size = karv_entry_size(archive, i);
    char path[4096];
    char* p;
    size_t disk_size = 0;
    unsigned char* disk;
    unsigned char* whole;
    unsigned char* pieces;
    size_t done = 0;
    if (name == NULL) {
      CHECK(name != NULL, "%s: entry %zu has no name", how, i);
      continue;
    }
    /* Every stored name must hash as karv_name_hash hashes it, in non-decreasing order, and
       karv_find must give back this same index. */
    CHECK(karv_entry_hash(archive, i) == karv_name_hash(name), "%s: %s", how, name);
    CHECK(karv_entry_hash(archive, i) >= previous_hash, "%s: %s out of order", how, name);
    CHECK(karv_entry_offset(archive, i) == next_offset, "%s: %s at %u, expected %u", how, name,
          (unsigned)karv_entry_offset(archive, i), (unsigned)next_offset);
    CHECK(karv_find(archive, name) == i, "%s: find(%s) gives %zu", how, name,
          karv_find(archive, name));
    previous_hash = karv_entry_hash(archive, i);
    next_offset += size;

    /* Stored names separate with '\\'. Turning them into '/' gives the path of the file on disk. */
    snprintf(path, sizeof path, "%s/%s", directory, name);
    for (p = path; *p != '\0'; ++p) {
      if (*p == '\\') *p = '/';
    }
    disk = read_file(path, &disk_size);
    CHECK(disk != NULL, "%s: cannot read %s", how, path);
    if (disk == NULL) continue;
    CHECK(disk_size == size, "%s: %s holds %zu bytes, the entry %u", how, name, disk_size,
          (unsigned)size);
    /* One byte more, so entries of size 0 still get a block. */
    whole = malloc((size_t)size + 1);
    pieces = malloc((size_t)size + 1);
    /* Reads happen only when the disk size matches, so memcmp never reads past either block. */
    if (whole != NULL && pieces != NULL && disk_size == size) {
      CHECK(karv_read_all(archive, i, whole, size) == 0, "%s: %s: %s", how, name,
            karv_last_error());
      CHECK(memcmp(whole, disk, size) == 0, "%s: %s differs from the file", how, name);
      /* In pieces of 7 bytes, asking past the end at the last one. */
      for (;;) {
        size_t got = 0;
        CHECK(karv_read(archive, i, done, pieces + done, 7, &got) == 0, "%s: %s: %s", how, name,
              karv_last_error());
        /* A read at done == size gives 0 bytes and ends the loop. For a 5-byte entry, the first
           call gives 5 and the second at 5 gives 0. */
        if (got == 0) break;
        CHECK(got == 7 || done + got == size, "%s: %s: %zu bytes at %zu", how, name, got, done);
        done += got;
        /* This stops a read that gave more bytes than the entry holds from looping on. */
        if (done > size) break;
      }
      CHECK(done == size && memcmp(pieces, disk, size) == 0, "%s: %s read in pieces differs", how,
            name);
      if (size > 0) {
        /* A buffer one byte short must be refused, and a message must be left. */
        CHECK(karv_read_all(archive, i, whole, size - 1) == -1 && karv_last_error()[0] != '\0',
              "%s: %s read into a buffer one byte short", how, name);
      }
    }
    free(whole);
    free(pieces);
    free(disk);
  }
}

int main(int argc, char** argv) {
  karv_reader* archive;
  unsigned char* bytes;
  size_t length = 0;
  if (argc != 3) {
    fprintf(stderr, "usage: c_api_test ARCHIVE DIRECTORY\n");
    return 2;
  }

  /* Hashing ignores case, so "abc" and "ABC" must match the same constant, and the empty name
     hashes to 0. */
  CHECK(karv_name_hash("abc") == 0xCA6598D0u && karv_name_hash("ABC") == 0xCA6598D0u &&
            karv_name_hash("") == 0,
        "name hashes");

  archive = karv_open_file(argv[1]);
  CHECK(archive != NULL, "%s", karv_last_error());
  if (archive == NULL) return 1;
  check_entries(archive, argv[2], "file");
  {
    /* A name with a separator, asked for with '/' and in capitals. */
    size_t i;
    for (i = 0; i < karv_entry_count(archive); ++i) {
      const char* name = karv_entry_name(archive, i);
      /* Under 255 bytes, the name and its NUL fit in asked[256]. */
      if (strchr(name, '\\') != NULL && strlen(name) < 255) {
        char asked[256];
        char* p;
        strcpy(asked, name);
        for (p = asked; *p != '\0'; ++p) {
          if (*p == '\\') *p = '/';
          /* Only ASCII a to z are raised, so the asked name differs from the stored one in both
             case and separator. */
          if (*p >= 'a' && *p <= 'z') *p = (char)(*p - 'a' + 'A');
        }
        CHECK(karv_find(archive, asked) == i, "find(%s) gives %zu, expected %zu", asked,
              karv_find(archive, asked), i);
        break;
      }
    }
    /* The loop breaks at the first such name, so i equal to the count means none was found. */
    CHECK(i < karv_entry_count(archive), "no name with a separator in the archive");
  }
  CHECK(karv_find(archive, "no such file") == KARV_NOT_FOUND, "a missing name is found");
  /* The entry count is the first index past the end. */
  CHECK(karv_entry_name(archive, karv_entry_count(archive)) == NULL, "a name past the end");
  CHECK(karv_entry_size(archive, karv_entry_count(archive)) == 0, "a size past the end");
  {
    char buffer[1];
    CHECK(karv_read(archive, karv_entry_count(archive), 0, buffer, 1, NULL) == -1 &&
              strstr(karv_last_error(), "no entry") != NULL,
          "read past the end: %s", karv_last_error());
  }
  karv_close(archive);
  karv_close(NULL);

  bytes = read_file(argv[1], &length);
  CHECK(bytes != NULL, "cannot read %s", argv[1]);
  if (bytes != NULL) {
    archive = karv_open_memory(bytes, length);
    CHECK(archive != NULL, "memory: %s", karv_last_error());
    if (archive != NULL) check_entries(archive, argv[2], "memory");
    karv_close(archive);
    /* One broken rule, one byte short: each refused, saying why. */
    bytes[12] = 1;
    CHECK(karv_open_memory(bytes, length) == NULL &&
              strstr(karv_last_error(), "second reserved word") != NULL,
          "a broken header opened: %s", karv_last_error());
    /* Restored so that only the shortened length breaks a rule in the next open. */
    bytes[12] = 0;
    /* One byte short leaves some entry's data outside the data region. */
    CHECK(karv_open_memory(bytes, length - 1) == NULL &&
              strstr(karv_last_error(), "outside the data region") != NULL,
          "a short archive opened: %s", karv_last_error());
    free(bytes);
  }
  CHECK(karv_open_file("no-such-archive.karv") == NULL &&
            strstr(karv_last_error(), "cannot open no-such-archive.karv") != NULL,
        "a missing archive: %s", karv_last_error());
  {
    /* got starts at 99 so the check shows that a failed read sets it to 0. */
    size_t got = 99;
    char byte;
    CHECK(karv_read(NULL, 0, 0, &byte, 1, &got) == -1 && got == 0 && karv_entry_count(NULL) == 0,
          "a NULL reader: %zu bytes read", got);
  }
  CHECK(karv_open_file(NULL) == NULL && strstr(karv_last_error(), "NULL") != NULL,
        "a NULL path: %s", karv_last_error());
  CHECK(karv_open_memory(NULL, 16) == NULL && strstr(karv_last_error(), "NULL") != NULL,
        "NULL bytes: %s", karv_last_error());

  if (failures != 0) fprintf(stderr, "c_api_test: %d checks failed\n", failures);
  /* Exit 0 when every check holds, 1 when any failed. A wrong argument count exits with 2. */
  return failures == 0 ? 0 : 1;
}
