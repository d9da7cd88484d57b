# SPDX-License-Identifier: MIT
"""WPG bitmaps read and written exactly as the ``wpg`` tool does it: version 1
bitmaps (1, 4 and 8 bits per pixel) through the filter module, version 2
bitmaps (1, 2, 4, 8 and 24 bits) through the host's own reader, and every
bitmap of a file that holds several.

    info(path)       the fields of ``wpg info --json`` as a dict, with a
                     "bitmaps" list of every bitmap
    read(path)       an Image: size, depth, palette, resolution, indices
    read(path, frame=N)        bitmap N (from 0) of a file of several
    read(path, salvage=True)   a damaged file's rows all the same
    iter_rows(path)  the rows one at a time, for files too large to hold
    write(path, indices, palette, resolution=(75, 75), depth=None)
    render(path, dpi=96)   a drawing (vector records) as an RGBA array

Every failure of a file raises WpgError (an OSError) with the tool's message;
one the system refused is also the OSError subclass Python gives for its
errno (a missing file a FileNotFoundError, with errno and filename set); a
file that changes while it is read fails so ("the file changed while it was
read") rather than giving rows of another file. read and iter_rows refuse an
image of more than max_pixels pixels (by default DEFAULT_MAX_PIXELS, the
tool's --max-pixels default; None for no limit) before any of its rows is
read. Importing ``wpg.pillow`` adds the format to Pillow.
"""

import numbers
import operator
from dataclasses import dataclass

from ._errors import (WpgError, WpgFileNotFoundError, WpgIsADirectoryError, WpgNotADirectoryError,
                      WpgPermissionError)
from . import _wpg

__all__ = ["DEFAULT_MAX_PIXELS", "Damage", "Image", "WpgError", "WpgFileNotFoundError", "WpgIsADirectoryError",
           "WpgNotADirectoryError", "WpgPermissionError", "info", "iter_rows", "read", "render", "write"]

DEFAULT_MAX_PIXELS = _wpg.DEFAULT_MAX_PIXELS
MAX_RESOLUTION = _wpg.MAX_RESOLUTION


@dataclass(frozen=True)
class Damage:
    """What was wrong with a file read with salvage=True: the rows before
    the damage came in full (rows_decoded of height), the others as index 0;
    reason is what a read without salvage raises."""

    rows_decoded: int
    height: int
    reason: str


@dataclass(frozen=True, eq=False)
class Image:
    """A WPG bitmap: ``indices[y, x]`` is the palette entry of pixel (x, y),
    top row first. A file without a colour map gets the palette the tool
    shows for it (black and white for 1 bit, the readers' 16- and 256-colour
    defaults; for version 2, greys from black to white), and has_colour_map
    is False. A 24-bit bitmap (version 2) has no palette and no indices:
    ``rgb[y, x]`` is its pixel's red, green and blue, an array of shape
    (height, width, 3)."""

    width: int
    height: int
    depth: int
    palette: list
    resolution: tuple
    has_colour_map: bool
    indices: "numpy.ndarray"
    damage: Damage = None  # None but for a damaged file read with salvage=True
    rgb: "numpy.ndarray" = None  # 24 bits only


def info(path):
    """What the module reports about the file, under the names of
    ``wpg info --json``: of its first bitmap file, width, height, depth,
    colours (None when the depth is not one that is decoded), xResolution,
    yResolution, imageBytes, compression, loadable; and bitmaps, a list of
    the same for every bitmap with its index and offset. A name that is not
    UTF-8 has U+FFFD in file for each stray byte, and its exact bytes in
    fileBase64."""
    fields, _colour_map = _wpg.query(path)
    return fields


def render(path, dpi=96, max_pixels=DEFAULT_MAX_PIXELS):
    """A WPG drawing (a file of vector records without a bitmap) rendered at
    dpi dots per inch, anti-aliased on a transparent page, as the tool renders
    it: a uint8 array of shape (height, width, 4), RGBA, not premultiplied.
    A render of more than max_pixels pixels is refused before it is made."""
    _numpy()
    return _wpg.render(path, _checked_dpi(dpi), _checked_max_pixels(max_pixels))


def read(path, max_pixels=DEFAULT_MAX_PIXELS, salvage=False, frame=0):
    """The file's first bitmap (or bitmap `frame`, counted from 0 in file
    order) as an Image. Memory is taken as the rows arrive, so a file that
    claims more rows than it holds costs only what it holds.

    salvage=True reads a truncated or damaged file all the same, as the
    tool's --salvage: every row it holds in full, the rest as index 0, and
    the Image's damage says how many rows were decoded and what was wrong. A
    file of which not one row decodes still raises WpgError."""
    return _read(path, _checked_max_pixels(max_pixels), salvage=salvage, frame=_checked_frame(frame))


