# Sourced by script tests that need signed programs. make_test_signer makes,
# in the current folder, a throw-away root ("Morvath Test Root", root.cer in
# DER form) and a code-signing certificate issued by it ("Morvath Test
# Signer"); sign_copy IN OUT signs a copy of a program with it.

make_test_signer() {
  command -v osslsigncode >/dev/null || { echo "osslsigncode is missing (Debian package osslsigncode)" >&2; return 1; }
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
}

sign_copy() {
  osslsigncode sign -certs chain.pem -key leaf.key -h sha256 -in "$1" -out "$2" >/dev/null
}
