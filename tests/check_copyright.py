"""debian/copyright against the files: every licence that licensecheck finds
in a file of the source is the licence that debian/copyright gives that
file.

Usage: check_copyright.py SOURCE_DIR  (with Debian's python3 -I: the
source's debian/ folder would hide python3-debian's module of that name)"""
import os
import subprocess
import sys

from debian.copyright import Copyright

SRC = sys.argv[1]
# Files whose text names other works' licences without holding any of their
# code: the npm lock file lists the licence of each package it pins.
NAMES_OTHERS = {"bindings/node/package-lock.json", "examples/node/package-lock.json"}



def source_files():
    """What git tracks, or in a copy without git history (a source tarball)
    every file but build output."""
    try:
        tracked = subprocess.run(["git", "-C", SRC, "ls-files", "-z"], capture_output=True, text=True)
        if tracked.returncode == 0:
            return [f for f in tracked.stdout.split("\0") if f]
    except FileNotFoundError:  # no git installed
        pass
    files = []
    for top, dirs, names in os.walk(SRC):
        dirs[:] = [d for d in dirs if d not in {".git", "build", "node_modules", "__pycache__",
                                                 "target"} and not d.startswith("obj-")]
        files += [os.path.relpath(os.path.join(top, n), SRC) for n in names]
    return sorted(files)


files = source_files()
with open(os.path.join(SRC, "debian", "copyright"), encoding="utf-8") as f:
    copyright = Copyright(f)
found = subprocess.run(["licensecheck", "--machine", "--lines=0", "--check=.*",
                        "--shortname-scheme=spdx", "--"] + files, cwd=SRC, check=True,
                       capture_output=True, text=True, env=dict(os.environ, LC_ALL="C.UTF-8")).stdout
wrong = []
counted = {}
for line in found.splitlines():
    path, licence = line.split("\t")[:2]
    counted[licence] = counted.get(licence, 0) + 1
    if licence == "UNKNOWN" or path in NAMES_OTHERS:
        continue
    paragraph = copyright.find_files_paragraph(path)
    stated = paragraph.license.synopsis if paragraph else "(no Files stanza)"
    if licence != stated:
        wrong.append("%s: licensecheck finds %s, debian/copyright says %s" % (path, licence, stated))
print("licensecheck on %d files: %s" % (len(files), ", ".join(
    "%s %d" % item for item in sorted(counted.items()))))
if wrong:
    sys.exit("FAIL: debian/copyright does not match the files:\n  " + "\n  ".join(wrong))
print("debian/copyright gives every licence licensecheck finds")
