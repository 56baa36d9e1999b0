#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Instructions in the main loops of row functions, from an object's
disassembly: for every function whose demangled name contains one of the
given words, the body of each backward branch (its target up to the branch)
is a loop, and the largest one is the row's main loop (the few stores of a
plane loop inside it are counted once). Divided by the pixels of one pass,
the static count per pixel of the row; a row whose loop calls out of line
is not measured by it. Usage:
  scripts/loop_instructions.py OBJDUMP OBJECT WORD [WORD...]
prints one line per function: instructions of its largest loop, the
function's name (aarch64-linux-gnu-objdump for build-aarch64's objects)."""
import re
import subprocess
import sys


def functions(objdump, obj):
    out = subprocess.run([objdump, "-d", "-C", "--no-show-raw-insn", obj], check=True,
                         capture_output=True, text=True).stdout
    name, body = None, []
    for line in out.splitlines():
        m = re.match(r"^([0-9a-f]+) <(.*)>:$", line)
        if m:
            if name:
                yield name, body
            name, body = m.group(2), []
            continue
        m = re.match(r"^\s+([0-9a-f]+):\s+(\S+)\s*(.*)$", line)
        if m and name:
            body.append((int(m.group(1), 16), m.group(2), m.group(3)))
    if name:
        yield name, body


BRANCH = re.compile(r"^(b|b\.\w+|cbn?z|tbn?z|j\w+)$")


def loops(body):
    index = {addr: i for i, (addr, _, _) in enumerate(body)}
    found = []
    for i, (addr, op, args) in enumerate(body):
        if not BRANCH.match(op):
            continue
        m = re.search(r"\b([0-9a-f]+) <", args)
        if not m:
            continue
        target = int(m.group(1), 16)
        if target <= addr and target in index:
            found.append((index[target], i))
    return found


def main():
    objdump, obj, words = sys.argv[1], sys.argv[2], sys.argv[3:]
    for name, body in functions(objdump, obj):
        if not any(w in name for w in words):
            continue
        ls = loops(body)
        # innermost: loops containing no other loop
        inner = ls  # the main loop: the largest (inner loops of a few stores sit inside it)
        if not inner:
            continue
        size = max(e - s + 1 for s, e in inner)
        print(f"{size:5d}  {name}")


if __name__ == "__main__":
    main()
