# SPDX-License-Identifier: MIT
import concurrent.futures
import json
import os
import pickle
import struct
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest
from PIL import Image

import wpg
from conftest import (BITMAP_FIELDS, END, EXAMPLES, bitmap_file, random_image, random_palette, rgb_of,
                      run_python)


def reference_for(path):
    for suffix in (".ppm", "_f0.ppm"):
        candidate = path.with_name(path.stem + suffix)
        if candidate.exists():
            return candidate
    raise AssertionError(f"no reference decode beside {path.name}")


def corpus_bitmaps(corpus):
    files = sorted(p for p in corpus.glob("*.wpg") if p.name.startswith(("gm_", "im7w_")))
    assert len(files) >= 13, f"the corpus in {corpus} is missing files"
    return files


def test_corpus_bitmaps_decode_like_their_references(corpus):
    for path in corpus_bitmaps(corpus):
        expected = np.asarray(Image.open(reference_for(path)).convert("RGB"))
        image = wpg.read(path)
        assert image.indices.shape == (image.height, image.width)
        assert image.indices.dtype == np.uint8
        assert np.array_equal(rgb_of(image.palette, image.indices), expected), path.name
        rows = list(wpg.iter_rows(path))
        assert np.array_equal(np.stack(rows), image.indices), path.name


def tool_info(wpg_tool, path):
    run = subprocess.run([wpg_tool, "info", "--json", str(path)], capture_output=True, text=True)
    return json.loads(run.stdout)[0], run.stderr.strip()


def test_info_and_errors_are_the_tools_for_every_file(corpus, wpg_tool):
    files = sorted(corpus.glob("*.wpg")) + sorted(EXAMPLES.glob("*.wpg"))
    for path in files:
        expected, message = tool_info(wpg_tool, path)
        if "error" in expected:
            with pytest.raises(wpg.WpgError) as caught:
                wpg.info(path)
            assert str(caught.value) == message == expected["error"]
        else:
            assert wpg.info(str(path)) == expected


def test_a_file_without_a_colour_map_gets_the_tools_default_palette(tmp_path, wpg_tool):
    # The 8 x 2 file with its colour map record left out, at 4 bits: the
    # tool's PNG of it carries the palette the tool chose.
    path = tmp_path / "mapless.wpg"
    fields = BITMAP_FIELDS[:4] + b"\x04\x00" + BITMAP_FIELDS[6:]
    path.write_bytes(bitmap_file(fields, rows=b"\x04\x01\x23\x45\x67\x00\x01").replace(
        b"\x0e\x0a\x00\x00\x02\x00\x00\x00\x00\xff\xff\xff", b""))
    image = wpg.read(path)
    assert not image.has_colour_map
    subprocess.run([wpg_tool, "convert", str(path), str(tmp_path / "m.png")], check=True)
    png = Image.open(tmp_path / "m.png")
    assert image.palette == [tuple(png.getpalette()[i:i + 3]) for i in range(0, 48, 3)]
    assert image.indices.tolist() == [[0, 1, 2, 3, 4, 5, 6, 7]] * 2


ROUND_TRIPS = [
    # depth, colours, width, height
    (1, 2, 1, 1),
    (1, 2, 13, 7),
    (4, 1, 9, 4),
    (4, 3, 31, 32),
    (4, 16, 640, 9),
    (8, 17, 33, 20),
    (8, 256, 1001, 3),
    (8, 256, 5, 300),
]


@pytest.mark.parametrize("depth,colours,width,height", ROUND_TRIPS)
def test_round_trips_keep_indices_palette_and_resolution(tmp_path, depth, colours, width, height):
    rng = np.random.default_rng(depth * 1000 + width)
    indices = random_image(rng, width, height, colours)
    palette = random_palette(rng, colours)
    if depth == 1:
        palette = [(0, 0, 0), (255, 255, 255)]  # 1 bit is for black and white
    resolution = (int(rng.integers(1, 1200)), int(rng.integers(1, 1200)))
    path = tmp_path / "r.wpg"
    wpg.write(path, indices, palette, resolution)
    back = wpg.read(path)
    assert (back.depth, back.width, back.height) == (depth, width, height)
    # The writer may fill a map out to the depth's size, with black.
    assert back.palette == palette + [(0, 0, 0)] * (len(back.palette) - colours)
    assert np.array_equal(back.indices, indices)
    assert back.resolution == resolution


