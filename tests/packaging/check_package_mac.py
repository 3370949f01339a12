#!/usr/bin/env python3
"""Runs scripts/package-mac.sh --dry-run on this host and checks the release it
describes: the steps in the order a notarized release needs them (configure
with the publisher's key, build, deploy Qt, sign the libraries and frameworks,
then the command-line tools, then the application, make the disk image, sign
it, notarize, staple, verify), and that it refuses the simulator's test key,
a missing or malformed key, and identities notarization would not accept.

The Mac's tools are replaced by stand-ins that record being started: a dry
run must start none of them.
"""

import os
import secrets
import shlex
import shutil
import stat
import subprocess
import sys
import tempfile

source = os.path.abspath(sys.argv[1])
script = os.path.join(source, "scripts", "package-mac.sh")
failures = []

# Built here so that this file holds no string that looks like a real identity.
IDENTITY = "Developer ID Application" + ": Dry Run Publisher"
PROFILE = "tavik-dry-run-profile"
MAC_TOOLS = ["codesign", "xcrun", "hdiutil", "spctl", "ditto", "security", "otool", "plutil",
             "macdeployqt", "cmake", "brew", "qmake", "install_name_tool", "PlistBuddy", "shasum"]


def expect(condition, message):
    if not condition:
        failures.append(message)


with open(os.path.join(source, "sim", "test-keys", "publisher.pub")) as file:
    TEST_KEY = file.read().strip()
KEY = secrets.token_hex(32)
while KEY == TEST_KEY.lower():
    KEY = secrets.token_hex(32)

work = tempfile.mkdtemp(prefix="tavik-package-test.")
fake_bin = os.path.join(work, "bin")
started_log = os.path.join(work, "started")
os.mkdir(fake_bin)
for tool in MAC_TOOLS:
    path = os.path.join(fake_bin, tool)
    with open(path, "w") as file:
        file.write(f"#!/bin/sh\necho {tool} \"$@\" >> '{started_log}'\nexit 1\n")
    os.chmod(path, stat.S_IRWXU)
build_dir = os.path.join(work, "build-release")


def run(arguments, **environment):
    env = {key: value for key, value in os.environ.items()
           if not key.startswith("TAVIK_")}
    env["PATH"] = fake_bin + os.pathsep + env.get("PATH", "/usr/bin:/bin")
    env.update({"TAVIK_QT_PREFIX": "/opt/qt5", "TAVIK_OPENSSL_PREFIX": "/opt/openssl"})
    env.update(environment)
    return subprocess.run(["bash", script] + arguments, capture_output=True, text=True, env=env, cwd=work)


def good_environment(**changes):
    environment = {"TAVIK_SIGN_IDENTITY": IDENTITY, "TAVIK_NOTARY_PROFILE": PROFILE, "TAVIK_PUBLISHER_KEY": KEY}
    environment.update(changes)
    return environment


def commands_of(output):
    return [shlex.split(line) for line in output.splitlines() if line.strip() and not line.startswith("#")]


def first_index(commands, predicate, what):
    for index, words in enumerate(commands):
        if predicate(words):
            return index
    failures.append(f"the dry run has no step that {what}")
    return None


# --- A complete dry run ---------------------------------------------------------
result = run(["--dry-run", "--build-dir", build_dir], **good_environment())
expect(result.returncode == 0, f"the dry run failed with status {result.returncode}: {result.stderr.strip()}")
commands = commands_of(result.stdout)
app = os.path.join(build_dir, "TavikImagerUpdater.app")
KEPT_PLUGINS = ["platforms/libqcocoa.dylib", "styles/libqmacstyle.dylib"]
dmg_suffix = ".dmg"


def is_signing(words):
    return "codesign" in words and "--sign" in words and "--verify" not in words


def signs(words, target_suffix):
    return is_signing(words) and words[-1].endswith(target_suffix)


def find_signs(words, pattern):
    return words[:1] == ["find"] and is_signing(words) and pattern in words


steps = [
    ("configure", lambda w: w[:2] == ["cmake", "-S"] and f"-DTAVIK_PUBLISHER_KEY={KEY}" in w,
     "configures with the publisher's key"),
    ("build", lambda w: w[:2] == ["cmake", "--build"], "builds"),
    ("deploy", lambda w: w and w[0].endswith("/macdeployqt") and w[1] == app
     and f"-executable={app}/Contents/MacOS/tavik-update" in w
     and f"-executable={app}/Contents/MacOS/tavik-probe" in w,
     "deploys Qt with macdeployqt, the command-line tools given as -executable="),
    ("prune plugins", lambda w: w[:1] == ["find"] and "-delete" in w and "*.dylib" in w
     and all(f"*/{kept}" in w for kept in KEPT_PLUGINS),
     "removes the plugins the updater does not use, keeping " + ", ".join(KEPT_PLUGINS)),
    ("sign libraries", lambda w: find_signs(w, "*.dylib") and f"{app}/Contents/PlugIns" in w
     and f"{app}/Contents/Frameworks" in w, "signs the libraries and plugins"),
    ("sign frameworks", lambda w: find_signs(w, "*.framework"), "signs the frameworks"),
    ("sign tavik-update", lambda w: signs(w, "/Contents/MacOS/tavik-update"), "signs tavik-update"),
    ("sign tavik-probe", lambda w: signs(w, "/Contents/MacOS/tavik-probe"), "signs tavik-probe"),
    ("sign application", lambda w: signs(w, ".app") and w[-1] == app, "signs the application bundle"),
    ("link Applications", lambda w: w[:3] == ["ln", "-s", "/Applications"], "puts a link to /Applications beside it"),
    ("make disk image", lambda w: w[:2] == ["hdiutil", "create"] and "-srcfolder" in w
     and w[w.index("-format") + 1] == "UDZO" if "-format" in w else False, "makes a UDZO disk image"),
    ("sign disk image", lambda w: signs(w, dmg_suffix), "signs the disk image"),
    ("notarize", lambda w: w[:3] == ["xcrun", "notarytool", "submit"] and w[3].endswith(dmg_suffix)
     and "--wait" in w and w[w.index("--keychain-profile") + 1] == PROFILE if "--keychain-profile" in w else False,
     "submits the disk image to notarytool with the keychain profile and waits"),
    ("staple", lambda w: w[:3] == ["xcrun", "stapler", "staple"] and w[-1].endswith(dmg_suffix),
     "staples the ticket to the disk image"),
    ("assess disk image", lambda w: w[:1] == ["spctl"] and "-a" in w and w[w.index("-t") + 1] == "open"
     and "context:primary-signature" in w and w[-1].endswith(dmg_suffix) if "-t" in w else False,
     "assesses the disk image with spctl"),
]
positions = {}
for name, predicate, what in steps:
    positions[name] = first_index(commands, predicate, what)

