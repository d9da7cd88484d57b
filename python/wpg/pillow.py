# SPDX-License-Identifier: MIT
"""WPG in Pillow. Importing this module registers the format "WPG":

    import wpg.pillow
    from PIL import Image
    Image.open("a.wpg")      # mode "P", "1" for a black and white 1-bit
                             # file, "RGB" for a 24-bit (version 2) one
    image.n_frames           # the bitmaps of the file; image.seek(1) moves
                             # to the second, image.tell() says which
    Image.open("d.wpg")      # a drawing: mode "RGBA", rendered at 96 dpi
    image.load(dpi=300)      # the drawing rendered again at 300 dpi
    image.save("b.wpg")      # P, L, 1 and RGB images, with their dpi

Opening reads only the file's header and palette, and Pillow weighs the size
against Image.MAX_IMAGE_PIXELS as it does for its own formats, as seek() weighs
each other bitmap; the pixels are decoded on first use, from a file that still
has that size. Saving takes
these parameters:

    dpi=(x, y)    dots per inch (default: the image's info["dpi"], else 75)
    depth=1|4|8   the WPG depth (default: as wpg.write chooses it)
    exact=True    refuse an image with more colours than the depth holds
                  instead of quantizing it

P images keep their indices and palette, cut after the highest entry a pixel
uses. L and RGB images get an exact palette of their colours when those fit
the depth; otherwise Pillow's quantize() reduces them, with a WpgNote warning.
Images with alpha are composited onto white first, also with a note.

A file the module refuses raises wpg.WpgError with the tool's message; one
refused at its header (not WPG, no bitmap, an unsupported depth) raises
UnreadableWpgError, which is also Pillow's UnidentifiedImageError. With
ImageFile.LOAD_TRUNCATED_IMAGES set, a truncated or damaged file loads as
wpg.read(..., salvage=True) reads it.

Programs that use Pillow see the format once this module is imported; to run
one that does not import it: python3 -m wpg.with_pillow PROGRAM [ARGUMENT ...].
"""

import contextlib
import os
import shutil
import tempfile
import warnings

from PIL import Image, ImageFile, ImagePalette, UnidentifiedImageError

import wpg
from wpg import _wpg

FORMAT = "WPG"
MAGIC = wpg._wpg.FILE_IDENTIFIER
BLACK = (0, 0, 0)
WHITE = (255, 255, 255)
# Pillow's raw modes of palette rows packed at 1, 2, 4 and 8 bits, first pixel high.
RAW_MODES = {1: "P;1", 2: "P;2", 4: "P;4", 8: "P"}
# The modes with an alpha band (LAB's "A" band is a colour axis).
ALPHA_MODES = ("RGBA", "LA", "PA")
# The resolution a drawing opens at.
DRAWING_DPI = 96


class WpgNote(UserWarning):
    """Something a save did to the image that the file cannot hold as it is."""


class UnreadableWpgError(wpg.WpgError, UnidentifiedImageError):
    """A file with WPG's magic that the module cannot open: the one WpgError,
    and also the error Pillow raises for a file no plugin can open."""


def _accept(prefix):
    return prefix[:4] == MAGIC


@contextlib.contextmanager
def _as_file(data):
    """A path to `data` for the module, which reads and writes files by name."""
    with tempfile.TemporaryDirectory(prefix="wpg-") as directory:
        path = os.path.join(directory, "image.wpg")
        if data is not None:
            with open(path, "wb") as out:
                out.write(data)
        yield path


def _pillow_pixel_limit():
    """Pillow's limit of an image's pixels, past which it refuses one (twice
    Image.MAX_IMAGE_PIXELS), as the extension takes a limit: 0 for none. A
    drawing's render and its bitmaps are held to it."""
    return 0 if Image.MAX_IMAGE_PIXELS is None else 2 * Image.MAX_IMAGE_PIXELS


def _is_black_and_white(palette):
    return len(palette) == 2 and set(palette) == {BLACK, WHITE}


