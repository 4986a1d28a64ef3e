"""The README's "Your first record" as a new user runs it: its sh blocks,
read off the page, pasted into a shell whose environment has PATH, HOME and
TERM alone, on a terminal (a pseudo-terminal that is the shell's
controlling one), in an empty folder. The password is typed at the
command's prompt; what the block prints must be that password, and the
terminal must not show it.

Usage: readme_first_record.py README.md DIR [PATH]
DIR is made, and must not exist; PATH is the shell's (by default this
process's)."""
import fcntl
import os
import select
import subprocess
import sys
import termios
import time

from doc_blocks import shell

TYPED = "pässword from the README".encode()


def read_until(master, wanted, proc, seconds):
    """What the terminal shows until |wanted| is among it, |proc| ends or
    |seconds| pass."""
    shown = b""
    deadline = time.monotonic() + seconds
    while wanted not in shown and time.monotonic() < deadline:
        if select.select([master], [], [], 0.1)[0]:
            try:
                shown += os.read(master, 4096)
            except OSError:  # EIO: the shell and its children are gone
                break
        elif proc.poll() is not None:
            break
    return shown


def run(readme, folder, path):
    """(exit status, standard output, standard error, what the terminal
    showed) of the section's code, the password typed at its prompt."""
    with open(readme, encoding="utf-8") as f:
        code = shell(f.read(), "Your first record")
    os.mkdir(folder)
    master, slave = os.openpty()

    def take_terminal():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    env = {"PATH": path, "HOME": folder, "TERM": "xterm"}
    proc = subprocess.Popen(["sh", "-e", "-c", code], cwd=folder, env=env, stdin=slave,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=take_terminal)
    os.close(slave)
    try:
        # A key pair first: the prompt comes after it, and what is typed
        # before would be echoed.
        shown = read_until(master, b"Password: ", proc, 120)
        if b"Password: " in shown:
            os.write(master, TYPED + b"\r")  # Enter
        out, err = proc.communicate(timeout=120)
        shown += read_until(master, b"\0", proc, 0.5)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(master)
    return proc.returncode, out, err, shown


def failures(readme, folder, path):
    """What is wrong with the first record, as lines; none when it runs."""
    status, out, err, shown = run(readme, folder, path)
    wrong = []
    if b"Password: " not in shown:
        wrong.append("no prompt on the terminal; it showed %r" % shown)
    if TYPED in shown:
        wrong.append("the typed password was shown on the terminal: %r" % shown)
    if status != 0:
        wrong.append("exit status %d: %s" % (status, err.decode(errors="replace")))
    if out != TYPED:
        wrong.append("it printed %r, not the typed %r" % (out, TYPED))
    return wrong


if __name__ == "__main__":
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    wrong = failures(sys.argv[1], sys.argv[2],
                     sys.argv[3] if len(sys.argv) == 4 else os.environ["PATH"])
    for line in wrong:
        print("FAIL: the README's first record: " + line)
    sys.exit(1 if wrong else 0)
