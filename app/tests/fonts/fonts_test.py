#!/usr/bin/env python3
"""list_monospace_fonts through the headless driver, against fonts made here with
fontTools and a font configuration of the test's own (FONTCONFIG_FILE).

    fonts_test.py --driver build/bin/corvane-ipc
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen

DRIVER = None


def make_font(path, family, style="Regular", mono=True, typographic=None, lang=None):
    """A one-glyph TrueType font. `mono` sets post.isFixedPitch; `typographic` adds
    name ID 16; `lang` replaces every name record by one Windows record in that language."""
    fb = FontBuilder(1000, isTTF=True)
    fb.setupGlyphOrder([".notdef", "A", "i"])
    fb.setupCharacterMap({ord("A"): "A", ord("i"): "i"})
    pen = TTGlyphPen(None)
    pen.moveTo((0, 0))
    pen.lineTo((0, 500))
    pen.lineTo((400, 500))
    pen.closePath()
    glyph = pen.glyph()
    fb.setupGlyf({".notdef": glyph, "A": glyph, "i": glyph})
    fb.setupHorizontalMetrics({".notdef": (600, 0), "A": (600, 0), "i": (600 if mono else 250, 0)})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    names = {"familyName": family, "styleName": style}
    if typographic:
        names.update(typographicFamily=typographic, typographicSubfamily=style)
    fb.setupNameTable(names)
    if lang is not None:
        table = fb.font["name"]
        table.names = []
        table.setName(family, 1, 3, 1, lang)
        table.setName(style, 2, 3, 1, lang)
    fb.setupOS2()
    fb.setupPost(isFixedPitch=1 if mono else 0)
    fb.save(path)


def list_fonts(font_dir, tmp):
    conf = os.path.join(tmp, "fonts.conf")
    with open(conf, "w") as f:
        f.write(f"""<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig><dir>{font_dir}</dir><cachedir>{os.path.join(tmp, "cache")}</cachedir></fontconfig>
""")
    env = dict(os.environ, FONTCONFIG_FILE=conf, HOME=tmp, XDG_CONFIG_HOME=os.path.join(tmp, "config"))
    request = json.dumps({"id": 1, "cmd": "list_monospace_fonts", "args": {}}) + "\n"
    out = subprocess.run([DRIVER], input=request, env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    replies = [json.loads(line) for line in out.stdout.splitlines() if line.startswith('{"id"')]
    assert len(replies) == 1, out.stdout
    return replies[0]


class MonospaceFonts(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="corvane-fonts-")
        self.fonts = os.path.join(self.tmp, "fonts")
        os.makedirs(self.fonts)
        self.n = 0

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def add(self, family, **kw):
        self.n += 1
        make_font(os.path.join(self.fonts, f"f{self.n}.ttf"), family, **kw)

    def test_order_and_cleaning(self):
        for style in ("Regular", "Bold", "Italic"):  # one family, three faces: one entry
            self.add("DejaVu Sans Mono", style=style)
        for family in ("Dejavu Sans Mono", "ubuntu mono", "Fira Code", "fira code", "Cascadia Mono", "Ecran Mono",
                       "Zeta Mono", "\u00c9cran Mono", "Noto Sans Mono", "Noto Sans Mono CJK", "  Padded Mono  ",
                       "   "):
            self.add(family)
        self.add("Proportional Sans", mono=False)
        # The typographic family (name ID 16) wins over the legacy one.
        self.add("Legacy Mono Light", typographic="Typo Mono")
        # No US-English name: listed under the name the font has.
        self.add("Nur Deutsch Mono", lang=0x0407)
        reply = list_fonts(self.fonts, self.tmp)
        self.assertEqual(reply.get("ok"), [
            "Cascadia Mono", "DejaVu Sans Mono", "Dejavu Sans Mono", "Ecran Mono", "Fira Code", "fira code",
            "Noto Sans Mono", "Noto Sans Mono CJK", "Nur Deutsch Mono", "Padded Mono", "Typo Mono", "ubuntu mono",
            "Zeta Mono", "\u00c9cran Mono"], reply)

    def test_no_fixed_pitch_font(self):
        self.add("Proportional Sans", mono=False)
        self.add("Proportional Serif", mono=False)
        self.assertEqual(list_fonts(self.fonts, self.tmp), {"id": 1, "ok": []})

    def test_unreadable_files_are_skipped(self):
        self.add("Good Mono")
        with open(os.path.join(self.fonts, "broken.ttf"), "wb") as f:
            f.write(b"\x00\x01\x00\x00not a font at all")
        self.assertEqual(list_fonts(self.fonts, self.tmp).get("ok"), ["Good Mono"])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    args, rest = parser.parse_known_args()
    DRIVER = os.path.abspath(args.driver)
    unittest.main(argv=[sys.argv[0]] + rest)
