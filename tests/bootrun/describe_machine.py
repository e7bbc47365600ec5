#!/usr/bin/env python3
r"""Describes a simulated machine (TestSupport/disk_machine.h) for the boot
scenarios' checks, one line each:
    describe_machine.py MACHINE_FILE
      disk <n>: <style> <online|offline> <writable|read-only> partitions <offset>+<length> ...
      <L>: disk <n> <style> <file system|RAW> label=<label> files=<names>
      (no letter): disk <n> ...
A volume's files are those in its folder beside the machine file
("letters/<L>"); the prefix's own drives (host volumes) list none.
"""

import json
import os
import sys


def main():
    path = sys.argv[1]
    with open(path) as f:
        m = json.load(f)
    folder = os.path.dirname(path)
    where = {}
    for d in sorted(m["disks"], key=lambda d: d["number"]):
        parts = " ".join("%d+%d" % (p["offset"], p["length"]) for p in d["partitions"])
        print("disk %d: %s %s %s partitions %s" % (
            d["number"], d["style"], "offline" if d["offline"] else "online",
            "read-only" if d["readOnly"] else "writable", parts or "none"))
        for p in d["partitions"]:
            if p.get("volume"):
                where[p["volume"].lower()] = d
    for v in sorted(m["volumes"], key=lambda v: (v["letters"] or ["~"])[0]):
        d = where.get(v["id"].lower())
        files = []
        if v["letters"] and not v.get("host"):
            at = os.path.join(folder, "letters", v["letters"][0].upper())
            files = sorted(os.listdir(at)) if os.path.isdir(at) else ["<no folder>"]
        print("%s: %s %s label=%s files=%s" % (
            ",".join(v["letters"]) or "(no letter)",
            "disk %d %s" % (d["number"], d["style"]) if d else "no disk",
            v["fileSystem"] or "RAW", v["label"], ",".join(files)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