class WpgImageFile(ImageFile.ImageFile):
    format = FORMAT
    format_description = "WordPerfect Graphics bitmap"

    def _open(self):
        # A stream without a file name is copied out once, for the module.
        if self.filename and os.path.isfile(self.filename):
            self._wpg_data = None
        else:
            self.fp.seek(0)
            self._wpg_data = self.fp.read()
        # Pillow weighs the size against Image.MAX_IMAGE_PIXELS once this
        # returns, as it does for its own formats; the stream holds a few rows
        # at most, whatever the size, and gives none here (nor NumPy arrays).
        self._wpg_dpi = None
        self._wpg_frame = 0
        self._wpg_frames = None
        try:
            with self._wpg_path() as path:
                self._wpg_open_frame(path, 0)
        except wpg.WpgError as error:
            # A file without a bitmap may be a drawing.
            with self._wpg_path() as path:
                drawing_size = _wpg.drawing_size(path, DRAWING_DPI)
            if drawing_size is None:
                raise _retold(error, UnreadableWpgError, self._wpg_copy_name()) from None
            self._wpg_frames = 1
            self._open_drawing(drawing_size)

    @property
    def n_frames(self):
        """The bitmaps of the file, counted when first asked for."""
        if self._wpg_frames is None:
            try:
                with self._wpg_path() as path:
                    self._wpg_frames = _wpg.frame_count(path)
            except wpg.WpgError as error:
                raise _retold(error, name=self._wpg_copy_name()) from None
        return self._wpg_frames

    @property
    def is_animated(self):
        return self.n_frames > 1

    def _wpg_open_frame(self, path, frame, weigh=False):
        """Bitmap `frame`'s size, mode, palette and dpi, from the header of
        its rows; its pixels wait for load(). With `weigh`, its size is first
        weighed against Image.MAX_IMAGE_PIXELS as Pillow weighs an image it
        opens, so that a refused bitmap leaves the image as it was."""
        with _wpg.iter_rows(path, 0, frame) as rows:
            header = rows.header
        if weigh:
            Image._decompression_bomb_check((header["width"], header["height"]))
        self._size = (header["width"], header["height"])
        self._wpg_palette = [tuple(c) for c in header["palette"]]
        self._wpg_depth = header["depth"]
        self.info["dpi"] = header["resolution"]
        self.palette = None
        if header["depth"] == 24:
            self.mode = "RGB"
        elif header["depth"] == 1 and _is_black_and_white(self._wpg_palette):
            self.mode = "1"
        else:
            self.mode = "P"
            self.palette = ImagePalette.raw("RGB", bytes(c for rgb in self._wpg_palette for c in rgb))
        self.tile = []
        self._wpg_pending = True

    def seek(self, frame):
        """Bitmap `frame` of a file of several, counted from 0 in file order."""
        if not self._seek_check(frame) or frame == self._wpg_frame:
            return
        try:
            with self._wpg_path() as path:
                self._wpg_open_frame(path, frame, weigh=True)
        except wpg.WpgError as error:
            raise _retold(error, name=self._wpg_copy_name()) from None
        self._wpg_frame = frame
        self.im = None

    def tell(self):
        return self._wpg_frame

    def _open_drawing(self, size):
        # A drawing opens as RGBA rendered at 96 dpi; load(dpi=...) renders
        # it again at another resolution, as Pillow's EPS and WMF plugins do.
        self._size = size
        self.mode = "RGBA"
        self.info["dpi"] = (DRAWING_DPI, DRAWING_DPI)
        self._wpg_dpi = DRAWING_DPI
        self.tile = []
        self._wpg_pending = True

    def _load_drawing(self, dpi):
        if dpi is not None and dpi != self._wpg_dpi:
            # Checked before the image takes the new size, so that a refused
            # dpi leaves it as it was.
            checked = wpg._checked_dpi(dpi)
            with self._wpg_path() as path:
                self._size = _wpg.drawing_size(path, checked)
            self._wpg_dpi = dpi
            self.info["dpi"] = (dpi, dpi)
            self._wpg_pending = True
            self.im = None
        if not self._wpg_pending:
            return
        try:
            with self._wpg_path() as path:
                size, pixels = _wpg.render_bytes(path, wpg._checked_dpi(self._wpg_dpi), _pillow_pixel_limit())
        except wpg.WpgError as error:
            raise _retold(error, name=self._wpg_copy_name()) from None
        if size != self.size:
            raise self._wpg_changed()
        self.im = Image.core.new(self.mode, self.size)
        self.frombytes(pixels, "raw", "RGBA")
        self._wpg_pending = False

    def _wpg_raw_mode(self, fields):
        """Pillow's raw mode for the file's packed rows. Mode 1 takes a set
        bit as white, so a file whose first colour is white goes complemented."""
        if self.mode == "RGB":
            return "RGB"
        if self.mode == "1":
            return "1;I" if tuple(fields["palette"][0]) == WHITE else "1"
        return RAW_MODES[fields["depth"]]

    def _wpg_name_unmapped_indices(self):
        """Indices past a short colour map are black, as in the tool's PNG,
        whose palette reaches the highest index a pixel uses: Pillow would
        show the entries that no one set as greys."""
        if self.mode != "P":
            return
        highest = self.im.getextrema()[1]
        if highest >= len(self._wpg_palette):
            named = bytes(c for rgb in self._wpg_palette for c in rgb)
            self.palette = ImagePalette.raw("RGB", named + bytes(3 * (highest + 1 - len(self._wpg_palette))))

    def _wpg_copy_name(self):
        """How messages name a stream read from a temporary copy; None for a file."""
        return None if self._wpg_data is None else _shown(self.filename)

    def _wpg_changed(self):
        """The error for a file that is no longer the image opened."""
        reason = "the file changed after it was opened"
        name = self._wpg_copy_name() or _shown(self.filename)
        return wpg._errors.failure(wpg.WpgError, f"{name}: {reason}", reason)

    def _wpg_path(self):
        if self._wpg_data is None:
            return contextlib.nullcontext(self.filename)
        return _as_file(self._wpg_data)

    def load(self, dpi=None):
        if self._wpg_dpi is not None:
            self._load_drawing(dpi)
            return Image.Image.load(self)
        if self._wpg_pending:
            # No other limit than the size Pillow let pass at the open: a
            # file of another size by now fails before its rows are read.
            # Damaged rows are salvaged where Pillow loads truncated images.
            # The rows go to Pillow's raw decoder packed as the file packs
            # them, in one pass.
            try:
                with self._wpg_path() as path:
                    fields = _wpg.read_packed(path, 0, self.size, bool(ImageFile.LOAD_TRUNCATED_IMAGES),
                                              self._wpg_frame)
            except wpg.WpgError as error:
                raise _retold(error, name=self._wpg_copy_name()) from None
            # The mode and palette are the opened bitmap's: rows of another
            # depth or palette (a file replaced by one of the same size) are
            # not its pixels.
            if fields["depth"] != self._wpg_depth or [tuple(c) for c in fields["palette"]] != self._wpg_palette:
                raise self._wpg_changed()
            self.im = Image.core.new(self.mode, self.size)
            self.frombytes(fields["rows"], "raw", self._wpg_raw_mode(fields))
            self._wpg_name_unmapped_indices()
            self._wpg_pending = False
            # A file of several bitmaps is read again for the others.
            if self._wpg_frames == 1:
                self._wpg_data = None
            if self._exclusive_fp and self.fp is not None:
                self.fp.close()
            self.fp = None
        return Image.Image.load(self)


