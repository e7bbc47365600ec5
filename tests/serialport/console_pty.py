#!/usr/bin/env python3
"""The console port for real: a COM port of the test prefix is mapped to a
pseudo-terminal made by socat (HKLM\\Software\\Wine\\Ports and the prefix's
dosdevices link, both restored afterwards); the Windows program writes lines
through the agent's SerialPort, and here on the Linux side the bytes that
arrived must be exactly those lines, each after its UTC time, with the
console's line settings applied to the terminal.

Usage (through morvath_add_script_test): console_pty.py PROGRAM.exe [LINES]
                                         console_pty.py --report PROGRAM.exe

LINES, a UTF-8 file of one text per line, replaces the built-in texts: the
program is then expected to write exactly those, in order. With --report the
program is the console report task over the production facilities: the fake
metadata server runs on loopback for it, and the program itself writes the
report's lines to the file named by MORVATH_REPORT_LINES, which the port must
then have carried.
"""

import datetime
import fcntl
import os
import re
import subprocess
import sys
import termios
import time
from pathlib import Path

PORTS_KEY = "HKLM\\Software\\Wine\\Ports"
LINES = [
    "Windows is Ready to use",
    "Username: Administrator",
    "Password: <Password>q3Jk9==</Password>",
    "Message with UTF-8: Grüße, ünïcödé ✓",
    "Line five",
]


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
    report = sys.argv[1] == "--report"
    args = sys.argv[2:] if report else sys.argv[1:]
    program = args[0]
    lines = Path(args[1]).read_text(encoding="utf-8").splitlines() if len(args) > 1 else LINES
    tmp = Path(os.environ["MORVATH_TEST_TMPDIR"])
    dosdevices = Path(os.environ["WINEPREFIX"]) / "dosdevices"
    cache = Path(os.environ["MORVATH_CACHE_DIR"])
    link = tmp / "console"
    received = tmp / "received"
    lines_file = tmp / "lines.txt"
    lines_file.write_bytes(b"" if report else "".join(l + "\n" for l in lines).encode("utf-8"))
    server = None
    extra_env = {"MORVATH_SERIAL_LINES": winpath(lines_file)}
    if report:
        server, imds_port = start_metadata_server(tmp)
        extra_env = {"MORVATH_IMDS_TEST_HOST": "127.0.0.1", "MORVATH_IMDS_TEST_PORT": imds_port,
                     "MORVATH_REPORT_LINES": winpath(lines_file)}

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
        # Held open here, so that the terminal outlives the program's closes.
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
            # Wine's mount manager reads the key only when it starts; the link is
            # what it would make of it.
            os.symlink(link, dosdevices / port.lower())
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)

        env = dict(os.environ, MORVATH_SERIAL_PORT=port, **extra_env)
        start = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        run = subprocess.run(["wine", program], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, timeout=400 if report else 240)
        end = datetime.datetime.now(datetime.timezone.utc)
        sys.stdout.write(run.stdout.decode("utf-8", "replace"))
        if run.returncode != 0:
            fail(f"the Windows side failed (exit code {run.returncode})")
        if report:
            lines = lines_file.read_bytes().decode("utf-8").split("\n")[:-1]
            if len(lines) < 10:
                fail(f"the report is too short: {lines!r}")

        # The line settings reached the terminal: 115200 baud, 8 data bits,
        # 1 stop bit, no parity, no RTS/CTS.
        iflag, oflag, cflag, lflag, ispeed, ospeed, cc = termios.tcgetattr(hold)
        if ispeed != termios.B115200 or ospeed != termios.B115200:
            fail(f"speed not 115200: {ispeed} {ospeed}")
        if cflag & termios.CSIZE != termios.CS8 or cflag & (termios.CSTOPB | termios.PARENB | termios.CRTSCTS):
            fail(f"line settings not 8N1 without flow control: cflag {cflag:#o}")

        expected_size = sum(len(": ".join(["2024/01/01 00:00:00Z", l]).encode("utf-8")) + 1 for l in lines)
        wait_for(lambda: received.exists() and received.stat().st_size >= expected_size, 20, "the console lines")
        data = received.read_bytes()
        if b"\r" in data:
            fail("a carriage return reached the port")
        got = data.decode("utf-8").split("\n")
        if got[-1] != "":
            fail(f"the last line has no line feed: {data!r}")
        got = got[:-1]
        if len(got) != len(lines):
            fail(f"expected {len(lines)} lines, got {len(got)}: {data!r}")
        stamp = re.compile(r"^(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2})Z: (.*)$", re.S)
        for want, line in zip(lines, got):
            m = stamp.match(line)
            if not m:
                fail(f"not a console line: {line!r}")
            if m.group(7) != want:
                fail(f"expected text {want!r}, got {m.group(7)!r}")
            when = datetime.datetime(*map(int, m.groups()[:6]), tzinfo=datetime.timezone.utc)
            if not start <= when <= end:
                fail(f"time {when} is not the UTC time of the run ({start} .. {end})")
        print(f"{len(got)} {'report' if report else 'console'} lines on {port} as expected")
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
                    # Only when nothing else has been put there meanwhile.
                    out = subprocess.run(["wine", "reg", "query", PORTS_KEY], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=120).stdout
                    if b"REG_" not in out:
                        wine_reg("delete", PORTS_KEY, "/f")
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)
            lock.close()
        for proc in (socat, server):
            if proc is None:
                continue
            proc.terminate()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


if __name__ == "__main__":
    main()