def iter_rows(path, max_pixels=DEFAULT_MAX_PIXELS, frame=0):
    """An iterator over the rows of the file's first bitmap (or bitmap
    `frame`), each a uint8 array of `width` indices (of shape (width, 3),
    red, green and blue, at 24 bits), top row first, holding a few rows at a
    time. Its `header` is a dict of the Image fields but the pixels. A file
    cut short yields the rows it holds, then raises WpgError. Close it (or
    use it in a with statement) to stop early."""
    _numpy()
    return _wpg.iter_rows(path, _checked_max_pixels(max_pixels), _checked_frame(frame))


def write(path, indices, palette, resolution=(75, 75), depth=None):
    """Writes a WPG file of one bitmap.

    indices: integer array of shape (height, width), at least 1 x 1, each
    below len(palette);
    palette: 1 to 256 (r, g, b) triples; resolution: (x, y) dots per inch;
    depth: 1, 4 or 8, by default the smallest that holds the palette, as the
    tool chooses it: common readers show a 1-bit file black and white
    whatever its colours, so two colours (or one) that are not near black
    and white take 4 bits unless depth=1 is asked for.

    A 1-bit file holds its darker colour first, the indices complemented to
    match: its colours are kept, its indices may come back inverted.
    Wrong arguments raise ValueError, a file that cannot be written WpgError.
    """
    palette = _checked_palette(palette)
    file_palette = _wpg.file_palette(palette, 0 if depth is None else depth)
    indices = _checked_indices(indices, len(palette))
    x_resolution, y_resolution = _checked_resolution(resolution)
    _wpg.write(path, indices, file_palette, x_resolution, y_resolution)


def _read(path, max_pixels, expected_size=None, salvage=False, frame=0):
    """read() with the limit as the extension takes it; `expected_size`, the
    (width, height) that a file of another size by now is refused for."""
    _numpy()
    fields = _wpg.read(path, max_pixels, expected_size, bool(salvage), frame)
    damage = fields.pop("damage")
    return Image(**fields, damage=Damage(**damage) if damage else None)


def _numpy():
    """NumPy, imported by the calls that hand arrays over rather than with the
    package, so that the Pillow plugin loads without it. Imported here, before
    the extension makes an array: the extension's own first use of NumPy,
    made on several threads at once, would wait on itself with the GIL held."""
    import numpy

    return numpy


def _checked_dpi(dpi):
    if not isinstance(dpi, numbers.Real) or not 1 <= dpi <= 9600:
        raise ValueError("dpi: expected dots per inch from 1 to 9600, got %r" % (dpi,))
    return float(dpi)


def _checked_frame(frame):
    if isinstance(frame, bool) or not isinstance(frame, numbers.Integral) or frame < 0:
        raise ValueError(f"frame must be a bitmap's number from 0, not {frame!r}")
    return int(frame)


def _checked_max_pixels(max_pixels):
    """The limit as the extension takes it: 0 for none."""
    if max_pixels is None:
        return 0
    if isinstance(max_pixels, bool) or not isinstance(max_pixels, numbers.Integral) or max_pixels < 1:
        raise ValueError(f"max_pixels must be a positive number of pixels or None, not {max_pixels!r}")
    return min(int(max_pixels), 2**64 - 1)


def _checked_indices(indices, colours):
    np = _numpy()
    array = np.asarray(indices)
    if array.ndim != 2:
        raise ValueError(f"indices must have two dimensions (height, width), not {array.ndim}")
    if array.size == 0:
        height, width = array.shape
        raise ValueError(f"the image has no pixels ({width} x {height} pixels)")
    if array.dtype == np.bool_:
        array = array.astype(np.uint8)
    if not np.issubdtype(array.dtype, np.integer):
        raise ValueError(f"indices must be integers, not {array.dtype}")
    if array.size:
        low, high = int(array.min()), int(array.max())
        if low < 0 or high >= colours:
            bad = low if low < 0 else high
            y, x = np.argwhere(array == bad)[0]
            raise ValueError(
                f"index {bad} at row {y}, column {x} is outside the palette of {colours} colours")
    return np.ascontiguousarray(array, dtype=np.uint8)


def _checked_palette(palette):
    entries = []
    for entry in palette:
        try:
            # Whole numbers only: int() would take 0.5 (a colour of 0 to 1)
            # or "9" silently as another colour.
            colour = tuple(operator.index(c) for c in entry)
        except TypeError:
            colour = ()
        if len(colour) != 3 or not all(0 <= c <= 255 for c in colour):
            raise ValueError(f"palette entry {entry!r} is not an (r, g, b) triple of 0 to 255")
        entries.append(colour)
    return entries


def _checked_resolution(resolution):
    x, y = resolution
    try:
        x, y = int(round(x)), int(round(y))
    except (OverflowError, ValueError):
        x = -1  # an infinity or a NaN, which is no number of dots
    if not (0 <= x <= MAX_RESOLUTION and 0 <= y <= MAX_RESOLUTION):
        raise ValueError(f"resolution {resolution!r} is outside 0 to {MAX_RESOLUTION} dots per inch")
    return x, y
