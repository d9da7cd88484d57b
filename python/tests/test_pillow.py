# SPDX-License-Identifier: MIT
import io
import os
import struct
import subprocess
import sys
import warnings

import img2pdf
import numpy as np
import pikepdf
import pytest
from PIL import Image, ImageFile, UnidentifiedImageError

import wpg
import wpg.pillow
from conftest import (BUILD, END, EXAMPLES, HEADER, REPO, bitmap_file, random_image, random_palette, rgb_of,
                      run_python)
from test_binding import BAD_FILES, bad_file, corpus_bitmaps, reference_for
from test_drawings import DRAWING


def test_corpus_bitmaps_open_like_their_references(corpus):
    for path in corpus_bitmaps(corpus):
        expected = np.asarray(Image.open(reference_for(path)).convert("RGB"))
        with Image.open(path) as image:
            assert image.format == "WPG"
            assert np.array_equal(np.asarray(image.convert("RGB")), expected), path.name


@pytest.mark.parametrize("name,mode", [
    ("bilevel.wpg", "1"), ("two-colours.wpg", "P"), ("colour-bars.wpg", "P"), ("greys-256.wpg", "P"),
])
def test_open_gives_the_files_indices_palette_and_dpi(name, mode):
    path = EXAMPLES / name
    expected = wpg.read(path)
    with Image.open(path) as image:
        assert image.mode == mode
        assert image.info["dpi"] == expected.resolution
        if mode == "P":
            assert np.array_equal(np.asarray(image), expected.indices)
            assert image.getpalette() == [c for rgb in expected.palette for c in rgb]
        assert np.array_equal(np.asarray(image.convert("RGB")), rgb_of(expected.palette, expected.indices))


def packed_file(width, depth, colours, rows):
    """A WPG file of one bitmap at 75 dpi, each row one literal code of its packed bytes."""
    start = b"\x0f\x06\x01\x00" + struct.pack("<HH", width, len(rows))
    colour_map = (bytes([0x0E, 4 + 3 * len(colours)]) + struct.pack("<HH", 0, len(colours)) +
                  bytes(c for rgb in colours for c in rgb))
    body = struct.pack("<5H", width, len(rows), depth, 75, 75) + b"".join(bytes([len(r)]) + r for r in rows)
    return HEADER + start + colour_map + bytes([0x0B, len(body)]) + body + END


BLACK, WHITE, RED, BLUE = (0, 0, 0), (255, 255, 255), (255, 0, 0), (0, 0, 255)


# Rows reach Pillow packed as the file packs them, bits after the last pixel
# and all: a 1-bit file as mode 1 (complemented when white comes first) or P,
# 4- and 8-bit files as P.
@pytest.mark.parametrize("depth,width,colours,mode", [
    (1, 13, [BLACK, WHITE], "1"), (1, 13, [WHITE, BLACK], "1"), (1, 13, [RED, BLUE], "P"),
    (4, 7, random_palette(np.random.default_rng(4), 16), "P"), (8, 5, random_palette(np.random.default_rng(8), 20), "P"),
])
def test_pillow_shows_the_pixels_of_every_depth_and_packing(tmp_path, depth, width, colours, mode):
    rng = np.random.default_rng(depth * width)
    row_bytes = (width * depth + 7) // 8
    rows = [bytes(int(b) % (len(colours) if depth == 8 else 256) for b in rng.integers(0, 256, row_bytes))
            for _ in range(3)]
    path = tmp_path / "packed.wpg"
    path.write_bytes(packed_file(width, depth, colours, rows))
    expected = wpg.read(path)
    with Image.open(path) as image:
        assert (image.mode, image.size) == (mode, (width, 3))
        assert np.array_equal(np.asarray(image.convert("RGB")), rgb_of(expected.palette, expected.indices))
        if mode == "P":
            assert np.array_equal(np.asarray(image), expected.indices)


