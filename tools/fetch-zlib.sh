#!/bin/bash
# Fetches Debian's own zlib source package into DEST (the kernel build's zlib directory) and
# prints the unpacked source directory. The machine's apt state is left alone: the deb-src
# entries are derived from its Debian sources into a private list, and apt runs with private
# state and cache directories under DEST. A finished fetch is reused. apt's own output goes to
# DEST/fetch.log; only the outcome is printed (on standard error).
#
# SOURCE, when given and not empty, is used instead of the archive: a directory holding the
# zlib source (inflate.c in it or one level down), or a tarball of it (.tar.gz, .tar.xz, ...).
#
#   fetch-zlib.sh DEST [SOURCE]
set -euo pipefail

dest=${1:?usage: fetch-zlib.sh DEST [SOURCE]}
given=${2:-}
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)
log=$dest/fetch.log

# The directory at or one level below $1 that holds inflate.c, if any.
source_in() {
  if [ -f "$1/inflate.c" ]; then
    (cd "$1" && pwd)
  else
    find "$1" -mindepth 2 -maxdepth 2 -name inflate.c -printf '%h\n' 2>/dev/null | head -n1
  fi
}

unfetched() {
  echo "fetch-zlib: the zlib source package could not be fetched: $1" >&2
  echo "fetch-zlib: provide it with make ZLIB_SRC=DIR (a directory holding the zlib source," \
       "e.g. an unpacked 'apt-get source zlib') or ZLIB_SRC=FILE.tar.gz (its tarball)" >&2
  exit 1
}

if [ -n "$given" ]; then
  if [ -d "$given" ]; then
    src=$(source_in "$given")
    [ -n "$src" ] || unfetched "$given holds no inflate.c"
  elif [ -f "$given" ]; then
    given=$(cd "$(dirname "$given")" && pwd)/$(basename "$given")
    if [ "$(cat "$dest/source-tarball" 2>/dev/null)" = "$given" ] &&
       [ -f "$(cat "$dest/source-dir" 2>/dev/null)/inflate.c" ]; then
      cat "$dest/source-dir"
      exit 0
    fi
    rm -rf "$dest/unpack" && mkdir -p "$dest/unpack"
    tar -xf "$given" -C "$dest/unpack" 2>"$log" || unfetched "$given is not a readable tarball"
    src=$(source_in "$dest/unpack")
    [ -n "$src" ] || unfetched "$given holds no inflate.c"
    echo "$given" >"$dest/source-tarball"
    echo "$src" >"$dest/source-dir"
  else
    unfetched "$given does not exist"
  fi
  echo "$src"
  exit 0
fi

if [ -f "$dest/source-dir" ] && [ -f "$(cat "$dest/source-dir")/inflate.c" ]; then
  cat "$dest/source-dir"
  exit 0
fi

for tool in apt-get dpkg-source python3; do
  if ! command -v "$tool" >/dev/null; then
    unfetched "'$tool' is missing (Debian packages apt, dpkg-dev, python3)"
  fi
done

apt_dir=$dest/apt
rm -rf "$apt_dir" "$dest/unpack"
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/state/lists/partial" \
         "$apt_dir/cache/archives/partial" "$dest/unpack"
: >"$apt_dir/status"

# The machine's Debian entries (one-line .list files and deb822 .sources files), turned into
# deb-src stanzas with their keyrings kept. Entries of other vendors are left out: they rarely
# publish sources and a failing one would stop the update.
python3 - "$apt_dir/sources.list.d/debian-src.sources" >"$log" 2>&1 <<'EOF' ||
import glob, re, sys

def debian(uri):
    return "debian" in uri

entries = []   # (uris, suites, components, signed_by)

