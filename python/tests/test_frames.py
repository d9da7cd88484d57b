# SPDX-License-Identifier: MIT
"""Every bitmap of a file, version 1 or 2: read(frame=N), iter_rows(frame=N),
info()["bitmaps"] and Pillow's n_frames, seek and tell, each as the tool
converts it."""

import subprocess
import warnings

import numpy as np
import pytest
from PIL import Image, ImageSequence

import wpg
import wpg.pillow  # noqa: F401  registers the format

TWO_VERSION_1 = "gm_input1_8_1.wpg"        # a 1-bit and an 8-bit bitmap
TWO_VERSION_2 = "neg_imagemagick_PerlMagick_input_wpg2.wpg"  # a 1-bit and a 24-bit bitmap


def tool_rgb(wpg_tool, path, frame, tmp_path):
    out = tmp_path / f"frame{frame}.ppm"
    subprocess.run([wpg_tool, "convert", "--frame", str(frame), str(path), str(out)], check=True)
    return np.asarray(Image.open(out).convert("RGB"))


def rgb_of(image):
    if image.depth == 24:
        return image.rgb
    palette = np.array(image.palette + [(0, 0, 0)] * (256 - len(image.palette)), dtype=np.uint8)
    return palette[image.indices]


@pytest.mark.parametrize("name", [TWO_VERSION_1, TWO_VERSION_2])
def test_each_bitmap_reads_as_the_tool_converts_it(corpus, wpg_tool, tmp_path, name):
    path = corpus / name
    bitmaps = wpg.info(path)["bitmaps"]
    assert [b["index"] for b in bitmaps] == [0, 1]
    for frame, described in enumerate(bitmaps):
        image = wpg.read(path, frame=frame)
        assert (image.width, image.height, image.depth) == (described["width"], described["height"],
                                                            described["depth"])
        assert np.array_equal(rgb_of(image), tool_rgb(wpg_tool, path, frame, tmp_path)), frame
        rows = list(wpg.iter_rows(path, frame=frame))
        assert np.array_equal(np.stack(rows), image.rgb if image.depth == 24 else image.indices), frame


def test_the_second_version_1_bitmap_is_its_reference(corpus):
    image = wpg.read(corpus / TWO_VERSION_1, frame=1)
    expected = np.asarray(Image.open(corpus / "gm_input1_8_1_f1.ppm").convert("RGB"))
    assert np.array_equal(rgb_of(image), expected)


def test_a_number_past_the_last_bitmap_is_refused(corpus):
    with pytest.raises(wpg.WpgError) as caught:
        wpg.read(corpus / TWO_VERSION_1, frame=2)
    assert caught.value.reason == "holds 2 bitmaps: there is no bitmap 2 (bitmaps are counted from 0)"
    with pytest.raises(ValueError):
        wpg.read(corpus / TWO_VERSION_1, frame=-1)


@pytest.mark.parametrize("name,modes", [(TWO_VERSION_1, ["1", "P"]), (TWO_VERSION_2, ["1", "RGB"])])
def test_pillow_seeks_from_bitmap_to_bitmap(corpus, name, modes):
    path = corpus / name
    with Image.open(path) as image:
        assert (image.n_frames, image.is_animated, image.tell()) == (2, True, 0)
        seen = [(frame.mode, frame.size) for frame in ImageSequence.Iterator(image)]
        assert [mode for mode, _ in seen] == modes
        image.seek(1)
        assert image.tell() == 1
        expected = rgb_of(wpg.read(path, frame=1))
        assert np.array_equal(np.asarray(image.convert("RGB")), expected)
        with pytest.raises(EOFError):
            image.seek(2)
    # A stream without a name is read again for each bitmap.
    with open(path, "rb") as stream, Image.open(stream) as image:
        image.seek(1)
        assert np.array_equal(np.asarray(image.convert("RGB")), expected)


def two_bitmaps_of(sizes):
    """A version 1 file of 1-bit white bitmaps of `sizes` ((width, height),
    widths a multiple of 8), each row a run of 0xFF bytes and repeats."""
    def record(kind, data):
        return bytes([kind, len(data)]) + data
    words = lambda *values: b"".join(v.to_bytes(2, "little") for v in values)
    body = record(0x0F, b"\x01\x00" + words(100, 100))
    for width, height in sizes:
        rows = bytes([0x80 | width // 8, 0xFF]) + (b"\x00" + bytes([height - 1]) if height > 1 else b"")
        body += record(0x0B, words(width, height, 1, 75, 75) + rows)
    return b"\xffWPC\x10\x00\x00\x00\x01\x16\x01\x00\x00\x00\x00\x00" + body + record(0x10, b"")


# The second bitmap, 256 pixels, against Pillow's limit when it is sought:
# a warning above it, an error above twice it, as Pillow weighs the first.
@pytest.mark.parametrize("limit,outcome", [
    (256, None), (255, Image.DecompressionBombWarning), (127, Image.DecompressionBombError)])
def test_pillows_pixel_limit_holds_for_every_bitmap_sought(tmp_path, monkeypatch, limit, outcome):
    path = tmp_path / "two.wpg"
    path.write_bytes(two_bitmaps_of([(8, 1), (64, 4)]))
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", limit)
    with warnings.catch_warnings(record=True) as caught, Image.open(path) as image:
        warnings.simplefilter("always")
        assert image.n_frames == 2
        if outcome is Image.DecompressionBombError:
            with pytest.raises(outcome):
                image.seek(1)
            # Refused, the image stays at the bitmap it was at.
            assert (image.tell(), image.size) == (0, (8, 1))
            image.load()
            return
        image.seek(1)
        assert image.size == (64, 4)
        image.load()
    assert [w.category for w in caught] == ([outcome] if outcome else [])
