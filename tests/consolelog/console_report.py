#!/usr/bin/env python3
"""The console report for real: the report task runs under Wine over the
production facilities, with the fake metadata server on loopback, and writes
to a COM port of the test prefix mapped to a pseudo-terminal made by socat
(HKLM\\Software\\Wine\\Ports and the prefix's dosdevices link, both restored
afterwards). Here on the Linux side the bytes that arrived must be exactly the
report's lines, in order, each after its UTC time.

Usage (through morvath_add_script_test): console_report.py PROGRAM.exe
"""

import datetime
import fcntl
import os
import re
import subprocess
import sys
import time
from pathlib import Path

PORTS_KEY = "HKLM\\Software\\Wine\\Ports"
STAMP = re.compile(r"^(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2})Z: (.*)$", re.S)


def fail(msg):
    print("FAIL: " + msg, flush=True)
    sys.exit(1)


def wine_reg(*args):
    return subprocess.run(["wine", "reg", *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=120).returncode


def wait_for(pred, seconds, what):
    deadline = time.monotonic() + seconds
    while not pred():
        if time.monotonic() > deadline:
            fail("timed out waiting for " + what)
        time.sleep(0.05)


def winpath(p):
    return subprocess.check_output(["bash", "-c", 'morvath_winpath "$1"', "_", str(p)], text=True).strip()


def start_metadata_server(tmp):
    server_py = Path(os.environ["MORVATH_SOURCE_DIR"]) / "tests" / "imds" / "fake_imds_server.py"
    out = open(tmp / "server.out", "w")
    server = subprocess.Popen([sys.executable, str(server_py), "--host", "127.0.0.1", "--lifetime", "600"],
                              stdout=out, stderr=open(tmp / "server.err", "w"), stdin=subprocess.DEVNULL)
    wait_for(lambda: "READY" in (tmp / "server.out").read_text() or server.poll() is not None, 10, "the metadata server")
    text = (tmp / "server.out").read_text()
    if "READY" not in text:
        fail("the fake metadata server did not start: " + (tmp / "server.err").read_text())
    port = re.search(r"^PORT (\d+)$", text, re.M).group(1)
    return server, port


def main():
    program = sys.argv[1]
    tmp = Path(os.environ["MORVATH_TEST_TMPDIR"])
    dosdevices = Path(os.environ["WINEPREFIX"]) / "dosdevices"
    cache = Path(os.environ["MORVATH_CACHE_DIR"])
    link = tmp / "console"
    received = tmp / "received"
    lines_file = tmp / "report.txt"

    server, imds_port = start_metadata_server(tmp)
    socat = subprocess.Popen(["socat", "-u", f"PTY,link={link},raw,echo=0", f"OPEN:{received},creat,trunc"],
                             stdin=subprocess.DEVNULL)
    hold = None
    port = None
    key_existed = True
    # Checkouts testing at the same time share the prefix: the choice of a
    # free port and the edits of the key happen under one lock.
    lock = open(cache / ".serial-ports.lock", "w")
    try:
        wait_for(lambda: link.exists(), 10, "socat's terminal")
        hold = os.open(link, os.O_RDWR | os.O_NOCTTY)

        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            for n in range(100, 200):
                candidate = dosdevices / f"com{n}"
                if not candidate.is_symlink() and not candidate.exists():
                    port = f"COM{n}"
                    break
            if port is None:
                fail("no free COM port in the prefix")
            key_existed = wine_reg("query", PORTS_KEY) == 0
            if wine_reg("add", PORTS_KEY, "/v", port, "/t", "REG_SZ", "/d", str(link), "/f") != 0:
                fail("cannot set " + PORTS_KEY)
            os.symlink(link, dosdevices / port.lower())
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)

        env = dict(os.environ, MORVATH_SERIAL_PORT=port, MORVATH_IMDS_TEST_HOST="127.0.0.1",
                   MORVATH_IMDS_TEST_PORT=imds_port, MORVATH_REPORT_LINES=winpath(lines_file))
        start = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        run = subprocess.run(["wine", program], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, timeout=400)
        end = datetime.datetime.now(datetime.timezone.utc)
        sys.stdout.write(run.stdout.decode("utf-8", "replace"))
        if run.returncode != 0:
            fail(f"the Windows side failed (exit code {run.returncode})")

        want = lines_file.read_bytes().decode("utf-8").split("\n")[:-1]
        if len(want) < 10:
            fail(f"the report is too short: {want!r}")
        expected_size = sum(len(("2024/01/01 00:00:00Z: " + l).encode("utf-8")) + 1 for l in want)
        wait_for(lambda: received.exists() and received.stat().st_size >= expected_size, 20, "the report's lines")
        data = received.read_bytes()
        got = data.decode("utf-8").split("\n")
        if got[-1] != "":
            fail(f"the last line has no line feed: {data!r}")
        got = got[:-1]
        if len(got) != len(want):
            fail(f"expected {len(want)} lines, got {len(got)}: {data!r}")
        for expected, line in zip(want, got):
            m = STAMP.match(line)
            if not m:
                fail(f"not a console line: {line!r}")
            if m.group(7) != expected:
                fail(f"expected text {expected!r}, got {m.group(7)!r}")
            when = datetime.datetime(*map(int, m.groups()[:6]), tzinfo=datetime.timezone.utc)
            if not start <= when <= end:
                fail(f"time {when} is not the UTC time of the run ({start} .. {end})")
        print(f"{len(got)} report lines on {port} as expected")
    finally:
        if hold is not None:
            os.close(hold)
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            if port is not None:
                try:
                    os.unlink(dosdevices / port.lower())
                except FileNotFoundError:
                    pass
                wine_reg("delete", PORTS_KEY, "/v", port, "/f")
                if not key_existed:
                    out = subprocess.run(["wine", "reg", "query", PORTS_KEY], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=120).stdout
                    if b"REG_" not in out:
                        wine_reg("delete", PORTS_KEY, "/f")
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)
            lock.close()
        for proc in (socat, server):
            proc.terminate()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


if __name__ == "__main__":
    main()
