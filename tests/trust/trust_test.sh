#!/usr/bin/env bash
# trust_test.sh TEST_PROGRAM
# Makes a throw-away root and a code-signing certificate issued by it, signs a
# copy of a program with it, flips one byte of the code in another copy, and
# runs TEST_PROGRAM (GoogleTest) under Wine on those files.
set -euo pipefail
program="$1"
dir="$MORVATH_TEST_TMPDIR"
cd "$dir"

command -v osslsigncode >/dev/null || { echo "osslsigncode is missing (Debian package osslsigncode)" >&2; exit 1; }

cat >ca.cnf <<'CNF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = Morvath Test Root
[ext]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
CNF
cat >leaf.cnf <<'CNF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = Morvath Test Signer
[ext]
basicConstraints = CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -config ca.cnf -extensions ext 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -config leaf.cnf 2>/dev/null
openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 2 \
  -extfile leaf.cnf -extensions ext 2>/dev/null
openssl x509 -in ca.pem -outform DER -out root.cer
cat leaf.pem ca.pem >chain.pem

cp "$program" unsigned.exe
osslsigncode sign -certs chain.pem -key leaf.key -h sha256 -in unsigned.exe -out signed.exe >/dev/null
# One byte of the code section, well inside the hashed part of the file.
cp signed.exe tampered.exe
offset=$((0x1010))
orig=$(od -An -tu1 -j "$offset" -N1 tampered.exe | tr -d ' ')
printf "$(printf '\\%03o' $(( (orig + 1) % 256 )))" | dd of=tampered.exe bs=1 seek="$offset" conv=notrunc status=none

MORVATH_TRUST_FIXTURES="$(morvath_winpath "$dir")" WINEDEBUG=-all wine "$program"
