"""The docs cannot drift from the code: the README's C program is
examples/c/record.c, which the build makes and this test runs (its record
decrypted by the openssl CLI), and encrypt_pass.hpp(3)'s is
examples/cpp/record.cpp; every code block that the text before it names as
an excerpt of a file (a link to it, ending in ":") stands in that file, line
for line; the README's first record (key pair, record, the server's
decryption) and its command lines run as written; every example of a
command line that the documents give for the command names only its real
options; and each number that the header and encrypt_pass(3) both state is
the same in both, and is what the library does.

Usage: docs_test.py SOURCE_DIR RECORD_PROGRAM ENCRYPT_PASS RECORD_CPP_PROGRAM"""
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
import readme_first_record
from doc_blocks import blocks, shell

SRC, RECORD, TOOL, RECORD_CPP = (sys.argv.pop(1) for _ in range(4))
DOCS = ["README.md", "CONTRIBUTING.md"] + [
    os.path.join(folder, name) for folder in ["docs"] + [
        os.path.join("bindings", b) for b in sorted(os.listdir(os.path.join(SRC, "bindings")))]
    for name in sorted(os.listdir(os.path.join(SRC, folder))) if name.endswith(".md")]


def read(path):
    with open(os.path.join(SRC, path), encoding="utf-8") as f:
        return f.read()


def normal(line):
    """A line of code without its comment, its spaces collapsed."""
    line = re.sub(r"/\*.*?(\*/|$)", "", line)
    line = re.sub(r"(^|\s)(//|#(?!include)).*", "", line)
    return " ".join(line.split()).rstrip("{ ").strip()


def section_of_roff(page, name):
    """The text of a manual page's section |name|, up to the next one."""
    return re.search(r"(?ms)^\.SH %s\n(.*?)(?=^\.SH |\Z)" % re.escape(name), page).group(1)


def unroff_code(text):
    """A roff code block as it prints: its escapes undone."""
    return re.sub(r"(?m)^\\&", "", text).replace("\\-", "-").replace("\\e", "\\")


def roff_prose(page):
    """A manual page's words, its requests and font changes taken out."""
    words = []
    for line in page.splitlines():
        if line.startswith(".\\\""):
            continue
        if line.startswith("."):
            macro, _, args = line.partition(" ")
            # .BR a b: the alternating fonts run their words together.
            line = "".join(re.findall(r'"[^"]*"|\S+', args)) if macro[1:] in (
                "BR", "RB", "IR", "RI", "BI", "IB") else args
            line = line.replace('"', "") if macro[1:] in ("B", "I") else line
        words.append(line)
    text = re.sub(r"\\f[BIRP]|\\&", "", " ".join(words))
    text = text.replace("\\~", " ").replace("\\-", "-").replace("\\(mu", "x")
    return " ".join(text.split())


