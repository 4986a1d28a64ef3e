"""encrypt-pass as a shell user runs it: the records it prints are decrypted
here by Python's cryptography package and the openssl CLI and read by
Python's json module; the password through a pipe, a pseudo-terminal (Ctrl-Z
at the prompt of a job of an interactive shell too) and --lines; every usage
error and failure with its exit status and message, the key files a user may
hand over by mistake with the command that each message gives run as
written; its manual page against its --help.

Usage: cli_test.py ENCRYPT_PASS MAN_PAGE
  (the built command and page, or encrypt-pass from PATH and the installed
  page, compressed or not)"""
import base64
import fcntl
import gzip
import json
import os
import re
import resource
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty
import unittest

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

import openssl_cli

TOOL, MAN_PAGE = sys.argv.pop(1), sys.argv.pop(1)
TOOL = os.path.abspath(TOOL) if os.sep in TOOL else TOOL  # some tests run elsewhere
SANITIZED = bool(os.environ.get("ENCRYPT_PASS_SANITIZE"))
KEY = openssl_cli.key_path("rsa2048.pub.pem")
with open(openssl_cli.key_path("rsa2048.pem"), "rb") as f:
    PRIVATE = serialization.load_pem_private_key(f.read(), None)
MEMBERS = ["base64_size", "cipher_size", "enc_base64", "kvnopub"]
USAGE = "Usage: encrypt-pass --key FILE --kvnopub JSON"


def run(args, stdin=b"", **kwargs):
    return subprocess.run(openssl_cli.EMULATOR + [TOOL] + args, input=stdin, capture_output=True,
                          timeout=300, **kwargs)


def openssl(*args, **kwargs):
    subprocess.run(["openssl"] + list(args), check=True, capture_output=True, **kwargs)


def refuse_constant(name):
    raise ValueError("not JSON: " + name)


def strict_json(line):
    """|line| (text or bytes) as a strict JSON parser reads it: UTF-8 with no
    byte-order mark, no NaN or Infinity, no lone surrogate in a string."""
    if isinstance(line, bytes):
        line = line.decode("utf-8")  # strict: json.loads of bytes would skip a BOM
    value = json.loads(line, parse_constant=refuse_constant)
    json.dumps(value, ensure_ascii=False).encode("utf-8")  # a lone surrogate fails here
    return value


def decrypt(line, mode="pkcs1", private=PRIVATE):
    """The password in one record line, and its kvnopub."""
    record = strict_json(line)
    assert list(record) == MEMBERS, record
    cipher = base64.b64decode(record["enc_base64"], validate=True)
    size = (private.key_size + 7) // 8
    assert record["cipher_size"] == len(cipher) == size, record
    assert record["base64_size"] == len(record["enc_base64"]), record
    if mode == "pkcs1":
        plain = private.decrypt(cipher, padding.PKCS1v15())
    elif mode == "oaep":
        plain = private.decrypt(cipher, padding.OAEP(padding.MGF1(hashes.SHA1()), hashes.SHA1(),
                                                     None))
    else:
        numbers = private.private_numbers()
        m = pow(int.from_bytes(cipher, "big"), numbers.d, numbers.public_numbers.n)
        plain = m.to_bytes(size, "big")
    return plain, record["kvnopub"]


def weak_key_warning(key, bits):
    return ("encrypt-pass: warning: %s: a %d-bit key, under 2048 bits, within reach of factoring: "
            "others may decrypt its records (use 2048 bits or more)\n" % (key, bits))


class OnePassword(unittest.TestCase):
    def test_pipe_under_each_padding(self):
        raw = bytes([1]) + bytes(range(1, 256))  # a number below any 2048-bit modulus, no NUL
        for mode, given, password in [
            ("pkcs1", "pässwörd ✓\n".encode(), "pässwörd ✓".encode()),
            ("oaep", "pässwörd ✓\n".encode(), "pässwörd ✓".encode()),
            ("none", raw, raw),
        ]:
            with self.subTest(mode=mode):
                result = run(["--key", KEY, "--kvnopub", "7", "--padding", mode], given)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                line = result.stdout.decode()
                self.assertTrue(line.endswith("\n") and line.count("\n") == 1, line)
                self.assertEqual(decrypt(line, mode), (password, 7))

    def test_input_bytes_less_one_line_end(self):
        # One LF or CR LF, as --lines drops it; an empty password only with
        # --allow-empty.
        for given, password, more in [
            (b"pw\n", b"pw", []), (b"pw", b"pw", []), (b"pw\n\n", b"pw\n", []),
            (b"pw\r\n", b"pw", []), (b"pw\r\r\n", b"pw\r", []), (b"pw\r", b"pw\r", []),
            (b"\rpw\n\r\n", b"\rpw\n", []), (b" two words \n", b" two words ", []),
            (b"\n", b"", ["--allow-empty"]), (b"\r\n", b"", ["--allow-empty"]),
            (b"", b"", ["--allow-empty"]), (b"pw\n", b"pw", ["--allow-empty"]),
        ]:
            with self.subTest(given=given, options=more):
                result = run(["--key", KEY, "--kvnopub", '"v7"'] + more, given)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertEqual(decrypt(result.stdout), (password, "v7"))
        # The independent CLI agrees.
        result = run(["--key", KEY, "--kvnopub", "1"], b"by openssl\n")
        cipher = base64.b64decode(strict_json(result.stdout)["enc_base64"])
        self.assertEqual(openssl_cli.decrypt(cipher), b"by openssl")

    def test_every_kvnopub_that_is_one_json_number_or_string(self):
        # Copied as given: the record reads back the same value, with
        # exactly its four members, in both modes.
        for kvnopub in ['7', '0', '-12', '3.25', '6.02e23', '"2024-05"', '""', '"v\\"7\\""',
                        '"line\\nbreak"', '"\\u00e9t\u00e9 \u2713"', '"}, \\"kvnopub\\": 1, {"']:
            with self.subTest(kvnopub=kvnopub):
                result = run(["--key", KEY, "--kvnopub", kvnopub], b"pw")
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertEqual(decrypt(result.stdout), (b"pw", json.loads(kvnopub)))
                result = run(["--key", KEY, "--kvnopub", kvnopub, "--lines"], b"a\nb\n")
                lines = result.stdout.decode().splitlines()
                self.assertEqual([decrypt(line) for line in lines],
                                 [(b"a", json.loads(kvnopub)), (b"b", json.loads(kvnopub))])

    def test_kvnopub_taken_only_as_one_value_from_its_first_byte_to_its_last(self):
        # Generated: each value alone, and with each thing around it that a
        # JSON parser forgives or a shell or an editor adds. Taken exactly
        # when nothing is around it, and then a strict parser reads the
        # record with the value as it was given.
        values = ["7", "-0", "2.5e-3", '"v7"', '""', '"\\u00e9t\u00e9"']
        around = ["\ufeff", " ", "\t", "\r", "\n", "\x0c", "/**/", "//", "\u00a0", "\u2028", ",",
                  "x"]
        cases = [(value, "", "") for value in values]
        cases += [(value, text, "") for value in values for text in around]
        cases += [(value, "", text) for value in values for text in around]
        for value, before, after in cases:
            kvnopub = before + value + after
            with self.subTest(kvnopub=kvnopub):
                result = run(["--key", KEY, "--kvnopub", kvnopub], b"pw")
                if before or after:
                    self.assertEqual((result.returncode, result.stdout), (2, b""))
                else:
                    self.assertEqual((result.returncode, result.stderr), (0, b""))
                    self.assertEqual(decrypt(result.stdout), (b"pw", json.loads(value)))
                    self.assertTrue(result.stdout.endswith((":" + value + "}\n").encode()))

    def test_help_and_version(self):
        result = run(["--help"])
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        text = result.stdout.decode()
        self.assertTrue(text.startswith(USAGE), text)
        for option in ["--key", "--kvnopub", "--padding", "--lines", "--jobs", "--help",
                       "--version", "pkcs1", "oaep", "none"]:
            self.assertIn(option, text)
        result = run(["--version"])
        self.assertEqual(result.returncode, 0)
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "include",
                               "encrypt_pass.h")) as header:
            version = next(line.split('"')[1] for line in header
                           if line.startswith("#define ENCRYPT_PASS_VERSION_STRING"))
        self.assertEqual(result.stdout.decode().splitlines()[0], "encrypt-pass " + version)
        # Neither says nothing where it cannot be written.
        for option in ["--help", "--version"]:
            with self.subTest(option=option), open("/dev/full", "wb") as full:
                result = subprocess.run(openssl_cli.EMULATOR + [TOOL, option], stdout=full,
                                        stderr=subprocess.PIPE, timeout=60)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr,
                                 b"encrypt-pass: standard output: No space left on device\n")


