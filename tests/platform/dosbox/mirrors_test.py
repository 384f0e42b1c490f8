#!/usr/bin/env python3
"""The stub's nasm mirrors of two C headers say what the headers say.

stub.asm repeats the exit statuses of stub_status.h, and image_format.inc
the field offsets of image_format.h (the offsets its comments give, which
the header's own static_assert ties to the layout): a value changed on one
side only would make the stub and its callers disagree.

usage: mirrors_test.py SOURCE_DIR
"""
import re
import sys


def main(root):
    stub = f"{root}/platform/dos/stub"
    faults = []

    header = open(f"{stub}/stub_status.h").read()
    asm = open(f"{stub}/stub.asm").read()
    statuses = {m[0]: int(m[1]) for m in re.findall(r"#define QBX_STUB_(\w+)\s+(\d+)", header)}
    mirrored = {m[0]: int(m[1]) for m in re.findall(r"^ST_(\w+)\s+equ\s+(\d+)", asm, re.M)}
    if not statuses:
        faults.append("stub_status.h: no statuses found")
    for name, value in statuses.items():
        if mirrored.get(name) != value:
            faults.append(f"status {name}: {value} in stub_status.h, {mirrored.get(name)} in stub.asm")
    for name in mirrored.keys() - statuses.keys():
        faults.append(f"status {name}: in stub.asm only")

    fmt = open(f"{root}/platform/dos/image_format.h").read()
    inc = open(f"{stub}/image_format.inc").read()
    fields = {m[0].upper(): int(m[1], 16)
              for m in re.findall(r"\b(\w+)(?:\[\d+\])?;\s*/\* (0x[0-9A-Fa-f]+)", fmt)}
    offsets = {m[0]: int(m[1], 16) for m in re.findall(r"^IMG_(\w+)\s+equ\s+(0x[0-9A-Fa-f]+)", inc, re.M)}
    if len(fields) < 10:
        faults.append(f"image_format.h: only {len(fields)} fields found")
    for name, value in fields.items():
        if offsets.get(name) != value:
            faults.append(f"field {name}: 0x{value:02X} in image_format.h, {offsets.get(name)} in image_format.inc")
    for name in offsets.keys() - fields.keys():
        faults.append(f"field {name}: in image_format.inc only")
    for what, pattern in (("VERSION", r"QBX_IMAGE_VERSION\s+(\d+)"), ("HEADER_SIZE", r"QBX_IMAGE_HEADER_SIZE\s+(\d+)")):
        a, b = re.search(r"#define " + pattern, fmt), re.search(pattern.replace(r"\s+", r"\s+equ\s+"), inc)
        if not a or not b or a[1] != b[1]:
            faults.append(f"QBX_IMAGE_{what} differs")

    for f in faults:
        print("FAULT: " + f)
    print(f"{len(statuses)} statuses, {len(fields)} header fields compared, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
