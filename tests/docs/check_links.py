#!/usr/bin/env python3
"""Every relative link of the project's Markdown documents leads somewhere:
the file or folder exists inside the repository, and an #anchor names a
heading (as GitHub makes anchors from headings) of the document it points
to. Links to other sites are left alone.

    check_links.py SOURCE_DIR          check the documents of the tree
    check_links.py --self-test         check that the checker finds faults
"""
import os
import re
import sys
import tempfile

# The documents: the root's README and HACKING, the user docs, the
# benchmarks' README and their results.
PATTERNS = ("README.md", "HACKING.md", "CHANGELOG.md", "docs/*.md", "bench/README.md",
            "bench/results/*.md")

FENCE = re.compile(r"^ {0,3}(```|~~~)")
INLINE_LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\[\]]*\])*\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE = re.compile(r"^ {0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+.*)?$")
CODE_SPAN = re.compile(r"(`+)(?:(?!\1).)+?\1")
HEADING = re.compile(r"^ {0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
HTML_ANCHOR = re.compile(r"<a\s+(?:name|id)=\"([^\"]+)\"", re.I)


def documents(root):
    import glob
    found = []
    for p in PATTERNS:
        found += sorted(glob.glob(os.path.join(root, p)))
    return found


def lines_outside_code(text):
    """(line number, line) of the lines not in a fenced code block."""
    inside = None
    for n, line in enumerate(text.split("\n"), 1):
        m = FENCE.match(line)
        if m:
            if inside is None:
                inside = m.group(1)
                continue
            if line.strip().startswith(inside):
                inside = None
                continue
        if inside is None:
            yield n, line


def slug(heading):
    """The anchor GitHub gives a heading."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # links: their text
    text = text.replace("`", "").replace("*", "")
    text = text.strip().lower()
    text = "".join(c for c in text if c.isalnum() or c in " -_")
    return text.replace(" ", "-")


def anchors(path, cache={}):
    if path not in cache:
        names, seen = set(), {}
        text = open(path, encoding="utf-8").read()
        for _, line in lines_outside_code(text):
            m = HEADING.match(line)
            if m:
                base = slug(m.group(2))
                k = seen.get(base, 0)
                names.add(base if k == 0 else "%s-%d" % (base, k))
                seen[base] = k + 1
            names.update(HTML_ANCHOR.findall(line))
        cache[path] = names
    return cache[path]


def links(text):
    for n, line in lines_outside_code(text):
        m = REFERENCE.match(line)
        if m:
            yield n, m.group(1)
            continue
        for m in INLINE_LINK.finditer(CODE_SPAN.sub("", line)):
            yield n, m.group(1)


def faults(root, paths):
    root = os.path.realpath(root)
    out = []
    for path in paths:
        text = open(path, encoding="utf-8").read()
        where = os.path.relpath(path, root)
        for n, target in links(text):
            if not target or re.match(r"^[a-zA-Z][a-zA-Z0-9+.-]*:", target):
                continue  # another site, mail, ...
            file_part, _, anchor = target.partition("#")
            dest = path if file_part == "" else os.path.normpath(
                os.path.join(os.path.dirname(path), file_part))
            if not os.path.realpath(dest).startswith(root + os.sep) and \
                    os.path.realpath(dest) != root:
                out.append("%s:%d: %s leads out of the repository" % (where, n, target))
            elif not os.path.exists(dest):
                out.append("%s:%d: %s: no such file" % (where, n, target))
            elif anchor:
                if not dest.endswith(".md") or os.path.isdir(dest):
                    out.append("%s:%d: %s: an anchor into what is no Markdown file" %
                               (where, n, target))
                elif anchor not in anchors(dest):
                    out.append("%s:%d: %s: no heading with that anchor in %s" %
                               (where, n, target, os.path.relpath(dest, root)))
    return out


def self_test():
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "docs"))
        open(os.path.join(root, "docs", "a.md"), "w").write(
            "# Title\n\n## The `q417cli` tool's part\n\n## Twice\n\n## Twice\n\n"
            "[ok](#title) [ok](#the-q417cli-tools-part) [ok](#twice-1) [ok](../README.md)\n"
            "[ok](https://example.org/x#y) `[not a link](nowhere.md)`\n\n"
            "```\n[not a link](nowhere.md)\n```\n\n"
            "[bad anchor](#nowhere) [bad file](missing.md) [bad](../README.md#nothing)\n"
            "![bad image](missing.png)\n[ref]: gone.md\n[out](../../outside.md)\n")
        open(os.path.join(root, "README.md"), "w").write("# Readme\n\n[ok](docs/a.md#twice)\n")
        found = faults(root, documents(root))
        want = ["#nowhere", "missing.md", "../README.md#nothing", "missing.png", "gone.md",
                "../../outside.md"]
        for w in want:
            assert any(" %s" % w in f for f in found), (w, found)
        assert len(found) == len(want), found
    print("the checker finds each of %d faults and nothing else" % len(want))


def main():
    if sys.argv[1:] == ["--self-test"]:
        self_test()
        return 0
    root = sys.argv[1]
    paths = documents(root)
    found = faults(root, paths)
    for f in found:
        print(f)
    if found:
        print("%d broken links" % len(found))
        return 1
    print("%d documents, every relative link resolves" % len(paths))
    return 0


if __name__ == "__main__":
    sys.exit(main())