# The terminals a password is typed at: the command's controlling terminal;
# a terminal in a session with none (setsid -w encrypt-pass < /dev/tty); a
# terminal other than the controlling one.
TERMINALS = ["controlling", "no controlling terminal", "another terminal"]

# Signals whose default action ends the process, sent at the prompt: the
# ones a user meets (timeout -s ALRM, a closed pipe, kill -USR1), one that
# dumps core, a fault sent as a signal, and a real-time one.
ENDING_SIGNALS = [signal.SIGALRM, signal.SIGUSR1, signal.SIGPIPE, signal.SIGUSR2, signal.SIGHUP,
                  signal.SIGTERM, signal.SIGXFSZ, signal.SIGVTALRM, signal.SIGABRT,
                  signal.SIGSEGV, signal.SIGRTMIN + 2]


class Terminal(unittest.TestCase):
    """The password typed at a pseudo-terminal on the tool's standard input,
    with the record to a pipe: the terminal is its controlling terminal, or
    not (TERMINALS)."""

    def start(self, kind="controlling", args=(), preexec=None):
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        other = None
        if kind == "another terminal":
            other_master, other = os.openpty()
            self.addCleanup(os.close, other_master)
            self.addCleanup(os.close, other)

        def take_terminal():
            os.setsid()
            if kind == "controlling":
                fcntl.ioctl(0, termios.TIOCSCTTY, 0)
            elif kind == "another terminal":
                fcntl.ioctl(other, termios.TIOCSCTTY, 0)
            if preexec:
                preexec()

        proc = subprocess.Popen(openssl_cli.EMULATOR + [TOOL, "--key", KEY, "--kvnopub", "3"]
                                + list(args), stdin=slave, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, preexec_fn=take_terminal)
        self.addCleanup(proc.kill)
        shown = self.read_until(master, b"Password: ")
        # On the terminal that is read, whichever it is.
        self.assertEqual(shown, b"Password: ")
        # Echo goes off before the prompt is written.
        self.assertFalse(termios.tcgetattr(slave)[3] & termios.ECHO)
        return master, slave, proc

    def read_until(self, master, wanted, seconds=60):
        shown = b""
        deadline = time.monotonic() + seconds
        while wanted not in shown and time.monotonic() < deadline:
            if select.select([master], [], [], 0.1)[0]:
                try:
                    shown += os.read(master, 4096)
                except OSError:  # EIO: no other end left
                    break
        return shown

    def assert_restored(self, master, slave):
        """Echo on, and nothing that was typed left for the next reader."""
        self.assertTrue(termios.tcgetattr(slave)[3] & termios.ECHO, "echo not restored")
        os.write(master, b"next\n")
        self.assertTrue(select.select([slave], [], [], 60)[0])
        self.assertEqual(os.read(slave, 4096), b"next\n", "what was typed is still queued")

    def test_typed_with_echo_off(self):
        for kind in TERMINALS:
            with self.subTest(terminal=kind):
                master, slave, proc = self.start(kind)
                os.write(master, "tÿped secret\n".encode())
                out, err = proc.communicate(timeout=60)
                self.assertEqual((proc.returncode, err), (0, b""))
                self.assertEqual(decrypt(out), ("tÿped secret".encode(), 3))
                shown = self.read_until(master, b"\n", seconds=1)
                self.assertEqual(shown, b"\r\n")  # the newline that was not echoed
                self.assert_restored(master, slave)

    def test_enter_alone_is_no_password(self):
        master, slave, proc = self.start()
        os.write(master, b"\n")
        out, err = proc.communicate(timeout=60)
        self.assertEqual((proc.returncode, out), (1, b""))
        self.assertEqual(err, b"encrypt-pass: the password is empty (--allow-empty makes a record of it)\n")
        self.assertTrue(termios.tcgetattr(slave)[3] & termios.ECHO, "echo not restored")

    def test_ctrl_c_restores_echo(self):
        master, slave, proc = self.start()
        os.write(master, b"half typ")
        os.write(master, b"\x03")  # the terminal's interrupt character
        out, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, -signal.SIGINT)
        self.assertEqual(out, b"")
        self.assert_restored(master, slave)

    def test_a_hang_up_is_no_password(self):
        # On a terminal that sends no SIGHUP (not the controlling one), or
        # with SIGHUP ignored: the read sees the hang-up, not an empty line.
        def ignore_hangup():
            signal.signal(signal.SIGHUP, signal.SIG_IGN)

        for kind, preexec in [("no controlling terminal", None), ("controlling", ignore_hangup)]:
            for more in [[], ["--allow-empty"]]:
                with self.subTest(terminal=kind, options=more):
                    master, slave, proc = self.start(kind, more, preexec=preexec)
                    os.write(master, b"half")
                    time.sleep(0.5)
                    # Both ends closed, their numbers kept for the cleanup: the
                    # terminal hangs up.
                    for end in (slave, master):
                        null = os.open("/dev/null", os.O_RDONLY)
                        os.dup2(null, end)
                        os.close(null)
                    out, err = proc.communicate(timeout=60)
                    self.assertEqual((proc.returncode, out, err.decode()), (1, b"", (
                        "encrypt-pass: standard input: the terminal hung up before the password "
                        "was entered\n")))

    def test_a_terminal_left_raw_reads_one_edited_line(self):
        # A program left the terminal raw: the prompt reads a line as a
        # terminal does (Enter ends it, erase erases), and leaves it raw.
        master, slave = os.openpty()
        tty.setraw(slave)
        raw = termios.tcgetattr(slave)
        os.close(master)
        os.close(slave)

        def raw_terminal():
            termios.tcsetattr(0, termios.TCSANOW, raw)

        master, slave, proc = self.start(preexec=raw_terminal)
        os.write(master, b"hunter2\x7f\x7f\x7fer\r")
        out, err = proc.communicate(timeout=60)
        self.assertEqual((proc.returncode, err), (0, b""))
        self.assertEqual(decrypt(out), (b"hunter", 3))
        self.assertEqual(termios.tcgetattr(slave)[:4], raw[:4])

    def test_ending_signal_restores_the_terminal_and_ends_the_process(self):
        for kind in TERMINALS[:2]:
            for number in ENDING_SIGNALS:
                with self.subTest(terminal=kind, signal=signal.Signals(number).name
                                  if number in signal.Signals.__members__.values() else number):
                    master, slave, proc = self.start(kind)
                    os.write(master, b"hunter")
                    time.sleep(0.5)  # in the terminal's queue before the signal
                    proc.send_signal(number)
                    out, err = proc.communicate(timeout=60)
                    # qemu-user says a signal that dumps core ended its guest.
                    if openssl_cli.EMULATOR and err.startswith(b"qemu: uncaught target signal"):
                        err = b""
                    self.assertEqual((proc.returncode, out, err), (-number, b"", b""))
                    self.assert_restored(master, slave)

    def test_password_pages_locked(self):
        # Locked where the limit allows: 68 KiB for the prompt's buffer. A
        # sanitizer's runtime makes mlock do nothing. Refused, the command
        # goes on and says nothing.
        def memlock(size):
            return lambda: resource.setrlimit(resource.RLIMIT_MEMLOCK, (size, size))

        hard = resource.getrlimit(resource.RLIMIT_MEMLOCK)[1]
        room = 1 << 20 if hard == resource.RLIM_INFINITY else min(hard, 1 << 20)
        for size in [room, 0]:
            with self.subTest(memlock=size):
                master, slave, proc = self.start(preexec=memlock(size))
                locked = vm_locked_kib(proc.pid)
                if size >= 68 << 10 and not SANITIZED:
                    self.assertGreaterEqual(locked, 68, "the password's buffer is not locked")
                elif SANITIZED:
                    self.assertEqual(locked, 0)
                os.write(master, b"locked\n")
                out, err = proc.communicate(timeout=60)
                self.assertEqual((proc.returncode, err), (0, b""))
                self.assertEqual(decrypt(out), (b"locked", 3))

    def test_not_the_foreground_job_with_sigttin_ignored(self):
        # A shell's `trap '' TTIN; encrypt-pass ... &`: the read cannot stop
        # for its turn. Told so, and nothing is written to the terminal,
        # which another job (here the parent, still in the foreground) has.
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)

        def take_terminal():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        job = ("import os, signal, subprocess, sys\n"
               "signal.signal(signal.SIGTTIN, signal.SIG_IGN)\n"
               "sys.exit(subprocess.call(sys.argv[1:], preexec_fn=lambda: os.setpgid(0, 0)))\n")
        proc = subprocess.Popen([sys.executable, "-c", job] + openssl_cli.EMULATOR
                                + [TOOL, "--key", KEY, "--kvnopub", "3"], stdin=slave,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                preexec_fn=take_terminal)
        self.addCleanup(proc.kill)
        out, err = proc.communicate(timeout=60)
        self.assertEqual((proc.returncode, out), (1, b""))
        self.assertEqual(err.decode(), "encrypt-pass: standard input: the terminal belongs to "
                         "another job: run encrypt-pass in the foreground (it was started in the "
                         "background with SIGTTIN ignored, so it cannot wait for its turn)\n")
        self.assertEqual(self.read_until(master, b"\n", seconds=1), b"")
        self.assertTrue(termios.tcgetattr(slave)[3] & termios.ECHO)


