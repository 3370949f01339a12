#!/usr/bin/env bash
# Builds the updater on a Mac and makes the release a publisher ships: the
# application with its Qt frameworks and plugins, signed with a Developer ID
# and the hardened runtime, in a signed, notarized and stapled disk image.
# See docs/RELEASING.md for the whole release, from the key pair on.
set -euo pipefail

usage() {
    cat <<'USAGE'
usage: scripts/package-mac.sh [options]

Builds TavikImagerUpdater.app with the publisher's key, deploys Qt into it, signs
it, puts it in a disk image beside a link to /Applications, signs the image,
has it notarized, staples the ticket and checks the result. Runs on a Mac with
the Xcode command-line tools and Qt 5.

  --identity ID          signing identity: "Developer ID Application: NAME (TEAMID)"
                         or its SHA-1 hash            (else $TAVIK_SIGN_IDENTITY)
  --notary-profile NAME  keychain profile stored with
                         "xcrun notarytool store-credentials"
                                                      (else $TAVIK_NOTARY_PROFILE)
  --publisher-key HEX    the release publisher's Ed25519 public key, 64 hex
                         digits, printed by "tavik-publish keygen"
                                                      (else $TAVIK_PUBLISHER_KEY)
  --qt-prefix DIR        Qt 5 install prefix          (else $TAVIK_QT_PREFIX,
                         else "brew --prefix qt@5", else qmake's)
  --openssl-prefix DIR   OpenSSL prefix               (else $TAVIK_OPENSSL_PREFIX,
                         else "brew --prefix openssl@3")
  --build-number N       CFBundleVersion              (else $TAVIK_BUILD_NUMBER,
                         else the git commit count)
  --macos-minimum V      oldest macOS to run on, the deployment target and
                         LSMinimumSystemVersion       (else $TAVIK_MACOS_MINIMUM,
                         else 10.13)
  --build-dir DIR        build folder, made anew      (default: build-release)
  --out DIR              where the disk image goes    (default: the build folder)
  --dry-run              print each command instead of running it (works on
                         any host, no Mac tools needed)
  -h, --help             this text

Nothing secret is passed on the command line: the notary credentials stay in
the keychain profile, the signing key in the keychain.
USAGE
}

die() {
    echo "package-mac.sh: $*" >&2
    exit 1
}

usage_error() {
    echo "package-mac.sh: $*" >&2
    echo "Try 'scripts/package-mac.sh --help'." >&2
    exit 64
}

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

identity=${TAVIK_SIGN_IDENTITY:-}
notary_profile=${TAVIK_NOTARY_PROFILE:-}
publisher_key=${TAVIK_PUBLISHER_KEY:-}
qt_prefix=${TAVIK_QT_PREFIX:-}
openssl_prefix=${TAVIK_OPENSSL_PREFIX:-}
build_number=${TAVIK_BUILD_NUMBER:-}
macos_minimum=${TAVIK_MACOS_MINIMUM:-10.13}
build_dir="$top/build-release"
out_dir=""
dry_run=false

while [ $# -gt 0 ]; do
    case "$1" in
        --identity|--notary-profile|--publisher-key|--qt-prefix|--openssl-prefix|--build-number|--macos-minimum|--build-dir|--out)
            [ $# -ge 2 ] || usage_error "$1 needs a value"
            case "$1" in
                --identity) identity=$2 ;;
                --notary-profile) notary_profile=$2 ;;
                --publisher-key) publisher_key=$2 ;;
                --qt-prefix) qt_prefix=$2 ;;
                --openssl-prefix) openssl_prefix=$2 ;;
                --build-number) build_number=$2 ;;
                --macos-minimum) macos_minimum=$2 ;;
                --build-dir) build_dir=$2 ;;
                --out) out_dir=$2 ;;
            esac
            shift 2 ;;
        --dry-run) dry_run=true; shift ;;
        -h|--help) usage; exit 0 ;;
        *) usage_error "unknown argument: $1" ;;
    esac
