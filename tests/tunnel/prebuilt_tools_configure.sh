#!/usr/bin/env bash
# Configures this tree with a folder of prebuilt tunnel tools (-DVELMO_LIBIMOBILEDEVICE_DIR): a
# small fixture made here with the cross compiler, two programs importing one DLL of their own
# and a licence text. The DLL and the licence must go beside the program and into the zip's and
# the installer's copies, or the shipped tools would not start on a user's PC.
#   prebuilt_tools_configure.sh SOURCE_DIR SCRATCH_DIR C_COMPILER NUGET_PACKAGES
set -euo pipefail
source_dir=$1 scratch=$2 cc=$3 packages=$4
fixture=$scratch/prebuilt
rm -rf "$scratch"
mkdir -p "$fixture"
cat >"$fixture/tool.c" <<'C'
__declspec(dllimport) int velmo_fixture_answer(void);
int main(void) { return velmo_fixture_answer() == 42 ? 0 : 1; }
C
echo '__declspec(dllexport) int velmo_fixture_answer(void) { return 42; }' >"$fixture/libfixture.c"
"$cc" -shared -o "$fixture/libfixture-1.dll" "$fixture/libfixture.c" -Wl,--out-implib,"$fixture/libfixture.a"
for tool in iproxy idevice_id; do
    "$cc" -o "$fixture/$tool.exe" "$fixture/tool.c" "$fixture/libfixture.a"
done
echo "fixture licence" >"$fixture/COPYING-fixture.txt"
rm -f "$fixture"/*.c "$fixture"/*.a

build=$scratch/build
if ! cmake -S "$source_dir" -B "$build" --preset windows -DVELMO_LIBIMOBILEDEVICE_DIR="$fixture" \
        -DVELMO_NUGET_PACKAGES="$packages" -DBUILD_TESTING=OFF >"$scratch/configure.log" 2>&1; then
    cat "$scratch/configure.log"
    echo "FAILED: the configure with prebuilt tools"
    exit 1
fi
failed=0
# expect TARGET WHERE: a command of TARGET copies the DLL and the licence into WHERE.
expect() {
    local target=$1 where=$2 commands file
    commands=$(ninja -C "$build" -t commands "$target" | grep -F -- "$where" || true)
    for file in libfixture-1.dll COPYING-fixture.txt; do
        if ! grep -F -- "$file" <<<"$commands" | grep -q -- '-E copy'; then
            echo "FAILED: $target does not copy $file into $where"
            failed=1
        fi
    done
}
expect velmo_preview "$build/app/"
expect velmo_package "$build/package/velmo/"
expect velmo_installer "$build/installer/package/stage/"
[ "$failed" -eq 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
rm -rf "$scratch"
exit "$failed"