def vm_locked_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmLck:"))


class JobControl(unittest.TestCase):
    """The prompt of a job of an interactive shell in a pseudo-terminal, as a
    user meets it (a session leader's own process group is orphaned: the
    kernel would discard the stop signals sent to it). Stopped, the job
    leaves the terminal's echo on; brought back with fg, it turns echo off
    and prompts again, and the password is what is typed after that. dash
    has no line editor, so the terminal of a stopped job is as the job left
    it; bash's readline has the terminal in a mode of its own while it reads
    a command line (which a job started in the background finds)."""

    SHELLS = {
        "dash": ["dash", "-i"],
        "bash": ["bash", "--norc", "--noprofile", "-i"],
    }
    READY = b"ready$ "

    def shell(self, name):
        master, slave = os.openpty()

        def take_terminal():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        # The shell's job reports in English, read here (LC_ALL: Debian 13's
        # run is in French).
        env = dict(os.environ, PS1=self.READY.decode(), TERM="dumb", HISTFILE="/dev/null",
                   LC_ALL="C.UTF-8")
        shell = subprocess.Popen(self.SHELLS[name], stdin=slave, stdout=slave, stderr=slave,
                                 preexec_fn=take_terminal, env=env)

        def end():
            os.close(master)  # the terminal hangs up on its session: its jobs end
            os.close(slave)
            shell.kill()
            shell.wait()

        self.addCleanup(end)
        self.master, self.slave, self.shown = master, slave, b""
        self.expect(self.READY)
        return shell

    def expect(self, wanted, seconds=60):
        """The output up to |wanted|, which the next expect reads past."""
        deadline = time.monotonic() + seconds
        while wanted not in self.shown:
            left = deadline - time.monotonic()
            self.assertGreater(left, 0, "%r never came; the terminal shows %r" % (wanted, self.shown))
            if select.select([self.master], [], [], min(left, 0.5))[0]:
                self.shown += os.read(self.master, 4096)
        at = self.shown.index(wanted) + len(wanted)
        before, self.shown = self.shown[:at], self.shown[at:]
        return before

    def type(self, text):
        os.write(self.master, text)

    def echo_on(self):
        return bool(termios.tcgetattr(self.slave)[3] & termios.ECHO)

    def command(self, out):
        return " ".join(shlex.quote(word) for word in openssl_cli.EMULATOR + [
            TOOL, "--key", KEY, "--kvnopub", "3"]) + " > " + shlex.quote(out)

    def record_of(self, out):
        """The record in |out| of the job that was brought to the foreground."""
        self.expect(self.READY)
        self.type(b"echo exit=$?\n")
        self.assertIn(b"exit=0", self.expect(self.READY))
        with open(out) as f:
            return decrypt(f.read())

    def test_ctrl_z_at_the_prompt(self):
        for name in self.SHELLS:
            with self.subTest(shell=name), tempfile.TemporaryDirectory() as work:
                self.shell(name)
                out = os.path.join(work, "record")
                self.type(self.command(out).encode() + b"\n")
                self.expect(b"Password: ")
                self.assertFalse(self.echo_on())
                self.type(b"part1")
                time.sleep(0.2)  # read as typed, before the stop
                self.type(b"\x1a")  # the terminal's suspend character, Ctrl-Z
                self.expect(b"Stopped")
                self.expect(self.READY)
                if name == "dash":  # the terminal as the stopped job left it
                    self.assertTrue(self.echo_on(), "echo stays off while the job is stopped")
                self.type(b"fg\n")
                self.expect(b"Password: ")
                self.assertFalse(self.echo_on(), "echo not off again in the foreground")
                self.type(b"AFTERFG\n")
                self.assertEqual(self.record_of(out), (b"AFTERFG", 3))
                self.assertNotIn(b"AFTERFG", self.shown)
                if name == "dash":
                    self.assertTrue(self.echo_on(), "echo not restored")

    def test_started_in_the_background(self):
        # With SIGTTOU ignored too, so that nothing but the command's own
        # care keeps it off the terminal while it is in the background.
        for name in self.SHELLS:
            with self.subTest(shell=name), tempfile.TemporaryDirectory() as work:
                self.shell(name)
                out = os.path.join(work, "record")
                self.type(b"trap '' TTOU; " + self.command(out).encode() + b" &\n")
                self.expect(self.READY)
                deadline = time.monotonic() + 60
                while True:  # until it stops at its read (SIGTTIN)
                    self.type(b"jobs\n")
                    if b"Stopped" in self.expect(self.READY):
                        break
                    self.assertLess(time.monotonic(), deadline, "the job never stopped")
                    time.sleep(0.2)
                self.assertNotIn(b"Password: ", self.shown)
                if name == "dash":
                    self.assertTrue(self.echo_on(), "echo turned off from the background")
                self.type(b"fg\n")
                self.expect(b"Password: ")
                self.assertFalse(self.echo_on())
                self.type(b"in the foreground\n")
                self.assertEqual(self.record_of(out), (b"in the foreground", 3))
                self.assertNotIn(b"foreground", self.shown)


def mixed_lines(count):
    """Passwords of mixed UTF-8 (1 to 4 bytes a character), some empty."""
    alphabet = "aZ9 -é✓ßЖ中文𝄞😀\t"
    lines = []
    for i in range(count):
        chars = "".join(alphabet[(i * 7 + j * 3) % len(alphabet)] for j in range(i % 23))
        lines.append(("%d:" % i + chars) if i % 97 else "")
    return lines