done

# --- What the release is made with --------------------------------------------

# The key the updater trusts: a release build always carries the publisher's,
# never the simulator's test key and never none (the same rules as the
# top-level CMakeLists.txt applies to a Mac build).
[ -n "$publisher_key" ] || die "no publisher key: pass --publisher-key or set TAVIK_PUBLISHER_KEY to the public key printed by 'tavik-publish keygen' (a release without a key verifies no release, and is not made here)"
[[ "$publisher_key" =~ ^[0-9a-fA-F]{64}$ ]] || die "the publisher key must be 64 hexadecimal digits"
test_key=$(tr -d '[:space:]' <"$top/sim/test-keys/publisher.pub")
if [ "$(printf '%s' "$publisher_key" | tr 'A-F' 'a-f')" = "$(printf '%s' "$test_key" | tr 'A-F' 'a-f')" ]; then
    die "the publisher key is the simulator's test key (sim/test-keys/publisher.pub), whose private half is public: a release never trusts it"
fi

# Notarization accepts only Developer ID signatures; an ad-hoc or development
# identity would fail there after the whole build.
[ -n "$identity" ] || die "no signing identity: pass --identity or set TAVIK_SIGN_IDENTITY to your \"Developer ID Application: NAME (TEAMID)\" identity"
if ! [[ "$identity" == "Developer ID Application:"* || "$identity" =~ ^[0-9A-Fa-f]{40}$ ]]; then
    die "the signing identity must be a \"Developer ID Application: ...\" identity or its 40-digit SHA-1 hash, not \"$identity\""
fi
[ -n "$notary_profile" ] || die "no notary profile: pass --notary-profile or set TAVIK_NOTARY_PROFILE to a profile stored with 'xcrun notarytool store-credentials'"
if [ -n "$build_number" ] && ! [[ "$build_number" =~ ^[1-9][0-9]*$ ]]; then
    die "the build number must be a whole number above 0, not \"$build_number\""
fi
[[ "$macos_minimum" =~ ^[0-9]+\.[0-9]+(\.[0-9]+)?$ ]] || die "--macos-minimum takes a version such as 10.13, not \"$macos_minimum\""

if ! $dry_run; then
    [ "$(uname -s)" = Darwin ] || die "this builds a Mac release and runs on a Mac only (try --dry-run to see the steps)"
    for tool in xcrun codesign hdiutil spctl ditto otool cmake security; do
        command -v "$tool" >/dev/null || die "$tool not found: install the Xcode command-line tools (xcode-select --install) and CMake"
    done
fi

if [ -z "$qt_prefix" ] && command -v brew >/dev/null 2>&1; then
    qt_prefix=$(brew --prefix qt@5 2>/dev/null || true)
fi
if [ -z "$qt_prefix" ] && command -v qmake >/dev/null 2>&1; then
    qt_prefix=$(qmake -query QT_INSTALL_PREFIX 2>/dev/null || true)
fi
if [ -z "$openssl_prefix" ] && command -v brew >/dev/null 2>&1; then
    openssl_prefix=$(brew --prefix openssl@3 2>/dev/null || true)
fi
if [ -z "$qt_prefix" ]; then
    $dry_run || die "Qt 5 not found: pass --qt-prefix (Homebrew: brew install qt@5)"
    qt_prefix="/path/to/Qt5"
fi
macdeployqt="$qt_prefix/bin/macdeployqt"
$dry_run || [ -x "$macdeployqt" ] || die "$macdeployqt not found: is $qt_prefix a Qt 5 prefix?"

