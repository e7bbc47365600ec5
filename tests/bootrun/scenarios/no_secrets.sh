#!/usr/bin/env bash
# The first boot with an administrator password in the configuration and a
# key pair for the instance: the console shows the password only encrypted to
# the key pair, the configuration keeps none, and no secret of the run (the
# password, the metadata tokens, the written content, the script's text)
# appears in any log, console line, event or state file.
. "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/../boot_common.sh"

# The administrator gets a password from the configuration, and the
# instance a key pair with which the agent shows it encrypted.
admin_secret="Talv-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')-Qx9!"
config_text+='  - stage: preReady
    tasks:
      - task: setAdminAccount
        inputs:
          password:
            type: static
            data: "'"$admin_secret"'"
'
openssl genrsa -out "$work/keypair.pem" 2048 2>/dev/null || { echo "openssl made no key pair" >&2; exit 1; }
# The public half in the one-line form the metadata service hands out.
openssl rsa -in "$work/keypair.pem" -noout -modulus | python3 -c '
import base64, struct, sys
n = int(sys.stdin.read().strip().split("=", 1)[1], 16)
def field(b): return struct.pack(">I", len(b)) + b
def mpint(v): return field(v.to_bytes(v.bit_length() // 8 + 1, "big"))
print("ssh-rsa " + base64.b64encode(field(b"ssh-rsa") + mpint(65537) + mpint(n)).decode() + " boot-harness")' \
  >"$work/keypair.pub"
server_args+=(--public-key "$work/keypair.pub" --tokens "$work/tokens")

boot_set_up
boot_run
check_completed_boot
check "the administrator's account was configured (net: $(tr '\t\n' ' |' <"$standins/net.calls" 2>/dev/null))" \
  grep -qx $'user\tAdministrator\t/ACTIVE:YES\t/LOGONPASSWORDCHG:NO\t/EXPIRES:NEVER\t/PASSWORDREQ:YES' "$standins/net.calls"
check "the console names the administrator" console_has "Username: Administrator"
# The console carries the password only encrypted to the key pair, and
# the console log not even that.
shown="$(sed -n '/Password: <Password>/{n;p;q}' "$console" | tr -d '\r')"
check "the console's password line opens with the key pair's private half" bash -c \
  '[ "$(printf "%s" "$0" | base64 -d 2>/dev/null | openssl pkeyutl -decrypt -inkey "$1" 2>/dev/null)" = "$2" ]' \
  "$shown" "$work/keypair.pem" "$admin_secret"
check "the console log holds the password line redacted" \
  grep -qF "Password: <Password>REDACTED</Password>" "$data/log/console.log"
check "the configuration keeps no password (type doNothing)" bash -c \
  '! grep -qF -- "$1" "$0" && grep -q "type: doNothing" "$0"' "$data/config/agent-config.yml" "$admin_secret"
check "the agent was handed a metadata token" [ -s "$work/tokens" ]
mapfile -t tokens <"$work/tokens"
for secret in "$file_secret" "$script_secret" "$admin_secret" "${tokens[@]}"; do
  found="$(grep -rlF -- "$secret" "$data/log" "$data/state" "$console" "$events" "$work/agent.out" 2>/dev/null)"
  check "a secret appears in no log, console line, event or state file${found:+ (found in: $found)}" [ -z "$found" ]
done
boot_end