# A colour map shorter than the depth names no colour for the indices past it:
# they are black, as in the tool's PNG and PNM, not the greys Pillow gives the
# entries of a palette that no one set.
@pytest.mark.parametrize("depth,colours,row", [
    (4, [RED, BLUE], bytes([0x01, 0x2F])),
    (1, [RED], bytes([0b01000000])),
])
def test_pillow_shows_indices_past_a_short_colour_map_as_the_tool_does(tmp_path, wpg_tool, depth, colours, row):
    path = tmp_path / "short.wpg"
    path.write_bytes(packed_file(4 if depth == 4 else 2, depth, colours, [row]))
    subprocess.run([wpg_tool, "convert", "-q", "short.wpg", "short.ppm"], cwd=tmp_path, check=True)
    with Image.open(path) as image, Image.open(tmp_path / "short.ppm") as tool:
        shown = np.asarray(image.convert("RGB"))
        assert np.array_equal(shown, np.asarray(tool.convert("RGB")))
        assert shown[0, -1].tolist() == list(BLACK)


def version2_file(width, depth_code, colours, rows):
    """A version 2 file of one bitmap of raw rows: header, Start_WPG (1200
    units an inch, 16-bit positions), Color_Palette, Bitmap (75 dpi),
    Bitmap_Data, End_WPG; every record of class 4 with no extension but the
    bitmap's."""
    def record(kind, data, extension=0):
        return bytes([4, kind, extension, len(data)]) + data
    start = struct.pack("<HHB8H", 1200, 1200, 0, *[0] * 8)
    palette = struct.pack("<HH", 0, len(colours)) + b"".join(bytes([*c, 0]) for c in colours)
    bitmap = struct.pack("<H4H2H", 0, 0, 0, 100, 100, 75, 75)
    data = struct.pack("<HHBB", width, len(rows), depth_code, 0) + b"".join(rows)
    header = b"\xffWPC\x10\x00\x00\x00\x01\x16\x02\x00\x00\x00\x00\x00"
    return (header + record(0x01, start) + record(0x0C, palette) + record(0x1B, bitmap, 2) +
            record(0x0E, data) + record(0x02, b""))


# Version 2 rows of 2 bits (P;2), bits after the last pixel and all, and of
# 24 bits (RGB), as the version 2 reader delivers them.
@pytest.mark.parametrize("depth_code,width,mode", [(2, 7, "P"), (8, 5, "RGB")])
def test_pillow_shows_the_pixels_of_version_2_rows(tmp_path, depth_code, width, mode):
    rng = np.random.default_rng(width)
    row_bytes = width * 3 if depth_code == 8 else (width * 2 + 7) // 8
    rows = [bytes(int(b) for b in rng.integers(0, 256, row_bytes)) for _ in range(3)]
    path = tmp_path / "v2.wpg"
    path.write_bytes(version2_file(width, depth_code, [RED, BLUE, WHITE, (9, 99, 199)], rows))
    expected = wpg.read(path)
    with Image.open(path) as image:
        assert (image.mode, image.size) == (mode, (width, 3))
        if mode == "P":
            assert np.array_equal(np.asarray(image), expected.indices)
        else:
            assert np.array_equal(np.asarray(image), expected.rgb)


