# Sourced by boot_run.sh after the first run of the scenarios data_volumes and
# root_disk: their checks of the simulated disks (and root_disk's second boot).
# Uses boot_run.sh's check, run_agent, console_has, ordered_subsequence,
# all_success and its paths.

# The machine as describe_machine.py shows it, read again after each boot.
described="$work/machine.txt"
describe() { python3 "$here/describe_machine.py" "$machine" >"$described"; }
machine_has() { grep -qxF -- "$1" "$described"; }
log_count() { grep -cF -- "$1" "$data/log/agent.log" 2>/dev/null; }
log_has() { [ "$(log_count "$1")" -ge 1 ]; }
log_lacks() { [ "$(log_count "$1")" = 0 ]; }
event_count() { grep -cxF -- "$1" "$events"; }
calls_of() { tr '\t' ' ' <"$standins/$1.calls" 2>/dev/null; }
no_letter() { ! grep -q "^$1:" "$described"; }
# The notice in the root of each volume on those letters.
notice_on() {
  local l
  for l in "$@"; do
    head -n 1 "$(dirname "$machine")/letters/$l/Important.txt" 2>/dev/null |
      grep -qxF "This is an 'Instance Store' disk and is provided at no additional charge." || return 1
  done
}
# One run of diskpart, with a script file it was given as "/s <file>".
diskpart_ran_once() {
  [ "$(calls_of diskpart | wc -l)" = 1 ] && calls_of diskpart | grep -q '^/s .*diskScript.*\.txt$'
}
# Each new volume formatted once, on the letter it got first.
formats_on_d() {
  [ "$(calls_of format | grep -cx 'D: /fs:NTFS /q /y')" = "$1" ] && [ "$(calls_of format | wc -l)" = "$1" ]
}
# Disk 0 and its volumes as the machine had them before the boot, but for
# the length of C:'s partition, which may have grown to `$1` bytes.
root_disk_kept() {
  python3 - "$work/machine-before.json" "$machine" "$1" <<'EOF'
import json, sys
before, after = (json.load(open(p)) for p in sys.argv[1:3])
length = int(sys.argv[3])
disk = lambda m: next(d for d in m["disks"] if d["number"] == 0)
ids = {p["volume"].lower() for p in disk(before)["partitions"]}
vols = lambda m: sorted((v for v in m["volumes"] if v["id"].lower() in ids), key=lambda v: v["id"])
want = disk(before)
root = next(v["id"].lower() for v in before["volumes"] if "C" in v["letters"])
next(p for p in want["partitions"] if p["volume"].lower() == root)["length"] = length
bad = []
if disk(after) != want:
    bad.append("disk 0 is now %s" % json.dumps(disk(after)))
if vols(after) != vols(before):
    bad.append("its volumes are now %s" % json.dumps(vols(after)))
if bad:
    print("\n".join(bad))
sys.exit(1 if bad else 0)
EOF
}
root_start=$((1 << 20))
root_image=$((30 << 30))
root_whole=$(((64 << 30) - root_start))

