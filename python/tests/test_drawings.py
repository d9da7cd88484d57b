# SPDX-License-Identifier: MIT
"""Drawings in Python: wpg.render and the Pillow plugin, held to the tool."""
import subprocess

import numpy as np
import pytest
from PIL import Image

import wpg
import wpg.pillow  # noqa: F401 (registers the format)

# A 2 x 1 inch page with a red-filled polygon over its left half and no
# stroke: header, start, colour map (index 1 red), fill, line, polygon, end.
DRAWING = (b"\xffWPC\x10\x00\x00\x00\x01\x16\x01\x00\x00\x00\x00\x00"
           b"\x0f\x06\x01\x00\x60\x09\xb0\x04"
           b"\x0e\x07\x01\x00\x01\x00\xff\x00\x00"
           b"\x01\x02\x01\x01"
           b"\x02\x04\x00\x00\x00\x00"
           b"\x08\x12\x04\x00\x00\x00\x00\x00\xb0\x04\x00\x00\xb0\x04\xb0\x04\x00\x00\xb0\x04"
           b"\x10\x00")

# The same page and polygon in version 2: header, Start_WPG (1200 units an
# inch at 16 bits, viewport and image box 2400 x 1200), Brush_Fore_Color red,
# a filled Rectangle over the left half, End_WPG. Each record: class,
# type, extension, length.
DRAWING2 = (b"\xffWPC\x10\x00\x00\x00\x01\x16\x02\x00\x00\x00\x00\x00"
            b"\x04\x01\x00\x15\xb0\x04\xb0\x04\x00"
            b"\x00\x00\x00\x00\x60\x09\xb0\x04\x00\x00\x00\x00\x60\x09\xb0\x04"
            b"\x04\x31\x00\x05\x00\xff\x00\x00\x00"
            b"\x04\x18\x00\x0e\x00\x20\x00\x00\x00\x00\xb0\x04\xb0\x04\x00\x00\x00\x00"
            b"\x04\x02\x00\x00")



def with_bitmap(width, height):
    """DRAWING2 with a Bitmap_Data record of `width` x `height` pixels at 8
    bits before End_WPG, holding no rows whatever its size."""
    bitmap = b"\x04\x0e\x00\x06" + width.to_bytes(2, "little") + height.to_bytes(2, "little") + b"\x04\x00"
    return DRAWING2[:-4] + bitmap + DRAWING2[-4:]


@pytest.fixture
def drawing(tmp_path):
    path = tmp_path / "drawing.wpg"
    path.write_bytes(DRAWING)
    return path


def test_render_gives_rgba_at_the_dpi_on_a_transparent_page(drawing):
    pixels = wpg.render(drawing)
    assert pixels.shape == (96, 192, 4) and pixels.dtype == np.uint8
    assert pixels[48, 40].tolist() == [255, 0, 0, 255]
    assert pixels[48, 150].tolist()[3] == 0
    assert wpg.render(str(drawing), dpi=48).shape == (48, 96, 4)
    with pytest.raises(wpg.WpgError, match="over the limit of 100 pixels"):
        wpg.render(drawing, max_pixels=100)
    with pytest.raises(ValueError):
        wpg.render(drawing, dpi=0)


def test_a_drawings_bitmaps_are_held_to_the_pixel_limit_before_their_pixels_are_taken(tmp_path, monkeypatch):
    huge = tmp_path / "huge.wpg"
    huge.write_bytes(with_bitmap(10001, 10000))
    with pytest.raises(wpg.WpgError, match="huge.wpg: the bitmap data record at offset 68 takes the drawing's bitmaps "
                                           "past the limit of 100,000,000 pixels"):
        wpg.render(huge)
    small = tmp_path / "small.wpg"
    small.write_bytes(with_bitmap(200, 100))
    with pytest.raises(wpg.WpgError, match="past the limit of 19,999 pixels"):
        wpg.render(small, dpi=1, max_pixels=19999)
    assert wpg.render(small, dpi=1, max_pixels=20000).shape == (1, 2, 4)
    assert wpg.render(small, dpi=1, max_pixels=None).shape == (1, 2, 4)


def test_pillows_pixel_limit_holds_for_a_drawing_rendered_again_at_another_dpi(drawing, monkeypatch):
    # 192 x 96 at 96 dpi, 384 x 192 at 192 dpi: past twice the limit.
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", 192 * 96)
    with Image.open(drawing) as image:
        image.load(dpi=96 * 1.25)
        monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", 192 * 96 - 1)
        with pytest.raises(wpg.WpgError, match="over the limit of 36,862 pixels"):
            image.load(dpi=192)
        monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", None)
        image.load(dpi=192)
        assert image.size == (384, 192)


def test_render_is_the_tools_raster_on_white(drawing, tmp_path, wpg_tool):
    subprocess.run([wpg_tool, "convert", "-q", str(drawing), str(tmp_path / "d.png")], check=True)
    tool = np.asarray(Image.open(tmp_path / "d.png").convert("RGB"), dtype=np.float64)
    rgba = wpg.render(drawing).astype(np.float64)
    on_white = rgba[..., :3] * rgba[..., 3:] / 255 + 255 * (1 - rgba[..., 3:] / 255)
    assert np.abs(on_white - tool).max() <= 2


def test_info_describes_a_drawing_as_the_tool_does(drawing, wpg_tool):
    import json
    tool = json.loads(subprocess.run([wpg_tool, "info", "--json", str(drawing)], check=True,
                                     capture_output=True).stdout)[0]
    assert wpg.info(drawing) == tool
    assert tool["drawing"] and tool["records"]["polygon"] == 1 and tool["widthInches"] == 2


def test_pillow_opens_a_drawing_as_rgba_and_renders_again_at_another_dpi(drawing):
    with Image.open(drawing) as image:
        assert (image.format, image.mode, image.size, image.info["dpi"]) == ("WPG", "RGBA", (192, 96), (96, 96))
        assert image.getpixel((40, 48)) == (255, 0, 0, 255)
        image.load(dpi=192)
        assert image.size == (384, 192) and image.info["dpi"] == (192, 192)
        assert image.getpixel((80, 96)) == (255, 0, 0, 255)
    with open(drawing, "rb") as stream, Image.open(stream) as image:
        assert image.mode == "RGBA" and image.size == (192, 96)
        image.load()


@pytest.mark.parametrize("dpi", [0, -96, float("nan"), 1e7])
def test_a_refused_dpi_leaves_the_drawing_as_it_was(drawing, dpi):
    with Image.open(drawing) as image:
        with pytest.raises(ValueError, match="dpi: expected dots per inch from 1 to 9600"):
            image.load(dpi=dpi)
        assert image.size == (192, 96) and image.info["dpi"] == (96, 96)
        assert image.getpixel((40, 48)) == (255, 0, 0, 255)


def test_a_version_2_drawing_renders_through_render_and_pillow(tmp_path):
    path = tmp_path / "drawing2.wpg"
    path.write_bytes(DRAWING2)
    pixels = wpg.render(path)
    assert pixels.shape == (96, 192, 4)
    assert pixels[48, 40].tolist() == [255, 0, 0, 255]
    assert pixels[48, 150].tolist()[3] == 0
    with Image.open(path) as image:
        assert (image.mode, image.size) == ("RGBA", (192, 96))
        assert np.array_equal(np.asarray(image), pixels)
        image.load(dpi=48)
        assert image.size == (96, 48) and image.getpixel((20, 24)) == (255, 0, 0, 255)