def test_pillow_loads_an_image_of_more_than_64_mib_of_rows(tmp_path):
    # Rows past what is taken beforehand for a file's claim grow as they come.
    indices = np.add.outer(np.arange(7500), np.arange(9000) // 1000).astype(np.uint8)
    wpg.write(tmp_path / "large.wpg", indices, [(i, i, i) for i in range(256)])
    with Image.open(tmp_path / "large.wpg") as image:
        assert np.array_equal(np.asarray(image), indices)


def test_pillow_opens_and_loads_without_numpy(tmp_path):
    drawing = tmp_path / "drawing.wpg"
    drawing.write_bytes(DRAWING)
    run = run_python("""
        import sys
        import wpg.pillow
        from PIL import Image
        for path in sys.argv[1:]:
            with Image.open(path) as image:
                image.load()
                print(image.mode, "numpy" in sys.modules)
        """, EXAMPLES / "bilevel.wpg", EXAMPLES / "colour-bars.wpg", drawing)
    assert (run.returncode, run.stderr, run.stdout) == (0, "", "1 False\nP False\nRGBA False\n")


def test_open_reads_the_header_and_the_pixels_only_on_first_use(tmp_path):
    path = tmp_path / "cut.wpg"
    path.write_bytes(bitmap_file()[:-4])
    image = Image.open(path)
    assert (image.size, image.mode, image.info["dpi"]) == ((8, 2), "1", (300, 300))
    with pytest.raises(wpg.WpgError, match="truncated: the file ends after 1 of 2 rows"):
        image.load()


BLACK_AND_WHITE = [(0, 0, 0), (255, 255, 255)]
GREYS = [(i, i, i) for i in range(200)]


# An image opened from one file and loaded after another replaced it: the
# same size at another depth, or another palette, is not the image opened.
@pytest.mark.parametrize("opened,replaced", [
    ((np.tile([0, 1], (4, 8)), BLACK_AND_WHITE, 1), (np.arange(64).reshape(4, 16) % 200, GREYS, None)),
    ((np.arange(64).reshape(4, 16) % 200, GREYS, None), (np.tile([0, 1], (4, 8)), BLACK_AND_WHITE, 1)),
    ((np.tile([0, 1], (4, 8)), GREYS[:16], None), (np.tile([0, 1], (4, 8)), GREYS[100:116], None)),
    ((np.tile([0, 1], (4, 8)), GREYS[:16], None), (np.tile([0, 1], (5, 8)), GREYS[:16], None)),
], ids=["1-bit by 8-bit", "8-bit by 1-bit", "another palette", "another size"])
def test_a_file_replaced_between_open_and_load_fails_as_changed(tmp_path, opened, replaced):
    path = tmp_path / "in.wpg"
    indices, palette, depth = opened
    wpg.write(path, indices, palette, depth=depth)
    image = Image.open(path)
    indices, palette, depth = replaced
    wpg.write(tmp_path / "other.wpg", indices, palette, depth=depth)
    os.replace(tmp_path / "other.wpg", path)
    with pytest.raises(wpg.WpgError) as caught:
        image.load()
    assert str(caught.value) == f"{path}: the file changed after it was opened"


def test_open_from_a_stream_and_save_to_one():
    with open(EXAMPLES / "colour-bars.wpg", "rb") as f:
        stream = io.BytesIO(f.read())
    image = Image.open(stream)
    assert image.size == (64, 48)
    out = io.BytesIO()
    image.save(out, format="WPG")
    again = Image.open(io.BytesIO(out.getvalue()))
    assert np.array_equal(np.asarray(again), np.asarray(image))


def test_files_that_are_not_wpg_are_left_to_other_plugins(tmp_path):
    (tmp_path / "x.png").write_bytes(b"")
    Image.new("RGB", (2, 2)).save(tmp_path / "x.png")
    assert Image.open(tmp_path / "x.png").format == "PNG"
    assert Image.registered_extensions()[".wpg"] == "WPG"
    assert Image.MIME["WPG"] == "application/x-wpg"  # freedesktop.org's shared MIME database


# Pillow itself refuses a file it cannot open or whose magic is not WPG's.
BAD_WPG_FILES = [b for b in BAD_FILES if b[0] not in ("missing", "directory", "not WPG")]


@pytest.mark.parametrize("kind,content,reason,result", BAD_WPG_FILES, ids=[b[0] for b in BAD_WPG_FILES])
def test_bad_files_raise_the_one_error(tmp_path, kind, content, reason, result):
    path = bad_file(tmp_path, kind, content)
    for source, name in ((path, path), (io.BytesIO(content), "<stream>")):
        with pytest.raises(wpg.WpgError) as caught:
            Image.open(source).load()
        assert (str(caught.value), caught.value.reason, caught.value.result) == (f"{name}: {reason}", reason, result)
        # What fails at the header is also the error Pillow has for a file no plugin opens.
        opens = kind in ("truncated", "row overrun")
        assert isinstance(caught.value, UnidentifiedImageError) == (not opens)


def test_with_load_truncated_images_a_damaged_file_loads_as_salvage_reads_it(tmp_path, monkeypatch):
    path = tmp_path / "cut.wpg"
    path.write_bytes(bitmap_file()[:-4])
    salvaged = wpg.read(path, salvage=True)
    monkeypatch.setattr(ImageFile, "LOAD_TRUNCATED_IMAGES", True)
    with Image.open(path) as image:
        assert np.array_equal(np.asarray(image.convert("RGB")), rgb_of(salvaged.palette, salvaged.indices))


# An 8 x 2 file, 16 pixels, against Pillow's limit: a warning above it, an
# error above twice it.
@pytest.mark.parametrize("limit,outcome", [
    (16, None), (15, Image.DecompressionBombWarning), (7, Image.DecompressionBombError)])
def test_pillows_pixel_limit_holds_for_wpg_as_for_its_own_formats(tmp_path, monkeypatch, limit, outcome):
    path = tmp_path / "x.wpg"
    path.write_bytes(bitmap_file())
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", limit)
    if outcome is Image.DecompressionBombError:
        with pytest.raises(outcome):
            Image.open(path)
        return
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with Image.open(path) as image:
            image.load()
    assert [w.category for w in caught] == ([outcome] if outcome else [])


# Random colours are not black and white: two of them take 4 bits.
@pytest.mark.parametrize("depth,colours", [(4, 2), (4, 5), (4, 16), (8, 200), (8, 256)])
def test_palette_images_round_trip_with_indices_palette_and_dpi(tmp_path, depth, colours):
    rng = np.random.default_rng(colours)
    indices = random_image(rng, 37, 23, colours)
    indices[0, 0] = colours - 1
    palette = random_palette(rng, colours)
    image = Image.fromarray(indices, "P")
    image.putpalette([c for rgb in palette for c in rgb])
    image.save(tmp_path / "p.wpg", dpi=(150, 300))
    back = wpg.read(tmp_path / "p.wpg")
    assert back.depth == depth
    assert np.array_equal(back.indices, indices)
    assert back.palette[:colours] == palette
    assert back.resolution == (150, 300)
    with Image.open(tmp_path / "p.wpg") as reopened:
        reopened.save(tmp_path / "again.wpg")
    again = wpg.read(tmp_path / "again.wpg")
    assert (again.depth, again.resolution) == (depth, (150, 300))
    assert np.array_equal(again.indices, indices)


def test_an_image_saved_over_its_own_file_is_read_first(tmp_path):
    path = tmp_path / "same.wpg"
    path.write_bytes((EXAMPLES / "colour-bars.wpg").read_bytes())
    before = wpg.read(path)
    Image.open(path).save(path)
    assert np.array_equal(wpg.read(path).indices, before.indices)


def test_1_and_l_images_round_trip(tmp_path):
    rng = np.random.default_rng(1)
    bits = rng.integers(0, 2, (9, 21), dtype=np.uint8).astype(bool)
    Image.fromarray(bits).save(tmp_path / "b.wpg", dpi=(600, 600))
    with Image.open(tmp_path / "b.wpg") as back:
        assert (back.mode, back.info["dpi"]) == ("1", (600, 600))
        assert np.array_equal(np.asarray(back), bits)
    greys = np.arange(256 * 3, dtype=np.uint16).reshape(12, 64).astype(np.uint8)
    Image.fromarray(greys, "L").save(tmp_path / "l.wpg")
    back = wpg.read(tmp_path / "l.wpg")
    assert back.depth == 8 and back.resolution == (75, 75)
    assert np.array_equal(rgb_of(back.palette, back.indices)[..., 0], greys)
    Image.fromarray(np.array([[0, 255, 128]], np.uint8), "L").save(tmp_path / "l3.wpg")
    assert wpg.read(tmp_path / "l3.wpg").depth == 4


def test_a_palette_is_cut_after_its_highest_used_entry(tmp_path):
    image = Image.new("P", (4, 4), 3)
    assert len(image.getpalette()) == 768
    image.save(tmp_path / "c.wpg")
    assert wpg.read(tmp_path / "c.wpg").depth == 4
    image.save(tmp_path / "c8.wpg", depth=8)
    assert wpg.read(tmp_path / "c8.wpg").depth == 8
    with pytest.raises(ValueError) as caught:
        image.save(tmp_path / "c1.wpg", depth=1)
    assert str(caught.value) == f"{tmp_path / 'c1.wpg'}: palette index 3 does not fit depth 1"


def test_rgb_images_get_exact_colours_or_are_quantized_with_a_note(tmp_path):
    rng = np.random.default_rng(2)
    few = rng.integers(0, 256, (3, 3), dtype=np.uint8)[rng.integers(0, 3, (10, 10))]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        Image.fromarray(few, "RGB").save(tmp_path / "few.wpg", exact=True)
    back = wpg.read(tmp_path / "few.wpg")
    assert back.depth == 4 and np.array_equal(rgb_of(back.palette, back.indices), few)

    many = rng.integers(0, 256, (40, 40, 3), dtype=np.uint8)
    with pytest.warns(wpg.pillow.WpgNote, match=r"many.wpg: reduced 1,6\d\d colours to 256"):
        Image.fromarray(many, "RGB").save(tmp_path / "many.wpg")
    assert wpg.read(tmp_path / "many.wpg").depth == 8
    with pytest.warns(wpg.pillow.WpgNote, match="to 16"):
        Image.fromarray(many, "RGB").save(tmp_path / "many4.wpg", depth=4)
    assert wpg.read(tmp_path / "many4.wpg").depth == 4
    with pytest.raises(ValueError, match="1,6\\d\\d colours .* holds 256; save without exact=True"):
        Image.fromarray(many, "RGB").save(tmp_path / "exact.wpg", exact=True)


def test_transparency_is_composited_onto_white_with_a_note(tmp_path):
    rgba = np.zeros((2, 2, 4), np.uint8)
    rgba[0, 0] = (255, 0, 0, 255)
    with pytest.warns(wpg.pillow.WpgNote, match="composited onto white"):
        Image.fromarray(rgba, "RGBA").save(tmp_path / "a.wpg")
    back = wpg.read(tmp_path / "a.wpg")
    assert rgb_of(back.palette, back.indices).tolist() == [[[255, 0, 0], [255] * 3], [[255] * 3] * 2]


# LAB's second band is its a* axis, not alpha: its images are refused, not
# composited onto white.
@pytest.mark.parametrize("mode", ["CMYK", "LAB", "I", "I;16", "F", "YCbCr"])
def test_other_modes_are_refused_with_a_message(tmp_path, mode):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(ValueError, match=f"cannot write a mode {mode} image as WPG"):
            Image.new(mode, (2, 2)).save(tmp_path / "k.wpg")
    assert not (tmp_path / "k.wpg").exists()


def test_a_failed_save_names_the_file_asked_for(tmp_path):
    target = tmp_path / "big.wpg"
    with pytest.raises(wpg.WpgError) as caught:
        Image.new("1", (65536, 1)).save(target)
    assert str(caught.value).startswith(f"{target}: 65,536 x 1 pixels")
    assert caught.value.result == -9


# A stream without a name is named as the plugin names it when reading one.
@pytest.mark.parametrize("image,caught", [
    (Image.new("CMYK", (2, 2)), pytest.raises(ValueError, match="^<stream>: cannot write a mode CMYK image")),
    (Image.new("P", (2, 2), 16), pytest.raises(ValueError, match="^<stream>: palette index 16 does not fit depth 4")),
    (Image.new("1", (65536, 1)), pytest.raises(wpg.WpgError, match="^<stream>: 65,536 x 1 pixels")),
    (Image.new("RGBA", (2, 2)), pytest.warns(wpg.pillow.WpgNote, match="^<stream>: transparency composited")),
    (Image.linear_gradient("L").convert("RGB"), pytest.warns(wpg.pillow.WpgNote, match="^<stream>: reduced")),
], ids=["refused mode", "index past the depth", "too wide", "composited", "quantized"])
def test_a_save_to_a_stream_names_it(image, caught):
    with caught:
        image.save(io.BytesIO(), format="WPG", depth=4)


def peer_rgb(command, tmp_path):
    ppm = tmp_path / "peer.ppm"
    subprocess.run(command + [str(ppm)], check=True, capture_output=True)
    return np.asarray(Image.open(ppm).convert("RGB"))


def test_files_saved_through_pillow_read_back_by_the_tool_and_graphicsmagick(tmp_path, wpg_tool):
    rng = np.random.default_rng(3)
    palette16 = random_palette(rng, 16)
    p4 = Image.fromarray(random_image(rng, 45, 31, 16), "P")
    p4.putpalette([c for rgb in palette16 for c in rgb])
    images = {
        "1": Image.fromarray(rng.integers(0, 2, (17, 33)).astype(bool)),
        "P4": p4,
        "L": Image.fromarray(random_image(rng, 70, 20, 256), "L"),
        "RGB": Image.fromarray(rng.integers(0, 256, (5, 3), dtype=np.uint8)[rng.integers(0, 5, (30, 30))]),
    }
    for name, image in images.items():
        path = tmp_path / f"{name}.wpg"
        image.save(path)
        expected = np.asarray(image.convert("RGB"))
        assert np.array_equal(peer_rgb([wpg_tool, "convert", "--force", str(path)], tmp_path), expected), name
        assert np.array_equal(peer_rgb(["gm", "convert", str(path)], tmp_path), expected), name


# GraphicsMagick shows a 1-bit file black and white whatever its colour map:
# the package, Pillow and the tool write 1 bit only for black and white.
@pytest.mark.parametrize("palette,depth", [
    ([(0, 0, 128), (255, 255, 0)], 4),        # the README's example
    ([(255, 0, 0), (0, 0, 0)], 4),
    ([(255, 255, 0)], 4),
    ([(255, 255, 255), (0, 0, 0)], 1),
    ([(255, 255, 255)], 1),
])
def test_python_pillow_and_the_tool_write_one_depth_that_graphicsmagick_shows_right(
        tmp_path, wpg_tool, palette, depth):
    indices = np.array([[0, 1, 1, 0, 1, 0, 0, 1]] * 3, np.uint8) % len(palette)
    expected = rgb_of(palette, indices)
    p_image = Image.fromarray(indices, "P")
    p_image.putpalette([c for rgb in palette for c in rgb])
    rgb_image = Image.fromarray(expected, "RGB")
    wpg.write(tmp_path / "written.wpg", indices, palette)
    p_image.save(tmp_path / "pillow-p.wpg")
    rgb_image.save(tmp_path / "pillow-rgb.wpg")
    for name, image in (("p", p_image), ("rgb", rgb_image)):
        image.save(tmp_path / f"{name}.png")
        subprocess.run([wpg_tool, "convert", "-q", f"{name}.png", f"tool-{name}.wpg"], cwd=tmp_path, check=True)
    for path in sorted(tmp_path.glob("*.wpg")):
        assert wpg.info(path)["depth"] == depth, path.name
        assert np.array_equal(peer_rgb(["gm", "convert", str(path)], tmp_path), expected), path.name


def test_the_readme_command_converts_an_example(tmp_path):
    command = ("import wpg.pillow; from PIL import Image; "
               f"Image.open({str(EXAMPLES / 'greys-256.wpg')!r}).save('g.png')")
    env = dict(os.environ, PYTHONPATH=str(BUILD / "python"))
    subprocess.run([sys.executable, "-c", command], cwd=tmp_path, env=env, check=True)
    with Image.open(tmp_path / "g.png") as png, Image.open(EXAMPLES / "greys-256.wpg") as wpg_image:
        assert np.array_equal(np.asarray(png.convert("RGB")), np.asarray(wpg_image.convert("RGB")))


def pdf_image(pdf_bytes):
    """The one image of a PDF's first page, as Pillow gets it."""
    pdf = pikepdf.Pdf.open(io.BytesIO(pdf_bytes))
    (image,) = pdf.pages[0].images.values()
    return pikepdf.PdfImage(image).as_pil_image()


PDF_EXAMPLES = ["colour-bars.wpg", "two-colours.wpg"]


def test_programs_that_use_pillow_see_wpg_once_the_plugin_is_imported():
    # img2pdf as a library: it opens its inputs with Pillow.
    for name in PDF_EXAMPLES:
        shown = pdf_image(img2pdf.convert(str(EXAMPLES / name)))
        with Image.open(EXAMPLES / name) as image:
            assert np.array_equal(np.asarray(shown.convert("RGB")), np.asarray(image.convert("RGB"))), name


def test_with_pillow_runs_a_program_that_never_imports_the_plugin(tmp_path):
    script = tmp_path / "to_png.py"
    script.write_text("import sys\nfrom PIL import Image\nImage.open(sys.argv[1]).save(sys.argv[2])\n")
    env = dict(os.environ, PYTHONPATH=str(BUILD / "python"))
    source = EXAMPLES / PDF_EXAMPLES[0]
    for command in (["img2pdf", str(source), "-o", "out.pdf"], [str(script), str(source), "out.png"]):
        run = subprocess.run([sys.executable, "-m", "wpg.with_pillow", *command], cwd=tmp_path, env=env,
                             capture_output=True, text=True)
        assert (run.returncode, run.stderr) == (0, ""), command
    with Image.open(source) as image:
        expected = np.asarray(image.convert("RGB"))
    assert np.array_equal(np.asarray(pdf_image((tmp_path / "out.pdf").read_bytes()).convert("RGB")), expected)
    with Image.open(tmp_path / "out.png") as png:
        assert np.array_equal(np.asarray(png.convert("RGB")), expected)
