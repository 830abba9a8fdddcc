#!/bin/sh
# scripts/make-demo-release end to end, in one of its three modes:
#   make_demo_release_test.sh stand-in|jdk|windows SOURCE_ROOT SERVER WORK
# Builds a release, checks its layout and the checker's verdict, reruns it
# (nothing may change; a deleted file comes back), then installs it as the
# launcher does and starts the client with the launcher's command line:
# client-run.txt must show how it was started. In the windows mode the
# runtime carries a given java.exe, which is checked instead.
set -eu
MODE=$1
SOURCE_ROOT=$2
SERVER=$3
WORK=$4
SKIPPED=77

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

if [ "$MODE" = jdk ]; then
  for tool in javac jar jlink; do
    command -v "$tool" >/dev/null || { echo "no $tool on this machine: skipped"; exit $SKIPPED; }
  done
  DEMO_RELEASE_NO_JDK=0
else
  DEMO_RELEASE_NO_JDK=1
fi
export DEMO_RELEASE_NO_JDK
JAVA_EXE=$4/java.exe
if [ "$MODE" = windows ]; then
  DEMO_RELEASE_JAVA_EXE=$JAVA_EXE
  export DEMO_RELEASE_JAVA_EXE
fi
DEMO_SERVER=$SERVER
export DEMO_SERVER
command -v unzip >/dev/null || fail "unzip is needed (scripts/install-deps installs it)"

rm -rf "$WORK"
mkdir -p "$WORK"
printf 'MZ a Windows program\n' >"$JAVA_EXE"
WORK=$(cd "$WORK" && pwd -P)
OUT=$WORK/release
RELEASE=$OUT/2.1.0

make_release() { # log-name [version]
  if ! sh "$SOURCE_ROOT/scripts/make-demo-release" "$OUT" "${2:-2.1.0}" >"$WORK/$1" 2>&1; then
    cat "$WORK/$1"
    return 1
  fi
  cat "$WORK/$1"
}
listing() {
  (cd "$OUT" && find . -path ./.cache -prune -o -type f -printf '%p %s %T@\n' | LC_ALL=C sort)
}

make_release first.txt || fail "make-demo-release failed"
grep -qx "release OK" "$WORK/first.txt" || fail "the release checker did not pass the release"
[ "$(cd "$RELEASE/lib" && ls | tr '\n' ' ')" = \
  "ondaro-client.jar ondaro-core.jar ondaro-help.jar ondaro-reports.jar ondaro-ui.jar " ] ||
  fail "unexpected libraries: $(ls "$RELEASE/lib")"
[ "$(ls "$RELEASE/jre")" = runtime-17.zip ] || fail "unexpected runtimes: $(ls "$RELEASE/jre")"
[ "$(stat -c %s "$RELEASE"/lib/*.jar | sort -u | wc -l)" = 5 ] || fail "the libraries' sizes are not all different"

before=$(listing)
make_release second.txt || fail "the rerun failed"
grep -q "is up to date" "$WORK/second.txt" || fail "the rerun did not find the release up to date"
[ "$(listing)" = "$before" ] || fail "a rerun changed the release"

rm "$RELEASE/lib/ondaro-help.jar"
make_release third.txt || fail "the rerun after a deletion failed"
[ -f "$RELEASE/lib/ondaro-help.jar" ] || fail "a deleted library was not made again"

if sh "$SOURCE_ROOT/scripts/make-demo-release" "$OUT" 2.x >/dev/null 2>&1; then fail "version 2.x was accepted"; fi
[ ! -e "$OUT/2.x" ] || fail "a folder for version 2.x was made"

if [ "$MODE" = windows ]; then
  entries=$(unzip -Z1 "$RELEASE/jre/runtime-17.zip" | LC_ALL=C sort | tr '\n' ' ')
  [ "$entries" = "runtime-17/ runtime-17/bin/ runtime-17/bin/java.exe runtime-17/release " ] ||
    fail "unexpected runtime entries: $entries"
  unzip -p "$RELEASE/jre/runtime-17.zip" runtime-17/bin/java.exe | cmp -s - "$JAVA_EXE" ||
    fail "bin/java.exe is not the given program"
  # A new build of the program makes a new runtime.
  printf 'rebuilt\n' >>"$JAVA_EXE"
  make_release fourth.txt || fail "the rerun with a changed java.exe failed"
  unzip -p "$RELEASE/jre/runtime-17.zip" runtime-17/bin/java.exe | cmp -s - "$JAVA_EXE" ||
    fail "a changed java.exe did not reach the runtime"
  echo "make-demo-release ($MODE): passed"
  exit 0
