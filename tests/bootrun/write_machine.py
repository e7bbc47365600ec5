#!/usr/bin/env python3
r"""Writes the simulated machine of a boot scenario (TestSupport/disk_machine.h):
    write_machine.py FILE SCENARIO

Every machine has the image's root disk: disk 0 of 64 GiB, MBR, with one
active 30 GiB partition at 1 MiB, C:, which Windows both boots through and
runs from; free space follows it. The prefix's own Z: (Wine's view of the Linux root) is a volume on no
disk of the machine. Scenario data_volumes adds blank data disks of every
kind the block-device mapping knows.
"""

import json
import sys

GIB, MIB = 1 << 30, 1 << 20


def volume(n):
    return "\\\\?\\Volume{6d6f7276-0000-0000-0000-%012x}\\" % n


def machine(scenario):
    disks = [{
        "number": 0, "size": 64 * GIB, "model": "Talvern Virtual Disk", "serialNumber": "tv-root",
        "scsiPort": 0, "scsiTargetId": 0, "boot": True, "system": True, "offline": False, "readOnly": False,
        "style": "mbr", "signature": 0x6d6f7276, "partitions": [
            {"offset": MIB, "length": 30 * GIB, "mbrType": 7, "active": True, "system": True, "volume": volume(2)}]}]
    volumes = [
        {"id": volume(2), "fileSystem": "NTFS", "label": "", "letters": ["C"], "host": True},
        {"id": volume(26), "fileSystem": "NTFS", "label": "", "letters": ["Z"], "host": True}]

    def blank(number, size, model, serial, target=0, port=0, attached=True, **more):
        # A block-store volume arrives offline and read-only; instance storage does not.
        disk = {"number": number, "size": size, "model": model, "serialNumber": serial, "scsiPort": port,
                "scsiTargetId": target, "boot": False, "system": False, "offline": attached,
                "readOnly": attached, "style": "raw", "partitions": []}
        disk.update(more)
        disks.append(disk)

    if scenario == "data_volumes":
        # SCSI disks, named by their target id: xvdb (instance storage), xvdf, xvdh.
        blank(1, 8 * GIB, "Talvern Virtual Disk", "tv-eph0", target=1, attached=False)
        blank(2, 16 * GIB, "Talvern Virtual Disk", "tv-ebs1", target=5)
        blank(3, 4 * GIB, "Talvern Virtual Disk", "tv-ebs3", target=7)
        # NVMe block store, which the identification tool names /dev/sdg.
        blank(4, 32 * GIB, "Velk Ductel B NVMe", "vol0b4c5d6e7f8a9b0c1", port=1,
              uniqueId="vol0b4c5d6e7f8a9b0c1", friendlyName="Velk Ductel B Block Storage",
              nvmeVolumeId="vol-0b4c5d6e7f8a9b0c1", nvmeDeviceName="/dev/sdg")
        # NVMe instance storage, which the metadata does not list.
        blank(5, 16 * GIB, "Velk NVMe Instance Storage", "Velk5e6f7a8b9c0d1e2f3", port=2, attached=False,
              uniqueId="Velk5e6f7a8b9c0d1e2f3", friendlyName="Velk NVMe Instance Storage")
    return {"disks": disks, "volumes": volumes, "nextVolume": 1}


def main():
    path, scenario = sys.argv[1:]
    with open(path, "w") as f:
        json.dump(machine(scenario), f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
