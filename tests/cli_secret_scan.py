"""No copy of a password outlives its record in encrypt-pass: gdb runs the
command and stops it at its first write of records, whose passwords'
buffers are still there, and again as it exits (the exit_group system
call), and dumps its memory (gcore) each time: a dump must hold no
password's second half (malloc writes its own pointers over the start of a
chunk it takes back). A control run stops at its first generate_epwd call
for a password instead and must find them, so that a scan that sees nothing
cannot pass. Once for one password from a pipe, once for --lines on four
threads.

The command makes itself undumpable, so its memory can be read only with
CAP_SYS_PTRACE: as root, or, for any other user, in a user namespace of its
own (unshare --map-root-user), where the command runs too.

Usage: cli_secret_scan.py ENCRYPT_PASS KEY.pub.pem
Exits 77 (skipped, said on stdout) without gdb or, not as root, without a
user namespace."""
import os
import shlex
import secrets
import shutil
import string
import subprocess
import sys
import tempfile

tool, key = sys.argv[1:3]


def skip(reason):
    print("SKIPPED: " + reason)
    sys.exit(77)


if shutil.which("gdb") is None:
    skip("no gdb")
prefix = []
if os.geteuid() != 0:
    prefix = ["unshare", "--user", "--map-root-user"]
    if subprocess.run(prefix + ["true"], capture_output=True).returncode != 0:
        skip("not root, and no user namespace to read an undumpable process's memory in")


def letters(n):
    return "".join(secrets.choice(string.ascii_letters) for _ in range(n))


def copies(args, stdin, needle, stop):
    """Copies of |needle| in the command's memory where gdb stopped it."""
    with tempfile.TemporaryDirectory() as work:
        given, core = os.path.join(work, "in"), os.path.join(work, "core")
        with open(given, "wb") as f:
            f.write(stdin)
        stop_at = {
            # The first call checks the key, before any password is read.
            "a call": ["break -qualified generate_epwd", "ignore 1 1"],
            # Its first write: the records, made from every password of the
            # input, whose buffers are still there.
            "its output": ["catch syscall write"],
            "exit": ["catch syscall exit_group"],
        }[stop]
        stop_at = [word for command in stop_at for word in ("-ex", command)]
        command = prefix + [
            "gdb", "-nx", "-batch", "-ex", "set pagination off", "-ex", "set confirm off",
            "-ex", "set breakpoint pending on"] + stop_at + [
            "-ex", "run %s < %s > %s" % (" ".join(map(shlex.quote, args)), shlex.quote(given),
                                    shlex.quote(os.path.join(work, "out"))),
            "-ex", "gcore " + core, "-ex", "kill", tool]
        result = subprocess.run(command, capture_output=True, text=True, timeout=600)
        if not os.path.exists(core):
            sys.exit("FAIL: gdb made no dump (%s):\n%s%s" % (stop, result.stdout, result.stderr))
        with open(core, "rb") as f:
            return f.read().count(needle)


# Every password ends in the same 16 letters, the needle.
needle = letters(16)
one = (letters(16) + needle + "\n").encode()
many = "".join(letters(16) + needle + "\n" for _ in range(2000)).encode()
base = ["--key", key, "--kvnopub", "1"]
for name, args, stdin in [("one password", base, one),
                          ("--lines --jobs 4", base + ["--lines", "--jobs", "4"], many)]:
    control = copies(args, stdin, needle.encode(), "a call")
    print("%s, stopped at a call: %d copies found" % (name, control))
    if control < 1:
        sys.exit("FAIL: the scan found no copy even while the passwords were in use")
    for stop in ["its output", "exit"]:
        found = copies(args, stdin, needle.encode(), stop)
        print("%s, stopped at %s: %d copies found" % (name, stop, found))
        if found:
            sys.exit("FAIL: %d copies of a password outlived the records" % found)