class Lines(unittest.TestCase):
    def test_thousands_in_order_from_threads(self):
        lines = mixed_lines(3000)
        # LF and CRLF ends mixed; the last line without its newline.
        given = "".join(line + ("\r\n" if i % 5 == 0 else "\n") for i, line in enumerate(lines))
        for jobs in ["4", "1"]:
            with self.subTest(jobs=jobs):
                count = len(lines) if jobs == "4" else 50
                data = given if jobs == "4" else "".join(l + "\n" for l in lines[:count])
                result = run(["--key", KEY, "--kvnopub", "2", "--lines", "--jobs", jobs],
                             data.rstrip("\n").encode())
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                out = result.stdout.decode().split("\n")
                self.assertEqual(out[-1], "")
                self.assertEqual(len(out) - 1, count)
                for i, line in enumerate(out[:-1]):
                    self.assertEqual(decrypt(line), (lines[i].encode(), 2), "line %d" % (i + 1))

    def test_a_hundred_thousand_in_order(self):
        # A table's migration, on the default threads; the 512-bit test key
        # keeps 10^5 decryptions here to seconds.
        with open(openssl_cli.key_path("rsa512.pem"), "rb") as f:
            private = serialization.load_pem_private_key(f.read(), None)
        lines = ["%d:%s" % (i, "✓" * (i % 11)) for i in range(100000)]
        key = openssl_cli.key_path("rsa512.pub.pem")
        result = run(["--key", key, "--kvnopub", "5", "--lines"],
                     "".join(line + "\n" for line in lines).encode())
        self.assertEqual((result.returncode, result.stderr.decode()), (0, weak_key_warning(key, 512)))
        out = result.stdout.decode().splitlines()
        self.assertEqual(len(out), len(lines))
        for i, line in enumerate(out):
            self.assertEqual(decrypt(line, private=private), (lines[i].encode(), 5))

    def test_a_record_for_each_line_as_it_comes(self):
        # A program that writes a line and waits for its record before the next.
        proc = subprocess.Popen(openssl_cli.EMULATOR + [TOOL, "--key", KEY, "--kvnopub", "4",
                                                        "--lines", "--jobs", "2"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(proc.kill)
        for password in [b"first", b"second", b"third"]:
            proc.stdin.write(password + b"\n")
            proc.stdin.flush()
            ready = select.select([proc.stdout], [], [], 60)[0]
            self.assertTrue(ready, "no record for %r while the input stays open" % password)
            self.assertEqual(decrypt(proc.stdout.readline()), (password, 4))
        proc.stdin.close()
        self.assertEqual(proc.wait(timeout=60), 0)
        self.assertEqual(proc.stdout.read(), b"")
        proc.stdout.close()

    def test_empty_input_no_records(self):
        result = run(["--key", KEY, "--kvnopub", "2", "--lines"], b"")
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))

    def test_first_failing_line_stops_the_run(self):
        good = [b"pw%d" % i for i in range(6000)]
        for at, bad, reason in [
            (6, b"x" * 300,
             b"the password is 300 bytes: a 2048-bit key takes at most 245 under --padding pkcs1"),
            (5000, b"a\0b", b"the password holds a NUL byte"),  # past the first chunk's lines
            (3, b"y" * 70000, b"the password is longer than 65536 bytes: a 2048-bit key takes "
             b"at most 245 under --padding pkcs1"),
            (3, b"y" * 65537 + b"\r", b"the password is longer than 65536 bytes: a 2048-bit key "
             b"takes at most 245 under --padding pkcs1"),
            (4, b"y" * 65536 + b"\r",
             b"the password is 65536 bytes: a 2048-bit key takes at most 245 under --padding pkcs1"),
        ]:
            with self.subTest(line=at):
                lines = good[:at - 1] + [bad] + good[at - 1:]
                result = run(["--key", KEY, "--kvnopub", "1", "--lines", "--jobs", "8"],
                             b"\n".join(lines) + b"\n")
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr, b"encrypt-pass: line %d: %s\n" % (at, reason))
                out = result.stdout.decode().splitlines()
                self.assertEqual(len(out), at - 1)
                for i in (0, at - 2):
                    self.assertEqual(decrypt(out[i])[0], good[i])


