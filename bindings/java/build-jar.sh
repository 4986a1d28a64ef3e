#!/usr/bin/env bash
# Builds the Java package's jar: the classes as Java 11's bytecode, through
# JNA, and, where this javac is 22 or later, the Foreign Function & Memory
# form of the one class that calls the library (src/main/java22) in
# META-INF/versions/22, which makes it a multi-release jar: a JVM of 22 or
# later loads that form, an older one the JNA form. Says which it made.
# Usage: build-jar.sh OUT.jar WORK_DIR [JNA_JAR]
set -euo pipefail
out=$1 work=$2 jna=${3:-/usr/share/java/jna.jar}
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work" && mkdir -p "$work/classes" "$work/java22"
javac --release 11 -Xlint:all,-options,-serial -d "$work/classes" -cp "$jna" \
  "$here"/src/main/java/encryptpass/*.java
printf 'Automatic-Module-Name: encryptpass\n' >"$work/manifest"
jar --create --file "$out" --manifest "$work/manifest" -C "$work/classes" .
feature=$(LC_ALL=C javac -version 2>&1 | sed -n 's/^javac \([0-9]*\).*/\1/p')
if [[ ${feature:-0} -ge 22 ]]; then
  javac --release 22 -Xlint:all,-serial,-restricted -d "$work/java22" -cp "$jna:$work/classes" \
    "$here"/src/main/java22/encryptpass/*.java
  jar --update --file "$out" --release 22 -C "$work/java22" .
  echo "$out: JNA, and the Foreign Function & Memory API from Java 22 (javac $feature)"
else
  echo "$out: JNA only (javac $feature: the Foreign Function & Memory form needs 22 or later)"
fi
