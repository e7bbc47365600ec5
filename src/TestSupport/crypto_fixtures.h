// Fixed keys made once with the openssl and ssh-keygen command lines, for
// tests of key parsing and of decryption against an outside tool's output.
// They protect nothing.
#pragma once

#include <string_view>

namespace morvath::testing::cryptofixtures {

// 1024-bit RSA private key, PKCS #1 ("openssl genrsa -traditional").
inline constexpr std::string_view kRsa1024Pkcs1 = R"PEM(-----BEGIN RSA PRIVATE KEY-----
MIICWwIBAAKBgQC4W9gNRuWdDEOcu7+MMjw3wK91dddsy7uy/CN7EWfjx/zjt9YM
pnHoe+Iu1Cv6LsJtS0AYqhJJim1MUkLsM9HV6bNyeprLQVIO+5CAOTUA+2cIdEcU
sibbDnpKebYk3Ik02Xp+dRs4FrddrfWTlzL7dTQyMMEP8aUNvak/bLILsQIDAQAB
AoGAcqbDjTY7E9kNr0pfjFutcWrGc4EOsR1epKgDlMS1XEYCMsggOQvGKTPp7P+M
PfGYfone2bfi2ZNZ963s6qIraxKo8nL2OSlvet4BTqvUJ5T+29zTKqlh98Yp9ayz
U4FylgZbk6M84ziI2Hvy2D5c7LfrdzmjSK2wN+KRdv5PQTECQQDuNLf4eplbykJ0
hfHBq3RxSvQTlhrR06Hc7csH2XfMNDsA24FVW0Qx+iI/vlch0xUWEZ/3Z3FR+Ygh
zq1G8vK1AkEAxiFj6TN+/K9ZbDna/tCpTl35z32BZPwg1z2LiCQkNKe23VP/ll82
0pR8gRt6iJmfejypfrWa0uStNNW0rR2mjQJAbp4ouMkmIowgpD/3brqSTnJCOj5A
oiQnTJNY74I7saanp9RHkT3aw2KnOPbJO7nsVt1Ebf2pkCnS3/A8Y3A66QJABVCT
+4d0GpchkPOkWj2CrSV8NAKr2+efgeaWvZoqlncBQsKkEoaPU+rDxDrWeJ+WVZMX
AN0iQBH+S3KIHDS1aQJAMcTD6VXA0eVjJipKRihc6shuZJwFIFkNoqflIp86vfsB
J65E93O9HIqxNZwapYEWNHAHTHJHH3+hf0E2FEZFIA==
-----END RSA PRIVATE KEY-----
)PEM";

// The same key in PKCS #8 form.
inline constexpr std::string_view kRsa1024Pkcs8 = R"PEM(-----BEGIN PRIVATE KEY-----
MIICdQIBADANBgkqhkiG9w0BAQEFAASCAl8wggJbAgEAAoGBALhb2A1G5Z0MQ5y7
v4wyPDfAr3V112zLu7L8I3sRZ+PH/OO31gymceh74i7UK/ouwm1LQBiqEkmKbUxS
Quwz0dXps3J6mstBUg77kIA5NQD7Zwh0RxSyJtsOekp5tiTciTTZen51GzgWt12t
9ZOXMvt1NDIwwQ/xpQ29qT9ssguxAgMBAAECgYBypsONNjsT2Q2vSl+MW61xasZz
gQ6xHV6kqAOUxLVcRgIyyCA5C8YpM+ns/4w98Zh+id7Zt+LZk1n3rezqoitrEqjy
cvY5KW963gFOq9QnlP7b3NMqqWH3xin1rLNTgXKWBluTozzjOIjYe/LYPlzst+t3
OaNIrbA34pF2/k9BMQJBAO40t/h6mVvKQnSF8cGrdHFK9BOWGtHTodztywfZd8w0
OwDbgVVbRDH6Ij++VyHTFRYRn/dncVH5iCHOrUby8rUCQQDGIWPpM378r1lsOdr+
0KlOXfnPfYFk/CDXPYuIJCQ0p7bdU/+WXzbSlHyBG3qImZ96PKl+tZrS5K001bSt
HaaNAkBunii4ySYijCCkP/duupJOckI6PkCiJCdMk1jvgjuxpqen1EeRPdrDYqc4
9sk7uexW3URt/amQKdLf8DxjcDrpAkAFUJP7h3QalyGQ86RaPYKtJXw0Aqvb55+B
5pa9miqWdwFCwqQSho9T6sPEOtZ4n5ZVkxcA3SJAEf5LcogcNLVpAkAxxMPpVcDR
5WMmKkpGKFzqyG5knAUgWQ2ip+Uinzq9+wEnrkT3c70cirE1nBqlgRY0cAdMckcf
f6F/QTYURkUg
-----END PRIVATE KEY-----
)PEM";