class WholeRecords(unittest.TestCase):
    """Standard output that fails part of the way: a regular file keeps only
    whole records, and the message says how many."""

    LINES = [b"pw%d" % i for i in range(100)]

    def run_limited(self, args, stdin, out, file_size=None, sigpipe_ignored=False):
        def limits():
            if file_size is not None:
                resource.setrlimit(resource.RLIMIT_FSIZE, (file_size, file_size))
            if sigpipe_ignored:
                signal.signal(signal.SIGPIPE, signal.SIG_IGN)

        return subprocess.run(openssl_cli.EMULATOR + [TOOL, "--key", KEY, "--kvnopub", "1"] + args,
                              input=stdin, stdout=out, stderr=subprocess.PIPE, timeout=300,
                              preexec_fn=limits)

    def test_a_file_size_limit_cuts_no_record(self):
        # A record is 409 bytes with its newline: 24 whole ones in 10000.
        # The file is new, or appended to (O_APPEND) after a line of its own.
        stdin = b"".join(line + b"\n" for line in self.LINES)
        for mode, before in [("wb", b""), ("ab", b"kept\n")]:
            for args, message, records in [
                (["--lines"], "File too large: 24 records written, none from line 25 on", 24),
                (["--lines", "--jobs", "1"], "File too large: 24 records written, none from line 25 on",
                 24),
                ([], "File too large", 0),
            ]:
                with self.subTest(mode=mode, args=args), tempfile.TemporaryDirectory() as work:
                    path = os.path.join(work, "records")
                    with open(path, "wb") as f:
                        f.write(before)
                    with open(path, mode) as out:
                        result = self.run_limited(args, stdin if args else b"pw", out,
                                                  file_size=len(before) + (10000 if args else 300))
                    self.assertEqual((result.returncode, result.stderr.decode()),
                                     (1, "encrypt-pass: standard output: %s\n" % message))
                    with open(path, "rb") as f:
                        written = f.read()
                    self.assertTrue(written.startswith(before))
                    lines = written[len(before):].split(b"\n")
                    self.assertEqual(lines[-1], b"", "a cut record is left")
                    self.assertEqual([decrypt(line)[0] for line in lines[:-1]], self.LINES[:records])

    def test_a_pipe_or_device_that_fails_names_the_count(self):
        stdin = b"".join(line + b"\n" for line in self.LINES)
        with open("/dev/full", "wb") as full:
            result = self.run_limited(["--lines"], stdin, full)
        self.assertEqual((result.returncode, result.stderr.decode()), (1, (
            "encrypt-pass: standard output: No space left on device: 0 records written, none from "
            "line 1 on\n")))
        # A pipe whose reader is gone: not ended by SIGPIPE without a word,
        # whether the command was started with it ignored or not.
        for ignored in [False, True]:
            read_end, write_end = os.pipe()
            os.close(read_end)
            try:
                result = self.run_limited(["--lines"], stdin, write_end, sigpipe_ignored=ignored)
            finally:
                os.close(write_end)
            self.assertEqual((result.returncode, result.stderr.decode()), (1, (
                "encrypt-pass: standard output: Broken pipe: 0 records written, none from line 1 "
                "on\n")))

    def test_a_non_blocking_pipe_is_waited_for(self):
        # Standard output left non-blocking by the program that reads it.
        read_end, write_end = os.pipe()
        os.set_blocking(write_end, False)
        stdin = b"".join(b"pw%d\n" % i for i in range(3000))
        proc = subprocess.Popen(openssl_cli.EMULATOR + [TOOL, "--key", KEY, "--kvnopub", "1",
                                                        "--lines"], stdin=subprocess.PIPE,
                                stdout=write_end, stderr=subprocess.PIPE)
        self.addCleanup(proc.kill)
        os.close(write_end)
        writer = threading.Thread(target=self.feed, args=(proc.stdin, stdin))
        writer.start()
        out = b""
        with os.fdopen(read_end, "rb", buffering=0) as reader:
            while True:
                time.sleep(0.001)  # slower than the command
                chunk = reader.read(4096)
                if not chunk:
                    break
                out += chunk
        writer.join(timeout=60)
        self.assertEqual((proc.wait(timeout=60), proc.stderr.read()), (0, b""))
        proc.stderr.close()
        lines = out.split(b"\n")[:-1]
        self.assertEqual(len(lines), 3000)
        self.assertEqual(decrypt(lines[-1])[0], b"pw2999")

    def test_a_pipe_never_gets_part_of_a_record(self):
        # Ended by a signal while its reader is slow (the pipe full, the
        # write waiting), the command has written whole records to it.
        stdin = b"".join(b"pw%d\n" % i for i in range(100000))
        proc = subprocess.Popen(openssl_cli.EMULATOR + [TOOL, "--key", KEY, "--kvnopub", "1",
                                                        "--lines"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(proc.kill)
        writer = threading.Thread(target=self.feed, args=(proc.stdin, stdin))
        writer.start()
        # Records on their way (under an emulator too), then the pipe fills.
        self.assertTrue(select.select([proc.stdout], [], [], 120)[0], "no record in 120 s")
        time.sleep(1)
        proc.terminate()
        out = proc.stdout.read()
        proc.wait(timeout=60)
        writer.join(timeout=60)
        self.assertEqual(proc.returncode, -signal.SIGTERM)
        self.assertGreater(len(out), 0)
        self.assertTrue(out.endswith(b"\n"), "a record cut at %d bytes" % len(out))
        lines = out.split(b"\n")[:-1]
        for i in (0, len(lines) - 1):
            self.assertEqual(decrypt(lines[i])[0], b"pw%d" % i)

    @staticmethod
    def feed(pipe, data):
        try:
            pipe.write(data)
            pipe.close()
        except BrokenPipeError:
            pass


class Errors(unittest.TestCase):
    def test_usage_errors(self):
        key = ["--key", KEY]
        for args, message in [
            ([], "--key FILE is required"),
            (["--kvnopub", "1"], "--key FILE is required"),
            (key, "--kvnopub JSON is required"),
            (key + ["--kvnopub", "1", "--padding", "pss"], "--padding is pkcs1, oaep or none, not 'pss'"),
            # An unknown option is not shown either: it may be a password
            # typed as one. A misspelt one is named by the option it misses.
            (key + ["--kvnopub", "1", "--secret"],
             "an unrecognized option (not shown, in case it is the password)\n"),
            (key + ["--kvnopub", "1", "--correct horse battery secret"],
             "an unrecognized option (not shown, in case it is the password)\n"),
            (key + ["--kvnopub", "1", "--pading", "oaep"], "an unrecognized option (not shown, in "
             "case it is the password); did you mean '--padding'?"),
            (key + ["--kvnopub", "1", "-psecret"], "a short option (not shown, in case it is the "
             "password): the options are long ones, such as --key"),
            # --help and --version are held to the same rules.
            (["--help", "secret"], "an argument that is not an option (not shown"),
            (["--version", "--version"], "--version is given twice"),
            (["--version", "--help"], "--help and --version: one at a time"),
            (["--version", "--lines"], "--version stands alone"),
            (key + ["--help"], "--help stands alone"),
            (key + ["--kvnopub"], "option '--kvnopub' requires an argument"),
            (key + ["--kvnopub", "1", "--lines=2"], "option '--lines=...' takes no argument"),
            # An option's value is never shown where it may be a password.
            (key + ["--kvnopub", "1", "--password=secret"],
             "an unrecognized option (not shown, in case it is the password); the password is "
             "read from standard input, never from the command line\n"),
            (key + ["--kvnopub", "1", "--allow-empty=secret"],
             "option '--allow-empty=...' takes no argument"),
            (key + ["--kvnopub", "1", "secret"], "an argument that is not an option (not shown"),
            (key + ["--kvnopub", "1", "--", "secret"], "an argument that is not an option (not shown"),
            (["--key", "", "--kvnopub", "1"], "--key '': the file name is empty"),
            # Given twice: one of the two would be dropped without a word.
            (key + ["--kvnopub", "1", "--key", KEY], "--key is given twice"),
            (key + ["--kvnopub", "1", "--kvnopub", "1"], "--kvnopub is given twice"),
            (key + ["--kvnopub", "1", "--padding", "oaep", "--padding=oaep"],
             "--padding is given twice"),
            (key + ["--kvnopub", "1", "--allow-empty", "--allow-empty"],
             "--allow-empty is given twice"),
            (key + ["--kvnopub", "1", "--lines", "--lines"], "--lines is given twice"),
            (key + ["--kvnopub", "1", "--lines", "--jobs", "2", "--jobs", "2"],
             "--jobs is given twice"),
            (key + ["--kvnopub", "1", "--jobs", "2"], "--jobs is for --lines"),
            (key + ["--kvnopub", "1", "--lines", "--jobs", "0"], "--jobs takes a whole number"),
            (key + ["--kvnopub", "1", "--lines", "--jobs", "2x"], "--jobs takes a whole number"),
            (key + ["--kvnopub", "1", "--lines", "--jobs", " 3"], "--jobs takes a whole number"),
            (key + ["--kvnopub", "1", "--lines", "--jobs", "+3"], "--jobs takes a whole number"),
            (key + ["--kvnopub", "1", "--k", "x"],
             "option '--k' is ambiguous; possibilities: '--key' '--kvnopub'"),
            (key + ["--kvnopub", "1", "--lines", "--allow-empty"],
             "--allow-empty is for one password: --lines makes a record of every line"),
            (["--key", "/nonexistent", "--padding", "x", "--kvnopub", "1"], "--padding is"),
            # Before the key file is read: checked by the options alone.
            (["--key", "/nonexistent", "--kvnopub", "abc"], "--kvnopub 'abc' is not JSON"),
        ]:
            with self.subTest(args=args):
                result = run(args, b"pw\n")
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, b"")
                self.assertNotIn(b"secret", result.stderr)
                err = result.stderr.decode()
                self.assertTrue(err.startswith("encrypt-pass: " + message), err)
                self.assertTrue(err.splitlines()[1].startswith(USAGE), err)

    def test_kvnopub_that_is_not_one_json_number_or_string(self):
        # Each would make a record that no parser reads, two lines of one
        # record, or members of its own; none gets so far as the password.
        hint = ": give one JSON number or string: --kvnopub 7, --kvnopub '\"2024-05\"'"
        other = ", not a number or a string"
        for kvnopub, problem in [
            ("abc", "is not JSON"), ("", "is empty"), ("7,8", "is not JSON"),
            ('"unterminated', "is not JSON"), ("7\n8", "is not JSON"),
            ('"a\nb"', "holds a control character inside the string: JSON writes it escaped (\\n "
             "for a newline)"),
            # Shown with its backslash doubled: not the raw control above.
            ('"a\\q"', "is not JSON"),
            ('7, "kvnopub": 8', "is not JSON"), ("007", "is not JSON"), ("'7'", "is not JSON"),
            (" 7", "has white space around it"), ("7\n", "has white space around it"),
            ("\ufeff7", "begins with a byte-order mark"), ("7/**/", "is not JSON"),
            ("1e999", "is a number beyond a double's range"),
            ("null", "is JSON null" + other), ("true", "is a JSON boolean" + other),
            ("[7]", "is a JSON array" + other), ('{"v": 7}', "is a JSON object" + other),
        ]:
            with self.subTest(kvnopub=kvnopub):
                for more in [[], ["--lines"]]:
                    result = run(["--key", KEY, "--kvnopub", kvnopub] + more, b"pw\n")
                    self.assertEqual((result.returncode, result.stdout), (2, b""))
                    err = result.stderr.decode().splitlines()
                    shown = kvnopub.replace("\\", "\\\\").replace("\n", "\\n").replace(
                        "\ufeff", "\\xef\\xbb\\xbf")
                    self.assertEqual(err[0],
                                     "encrypt-pass: --kvnopub '%s' %s%s" % (shown, problem, hint))
                    self.assertTrue(err[1].startswith(USAGE), err)
        # Bytes that are not UTF-8 are no JSON string.
        result = run(["--key", KEY, "--kvnopub", b'"\xff"'], b"pw")
        self.assertEqual((result.returncode, result.stdout), (2, b""))

    def test_failures(self):
        oaep = ["--padding", "oaep"]
        empty = "the password is empty (--allow-empty makes a record of it)"
        for args, stdin, message in [
            (["--key", "/nonexistent/key.pem"], b"pw", "/nonexistent/key.pem: No such file or directory"),
            (["--key", os.path.dirname(KEY)], b"pw", os.path.dirname(KEY) + ": Is a directory"),
            (["--key", KEY], b"", empty),
            (["--key", KEY], b"\n", empty),
            (["--key", KEY], b"\r\n", empty),
            # The limit of this key and padding, in bytes.
            (["--key", KEY], b"x" * 246,
             "the password is 246 bytes: a 2048-bit key takes at most 245 under --padding pkcs1"),
            (["--key", KEY] + oaep, b"x" * 215,
             "the password is 215 bytes: a 2048-bit key takes at most 214 under --padding oaep"),
            (["--key", KEY, "--padding", "none"], b"short",
             "the password is 5 bytes: with --padding none, a 2048-bit key takes exactly 256"),
            (["--key", KEY, "--padding", "none"], b"\xff" * 256,
             "the password, 256 bytes read as a number, is not below the key's modulus, as "
             "--padding none needs"),
            (["--key", KEY], b"a\0b", "the password holds a NUL byte"),
            (["--key", KEY], b"y" * 70000, "the password is longer than 65536 bytes: a 2048-bit "
             "key takes at most 245 under --padding pkcs1"),
            (["--key", KEY] + oaep, b"y" * 65537 + b"\n", "the password is longer than 65536 "
             "bytes: a 2048-bit key takes at most 214 under --padding oaep"),
            # As long as may be, its line end not counted: the key's limit.
            (["--key", KEY], b"y" * 65536 + b"\r\n",
             "the password is 65536 bytes: a 2048-bit key takes at most 245 under --padding pkcs1"),
        ]:
            with self.subTest(args=args, stdin=stdin[:10]):
                result = run(args + ["--kvnopub", "1"], stdin)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stdout, b"")
                err = result.stderr.decode()
                # One line; after a colon, OpenSSL's reason, whatever its words.
                self.assertRegex(err, "^encrypt-pass: " + re.escape(message)
                                 + (".+" if message.endswith(": ") else "") + "\n\\Z")
        # The largest password that fits is taken: the limit above is the key's.
        self.assertEqual(run(["--key", KEY, "--kvnopub", "1"], b"x" * 245).returncode, 0)

    def test_every_message_one_line_whatever_it_quotes(self):
        # A key path with a newline, an escape sequence, a C1 control (CSI),
        # bytes that are not UTF-8 and a right-to-left override.
        for path, shown in [
            (b"/nonexistent/a\nb", "/nonexistent/a\\nb"),
            (b"/nonexistent/\x1b[31mred", "/nonexistent/\\x1b[31mred"),
            (b"/nonexistent/\xc2\x9b31m", "/nonexistent/\\xc2\\x9b31m"),
            (b"/nonexistent/\xff\xfe", "/nonexistent/\\xff\\xfe"),
            (b"/nonexistent/\xe2\x80\xaemep.txt", "/nonexistent/\\xe2\\x80\\xaemep.txt"),
            ("/nonexistent/été".encode(), "/nonexistent/été"),
            # Invisible ones: an Arabic letter mark, tag characters, a
            # no-break space, a soft hyphen.
            ("/nonexistent/a\u061cb".encode(), "/nonexistent/a\\xd8\\x9cb"),
            ("/nonexistent/k\U000e0065".encode(), "/nonexistent/k\\xf3\\xa0\\x81\\xa5"),
            ("/nonexistent/\u00a0x\u00ad".encode(), "/nonexistent/\\xc2\\xa0x\\xc2\\xad"),
            # A backslash as two: told apart from an escape it would spell.
            (b"/nonexistent/k\\x1bx", "/nonexistent/k\\\\x1bx"),
        ]:
            with self.subTest(path=path):
                result = run(["--key", path, "--kvnopub", "1"], b"pw")
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr.decode(),
                                 "encrypt-pass: %s: No such file or directory\n" % shown)

    def test_version_too_long_for_the_record(self):
        result = run(["--key", KEY, "--kvnopub", '"%s"' % ("v" * 1700)], b"pw")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, b"")
        self.assertIn(b"--kvnopub is too long", result.stderr)

    def test_output_that_cannot_be_written(self):
        with open("/dev/full", "wb") as full:
            result = subprocess.run(openssl_cli.EMULATOR + [TOOL, "--key", KEY, "--kvnopub", "1"],
                                    input=b"pw", stdout=full, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, b"encrypt-pass: standard output: No space left on device\n")


