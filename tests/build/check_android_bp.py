#!/usr/bin/env python3
"""Checks Android.bp against the tree: the service modules list every source under src/ and
nothing else, but for test seams, which only test modules list; the test and fuzz modules list
their own folders; a fuzz corpus names files that exist; no module names host/."""
import glob
import os
import re
import sys


def modules(text):
    text = re.sub(r"//[^\n]*", "", text)
    out = []
    for m in re.finditer(r"\b([a-z_]+)\s*\{", text):
        depth, i = 1, m.end()
        while depth and i < len(text):
            depth += {"{": 1, "}": -1}.get(text[i], 0)
            i += 1
        body = text[m.end():i - 1]
        if m.start() > 0 and text[:m.start()].count("{") != text[:m.start()].count("}"):
            continue  # a nested map, not a module
        name = re.search(r'\bname:\s*"([^"]+)"', body)
        out.append((m.group(1), name.group(1) if name else "", body))
    return out


def main(root):
    bp = open(os.path.join(root, "Android.bp")).read()
    bad = []
    service = set()
    seams = {}  # src/ files a test module lists -> that module
    for kind, name, body in modules(bp):
        files = re.findall(r'"([^"]+\.(?:cpp|cc|c))"', body)
        for d in re.findall(r'"([^"]+)"', " ".join(re.findall(r"include_dirs:\s*\[[^]]*\]", body))):
            if d.startswith("host"):
                bad.append(f"{name} has the host include folder {d}")
        for f in files:
            if not os.path.isfile(os.path.join(root, f)):
                bad.append(f"{name} lists missing {f}")
            if f.startswith("host/"):
                bad.append(f"{name} lists the host stand-in {f}")
        if kind in ("cc_defaults", "cc_binary", "cc_library", "cc_library_static"):
            service.update(files)
            bad += [f"{name} lists {f}, which is not under src/" for f in files
                    if not f.startswith("src/")]
        elif kind in ("cc_test", "cc_fuzz"):
            own = "tests/" if kind == "cc_test" else "fuzz/"
            for f in files:
                if kind == "cc_test" and f.startswith("src/"):
                    seams[f] = name
                elif not f.startswith(own):
                    bad.append(f"{name} lists {f}, which is not under {own}")
            for c in re.findall(r'"([^"]+)"', " ".join(re.findall(r"corpus:\s*\[[^]]*\]", body))):
                if not glob.glob(os.path.join(root, c)):
                    bad.append(f"{name}'s corpus {c} names no file")
    for f, name in seams.items():
        if f in service:
            bad.append(f"{name} lists {f}, which the service modules list already")
    for dirpath, _, names in os.walk(os.path.join(root, "src")):
        for n in names:
            if n.endswith((".cpp", ".cc", ".c")):
                f = os.path.relpath(os.path.join(dirpath, n), root)
                if f not in service and f not in seams:
                    bad.append(f"Android.bp does not list {f}")
    for line in sorted(bad):
        print(line)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "."))
