"""The installer package's tables as Windows Installer reads them, with
msitools' msiinfo, no Wine: where each action runs, under which condition,
which installed products a package replaces, and how the properties reach
the program's command line. Wine's msiexec runs deferred actions wherever
they stand and removes an older product without UPGRADINGPRODUCTCODE, so
what Windows alone would refuse or keep is checked here, in the tables.

Packages are made with scripts/package-windows from the build's program.
Paths come from CMake: ONDARO_LAUNCHER, ONDARO_VERSION_FILE and ONDARO_MSI.
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

SOURCE_ROOT = Path(__file__).resolve().parents[2]
PACKAGE = SOURCE_ROOT / "scripts" / "package-windows"
TIMEOUT = 120
# wixl placed actions given only as Before or After differently from build to build.
BUILDS = 10
DEFERRED = 0x400
# Upgrade table attributes.
ONLY_DETECT = 0x2
MINIMUM_INCLUDED = 0x100
MAXIMUM_INCLUDED = 0x200
REMOVE_LAUNCHER_FILES_CONDITION = 'REMOVE~="ALL" AND NOT UPGRADINGPRODUCTCODE'


def run(args):
    return subprocess.run([str(a) for a in args], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=TIMEOUT)


def table(msi, name):
    """A table's rows as lists of column texts (msiinfo export: three header lines)."""
    result = run(["msiinfo", "export", msi, name])
    if result.returncode != 0:
        raise AssertionError(f"msiinfo export {name}: {result.stderr}")
    return [line.split("\t") for line in result.stdout.splitlines()[3:]]


def sequence(msi):
    """InstallExecuteSequence as {action: (condition, number)}."""
    return {action: (condition, int(number)) for action, condition, number in table(msi, "InstallExecuteSequence")}


def properties(msi):
    return dict(table(msi, "Property"))


class PackageNoDisplayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.launcher = Path(os.environ["ONDARO_LAUNCHER"])
        cls.version = Path(os.environ["ONDARO_VERSION_FILE"]).read_text().strip()
        cls.msi = Path(os.environ["ONDARO_MSI"])
        cls.folder = Path(tempfile.mkdtemp(prefix="ondaro-package-"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def package(self, version, name):
        """A package of the build's program with that version; its path."""
        out = self.folder / name
        result = run([PACKAGE, "--version", version, self.launcher, out])
        self.assertEqual(result.returncode, 0, result.stderr)
        return out / "ondaro-launcher.msi"

    def test_every_custom_action_has_one_fixed_place_inside_the_installation_script(self):
        built = [sequence(self.package(self.version, f"build-{n}")) for n in range(BUILDS)]
        for other in built[1:]:
            self.assertEqual(other, built[0])
        steps = built[0]
        self.assertEqual(steps, sequence(self.msi))
        first, last = steps["InstallInitialize"][1], steps["InstallFinalize"][1]
        actions = table(self.msi, "CustomAction")
        self.assertEqual(sorted(action for action, *_ in actions), ["RemoveLauncherFiles", "WriteConfig"])
        for action, kind, *_ in actions:
            with self.subTest(action=action):
                self.assertTrue(int(kind) & DEFERRED)
                self.assertIn(action, steps)
                self.assertTrue(first < steps[action][1] < last, steps[action])
        # The launcher's files go on a real removal while the program is still
        # there to run; config.xml is written once the program is in place.
        self.assertEqual(steps["RemoveLauncherFiles"][0], REMOVE_LAUNCHER_FILES_CONDITION)
        self.assertLess(steps["RemoveLauncherFiles"][1], steps["RemoveFiles"][1])
        self.assertEqual(steps["WriteConfig"][0], '(SERVERHOST OR SERVERPORT) AND NOT REMOVE~="ALL"')
        self.assertGreater(steps["WriteConfig"][1], steps["InstallFiles"][1])

    def test_an_upgrade_removes_the_older_product_first_and_keeps_the_launchers_files(self):
        steps = sequence(self.msi)
        # Inside the installation's own transaction, before this package's
        # files are put in place, so that they are the ones left.
        self.assertTrue(steps["InstallInitialize"][1] < steps["RemoveExistingProducts"][1] <
                        steps["InstallFiles"][1], steps["RemoveExistingProducts"])
        # The older product's removal runs with UPGRADINGPRODUCTCODE set.
        self.assertIn("NOT UPGRADINGPRODUCTCODE", steps["RemoveLauncherFiles"][0])

    def test_the_same_version_and_every_older_one_are_replaced_and_a_newer_one_is_refused(self):
        named = properties(self.msi)
        product_version = named["ProductVersion"]
        major, minor, build = (int(field) for field in product_version.split("."))
        following = f"{major}.{minor}.{build + 1}"
        rows = {row[6]: row for row in table(self.msi, "Upgrade")}
        self.assertEqual(sorted(rows), ["NEWER_PRODUCT", "REPLACED_PRODUCTS"])
        for row in rows.values():
            self.assertEqual(row[0].lower(), "{" + named["UpgradeCode"].strip("{}").lower() + "}")

        _, low, high, _, attributes, _, _ = rows["REPLACED_PRODUCTS"]
        self.assertEqual((low, high), ("0.0.0", following))
        self.assertEqual(int(attributes) & (ONLY_DETECT | MINIMUM_INCLUDED | MAXIMUM_INCLUDED), MINIMUM_INCLUDED)
        _, low, high, _, attributes, _, _ = rows["NEWER_PRODUCT"]
        self.assertEqual((low, high), (following, ""))
        self.assertEqual(int(attributes) & (ONLY_DETECT | MINIMUM_INCLUDED), ONLY_DETECT | MINIMUM_INCLUDED)

        self.assertEqual(table(self.msi, "LaunchCondition"),
                         [["NOT NEWER_PRODUCT", "A newer Ondaro Client is already installed."]])
        self.assertEqual(set(named["SecureCustomProperties"].split(";")), {"REPLACED_PRODUCTS", "NEWER_PRODUCT"})

    def test_the_product_version_carries_the_build_in_its_first_three_fields(self):
        cases = [("1.0.1.15", "1.0.1015"), ("1.0.1.16", "1.0.1016"), ("1.0.1.999", "1.0.1999"),
                 ("1.0.2.0", "1.0.2000"), ("1.0.01.015", "1.0.1015"), ("255.255.64.999", "255.255.64999")]
        for version, expected in cases:
            with self.subTest(version=version):
                self.assertEqual(properties(self.package(version, "version-" + version))["ProductVersion"], expected)
        # The build's own package is made the same way from the program's version.
        self.assertEqual(properties(self.msi)["ProductVersion"],
                         properties(self.package(self.version, "own"))["ProductVersion"])

    def test_a_version_that_does_not_fit_makes_no_package(self):
        for version in ["1.0.1.1000", "1.0.65.0", "256.0.1.15", "1.256.1.15", "1.0.1", "1.0.1.15.2", "1.0.1.x", ""]:
            with self.subTest(version=version):
                out = self.folder / "refused"
                result = run([PACKAGE, "--version", version, self.launcher, out])
                self.assertEqual(result.returncode, 2)
                self.assertIn("package-windows", result.stderr)
                self.assertFalse(out.exists())

    def test_each_property_reaches_the_program_as_one_quoted_argument(self):
        for action, _, _, target, *_ in table(self.msi, "CustomAction"):
            with self.subTest(action=action):
                # Every [PROPERTY] stands alone between quotes, or behind its
                # option's "--name=" in them, so that a value with a blank stays
                # one argument and a missing one is empty.
                for match in re.finditer(r"\[[^\]]+\]", target):
                    before, after = target[:match.start()], target[match.end():]
                    self.assertRegex(before, r' "(--[a-z-]+=)?$', target)
                    self.assertTrue(after == '"' or after.startswith('" '), target)
        target = next(row[3] for row in table(self.msi, "CustomAction") if row[0] == "WriteConfig")
        self.assertTrue(target.startswith('--write-config "[SERVERHOST]" "[SERVERPORT]"'), target)


if __name__ == "__main__":
    unittest.main()
