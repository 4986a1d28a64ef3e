"""The docs cannot drift from the code: the README's C program is
examples/c/record.c, which the build makes and this test runs (its record
decrypted by the openssl CLI); every code block that the text before it
names as an excerpt of a file (a link to it, ending in ":") stands in that
file, line for line; the README's command lines for the command-line tool
run as written; and every example of a command line that the documents give
for it names only its real options.

Usage: docs_test.py SOURCE_DIR RECORD_PROGRAM ENCRYPT_PASS"""
import base64
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import openssl_cli

SRC, RECORD, TOOL = sys.argv.pop(1), sys.argv.pop(1), sys.argv.pop(1)
DOCS = ["README.md", "CONTRIBUTING.md"] + [
    os.path.join(folder, name) for folder in ["docs"] + [
        os.path.join("bindings", b) for b in sorted(os.listdir(os.path.join(SRC, "bindings")))]
    for name in sorted(os.listdir(os.path.join(SRC, folder))) if name.endswith(".md")]


def read(path):
    with open(os.path.join(SRC, path), encoding="utf-8") as f:
        return f.read()


def blocks(text):
    """(the paragraph before it, language, code) of each fenced block."""
    for match in re.finditer(r"(?ms)^```(\w*)\n(.*?)^```\n", text):
        before = text[:match.start()].rstrip("\n").rsplit("\n\n", 1)[-1]
        yield before, match.group(1), match.group(2)


def normal(line):
    """A line of code without its comment, its spaces collapsed."""
    line = re.sub(r"/\*.*?(\*/|$)", "", line)
    line = re.sub(r"(^|\s)(//|#(?!include)).*", "", line)
    return " ".join(line.split()).rstrip("{ ").strip()


class Docs(unittest.TestCase):
    def test_the_readmes_program_is_the_one_built_and_run(self):
        readme = read("README.md")
        c_blocks = [code for _, lang, code in blocks(readme) if lang == "c"]
        self.assertEqual(c_blocks, [read("examples/c/record.c")])
        self.assertIn("cc record.c -o record $(pkg-config --cflags --libs encrypt_pass)\n", readme)
        result = subprocess.run(openssl_cli.EMULATOR + [RECORD, openssl_cli.key_path("rsa2048.pub.pem"), "7"],
                                input=b"from the README", capture_output=True, check=True)
        record = json.loads(result.stdout)
        self.assertEqual(record["kvnopub"], 7)
        cipher = base64.b64decode(record["enc_base64"])
        self.assertEqual(openssl_cli.decrypt(cipher, mode="oaep"), b"from the README")

    def test_excerpts_stand_in_their_files(self):
        checked = 0
        for doc in DOCS:
            folder = os.path.dirname(doc)
            for before, lang, code in blocks(read(doc)):
                links = re.findall(r"\]\(([^)#]+\.\w+)\)", before)
                if not before.endswith(":") or not links or lang in ("sh", ""):
                    continue
                path = os.path.normpath(os.path.join(folder, links[-1]))
                if not os.path.isfile(os.path.join(SRC, path)):
                    continue
                source = [normal(line) for line in read(path).splitlines()]
                for line in code.splitlines():
                    bare = normal(line)
                    if bare and not bare.startswith(("#include", "import ")):
                        with self.subTest(doc=doc, excerpt_of=path):
                            self.assertTrue(any(bare == s or bare in s for s in source),
                                            "%s: %r is not in %s" % (doc, bare, path))
                checked += 1
        self.assertGreater(checked, 3, "no excerpt found: the check would pass for any text")

    def test_the_readmes_command_lines_run(self):
        # As written, in a folder with the files they name: encrypt-pass is
        # the built one.
        readme = read("README.md")
        lines = [line for _, lang, code in blocks(readme) if lang == "sh"
                 for line in code.splitlines() if "encrypt-pass --" in line]
        self.assertEqual(len(lines), 2, lines)
        with tempfile.TemporaryDirectory() as work:
            for name in ["server.pub.pem", "new.pub.pem"]:
                shutil.copy(openssl_cli.key_path("rsa2048.pub.pem"), os.path.join(work, name))
            with open(os.path.join(work, "passwords.txt"), "w") as f:
                f.write("first\nsecond\n")
            tool_dir = os.path.join(work, "bin")
            os.mkdir(tool_dir)
            with open(os.path.join(tool_dir, "encrypt-pass"), "w") as f:
                f.write('#!/bin/sh\nexec %s "%s" "$@"\n' % (" ".join(openssl_cli.EMULATOR), TOOL))
            os.chmod(os.path.join(tool_dir, "encrypt-pass"), 0o755)
            env = dict(os.environ, PATH=tool_dir + os.pathsep + os.environ["PATH"],
                       PASSWORD="from the README")
            for line in lines:
                with self.subTest(line=line):
                    result = subprocess.run(["bash", "-c", "set -o pipefail; " + line], cwd=work,
                                            env=env, capture_output=True)
                    self.assertEqual(result.returncode, 0, result.stderr)
            with open(os.path.join(work, "records.jsonl")) as f:
                records = f.read().splitlines()
            first = base64.b64decode(json.loads(records[0])["enc_base64"])
            self.assertEqual(openssl_cli.decrypt(first), b"first")
            self.assertEqual(len(records), 2)

    def test_the_commands_examples_use_its_options(self):
        options = set(re.findall(r"--[a-z]+", subprocess.run(
            openssl_cli.EMULATOR + [TOOL, "--help"], capture_output=True, text=True).stdout))
        for doc in DOCS + ["man/encrypt-pass.1.in"]:
            for line in read(doc).replace("\\-", "-").splitlines():
                if "encrypt-pass --" in line:
                    used = set(re.findall(r"(?<![\w-])--[a-z]+", line.split("encrypt-pass", 1)[1]))
                    with self.subTest(doc=doc, line=line):
                        self.assertLessEqual(used, options)


if __name__ == "__main__":
    unittest.main()
