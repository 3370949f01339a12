#!/usr/bin/env python3
"""Checks the built bundle's Contents/Info.plist as macOS reads it.

The keys the Finder, Launch Services and the privacy prompts read must be
there with usable values, CFBundleExecutable must name a program that exists
in Contents/MacOS, and CFBundleVersion must be the build number: the git
commit count, or TAVIK_BUILD_NUMBER when the build sets one.
"""

import argparse
import os
import plistlib
import re
import subprocess
import sys

failures = []


def fail(message):
    failures.append(message)


def expect(condition, message):
    if not condition:
        fail(message)


def version_tuple(text):
    return tuple(int(part) for part in text.split("."))


def git_commit_count(source):
    try:
        result = subprocess.run(["git", "-C", source, "rev-list", "--count", "HEAD"],
                                capture_output=True, text=True, check=False)
    except FileNotFoundError:
        return None
    if result.returncode != 0 or not result.stdout.strip().isdigit():
        return None
    return result.stdout.strip()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bundle", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--short-version", required=True)
    parser.add_argument("--build-number", default="")
    parser.add_argument("--macos-minimum", default="")
    args = parser.parse_args()

    contents = os.path.join(args.bundle, "Contents")
    plist_path = os.path.join(contents, "Info.plist")
    try:
        with open(plist_path, "rb") as file:
            info = plistlib.load(file)
    except (OSError, plistlib.InvalidFileException, ValueError) as error:
        print(f"FAIL: cannot read {plist_path}: {error}")
        return 1

    def string_value(key):
        value = info.get(key)
        if not isinstance(value, str) or not value.strip():
            fail(f"{key} is missing or not a non-empty string: {value!r}")
            return ""
        return value

    # Values left unconfigured by CMake.
    for key, value in info.items():
        if isinstance(value, str) and "@" in value:
            fail(f"{key} holds an unconfigured placeholder: {value!r}")

    executable = string_value("CFBundleExecutable")
    if executable:
        path = os.path.join(contents, "MacOS", executable)
        expect(os.path.isfile(path) and os.access(path, os.X_OK),
               f"CFBundleExecutable {executable!r} is not an executable file in Contents/MacOS ({path})")
    for tool in ("tavik-update", "tavik-probe"):
        path = os.path.join(contents, "MacOS", tool)
        expect(os.path.isfile(path) and os.access(path, os.X_OK), f"{tool} is missing from Contents/MacOS")

    expect(info.get("CFBundlePackageType") == "APPL", f"CFBundlePackageType is {info.get('CFBundlePackageType')!r}")
    identifier = string_value("CFBundleIdentifier")
    expect(re.fullmatch(r"[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+", identifier or "") is not None,
           f"CFBundleIdentifier {identifier!r} is not a reverse-DNS name")
    expect(string_value("CFBundleName") == "TAVIK Imager Updater", f"CFBundleName is {info.get('CFBundleName')!r}")
    icon = string_value("CFBundleIconFile")
    if icon:
        expect(os.path.isfile(os.path.join(contents, "Resources", icon)), f"CFBundleIconFile {icon!r} is not in Contents/Resources")

    short_version = string_value("CFBundleShortVersionString")
    expect(short_version == args.short_version,
           f"CFBundleShortVersionString is {short_version!r}, the project's version is {args.short_version!r}")

    # A whole number that grows with each build: the git commit count unless
    # the build was given one.
    bundle_version = string_value("CFBundleVersion")
    expect(re.fullmatch(r"[1-9][0-9]*", bundle_version or "") is not None,
           f"CFBundleVersion {bundle_version!r} is not a whole number above 0")
    expected_number = args.build_number or git_commit_count(args.source)
    if expected_number is not None:
        stale = "" if args.build_number else " (a commit since the last build? any build counts again)"
        expect(bundle_version == expected_number,
               f"CFBundleVersion is {bundle_version!r}, expected {expected_number!r} "
               f"({'TAVIK_BUILD_NUMBER' if args.build_number else 'the git commit count'}){stale}")

    notice = string_value("NSHumanReadableCopyright")
    expect("Copyright" in notice and "TAVIK" in notice, f"NSHumanReadableCopyright is {notice!r}")

    # Qt 5.15 runs on macOS 10.13 and later; a minimum beyond the macOS
    # releases there are would lock every Mac out.
    minimum = string_value("LSMinimumSystemVersion")
    if re.fullmatch(r"[0-9]+\.[0-9]+(\.[0-9]+)?", minimum or ""):
        expect((10, 13) <= version_tuple(minimum) < (27,),
               f"LSMinimumSystemVersion {minimum} is outside what Qt 5.15 and today's macOS allow")
        if args.macos_minimum:
            expect(minimum == args.macos_minimum,
                   f"LSMinimumSystemVersion {minimum} differs from the deployment target {args.macos_minimum}")
    else:
        fail(f"LSMinimumSystemVersion {minimum!r} is not a version such as 10.13")

    expect(info.get("NSHighResolutionCapable") is True,
           f"NSHighResolutionCapable is {info.get('NSHighResolutionCapable')!r}, not the boolean true")
    expect(info.get("LSApplicationCategoryType") == "public.app-category.utilities",
           f"LSApplicationCategoryType is {info.get('LSApplicationCategoryType')!r}")

    # The privacy prompt shows this to the operator: a sentence about the drive.
    usage = string_value("NSRemovableVolumesUsageDescription")
    expect("drive" in usage and usage.endswith(".") and len(usage) >= 30,
           f"NSRemovableVolumesUsageDescription does not say in a sentence why the drive is read: {usage!r}")

    for key in ("CFBundleDevelopmentRegion", "CFBundleInfoDictionaryVersion", "NSPrincipalClass"):
        string_value(key)

    if failures:
        for message in failures:
            print(f"FAIL: {message}")
        return 1
    print(f"{plist_path}: {len(info)} keys, CFBundleVersion {bundle_version}, "
          f"LSMinimumSystemVersion {minimum}: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
