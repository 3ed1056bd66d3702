"""Turns a build's compile commands into syntax-only checks (scripts/fuzz --check).

Reads `ninja -t commands` on standard input and prints, for each object compile whose
object is not listed in the file named by the first argument (objects already built), one
shell line: the compiler (without the compiler cache, which does not keep syntax-only runs)
run with -fsyntax-only in the command's folder, its diagnostics into LOGDIR/N.log (the
second argument). Precompiled-header builds are left out: they are built, not checked.
The largest units (by the bytes of their sources) come first, so the longest do not start
last.
"""
import os
import re
import shlex
import sys


def size_of(path: str) -> int:
    """The bytes of a source, or of the sources a unity batch includes."""
    try:
        if "/Unity/" not in path:
            return os.path.getsize(path)
        included = re.findall(r'^\s*#include\s+"([^"]+)"', open(path).read(), re.M)
        return sum(os.path.getsize(f) for f in included if os.path.exists(f))
    except OSError:
        return 0


def main() -> None:
    built = {line.strip() for line in open(sys.argv[1]) if line.strip()}
    logdir = sys.argv[2]
    units = []
    for line in sys.stdin:
        words = shlex.split(line)
        folder = None
        if len(words) > 3 and words[0] == "cd" and words[2] == "&&":
            folder, words = words[1], words[3:]
        if "-c" not in words or "-o" not in words:
            continue
        out = words[words.index("-o") + 1]
        if not out.endswith(".o") or out in built or any(w == "-emit-pch" for w in words):
            continue
        # From the compiler on: the launcher (cmake -E env ... ccache) goes.
        start = next((i for i, w in enumerate(words) if w.endswith(("clang++", "clang", "c++", "g++"))), None)
        if start is None:
            continue
        check = []
        skip = False
        for w in words[start:]:
            if skip:
                skip = False
            elif w in ("-o", "-MF", "-MT"):
                skip = True
            elif w not in ("-c", "-MD"):
                check.append(w)
        check.append("-fsyntax-only")
        units.append((size_of(words[-1]), folder, out, check))
    units.sort(key=lambda u: -u[0])
    for n, (_, folder, out, check) in enumerate(units, 1):
        cd = f"cd {shlex.quote(folder)} && " if folder else ""
        log = shlex.quote(f"{logdir}/{n}.log")
        print(f"{cd}{shlex.join(check)} 2>{log} || {{ echo {shlex.quote(out)} >>{log}.failed; exit 1; }}")


if __name__ == "__main__":
    main()
