# SPDX-License-Identifier: MIT
"""A file that is another by the time the module opens it to load it: a
KernelOpenFile preloaded into a fresh interpreter hands that open another
file, or renames another over the file just before it."""

import os

import numpy as np
import pytest

import wpg
from conftest import run_python

PALETTE = [(i * 16, 255 - i * 16, 7) for i in range(16)]


def stripes(height):
    return (np.arange(8)[None, :] + 3 * np.arange(height)[:, None]) % 16


@pytest.fixture
def files(tmp_path):
    """in.wpg, 8 x 2; tall.wpg, the same but 20,000 rows high."""
    wpg.write(tmp_path / "in.wpg", stripes(2), PALETTE)
    wpg.write(tmp_path / "tall.wpg", stripes(20000), PALETTE)
    return tmp_path


def swapped(kernel_open_swap, directory, code, at, how="open"):
    env = dict(os.environ, LD_PRELOAD=kernel_open_swap, WPG_SWAP_WATCH=str(directory / "in.wpg"),
               WPG_SWAP_OTHER=str(directory / "tall.wpg"), WPG_SWAP_AT=str(at), WPG_SWAP_HOW=how)
    return run_python(code, cwd=directory, env=env)


# What is read, and which open of in.wpg is the load's: a read describes the
# file (the first) and loads it (the second); Pillow's open does so for the
# header and its load() again for the pixels.
READS = [
    ("read", 2, "seen.append(wpg.read('in.wpg'))"),
    ("iter_rows", 2, "seen.extend(wpg.iter_rows('in.wpg'))"),
    ("Pillow", 4, "seen.append(Image.open('in.wpg').load())"),
]


@pytest.mark.parametrize("code,at", [r[1:][::-1] for r in READS], ids=[r[0] for r in READS])
def test_rows_of_another_file_are_refused_as_a_change(kernel_open_swap, files, code, at):
    run = swapped(kernel_open_swap, files, f"""
        from PIL import Image
        import wpg, wpg.pillow
        seen = []
        try:
            {code}
        except wpg.WpgError as error:
            print(len(seen))
            print(error, error.result)
        """, at)
    assert (run.returncode, run.stderr) == (0, "")
    seen, error = run.stdout.splitlines()
    assert error == "in.wpg: the file changed while it was read None"
    assert int(seen) <= 2  # rows that iter_rows yielded before it knew


def test_a_file_renamed_over_the_input_after_its_description_is_not_loaded(kernel_open_swap, files):
    run = swapped(kernel_open_swap, files, """
        import wpg
        print(wpg.read('in.wpg').indices.tolist())
        """, 2, how="rename")
    assert (run.returncode, run.stderr) == (0, "")
    assert run.stdout == f"{stripes(2).tolist()}\n"
    assert not (files / "tall.wpg").exists() and wpg.info(files / "in.wpg")["height"] == 20000
