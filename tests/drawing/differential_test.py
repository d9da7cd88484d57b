#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The tool's drawings against libwpg's wpg2svg.

Each drawing is converted to SVG by wpg2svg and by `wpg convert`, both SVGs
are rasterised at 96 dpi by the same renderer (rsvg-convert), and the tool's
own raster (`wpg convert IN.png`, through cairo) is rendered beside them.
Where wpg2svg draws what the records say, all three must agree within
anti-aliasing: at most TOLERANCE of the pixels may differ by more than
CHANNEL_STEP in any channel (how that was calibrated is in the README).
Where wpg2svg is plainly wrong (dashed lines drawn solid, arcs drawn as whole
ellipses, the last cubic of a curved polyline dropped, an open polyline
filled, version 2 line caps and joins not drawn) the sound drawing must lie
inside libwpg's, or libwpg's inside it, as the case says.

  differential_test.py WPG_TOOL MAKE_DRAWINGS WORK_DIR [CORPUS_DIR]

Exits 77 (skipped) when wpg2svg or rsvg-convert is missing.
"""
import os
import shutil
import subprocess
import sys

from PIL import Image, ImageChops, ImageFilter

CHANNEL_STEP = 32
TOLERANCE = 0.001

# How each generated drawing is held to libwpg's: "agree", which of the two
# must lie inside the other ("ours-inside", "theirs-inside"), or "own" where
# libwpg's drawing has no part in common to hold ours to (version 2 dash
# patterns, which it draws from a model of two kinds of dots), and only the
# tool's raster is held to its SVG.
CASES = {
    "v1-shapes": "agree",
    "v1-colours": "agree",
    "v1-widths": "agree",
    "v1-fills": "agree",
    "v1-defaults": "agree",
    "v1-dashes": "ours-inside",
    "v1-arcs": "ours-inside",
    "v1-curves": "theirs-inside",
    "v1-open-lines": "ours-inside",
    "v2-shapes": "agree",
    "v2-fixed": "agree",
    "v2-structure": "agree",
    "v2-widths": "theirs-inside",
    "v2-dashes": "own",
}
CORPUS_CASES = {"neg_exiftool_WPG_vector": "agree"}


def run(*args, stdout=None):
    subprocess.run(args, check=True, stdout=stdout)


def rasterise(svg, png):
    run("rsvg-convert", "--dpi-x", "96", "--dpi-y", "96", "--background-color", "white", "-o", png, svg)


def loaded(path):
    return Image.open(path).convert("RGB")


def common(a, b):
    size = (min(a.width, b.width), min(a.height, b.height))
    return a.crop((0, 0) + size), b.crop((0, 0) + size)


def differing_fraction(a, b):
    """The share of pixels that differ by more than CHANNEL_STEP in a channel."""
    a, b = common(a, b)
    difference = ImageChops.difference(a, b).split()
    worst = ImageChops.lighter(ImageChops.lighter(difference[0], difference[1]), difference[2])
    histogram = worst.histogram()
    return sum(histogram[CHANNEL_STEP + 1:]) / (a.width * a.height)


def ink(image):
    """Where anything is drawn on the white page, as a 1-bit mask."""
    grey = image.convert("L")
    return grey.point(lambda v: 255 if v < 255 - CHANNEL_STEP else 0)


def outside_fraction(inner, outer):
    """The share of the inner drawing's ink that the outer drawing (grown by a
    pixel for anti-aliasing) does not cover."""
    inner, outer = common(inner, outer)
    inner_ink = ink(inner)
    grown = ink(outer).filter(ImageFilter.MaxFilter(3))
    outside = ImageChops.subtract(inner_ink, grown)
    drawn = inner_ink.histogram()[255]
    return outside.histogram()[255] / max(drawn, 1)


def check(name, wpg, how, tool, work):
    theirs_svg = os.path.join(work, name + ".libwpg.svg")
    ours_svg = os.path.join(work, name + ".svg")
    with open(theirs_svg, "wb") as out:
        run("wpg2svg", wpg, stdout=out)
    run(tool, "convert", "--force", "-q", wpg, ours_svg)
    run(tool, "convert", "--force", "-q", wpg, os.path.join(work, name + ".cairo.png"))
    rasterise(theirs_svg, os.path.join(work, name + ".libwpg.png"))
    rasterise(ours_svg, os.path.join(work, name + ".png"))
    theirs = loaded(os.path.join(work, name + ".libwpg.png"))
    ours = loaded(os.path.join(work, name + ".png"))
    cairo = loaded(os.path.join(work, name + ".cairo.png"))
    failures = []
    own = differing_fraction(ours, cairo)
    report = "%s: own raster differs in %.4f" % (name, own)
    if own > TOLERANCE:
        failures.append("%s: the tool's raster and its SVG differ in %.2f%% of the pixels" % (name, own * 100))
    if abs(ours.width - theirs.width) > 1 or abs(ours.height - theirs.height) > 1:
        failures.append("%s: %dx%d against libwpg's %dx%d" % (name, ours.width, ours.height, theirs.width,
                                                                theirs.height))
    if how == "own":
        report += ", not held to libwpg's"
    elif how == "agree":
        measured = differing_fraction(ours, theirs)
        report += ", from libwpg's in %.4f" % measured
        if measured > TOLERANCE:
            failures.append("%s: differs from libwpg's drawing in %.2f%% of the pixels" % (name, measured * 100))
    else:
        inner, outer = (ours, theirs) if how == "ours-inside" else (theirs, ours)
        measured = outside_fraction(inner, outer)
        report += ", %s: %.4f outside" % (how, measured)
        if measured > TOLERANCE:
            failures.append("%s: %.2f%% of the %s drawing lies outside the other" %
                            (name, measured * 100, "tool's" if how == "ours-inside" else "libwpg's"))
        if differing_fraction(ours, theirs) < TOLERANCE:
            failures.append("%s: the drawings agree, so libwpg is no longer wrong here" % name)
    print(report)
    return failures


def main():
    if len(sys.argv) not in (4, 5):
        print(__doc__, file=sys.stderr)
        return 2
    tool, make_drawings, work = sys.argv[1:4]
    corpus = sys.argv[4] if len(sys.argv) == 5 else None
    for program in ("wpg2svg", "rsvg-convert"):
        if shutil.which(program) is None:
            print("differential test skipped: no %s" % program)
            return 77
    os.makedirs(work, exist_ok=True)
    run(make_drawings, work)
    cases = [(name, os.path.join(work, name + ".wpg"), how) for name, how in CASES.items()]
    if corpus and os.path.isdir(corpus):
        cases += [(name, os.path.join(corpus, name + ".wpg"), how) for name, how in CORPUS_CASES.items()]
    else:
        print("no corpus: the generated drawings only")
    failures = []
    for name, wpg, how in cases:
        failures += check(name, wpg, how, tool, work)
    for failure in failures:
        print(failure, file=sys.stderr)
    print("%d passed, %d failed" % (len(cases) - len({f.split(":")[0] for f in failures}),
                                     len({f.split(":")[0] for f in failures})))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
