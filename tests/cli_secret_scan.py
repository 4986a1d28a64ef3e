"""No copy of a password outlives its record in encrypt-pass: gdb runs the
command and stops it at its first write of records, whose passwords'
buffers are still there, and again as it exits (the exit_group system
call), and dumps its memory (gcore) each time: a dump must hold no
password's second half (malloc writes its own pointers over the start of a
chunk it takes back). A control run stops at its first generate_epwd call
for a password instead and must find them, so that a scan that sees nothing
cannot pass. Once for one password from a pipe, once for --lines on four
threads. The dumps hold every page, those that the command leaves out of
core files too.

The command makes itself undumpable, so that only CAP_SYS_PTRACE reads its
memory. As root, gdb reads it as it is. As any other user, this first
checks that the command's own user cannot open its memory, then scans with
DUMPABLE_SHIM preloaded, which leaves the command's PR_SET_DUMPABLE undone
and changes nothing else.

Usage: cli_secret_scan.py ENCRYPT_PASS KEY.pub.pem DUMPABLE_SHIM
Exits 77 (skipped, said on stdout) without gdb."""
import os
import shlex
import secrets
import shutil
import string
import subprocess
import sys
import tempfile

tool, key, shim = sys.argv[1:4]


def skip(reason):
    print("SKIPPED: " + reason)
    sys.exit(77)


if shutil.which("gdb") is None:
    skip("no gdb")
as_root = os.geteuid() == 0


def letters(n):
    return "".join(secrets.choice(string.ascii_letters) for _ in range(n))


def copies(args, stdin, needle, stop, preload=None):
    """Copies of |needle| in the command's memory where gdb stopped it."""
    with tempfile.TemporaryDirectory() as work:
        given, core = os.path.join(work, "in"), os.path.join(work, "core")
        with open(given, "wb") as f:
            f.write(stdin)
        stop_at = {
            # The first call is a password's: the key is checked by
            # public_encrypt, before any password is read.
            "a call": ["break -qualified generate_epwd"],
            # Its first write: the records, made from every password of the
            # input, whose buffers are still there.
            "its output": ["catch syscall write"],
            "exit": ["catch syscall exit_group"],
        }[stop]
        stop_at = [word for command in stop_at for word in ("-ex", command)]
        if preload:
            stop_at = ["-ex", "set environment LD_PRELOAD=" + preload] + stop_at
        command = [
            "gdb", "-nx", "-batch", "-ex", "set pagination off", "-ex", "set confirm off",
            "-ex", "set breakpoint pending on",
            # The passwords' pages are left out of core dumps (MADV_DONTDUMP):
            # the scan reads them all the same.
            "-ex", "set dump-excluded-mappings on"] + stop_at + [
            "-ex", "run %s < %s > %s" % (" ".join(map(shlex.quote, args)), shlex.quote(given),
                                    shlex.quote(os.path.join(work, "out"))),
            "-ex", "gcore " + core, "-ex", "kill", tool]
        try:
            result = subprocess.run(command, capture_output=True, text=True, timeout=300)
        except subprocess.TimeoutExpired as timeout:
            sys.exit("FAIL: gdb did not finish in 300 s (%s):\n%s" % (stop, timeout.stdout))
        if not os.path.exists(core):
            sys.exit("FAIL: gdb made no dump (%s):\n%s%s" % (stop, result.stdout, result.stderr))
        with open(core, "rb") as f:
            return f.read().count(needle)


# Every password ends in the same 16 letters, the needle.
needle = letters(16)
one = (letters(16) + needle + "\n").encode()
many = "".join(letters(16) + needle + "\n" for _ in range(2000)).encode()
base = ["--key", key, "--kvnopub", "1"]
def memory_readable_by_its_user():
    """Whether this user can read the command's memory once it has started.
    Its key file is a FIFO: the command opens it after it has made itself
    undumpable, and waits there until this side opens it too."""
    with tempfile.TemporaryDirectory() as work:
        fifo = os.path.join(work, "key.pem")
        os.mkfifo(fifo)
        proc = subprocess.Popen([tool, "--key", fifo, "--kvnopub", "1"], stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            with open(fifo, "wb") as writer:
                try:
                    with open("/proc/%d/mem" % proc.pid, "rb"):
                        readable = True
                except PermissionError:
                    readable = False
                with open(key, "rb") as f:
                    writer.write(f.read())
            proc.communicate(b"pw", timeout=60)
        finally:
            proc.kill()
            proc.wait()
        return readable


if as_root:
    print("as root: the command's memory is readable whatever it does; its undumpability "
          "is checked when a user without CAP_SYS_PTRACE runs this")
else:
    if memory_readable_by_its_user():
        sys.exit("FAIL: the command's memory is readable by its own user: it is not undumpable")
    print("as this user: the command's memory cannot be opened (/proc/PID/mem): undumpable")
preload = None if as_root else shim
for name, args, stdin in [("one password", base, one),
                          ("--lines --jobs 4", base + ["--lines", "--jobs", "4"], many)]:
    control = copies(args, stdin, needle.encode(), "a call", preload)
    print("%s, stopped at a call: %d copies found" % (name, control))
    if control < 1:
        sys.exit("FAIL: the scan found no copy even while the passwords were in use")
    for stop in ["its output", "exit"]:
        found = copies(args, stdin, needle.encode(), stop, preload)
        print("%s, stopped at %s: %d copies found" % (name, stop, found))
        if found:
            sys.exit("FAIL: %d copies of a password outlived the records" % found)
