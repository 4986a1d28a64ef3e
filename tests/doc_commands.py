"""Every shell block that the pages tell a reader to run, run as written and
read from the page, on a pristine machine (scripts/testbeds/doc-commands),
as root.

The reader has the release's files (RELEASE_DIR, what scripts/dist.sh
makes, also as dist/ in the checkout), a checkout of the source (SOURCE_DIR)
and the files that the pages call the reader's own (READER_DIR: the
README's key pair, a file of passwords, a program to build). First
docs/install.md's three steps take the packages from the release's apt
repository, as a reader of that page does; then each page's blocks run one
after the other in one shell, from the checkout's top folder, in a clean
environment (PATH, HOME, TERM and nothing of ours), with nothing installed
but what the pages' own lines install. apt-get's question is answered yes,
the reader's part. A placeholder in angle brackets is what the reader
writes for it: <checkout> is the checkout's folder.

A block that cannot run here carries the line "# not run by the docs test:
REASON" as its first; a block that another test runs as written is in
ELSEWHERE, with that test. The run says which it left out, and why.

Usage: doc_commands.py SOURCE_DIR RELEASE_DIR READER_DIR"""
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from doc_blocks import blocks  # noqa: E402

SRC, RELEASE, READER = (os.path.abspath(p) for p in sys.argv[1:4])
MARK = "# not run by the docs test: "
# The pages in the order a reader takes them: install.md's repository first
# (below), the build tools it installs last, so that no page before it
# passes on what it installed.
PAGES = ["README.md", "docs/guide.md", "docs/security.md", "docs/performance.md",
         "bindings/python/README.md", "bindings/java/README.md", "bindings/node/README.md",
         "bindings/go/README.md", "bindings/rust/README.md", "docs/install.md",
         "CONTRIBUTING.md"]
# (page, the block's first line): the test that runs that block as written.
ELSEWHERE = {
    ("README.md", "bash scripts/demo.sh"):
        "the fresh testbed runs its first two lines as written, CI its third (.ci/run)",
    ("README.md", "apt-get build-dep ./ && dpkg-buildpackage -b -us -uc"):
        "the fresh testbed builds and installs the packages as written",
    ("README.md", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -out server.pem"):
        "the fresh and apt testbeds type the password at its prompt (readme_first_record.py)",
    ("README.md", "python3 -c 'import json, sys; print(json.load(sys.stdin)[\"enc_base64\"])' < record.json |"):
        "the first record's second half, which the same testbeds run after the prompt",
}
# The blocks that run where the reader keeps the release's files, not in
# the checkout.
IN_RELEASE = {("docs/install.md", "apt-get install gpg")}
THREE_STEPS = ("docs/install.md", "install -d -m 0755 /etc/apt/keyrings")


def page_blocks(page):
    with open(os.path.join(SRC, page), encoding="utf-8") as f:
        for _, lang, code in blocks(f.read()):
            if lang == "sh":
                yield code.split("\n", 1)[0].split("  #")[0].rstrip(), code


def key_of(page, first):
    for known_page, start in list(ELSEWHERE) + list(IN_RELEASE) + [THREE_STEPS]:
        if known_page == page and first.startswith(start):
            return known_page, start
    return page, first


def run(code, cwd, label):
    code = code.replace("<checkout>", SRC)
    env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
           "HOME": os.environ.get("HOME", "/root"), "TERM": "dumb"}
    done = subprocess.run(["sh", "-e", "-c", code], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        print(done.stdout[-4000:])
        print("FAIL: %s, as written (exit %d):\n%s" % (label, done.returncode, code))
        return False
    print("ran: %s" % label)
    return True


def main():
    # The reader's own files beside the checkout's, where the pages use them.
    for name in os.listdir(READER):
        shutil.copy(os.path.join(READER, name), os.path.join(SRC, name))
    shutil.copytree(RELEASE, os.path.join(SRC, "dist"), dirs_exist_ok=True)
    with open("/etc/apt/apt.conf.d/90reader-says-yes", "w") as f:
        f.write('APT::Get::Assume-Yes "true";\n')
    ok = True
    left_out = []
    ran = 0
    steps = [code for first, code in page_blocks("docs/install.md")
             if key_of("docs/install.md", first) == THREE_STEPS]
    if len(steps) != 1:
        sys.exit("FAIL: docs/install.md has no block of the repository's three steps")
    # Where the page serves the repository, whose key is beside it.
    ok = run(steps[0], "/srv/encrypt_pass", "docs/install.md, the repository's three steps") and ok
    ran += 1
    for page in PAGES:
        if not os.path.exists(os.path.join(SRC, page)):
            sys.exit("FAIL: no page %s" % page)
        for first, code in page_blocks(page):
            key = key_of(page, first)
            label = "%s, the block from `%s`" % (page, first)
            if key == THREE_STEPS:
                continue
            if first.startswith(MARK):
                left_out.append("%s: %s" % (label, first[len(MARK):]))
            elif key in ELSEWHERE:
                left_out.append("%s: %s" % (label, ELSEWHERE[key]))
            else:
                ok = run(code, RELEASE if key in IN_RELEASE else SRC, label) and ok
                ran += 1
    for line in left_out:
        print("left out: " + line)
    print("doc commands: %d blocks ran, %d left out" % (ran, len(left_out)))
    if not ok:
        sys.exit("FAIL: a page's commands fail as written")


main()
