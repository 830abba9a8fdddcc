"""Signing the Windows program and its installer package: scripts/package-windows
--sign (which scripts/build-windows --sign runs on the build's own files) with
a throw-away code-signing certificate made here, checked with osslsigncode
verify. The build's program is copied, never signed in place.

Paths come from CMake: ONDARO_LAUNCHER and ONDARO_VERSION_FILE.
"""

import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

SOURCE_ROOT = Path(__file__).resolve().parents[2]
PACKAGE = SOURCE_ROOT / "scripts" / "package-windows"
TIMEOUT = 120
PASSWORD = "throw-away password"


def run(args, **kwargs):
    return subprocess.run([str(a) for a in args], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=TIMEOUT, **kwargs)


def make_certificate(folder, name):
    """A self-signed code-signing certificate: folder/name.pem, and name.pfx
    protected by the password in folder/password."""
    key, certificate, bundle = folder / f"{name}.key", folder / f"{name}.pem", folder / f"{name}.pfx"
    (folder / "password").write_text(PASSWORD + "\n")
    for args in (["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-keyout", key,
                  "-out", certificate, "-subj", f"/CN={name}/O=Ondaro test",
                  "-addext", "extendedKeyUsage=codeSigning", "-addext", "keyUsage=digitalSignature"],
                 ["openssl", "pkcs12", "-export", "-inkey", key, "-in", certificate, "-out", bundle,
                  "-passout", f"file:{folder / 'password'}"]):
        result = run(args)
        if result.returncode != 0:
            raise AssertionError(f"{args[:2]} failed: {result.stderr}")
    return certificate, bundle


class SignatureNoDisplayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.launcher = Path(os.environ["ONDARO_LAUNCHER"])
        cls.version = Path(os.environ["ONDARO_VERSION_FILE"]).read_text().strip()
        cls.folder = Path(tempfile.mkdtemp(prefix="ondaro-signing-"))
        cls.certificate, cls.bundle = make_certificate(cls.folder, "Ondaro Test Signing")
        cls.out = cls.folder / "out"
        cls.original = cls.launcher.read_bytes()
        cls.result = run([PACKAGE, "--version", cls.version, "--sign", cls.bundle, "--password-file",
                          cls.folder / "password", cls.launcher, cls.out])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def verify(self, path, ca):
        return run(["osslsigncode", "verify", "-CAfile", ca, "-in", path])

    def test_the_program_and_the_package_carry_a_sha256_signature_of_the_certificate(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr)
        self.assertEqual(sorted(p.name for p in self.out.iterdir()), ["ondaro-launcher.exe", "ondaro-launcher.msi"])
        for name in ("ondaro-launcher.exe", "ondaro-launcher.msi"):
            with self.subTest(name=name):
                result = self.verify(self.out / name, self.certificate)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertIn("Signature verification: ok", result.stdout)
                self.assertRegex(result.stdout, r"Message digest algorithm\s*:\s*SHA256")
                self.assertIn("Ondaro Test Signing", result.stdout)
        # The build's own program is left as it was.
        self.assertEqual(self.launcher.read_bytes(), self.original)

    def test_the_package_holds_the_signed_program(self):
        extracted = self.folder / "extracted"
        extracted.mkdir()
        result = run(["msiextract", "-C", extracted, self.out / "ondaro-launcher.msi"])
        self.assertEqual(result.returncode, 0, result.stderr)
        programs = list(extracted.rglob("ondaro-launcher.exe"))
        self.assertEqual(len(programs), 1, programs)
        self.assertEqual(programs[0].read_bytes(), (self.out / "ondaro-launcher.exe").read_bytes())
        self.assertEqual(self.verify(programs[0], self.certificate).returncode, 0)

    def test_another_certificate_does_not_verify_and_a_wrong_password_signs_nothing(self):
        other_folder = self.folder / "other"
        other_folder.mkdir()
        other, other_bundle = make_certificate(other_folder, "Someone Else")
        self.assertNotEqual(self.verify(self.out / "ondaro-launcher.exe", other).returncode, 0)
        # An unsigned program does not verify either.
        self.assertNotEqual(self.verify(self.launcher, self.certificate).returncode, 0)

        (other_folder / "password").write_text("not the password\n")
        out = self.folder / "wrong-password"
        result = run([PACKAGE, "--version", self.version, "--sign", self.bundle, "--password-file",
                      other_folder / "password", self.launcher, out])
        self.assertNotEqual(result.returncode, 0)
        self.assertFalse(out.exists() and any(out.iterdir()))


if __name__ == "__main__":
    unittest.main()
