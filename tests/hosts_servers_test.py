"""Every example host and every example server of one runtime, against all
the others that this machine has: each host makes records under padding 1
(PKCS#1 v1.5, the hosts' default) and 4 (OAEP, --padding oaep), each server
decrypts them, and the password must come back. The openssl CLI is the server
that is always there.

Usage: hosts_servers_test.py RUNTIME C_HOST CXX_HOST EXAMPLES_DIR
RUNTIME is c, cpp, python, java, node, go or rust. Exits 77 (skipped, said on
stdout) when that runtime is missing here. The Go and Rust hosts are built
against the library in ENCRYPT_PASS_LIB_DIR (Go: through pkg-config, PKG_CONFIG_PATH)."""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import openssl_cli
from openssl_cli import key_path

RUNTIME, C_HOST, CXX_HOST, EXAMPLES = sys.argv[1:5]
del sys.argv[1:5]
PUBLIC = key_path("rsa2048.pub.pem")
PRIVATE = key_path("rsa2048.pem")
JNA = os.environ.get("ENCRYPT_PASS_JNA_JAR", "/usr/share/java/jna.jar")
NODE_DIR = os.path.join(EXAMPLES, "node")
LIB_DIR = os.environ.get("ENCRYPT_PASS_LIB_DIR", "")
MODES = {1: "pkcs1", 4: "oaep"}


def python_crypto():
    try:
        import cryptography  # noqa: F401
        return None
    except ImportError:
        return "Python's cryptography package is not installed"


# The runtimes a build may use, where it names them (a package build names
# only those of its build dependencies); all of them otherwise.
ALLOWED = os.environ.get("ENCRYPT_PASS_RUNTIMES", "").split()


def missing(runtime):
    """Why |runtime| cannot run here, or None."""
    if ALLOWED and runtime not in ALLOWED:
        return "not among ENCRYPT_PASS_RUNTIMES"
    if runtime == "java":
        if not shutil.which("java") or not shutil.which("javac"):
            return "no java and javac"
        return None if os.path.exists(JNA) else "no " + JNA + " (libjna-java)"
    if runtime == "node":
        if not shutil.which("node"):
            return "no node"
        package = os.path.join(NODE_DIR, "node_modules", "encrypt-pass")
        return None if os.path.isdir(package) else "no encrypt-pass package (npm ci in examples/node)"
    if runtime == "go":
        return None if shutil.which("go") else "no go (golang-go)"
    if runtime == "rust":
        return None if shutil.which("cargo") else "no cargo"
    return None


_java_classes = None


def java_classes():
    """The Java examples compiled once, instead of on every run."""
    global _java_classes
    if _java_classes is None:
        _java_classes = tempfile.mkdtemp(prefix="encrypt_pass_java.")
        subprocess.run(["javac", "-cp", JNA, "-d", _java_classes,
                        os.path.join(EXAMPLES, "java", "EpwdHost.java"),
                        os.path.join(EXAMPLES, "java", "DecryptRecord.java")], check=True)
    return _java_classes


_built = {}


def built_host(runtime):
    """The Go or Rust example host, built once against the library here."""
    if runtime not in _built:
        out = tempfile.mkdtemp(prefix="encrypt_pass_%s." % runtime)
        binary = os.path.join(out, "epwd_host")
        # The compilers run without the sanitizer runtime that a sanitizer
        # build preloads for the hosts (rustc crashes under it).
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        if runtime == "go":
            # cgo finds the library through pkg-config (PKG_CONFIG_PATH).
            env.update(CGO_ENABLED="1")
            subprocess.run(["go", "build", "-o", binary, "."], cwd=os.path.join(EXAMPLES, "go"),
                           env=env, check=True)
        else:
            env.update(CARGO_TARGET_DIR=out, ENCRYPT_PASS_LIB_DIR=LIB_DIR)
            subprocess.run(["cargo", "build", "--offline", "--release", "--quiet"],
                           cwd=os.path.join(EXAMPLES, "rust"), env=env, check=True)
            binary = os.path.join(out, "release", "epwd_host")
            os.symlink(binary, os.path.join(out, "epwd_host"))
        _built[runtime] = out
    return os.path.join(_built[runtime], "epwd_host")