fi

if [ "$MODE" = stand-in ]; then
  sh "$SOURCE_ROOT/scripts/make-demo-release" --help >"$WORK/help.txt" || fail "--help did not exit 0"
  grep -q "^usage: scripts/make-demo-release" "$WORK/help.txt" || fail "--help shows no usage: $(cat "$WORK/help.txt")"
  [ ! -e ./--help ] || fail "--help made a folder"
  # Published and signed with a key pair of the real minisign: the document
  # with the digests, and a signature the checker verifies with the key
  # beside it; the version folder itself stays as it was built.
  SERVED=$WORK/served
  minisign -G -W -p "$WORK/release.pub" -s "$WORK/release.key" >/dev/null 2>&1 || fail "minisign -G failed"
  sh "$SOURCE_ROOT/scripts/make-demo-release" --publish "$SERVED" --sign "$WORK/release.key" "$OUT" 2.1.0 \
    >"$WORK/signed.txt" 2>&1 || { cat "$WORK/signed.txt"; fail "make-demo-release --publish --sign failed"; }
  [ "$(grep -cx "release OK" "$WORK/signed.txt")" = 2 ] ||
    { cat "$WORK/signed.txt"; fail "the release and its signed document did not both check"; }
  DOCUMENT=$SERVED/releases/2.1.0/version.xml
  minisign -V -q -p "$WORK/release.pub" -m "$DOCUMENT" >/dev/null || fail "minisign rejects the signature"
  grep -q "^trusted comment: timestamp:[0-9]*	version:2\.1\.0\$" "$DOCUMENT.minisig" ||
    fail "unexpected trusted comment: $(sed -n 3p "$DOCUMENT.minisig")"
  [ "$(grep -c 'sha256="[0-9a-f]\{64\}"' "$DOCUMENT")" = 6 ] || fail "not every entry has its digest"
  [ "$(cat "$SERVED/current/version.txt")" = 2.1.0 ] || fail "2.1.0 is not the latest published version"
  [ "$(ls "$SERVED/files" | wc -l)" = 6 ] || fail "not every file is stored by its content: $(ls "$SERVED/files")"
  [ ! -e "$RELEASE/version.xml" ] && [ ! -e "$RELEASE/version.xml.minisig" ] || fail "the version folder was changed"
  if sh "$SOURCE_ROOT/scripts/make-demo-release" --sign "$WORK/release.key" "$OUT" 2.1.0 >/dev/null 2>&1; then
    fail "--sign without --publish was accepted"
  fi
fi

# Installed as the launcher installs it: lib/ and the runtime unpacked in jre/.
INSTALL=$WORK/install
mkdir -p "$INSTALL/lib" "$INSTALL/jre"
cp "$RELEASE"/lib/*.jar "$INSTALL/lib/"
(cd "$INSTALL/jre" && unzip -q "$RELEASE/jre/runtime-17.zip")
cd "$INSTALL"
env -u DISPLAY -u WAYLAND_DISPLAY timeout 120 jre/runtime-17/bin/java \
  --add-opens java.base/java.lang=ALL-UNNAMED \
  --add-opens javafx.graphics/com.sun.javafx.application=ALL-UNNAMED \
  -cp '.:lib/*' -Dondaro.server.hostname=127.0.0.1 -Dondaro.server.port=8080 -Dondaro.webfactory=javafx \
  -Dondaro.launcher.version=1.0.1.7 -Dondaro.extra=value com.ondaro.client.client.ClientApplication ||
  fail "the client did not run"
[ -f client-run.txt ] || fail "no client-run.txt"
cat client-run.txt

expect() {
  grep -qxF -- "$1" client-run.txt || fail "client-run.txt lacks the line: $1"
}
for line in ondaro.server.hostname=127.0.0.1 ondaro.server.port=8080 ondaro.webfactory=javafx \
  ondaro.launcher.version=1.0.1.7 ondaro.extra=value "java.home=$INSTALL/jre/runtime-17"; do
  expect "$line"
done
if [ "$MODE" = jdk ]; then
  grep -q '^java.class.path=\.:.*lib/ondaro-client\.jar' client-run.txt || fail "the class path lacks the client jar"
  if grep -q '^arg\[' client-run.txt; then fail "the client was given program arguments"; fi
else
  expect "java.class.path=.:lib/*"
  expect "arg[0]=--add-opens"
  expect "arg[11]=com.ondaro.client.client.ClientApplication"
fi
echo "make-demo-release ($MODE): passed"