case "$build_dir" in /*) ;; *) build_dir="$PWD/$build_dir" ;; esac
[ -n "$out_dir" ] || out_dir="$build_dir"
case "$out_dir" in /*) ;; *) out_dir="$PWD/$out_dir" ;; esac
# The build folder is made anew, so that CFBundleVersion is counted now; never
# remove a folder that is not a build folder.
if [ -e "$build_dir" ] && [ ! -f "$build_dir/CMakeCache.txt" ] && [ -n "$(ls -A "$build_dir" 2>/dev/null)" ]; then
    die "$build_dir exists and is not a build folder: pass another --build-dir"
fi

version=$(sed -n 's/^project(TavikImagerUpdater VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
[ -n "$version" ] || die "cannot read the project version from CMakeLists.txt"
app="$build_dir/TavikImagerUpdater.app"
dmg="$out_dir/TAVIK_Imager_Updater-$version.dmg"
stage="$build_dir/dmg"
notary_result="$build_dir/notarization.json"

if ! $dry_run && [ -n "$(git -C "$top" status --porcelain 2>/dev/null)" ]; then
    echo "package-mac.sh: warning: the source has uncommitted changes; the release will not match any commit" >&2
fi

# --- Running, or printing --------------------------------------------------------

# Prints a command as it could be typed, quoting only what needs it.
show() {
    local word out=()
    for word in "$@"; do
        if [[ "$word" =~ ^[A-Za-z0-9_./:=@%+,-]+$ ]]; then
            out+=("$word")
        else
            out+=("'${word//\'/\'\\\'\'}'")
        fi
    done
    echo "${out[*]}"
}

run() {
    if $dry_run; then
        show "$@"
    else
        echo "+ $(show "$@")" >&2
        "$@"
    fi
}

# Like run, with standard output going to a file.
run_to() {
    local file=$1
    shift
    if $dry_run; then
        echo "$(show "$@") > $(show "$file")"
    else
        echo "+ $(show "$@") > $(show "$file")" >&2
        "$@" >"$file"
    fi
}

# A check that needs the built bundle: described in a dry run, done otherwise.
check() {
    local what=$1
    shift
    if $dry_run; then
        echo "# check: $what"
    else
        "$@"
    fi
}

step() {
    if $dry_run; then echo "# --- $*"; else echo "==> $*" >&2; fi
}

# --- Checks run on the built bundle ---------------------------------------------

plist_value() {
    /usr/libexec/PlistBuddy -c "Print :$1" "$app/Contents/Info.plist"
}

check_bundle_version() {
    local number
    number=$(plist_value CFBundleVersion)
    [[ "$number" =~ ^[1-9][0-9]*$ ]] || die "CFBundleVersion is \"$number\": build from a git checkout with its history, or pass --build-number"
    echo "CFBundleVersion $number, CFBundleShortVersionString $(plist_value CFBundleShortVersionString)" >&2
}

# Every Mach-O file inside the bundle.
bundle_binaries() {
    find "$app/Contents" -type f -perm -u+x -print -o -type f -name '*.dylib' -print | sort -u | while read -r file; do
        if file -b "$file" | grep -q 'Mach-O'; then echo "$file"; fi
    done
}

# The oldest macOS a binary runs on, from its load commands.
binary_minimum() {
    otool -l "$1" | awk '
        /cmd LC_BUILD_VERSION/ { build = 1 } build && $1 == "minos" { print $2; exit }
        /cmd LC_VERSION_MIN_MACOSX/ { old = 1 } old && $1 == "version" { print $2; exit }'
}

# True when version $1 (such as 10.15 or 13.0.1) is newer than version $2.
version_newer() {
    local IFS=. i
    local -a a b
    read -ra a <<<"$1"
    read -ra b <<<"$2"
    for i in 0 1 2; do
        if [ "${a[i]:-0}" -gt "${b[i]:-0}" ]; then return 0; fi
        if [ "${a[i]:-0}" -lt "${b[i]:-0}" ]; then return 1; fi
    done
    return 1
}

# A framework or library that needs a newer macOS than the bundle claims would
# stop the application at launch on the older Macs, with no message.
check_minimum_system() {
    local binary needs
    while read -r binary; do
        needs=$(binary_minimum "$binary")
        [ -n "$needs" ] || continue
        if version_newer "$needs" "$macos_minimum"; then
            die "${binary#"$app"/} needs macOS $needs, newer than LSMinimumSystemVersion $macos_minimum: build with a Qt and OpenSSL made for macOS $macos_minimum (Qt's own 5.15 installer build), or pass --macos-minimum $needs"
        fi
    done < <(bundle_binaries)
}

# The same before the build, on the Qt and OpenSSL it is made with, so that
# a Qt made for a newer macOS (Homebrew's is made for the Mac it is installed
# on) stops the release at once rather than after the build.
check_libraries_minimum() {
    local library needs
    for library in "$qt_prefix/lib/QtCore.framework/QtCore" "$openssl_prefix/lib/libcrypto.dylib"; do
        [ -e "$library" ] || continue
        needs=$(binary_minimum "$library")
        if [ -n "$needs" ] && version_newer "$needs" "$macos_minimum"; then
            die "$library needs macOS $needs, newer than the minimum $macos_minimum: use a Qt and OpenSSL made for macOS $macos_minimum (Qt's own 5.15 installer build), or pass --macos-minimum $needs"
        fi
    done
}

# macdeployqt deploys the frameworks of every plugin it copies; once the
# plugins the updater does not use are gone, so go the frameworks only they
# needed.
drop_unused_frameworks() {
    local changed=true framework name binary users
    while $changed; do
        changed=false
        for framework in "$app"/Contents/Frameworks/*.framework; do
            [ -d "$framework" ] || continue
            name=$(basename "$framework" .framework)
            users=0
            while read -r binary; do
                case "$binary" in "$framework"/*) continue ;; esac
                if otool -L "$binary" | grep -q "/$name.framework/"; then users=1; break; fi
            done < <(bundle_binaries)
            if [ "$users" = 0 ]; then
                echo "package-mac.sh: $name.framework is used by nothing left in the bundle; removed" >&2
                rm -rf "$framework"
                changed=true
            fi
        done
    done
}

check_identity() {
    security find-identity -v -p codesigning | grep -qF -- "$identity" \
        || die "\"$identity\" is not a valid signing identity in the keychain (security find-identity -v -p codesigning lists them)"
}

# A field of notarytool's JSON answer; the answer may come with other lines.
notary_field() {
    sed -n "s/.*\"$1\"[[:space:]]*:[[:space:]]*\"\([^\"]*\)\".*/\1/p" "$notary_result" | tail -n 1
}

