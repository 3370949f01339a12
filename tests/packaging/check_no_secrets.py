#!/usr/bin/env python3
"""No signing identity, password or private key is in the source.

A release is signed with the publisher's identity from the keychain, notarized
with a keychain profile, and its manifest signed with a key kept off the
repository; none of them may be committed. The one private key allowed is the
simulator's test key in sim/test-keys/, which signs nothing real.

Scans every file git tracks or would add (untracked, not ignored); outside a
git checkout, every file under the source folder but build folders.
"""

import os
import re
import subprocess
import sys

source = os.path.abspath(sys.argv[1])
ALLOWED_KEY_FOLDER = "sim/test-keys/"

# Each written so that it does not match its own text.
PATTERNS = [
    ("a signing identity with its team ID",
     re.compile(r"(Developer ID (Application|Installer)|Apple (Development|Distribution)|3rd Party Mac Developer \w+)"
                r": [^\n\"']*\([A-Z0-9]{10}\)")),
    ("a PEM private key", re.compile(r"-{5}BEGIN ([A-Z0-9]+ )*PRIVATE KEY-{5}")),
    # Four groups of four small letters, as Apple makes them: quoted on their own,
    # or on a line that speaks of a password or the notary service; four
    # hyphenated words of four letters in plain prose stay allowed.
    ("an app-specific password",
     re.compile(r"[\"'][a-z]{4}-[a-z]{4}-[a-z]{4}-[a-z]{4}[\"']"
                r"|(?i:^.*(pass|pw|secret|notar|altool|apple).*)(?<![a-z-])[a-z]{4}-[a-z]{4}-[a-z]{4}-[a-z]{4}(?![a-z-])"
                r"|(?<![a-z-])[a-z]{4}-[a-z]{4}-[a-z]{4}-[a-z]{4}(?![a-z-])(?i:.*(pass|pw|secret|notar|altool|apple))",
                re.MULTILINE)),
    ("a notary password given in the clear",
     re.compile(r"--password[ =]+(?![\"']?[$<{%])[\"']?[A-Za-z0-9@._-]{6,}")),
]
# Files that are keys, certificates or notary API keys by their kind alone.
SECRET_SUFFIXES = (".p12", ".pfx", ".p8", ".cer", ".certSigningRequest", ".mobileprovision", ".provisionprofile",
                   ".keychain", ".keychain-db")


def files_to_scan():
    try:
        result = subprocess.run(["git", "-C", source, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                                capture_output=True, check=False)
    except FileNotFoundError:
        result = None
    if result is not None and result.returncode == 0:
        return sorted({name for name in result.stdout.decode().split("\0") if name})
    names = []
    for folder, subfolders, files in os.walk(source):
        subfolders[:] = [name for name in subfolders
                         if name != ".git" and not os.path.exists(os.path.join(folder, name, "CMakeCache.txt"))]
        names += [os.path.relpath(os.path.join(folder, name), source) for name in files]
    return sorted(names)


def main():
    names = files_to_scan()
    if len(names) < 10:
        print(f"FAIL: only {len(names)} files found under {source}; is it the source folder?")
        return 1
    findings = []
    for name in names:
        path = os.path.join(source, name)
        if not os.path.isfile(path):
            continue  # removed from the working tree, not yet from git
        if name.endswith(SECRET_SUFFIXES) or os.path.basename(name).startswith("AuthKey_"):
            findings.append(f"{name}: a key or certificate file")
            continue
        with open(path, "rb") as file:
            data = file.read()
        if b"\0" in data[:8192]:
            continue  # binary: icons and the like
        text = data.decode("utf-8", errors="replace")
        for what, pattern in PATTERNS:
            for match in pattern.finditer(text):
                if what == "a PEM private key" and name.startswith(ALLOWED_KEY_FOLDER):
                    continue
                line = text.count("\n", 0, match.start()) + 1
                findings.append(f"{name}:{line}: {what}")
    if findings:
        for finding in findings:
            print(f"FAIL: {finding}")
        return 1
    print(f"{len(names)} files: no signing identity, password or private key outside {ALLOWED_KEY_FOLDER}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