order = [name for name, _, _ in steps]
for before, after in zip(order, order[1:]):
    if positions[before] is not None and positions[after] is not None:
        expect(positions[before] < positions[after], f"'{before}' does not come before '{after}'")
for inner in ("sign libraries", "sign frameworks", "sign tavik-update", "sign tavik-probe"):
    if positions[inner] is not None and positions["sign application"] is not None:
        expect(positions[inner] < positions["sign application"], f"'{inner}' comes after the bundle is signed")

verify_app = [index for index, w in enumerate(commands)
              if w[:1] == ["codesign"] and "--verify" in w and "--deep" in w and "--strict" in w and w[-1] == app]
expect(verify_app and positions["staple"] is not None and max(verify_app) > positions["staple"],
       "the application's signature is not verified (codesign --verify --deep --strict) after stapling")

for words in commands:
    if is_signing(words):
        expect(words[words.index("--sign") + 1] == IDENTITY, f"signs with another identity: {shlex.join(words)}")
        expect("--timestamp" in words, f"signs without a secure timestamp: {shlex.join(words)}")
        expect("--deep" not in words, f"signs with --deep instead of inside out: {shlex.join(words)}")
        if not words[-1].endswith(dmg_suffix):
            expect(words[words.index("--options") + 1] == "runtime" if "--options" in words else False,
                   f"signs code without the hardened runtime: {shlex.join(words)}")
    expect("--password" not in words and "--apple-id" not in words,
           f"passes notary credentials on the command line: {shlex.join(words)}")

expect(os.path.exists(started_log) is False,
       "the dry run started tools: " + (open(started_log).read().strip() if os.path.exists(started_log) else ""))
expect(not os.path.exists(build_dir), "the dry run made the build folder")

# The key also comes from the command line.
result = run(["--dry-run", "--build-dir", build_dir, "--publisher-key", KEY.upper()],
             **good_environment(TAVIK_PUBLISHER_KEY=""))
expect(result.returncode == 0, f"a key given with --publisher-key is not taken: {result.stderr.strip()}")

# --- Refusals --------------------------------------------------------------------
refusals = [
    ("no publisher key", [], good_environment(TAVIK_PUBLISHER_KEY=""), "no publisher key"),
    ("the test key", [], good_environment(TAVIK_PUBLISHER_KEY=TEST_KEY), "test key"),
    ("the test key in capitals", [], good_environment(TAVIK_PUBLISHER_KEY=TEST_KEY.upper()), "test key"),
    ("the test key as an argument", ["--publisher-key", TEST_KEY], good_environment(TAVIK_PUBLISHER_KEY=""), "test key"),
    ("a key of 63 digits", [], good_environment(TAVIK_PUBLISHER_KEY=KEY[:63]), "64 hexadecimal"),
    ("a key that is not hexadecimal", [], good_environment(TAVIK_PUBLISHER_KEY="g" * 64), "64 hexadecimal"),
    ("no identity", [], good_environment(TAVIK_SIGN_IDENTITY=""), "identity"),
    ("an ad-hoc identity", [], good_environment(TAVIK_SIGN_IDENTITY="-"), "Developer ID Application"),
    ("a development identity", [], good_environment(TAVIK_SIGN_IDENTITY="Apple Development: Someone"),
     "Developer ID Application"),
    ("no notary profile", [], good_environment(TAVIK_NOTARY_PROFILE=""), "notary profile"),
    ("a build number of 0", ["--build-number", "0"], good_environment(), "build number"),
]
for what, extra, environment, said in refusals:
    result = run(["--dry-run", "--build-dir", build_dir] + extra, **environment)
    expect(result.returncode != 0, f"{what} is not refused")
    expect(said in result.stderr, f"{what}: the refusal does not say '{said}': {result.stderr.strip()!r}")
    expect(commands_of(result.stdout) == [], f"{what}: commands are printed before the refusal")

result = run(["--dry-run", "--no-such-option"], **good_environment())
expect(result.returncode == 64, f"an unknown option ends with status {result.returncode}, not 64")
result = run(["--help"])
expect(result.returncode == 0 and "--dry-run" in result.stdout and "--identity" in result.stdout,
       "--help does not print the usage")

if failures:
    for message in failures:
        print(f"FAIL: {message}")
    print("--- the dry run printed:")
    print(run(["--dry-run", "--build-dir", build_dir], **good_environment()).stdout)
shutil.rmtree(work, ignore_errors=True)
if failures:
    sys.exit(1)
print(f"dry run: {len(commands)} commands in order; {len(refusals)} refusals: ok")
