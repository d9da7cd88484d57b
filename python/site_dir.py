# SPDX-License-Identifier: MIT
"""Prints the folder, relative to the install prefix given as the argument,
where this interpreter finds packages installed under that prefix."""

import sys
import sysconfig

prefix = sys.argv[1].rstrip("/")
schemes = sysconfig.get_scheme_names()
if prefix == "/usr" and "deb_system" in schemes:
    scheme = "deb_system"
elif "posix_local" in schemes:
    scheme = "posix_local"
else:
    scheme = "posix_prefix"
path = sysconfig.get_path("platlib", scheme, vars={"base": "", "platbase": ""}).lstrip("/")
# Debian's scheme for /usr/local names its prefix inside the path.
if scheme == "posix_local" and path.startswith("local/"):
    path = path[len("local/"):]
print(path)
