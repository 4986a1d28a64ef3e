"""Every language package, the Debian package, the CHANGELOG's newest
release and the release's files that the pages name state the library's
version, as the header has it (CMake and the manual pages take it from the
header).

Usage: binding_versions.py SOURCE_DIR"""
import json
import os
import re
import sys
import xml.etree.ElementTree as ET

SRC = sys.argv[1]


def read(*path):
    with open(os.path.join(SRC, *path), encoding="utf-8") as f:
        return f.read()


def found(pattern, *path):
    match = re.search(pattern, read(*path), re.MULTILINE)
    return match.group(1) if match else "(none found)"


header = found(r'^#define ENCRYPT_PASS_VERSION_STRING "([^"]+)"', "include", "encrypt_pass.h")
stated = {
    "bindings/python/pyproject.toml": found(r'^version = "([^"]+)"', "bindings", "python",
                                            "pyproject.toml"),
    "bindings/python/encrypt_pass/__init__.py": found(r'^__version__ = "([^"]+)"', "bindings",
                                                      "python", "encrypt_pass", "__init__.py"),
    "bindings/go/encryptpass.go": found(r'^const Version = "([^"]+)"', "bindings", "go",
                                        "encryptpass.go"),
    "bindings/rust/Cargo.toml": found(r'^version = "([^"]+)"', "bindings", "rust", "Cargo.toml"),
    "bindings/node/package.json": json.loads(read("bindings", "node", "package.json"))["version"],
    "bindings/node/index.mjs": found(r"^export const VERSION = '([^']+)'", "bindings", "node",
                                     "index.mjs"),
    "bindings/java/pom.xml": ET.fromstring(read("bindings", "java", "pom.xml")).findtext(
        "{http://maven.apache.org/POM/4.0.0}version"),
    "bindings/java/.../EncryptPass.java": found(r'^  public static final String VERSION = "([^"]+)";',
                                                "bindings", "java", "src", "main", "java",
                                                "encryptpass", "EncryptPass.java"),
    # The upstream part of the Debian version, before the packaging's
    # revision.
    "debian/changelog": found(r"\Aencrypt-pass \(([^)-]+)-[^)]+\)", "debian", "changelog"),
    "CHANGELOG.md": found(r"^## ([0-9][^ ]*) \(", "CHANGELOG.md"),
}
# The pages name the release's files by their version: each such name says
# the header's.
pages = ["README.md"] + ["docs/" + name for name in sorted(os.listdir(os.path.join(SRC, "docs")))
                         if name.endswith(".md")] + [
    "bindings/%s/README.md" % name for name in sorted(os.listdir(os.path.join(SRC, "bindings")))]
for page in pages:
    if os.path.exists(os.path.join(SRC, page)):
        named = set(re.findall(r"(?:encrypt[_-]pass-|libencrypt_pass\.so\.|encrypt-pass:)"
                               r"([0-9]+\.[0-9]+\.[0-9]+)", read(page)))
        for version in named - {header}:
            stated["%s (a file of release %s)" % (page, version)] = version
wrong = {path: version for path, version in stated.items() if version != header}
for path, version in stated.items():
    print("%s: %s" % (path, version))
if wrong:
    sys.exit("FAIL: the header says %s; these differ: %s" % (header, wrong))
print("every package and the changelogs state %s, the header's version" % header)
