#!/usr/bin/env bash
# Installs everything duskrend needs on Debian 12 and unpacks the three
# header-only packages from Debian 13 into the build tree.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
headers_dir="${DUSKREND_HEADERS_DIR:-$here/build-deps}"

# The Debian archive: DUSKREND_DEBIAN_MIRROR, else the one the machine's apt already uses.
# Looked up only when something has to be fetched.
mirror=""
debian_mirror() {
  if [ -z "$mirror" ]; then
    mirror="${DUSKREND_DEBIAN_MIRROR:-}"
    if [ -z "$mirror" ]; then
      if ! mirror=$(bash "$here/scripts/debian-archive.sh"); then
        echo "install-deps: cannot tell which Debian archive to use" >&2
        exit 1
      fi
    fi
  fi
}

base_packages=(
  build-essential cmake ninja-build ccache pkg-config git python3
  libsdl2-dev
  libvulkan-dev vulkan-validationlayers vulkan-tools spirv-tools glslang-tools
  libimgui-dev
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev ffmpeg
  libboost-dev libboost-system-dev libboost-container-dev
  libfmt-dev robin-map-dev libxxhash-dev libxbyak-dev libzydis-dev zlib1g-dev libstb-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  llvm-14 binutils nasm
  clang-14 libclang-rt-14-dev
  xvfb xauth sox
  libssl-dev desktop-file-utils tzdata
  libunwind-dev
  fonts-dejavu-core fonts-roboto-unhinted
)
trixie_packages=(libvulkan-dev libvulkan-memory-allocator-dev spirv-headers)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${base_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

backports_list=/etc/apt/sources.list.d/duskrend-bookworm-backports.list
need_lavapipe=1
if dpkg-query -W -f='${Version}' mesa-vulkan-drivers 2>/dev/null | grep -q 'bpo'; then
  need_lavapipe=0
fi

if [ ${#missing[@]} -gt 0 ] || [ $need_lavapipe -eq 1 ]; then
  if [ ! -f "$backports_list" ]; then
    debian_mirror
    echo "deb $mirror bookworm-backports main" | "${sudo_cmd[@]}" tee "$backports_list" >/dev/null
  fi
  "${sudo_cmd[@]}" apt-get update -q
  if [ ${#missing[@]} -gt 0 ]; then
    echo "install-deps: installing ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
  if [ $need_lavapipe -eq 1 ]; then
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends \
      -t bookworm-backports mesa-vulkan-drivers
  fi
fi

# Header-only packages from Debian 13, fetched with a private apt state so the
# system's own configuration stays untouched.
stamp="$headers_dir/.complete"
if [ ! -f "$stamp" ]; then
  debian_mirror
  work=$(mktemp -d)
  chmod 755 "$work"
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/debs"
  echo "deb $mirror trixie main" > "$work/sources.list"
  apt_opts=(-o "Dir::Etc::sourcelist=$work/sources.list" -o "Dir::Etc::sourceparts=-"
            -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache"
            -o "APT::Get::List-Cleanup=0" -o "Debug::NoLocking=1")
  apt-get "${apt_opts[@]}" update -q
  (cd "$work/debs" && apt-get "${apt_opts[@]}" download "${trixie_packages[@]}")
  rm -rf "$headers_dir"
  mkdir -p "$headers_dir"
  for deb in "$work/debs"/*.deb; do
    dpkg-deb -x "$deb" "$headers_dir"
  done
  for f in vulkan/vulkan.hpp vk_mem_alloc.h spirv/unified1/spirv.hpp; do
    if [ ! -f "$headers_dir/usr/include/$f" ]; then
      echo "install-deps: $f missing from the Debian 13 packages" >&2
      exit 1
    fi
  done
  touch "$stamp"
fi

# Mesa 25 names the file lvp_icd.json; older builds add the architecture.
if ! ls /usr/share/vulkan/icd.d/lvp_icd*.json >/dev/null 2>&1; then
  echo "install-deps: lavapipe ICD not found after install" >&2
  exit 1
fi
echo "install-deps: all dependencies present"