def one_line(path):
    for line in open(path, encoding="utf-8", errors="replace"):
        line = line.split("#", 1)[0].strip()
        m = re.match(r"^(deb|deb-src)\s+(\[[^\]]*\]\s+)?(\S+)\s+(\S+)\s*(.*)$", line)
        if not m:
            continue
        opts = m.group(2) or ""
        signed = re.search(r"signed-by=(\S+?)\s*[\]\s]", opts + " ")
        entries.append((m.group(3), m.group(4), m.group(5).strip(), signed.group(1) if signed else ""))

def deb822(path):
    text = open(path, encoding="utf-8", errors="replace").read()
    for stanza in re.split(r"\n\s*\n", text):
        fields, key = {}, None
        for raw in stanza.splitlines():
            if raw.startswith("#"):
                continue
            if raw[:1] in (" ", "\t") and key:
                fields[key] += "\n" + raw
                continue
            if ":" in raw:
                key, value = raw.split(":", 1)
                key = key.strip().lower()
                fields[key] = value.strip()
        if "deb" not in fields.get("types", "").split():
            continue
        if fields.get("enabled", "yes").lower() == "no":
            continue
        for uri in fields.get("uris", "").split():
            entries.append((uri, fields.get("suites", ""), fields.get("components", ""),
                            fields.get("signed-by", "")))

for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
    try:
        one_line(path)
    except OSError:
        pass
for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
    deb822(path)

out, seen = [], set()
for uri, suites, comps, signed in entries:
    if not debian(uri) or (uri, suites) in seen:
        continue
    seen.add((uri, suites))
    stanza = ["Types: deb-src", "URIs: " + uri, "Suites: " + suites]
    if not suites.endswith("/"):
        stanza.append("Components: " + (comps or "main"))
    if signed:
        stanza.append("Signed-By: " + signed)
    out.append("\n".join(stanza))
if not out:
    sys.exit("fetch-zlib: no Debian entry in the machine's apt sources")
open(sys.argv[1], "w").write("\n\n".join(out) + "\n")
EOF
  unfetched "$(tail -n1 "$log")"

apt_opts=(
  -o Dir::Etc::SourceList=/dev/null
  -o Dir::Etc::SourceParts="$apt_dir/sources.list.d"
  -o Dir::State="$apt_dir/state"
  -o Dir::State::status="$apt_dir/status"
  -o Dir::Cache="$apt_dir/cache"
  -o Debug::NoLocking=true
  -o APT::Get::Only-Source=true
)
# As root apt drops to its sandbox user, which cannot write into a build directory.
[ "$(id -u)" = 0 ] && apt_opts+=(-o APT::Sandbox::User=root)

if ! apt-get "${apt_opts[@]}" -qq update >>"$log" 2>&1; then
  unfetched "the Debian archive could not be reached (apt-get update failed; see $log)"
fi
# Newest version first; a mirror that lacks one version's files (a security pool, say) falls
# back to the next.
versions=$(apt-cache "${apt_opts[@]}" showsrc zlib 2>>"$log" | sed -n 's/^Version: //p' |
           sort -u -r -V) || versions=
if [ -z "$versions" ]; then
  unfetched "the Debian archive lists no zlib source package (is it reachable? see $log)"
fi
fetched=
for v in $versions; do
  echo "apt-get source zlib=$v" >>"$log"
  rm -rf "$dest/unpack" && mkdir -p "$dest/unpack"
  if (cd "$dest/unpack" && apt-get "${apt_opts[@]}" -qq source "zlib=$v" >>"$log" 2>&1); then
    fetched=$v
    break
  fi
done
if [ -z "$fetched" ]; then
  unfetched "no version of it could be downloaded from the Debian archive (see $log)"
fi

src=$(find "$dest/unpack" -mindepth 2 -maxdepth 2 -name inflate.c -printf '%h\n' | head -n1)
if [ -z "$src" ]; then
  unfetched "the source package zlib=$fetched unpacked without inflate.c"
fi
echo "fetch-zlib: fetched Debian's zlib source package, version $fetched" >&2
echo "$src" >"$dest/source-dir"
echo "$src"
