#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Checks the Win32 DLLs as a host's loader sees them.

check_dlls.py Qmfwpgu.dll Qmkrnu.dll

Qmfwpgu.dll: ordinal base 1 and exactly the four exports by name; the kernel's
operations imported from Qmkrnu.dll by ordinal only; no DLL but Windows' own
besides (the C++ and GCC run-times are linked in); the version resource.
Qmkrnu.dll: the eleven operations exported by ordinal only, no names.
"""
import sys

try:
    import pefile
except ImportError:
    sys.exit("check_dlls.py: needs Debian's python3-pefile (scripts/setup.sh installs it)")

MODULE_EXPORTS = {"fltInfo": 1, "fltLoad": 2, "fltSave": 3, "_VELT_Load@0": 4}

# The kernel's operations and their ordinals.
KERNEL_ORDINALS = {
    "KernelAllocate": 135, "KernelFree": 137, "KernelCloseKind3": 155,
    "KernelCloseFile": 183, "KernelOpenFile": 184, "KernelReadFile": 185,
    "KernelSeekFile": 187, "KernelWriteFile": 188, "KernelSetBitmapPalette": 216,
    "KernelWriteErrorStatus": 348, "KernelRegisterModule": 1402,
}
# Those that the filter's code calls; the kind-3 close is never reached from a
# file of kind 0, and the compiler may leave its import out.
CALLED_BY_MODULE = set(KERNEL_ORDINALS) - {"KernelCloseKind3"}

# Windows' own DLLs; a MinGW run-time DLL (libgcc_s_*, libstdc++-6,
# libwinpthread-1) is none of them.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll"}

VERSION_STRINGS = {
    "FileDescription": "WPG filter (Win32)",
    "FileVersion": "20,0,0,2",
    "ProductVersion": "20.0.0.0",
    "Build": "Final",
}
STRING_TABLE = "040904E4"  # US English, code page 1252
TRANSLATION = (0x0409, 1252)
FILE_VERSION = (20, 0, 0, 2)
PRODUCT_VERSION = (20, 0, 0, 0)

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def exports_of(pe):
    return getattr(pe, "DIRECTORY_ENTRY_EXPORT", None)


def imports_of(pe):
    """The import descriptors by DLL name, lower case."""
    return {entry.dll.decode().lower(): entry for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])}


def check_imports(pe, name, allowed):
    dlls = imports_of(pe)
    extra = sorted(set(dlls) - allowed)
    check(not extra, f"{name} imports from {', '.join(extra)}: only {', '.join(sorted(allowed))} may be needed")
    check(not hasattr(pe, "DIRECTORY_ENTRY_DELAY_IMPORT"), f"{name} has delay-loaded imports")
    return dlls


def version_of(pe):
    strings, tables, translation = {}, [], None
    for info in getattr(pe, "FileInfo", []):
        for block in info:
            if block.Key == b"StringFileInfo":
                for table in block.StringTable:
                    tables.append(table.LangID.decode())
                    strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
            elif block.Key == b"VarFileInfo":
                for var in block.Var:
                    value = var.entry.get(b"Translation")
                    if value is not None:
                        translation = tuple(int(part, 16) for part in value.split())
    return strings, tables, translation


def version_numbers(ms, ls):
    return (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)


def check_module(path):
    pe = pefile.PE(path)
    name = "Qmfwpgu.dll"
    check(pe.FILE_HEADER.Machine == pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"], f"{name} is not 32-bit x86")
    check(pe.FILE_HEADER.IMAGE_FILE_DLL, f"{name} is not a DLL")
    exports = exports_of(pe)
    if exports is None:
        failures.append(f"{name} has no export table")
    else:
        check(exports.struct.Base == 1, f"{name}: ordinal base {exports.struct.Base}, not 1")
        check(exports.struct.NumberOfFunctions == 4 and exports.struct.NumberOfNames == 4,
              f"{name}: {exports.struct.NumberOfFunctions} exports and {exports.struct.NumberOfNames} names, not 4 and 4")
        found = {s.name.decode() if s.name else f"(ordinal {s.ordinal})": s.ordinal for s in exports.symbols}
        check(found == MODULE_EXPORTS, f"{name} exports {found}, not {MODULE_EXPORTS}")
        check(pe.get_string_at_rva(exports.struct.Name) == b"Qmfwpgu.dll", f"{name}: export table names another DLL")

    dlls = check_imports(pe, name, SYSTEM_DLLS | {"qmkrnu.dll"})
    kernel = dlls.get("qmkrnu.dll")
    if kernel is None:
        failures.append(f"{name} imports nothing from Qmkrnu.dll")
    else:
        by_name = [i.name.decode() for i in kernel.imports if not i.import_by_ordinal]
        check(not by_name, f"{name} imports {', '.join(by_name)} from Qmkrnu.dll by name")
        ordinals = {i.ordinal for i in kernel.imports if i.import_by_ordinal}
        unknown = sorted(ordinals - set(KERNEL_ORDINALS.values()))
        check(not unknown, f"{name} imports ordinals {unknown} that the kernel does not have")
        missing = sorted(op for op in CALLED_BY_MODULE if KERNEL_ORDINALS[op] not in ordinals)
        check(not missing, f"{name} does not import {', '.join(missing)} by ordinal")

    if not getattr(pe, "VS_FIXEDFILEINFO", None):
        failures.append(f"{name} has no version resource")
        return
    fixed = pe.VS_FIXEDFILEINFO[0]
    check(version_numbers(fixed.FileVersionMS, fixed.FileVersionLS) == FILE_VERSION,
          f"{name}: numeric file version {version_numbers(fixed.FileVersionMS, fixed.FileVersionLS)}")
    check(version_numbers(fixed.ProductVersionMS, fixed.ProductVersionLS) == PRODUCT_VERSION,
          f"{name}: numeric product version {version_numbers(fixed.ProductVersionMS, fixed.ProductVersionLS)}")
    strings, tables, translation = version_of(pe)
    check(tables == [STRING_TABLE], f"{name}: string tables {tables}, not [{STRING_TABLE}]")
    for key, value in VERSION_STRINGS.items():
        check(strings.get(key) == value, f"{name}: version string {key} is {strings.get(key)!r}, not {value!r}")
    check(translation == TRANSLATION, f"{name}: translation {translation}, not {TRANSLATION}")


def check_kernel(path):
    pe = pefile.PE(path)
    name = "Qmkrnu.dll"
    exports = exports_of(pe)
    if exports is None:
        failures.append(f"{name} has no export table")
    else:
        check(exports.struct.NumberOfNames == 0, f"{name} exports {exports.struct.NumberOfNames} names")
        ordinals = sorted(s.ordinal for s in exports.symbols if s.address)
        check(ordinals == sorted(KERNEL_ORDINALS.values()),
              f"{name} exports ordinals {ordinals}, not {sorted(KERNEL_ORDINALS.values())}")
    check_imports(pe, name, SYSTEM_DLLS)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: check_dlls.py Qmfwpgu.dll Qmkrnu.dll")
    check_module(sys.argv[1])
    check_kernel(sys.argv[2])
    for failure in failures:
        print("FAILED:", failure)
    if failures:
        sys.exit(1)
    print("Qmfwpgu.dll and Qmkrnu.dll: exports, imports, run-time dependencies and version resource as expected")


main()