def _palette_of(image):
    values = image.getpalette() or []
    return [tuple(values[i:i + 3]) for i in range(0, len(values) - 2, 3)]


def _from_palette_image(image, depth, filename):
    import numpy as np

    indices = np.asarray(image, dtype=np.uint8)
    palette = _palette_of(image)
    used = int(indices.max()) + 1 if indices.size else 1
    # Entries no palette names show black, as they do in a WPG file.
    palette = (palette + [BLACK] * used)[:used]
    if depth is not None and used > 1 << depth:
        raise ValueError(f"{filename}: palette index {used - 1} does not fit depth {depth}")
    return indices, palette


def _exact_colours(pixels, limit):
    """Indices and palette of an (h, w, 3) array when it has at most `limit`
    colours, else None and the number of colours."""
    import numpy as np

    keys = (pixels[..., 0].astype(np.uint32) << 16) | (pixels[..., 1].astype(np.uint32) << 8) | pixels[..., 2]
    colours, indices = np.unique(keys, return_inverse=True)
    if len(colours) > limit:
        return None, len(colours)
    palette = [(int(k >> 16), int(k >> 8) & 0xFF, int(k) & 0xFF) for k in colours]
    return (indices.reshape(keys.shape).astype(np.uint8), palette), len(colours)


def _from_colour_image(image, depth, exact, filename):
    import numpy as np

    limit = 1 << (depth or 8)
    pixels = np.asarray(image.convert("RGB"))
    found, colours = _exact_colours(pixels, limit)
    if found is not None:
        return found
    if exact:
        raise ValueError(f"{filename}: the image has {colours:,} colours and a WPG bitmap of "
                         f"{depth or 8} bits holds {limit}; save without exact=True to quantize it")
    reduced = image.convert("RGB").quantize(limit)
    warnings.warn(f"{filename}: reduced {colours:,} colours to {limit}", WpgNote, stacklevel=5)
    return _from_palette_image(reduced, depth, filename)


