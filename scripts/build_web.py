#!/usr/bin/env python3
"""Prepares the pages for the program's resources.

Copies web/ to OUT, puts the content security policy into every HTML page (with the SHA-256
hashes of its inline scripts, so no other inline script can run), writes the build's web site
address (an optional third argument) where a page names @VZ_WEBSITE_URL@, adds the Montserrat
font files from node_modules when they are there, and writes OUT/web.qrc for the resource compiler.
"""
import base64
import html
import hashlib
import pathlib
import re
import shutil
import sys

FONT_WEIGHTS = (400, 500, 600, 700, 800, 900)


def policy(inline_scripts):
    hashes = " ".join(
        "'sha256-%s'" % base64.b64encode(hashlib.sha256(s.encode("utf-8")).digest()).decode()
        for s in inline_scripts
    )
    script_src = "script-src 'self'" + (" " + hashes if hashes else "")
    return ("default-src 'self'; style-src 'self' 'unsafe-inline'; %s; font-src 'self'; "
            "img-src 'self' data:; media-src 'self' blob: mediastream:; object-src 'none'; "
            "base-uri 'none'; form-action 'none'" % script_src)


INLINE = re.compile(r"<script(?![^>]*\bsrc=)[^>]*>(.*?)</script>", re.S | re.I)
HEAD = re.compile(r"<head[^>]*>", re.I)


def prepare_html(text, website):
    text = text.replace("@VZ_WEBSITE_URL@", html.escape(website, quote=True))
    meta = '<meta http-equiv="Content-Security-Policy" content="%s">' % policy(INLINE.findall(text))
    m = HEAD.search(text)
    if not m:
        raise SystemExit("page without <head>")
    return text[: m.end()] + "\n  " + meta + text[m.end():]


def main():
    src_root = pathlib.Path(sys.argv[1])
    out = pathlib.Path(sys.argv[2])
    website = sys.argv[3] if len(sys.argv) > 3 else ""
    if out.exists():
        shutil.rmtree(out)
    out.mkdir(parents=True)
    files = []
    for path in sorted((src_root / "web").rglob("*")):
        if path.is_dir():
            continue
        rel = path.relative_to(src_root / "web")
        dest = out / rel
        dest.parent.mkdir(parents=True, exist_ok=True)
        if path.suffix == ".html":
            dest.write_text(prepare_html(path.read_text("utf-8"), website), "utf-8")
        else:
            shutil.copyfile(path, dest)
        files.append(rel.as_posix())
    fonts = src_root / "node_modules" / "@fontsource" / "montserrat" / "files"
    if fonts.is_dir():
        (out / "fonts").mkdir(exist_ok=True)
        faces = []
        for w in FONT_WEIGHTS:
            name = "montserrat-latin-%d-normal.woff2" % w
            shutil.copyfile(fonts / name, out / "fonts" / name)
            files.append("fonts/" + name)
            faces.append(
                "@font-face{font-family:'Montserrat';font-style:normal;font-display:swap;"
                "font-weight:%d;src:url(./%s) format('woff2');}" % (w, name))
        (out / "fonts" / "montserrat.css").write_text("\n".join(faces) + "\n", "utf-8")
        files.append("fonts/montserrat.css")
    entries = "\n".join('    <file alias="%s">%s</file>' % (f, f) for f in files)
    (out / "web.qrc").write_text(
        '<!DOCTYPE RCC><RCC version="1.0">\n  <qresource prefix="/web">\n%s\n  </qresource>\n</RCC>\n'
        % entries, "utf-8")


if __name__ == "__main__":
    main()