// Its public key, PKIX ("openssl rsa -pubout").
inline constexpr std::string_view kRsa1024Public = R"PEM(-----BEGIN PUBLIC KEY-----
MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQC4W9gNRuWdDEOcu7+MMjw3wK91
dddsy7uy/CN7EWfjx/zjt9YMpnHoe+Iu1Cv6LsJtS0AYqhJJim1MUkLsM9HV6bNy
eprLQVIO+5CAOTUA+2cIdEcUsibbDnpKebYk3Ik02Xp+dRs4FrddrfWTlzL7dTQy
MMEP8aUNvak/bLILsQIDAQAB
-----END PUBLIC KEY-----
)PEM";

// Its public key as ssh-keygen -y writes it.
inline constexpr std::string_view kRsa1024Ssh = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQC4W9gNRuWdDEOcu7+MMjw3wK91dddsy7uy/CN7EWfjx/zjt9YMpnHoe+Iu1Cv6LsJtS0AYqhJJim1MUkLsM9HV6bNyeprLQVIO+5CAOTUA+2cIdEcUsibbDnpKebYk3Ik02Xp+dRs4FrddrfWTlzL7dTQyMMEP8aUNvak/bLILsQ==";

// A P-256 EC private key.
inline constexpr std::string_view kEcPrivate = R"PEM(-----BEGIN EC PRIVATE KEY-----
MHcCAQEEICOmFz3vUs0ouU+2yLZk7lrl4MeobH6QnwvSFWXS6tUcoAoGCCqGSM49
AwEHoUQDQgAE3TJ+f3eOc88eKe+PKMceCX8E9rw5XeLb6IHit0ouFQs2fCMdMy29
3L2F5D9BpT3WmzmbH0LEozJGFTfpvwWAbw==
-----END EC PRIVATE KEY-----
)PEM";

// Its public key, PKIX.
inline constexpr std::string_view kEcPublic = R"PEM(-----BEGIN PUBLIC KEY-----
MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE3TJ+f3eOc88eKe+PKMceCX8E9rw5
XeLb6IHit0ouFQs2fCMdMy293L2F5D9BpT3WmzmbH0LEozJGFTfpvwWAbw==
-----END PUBLIC KEY-----
)PEM";

// An Ed25519 public key, PKIX.
inline constexpr std::string_view kEd25519Public = R"PEM(-----BEGIN PUBLIC KEY-----
MCowBQYDK2VwAyEASenjUPuVpnnoTy/R6bXy6TschrB2qYqGyISnOQGUQ+U=
-----END PUBLIC KEY-----
)PEM";

// An Ed25519 key line from ssh-keygen.
inline constexpr std::string_view kEd25519Ssh = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIIEFHHYFM9KGddZRA9hcL7Cdijp9EJGCVacMtdd9rqg3 user@host";

// "Hunter2-P@ssw0rd!" encrypted with kRsa1024Public by "openssl pkeyutl -encrypt" (PKCS #1 v1.5).
inline constexpr std::string_view kOpensslPlaintext = "Hunter2-P@ssw0rd!";
inline constexpr std::string_view kOpensslCiphertext = "th4dYJPD1rsx++zNgNNzo+ogELkjD2FeDJffq3q/mlio4QQj41FcxwLOmuxttzJ0rq/vZDuNBRO6g1X2P0/GRcYZ6e+RAseJHgaJ5Exlds29gTrYOFomp5isXfBd07A4jzBYB6zEo5tjWOlb2Ekjyzqp/A1ZLcd2O5PiM0tfqJg=";

}  // namespace morvath::testing::cryptofixtures