def test_a_white_first_1_bit_image_keeps_its_colours(tmp_path):
    # The writer stores it black first, its indices complemented.
    indices = np.array([[0, 1, 1, 0, 1]], dtype=np.uint8)
    wpg.write(tmp_path / "w.wpg", indices, [(255, 255, 255), (0, 0, 0)])
    back = wpg.read(tmp_path / "w.wpg")
    assert back.palette == [(0, 0, 0), (255, 255, 255)]
    assert np.array_equal(back.indices, 1 - indices)


@pytest.mark.parametrize("colours,asked,written", [
    (1, None, 1), (2, None, 1), (3, None, 4), (16, None, 4), (17, None, 8), (256, None, 8),
    (2, 4, 4), (2, 8, 8), (16, 8, 8),
])
def test_the_depth_is_the_smallest_that_holds_the_palette_unless_asked(tmp_path, colours, asked, written):
    indices = (np.arange(64, dtype=np.uint8) % colours).reshape(8, 8)
    greys = [(i * 255 // max(colours - 1, 1),) * 3 for i in range(colours)]  # black to white
    wpg.write(tmp_path / "d.wpg", indices, greys, depth=asked)
    back = wpg.read(tmp_path / "d.wpg")
    assert back.depth == written
    assert np.array_equal(back.indices, indices)


@pytest.mark.parametrize("arguments,message", [
    (dict(indices=np.zeros(4, np.uint8)), "two dimensions"),
    (dict(indices=np.zeros((2, 2), np.float32)), "integers"),
    (dict(indices=np.full((2, 2), 2)), "index 2 at row 0, column 0 is outside the palette of 2"),
    (dict(indices=np.array([[0, -1]])), "index -1 at row 0, column 1"),
    (dict(palette=[]), "1 to 256 colours, not 0"),
    (dict(palette=[(0, 0, 0)] * 257), "not 257"),
    (dict(palette=[(0, 0, 256), (0, 0, 0)]), "is not an (r, g, b) triple"),
    (dict(palette=[(0, 0), (0, 0, 0)]), "is not an (r, g, b) triple"),
    (dict(palette=[(0.5, 0.2, 1.0), (0, 0, 0)]), "is not an (r, g, b) triple"),
    (dict(palette=np.array([[0.0, 0.0, 255.0], [1.0, 1.0, 1.0]])), "is not an (r, g, b) triple"),
    (dict(palette=[("0", "0", "9"), (0, 0, 0)]), "is not an (r, g, b) triple"),
    (dict(palette=[7, (0, 0, 0)]), "is not an (r, g, b) triple"),
    (dict(depth=2), "depth 2: WPG bitmaps of 1, 4 and 8 bits"),
    (dict(palette=[(i, i, i) for i in range(3)], depth=1), "3 colours does not fit depth 1"),
    (dict(resolution=(75, 65536)), "outside 0 to 65535"),
    (dict(resolution=(-1, 75)), "outside 0 to 65535"),
    (dict(resolution=(float("inf"), 75)), "outside 0 to 65535"),
    (dict(resolution=(75, float("nan"))), "outside 0 to 65535"),
    (dict(indices=np.zeros((0, 5), np.uint8)), "the image has no pixels (5 x 0 pixels)"),
    (dict(indices=np.zeros((5, 0), np.uint8)), "the image has no pixels (0 x 5 pixels)"),
])
def test_write_refuses_wrong_arguments(tmp_path, arguments, message):
    call = dict(indices=np.zeros((2, 2), np.uint8), palette=[(0, 0, 0), (255, 255, 255)])
    call.update(arguments)
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        wpg.write(tmp_path / "x.wpg", **call)
    assert not (tmp_path / "x.wpg").exists()



def test_write_over_a_longer_file_leaves_nothing_of_it(tmp_path):
    palette = [(i, i, i) for i in range(256)]
    small = np.arange(6, dtype=np.uint8).reshape(2, 3)
    wpg.write(tmp_path / "fresh.wpg", small, palette)
    wpg.write(tmp_path / "over.wpg", np.zeros((90, 90), np.uint8) + np.arange(90, dtype=np.uint8), palette)
    wpg.write(tmp_path / "over.wpg", small, palette)
    assert (tmp_path / "over.wpg").read_bytes() == (tmp_path / "fresh.wpg").read_bytes()

# Each kind of bad file, the reason the tool gives and the module's result.
BAD_FILES = [
    ("missing", None, "cannot open: No such file or directory", -10),
    ("directory", None, "a directory, not an image file", -10),
    ("not WPG", b"P5 8 2 255\n" + bytes(16), "not a WPG file: a PNM image", -9),
    ("header only", bitmap_file()[:16],
     "a WPG version 1 file without a bitmap (0 vector records, no end record)", -9),
    ("no bitmap", bitmap_file()[:36] + END, "a WPG version 1 drawing without a bitmap (0 vector records)", -9),
    ("depth 2", bitmap_file(BITMAP_FIELDS[:4] + b"\x02\x00" + BITMAP_FIELDS[6:]),
     "unsupported bit depth 2: WPG bitmaps of 1, 4 and 8 bits are supported", -27),
    ("truncated", bitmap_file()[:-4], "truncated: the file ends after 1 of 2 rows", -9),
    ("row overrun", bitmap_file(rows=b"\x02\xaa\xbb\x00\x01"),
     "damaged: row 1 of 2 decodes to more bytes than a row holds", 0),
]


# What the tool adds to the message of a file whose first row is whole: a
# hint for its own command line, which the package does not repeat.
TOOL_SALVAGE_HINT = " (convert --salvage keeps the first row)"


def bad_file(tmp_path, kind, content):
    path = tmp_path / "bad.wpg"
    if kind == "directory":
        path.mkdir()
    elif content is not None:
        path.write_bytes(content)
    return path


@pytest.mark.parametrize("kind,content,reason,result", BAD_FILES, ids=[b[0] for b in BAD_FILES])
def test_bad_files_raise_the_one_error_with_the_tools_reason(tmp_path, wpg_tool, kind, content, reason, result):
    path = bad_file(tmp_path, kind, content)
    # What the tool says when the same host call fails: `wpg info` for the
    # header, `wpg convert` for the rows.
    tool = subprocess.run([wpg_tool, "info", str(path)], capture_output=True, text=True)
    if tool.returncode == 0:
        tool = subprocess.run([wpg_tool, "convert", str(path), str(tmp_path / "out.png")],
                              capture_output=True, text=True)
    assert tool.stderr.splitlines()[0].removesuffix(TOOL_SALVAGE_HINT) == f"{path}: {reason}"
    for call in (wpg.read, lambda p: list(wpg.iter_rows(p))):
        with pytest.raises(wpg.WpgError) as caught:
            call(str(path))
        assert isinstance(caught.value, OSError)
        assert (str(caught.value), caught.value.reason, caught.value.result) == (
            f"{path}: {reason}", reason, result)


@pytest.mark.parametrize("kind,reason,result", [
    ("no directory", "cannot create: No such file or directory", -14),
    ("too wide", "65,536 x 1 pixels: WPG images are at most 65,535 pixels wide and high", -9),
])
def test_files_that_cannot_be_written_raise_the_one_error(tmp_path, kind, reason, result):
    path = tmp_path / "missing" / "x.wpg" if kind == "no directory" else tmp_path / "x.wpg"
    indices = np.zeros((1, 65536 if kind == "too wide" else 4), np.uint8)
    with pytest.raises(wpg.WpgError) as caught:
        wpg.write(path, indices, [(0, 0, 0)])
    assert (str(caught.value), caught.value.result) == (f"{path}: {reason}", result)


def writing(path):
    wpg.write(path, np.zeros((1, 4), np.uint8), [(0, 0, 0)])


CALLS = {"read": wpg.read, "iter_rows": wpg.iter_rows, "info": wpg.info, "write": writing}


@pytest.mark.parametrize("kind,calls,system_class", [
    ("missing", ("read", "iter_rows", "info"), FileNotFoundError),
    ("directory", ("read", "iter_rows", "info"), IsADirectoryError),
    ("under a file", ("read", "write"), NotADirectoryError),
    ("no directory", ("write",), FileNotFoundError),
])
def test_files_the_system_refuses_raise_its_oserror_subclass_with_errno_and_filename(
        tmp_path, kind, calls, system_class):
    (tmp_path / "directory").mkdir()
    (tmp_path / "file").write_bytes(b"")
    path = tmp_path / {"missing": "x.wpg", "directory": "directory", "under a file": "file/x.wpg",
                       "no directory": "missing/x.wpg"}[kind]
    for call, name in ((call, name) for call in calls for name in (path, os.fsencode(path))):
        with pytest.raises(system_class) as caught:
            CALLS[call](name)
        error = caught.value
        assert isinstance(error, wpg.WpgError), call
        assert (error.filename, error.strerror) == (os.fspath(name), os.strerror(error.errno)), call
        assert str(error) == f"{path}: {error.reason}"
        # The system's reason, but for a directory, which the host names in
        # the tool's words.
        if kind == "directory":
            assert error.reason == "a directory, not an image file"
        else:
            assert error.reason.endswith(error.strerror)
        # As a process pool hands it back.
        again = pickle.loads(pickle.dumps(error))
        assert (type(again), str(again), again.errno, again.filename, again.reason, again.result) == (
            type(error), str(error), error.errno, error.filename, error.reason, error.result)


def test_a_file_the_system_denies_raises_permission_error(tmp_path):
    # Root reads and writes whatever the permissions say unless it lets go
    # of the capabilities that override them.
    denied = tmp_path / "denied.wpg"
    denied.write_bytes(bitmap_file())
    denied.chmod(0)
    (tmp_path / "locked").mkdir(mode=0o555)
    drop = ["setpriv", "--bounding-set=-dac_override,-dac_read_search"] if os.geteuid() == 0 else []
    check = textwrap.dedent("""
        import errno, sys, wpg
        denied, locked = sys.argv[1:]
        for call in (lambda: wpg.read(denied), lambda: wpg.write(locked, [[0]], [(0, 0, 0)])):
            try:
                call()
            except wpg.WpgError as error:
                assert isinstance(error, PermissionError) and error.errno == errno.EACCES, repr(error)
                print(error.filename, error)
        """)
    run = subprocess.run(drop + [sys.executable, "-c", check, denied, tmp_path / "locked" / "x.wpg"],
                         capture_output=True, text=True, timeout=60)
    assert run.stderr == ""
    assert run.stdout.splitlines() == [
        f"{denied} {denied}: cannot open: Permission denied",
        f"{tmp_path}/locked/x.wpg {tmp_path}/locked/x.wpg: cannot create: Permission denied"]


THREE_ROWS = BITMAP_FIELDS[:2] + b"\x03\x00" + BITMAP_FIELDS[4:]
SALVAGED = [
    # file, rows decoded, reason
    (bitmap_file()[:-4], 1, "truncated: the file ends after 1 of 2 rows"),
    (bitmap_file(THREE_ROWS, rows=b"\x01\xaa\x02\xaa\xbb\x01\xcc"), 1,
     "damaged: row 2 of 3 decodes to more bytes than a row holds"),
    (bitmap_file()[:-6], 0, "truncated: the file ends before the first of 2 rows; salvage has no row to keep"),
    (bitmap_file(rows=b"\x02\xaa\xbb\x00\x01"), 0,
     "damaged: row 1 of 2 decodes to more bytes than a row holds; salvage has no row to keep"),
]


@pytest.mark.parametrize("content,decoded,reason", SALVAGED, ids=["cut", "overrun", "cut at once", "overrun at once"])
def test_salvage_reads_the_rows_a_damaged_file_holds_as_the_tool_does(tmp_path, wpg_tool, content, decoded, reason):
    path = tmp_path / "damaged.wpg"
    path.write_bytes(content)
    if decoded == 0:
        # Nothing to salvage, as the tool's --salvage says too.
        with pytest.raises(wpg.WpgError) as caught:
            wpg.read(path, salvage=True)
        assert caught.value.reason == reason
        tool = subprocess.run([wpg_tool, "convert", "--salvage", "damaged.wpg", "out.png"], cwd=tmp_path,
                              capture_output=True, text=True)
        assert tool.stderr == f"damaged.wpg: {reason}\n".replace("salvage", "--salvage")
        return
    image = wpg.read(path, salvage=True)
    assert image.damage == wpg.Damage(rows_decoded=decoded, height=image.height, reason=reason)
    assert image.indices[decoded:].max() == 0
    subprocess.run([wpg_tool, "convert", "-q", "--salvage", "damaged.wpg", "out.png"], cwd=tmp_path, check=True)
    with Image.open(tmp_path / "out.png") as png:
        assert np.array_equal(np.asarray(png.convert("RGB")), rgb_of(image.palette, image.indices))
    assert wpg.read(EXAMPLES / "bilevel.wpg", salvage=True).damage is None


def test_iter_rows_yields_the_rows_before_a_cut_then_raises(tmp_path):
    path = tmp_path / "cut.wpg"
    path.write_bytes(bitmap_file()[:-4])
    rows = wpg.iter_rows(path)
    assert rows.header["width"] == 8 and rows.header["resolution"] == (300, 300)
    assert next(rows).tolist() == [1, 0, 1, 0, 1, 0, 1, 0]
    with pytest.raises(wpg.WpgError, match="ends after 1 of 2 rows"):
        next(rows)
    with pytest.raises(StopIteration):
        next(rows)


@pytest.mark.parametrize("width,height", [(0, 3), (3, 0)])
def test_a_bitmap_without_pixels_reads_as_rows_of_nothing(tmp_path, width, height):
    path = tmp_path / "empty.wpg"
    path.write_bytes(bitmap_file(struct.pack("<HH", width, height) + BITMAP_FIELDS[4:], rows=b""))
    assert wpg.read(path).indices.shape == (height, width)
    assert [row.shape for row in wpg.iter_rows(path)] == [(width,)] * height


def claiming_file(tmp_path):
    """A file of 65,535 x 65,535 pixels at 8 bits that holds 100 rows."""
    path = tmp_path / "claims.wpg"
    wpg.write(path, np.zeros((100, 65535), np.uint8), [(0, 0, 0), (255, 255, 255)], depth=8)
    data = path.read_bytes()
    fields = struct.pack("<HHH", 65535, 100, 8)
    assert data.count(fields) == 1 and data.endswith(END)
    path.write_bytes(data[:-len(END)].replace(fields, struct.pack("<HHH", 65535, 65535, 8)))
    return path


def test_a_file_that_claims_more_than_it_holds_costs_what_it_holds(tmp_path, wpg_tool):
    path = claiming_file(tmp_path)
    tool = subprocess.run([wpg_tool, "convert", path.name, "out.png"], cwd=tmp_path, capture_output=True, text=True)
    over_the_tools_limit = tool.stderr.strip().removeprefix(f"{path.name}: ")
    assert "over the limit" in over_the_tools_limit
    # The image would take 4.3 GB; its rows 6.5 MB. Each read gets 256 MiB.
    run = run_python("""
        import resource, sys
        import wpg, wpg.pillow
        from PIL import Image
        Image.MAX_IMAGE_PIXELS = None
        path = sys.argv[1]
        with open("/proc/self/statm") as statm:
            room = int(statm.read().split()[0]) * resource.getpagesize() + (256 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (room, room))
        for read in (lambda: wpg.read(path),
                     lambda: wpg.read(path, max_pixels=None),
                     lambda: wpg.read(path, max_pixels=65535 * 65535),
                     lambda: wpg.read(path, max_pixels=65535 * 65535 - 1),
                     lambda: list(wpg.iter_rows(path, max_pixels=None)),
                     lambda: Image.open(path).load()):
            try:
                read()
            except wpg.WpgError as error:
                print(error.reason)
        """, path)
    assert run.stderr == ""
    truncated = "truncated: the file ends after 100 of 65,535 rows"
    assert run.stdout.splitlines() == [
        over_the_tools_limit, truncated, truncated,
        "65,535 x 65,535 pixels is over the limit of 4,294,836,224 pixels (--max-pixels)", truncated, truncated]


@pytest.mark.parametrize("limit", [0, -1, 2.5, True, "100"])
def test_the_pixel_limit_is_a_positive_number_or_none(limit):
    for read in (wpg.read, wpg.iter_rows):
        with pytest.raises(ValueError, match="max_pixels must be a positive number of pixels or None"):
            read(EXAMPLES / "bilevel.wpg", max_pixels=limit)


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def threads():
    return len(os.listdir("/proc/self/task"))


@pytest.fixture(scope="module")
def tall_file(tmp_path_factory):
    # 2000 x 65535 at 8 bits, 131 MB of pixels in a file of a few MB: each
    # row a run of its own index after a few literal bytes. Over the default
    # pixel limit, which the reads of it lift.
    width, height = 2000, 65535
    indices = np.empty((height, width), np.uint8)
    indices[:] = (np.arange(height, dtype=np.uint32) % 251).astype(np.uint8)[:, None]
    indices[:, :3] = [7, 9, 11]
    path = tmp_path_factory.mktemp("tall") / "tall.wpg"
    wpg.write(path, indices, [(i, i, i) for i in range(256)])
    return path, width, height


def test_iter_rows_over_a_tall_file_holds_a_few_rows(tall_file):
    path, width, height = tall_file
    before = resident_bytes()
    peak, count = before, 0
    with wpg.iter_rows(path, max_pixels=None) as rows:
        for y, row in enumerate(rows):
            if y % 1024 == 0:
                assert row[0] == 7 and row[-1] == y % 251
                peak = max(peak, resident_bytes())
            count += 1
    assert count == height
    # The whole image would be width * height = 131 MB.
    assert peak - before < 16 * 1024 * 1024, f"grew {(peak - before) >> 20} MiB"


def test_iter_rows_closed_early_ends_its_load(tall_file):
    path, width, _ = tall_file
    baseline = threads()
    for _ in range(20):
        rows = wpg.iter_rows(path, max_pixels=None)
        assert len(next(rows)) == width
        rows.close()
        with pytest.raises(StopIteration):
            next(rows)
    for _ in range(20):
        with wpg.iter_rows(path, max_pixels=None) as rows:
            next(rows)
    abandoned = [wpg.iter_rows(path, max_pixels=None) for _ in range(5)]
    del abandoned
    assert threads() == baseline


@pytest.mark.parametrize("work", [
    "wpg.read(path)",
    "for row in wpg.iter_rows(path): pass",
    "next(wpg.iter_rows(path))",
])
def test_the_interpreter_exits_cleanly_with_threads_inside_reads(tmp_path, work):
    # Reads of a few milliseconds, so that the exit finds threads in every
    # part of them, taking the GIL back among others.
    path = tmp_path / "x.wpg"
    wpg.write(path, random_image(np.random.default_rng(7), 600, 400, 256), [(i, i, i) for i in range(256)])
    for pause in (0.05, 0.2, 0.5):
        run = run_python(f"""
            import sys, threading, time
            import wpg
            path = sys.argv[1]
            def work():
                while True:
                    {work}
            for _ in range(4):
                threading.Thread(target=work, daemon=True).start()
            time.sleep({pause})
            """, path)
        assert (run.returncode, run.stderr) == (0, ""), pause


def test_reads_on_threads_equal_serial_reads(corpus):
    files = corpus_bitmaps(corpus) * 4
    serial = [wpg.read(p) for p in files]
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        parallel = list(pool.map(wpg.read, files))
        streamed = list(pool.map(lambda p: np.stack(list(wpg.iter_rows(p))), files))
    for one, other, rows in zip(serial, parallel, streamed):
        assert one.palette == other.palette and one.resolution == other.resolution
        assert np.array_equal(one.indices, other.indices)
        assert np.array_equal(one.indices, rows)


def test_threads_sharing_one_iterator_get_each_row_once(tall_file):
    path, _, height = tall_file
    rows = wpg.iter_rows(path, max_pixels=None)
    firsts = []

    def take():
        for row in rows:
            firsts.append(int(row[-1]))

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        for done in [pool.submit(take) for _ in range(4)]:
            done.result()
    assert len(firsts) == height
    assert sorted(firsts) == sorted(y % 251 for y in range(height))


def test_the_gil_is_released_while_the_module_works(tall_file):
    # With switching between threads made rare, the main thread's Python runs
    # between the two samples only if the read lets go of the GIL.
    path = tall_file[0]
    ticks = [0]
    seen = {}

    def read():
        seen["before"] = ticks[0]
        wpg.read(path, max_pixels=None)
        seen["after"] = ticks[0]

    interval = sys.getswitchinterval()
    sys.setswitchinterval(30)
    try:
        worker = threading.Thread(target=read)
        worker.start()
        while worker.is_alive():
            ticks[0] += 1
            time.sleep(0)
        worker.join()
    finally:
        sys.setswitchinterval(interval)
    assert seen["after"] > seen["before"]


def test_names_that_are_not_utf8_are_read_and_shown_as_the_tool_shows_them(tmp_path, wpg_tool):
    good = tmp_path / os.fsdecode(b"caf\xe9.wpg")
    good.write_bytes(bitmap_file())
    cut = tmp_path / os.fsdecode(b"cut\xe9.wpg")
    cut.write_bytes(bitmap_file()[:-4])
    listed = subprocess.run([wpg_tool, "info", "--json", os.fsencode(good)], capture_output=True, text=True)
    for form in (good, str(good), os.fsencode(good)):
        assert wpg.info(form) == json.loads(listed.stdout)[0]
    assert wpg.read(good).indices.shape == (2, 8)
    told = subprocess.run([wpg_tool, "convert", os.fsencode(cut), tmp_path / "out.png"],
                          capture_output=True, text=True)
    with pytest.raises(wpg.WpgError) as caught:
        wpg.read(cut)
    assert str(caught.value) == told.stderr.splitlines()[0].removesuffix(TOOL_SALVAGE_HINT)
    assert "cut\\xE9.wpg" in str(caught.value)


@pytest.mark.parametrize("call", [
    lambda path: wpg.read(path),
    lambda path: wpg.info(path),
    lambda path: wpg.iter_rows(path),
    lambda path: wpg.render(path),
    lambda path: wpg.write(path, np.zeros((2, 2), np.uint8), [(0, 0, 0), (255, 255, 255)]),
], ids=["read", "info", "iter_rows", "render", "write"])
@pytest.mark.parametrize("form", [str, os.fsencode], ids=["str", "bytes"])
def test_a_name_with_a_nul_is_refused_rather_than_cut_at_it(tmp_path, call, form):
    (tmp_path / "a.wpg").write_bytes(bitmap_file())
    with pytest.raises(ValueError, match="embedded null byte"):
        call(form(str(tmp_path / "a.wpg") + "\0.png"))
    with pytest.raises(ValueError, match="embedded null byte"):
        call(form(str(tmp_path / "new.wpg") + "\0"))
    assert sorted(os.listdir(tmp_path)) == ["a.wpg"]
    assert (tmp_path / "a.wpg").read_bytes() == bitmap_file()
