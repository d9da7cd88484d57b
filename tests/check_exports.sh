#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The module's dynamic symbol table: exactly the four entries defined, and the
# kernel's operations undefined (imported).
set -euo pipefail
module=$1
defined=$(nm -D --defined-only "$module" | awk '$2 ~ /^[TDBRW]$/ {print $3}' | sort)
expected=$(printf '%s\n' VELT_Load fltInfo fltLoad fltSave | sort)
if [ "$defined" != "$expected" ]; then
  echo "exported symbols differ:"; diff <(echo "$expected") <(echo "$defined") || true; exit 1
fi
undefined=$(nm -D --undefined-only "$module" | awk '{print $2}' | grep '^Kernel' | sort)
for op in KernelOpenFile KernelCloseFile KernelReadFile KernelWriteFile KernelSeekFile \
          KernelAllocate KernelFree KernelSetBitmapPalette KernelWriteErrorStatus KernelRegisterModule; do
  grep -qx "$op" <<<"$undefined" || { echo "$op is not imported"; exit 1; }
done
echo "exports ok"
