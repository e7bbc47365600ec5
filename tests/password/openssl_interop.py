"""The agent's password encryption against the openssl command line.

Keys made by openssl encrypt passwords under Wine that `openssl pkeyutl
-decrypt` reads back, and the other way round; the key file the agent writes
is one openssl reads; malformed, empty and non-RSA keys give the agent's
errors.
"""
import base64
import os
import re
import subprocess
import sys

TMP = os.environ["MORVATH_TEST_TMPDIR"]
PEER = os.path.join(os.environ["MORVATH_TESTDOUBLES_DIR"], "password_peer.exe")
PASSWORD = "Grüße-P@ss;w0rd=(1)".encode()

failures = []
passed = 0


def check(ok, what):
    global passed
    if ok:
        passed += 1
        print("ok:", what)
    else:
        failures.append(what)
        print("FAIL:", what)


def path(name):
    return os.path.join(TMP, name)


def winpath(p):
    return "Z:" + p.replace("/", "\\")


def write(name, data):
    with open(path(name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())
    return path(name)


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, capture_output=True, check=True).stdout


def peer(*args):
    """(exit code, stdout, stderr) of the Wine program; paths are passed in Windows form."""
    argv = [a if not a.startswith("/") else winpath(a) for a in args]
    r = subprocess.run(["wine", PEER, *argv], capture_output=True, timeout=300)
    return r.returncode, r.stdout.decode(errors="replace").strip(), r.stderr.decode(errors="replace")


