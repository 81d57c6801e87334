#!/usr/bin/env bash
# Checks that a program was built with the hardening a Debian package gets:
# position-independent, full RELRO (read-only relocations, bound at start),
# stack protector and fortified libc calls. Works on x86-64 and armhf
# binaries alike (readelf reads both).
# Usage: scripts/check-hardening.sh <program>...   exits 1 when one lacks any.
set -uo pipefail
bad=0
for prog in "$@"; do
  missing=()
  header=$(readelf -hW "$prog" 2>/dev/null) || { echo "check-hardening: $prog: not an ELF file"; bad=1; continue; }
  grep -q 'Type:[[:space:]]*DYN' <<<"$header" || missing+=("PIE")
  readelf -lW "$prog" | grep -q 'GNU_RELRO' || missing+=("RELRO")
  readelf -dW "$prog" | grep -Eq 'BIND_NOW|FLAGS.*[[:space:]]NOW' || missing+=("BIND_NOW")
  syms=$(readelf --dyn-syms -W "$prog")
  grep -q '__stack_chk_fail' <<<"$syms" || missing+=("stack protector")
  grep -Eq '__[a-z0-9_]+_chk(@|[[:space:]]|$)' <<<"$(grep -v __stack_chk <<<"$syms")" || missing+=("FORTIFY_SOURCE")
  if [ ${#missing[@]} -gt 0 ]; then
    echo "check-hardening: $prog lacks: ${missing[*]}"
    bad=1
  else
    echo "check-hardening: $prog: PIE, full RELRO, stack protector, fortified calls"
  fi
done
exit $bad