check_notarization() {
    local status id
    cat "$notary_result" >&2
    status=$(notary_field status)
    if [ "$status" != Accepted ]; then
        id=$(notary_field id)
        die "notarization ended with status \"${status:-unknown}\"; Apple's reasons: xcrun notarytool log ${id:-<submission id>} --keychain-profile $notary_profile"
    fi
}

# --- The release -------------------------------------------------------------------

codesign_args=(codesign --force --options runtime --timestamp --sign "$identity")
# Entitlements: none. The hardened runtime's exceptions (JIT, unsigned
# executable memory, DYLD variables, libraries signed by another team, a
# debugger) are all unneeded: the updater loads only the Qt frameworks and
# plugins signed here with the same identity. Network client access and
# reading removable volumes need entitlements only inside the App Sandbox,
# which the updater cannot use (it runs diskutil, hdiutil, rsync and the
# release's installer); reading the drive asks the operator once, with
# NSRemovableVolumesUsageDescription from Info.plist.

check "the signing identity is in the keychain" check_identity
check "Qt and OpenSSL run on macOS $macos_minimum" check_libraries_minimum

step "configure with the publisher's key"
if [ -d "$build_dir" ]; then run rm -rf "$build_dir"; fi
configure=(cmake -S "$top" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release
    "-DCMAKE_PREFIX_PATH=$qt_prefix"
    "-DCMAKE_OSX_DEPLOYMENT_TARGET=$macos_minimum"
    "-DTAVIK_PUBLISHER_KEY=$publisher_key")
