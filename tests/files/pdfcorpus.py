#!/usr/bin/python3
"""Makes a mixed corpus of PDF files for the text extractor's tests and benchmark.

usage: pdfcorpus.py OUTDIR [COUNT]

Writes OUTDIR/*.pdf and OUTDIR/manifest.tsv, one line per file: its name and what its text
should be: "same" (what pdftotext gives, white space aside), "readable" (the same, when
pdftotext reads the file at all) or "empty". COUNT (default 24) is the number of reportlab
documents; LibreOffice, qpdf variants, cut copies and prefixed copies come on top.
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile

from reportlab import rl_config
from reportlab.lib.pagesizes import A4
from reportlab.pdfbase import pdfmetrics
from reportlab.pdfbase.cidfonts import UnicodeCIDFont
from reportlab.pdfbase.ttfonts import TTFont
from reportlab.pdfgen import canvas

LATIN = ("home server photo album backup folder garden kitchen invoice receipt family holiday "
         "école über straße niño café déjà façade smörgåsbord").split()
GREEK_CYRILLIC = "φωτογραφία σπίτι οικογένεια фотография дом семья папка резервная копия".split()
CHINESE = "家庭 照片 相册 备份 文件夹 文件 发票 收据 旅行 花园 厨房 生日 学校 医院 银行 合同".split()
JAPANESE = "写真 家族 旅行 書類 請求書 領収書 誕生日 学校 病院 銀行 契約 庭".split()
DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"


def words(rng, vocab, n):
    return " ".join(rng.choice(vocab) for _ in range(n))


def reportlab_doc(path, rng, kind, pages):
    c = canvas.Canvas(path, pagesize=A4, pageCompression=1)
    if kind == "std":
        font, vocab = rng.choice(["Helvetica", "Times-Roman", "Courier"]), LATIN
    elif kind == "ttf":
        if "DejaVu" not in pdfmetrics.getRegisteredFontNames():
            pdfmetrics.registerFont(TTFont("DejaVu", DEJAVU))
        font, vocab = "DejaVu", LATIN + GREEK_CYRILLIC
    elif kind == "cid-zh":
        pdfmetrics.registerFont(UnicodeCIDFont("STSong-Light"))
        font, vocab = "STSong-Light", CHINESE
    else:
        pdfmetrics.registerFont(UnicodeCIDFont("HeiseiMin-W3"))
        font, vocab = "HeiseiMin-W3", JAPANESE
    for p in range(pages):
        c.setFont(font, 11)
        y = 800
        for _ in range(rng.randint(3, 30)):
            # Lines stay inside the page: pdftotext leaves out what lies beyond its edge.
            line = rng.choice(vocab)
            for _ in range(rng.randint(1, 7)):
                longer = line + " " + rng.choice(vocab)
                if c.stringWidth(longer, font, 11) > 480:
                    break
                line = longer
            c.drawString(50, y, line)
            y -= 16
        c.drawString(50, 40, "%d" % (p + 1))
        c.showPage()
    c.save()


def run(args, **kw):
    return subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw).returncode == 0


def main():
    out = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 24
    os.makedirs(out, exist_ok=True)
    rng = random.Random(27)
    # Streams FlateDecode alone: the extractor reads no other filter (ASCII85 is reportlab's default).
    rl_config.useA85 = 0
    manifest = []
    bases = []
    kinds = ["std", "ttf", "cid-zh", "cid-ja"]
    for i in range(count):
        kind = kinds[i % len(kinds)]
        pages = 35 if i == 1 else rng.randint(1, 4)
        name = "rl-%02d-%s.pdf" % (i, kind)
        reportlab_doc(os.path.join(out, name), rng, kind, pages)
        manifest.append((name, "same"))
        bases.append(name)

    # LibreOffice with the Noto CJK fonts: embedded CID fonts with ToUnicode maps.
    soffice = shutil.which("soffice")
    if soffice:
        with tempfile.TemporaryDirectory() as tmp:
            srcs = []
            for i in range(max(2, count // 12)):
                src = os.path.join(tmp, "lo-%02d.txt" % i)
                with open(src, "w", encoding="utf-8") as f:
                    for _ in range(rng.randint(5, 25)):
                        vocab = rng.choice([CHINESE, JAPANESE, LATIN])
                        f.write(words(rng, vocab, rng.randint(3, 10)) + "\n")
                srcs.append(src)
            profile = "file://" + os.path.join(tmp, "profile")
            run([soffice, "-env:UserInstallation=" + profile, "--headless", "--convert-to", "pdf",
                 "--outdir", out] + srcs, timeout=300)
            for src in srcs:
                name = os.path.basename(src)[:-4] + ".pdf"
                if os.path.exists(os.path.join(out, name)):
                    manifest.append((name, "same"))
                    bases.append(name)

    # qpdf variants: object and cross-reference streams, the encryption kinds, a user password.
    variants = [
        ("objstm", ["--object-streams=generate"], "same"),
        ("qdf", ["--qdf"], "same"),
        ("rc4-40", ["--allow-weak-crypto", "--encrypt", "", "owner", "40", "--"], "same"),
        ("rc4-128", ["--allow-weak-crypto", "--encrypt", "", "owner", "128", "--use-aes=n", "--"], "same"),
        ("aes-128", ["--encrypt", "", "owner", "128", "--use-aes=y", "--"], "same"),
        ("aes-128-meta", ["--encrypt", "", "owner", "128", "--use-aes=y", "--cleartext-metadata", "--"], "same"),
        ("aes-256-r5", ["--allow-weak-crypto", "--encrypt", "", "owner", "256", "--force-R5", "--"], "same"),
        ("aes-256-r6", ["--encrypt", "", "owner", "256", "--"], "same"),
        ("aes-256-objstm", ["--object-streams=generate", "--encrypt", "", "owner", "256", "--"], "same"),
        ("rc4-objstm", ["--allow-weak-crypto", "--object-streams=generate", "--encrypt", "", "owner", "128",
                        "--use-aes=n", "--"], "same"),
        ("userpw", ["--encrypt", "secret", "owner", "256", "--"], "empty"),
    ]
    if shutil.which("qpdf"):
        for i, base in enumerate(bases):
            for tag, args, expect in variants if i < 4 else variants[i % len(variants):][:2]:
                name = base[:-4] + "." + tag + ".pdf"
                # qpdf exits 3 for warnings; the file is written all the same.
                subprocess.run(["qpdf"] + args + [os.path.join(out, base), os.path.join(out, name)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                if os.path.exists(os.path.join(out, name)):
                    manifest.append((name, expect))

    # Cut copies and copies with bytes before the header.
    for i, base in enumerate(bases):
        with open(os.path.join(out, base), "rb") as f:
            data = f.read()
        if i % 2 == 0:
            name = base[:-4] + ".cut.pdf"
            with open(os.path.join(out, name), "wb") as f:
                f.write(data[: len(data) * 7 // 10])
            manifest.append((name, "readable"))
        if i % 3 == 0:
            name = base[:-4] + ".blank.pdf"
            with open(os.path.join(out, name), "wb") as f:
                f.write(b"\n\r\n  \t\n" + data)
            manifest.append((name, "same"))
        if i % 3 == 1:
            name = base[:-4] + ".junk.pdf"
            with open(os.path.join(out, name), "wb") as f:
                f.write(b"garbage\n" + data)
            manifest.append((name, "empty"))

    with open(os.path.join(out, "manifest.tsv"), "w") as f:
        for name, expect in manifest:
            f.write("%s\t%s\n" % (name, expect))


if __name__ == "__main__":
    main()
