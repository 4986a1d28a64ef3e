"""No copy of a password that a language package makes outlives the call.

A host of the package (secret_hosts/host.LANG) reads a password from its
standard input straight into a mutable buffer of its own, makes records with
it through the package (directly and, in Node.js, through the worker pool),
wipes its buffer, drops it, collects garbage and says "ready". This script
then reads every readable page of the host's memory (/proc/PID/mem) and
counts the password's last 16 bytes there: it must find none. A control run,
in which the host keeps its buffer, must find it, so that a scan that sees
nothing cannot pass.

Usage: secret_scan.py python|node|go|rust|cpp|java SOURCE_DIR LIBRARY_DIR KEY.pem BUILD_DIR
Exits 77 (skipped, said on stdout) where the language's runtime is missing.
The Go host is a test of the Go package (TestSecretHost), the Rust host an
example of the crate (secret_host), both built here into BUILD_DIR; the C++
host (of encrypt_pass.hpp) is built by CMake.
"""
import os
import re
import secrets
import shutil
import string
import subprocess
import sys

lang, source, libdir, key, build = sys.argv[1:6]
hosts = os.path.join(os.path.dirname(os.path.abspath(__file__)), "secret_hosts")
env = dict(os.environ, LD_LIBRARY_PATH=libdir,
           ENCRYPT_PASS_LIBRARY=os.path.join(libdir, "libencrypt_pass.so.1"),
           PYTHONPATH=os.path.join(source, "bindings", "python"))


def skip(reason):
    print("SKIPPED: " + reason)
    sys.exit(77)


if lang == "python":
    command = [sys.executable, os.path.join(hosts, "host.py")]
elif lang == "node":
    if shutil.which("node") is None:
        skip("no node")
    major = int(subprocess.run(["node", "--version"], capture_output=True, text=True,
                               check=True).stdout.strip().lstrip("v").split(".")[0])
    if major < 18:
        skip("node %d: the package needs 18 or newer" % major)
    if not os.path.isdir(os.path.join(source, "bindings", "node", "node_modules", "koffi")):
        skip("no koffi (npm ci in bindings/node)")
    command = ["node", "--expose-gc", os.path.join(hosts, "host.mjs"),
               os.path.join(source, "bindings", "node")]
elif lang == "java":
    if shutil.which("javac") is None:
        skip("no javac (default-jdk-headless)")
    jna = os.environ.get("ENCRYPT_PASS_JNA_JAR", "/usr/share/java/jna.jar")
    if not os.path.exists(jna):
        skip("no %s (libjna-java)" % jna)
    classes = os.path.join(build, "java-secret-host")
    package = os.path.join(source, "bindings", "java", "src", "main", "java", "encryptpass")
    subprocess.run(["javac", "--release", "11", "-Xlint:-options", "-d", classes, "-cp", jna,
                    os.path.join(hosts, "Host.java")]
                   + [os.path.join(package, f) for f in sorted(os.listdir(package))], check=True)
    command = ["java", "-cp", jna + ":" + classes, "Host"]
elif lang == "cpp":
    # Built by CMake (secret_host_cpp), through encrypt_pass.hpp.
    command = [os.path.join(build, "tests", "secret_host_cpp")]
elif lang == "go":
    if shutil.which("go") is None:
        skip("no go (golang-go)")
    host = os.path.join(build, "go-secret-host")
    subprocess.run(["go", "test", "-c", "-o", host, "."], cwd=os.path.join(source, "bindings", "go"),
                   check=True)
    command = [host, "-test.run", "^TestSecretHost$"]
    # A preemption signal that stops the copy saves the vector registers,
    # and the part of the password in them, in its frame on the signal
    # stack: the kernel's copy, which nothing in the package can wipe (seen
    # once on a loaded machine). Go sends none without async preemption.
    env["GODEBUG"] = "asyncpreemptoff=1"
elif lang == "rust":
    if shutil.which("cargo") is None:
        skip("no cargo")
    target = os.path.join(build, "bindings", "rust")
    subprocess.run(["cargo", "build", "--offline", "--quiet", "--example", "secret_host"],
                   cwd=os.path.join(source, "bindings", "rust"), check=True,
                   env=dict(env, CARGO_TARGET_DIR=target, ENCRYPT_PASS_LIB_DIR=libdir))
    command = [os.path.join(target, "debug", "examples", "secret_host")]
else:
    sys.exit("unknown language: " + lang)


def copies_in(pid, needle):
    """How many times |needle| stands in the readable memory of |pid|."""
    found = 0
    with open("/proc/%d/maps" % pid) as maps, open("/proc/%d/mem" % pid, "rb", 0) as mem:
        for line in maps:
            match = re.match(r"([0-9a-f]+)-([0-9a-f]+) (r)", line)
            if not match:
                continue
            start, end = int(match.group(1), 16), int(match.group(2), 16)
            try:
                mem.seek(start)
                region = mem.read(end - start)
            except (OSError, OverflowError, ValueError):
                continue  # [vvar] and the like: not readable through mem
            found += region.count(needle)
    return found


def run(keep):
    # Letters only, made here: the host gets them on its standard input.
    password = "".join(secrets.choice(string.ascii_letters) for _ in range(32)).encode()
    mode = "keep" if keep else "wipe"
    host = subprocess.Popen(command + ([] if lang == "go" else [key, mode]),
                            env=dict(env, ENCRYPT_PASS_SECRET_HOST="%s,%s" % (key, mode)),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=False)
    try:
        # As hex for the Java host, which decodes it into a char[]: the
        # bytes it reads stay in the JVM's buffers.
        host.stdin.write(password.hex().encode() if lang == "java" else password)
        host.stdin.flush()
        said = host.stdout.readline().decode().strip()
        if said != "ready":
            sys.exit("FAIL: %s host said %r, not 'ready'" % (lang, said))
        # Its second half: malloc writes its own pointers over the start of
        # a chunk it takes back, and a copy left in freed memory is a copy.
        return copies_in(host.pid, password[16:])
    finally:
        host.stdin.close()
        if host.wait(timeout=60) != 0:
            sys.exit("FAIL: %s host exited %d" % (lang, host.returncode))


control = run(keep=True)
print("%s, the host's buffer kept: %d copies found" % (lang, control))
if control < 1:
    sys.exit("FAIL: the scan found no copy even of the buffer the host kept")
found = run(keep=False)
print("%s, every buffer wiped: %d copies found" % (lang, found))
if found:
    sys.exit("FAIL: %d copies of the password outlived the calls" % found)