def _without_alpha(image, filename):
    if image.mode not in ALPHA_MODES and "transparency" not in image.info:
        return image
    rgba = image.convert("RGBA")
    if rgba.getextrema()[3][0] == 255:
        return image if image.mode not in ALPHA_MODES else rgba.convert("RGB")
    warnings.warn(f"{filename}: transparency composited onto white", WpgNote, stacklevel=5)
    return Image.alpha_composite(Image.new("RGBA", image.size, WHITE + (255,)), rgba).convert("RGB")


def _indexed(image, depth, exact, filename):
    import numpy as np

    image = _without_alpha(image, filename)
    if image.mode == "1":
        return np.asarray(image, dtype=np.uint8), [BLACK, WHITE]
    if image.mode == "P":
        return _from_palette_image(image, depth, filename)
    if image.mode in ("L", "RGB"):
        return _from_colour_image(image, depth, exact, filename)
    raise ValueError(f"{filename}: cannot write a mode {image.mode} image as WPG; "
                     "convert it to P, L, 1 or RGB first")


def _save(image, fp, filename):
    options = image.encoderinfo
    depth = options.get("depth")
    name = _shown(filename)
    indices, palette = _indexed(image, depth, options.get("exact", False), name)
    dpi = options.get("dpi") or image.info.get("dpi") or (75, 75)
    with _as_file(None) as path:
        try:
            wpg.write(path, indices, palette, resolution=dpi, depth=depth)
        except wpg.WpgError as error:
            raise _retold(error, name=name) from None
        with open(path, "rb") as written:
            shutil.copyfileobj(written, fp)


def _shown(filename):
    """A file name as the tool shows it in messages; a stream without one
    (Pillow's name for it is "" or None) as <stream>."""
    return wpg._wpg.visible_path(filename) if filename else "<stream>"


def _retold(error, kind=None, name=None):
    """The module's error as `kind` (by default its own class); about a
    temporary copy, told of `name`, with no file name of its own."""
    if kind in (None, type(error)) and name is None:
        return error
    message = str(error) if name is None else f"{name}: {error.reason}"
    filename = error.filename if name is None else None
    return wpg._errors.failure(kind or type(error), message, error.reason, error.result,
                               error.errno, error.strerror, filename)


Image.register_open(FORMAT, WpgImageFile, _accept)
Image.register_save(FORMAT, _save)
Image.register_extension(FORMAT, ".wpg")
# The type freedesktop.org's shared MIME database gives WPG files.
Image.register_mime(FORMAT, "application/x-wpg")
