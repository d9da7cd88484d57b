# SPDX-License-Identifier: MIT
"""Shared fixtures: the built tool, the shared corpus, small hand-made files.

Run from the checkout with the build's package on the path:
    PYTHONPATH=build/python /usr/bin/python3 -m pytest python/tests
WPG_BUILD_DIR names another build directory (default: build).
"""

import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("WPG_BUILD_DIR", REPO / "build"))
CORPUS = REPO.parent / "shared" / "corpus"
EXAMPLES = REPO / "examples"

# An 8 x 2 bitmap of 1 bit with a black and white colour map: a 16-byte
# header, a start record, the colour map, the bitmap record (8 x 2, depth 1,
# 300 dpi) whose rows are one literal byte and a repeat code, an end record.
HEADER = b"\xffWPC\x10\x00\x00\x00\x01\x16\x01\x00\x00\x00\x00\x00"
START = b"\x0f\x06\x01\x00\x08\x00\x02\x00"
COLOUR_MAP = b"\x0e\x0a\x00\x00\x02\x00\x00\x00\x00\xff\xff\xff"
BITMAP_FIELDS = b"\x08\x00\x02\x00\x01\x00\x2c\x01\x2c\x01"
ROWS = b"\x01\xaa\x00\x01"
END = b"\x10\x00"


def bitmap_file(fields=BITMAP_FIELDS, rows=ROWS, end=END):
    body = fields + rows
    return HEADER + START + COLOUR_MAP + bytes([0x0B, len(body)]) + body + end


@pytest.fixture(scope="session")
def wpg_tool():
    tool = BUILD / "tools" / "wpg" / "wpg"
    if not tool.is_file():
        pytest.fail(f"no wpg tool at {tool}: build first, or set WPG_BUILD_DIR")
    return str(tool)


@pytest.fixture(scope="session")
def kernel_open_swap():
    """The preloadable KernelOpenFile that the tool's tests build, which hands
    one open of a file another file (tests/tool/kernel_open_swap.c)."""
    library = BUILD / "tests" / "tool" / "libkernel_open_swap.so"
    if not library.is_file():
        pytest.fail(f"no {library.name} in {library.parent}: build the tests first, or set WPG_BUILD_DIR")
    return str(library)


def run_python(code, *args, **options):
    """`code` in a fresh interpreter of the one running the tests, with this
    package on its path."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                          capture_output=True, text=True, timeout=120, **options)


@pytest.fixture(scope="session")
def corpus():
    if not CORPUS.is_dir():
        pytest.skip(f"no corpus at {CORPUS}")
    return CORPUS


def random_image(rng, width, height, colours, repeat=0.3):
    """Indices over the whole palette: noise, runs and repeated rows."""
    indices = rng.integers(0, colours, size=(height, width), dtype=np.uint8)
    for y in range(height):
        if y and rng.random() < repeat:
            indices[y] = indices[y - 1]
        elif rng.random() < 0.5:
            start = int(rng.integers(0, width))
            indices[y, start:] = rng.integers(0, colours)
    return indices


def random_palette(rng, colours):
    return [tuple(int(c) for c in rng.integers(0, 256, 3)) for _ in range(colours)]


def rgb_of(palette, indices):
    return np.array(palette, dtype=np.uint8)[indices]
