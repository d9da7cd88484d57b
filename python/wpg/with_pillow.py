# SPDX-License-Identifier: MIT
"""Runs a Python program that uses Pillow with WPG registered in it:

    python3 -m wpg.with_pillow MODULE [ARGUMENT ...]
    python3 -m wpg.with_pillow SCRIPT [ARGUMENT ...]

A name with a slash, or of a file, is run as a script (an installed command
such as "$(command -v img2pdf)"); any other as a module, as ``python3 -m``
runs it. The program sees its own name and arguments in sys.argv.
"""

import os
import runpy
import sys

import wpg.pillow  # noqa: F401  (registers the format)


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: python3 -m wpg.with_pillow MODULE|SCRIPT [ARGUMENT ...]")
    program = sys.argv[1]
    sys.argv = sys.argv[1:]
    if os.sep in program or os.path.isfile(program):
        runpy.run_path(program, run_name="__main__")
    else:
        runpy.run_module(program, run_name="__main__", alter_sys=True)


if __name__ == "__main__":
    main()
