"""Every relative link of README.md and docs/*.md reaches a file, and every
#anchor a heading of that file (anchors made as GitHub makes them: lower
case, punctuation dropped, spaces to hyphens, repeats numbered). Run by
CTest like the host scripts; the library argument is not used."""

import os
import re

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def read(page):
    with open(os.path.join(ROOT, page), encoding="utf-8") as f:
        return f.read()


def anchors(page):
    out = set()
    text = re.sub(r"```.*?```", "", read(page), flags=re.S)
    for line in text.splitlines():
        heading = re.match(r"#+ (.*)", line)
        if not heading:
            continue
        base = re.sub(r"[^\w\- ]", "", heading.group(1).strip().lower()).replace(" ", "-")
        anchor, repeat = base, 0
        while anchor in out:
            repeat += 1
            anchor = f"{base}-{repeat}"
        out.add(anchor)
    return out


def main():
    pages = ["README.md"] + sorted(
        "docs/" + name for name in os.listdir(os.path.join(ROOT, "docs")) if name.endswith(".md"))
    broken = []
    for page in pages:
        text = re.sub(r"```.*?```", "", read(page), flags=re.S)
        for target in re.findall(r"\]\(([^)\s]+)\)", text):
            if re.match(r"[a-z]+:", target):
                continue
            path, _, anchor = target.partition("#")
            resolved = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
            if not os.path.exists(os.path.join(ROOT, resolved)):
                broken.append(f"{page}: {target} (no such file)")
            elif anchor and resolved.endswith(".md") and anchor not in anchors(resolved):
                broken.append(f"{page}: {target} (no such heading)")
    assert not broken, "\n".join(broken)


if __name__ == "__main__":
    main()
