"""The C interface through Python's ctypes, as another language binds it.

Opens an archive that dovavure wrote of DIRECTORY and reads every file back,
comparing it byte for byte with the file on disk; then a missing archive,
whose error names it.

Usage: c_api_ctypes.py LIBRARY ARCHIVE DIRECTORY
"""
import ctypes
import os
import sys

library_path, archive_path, directory = sys.argv[1:4]
karv = ctypes.CDLL(library_path)
karv.karv_open_file.restype = ctypes.c_void_p
karv.karv_open_file.argtypes = [ctypes.c_char_p]
karv.karv_close.argtypes = [ctypes.c_void_p]
karv.karv_entry_count.restype = ctypes.c_size_t
karv.karv_entry_count.argtypes = [ctypes.c_void_p]
karv.karv_find.restype = ctypes.c_size_t
karv.karv_find.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
karv.karv_entry_name.restype = ctypes.c_char_p
karv.karv_entry_name.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
karv.karv_entry_size.restype = ctypes.c_uint32
karv.karv_entry_size.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
karv.karv_read_all.restype = ctypes.c_int
karv.karv_read_all.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t]
karv.karv_last_error.restype = ctypes.c_char_p
not_found = ctypes.c_size_t(-1).value

archive = karv.karv_open_file(archive_path.encode())
if not archive:
    sys.exit("open: " + karv.karv_last_error().decode())
count = karv.karv_entry_count(archive)
if count == 0:
    sys.exit("no entries")
for index in range(count):
    name = karv.karv_entry_name(archive, index)
    size = karv.karv_entry_size(archive, index)
    if karv.karv_find(archive, name.replace(b"\\", b"/").upper()) != index:
        sys.exit("find(%r) does not give entry %d" % (name, index))
    buffer = ctypes.create_string_buffer(size)
    if karv.karv_read_all(archive, index, buffer, size) != 0:
        sys.exit("read %r: %s" % (name, karv.karv_last_error().decode()))
    path = os.path.join(directory.encode(), *name.split(b"\\"))
    with open(path, "rb") as f:
        expected = f.read()
    if buffer.raw != expected:
        sys.exit("%r: %d bytes read differ from the %d bytes of %r" % (name, size, len(expected), path))
if karv.karv_find(archive, b"no such file") != not_found:
    sys.exit("a missing name is found")
karv.karv_close(archive)

if karv.karv_open_file(b"no-such-archive.karv"):
    sys.exit("a missing archive opened")
error = karv.karv_last_error().decode()
if "no-such-archive.karv" not in error:
    sys.exit("a missing archive's error: " + error)
print("%d files read back" % count)