OPENSSL_1 = run(["--version"]).stdout.decode().splitlines()[1].startswith("OpenSSL 1.")


class KeyFiles(unittest.TestCase):
    """The files a user may hand over for the server's public key by
    mistake: each refused with what it holds and, where a command gives the
    public key from it, that command, which run as the message writes it
    makes a key that the command takes."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp()
        cls.addClassCleanup(shutil.rmtree, cls.work)
        cls.private = os.path.join(cls.work, "the server's key.pem")  # a word for the shell to quote
        shutil.copy(openssl_cli.key_path("rsa2048.pem"), cls.private)
        cls.der = os.path.join(cls.work, "public.der")
        openssl("pkey", "-pubin", "-in", KEY, "-outform", "DER", "-out", cls.der)
        cls.request = os.path.join(cls.work, "request.pem")
        openssl("req", "-new", "-key", cls.private, "-subj", "/CN=encrypt-pass-test", "-out",
                cls.request)
        cls.der_private = os.path.join(cls.work, "private.der")
        openssl("pkey", "-in", cls.private, "-outform", "DER", "-out", cls.der_private)
        cls.der_cert = os.path.join(cls.work, "cert.der")
        openssl("x509", "-in", openssl_cli.key_path("rsa2048.cert.pem"), "-outform", "DER", "-out",
                cls.der_cert)
        public = openssl_cli.key(KEY)
        with open(cls.private, "rb") as f:
            private = f.read()
        cls.newline = os.path.join(cls.work, "line\nbreak.pem")
        shutil.copy(cls.private, cls.newline)
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                os.path.join(cls.work, "ec-private.pem"))
        cls.both = os.path.join(cls.work, "private and public.pem")
        cls.public_first = os.path.join(cls.work, "public, then private.pem")
        def der(*args):
            return subprocess.run(["openssl"] + list(args) + ["-outform", "DER"], check=True,
                                  capture_output=True).stdout

        def pem_block(label, body):
            lines = [base64.b64encode(body[i:i + 48]) for i in range(0, len(body), 48)]
            return (b"-----BEGIN %s-----\n" % label + b"\n".join(lines)
                    + b"\n-----END %s-----\n" % label)

        public_der = der("pkey", "-pubin", "-in", KEY)
        private_der = der("pkey", "-in", cls.private)
        other_public = openssl_cli.key("rsa1024.pub.pem")
        cls.other_private = os.path.join(cls.work, "another key beside.pem")
        files = {
            os.path.basename(cls.other_private): public + openssl_cli.key("rsa1024.pem"),
            "two in one block.pem": pem_block(b"PUBLIC KEY", public_der + der(
                "pkey", "-pubin", "-in", openssl_cli.key_path("rsa1024.pub.pem"))),
            "private in the block.pem": pem_block(b"PUBLIC KEY", public_der + private_der),
            "bytes after the key.pem": pem_block(b"PUBLIC KEY", public_der + b"garbage"),
            "private as public.pem": pem_block(b"PUBLIC KEY", private_der),
            "private as other.pem": public + pem_block(b"FOO", private_der),
            "private in DER after.pem": public + private_der,
            "private DER and a newline.der": private_der + b"\n",
            "private DER, then public.pem": private_der + public,
            "DER certificate, then private.pem": der(
                "x509", "-in", openssl_cli.key_path("rsa2048.cert.pem")) + private,
            "unarmoured private.pem": public + b"# backup:\n" + b"".join(
                line + b"\n" for line in private.splitlines()[1:-1]),
            "certificate and another key.pem": openssl_cli.key("rsa2048.cert.pem")
            + openssl_cli.key("rsa1024.pem"),
            "pkcs1.der": der("rsa", "-pubin", "-in", KEY, "-RSAPublicKey_out"),
            os.path.basename(cls.both): private + public,
            os.path.basename(cls.public_first): public + private,
            "two.pem": public + openssl_cli.key("rsa1024.pub.pem"),
            "with-cert.pem": public + openssl_cli.key("rsa2048.cert.pem"),
            "empty.pem": b"", "blank.pem": b" \n\n", "text.pem": b"server key: see the wiki\n",
            "crl.pem": b"-----BEGIN X509 CRL-----\nMAA=\n-----END X509 CRL-----\n",
            "truncated.pem": openssl_cli.key(KEY)[:200],
        }
        for name, data in files.items():
            with open(os.path.join(cls.work, name), "wb") as f:
                f.write(data)

    def test_each_kind_of_file(self):
        give = ("give the server's RSA public key in PEM (\"BEGIN PUBLIC KEY\"), as openssl pkey "
                "-pubout writes it")
        not_rsa = ", not RSA; the record needs the server's RSA encryption key"
        mine = lambda name: os.path.join(self.work, name)
        key = openssl_cli.key_path
        cert, pkcs1 = key("rsa2048.cert.pem"), key("rsa2048.pkcs1.pem")
        encrypted = key("rsa2048.encrypted.pub.pem")
        for path, message, mends in [
            (self.private, "a private key, which must not be on a host (keep it on the server); "
             "its public key: openssl pkey -in '%s' -pubout -out public.pem"
             % self.private.replace("'", "'\\''"), True),
            (cert, "a certificate; its public key: openssl x509 -in %s -pubkey -noout -out "
             "public.pem" % cert, True),
            (pkcs1, "an RSA public key in the PKCS#1 form (\"BEGIN RSA PUBLIC KEY\"); convert it: "
             "openssl rsa -RSAPublicKey_in -in %s -pubout -out public.pem" % pkcs1, True),
            (self.request, "a certificate request; its public key: openssl req -in %s -pubkey "
             "-noout -out public.pem" % self.request, True),
            (self.der, "a DER public key, not PEM; convert it: openssl pkey -pubin -inform DER "
             "-in %s -out public.pem" % self.der, True),
            # Two things in one file: refused, though the library would take
            # its PUBLIC KEY block.
            # The mend keeps the PUBLIC KEY block (the private key may be
            # another key's).
            (self.both, '2 PEM blocks ("PRIVATE KEY", "PUBLIC KEY"), a private key among them, '
             "which must not be on a host (keep it on the server); the PUBLIC KEY block alone: "
             "openssl pkey -pubin -in '%s' -out public.pem" % self.both, True),
            (self.public_first, '2 PEM blocks ("PUBLIC KEY", "PRIVATE KEY"), a private key among '
             "them, which must not be on a host (keep it on the server); the PUBLIC KEY block "
             "alone: openssl pkey -pubin -in '%s' -out public.pem" % self.public_first, True),
            (mine("ec-private.pem"), "a private key, which must not be on a host (keep it on the "
             "server), and an EC key" + not_rsa, False),
            # The private key of another key: the mend keeps the public key
            # that is there (assert_mended decrypts with its private key).
            (self.other_private, '2 PEM blocks ("PUBLIC KEY", "PRIVATE KEY"), a private key among '
             "them, which must not be on a host (keep it on the server); the PUBLIC KEY block "
             "alone: openssl pkey -pubin -in '%s' -out public.pem" % self.other_private, True),
            # Inside a block, or after it, under no label of its own.
            (mine("two in one block.pem"), "its PUBLIC KEY block holds more than one key (or "
             "bytes after its key); give one, the server's RSA public key; the PUBLIC KEY block "
             "alone: openssl pkey -pubin -in '%s' -out public.pem" % mine("two in one block.pem"),
             True),
            (mine("bytes after the key.pem"), "its PUBLIC KEY block holds more than one key (or "
             "bytes after its key); give one, the server's RSA public key; the PUBLIC KEY block "
             "alone: openssl pkey -pubin -in '%s' -out public.pem" % mine("bytes after the key.pem"),
             True),
            (mine("private in the block.pem"), "a private key after the public key in its PUBLIC "
             "KEY block, which must not be on a host (keep it on the server); the PUBLIC KEY "
             "block alone: openssl pkey -pubin -in '%s' -out public.pem"
             % mine("private in the block.pem"), True),
            (mine("private as public.pem"), 'a private key in a block labelled "PUBLIC KEY", '
             "which must not be on a host (keep it on the server)", False),
            (mine("private as other.pem"), 'a private key in a block labelled "FOO", which must '
             "not be on a host (keep it on the server); the PUBLIC KEY block alone: openssl pkey "
             "-pubin -in '%s' -out public.pem" % mine("private as other.pem"), True),
            (mine("private DER and a newline.der"), "a private key in DER in the file, which must "
             "not be on a host (keep it on the server)", False),
            # (openssl 1.1.1 reads no PEM after binary bytes: no mend.)
            (mine("private DER, then public.pem"), "a private key in DER in the file, which must "
             "not be on a host (keep it on the server)", False),
            (mine("DER certificate, then private.pem"), "a private key among other bytes, which "
             "must not be on a host (keep it on the server)", False),
            (mine("unarmoured private.pem"), "a private key in Base64 lines with no PEM label of "
             "their own, which must not be on a host (keep it on the server); the PUBLIC KEY "
             "block alone: openssl pkey -pubin -in '%s' -out public.pem"
             % mine("unarmoured private.pem"), True),
            (mine("certificate and another key.pem"), '2 PEM blocks ("CERTIFICATE", "PRIVATE '
             'KEY"), a private key among them, which must not be on a host (keep it on the '
             "server); the certificate's public key alone: openssl x509 -in '%s' -pubkey -noout "
             "-out public.pem" % mine("certificate and another key.pem"), True),
            (mine("pkcs1.der"), "a DER RSA public key in the PKCS#1 form; convert it: openssl rsa "
             "-RSAPublicKey_in -inform DER -in %s -pubout -out public.pem" % mine("pkcs1.der"),
             True),
            (mine("private in DER after.pem"), "a private key in DER in the file, which "
             "must not be on a host (keep it on the server); the PUBLIC KEY block alone: openssl "
             "pkey -pubin -in '%s' -out public.pem" % mine("private in DER after.pem"), True),
            (mine("two.pem"), '2 PEM blocks ("PUBLIC KEY", "PUBLIC KEY"); give one, the server\'s '
             "RSA public key", False),
            (mine("with-cert.pem"), '2 PEM blocks ("PUBLIC KEY", "CERTIFICATE"); give one, the '
             "server's RSA public key", False),
            (self.der_private, "a DER private key, which must not be on a host (keep it on the "
             "server); its public key: openssl pkey -inform DER -in %s -pubout -out public.pem"
             % self.der_private, True),
            (self.der_cert, "a DER certificate; its public key: openssl x509 -inform DER -in %s "
             "-pubkey -noout -out public.pem" % self.der_cert, True),
            # (this one asks for the pass phrase)
            (encrypted, "an encrypted public key; decrypt it: openssl pkey -pubin -in %s -out "
             "public.pem" % encrypted, False),
            (key("ec.pub.pem"), "an EC key" + not_rsa, False),
            (key("ed25519.pub.pem"), "an ED25519 key" + not_rsa, False),
            (key("rsapss.pub.pem"), "an RSA-PSS key, which is for signatures only; the record needs "
             "the server's RSA encryption key", False),
            (mine("empty.pem"), "empty; " + give, False),
            (mine("blank.pem"), "empty; " + give, False),
            (mine("text.pem"), "no PEM block in it; " + give, False),
            (mine("crl.pem"), 'a PEM block of "X509 CRL", not a public key; ' + give, False),
            (mine("truncated.pem"), "the PUBLIC KEY block is damaged: ", False),
        ]:
            with self.subTest(file=os.path.basename(path)):
                result = run(["--key", path, "--kvnopub", "1"], b"pw")
                self.assertEqual((result.returncode, result.stdout), (1, b""))
                err = result.stderr.decode()
                if message.endswith(": "):  # then OpenSSL's reason, whatever its words
                    self.assertRegex(err, "^encrypt-pass: " + re.escape(path + ": " + message)
                                     + ".+\n\\Z")
                else:
                    self.assertEqual(err, "encrypt-pass: %s: %s\n" % (path, message))
                if mends:
                    self.assert_mended(message.rsplit(": ", 1)[1])
        # A name with a control character: shown escaped, and the mend in
        # $'...', which bash reads back.
        result = run(["--key", self.newline, "--kvnopub", "1"], b"pw")
        shown = self.newline.replace("\n", "\\n")
        quoted = "$'" + self.newline.replace("'", "\\'").replace("\n", "\\x0a") + "'"
        self.assertEqual(result.stderr.decode(), (
            "encrypt-pass: %s: a private key, which must not be on a host (keep it on the server); "
            "its public key: openssl pkey -in %s -pubout -out public.pem\n" % (shown, quoted)))
        self.assert_mended(result.stderr.decode().rsplit(": ", 1)[1].strip(), shell="bash")

    def test_a_mend_never_writes_over_the_file_it_reads(self):
        # A private key saved as public.pem, in the working directory: the
        # command that the message gives writes public.new.pem.
        with tempfile.TemporaryDirectory() as folder:
            shutil.copy(self.private, os.path.join(folder, "public.pem"))
            result = run(["--key", "public.pem", "--kvnopub", "1"], b"pw", cwd=folder)
            command = result.stderr.decode().rsplit(": ", 1)[1].strip()
            self.assertEqual(command, "openssl pkey -in public.pem -pubout -out public.new.pem")
            subprocess.run(shlex.split(command), cwd=folder, check=True, capture_output=True)
            result = run(["--key", "public.new.pem", "--kvnopub", "2"], b"mended", cwd=folder)
            self.assertEqual(decrypt(result.stdout), (b"mended", 2))

    def assert_mended(self, command, shell=None):
        """|command|, run as a shell would (|shell| itself, where given), makes
        a public key that is taken."""
        with tempfile.TemporaryDirectory() as folder:
            subprocess.run([shell, "-c", command] if shell else shlex.split(command), cwd=folder,
                           check=True, capture_output=True)
            result = run(["--key", os.path.join(folder, "public.pem"), "--kvnopub", "2"], b"mended")
            self.assertEqual((result.returncode, result.stderr), (0, b""))
            self.assertEqual(decrypt(result.stdout), (b"mended", 2))

    def test_a_key_under_2048_bits_is_taken_with_a_warning(self):
        # Bits as the key has them: the odd sizes are made here.
        for bits in [2047, 1001]:
            private = os.path.join(self.work, "rsa%d.pem" % bits)
            openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:%d" % bits, "-out",
                    private)
            openssl("pkey", "-in", private, "-pubout", "-out", private + ".pub")
        for bits in [2047, 1024, 1001, 512]:
            with self.subTest(bits=bits):
                made = os.path.join(self.work, "rsa%d.pem" % bits)
                name = made if bits % 8 else openssl_cli.key_path("rsa%d.pem" % bits)
                public = made + ".pub" if bits % 8 else openssl_cli.key_path("rsa%d.pub.pem" % bits)
                with open(name, "rb") as f:
                    private = serialization.load_pem_private_key(f.read(), None)
                result = run(["--key", public, "--kvnopub", "1"], b"pw")
                self.assertEqual((result.returncode, result.stderr.decode()),
                                 (0, weak_key_warning(public, bits)))
                self.assertEqual(decrypt(result.stdout, private=private), (b"pw", 1))
                # Its limit under PKCS #1 v1.5, by its bytes.
                most = (bits + 7) // 8 - 11
                result = run(["--key", public, "--kvnopub", "1"], b"x" * (most + 1))
                self.assertEqual(result.stderr.decode().splitlines()[1], (
                    "encrypt-pass: the password is %d bytes: a %d-bit key takes at most %d under "
                    "--padding pkcs1" % (most + 1, bits, most)))

    def test_openssl_without_random_numbers(self):
        # OpenSSL 3's configuration can name a random generator that is not
        # there; OpenSSL 1.1.1 has no such setting and makes records.
        conf = os.path.join(self.work, "no-random.cnf")
        with open(conf, "w") as f:
            f.write("openssl_conf = init\n[init]\nrandom = random\n[random]\n"
                    "random = NO-SUCH-GENERATOR\n")
        result = run(["--key", KEY, "--kvnopub", "1"], b"pw", env=dict(os.environ, OPENSSL_CONF=conf))
        if OPENSSL_1:
            self.assertEqual((result.returncode, result.stderr), (0, b""))
            self.assertEqual(decrypt(result.stdout), (b"pw", 1))
        else:
            self.assertEqual((result.returncode, result.stdout), (1, b""))
            self.assertTrue(result.stderr.decode().startswith(
                "encrypt-pass: OpenSSL has no random numbers for the padding (OPENSSL_CONF=%s): "
                % conf), result.stderr)
            # --padding none takes no random numbers.
            result = run(["--key", KEY, "--kvnopub", "1", "--padding", "none"], b"\x01" * 256,
                         env=dict(os.environ, OPENSSL_CONF=conf))
            self.assertEqual((result.returncode, result.stderr), (0, b""))
            self.assertEqual(decrypt(result.stdout, "none")[0], b"\x01" * 256)


class Manual(unittest.TestCase):
    def test_renders_cleanly_and_gives_every_option(self):
        opener = gzip.open if MAN_PAGE.endswith(".gz") else open
        with opener(MAN_PAGE, "rb") as f:
            page = f.read()
        result = subprocess.run(["groff", "-man", "-ww", "-z"], input=page, capture_output=True,
                                env=dict(os.environ, LC_ALL="C.UTF-8"))
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        text = page.decode()
        options = set(re.findall(r"--[a-z]+(?:-[a-z]+)*", run(["--help"]).stdout.decode()))
        self.assertEqual(len(options), 8, options)
        for option in options:
            self.assertIn(".B" + ("I " if option in ("--key", "--kvnopub", "--padding", "--jobs")
                                  else " ") + option.replace("-", "\\-"), text)
        for section in ["SYNOPSIS", "OPTIONS", "EXIT STATUS", "SECURITY", "EXAMPLES"]:
            self.assertIn(".SH " + section + "\n", text)
        self.assertEqual(text.count(".EX\n"), 4)  # the record, a terminal, a script, --lines


if __name__ == "__main__":
    unittest.main()
