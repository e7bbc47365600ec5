"""The administrator password's console line against the tool a user reads
it with: a key pair made by openssl is the instance's, the task running
under Wine writes the line, and `openssl pkeyutl -decrypt` with the
instance's private key must give the password back.
"""
import base64
import os
import re
import subprocess
import sys

TMP = os.environ["MORVATH_TEST_TMPDIR"]
PEER = os.path.join(os.environ["MORVATH_TESTDOUBLES_DIR"], "admin_console_peer.exe")
PASSWORD = "Qx7!mango-River;ünï"


def path(name):
    return os.path.join(TMP, name)


def winpath(p):
    return "Z:" + p.replace("/", "\\")


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, capture_output=True, check=True).stdout


def ssh_rsa_line(key_file):
    text = openssl("rsa", "-in", key_file, "-noout", "-text").decode()
    e = int(re.search(r"publicExponent: (\d+)", text).group(1))
    n = int(openssl("rsa", "-in", key_file, "-noout", "-modulus").decode().strip().split("=", 1)[1], 16)

    def mpint(v):
        b = v.to_bytes((v.bit_length() + 8) // 8, "big")
        return len(b).to_bytes(4, "big") + b

    blob = len(b"ssh-rsa").to_bytes(4, "big") + b"ssh-rsa" + mpint(e) + mpint(n)
    return "ssh-rsa " + base64.b64encode(blob).decode() + " admin@example"


def fail(msg):
    print("FAIL:", msg)
    sys.exit(1)


key = path("instance.pem")
openssl("genrsa", "-traditional", "-out", key, "2048")
with open(path("instance.pub"), "w") as f:
    f.write(ssh_rsa_line(key) + "\n")
with open(path("password.txt"), "wb") as f:
    f.write(PASSWORD.encode())

r = subprocess.run(["wine", PEER, winpath(path("instance.pub")), winpath(path("password.txt")),
                    winpath(path("port.txt")), winpath(path("log.txt"))], capture_output=True, timeout=300)
if r.returncode != 0:
    fail(f"the task failed under Wine: {r.stderr.decode(errors='replace')}")

port = open(path("port.txt"), "rb").read().decode()
m = re.fullmatch(r"Password: <Password>\n([A-Za-z0-9+/=]+)\n</Password>", port)
if not m:
    fail(f"not the password console line: {port!r}")
plain = openssl("pkeyutl", "-decrypt", "-inkey", key, "-pkeyopt", "rsa_padding_mode:pkcs1",
                data=base64.b64decode(m.group(1)))
if plain != PASSWORD.encode():
    fail(f"openssl pkeyutl -decrypt gave {plain!r}")
log = open(path("log.txt"), "rb").read().decode()
if log != "Password: <Password>REDACTED</Password>":
    fail(f"the console log got {log!r}")
print("ok: openssl pkeyutl -decrypt reads the console line back; the console log holds it redacted")
