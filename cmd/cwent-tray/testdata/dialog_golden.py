#!/usr/bin/env python3
"""Writes the golden join-dialog templates (dialog_en.hex, dialog_ar.hex) from
the dialog's layout, independently of the C++ writer. One field a line: hex
bytes, then '#' and what the field is. Run from this folder; the texts are the
tray's message tables as src/tray/testdata/texts.json holds them."""
import json
import struct

texts = json.load(open("../../../src/tray/testdata/texts.json", encoding="utf-8"))


def text(lang, field):
    return texts[lang][texts["fields"].index(field)]


def utf16z(s):
    return s.encode("utf-16-le") + b"\0\0"


def template(lang):
    rtl = lang == "ar"
    lines = []
    size = 0

    def put(b, what):
        nonlocal size
        lines.append(b.hex(" ") + "  # " + what)
        size += len(b)

    put(struct.pack("<I", 0x80C80880 | 0x40), "style with DS_SETFONT")
    put(struct.pack("<I", 0x00500008 if rtl else 0x00000008), "extended style")
    put(struct.pack("<H", 5), "items")
    put(struct.pack("<hhhh", 0, 0, 320, 96), "x y cx cy")
    put(struct.pack("<HH", 0, 0), "menu, class")
    put(utf16z(text(lang, "JoinTitle")), "title")
    put(struct.pack("<H", 9), "point size")
    put(utf16z("Segoe UI"), "font")
    text_style = 0x2 if rtl else 0
    text_ex = 0x2000 if rtl else 0
    items = [
        (0x82, text(lang, "JoinPrompt"), 100, text_style, text_ex, 7, 7, 306, 24),
        (0x81, "", 101, 0x00810080, 0, 7, 34, 306, 14),
        (0x82, "", 102, text_style, text_ex, 7, 52, 306, 18),
        (0x80, text(lang, "JoinButton"), 1, 0x00010001, 0, 63 if rtl else 205, 75, 50, 14),
        (0x80, text(lang, "JoinCancel"), 2, 0x00010000, 0, 7 if rtl else 263, 75, 50, 14),
    ]
    for cls, t, ident, style, ex, x, y, cx, cy in items:
        if size % 4:
            put(b"\0" * (4 - size % 4), "padding")
        put(struct.pack("<II", style | 0x50000000, ex), "item %d: style, extended style" % ident)
        put(struct.pack("<hhhhH", x, y, cx, cy, ident), "x y cx cy id")
        put(struct.pack("<HH", 0xFFFF, cls), "class atom")
        put(utf16z(t), "text")
        put(struct.pack("<H", 0), "creation data")
    return "\n".join(lines) + "\n"


for lang in ("en", "ar"):
    with open("dialog_%s.hex" % lang, "w", encoding="ascii") as f:
        f.write(template(lang))