def comment_prose(header):
    """A header's comments as running text."""
    text = "\n".join(re.sub(r"^\s*(/\*+|\*/|\*(?!/))?", "", line) for line in header.splitlines())
    return " ".join(text.replace("*/", " ").split())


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
        # An empty password, as an unset variable gives it, refused as the
        # command refuses it: no record.
        # So does encrypt_pass.hpp(3)'s.
        for program in [RECORD, RECORD_CPP]:
            result = subprocess.run(openssl_cli.EMULATOR + [program, openssl_cli.key_path("rsa2048.pub.pem"), "7"],
                                    input=b"", capture_output=True)
            self.assertEqual((result.returncode, result.stdout), (1, b""), program)
            self.assertEqual(result.stderr, program.encode() + b": the password is empty\n")

    def test_excerpts_stand_in_their_files(self):
        checked = 0
        for doc in DOCS:
            folder = os.path.dirname(doc)
            for before, lang, code in blocks(read(doc)):
                # A link to the file, or, for a file that no package
                # installs beside the page, its path in the source.
                links = [os.path.normpath(os.path.join(folder, link))
                         for link in re.findall(r"\]\(([^)#]+\.\w+)\)", before)]
                links += re.findall(r"`([\w./-]+\.\w+)`\s+in\s+the\s+source", before)
                if not before.endswith(":") or not links or lang in ("sh", ""):
                    continue
                path = links[-1]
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

    def tool_folder(self, work):
        """A folder for PATH whose encrypt-pass is the built one."""
        tool_dir = os.path.join(work, "bin")
        os.mkdir(tool_dir)
        with open(os.path.join(tool_dir, "encrypt-pass"), "w") as f:
            f.write('#!/bin/sh\nexec %s "%s" "$@"\n' % (" ".join(openssl_cli.EMULATOR), TOOL))
        os.chmod(os.path.join(tool_dir, "encrypt-pass"), 0o755)
        return tool_dir

    def test_the_readmes_first_record_runs(self):
        # The key pair, the record and the server's decryption, as written,
        # pasted into a shell with no variable of ours, in an empty folder;
        # the password typed at the command's prompt, which is all it prints.
        code = shell(read("README.md"), "Your first record")
        for step in ["openssl genpkey", "openssl pkey -in", "encrypt-pass --", "openssl pkeyutl -decrypt"]:
            self.assertIn(step, code)
        with tempfile.TemporaryDirectory() as work:
            wrong = readme_first_record.failures(
                os.path.join(SRC, "README.md"), os.path.join(work, "first"),
                self.tool_folder(work) + os.pathsep + os.environ["PATH"])
            self.assertEqual(wrong, [])

    def test_a_prompt_ends_its_block(self):
        # encrypt-pass drops what was typed ahead of its prompt (TCSAFLUSH):
        # lines pasted after the one that prompts, where the terminal has no
        # bracketed paste, would be lost. A block's prompting line, one that
        # does not give the command its standard input, is its last.
        for doc in DOCS:
            for _, lang, code in blocks(read(doc)):
                lines = [line for line in code.splitlines() if line.strip()]
                for i, line in enumerate(lines):
                    prompts = re.match(r"^encrypt-pass\b", line) and "<" not in line.split("#")[0]
                    if lang == "sh" and prompts:
                        self.assertEqual(i, len(lines) - 1, "%s: a line after the prompt of %r" % (doc, line))

    def test_the_readmes_command_lines_run(self):
        # As written, in a folder with the files they name and an
        # environment with no variable of ours: encrypt-pass is the built one.
        lines = [line for line in shell(read("README.md"), "From a shell").splitlines()
                 if "encrypt-pass --" in line]
        self.assertEqual(len(lines), 2, lines)
        with tempfile.TemporaryDirectory() as work:
            for name in ["server.pub.pem", "new.pub.pem"]:
                shutil.copy(openssl_cli.key_path("rsa2048.pub.pem"), os.path.join(work, name))
            with open(os.path.join(work, "password.txt"), "w") as f:
                f.write("from the README\n")
            with open(os.path.join(work, "passwords.txt"), "w") as f:
                f.write("first\nsecond\n")
            env = {"PATH": self.tool_folder(work) + os.pathsep + os.environ["PATH"], "HOME": work}
            printed = []
            for line in lines:
                with self.subTest(line=line):
                    result = subprocess.run(["bash", "-c", "set -o pipefail; " + line], cwd=work,
                                            env=env, stdin=subprocess.DEVNULL, capture_output=True)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    printed.append(result.stdout)
            single = base64.b64decode(json.loads(printed[0])["enc_base64"])
            self.assertEqual(openssl_cli.decrypt(single, mode="oaep"), b"from the README")
            with open(os.path.join(work, "records.jsonl")) as f:
                records = f.read().splitlines()
            first = base64.b64decode(json.loads(records[0])["enc_base64"])
            self.assertEqual(openssl_cli.decrypt(first, mode="oaep"), b"first")
            self.assertEqual(len(records), 2)

    def test_the_pages_examples_are_the_ones_built(self):
        # Each page's build line is the one its consumer test runs.
        for page, example, line in [
                ("man/encrypt_pass.3.in", "examples/c/record.c",
                 "cc record.c -o record $(pkg-config --cflags --libs encrypt_pass)\n"),
                ("man/encrypt_pass.hpp.3.in", "examples/cpp/record.cpp",
                 "c++ -std=c++17 record.cpp -o record $(pkg-config --cflags --libs encrypt_pass)\n")]:
            with self.subTest(page=page):
                text = read(page)
                code = re.search(r"(?ms)^\.EX\n(.*?)^\.EE\n", section_of_roff(text, "EXAMPLES")).group(1)
                self.assertEqual(unroff_code(code), read(example))
                self.assertIn(line, unroff_code(text))
        self.assertIn("target_link_libraries(record PRIVATE encrypt_pass::cxx)\n",
                      read("man/encrypt_pass.hpp.3.in"))

    # The numbers that both the header and encrypt_pass(3) state, each as a
    # pattern that finds it in both, and what the library does.
    NUMBERS = {
        "the longest password, 2048 bits, pkcs1 and oaep":
            r"modulus length (?:-|less) (\d+) bytes \((\d+) for a 2048-bit key\)",
        "a record's length, 2048 and 8192 bits":
            r"For a 2048-bit key a record is (\d+) characters plus the length of \|?kvnopub\|?; "
            r"for an 8192-bit key (\d+) plus that length",
        "the longest record": r"the record would be longer than (\d+) characters",
        "the largest key of a record": r"its modulus is longer than (\d+) bits",
        "the ciphertext of the largest key":
            r"up to (\d+) bytes for the largest key OpenSSL accepts \((\d+) bits\)",
        "a record's fixed characters": r"A record is (\d+) characters plus the digits of both numbers",
    }

    def record(self, key, kvnopub, password, padding="pkcs1"):
        """The command's record, or None where the library made none."""
        result = subprocess.run(openssl_cli.EMULATOR + [
            TOOL, "--key", openssl_cli.key_path(key), "--kvnopub", kvnopub, "--padding", padding],
            input=password, capture_output=True)
        if result.returncode != 0:
            return None
        record = result.stdout.decode().rstrip("\n")
        json.loads(record)  # a record a JSON parser reads
        return record

    def test_the_header_and_its_page_state_the_same_numbers(self):
        header, page = comment_prose(read("include/encrypt_pass.h")), roff_prose(read("man/encrypt_pass.3.in"))
        stated = {}
        for fact, pattern in self.NUMBERS.items():
            with self.subTest(fact=fact):
                in_header, in_page = re.findall(pattern, header), re.findall(pattern, page)
                self.assertTrue(in_header, "the header does not state " + fact)
                self.assertEqual(in_header, in_page, fact)
                stated[fact] = [int(n) for found in in_header
                                for n in (found if isinstance(found, tuple) else (found,))]
        # And they are the library's.
        (pkcs1_overhead, pkcs1_longest, oaep_overhead, oaep_longest) = stated["the longest password, 2048 bits, pkcs1 and oaep"]
        for padding, overhead, longest in [("pkcs1", pkcs1_overhead, pkcs1_longest),
                                           ("oaep", oaep_overhead, oaep_longest)]:
            with self.subTest(padding=padding):
                self.assertEqual(overhead + longest, 256)
                self.assertIsNotNone(self.record("rsa2048.pub.pem", "7", b"p" * longest, padding))
                self.assertIsNone(self.record("rsa2048.pub.pem", "7", b"p" * (longest + 1), padding))
        length_2048, length_8192 = stated["a record's length, 2048 and 8192 bits"]
        self.assertEqual(len(self.record("rsa2048.pub.pem", "7", b"pw")), length_2048 + 1)
        self.assertEqual(len(self.record("rsa8192.pub.pem", "7", b"pw")), length_8192 + 1)
        longest_record, = stated["the longest record"]
        fits = '"%s"' % ("v" * (longest_record - length_8192 - 2))
        self.assertEqual(len(self.record("rsa8192.pub.pem", fits, b"pw")), longest_record)
        self.assertIsNone(self.record("rsa8192.pub.pem", fits[:-1] + 'v"', b"pw"))
        # The command's page says the same to a shell's user.
        command_page = roff_prose(read("man/encrypt-pass.1.in"))
        self.assertEqual([int(n) for n in re.findall(r"at most the key's size less (\d+) bytes", command_page)],
                         [pkcs1_overhead, oaep_overhead])
        self.assertEqual(re.findall(r"Keys of up to (\d+) bits", command_page),
                         re.findall(self.NUMBERS["the largest key of a record"], header))
        self.assertEqual(re.findall(r"the version is at most (\d+)\s+bytes with a 2048-bit key and "
                                    r"(\d+)\s+with an 8192-bit key", command_page),
                         [(str(longest_record - length_2048), str(longest_record - length_8192))])
        fixed, = stated["a record's fixed characters"]
        self.assertEqual(length_2048, fixed + len("344") + len("256") + 344)
        self.assertEqual(stated["the ciphertext of the largest key"], [2048, 16384])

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
