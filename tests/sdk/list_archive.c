/* A program of a developer who builds against the Windows zip: it lists
 * sdk.karv, in the working directory, through the C interface alone (every
 * entry's hash, size, a checksum of its bytes and its name), then looks up
 * one name and opens a file that is not there. Built for Linux against the
 * library of this tree, it prints what the Windows builds must print.
 *
 * With LIST_ARCHIVE_NO_CRT it needs no C runtime: its entry point is
 * `start`, and it writes through kernel32 alone, so that a program linked
 * as Microsoft's linker links, against karv.lib, runs where no MSVC runtime
 * is installed. */
#include <karv.h>

#ifdef LIST_ARCHIVE_NO_CRT
typedef void* handle;
__declspec(dllimport) handle __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(handle file, const void* bytes, unsigned long count,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) handle __stdcall GetProcessHeap(void);
__declspec(dllimport) void* __stdcall HeapAlloc(handle heap, unsigned long flags, size_t size);
__declspec(dllimport) int __stdcall HeapFree(handle heap, unsigned long flags, void* memory);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned int status);
#define STD_OUTPUT_HANDLE ((unsigned long)-11)

static int failed;

static void emit(const char* text, size_t length) {
  unsigned long written = 0;
  if (!WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, (unsigned long)length, &written, 0) ||
      written != length) {
    failed = 1;
  }
}
static void* allocate(size_t size) { return HeapAlloc(GetProcessHeap(), 0, size ? size : 1); }
static void release(void* memory) {
  if (memory) HeapFree(GetProcessHeap(), 0, memory);
}
#else
#include <stdio.h>
#include <stdlib.h>

static int failed;

static void emit(const char* text, size_t length) {
  if (fwrite(text, 1, length, stdout) != length) failed = 1;
}
static void* allocate(size_t size) { return malloc(size ? size : 1); }
static void release(void* memory) { free(memory); }
#endif

static void text(const char* s) {
  size_t n = 0;
  while (s[n]) ++n;
  emit(s, n);
}

static void number(uint32_t value, unsigned base, int width) {
  char digits[16];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[value % base];
    value /= base;
  } while (value);
  while (n < width) digits[n++] = '0';
  while (n) emit(&digits[--n], 1);
}

/* FNV-1a, 32 bits. */
static uint32_t checksum(const unsigned char* bytes, size_t size) {
  uint32_t h = 2166136261u;
  size_t i;
  for (i = 0; i < size; ++i) h = (h ^ bytes[i]) * 16777619u;
  return h;
}

static int list(void) {
  karv_reader* archive = karv_open_file("sdk.karv");
  size_t count, i;
  if (!archive) {
    text("cannot open sdk.karv: ");
    text(karv_last_error());
    text("\n");
    return 1;
  }
  text("version ");
  text(karv_version());
  text("\nentries ");
  count = karv_entry_count(archive);
  number((uint32_t)count, 10, 1);
  text("\n");
  for (i = 0; i < count; ++i) {
    uint32_t size = karv_entry_size(archive, i);
    unsigned char* bytes = (unsigned char*)allocate(size);
    if (!bytes || karv_read_all(archive, i, bytes, size) != 0) {
      text("cannot read ");
      text(karv_entry_name(archive, i));
      text("\n");
      release(bytes);
      karv_close(archive);
      return 1;
    }
    number(karv_entry_hash(archive, i), 16, 8);
    text(" ");
    number(size, 10, 1);
    text(" ");
    number(checksum(bytes, size), 16, 8);
    text(" ");
    text(karv_entry_name(archive, i));
    text("\n");
    release(bytes);
  }
  i = karv_find(archive, "MAPS/Level1.dat");
  text("find MAPS/Level1.dat: ");
  text(i == KARV_NOT_FOUND ? "not found" : karv_entry_name(archive, i));
  text("\n");
  karv_close(archive);
  if (karv_open_file("missing.karv") == NULL) {
    text("missing.karv: error code ");
    number((uint32_t)karv_last_error_code(), 10, 1);
    text(", errno ");
    number((uint32_t)karv_last_errno(), 10, 1);
    text("\n");
  }
  return 0;
}

#ifdef LIST_ARCHIVE_NO_CRT
void __cdecl start(void) {
  int status = list();
  ExitProcess(status || failed ? 1 : 0);
}
#else
int main(void) { return list() || failed || fflush(stdout) != 0 ? 1 : 0; }
#endif
