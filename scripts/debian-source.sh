# Sourced by the dependency scripts: Debian source packages, fetched with apt-get source.
# Expects `log` and, before `fetch`, the array `version` and the folder variable `work`.

ensure_deb_src() {
    # grep reads all of it: with -q it would stop early and, under pipefail, fail the pipeline.
    if apt-cache showsrc --only-source "$1" 2>/dev/null | grep '^Version:' >/dev/null; then return; fi
    local list=/etc/apt/sources.list.d/debian.sources
    local own=/etc/apt/sources.list.d/kestrune-deb-src.sources
    [ -f "$list" ] || { log "no $list to take the archive from"; exit 1; }
    log "adding source packages ($own)"
    sed 's/^Types: deb$/Types: deb-src/' "$list" >"$own"
    apt-get update -qq >&2
}

# The newest source version apt knows of a package.
source_version() {
    local best="" v
    for v in $(apt-cache showsrc --only-source "$1" | awk '/^Version:/{print $2}'); do
        if [ -z "$best" ] || dpkg --compare-versions "$v" gt "$best"; then best=$v; fi
    done
    [ -n "$best" ] || { log "no source package $1"; exit 1; }
    printf '%s' "$best"
}

# apt-get source, one package per command. When the archive lacks a part of the source package
# (some mirrors miss a Debian tarball), the upstream tarball is used alone, after checking it
# against the checksum in the package's .dsc.
fetch() {
    local p=$1 v=${version[$1]}
    (cd "$work/src" && apt-get source -qq "$p=$v" >"$work/fetch-$p.log" 2>&1) && return
    local dsc orig sum want
    dsc=$(ls "$work/src/${p}_"*.dsc 2>/dev/null | head -1) || true
    orig=$(ls "$work/src/${p}_"*.orig.tar.* 2>/dev/null | grep -v '\.asc$' | head -1) || true
    if [ -z "$dsc" ] || [ -z "$orig" ]; then cat "$work/fetch-$p.log" >&2; exit 1; fi
    want=$(awk -v f="$(basename "$orig")" '/^Checksums-Sha256:/{on=1; next} /^[^ ]/{on=0} on && $3==f {print $1}' "$dsc")
    sum=$(sha256sum "$orig" | cut -d' ' -f1)
    [ -n "$want" ] && [ "$sum" = "$want" ] || { log "$orig does not match $dsc"; exit 1; }
    log "$p: Debian part of the source package not in the archive; building the checked upstream tarball"
    tar -xf "$orig" -C "$work/src"
}
src_dir() { find "$work/src" -maxdepth 1 -mindepth 1 -type d -name "$1" | head -1; }
run() { local name=$1; shift; "$@" >"$work/$name.log" 2>&1 || { tail -n 40 "$work/$name.log" >&2; exit 1; }; }
