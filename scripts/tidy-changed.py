#!/usr/bin/env python3
"""clang-tidy with the checks of .clang-tidy on the sources of src/ and tests/ that the build
compiles, skipping each one that passed before and has not changed since.

A source counts as unchanged when its compile command, the clang-tidy version, .clang-tidy and
the content of the source and of every file it includes (the build's own dependency record,
`ninja -t deps`) are as they were when it last passed. Those keys are kept in
BUILD/clang-tidy-passed.json; a source with a finding is not kept, so it is checked again next
time. With --all (scripts/test.sh passes it under CI=true) every source is checked.

Usage: tidy-changed.py BUILD ROOT [--all] [-j N]
Prints the findings only; exits 1 when there is one.
"""
import argparse
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys

TIDY = "clang-tidy-14"


def ninja_deps(build):
    """Object file (relative to build) -> the files it was compiled from, as absolute paths."""
    try:
        out = subprocess.run(["ninja", "-C", build, "-t", "deps"], capture_output=True,
                             text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return {}
    deps = {}
    current = None
    for line in out.splitlines():
        if not line.strip():
            current = None
        elif not line.startswith(" "):
            target, _, state = line.partition(": ")
            # A record older than the object (STALE) says nothing certain about it.
            current = [] if "(VALID)" in state else None
            if current is not None:
                deps[os.path.normpath(target)] = current
        elif current is not None:
            current.append(os.path.normpath(os.path.join(build, line.strip())))
    return deps


def output_of(entry):
    args = entry.get("arguments") or shlex.split(entry["command"])
    for i, arg in enumerate(args[:-1]):
        if arg == "-o":
            return os.path.normpath(args[i + 1])
    return None


class Hashes:
    def __init__(self):
        self.known = {}

    def of(self, path):
        if path not in self.known:
            h = hashlib.sha256()
            try:
                with open(path, "rb") as f:
                    h.update(f.read())
                self.known[path] = h.hexdigest()
            except OSError:
                self.known[path] = "missing"
        return self.known[path]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("root")
    ap.add_argument("--all", action="store_true")
    ap.add_argument("-j", type=int, default=os.cpu_count() or 1)
    opts = ap.parse_args()
    build = os.path.abspath(opts.build)
    root = os.path.abspath(opts.root)

    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    wanted = re.compile("^" + re.escape(root) + "/(src|tests)/")
    version = subprocess.run([TIDY, "--version"], capture_output=True, text=True).stdout
    hashes = Hashes()
    common = version + "\0" + hashes.of(os.path.join(root, ".clang-tidy"))
    deps = ninja_deps(build)

    cache_path = os.path.join(build, "clang-tidy-passed.json")
    try:
        with open(cache_path) as f:
            passed = json.load(f)
    except (OSError, ValueError):
        passed = {}
    had_cache = bool(passed)

    keys = {}
    todo = []
    for entry in entries:
        source = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
        if not wanted.match(source) or source in keys:
            continue
        output = output_of(entry)
        inputs = deps.get(output) if output else None
        if inputs is None:
            key = None  # no dependency record: always checked
        else:
            h = hashlib.sha256(common.encode())
            h.update((entry.get("command") or " ".join(entry["arguments"])).encode())
            for path in sorted(set(inputs) | {source}):
                h.update(("\0" + path + "\0" + hashes.of(path)).encode())
            key = h.hexdigest()
        keys[source] = key
        if opts.all or key is None or passed.get(source) != key:
            todo.append(source)

    def check(source):
        r = subprocess.run([TIDY, "-p", build, "--quiet", source], capture_output=True, text=True)
        return source, r.returncode, r.stdout, r.stderr

    noise = re.compile(r"^(\d+ warnings?( and \d+ errors?)? generated\.|Suppressed \d+ warnings|"
                       r"Use -header-filter|\d+ warnings? treated as errors?)")
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, opts.j)) as pool:
        for source, code, out, err in pool.map(check, todo):
            shown = [l for l in (out + err).splitlines() if l and not noise.match(l)]
            if code != 0 or any(": warning: " in l or ": error: " in l for l in shown):
                failed += 1
                passed.pop(source, None)
                print("\n".join(shown) or "%s: clang-tidy exited with %d" % (source, code))
            elif keys[source] is not None:
                passed[source] = keys[source]

    # Only sources the build still has are kept.
    passed = {s: k for s, k in passed.items() if s in keys}
    with open(cache_path + ".new", "w") as f:
        json.dump(passed, f, indent=0, sort_keys=True)
    os.replace(cache_path + ".new", cache_path)
    why = ("all asked for" if opts.all else "the first time" if not had_cache
           else "the others unchanged since they passed")
    print("clang-tidy: %d of %d sources checked (%s), %d with findings"
          % (len(todo), len(keys), why, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
