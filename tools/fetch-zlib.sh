#!/bin/bash
# Fetches Debian's own zlib source package into DEST (the kernel build's zlib directory) and
# prints the unpacked source directory. The machine's apt state is left alone: the deb-src
# entries are derived from its Debian sources into a private list, and apt runs with private
# state and cache directories under DEST. A finished fetch is reused.
#
#   fetch-zlib.sh DEST
set -euo pipefail

dest=${1:?usage: fetch-zlib.sh DEST}
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)

if [ -f "$dest/source-dir" ] && [ -f "$(cat "$dest/source-dir")/inflate.c" ]; then
  cat "$dest/source-dir"
  exit 0
fi

for tool in apt-get dpkg-source python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "fetch-zlib: '$tool' is missing (Debian packages apt, dpkg-dev, python3)" >&2
    exit 1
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
python3 - "$apt_dir/sources.list.d/debian-src.sources" <<'EOF'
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

echo "fetch-zlib: apt-get update (private state in $apt_dir)" >&2
apt-get "${apt_opts[@]}" -qq update >&2
# Newest version first; a mirror that lacks one version's files (a security pool, say) falls
# back to the next.
versions=$(apt-cache "${apt_opts[@]}" showsrc zlib | sed -n 's/^Version: //p' | sort -u -r -V)
if [ -z "$versions" ]; then
  echo "fetch-zlib: no zlib source package in the Debian sources" >&2
  exit 1
fi
fetched=
for v in $versions; do
  echo "fetch-zlib: apt-get source zlib=$v" >&2
  rm -rf "$dest/unpack" && mkdir -p "$dest/unpack"
  if (cd "$dest/unpack" && apt-get "${apt_opts[@]}" -qq source "zlib=$v" >&2); then
    fetched=$v
    break
  fi
  echo "fetch-zlib: zlib=$v could not be fetched; trying the next version" >&2
done
if [ -z "$fetched" ]; then
  echo "fetch-zlib: no version of the zlib source package could be fetched" >&2
  exit 1
fi

src=$(find "$dest/unpack" -mindepth 2 -maxdepth 2 -name inflate.c -printf '%h\n' | head -n1)
if [ -z "$src" ]; then
  echo "fetch-zlib: the source package unpacked without inflate.c" >&2
  exit 1
fi
echo "$src" >"$dest/source-dir"
echo "$src"
