# Fetching from Debian's archive with this machine's apt, for the tools that
# build from it (tools/instance/telvar-instance, tools/toolchain/telvar-toolchain).
# The caller defines die.
# shellcheck shell=bash

# debian_mirror: the Debian archive that this machine's apt sources name.
debian_mirror() {
  local uri
  uri=$(
    {
      cat /etc/apt/sources.list 2>/dev/null || true
      cat /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null || true
    } | awk '
      /^[[:space:]]*#/ { next }
      /^deb[[:space:]]/ { for (i = 2; i <= NF; i++) if ($i ~ /:\/\//) { if ($(i+1) ~ /^bookworm$/) print $i; break } next }
      /^URIs:/ { uri = $2 }
      /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == "bookworm") print uri }
    ' | grep -v -e security -e '^$' | head -n1
  )
  [ -n "$uri" ] || die "no Debian archive for bookworm in this machine's apt sources"
  printf '%s' "${uri%/}"
}

# private_apt DIR SOURCE_LINES...: apt options for a state folder of its own
# (lists, status, cache), so the machine's own apt state stays as it is and
# what is installed here does not decide which version is fetched.
private_apt() {
  local dir=$1
  shift
  mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial"
  printf '%s\n' "$@" >"$dir/sources.list"
  : >"$dir/status"
  apt_opts=(-o "Dir::Etc::SourceList=$dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
    -o "Dir::State::Lists=$dir/lists" -o "Dir::State::status=$dir/status" -o "Dir::Cache=$dir/cache"
    -o APT::Sandbox::User=root)
}