case "$scenario" in
  data_volumes)
    describe
    check "exit code 0 (got $rc)" [ "$rc" -eq 0 ]
    check "the console shows the user-data format" console_has "User data format: yaml_1.1"
    check "the console shows the ready message" console_has "Message: Windows is Ready to use"
    check "the user data's volume task succeeded" \
      grep -qxF "7070 info Task:postReadyUserData-initializeVolume-0 has status success" "$events"
    check "the configuration's volume task succeeded" \
      grep -qxF "6070 info Task:postReady-initializeVolume-0 has status success" "$events"
    check "events 5000, 7070, 7000, 6070, 6000, 10, 0 in that order (got: $(event_ids))" \
      ordered_subsequence 5000 7070 7000 6070 6000 10 0
    check "previous-state.json holds every task \"success\"" all_success "$state/previous-state.json"
    # Every data disk online, writable and holding one data partition, each
    # volume formatted, labelled and lettered as asked: the named ones at the
    # requested letters, the unnamed instance-storage disk with the default
    # label at the highest free letter (Z: is the prefix's), the rest at the
    # first free one.
    for line in \
      "C: disk 0 mbr NTFS label= files=" \
      "D: disk 3 mbr NTFS label= files=" \
      "F: disk 2 mbr NTFS label=data files=" \
      "G: disk 4 gpt NTFS label= files=" \
      "X: disk 1 mbr NTFS label=Temporary Storage 0 files=Important.txt" \
      "Y: disk 5 mbr NTFS label=scratch files=Important.txt" \
      "Z: no disk NTFS label= files=" \
      "disk 1: mbr online writable partitions 2097152+8587837440" \
      "disk 2: mbr online writable partitions 2097152+17177772032" \
      "disk 3: mbr online writable partitions 2097152+4292870144" \
      "disk 4: gpt online writable partitions 17408+16759808 18874368+34340829696" \
      "disk 5: mbr online writable partitions 2097152+17177772032"; do
      check "the machine shows \"$line\"" machine_has "$line"
    done
    check "no other volume has a letter" [ "$(grep -c '^[A-Z]:' "$described")" = 7 ]
    check "the notice is on the instance-storage volumes" notice_on X Y
    check "disk 0 and its volumes are as they were" root_disk_kept "$root_image"
    check "format.com ran once per new volume, on the letter it got first ($(calls_of format | tr '\n' '|'))" \
      formats_on_d 5
    check "each volume task ran the NVMe identification tool" [ "$(calls_of kelbnvme | wc -l)" = 2 ]
    for line in "Successfully initialized device xvdf with drive letter D:" \
      "Successfully changed drive letter for device 'xvdf' to 'F'" \
      "Drive letter 'G' is specified for device '/dev/sdg'" \
      "Successfully changed drive letter for device '/dev/nvme0n1' to 'Y'" \
      "Successfully changed drive letter for device 'xvdb' to 'X'"; do
      check "the log shows \"$line\"" log_has "$line"
    done
    check "neither pass selected the root disk" log_lacks "Not touching device"
    # The configuration's pass finds the user data's disks in use: it leaves
    # them as they are, letters included.
    for device in xvdf /dev/sdg /dev/nvme0n1; do
      check "the second pass leaves $device alone" log_has "Device is not empty, skipping initialization: $device"
    done
    ;;
  root_disk)
    # Disk 0 keeps its partitions, its volumes and C:, whichever entry the
    # mapping filed it under; only the root partition grows, once.
    first_boot() {
      check "exit code 0 (got $rc)" [ "$rc" -eq 0 ]
      check "the console shows the ready message" console_has "Message: Windows is Ready to use"
      check "diskpart ran once, with its script ($(calls_of diskpart | tr '\n' '|'))" diskpart_ran_once
      check "diskpart read the three lines" [ "$(cat "$standins/diskpart.script" 2>/dev/null)" = \
        "$(printf 'Select Disk 0\nSelect Volume C\nExtend')" ]
      check "the extension's event" grep -qxF "1010 info Task:boot-extendRootPartition-0 has status success" "$events"
      check "the log shows the extension" log_has "Finished boot volume extension."
    }
    every_boot() {  # $1: the boots so far
      describe
      check "C: grew over the free space behind it, and disk 0 is otherwise as it was" root_disk_kept "$root_whole"
      check "the volume task warns, naming the device and the reason ($1 boot(s))" \
        [ "$(log_count "Not touching device xvdf: 'Disk #0' holds the system drive C:")" = "$1" ]
      check "the volume task succeeded ($1 boot(s))" \
        [ "$(event_count "6070 info Task:postReady-initializeVolume-0 has status success")" = "$1" ]
      check "nothing was formatted" [ ! -s "$standins/format.calls" ]
      check "no volume took E:" no_letter E
      check "previous-state.json holds every task \"success\"" all_success "$state/previous-state.json"
    }
    first_boot
    every_boot 1
    cp "$machine" "$work/machine-after-first.json"
    run_agent
    check "the second boot exits 0 (got $rc)" [ "$rc" -eq 0 ]
    check "the console shows a ready message per boot" [ "$(grep -c 'Message: Windows is Ready to use' "$console")" = 2 ]
    check "the extension is a once task: skipped at the second boot" \
      log_has "Skipping task boot-extendRootPartition-0"
    check "diskpart ran at the first boot only" [ "$(calls_of diskpart | wc -l)" = 1 ]
    check "the extension ran once" [ "$(log_count "Running boot volume extension.")" = 1 ]
    check "its entry reads success at both boots" \
      [ "$(event_count "1010 info Task:boot-extendRootPartition-0 has status success")" = 2 ]
    check "the second boot changed no disk" cmp -s "$work/machine-after-first.json" "$machine"
    every_boot 2
    ;;
esac
