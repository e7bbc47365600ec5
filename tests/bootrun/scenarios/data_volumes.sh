#!/usr/bin/env bash
# Blank data disks of every kind the mapping knows (SCSI and NVMe, block
# store and instance storage). The user data (which runs first) names three
# by device name: one from the metadata, one the NVMe identification tool
# reports, one the agent makes up for a disk the metadata does not list;
# with letters, a label and a style. The configuration then initialises all
# the others. Each ends formatted, labelled and lettered as asked, and disk 0
# stays as it was.
. "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/../boot_common.sh"
mapping='{"brelo": "/dev/sda1", "root": "/dev/sda1", "ephemeral0": "xvdb", "ebs1": "xvdf",
      "ebs2": "/dev/sdg", "ebs3": "xvdh"}'
config_text='version: "1.0"
config:
  - stage: postReady
    tasks:
      - task: initializeVolume
        inputs:
          initialize: all
'
user_data='version: "1.1"
tasks:
  - task: initializeVolume
    inputs:
      initialize: devices
      devices:
        - device: xvdf
          name: data
          letter: F
        - device: /dev/sdg
          letter: G
          partition: gpt
        - device: /dev/nvme0n1
          name: scratch
'

machine_has() { grep -qxF -- "$1" "$described"; }
# The notice in the root of each volume on those letters.
notice_on() {
  local l
  for l in "$@"; do
    head -n 1 "$(dirname "$machine")/letters/$l/Important.txt" 2>/dev/null |
      grep -qxF "This is an 'Instance Store' disk and is provided at no additional charge." || return 1
  done
}
# Each new volume formatted once, on the letter it got first.
formats_on_d() {
  [ "$(calls_of format | grep -cx 'D: /fs:NTFS /q /y')" = "$1" ] && [ "$(calls_of format | wc -l)" = "$1" ]
}
root_image=$((30 << 30))

boot_set_up
boot_run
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
boot_end
