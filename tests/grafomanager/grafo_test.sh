#!/usr/bin/env bash
# grafo_test.sh TEST_PROGRAM SIGNABLE_PROGRAM
# Makes a throw-away root and code-signing certificate, signs a copy of a
# program of ours as the "installer" (msiexec is a stand-in, so only the
# signature matters), makes a tampered and an unsigned copy, starts the fake
# manager endpoint with its proxies on loopback, and runs TEST_PROGRAM under
# Wine against them.
set -euo pipefail
program="$1"
signable="$2"
here="$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")"
py="$(command -v /usr/bin/python3 || command -v python3)"
dir="$MORVATH_TEST_TMPDIR"
cd "$dir"
rm -f silent.count ./*.msi
command -v osslsigncode >/dev/null || { echo "osslsigncode is missing (Debian package osslsigncode)" >&2; exit 1; }

cat >ca.cnf <<'CNF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = Morvath Grafo Test Root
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
CN = Morvath Grafo Test Signer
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

cp "$signable" unsigned.msi
osslsigncode sign -certs chain.pem -key leaf.key -h sha256 -in unsigned.msi -out signed.msi >/dev/null
cp signed.msi tampered.msi
offset=$((0x1010))
orig=$(od -An -tu1 -j "$offset" -N1 tampered.msi | tr -d ' ')
printf "$(printf '\\%03o' $(( (orig + 1) % 256 )))" | dd of=tampered.msi bs=1 seek="$offset" conv=notrunc status=none

out="$dir/endpoint.out"
"$py" "$here/fake_grafo_endpoint.py" --dir "$dir" --lifetime 600 >"$out" 2>"$dir/endpoint.err" &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true' EXIT
morvath_await_ready "$server" "$out" "$dir/endpoint.err" || exit 1

MORVATH_GRAFO_PROXY_PORT="$(awk '$1 == "PROXY_PORT" {print $2}' "$out")"
MORVATH_GRAFO_SILENT_PORT="$(awk '$1 == "SILENT_PORT" {print $2}' "$out")"
MORVATH_GRAFO_FIXTURES="$(morvath_winpath "$dir")"
export MORVATH_GRAFO_PROXY_PORT MORVATH_GRAFO_SILENT_PORT MORVATH_GRAFO_FIXTURES
"$MORVATH_SOURCE_DIR/cmake/wine-test.sh" "$program"
