"""Encrypted PEM blocks make the library ask for nothing: run no_prompt_host
as a host would run, with its stdin a pipe holding data, once with no
controlling terminal and once with a pseudo-terminal as its controlling
terminal, and check that it wrote nothing anywhere and found itself intact.

Usage: no_prompt_test.py NO_PROMPT_HOST"""
import fcntl
import os
import select
import subprocess
import sys
import tempfile
import termios
import unittest

import openssl_cli

HOST = sys.argv.pop(1)
# What a prompt would accept: the pass phrase of the encrypted test key.
STDIN = "letmein\nletmein\nmore input the host keeps for itself\n"


class NoPrompt(unittest.TestCase):
    def run_host(self, preexec, terminal=None):
        with tempfile.NamedTemporaryFile("r") as report:
            proc = subprocess.Popen(
                openssl_cli.EMULATOR + [HOST, report.name, STDIN], stdin=subprocess.PIPE,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                preexec_fn=preexec, close_fds=True)
            if terminal is not None:
                # Typed at the terminal, in case anything reads it.
                os.write(terminal, b"letmein\n" * 4)
            try:
                out, err = proc.communicate(STDIN.encode(), timeout=60)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.communicate()
                self.fail("the host hung: something waits for input")
            found = report.read()
        self.assertEqual(out, b"")
        self.assertEqual(err, b"")
        self.assertEqual(proc.returncode, 0, found)
        self.assertEqual(found, "clean\n")

    def test_no_controlling_terminal(self):
        self.run_host(os.setsid)

    def test_pseudo_terminal_as_controlling_terminal(self):
        master, slave = os.openpty()
        attrs = termios.tcgetattr(slave)
        attrs[3] &= ~termios.ECHO  # only what a program writes comes back
        termios.tcsetattr(slave, termios.TCSANOW, attrs)

        def take_terminal():
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

        try:
            self.run_host(take_terminal, terminal=master)
            os.close(slave)
            shown = b""
            while select.select([master], [], [], 0.2)[0]:
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # EIO: the terminal has no other end left
                    break
                if not chunk:
                    break
                shown += chunk
            self.assertEqual(shown, b"", "written to the terminal")
        finally:
            os.close(master)


if __name__ == "__main__":
    unittest.main()
