/* The floor of copying a tree into one file on Windows: the least that any
 * program must do. It lists DIR with FindFirstFileW, depth first, opens each
 * file with CreateFileW, reads it with ReadFile and appends it to OUTPUT
 * with WriteFile, and prints each file's name on standard output, one line
 * a file, through the C runtime with a buffer of 64 KiB (unbuffered, as the
 * runtime leaves a console or the null device, it writes a character at a
 * time, each a call to the system). It checks nothing and records nothing.
 *
 * Usage: windows_floor OUTPUT DIR
 * Built with MinGW-w64 (bench/run --windows): x86_64-w64-mingw32-gcc -O2
 * -municode -static -o windows_floor.exe windows_floor.c */
#include <stdio.h>
#include <wchar.h>
#include <windows.h>

static HANDLE output;
static char buffer[1 << 16];
static wchar_t path[32768];
static size_t root_length;

static int copy_file(void) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, NULL);
  DWORD got = 0, put = 0;
  if (file == INVALID_HANDLE_VALUE) return 0;
  for (;;) {
    if (!ReadFile(file, buffer, sizeof buffer, &got, NULL) ||
        (got > 0 && (!WriteFile(output, buffer, got, &put, NULL) || put != got))) {
      CloseHandle(file);
      return 0;
    }
    if (got == 0) break;
  }
  CloseHandle(file);
  printf("%ls\n", path + root_length + 1);
  return 1;
}

/* Copies every file below the directory whose path, `length` characters
 * long, is in `path`. */
static int walk(size_t length) {
  WIN32_FIND_DATAW found;
  HANDLE find;
  int ok = 1;
  wcscpy(path + length, L"\\*");
  find = FindFirstFileW(path, &found);
  if (find == INVALID_HANDLE_VALUE) return 0;
  do {
    size_t n = wcslen(found.cFileName);
    if (wcscmp(found.cFileName, L".") == 0 || wcscmp(found.cFileName, L"..") == 0) continue;
    if (length + 1 + n + 3 > sizeof path / sizeof path[0]) {
      ok = 0;
      break;
    }
    path[length] = L'\\';
    wmemcpy(path + length + 1, found.cFileName, n + 1);
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      ok = walk(length + 1 + n);
    } else {
      ok = copy_file();
    }
  } while (ok && FindNextFileW(find, &found));
  FindClose(find);
  return ok;
}

int wmain(int argc, wchar_t** argv) {
  if (argc != 3 || wcslen(argv[2]) + 3 > sizeof path / sizeof path[0]) {
    fprintf(stderr, "usage: windows_floor OUTPUT DIR\n");
    return 2;
  }
  output = CreateFileW(argv[1], GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (output == INVALID_HANDLE_VALUE) {
    fprintf(stderr, "windows_floor: cannot create %ls\n", argv[1]);
    return 1;
  }
  setvbuf(stdout, NULL, _IOFBF, 1 << 16);
  wcscpy(path, argv[2]);
  root_length = wcslen(path);
  if (!walk(root_length)) {
    fprintf(stderr, "windows_floor: cannot copy %ls\n", path);
    CloseHandle(output);
    return 1;
  }
  return CloseHandle(output) ? 0 : 1;
}
