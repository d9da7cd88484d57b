# SPDX-License-Identifier: MIT
"""Every bitmap of a file, version 1 or 2: read(frame=N), iter_rows(frame=N),
info()["bitmaps"] and Pillow's n_frames, seek and tell, each as the tool
converts it."""

import subprocess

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