if [ -n "$openssl_prefix" ]; then configure+=("-DOPENSSL_ROOT_DIR=$openssl_prefix"); fi
if [ -n "$build_number" ]; then configure+=("-DTAVIK_BUILD_NUMBER=$build_number"); fi
run "${configure[@]}"

step "build the application and its command-line tools"
run cmake --build "$build_dir" --config Release --parallel --target TavikImagerUpdater tavik-update tavik-probe
check "CFBundleVersion is a build number above 0" check_bundle_version

step "deploy Qt into the bundle"
# The command-line tools link Qt Core and Network only and need no platform
# plugin; they are named with -executable= so that macdeployqt points them at
# the bundle's frameworks too.
run "$macdeployqt" "$app" "-executable=$app/Contents/MacOS/tavik-update" "-executable=$app/Contents/MacOS/tavik-probe" \
    -verbose=1
# The window needs the Cocoa platform plugin and the macOS style; nothing
# else: the updater loads no images through Qt (the icon is the bundle's),
# uses no SVG, prints nothing and needs no bearer plugin to reach the release
# server.
run find "$app/Contents/PlugIns" -type f -name '*.dylib' ! -path '*/platforms/libqcocoa.dylib' \
    ! -path '*/styles/libqmacstyle.dylib' -delete
run find "$app/Contents/PlugIns" -mindepth 1 -type d -empty -delete
check "frameworks used by nothing left in the bundle are removed" drop_unused_frameworks
check "no binary in the bundle needs a macOS newer than $macos_minimum" check_minimum_system

step "sign inside out: libraries, frameworks, command-line tools, then the application"
run find "$app/Contents/Frameworks" "$app/Contents/PlugIns" -type f -name '*.dylib' -exec "${codesign_args[@]}" {} +
run find "$app/Contents/Frameworks" -mindepth 1 -maxdepth 1 -type d -name '*.framework' -exec "${codesign_args[@]}" {} +
run "${codesign_args[@]}" --identifier com.tavik.imager-updater.tavik-update "$app/Contents/MacOS/tavik-update"
run "${codesign_args[@]}" --identifier com.tavik.imager-updater.tavik-probe "$app/Contents/MacOS/tavik-probe"
run "${codesign_args[@]}" "$app"
run codesign --verify --deep --strict --verbose=2 "$app"

step "make the disk image: the application and a link to /Applications"
if [ -d "$stage" ]; then run rm -rf "$stage"; fi
run mkdir -p "$stage" "$out_dir"
run ditto "$app" "$stage/TavikImagerUpdater.app"
run ln -s /Applications "$stage/Applications"
# HFS+, which every macOS down to the minimum mounts.
run hdiutil create -volname "TAVIK Imager Updater" -srcfolder "$stage" -fs HFS+ -format UDZO -ov "$dmg"

step "sign the disk image"
run codesign --force --timestamp --sign "$identity" "$dmg"

step "notarize"
# notarytool ends with status 0 also when Apple rejects the image: the JSON says.
run_to "$notary_result" xcrun notarytool submit "$dmg" --keychain-profile "$notary_profile" --wait --output-format json
check "the notarization's status is Accepted" check_notarization

step "staple the ticket to the disk image"
run xcrun stapler staple "$dmg"
run xcrun stapler validate "$dmg"

step "verify as Gatekeeper does"
run spctl -a -t open --context context:primary-signature -v "$dmg"
run codesign --verify --deep --strict --verbose=2 "$app"
# The application's own notarization, which Gatekeeper looks up when the
# operator first opens the copy taken from the disk image.
run spctl -a -t exec -vv "$app"

if $dry_run; then
    echo "# done: $dmg"
else
    echo "Release ready: $dmg (for $(lipo -archs "$app/Contents/MacOS/TavikImagerUpdater"))" >&2
    shasum -a 256 "$dmg"
fi
