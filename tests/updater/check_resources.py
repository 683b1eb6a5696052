#!/usr/bin/env python3
"""Checks the resources of Updater.exe: manifest 1 (language 1033), icon group 128 with 32 and
16 pixel 24-bit images, dialog template 102 and version block 1; every resource but the manifest
in language 1037. Reads them with wrestool (icoutils).

  check_resources.py PATH/Updater.exe
"""
import re
import shutil
import struct
import subprocess
import sys

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def resources(exe):
    listing = subprocess.run(["wrestool", "-l", exe], check=True, capture_output=True, text=True).stdout
    found = []
    for line in listing.splitlines():
        m = re.match(r"--type=(\d+) --name=(\d+) --language=(\d+)", line)
        if m:
            found.append(tuple(int(v) for v in m.groups()))
    return found


def raw(exe, rtype, name, lang):
    return subprocess.run(["wrestool", "-x", "--raw", "--type=%d" % rtype, "--name=%d" % name,
                           "--language=%d" % lang, exe], check=True, capture_output=True).stdout


def utf16z(data, pos):
    end = pos
    while data[end:end + 2] != b"\0\0":
        end += 2
    return data[pos:end].decode("utf-16-le"), end + 2


def sz_or_ord(data, pos):
    if data[pos:pos + 2] == b"\xff\xff":
        return struct.unpack_from("<H", data, pos + 2)[0], pos + 4
    return utf16z(data, pos)


def check_dialog(data):
    ver, sig, _help, exstyle, style, count, x, y, cx, cy = struct.unpack_from("<HHIIIHhhhh", data, 0)
    check((ver, sig) == (1, 0xFFFF), "dialog 102 is an extended template")
    DS_SETFONT, DS_MODALFRAME, DS_FIXEDSYS = 0x40, 0x80, 0x8
    WS_POPUP, WS_VISIBLE, WS_CAPTION, WS_SYSMENU = 0x80000000, 0x10000000, 0x00C00000, 0x00080000
    check(style == DS_SETFONT | DS_MODALFRAME | DS_FIXEDSYS | WS_POPUP | WS_VISIBLE | WS_CAPTION,
          "dialog style %#x" % style)
    check(not style & WS_SYSMENU, "dialog has no system menu")
    check(exstyle == 0x40000, "dialog extended style is WS_EX_APPWINDOW (%#x)" % exstyle)
    check((x, y, cx, cy) == (0, 0, 230, 102), "dialog at 0,0 size 230x102 (%r)" % ((x, y, cx, cy),))
    pos = 26
    menu, pos = sz_or_ord(data, pos)
    klass, pos = sz_or_ord(data, pos)
    title, pos = utf16z(data, pos)
    check(title == "Kestrune Auto Updater", "dialog caption %r" % title)
    point, weight, italic, charset = struct.unpack_from("<HHBB", data, pos)
    face, pos = utf16z(data, pos + 6)
    check((point, face) == (8, "MS Shell Dlg"), "dialog font %r %r" % (point, face))
    WS_CHILD, WS_GROUP, WS_TABSTOP = 0x40000000, 0x00020000, 0x00010000
    expected = [
        (1001, 0x82, "Message", (7, 13, 216, 12), WS_CHILD | WS_VISIBLE | WS_GROUP),
        (1000, "msctls_progress32", "", (7, 26, 216, 13), WS_CHILD | WS_VISIBLE),
        (1003, 0x82, "Total Progress...", (7, 47, 216, 12), WS_CHILD | WS_VISIBLE | WS_GROUP),
        (1002, "msctls_progress32", "", (7, 59, 216, 13), WS_CHILD | WS_VISIBLE),
        (2, 0x80, "Abort", (173, 79, 50, 16), WS_CHILD | WS_VISIBLE | WS_TABSTOP),
    ]
    check(count == len(expected), "dialog has %d controls" % count)
    for want in expected[:count]:
        pos = (pos + 3) & ~3
        _help, _ex, cstyle, x, y, cx, cy, cid = struct.unpack_from("<IIIhhhhI", data, pos)
        cls, pos = sz_or_ord(data, pos + 24)
        text, pos = sz_or_ord(data, pos)
        extra = struct.unpack_from("<H", data, pos)[0]
        pos += 2 + extra
        wid, wcls, wtext, wrect, wstyle = want
        check(cid == wid, "control id %d, wanted %d" % (cid, wid))
        # Class names are case-insensitive; windres stores them in capitals.
        check(cls.lower() == wcls if isinstance(cls, str) else cls == wcls, "control %d class %r" % (wid, cls))
        check(text == wtext, "control %d text %r" % (wid, text))
        check((x, y, cx, cy) == wrect, "control %d at %r" % (wid, (x, y, cx, cy)))
        check(cstyle == wstyle, "control %d style %#x, wanted %#x" % (wid, cstyle, wstyle))


