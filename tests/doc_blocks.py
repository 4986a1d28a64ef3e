"""The fenced code blocks of a Markdown document. As a program, prints the
code of the sh blocks that stand at the start of a line in one section, for
a testbed to run them as a reader would.

Usage: doc_blocks.py DOC HEADING"""
import re
import sys


def blocks(text):
    """(the paragraph before it, language, code) of each fenced block that
    starts a line; blocks indented into a list are left out."""
    for match in re.finditer(r"(?ms)^```(\w*)\n(.*?)^```\n", text):
        before = text[:match.start()].rstrip("\n").rsplit("\n\n", 1)[-1]
        yield before, match.group(1), match.group(2)


def section(text, heading):
    """The text under the level-2 heading |heading|, up to the next one."""
    match = re.search(r"(?ms)^## %s\n(.*?)(?=^## |\Z)" % re.escape(heading), text)
    if match is None:
        raise KeyError("no section %r" % heading)
    return match.group(1)


def shell(text, heading):
    """The code of the section's sh blocks, one after the other."""
    return "".join(code for _, lang, code in blocks(section(text, heading)) if lang == "sh")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as f:
        code = shell(f.read(), sys.argv[2])
    if not code:
        sys.exit("%s: no sh block under %r" % (sys.argv[1], sys.argv[2]))
    sys.stdout.write(code)