def run(args, stdin):
    return subprocess.run(args, input=stdin, capture_output=True, timeout=120)


_node_marvin = None


def node_refuses_pkcs1():
    """Whether this node refuses PKCS#1 v1.5 private decryption. Releases with
    the Marvin fix (Node 18.19.1, 20.11.1, 21.6.2 and later, and Debian 12's
    18.19.0 backport), and only those, know the CVE's revert flag; they
    refuse unless their OpenSSL has implicit rejection (3.2 and later, as
    Debian 13's Node 20 links), which answers the attack itself."""
    global _node_marvin
    if _node_marvin is None:
        done = run(["node", "--security-revert=CVE-2023-46809", "-p",
                    "process.versions.openssl"], b"")
        lines = done.stdout.decode().split()
        version = tuple(int(x) for x in lines[-1].split(".")[:2]) if done.returncode == 0 else ()
        _node_marvin = done.returncode == 0 and version < (3, 2)
    return _node_marvin


# ---- Hosts: password on stdin, record on the first line of stdout ----------

def host(runtime):
    """The command line of |runtime|'s host, up to its arguments."""
    if runtime == "c":
        return openssl_cli.EMULATOR + [C_HOST]
    if runtime == "cpp":
        return openssl_cli.EMULATOR + [CXX_HOST]
    if runtime == "python":
        return [sys.executable, os.path.join(EXAMPLES, "python", "epwd.py")]
    if runtime == "java":
        return ["java", "-cp", JNA + ":" + java_classes(), "EpwdHost"]
    if runtime in ("go", "rust"):
        return [built_host(runtime)]
    return ["node", os.path.join(NODE_DIR, "epwd_host.mjs")]


def host_command(runtime, version, mode, key=PUBLIC):
    # Padding 1 is every host's default: no --padding for it.
    padding = ["--padding", MODES[mode]] if mode != 1 else []
    return host(runtime) + [key, version] + padding


def make_record(runtime, password, version="7", mode=1):
    done = run(host_command(runtime, version, mode), password + b"\n")
    assert done.returncode == 0, (runtime, done.stderr)
    return done.stdout.decode().splitlines()[0]


# ---- Servers: record on stdin, password on stdout ---------------------------

def server_command(runtime, mode):
    name = MODES[mode]
    if runtime == "python":
        return [sys.executable, os.path.join(EXAMPLES, "python", "decrypt_record.py"), PRIVATE, name]
    if runtime == "java":
        return ["java", "-cp", java_classes(), "DecryptRecord", PRIVATE, name]
    # A node with the Marvin fix decrypts PKCS#1 v1.5 only with the revert
    # flag (see the example).
    revert = ["--security-revert=CVE-2023-46809"] if mode == 1 and node_refuses_pkcs1() else []
    return ["node"] + revert + [os.path.join(NODE_DIR, "decrypt_record.mjs"), PRIVATE, name]


def decrypt(server, record, mode):
    if server == "c":  # the openssl CLI
        return openssl_cli.decrypt(base64.b64decode(json.loads(record)["enc_base64"]),
                                   mode=MODES[mode])
    done = run(server_command(server, mode), record.encode())
    assert done.returncode == 0, (server, done.stderr)
    # Node announces a security revert on stdout, ahead of the program's output.
    warning = b"SECURITY WARNING: Reverting CVE-2023-46809"
    if done.stdout.startswith(warning):
        return done.stdout.split(b"\n", 1)[1]
    return done.stdout


def servers_here():
    out = ["c"]
    if not python_crypto():
        out.append("python")
    out += [r for r in ("java", "node") if not missing(r)]
    return out


