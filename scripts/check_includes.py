#!/usr/bin/env python3
"""Compiles every source file of a configured build once without the precompiled header, so a
file that leans on the header for an include it lacks fails here. Unoptimised and through ccache
(when installed), so a second run over unchanged files costs seconds.

usage: check_includes.py BUILD_DIR [JOBS]"""
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor


CCACHE = shutil.which("ccache")
OBJECTS = tempfile.mkdtemp(prefix="tl-includes-")


def compile_alone(entry):
    args = shlex.split(entry["command"])
    if args[0].endswith("ccache"):
        args = args[1:]
    out, skip = ([CCACHE] if CCACHE else []), False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-include", "-o"):
            skip = True  # drops the precompiled header and the object file
            continue
        if a in ("-c", "-Winvalid-pch", "-fpch-preprocess") or a.startswith("-O"):
            continue
        out.append(a)
    obj = os.path.join(OBJECTS, entry["file"].replace("/", "_") + ".o")
    out += ["-O0", "-c", "-o", obj]
    r = subprocess.run(out, cwd=entry["directory"], capture_output=True, text=True)
    if os.path.exists(obj):
        os.remove(obj)
    return entry["file"], r.returncode, r.stderr


def main():
    build = sys.argv[1]
    jobs = int(sys.argv[2]) if len(sys.argv) > 2 else os.cpu_count() or 2
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = [e for e in json.load(f) if "-include" in e["command"]]
    failed = 0
    with ThreadPoolExecutor(jobs) as pool:
        for path, rc, err in pool.map(compile_alone, entries):
            if rc != 0:
                failed += 1
                print(f"--- {path} does not compile without the precompiled header:\n{err}")
    shutil.rmtree(OBJECTS, ignore_errors=True)
    print(f"check_includes: {len(entries)} files, {failed} failed")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