def ssh_rsa_line(key_file):
    """The key's public half in the authorized-keys form, built from openssl's numbers."""
    text = openssl("rsa", "-in", key_file, "-noout", "-text").decode()
    e = int(re.search(r"publicExponent: (\d+)", text).group(1))
    n = int(openssl("rsa", "-in", key_file, "-noout", "-modulus").decode().strip().split("=", 1)[1], 16)

    def mpint(v):
        b = v.to_bytes((v.bit_length() + 8) // 8, "big")  # a leading zero keeps it positive
        return len(b).to_bytes(4, "big") + b

    blob = len(b"ssh-rsa").to_bytes(4, "big") + b"ssh-rsa" + mpint(e) + mpint(n)
    return "ssh-rsa " + base64.b64encode(blob).decode() + " admin@example"


def pkeyutl_decrypt(key_file, b64):
    return openssl("pkeyutl", "-decrypt", "-inkey", key_file, "-pkeyopt", "rsa_padding_mode:pkcs1",
                   data=base64.b64decode(b64))


pw_file = write("password.txt", PASSWORD)

for bits in (2048, 4096):
    key = path(f"key{bits}.pem")
    openssl("genrsa", "-traditional", "-out", key, str(bits))
    pub = path(f"key{bits}.pub.pem")
    openssl("rsa", "-in", key, "-pubout", "-out", pub)

    # Agent encrypts with the instance's SSH key, openssl decrypts.
    line_file = write(f"key{bits}.ssh", ssh_rsa_line(key) + "\n")
    rc, out, err = peer("encrypt", line_file, pw_file)
    check(rc == 0, f"{bits}: encrypt with the ssh-rsa key ({err.strip()})")
    if rc == 0:
        check(len(base64.b64decode(out)) == bits // 8, f"{bits}: ciphertext has the modulus' size")
        check(pkeyutl_decrypt(key, out) == PASSWORD, f"{bits}: openssl pkeyutl -decrypt gives the password back")

    rc, out, err = peer("parsepub", pub)
    check(rc == 0 and out == str(bits), f"{bits}: openssl's PKIX public key parses as {bits} bits ({out} {err.strip()})")

    # openssl encrypts, the agent decrypts with the key file and deletes it.
    cipher = base64.b64encode(openssl("pkeyutl", "-encrypt", "-pubin", "-inkey", pub, "-pkeyopt",
                                      "rsa_padding_mode:pkcs1", data=PASSWORD))
    cipher_file = write(f"cipher{bits}.b64", cipher)
    key_copy = write(f"stored{bits}.pem", open(key, "rb").read())
    out_file = path(f"plain{bits}.txt")
    rc, out, err = peer("decrypt", key_copy, cipher_file, out_file)
    check(rc == 0 and open(out_file, "rb").read() == PASSWORD, f"{bits}: agent decrypts openssl's ciphertext ({err.strip()})")
    check(not os.path.exists(key_copy), f"{bits}: key file removed after decryption")

# The key file the agent makes: a 4096-bit PKCS #1 key that openssl reads.
new_key = path("agent-key.pem")
rc, out, err = peer("newkey", new_key, pw_file)
check(rc == 0, f"newkey ({err.strip()})")
if rc == 0:
    with open(new_key) as f:
        check(f.read().startswith("-----BEGIN RSA PRIVATE KEY-----\n"), "key file is a PKCS #1 PEM")
    check(b"4096 bit, 2 primes" in openssl("rsa", "-in", new_key, "-noout", "-text"), "key file holds 4096 bits, 2 primes")
    check(openssl("rsa", "-in", new_key, "-check", "-noout").strip() == b"RSA key ok", "openssl -check accepts the key")
    check(pkeyutl_decrypt(new_key, out) == PASSWORD, "openssl decrypts with the agent's key file")
    rc, _, err = peer("newkey", new_key, pw_file)
    check(rc == 1 and "A private key file already exists at the destination." in err, "an existing key file is kept")

# Keys of the wrong kind, malformed and empty.
ec_key = path("ec.pem")
openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", ec_key)
ec_pub = path("ec.pub.pem")
openssl("ec", "-in", ec_key, "-pubout", "-out", ec_pub)
pkcs8 = path("pkcs8.pem")
openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", pkcs8)
good = open(path("key2048.pem")).read()
malformed = good.replace(good.splitlines()[3], "!!" + good.splitlines()[3][2:])
no_pem = "Failed to parse PEM block containing the key"
cipher_file = path("cipher2048.b64")

for name, content, expected in [
    ("ec key", open(ec_key, "rb").read(), "EC private key"),
    ("PKCS #8 key", open(pkcs8, "rb").read(), "PKCS #8"),
    ("empty key", b"", no_pem),
    ("malformed PEM", malformed.encode(), no_pem),
]:
    key_file = write("bad.pem", content)
    rc, _, err = peer("decrypt", key_file, cipher_file, path("bad-out.txt"))
    check(rc == 1 and err.startswith("Failed to decrypt the password using the private key PEM file: ") and expected in err,
          f"decrypt with {name}: {err.strip()}")
    check(os.path.exists(key_file), f"decrypt with {name}: key file kept")

for name, content, expected in [
    ("ec public key", open(ec_pub, "rb").read(), "Key type is not RSA"),
    ("empty PEM", b"", no_pem),
    ("malformed PEM", b"-----BEGIN PUBLIC KEY-----\n%%%\n-----END PUBLIC KEY-----\n", no_pem),
]:
    rc, _, err = peer("parsepub", write("bad.pub", content))
    check(rc == 1 and err.strip() == expected, f"parse {name}: {err.strip()}")

for name, content, expected in [
    ("empty key", "", "Invalid key format; must contain at least two fields (keytype data [comment])"),
    ("malformed key", "ssh-rsa AAAA%%%%", "illegal base64 data"),
    ("non-RSA key", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIIEFHHYFM9KGddZRA9hcL7Cdijp9EJGCVacMtdd9rqg3",
     "Unsupported key type ssh-ed25519"),
]:
    rc, _, err = peer("encrypt", write("bad.ssh", content), pw_file)
    check(rc == 1 and expected in err and "Failed to convert ssh-rsa key to public key" in err, f"encrypt with {name}: {err.strip()}")

print(f"{passed} passed, {len(failures)} failed")
sys.exit(1 if failures else 0)
