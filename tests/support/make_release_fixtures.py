#!/usr/bin/env python3
"""Writes a C++ header of signed-release fixtures, made with the real minisign.

Usage: make_release_fixtures.py OUTPUT_HEADER

Three test-only key pairs are made afresh in a temporary folder (A and B
trusted by the tests, C by nobody); the secret keys never leave that folder.
The header holds the public key lines, two releases (version 6 signed at
OLD_TIMESTAMP, version 7 at NEW_TIMESTAMP and once more in the year 2100)
with their jars and a real runtime zip, the documents with sha256 on every
entry, and their signatures; and version 7's document signed as other
versions and at other timestamps.
"""
import hashlib
import io
import os
import subprocess
import sys
import tempfile
import zipfile

OLD_TIMESTAMP = 1700000000
NEW_TIMESTAMP = 1760000000
# 2100-01-01 00:00:00 UTC: far ahead of any clock that runs the tests.
FUTURE_TIMESTAMP = 4102444800
TIMESTAMPS_ACROSS_LENGTHS = (9, 10, 999999999, 1000000000)


def minisign(*args, cwd):
    subprocess.run(["minisign", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def runtime_zip():
    """runtime-17/bin/java and bin/java.exe (each system starts its own), fixed dates."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, body in (("runtime-17/bin/java", b"#!/bin/sh\nexit 0\n"), ("runtime-17/bin/java.exe", b"MZ stand-in"),
                           ("runtime-17/release", b"JAVA_VERSION=\"17\"\n")):
            info = zipfile.ZipInfo(name, date_time=(2026, 1, 2, 3, 4, 6))
            info.external_attr = (0o100755 << 16) if name.endswith("java") else (0o100644 << 16)
            info.create_system = 3
            archive.writestr(info, body)
    return out.getvalue()


def document(libs, runtime, digests=True, without_digest=None):
    lines = ['<?xml version="1.0" encoding="UTF-8"?>', "<version>", "  <date>2026-12-15</date>", "  <libs>"]
    for name, body in libs:
        digest = "" if not digests or name == without_digest else ' sha256="%s"' % hashlib.sha256(body).hexdigest()
        lines.append('    <lib size="%d"%s>%s</lib>' % (len(body), digest, name))
    lines += ["  </libs>", "  <jres>"]
    digest = ' sha256="%s"' % hashlib.sha256(runtime).hexdigest().upper() if digests else ""
    lines.append('    <jre platform="win64" size="%d"%s>runtime-17.zip</jre>' % (len(runtime), digest))
    lines += ["  </jres>", "</version>", ""]
    return "\n".join(lines).encode()


def cxx_bytes(data):
    """A string literal of 3-digit octal escapes: no escape runs into the next byte."""
    body = "".join("\\%03o" % b for b in data)
    return 'std::string("%s", %d)' % (body, len(data))


def main():
    out_path = sys.argv[1]
    runtime = runtime_zip()
    release6 = [("a.jar", b"release 6 library a\n" * 10), ("client.jar", b"release 6 client\n" * 20)]
    release7 = [("a.jar", b"release 7 library a\n" * 12), ("client.jar", b"release 7 client\n" * 21)]
    fixtures = {
        "LIB_A_6": release6[0][1], "LIB_CLIENT_6": release6[1][1],
        "LIB_A_7": release7[0][1], "LIB_CLIENT_7": release7[1][1],
        "RUNTIME_ZIP": runtime,
        "DOCUMENT_6": document(release6, runtime),
        "DOCUMENT_7": document(release7, runtime),
        "DOCUMENT_7_WITHOUT_DIGEST": document(release7, runtime, without_digest="client.jar"),
        "DOCUMENT_WITHOUT_DIGESTS": document(release7, runtime, digests=False),
    }
    with tempfile.TemporaryDirectory() as work:
        for key in "ABC":
            minisign("-G", "-W", "-p", key + ".pub", "-s", key + ".key", cwd=work)
            with open(os.path.join(work, key + ".pub"), "rb") as f:
                fixtures["KEY_%s_PUBLIC" % key] = f.read().splitlines()[1]

        def sign(name, data, key, version, timestamp, legacy=False):
            path = os.path.join(work, name)
            with open(path, "wb") as f:
                f.write(data)
            comment = "timestamp:%d\tversion:%s" % (timestamp, version)
            minisign("-S", *(["-l"] if legacy else []), "-s", key + ".key", "-m", name, "-t", comment, cwd=work)
            with open(path + ".minisig", "rb") as f:
                fixtures[name] = f.read()

        sign("SIGNATURE_6", fixtures["DOCUMENT_6"], "A", "6", OLD_TIMESTAMP)
        sign("SIGNATURE_7", fixtures["DOCUMENT_7"], "A", "7", NEW_TIMESTAMP)
        sign("SIGNATURE_7_PLAIN_BY_B", fixtures["DOCUMENT_7"], "B", "7", NEW_TIMESTAMP, legacy=True)
        sign("SIGNATURE_7_BY_UNKNOWN_KEY", fixtures["DOCUMENT_7"], "C", "7", NEW_TIMESTAMP)
        sign("SIGNATURE_7_IN_2100", fixtures["DOCUMENT_7"], "A", "7", FUTURE_TIMESTAMP)
        sign("SIGNATURE_7_WITHOUT_DIGEST", fixtures["DOCUMENT_7_WITHOUT_DIGEST"], "A", "7", NEW_TIMESTAMP)
        # The same document signed as versions whose names begin alike.
        for version in ("1.1", "1.10", "1.1.5"):
            sign("SIGNATURE_AS_" + version.replace(".", "_"), fixtures["DOCUMENT_7"], "A", version, NEW_TIMESTAMP)
        # And at timestamps on either side of a change in their number of digits.
        for timestamp in TIMESTAMPS_ACROSS_LENGTHS:
            sign("SIGNATURE_7_AT_%d" % timestamp, fixtures["DOCUMENT_7"], "A", "7", timestamp)

    with open(out_path + ".part", "w") as out:
        out.write("#pragma once\n// Made by tests/support/make_release_fixtures.py with minisign: test keys only.\n\n")
        out.write("#include <cstdint>\n#include <string>\n\nnamespace release_fixtures {\n\n")
        out.write("inline constexpr std::int64_t OLD_TIMESTAMP = %d;\n" % OLD_TIMESTAMP)
        out.write("inline constexpr std::int64_t NEW_TIMESTAMP = %d;\n" % NEW_TIMESTAMP)
        out.write("inline constexpr std::int64_t FUTURE_TIMESTAMP = %d;\n" % FUTURE_TIMESTAMP)
        for name, data in fixtures.items():
            out.write("inline const std::string %s = %s;\n" % (name, cxx_bytes(data)))
        out.write("\n}  // namespace release_fixtures\n")
    os.replace(out_path + ".part", out_path)


if __name__ == "__main__":
    main()
