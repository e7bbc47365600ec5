#!/usr/bin/env bash
# The metadata lists an attached volume before the root while its disk is
# not visible yet: the root disk, at SCSI target 0, takes that entry. Two
# boots: extendRootPartition grows C: over the free space of disk 0 at the
# first only, and the volume task that names the entry leaves disk 0 alone
# at both.
. "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/../boot_common.sh"
mapping='{"brelo": "/dev/sda1", "ebs1": "xvdf", "root": "/dev/sda1"}'
config_text='version: "1.0"
config:
  - stage: boot
    tasks:
      - task: extendRootPartition
  - stage: postReady
    tasks:
      - task: initializeVolume
        inputs:
          initialize: devices
          devices:
            - device: xvdf
              letter: E
'

no_letter() { ! grep -q "^$1:" "$described"; }
# One run of diskpart, with a script file it was given as "/s <file>".
diskpart_ran_once() {
  [ "$(calls_of diskpart | wc -l)" = 1 ] && calls_of diskpart | grep -q '^/s .*diskScript.*\.txt$'
}
root_start=$((1 << 20))
root_whole=$(((64 << 30) - root_start))

boot_set_up
boot_run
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
boot_end
