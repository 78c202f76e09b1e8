#!/usr/bin/python3
"""Fails when a relative link in README.md or docs/*.md leads nowhere: a file
that is not there, or a #fragment that no heading of the page gives.

    scripts/check-doc-links.py [DIRECTORY]

DIRECTORY is the source tree by default; the package and zip tests point it
at an installed copy (/usr/share/doc/speed, the unpacked zip), where a link to
a file that is not installed beside the README would dangle."""

import re
import sys
from pathlib import Path

FENCE = re.compile(r"^\s*(```|~~~)")
CODE_SPAN = re.compile(r"(`+)(?:(?!\1).)+?\1")
# [text](target) and ![alt](target), with an optional "title".
LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
HEADING = re.compile(r"^#{1,6}\s+(.*?)\s*#*\s*$")
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")


def prose_lines(text: str):
    """(line number, line) outside fenced code blocks."""
    fenced = False
    for number, line in enumerate(text.splitlines(), 1):
        if FENCE.match(line):
            fenced = not fenced
            continue
        if not fenced:
            yield number, line


def anchors(text: str) -> set[str]:
    """The fragments a Markdown renderer gives the headings, as GitHub forms
    them: lower case, punctuation dropped, blanks as hyphens, repeats
    numbered."""
    seen: dict[str, int] = {}
    result = set()
    for _, line in prose_lines(text):
        match = HEADING.match(line)
        if not match:
            continue
        title = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", match.group(1)).replace("`", "")
        slug = re.sub(r"[^\w\- ]", "", title.lower()).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        result.add(slug if count == 0 else f"{slug}-{count}")
    return result


def faults(root: Path) -> list[str]:
    pages = [root / "README.md", *sorted((root / "docs").glob("*.md"))]
    found = []
    for page in pages:
        if not page.is_file():
            found.append(f"{page.relative_to(root)}: missing")
            continue
        text = page.read_text(encoding="utf-8")
        for number, line in prose_lines(text):
            for target in LINK.findall(CODE_SPAN.sub("", line)):
                if SCHEME.match(target):
                    continue
                path, _, fragment = target.partition("#")
                where = f"{page.relative_to(root)}:{number}: {target}"
                destination = (page.parent / path).resolve() if path else page
                if not destination.exists():
                    found.append(f"{where}: no such file")
                elif fragment and destination.suffix == ".md":
                    if fragment not in anchors(destination.read_text(encoding="utf-8")):
                        found.append(f"{where}: no heading gives #{fragment}")
    return found


def main() -> int:
    root = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent)
    found = faults(root)
    for fault in found:
        print(f"check-doc-links: {fault}", file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
