"""docs/troubleshooting.md lists exactly the Error lines and boxes of the code."""

import re
import unittest
from pathlib import Path

import user_texts

PAGE = user_texts.ROOT / "docs" / "troubleshooting.md"
KINDS = {"Box": "box", "Log": "log"}


def page_texts():
    rows = set()
    for line in PAGE.read_text().splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) < 4 or cells[0] not in KINDS:
            continue
        text = re.fullmatch(r"`([^`]*)`", cells[1])
        if not text:
            raise AssertionError(f"a row's text is not one code span: {line}")
        normalized = re.sub(r"<[^<>]*>", user_texts.HOLE, text.group(1))
        rows.add((KINDS[cells[0]], user_texts.normalize([normalized])))
    return rows


class TroubleshootingPageTest(unittest.TestCase):
    maxDiff = None

    def test_every_text_of_the_code_is_on_the_page(self):
        missing = sorted(user_texts.user_texts() - page_texts())
        self.assertEqual([], missing, "texts the code can produce that docs/troubleshooting.md lacks")

    def test_every_text_on_the_page_is_in_the_code(self):
        stale = sorted(page_texts() - user_texts.user_texts())
        self.assertEqual([], stale, "texts on docs/troubleshooting.md that the code no longer produces")

    def test_the_finder_sees_each_kind_of_source(self):
        # A finder that stopped seeing a kind of text would pass the checks
        # above with a shorter page: one text of each kind must be found.
        texts = user_texts.user_texts()
        for expected in [
            ("box", "Failed to read config.xml file. The file is not a valid XML file!"),  # a file's constant
            ("log", "Failed to download library …. Invalid file size, expecting … but got … bytes."),  # a sink
            ("box", "Failed to download JRE archive file …. Invalid checksum. Please restart the application."),  # helper
            ("log", "Release not verified: library … has no valid sha256."),  # a reason
            ("log", "Failed to extract JRE archive file …. Could not write …."),  # a kept failure
        ]:
            self.assertIn(expected, texts)


if __name__ == "__main__":
    unittest.main()
