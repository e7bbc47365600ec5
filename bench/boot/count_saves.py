#!/usr/bin/env python3
"""Counts how often a file in one folder is written whole: every close after a
write and every rename onto it (an atomic replacement), until SIGTERM; then
prints the count. Not a test: bench/boot/boot_bench.sh uses it for state.json.

Usage: count_saves.py FOLDER NAME
"""
import ctypes
import os
import signal
import struct
import sys

IN_CLOSE_WRITE = 0x00000008
IN_MOVED_TO = 0x00000080

folder, name = sys.argv[1], sys.argv[2].encode()
libc = ctypes.CDLL("libc.so.6", use_errno=True)
fd = libc.inotify_init1(0)
if fd < 0 or libc.inotify_add_watch(fd, folder.encode(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0:
    sys.exit("count_saves: cannot watch %s: %s" % (folder, os.strerror(ctypes.get_errno())))
count = 0


def stop(*_):
    print(count, flush=True)
    os._exit(0)


signal.signal(signal.SIGTERM, stop)
print("ready", file=sys.stderr, flush=True)
while True:
    buf = os.read(fd, 65536)
    pos = 0
    while pos < len(buf):
        _, mask, _, length = struct.unpack_from("iIII", buf, pos)
        entry = buf[pos + 16:pos + 16 + length].rstrip(b"\0")
        pos += 16 + length
        if entry == name and mask & (IN_CLOSE_WRITE | IN_MOVED_TO):
            count += 1