def check_version(data):
    fixed = data.find(struct.pack("<I", 0xFEEF04BD))
    check(fixed > 0, "version block has its fixed part")
    (_sig, _ver, fv_ms, fv_ls, pv_ms, pv_ls, mask, flags, os_, ftype, subtype, date_ms,
     date_ls) = struct.unpack_from("<13I", data, fixed)
    check((fv_ms, fv_ls, pv_ms, pv_ls) == (0x10000, 1, 0x10000, 1), "version 1.0.0.1")
    check((mask, flags, os_, ftype, subtype, date_ms, date_ls) == (0x3F, 0, 4, 1, 0, 0, 0),
          "version flags, VOS__WINDOWS32, VFT_APP")
    text = data.decode("utf-16-le", errors="replace")
    check("040904e4" in text, "string table 040904e4")
    for key, value in [("CompanyName", "Kestrune"), ("FileDescription", "Kestrune Auto Updater"),
                       ("FileVersion", "1.0.0.1"), ("InternalName", "Updater.exe"),
                       ("OriginalFilename", "Updater.exe"), ("ProductName", "Kestrune Auto Updater"),
                       ("ProductVersion", "1.0.0.1")]:
        check(re.search(key + r"\x00+" + re.escape(value) + r"\x00", text) is not None,
              "version string %s = %s" % (key, value))
    check("LegalCopyright" in text, "version string LegalCopyright")
    check(struct.pack("<HH", 0x0409, 0x04E4) in data, "translation 0x0409, 0x04E4")


def manifest_architecture(exe):
    """The architecture a manifest must name for this program: its PE header's machine."""
    with open(exe, "rb") as f:
        data = f.read(4096)
    (offset,) = struct.unpack_from("<I", data, 0x3C)
    (machine,) = struct.unpack_from("<H", data, offset + 4)
    return {0x14C: "x86", 0x8664: "amd64"}.get(machine, "unknown machine 0x%x" % machine)


def main():
    if not shutil.which("wrestool"):
        print("wrestool (icoutils) is missing")
        return 77
    exe = sys.argv[1]
    found = resources(exe)
    for rtype, name, lang in found:
        if rtype == 24:
            check((name, lang) == (1, 1033), "manifest is 1 in language 1033")
        else:
            check(lang == 1037, "resource type %d name %d in language 1037 (%d)" % (rtype, name, lang))
    kinds = {(t, n) for t, n, _ in found}
    for key in [(24, 1), (14, 128), (5, 102), (16, 1)]:
        check(key in kinds, "resource type %d name %d present" % key)
    check(sum(1 for t, _, _ in found if t == 14) == 1, "one icon group")
    if failures:
        print("\n".join(failures))
        return 1

    manifest = raw(exe, 24, 1, 1033).decode("utf-8")
    arch = manifest_architecture(exe)
    for part in ['name="Microsoft.Windows.Common-Controls"', 'version="6.0.0.0"',
                 'processorArchitecture="%s"' % arch, 'publicKeyToken="6595b64144ccf1df"', 'language="*"',
                 'type="win32"']:
        check(part in manifest, "manifest has " + part)
    check("requestedExecutionLevel" not in manifest, "manifest asks for no execution level")

    group = raw(exe, 14, 128, 1037)
    _res, _type, count = struct.unpack_from("<HHH", group, 0)
    images = []
    for i in range(count):
        w, h, _c, _r, _p, bits, _size, _id = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
        images.append((w, h, bits))
    check(sorted(images) == [(16, 16, 24), (32, 32, 24)], "icon 128 images %r" % images)

    check_dialog(raw(exe, 5, 102, 1037))
    check_version(raw(exe, 16, 1, 1037))
    if failures:
        print("\n".join(failures))
        return 1
    print("resources of %s are as required" % exe)
    return 0


if __name__ == "__main__":
    sys.exit(main())