class HostsAndServers(unittest.TestCase):
    def test_records_of_this_runtime_decrypt_everywhere(self):
        for mode in MODES:
            password = ("%s host, padding %d" % (RUNTIME, mode)).encode()
            record = make_record(RUNTIME, password, mode=mode)
            for server in servers_here():
                with self.subTest(host=RUNTIME, server=server, padding=mode):
                    self.assertEqual(decrypt(server, record, mode), password)
                    print("ok: %s host -> %s server, padding %d" % (RUNTIME, server, mode))

    def test_this_runtimes_server_decrypts_every_host(self):
        if RUNTIME in ("c", "cpp", "go", "rust"):
            self.skipTest("%s has no server example: the openssl CLI serves" % RUNTIME)
        if RUNTIME == "python" and python_crypto():
            print("SKIPPED: python server: " + python_crypto())
            self.skipTest(python_crypto())
        hosts = ["c", "cpp", "python"] + [r for r in ("java", "node", "go", "rust")
                                          if not missing(r)]
        for host in hosts:
            for mode in MODES:
                password = ("%s host for the %s server, padding %d" % (host, RUNTIME, mode)).encode()
                with self.subTest(host=host, server=RUNTIME, padding=mode):
                    self.assertEqual(decrypt(RUNTIME, make_record(host, password, mode=mode),
                                             mode), password)
                    print("ok: %s host -> %s server, padding %d" % (host, RUNTIME, mode))

    def test_versions_are_sent_alike(self):
        # A decimal integer goes as a JSON number, anything else as a string.
        for version, value in [("7", 7), ("0", 0), ("007", "007"), ("2024-05", "2024-05"),
                               ('say "hi" \\', 'say "hi" \\')]:
            with self.subTest(version=version):
                record = json.loads(make_record(RUNTIME, b"pw", version))
                self.assertEqual(record["kvnopub"], value)
                self.assertIs(type(record["kvnopub"]), type(value))

    def test_padding_option(self):
        # --padding as encrypt-pass spells it, after the key and the version;
        # any other command line is a usage error. Raw RSA takes a password
        # exactly as long as the 2048-bit key (below its modulus: 'n' bytes).
        for options, password, mode in [
                (["--padding", "pkcs1"], b"explicit pkcs1", "pkcs1"),
                (["--padding", "none"], b"n" * 256, "none"),
                (["--padding", "bogus"], b"pw", None),
                (["--padding", "OAEP"], b"pw", None),
                (["--padding"], b"pw", None),
                (["--padding", "oaep", "--padding"], b"pw", None),
                (["--oaep"], b"pw", None),
                (["4"], b"pw", None)]:
            with self.subTest(options=options):
                done = run(host(RUNTIME) + [PUBLIC, "7"] + options, password + b"\n")
                if mode is None:
                    self.assertEqual(done.returncode, 2, done.stderr)
                    self.assertIn(b"usage:", done.stderr)
                    self.assertEqual(done.stdout, b"")
                    continue
                self.assertEqual(done.returncode, 0, done.stderr)
                record = json.loads(done.stdout.decode().splitlines()[0])
                self.assertEqual(openssl_cli.decrypt(base64.b64decode(record["enc_base64"]),
                                                     mode=mode), password)

    def test_refusals(self):
        done = run(host_command(RUNTIME, "1", 1, key_path("rsa2048.pkcs1.pem")), b"pw\n")
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn(b"no record", done.stderr)
        if RUNTIME == "node":
            # A node with the Marvin fix on an OpenSSL without implicit
            # rejection refuses PKCS#1 v1.5 decryption unless reverted; any
            # other decrypts it.
            record = make_record("c", b"pw", mode=1)
            done = run(["node", os.path.join(NODE_DIR, "decrypt_record.mjs"), PRIVATE, "pkcs1"],
                       record.encode())
            if node_refuses_pkcs1():
                self.assertEqual(done.returncode, 1)
                self.assertIn(b"CVE-2023-46809", done.stderr)
            else:
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stdout, b"pw")


if __name__ == "__main__":
    why = missing(RUNTIME)
    if why:
        print("SKIPPED: %s host and server: %s" % (RUNTIME, why))
        sys.exit(77)
    try:
        unittest.main()
    finally:
        if _java_classes:
            shutil.rmtree(_java_classes)
        for folder in _built.values():
            shutil.rmtree(folder)
