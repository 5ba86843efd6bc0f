#!/usr/bin/env python3
"""Finds plain guest accesses in the hook files, outside the toolkit.

Guest memory is read and written only through the toolkit's accesses, which cannot
fault: the game can give a page back at any moment. This check reads the hand-written
sources of the main module (source/native/rexglue-main/src, toolkit/ left out) and of the
game host (source/native/rexglue-launcher/src) and reports as file:line every place that

  - dereferences a host address of guest memory: *GuestToHost(...), GuestToHost(...)[i],
    *(base + x), base[x], p->field, or *p and p[i] for a pointer p made from one
    (p = GuestToHost(...), p = base + x, p = q + 4 for such a q, the region pointers a
    WalkReadableRegions visitor is given, the host pointer of a ForEachCopiedChunk
    visitor);
  - hands one to a plain copy, compare or load: memcpy, memmove, memcmp, memchr, strlen,
    strnlen, strcmp, strncmp, std::copy, std::equal, std::string and std::string_view,
    and the Load.../Store... big-endian helpers (LoadBE32, StoreBE32, StoreBEF32, ...);
  - casts one to a pointer type other than void*.

It prints the hits, then their count per folder, and exits with status 1 when there is
any. Usage: guest_access_check.py <source root>
"""

import pathlib
import re
import sys

MAIN_SOURCES = "source/native/rexglue-main/src"
HOST_SOURCES = "source/native/rexglue-launcher/src"
LEFT_OUT = {"toolkit"}

IDENTIFIER = r"[A-Za-z_]\w*"
# Expressions that are a host address of guest memory by themselves.
SOURCE_PATTERNS = [
    r"(?:qz7::)?GuestToHost\s*\(",
    r"\bbase\s*\+",
    r"\bbase\s*\[",
    r"\bTranslateVirtual\s*\(",
    r"\b(?:virtual_|physical_)?membase\s*\(\s*\)\s*\+",
]
# What may stand before such an expression on the right of an assignment: an object
# whose member it is (memory., kernel->memory()->).
MEMBER_PREFIX = r"(?:" + r"[A-Za-z_]\w*(?:\s*\(\s*\))?\s*(?:\.|->)\s*" + r")*"
PLAIN_FUNCTIONS = (
    r"(?:std::)?(?:memcpy|memmove|memcmp|memchr|strlen|strnlen|strcmp|strncmp|wcslen)"
    r"|std::(?:copy|copy_n|equal|string|string_view)"
    r"|(?:qz7::)?(?:Load|Store)BE\w*"
)
# A visitor's parameters that point into guest memory: WalkReadableRegions hands over
# the region, ForEachCopiedChunk the chunk's host address (its fourth parameter).
VISITORS = [
    (re.compile(r"WalkReadableRegions\s*\(.*?\]\s*\(\s*const\s+uint8_t\s*\*\s*(\w+)\s*,\s*const\s+uint8_t\s*\*\s*(\w+)\s*\)",
                re.S), (1, 2)),
    (re.compile(r"ForEachCopiedChunk\s*\(.*?\]\s*\(\s*const\s+uint8_t\s*\*\s*\w+\s*,\s*size_t\s+\w+\s*,\s*size_t\s+\w+\s*,"
                r"\s*const\s+uint8_t\s*\*\s*(\w+)\s*\)", re.S), (1,)),
]


def blank_comments_and_literals(text):
    """The text with comments and the insides of string and character literals blanked,
    line breaks kept, so offsets and line numbers stay."""
    out = []
    i = 0
    n = len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            out.append(" " * (end - i))
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            delimiter = text[i + 2:text.find("(", i + 2)]
            end = text.find(")" + delimiter + '"', i)
            end = n if end < 0 else end + len(delimiter) + 2
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2:end]))
            i = end
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (min(j, n) - i - 1) + (c if j < n else ""))
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def statements(text):
    """(start offset, end offset, brace depth at the start, ends with an opening brace)
    of each statement: text up to a ';', '{' or '}' outside parentheses."""
    depth = 0
    parens = 0
    start = 0
    for i, c in enumerate(text):
        if c in "([":
            parens += 1
        elif c in ")]":
            parens = max(0, parens - 1)
        elif parens == 0 and c in ";{}":
            yield start, i + 1, depth, c == "{"
            if c == "{":
                depth += 1
            elif c == "}":
                depth -= 1
            start = i + 1


def unary_star_before(statement, position):
    """Whether a '*' right before `position` (blanks between) is a dereference."""
    j = position - 1
    while j >= 0 and statement[j].isspace():
        j -= 1
    if j < 0 or statement[j] != "*":
        return False
    k = j - 1
    while k >= 0 and statement[k].isspace():
        k -= 1
    if k < 0:
        return True
    if statement[k] in "=(,{!?:;&|+-<>[~^%":
        return True
    if statement[k] == ")":
        opening = matching(statement, k)
        return opening is not None and re.search(r"\b(?:for|if|while|switch)\s*$", statement[:opening]) is not None
    return re.search(r"\b(?:return|else|do)$", statement[:k + 1]) is not None


FUNCTION_HEAD = re.compile(r"(?:^|[\s:*&>])(" + IDENTIFIER + r")\s*\(([^()]*)\)\s*(?:const\s*)?(?:noexcept\s*)?(?:->[^{]*)?\{$")
POINTER_PARAMETER = re.compile(r"\*\s*(" + IDENTIFIER + r")\s*$")
CONTROL_WORDS = {"if", "for", "while", "switch", "catch", "return"}


class FileCheck:
    """The plain guest accesses of one source file."""

    def __init__(self, path):
        raw = path.read_text(encoding="utf-8")
        self.lines = raw.splitlines()
        self.text = blank_comments_and_literals(raw)
        self.line_starts = [0] + [m.end() for m in re.finditer("\n", self.text)]
        self.statements = list(statements(self.text))
        # Functions of this file that read a pointer argument plainly: name -> the
        # argument positions.
        self.plain_readers = {}
        for _ in range(2):
            self.plain_readers = self.find_plain_readers()

    def hits(self):
        return [(self.line_of(offset), kind, self.lines[self.line_of(offset) - 1].strip())
                for offset, kind in self.scan(0, len(self.statements), [])]

    def line_of(self, offset):
        lo, hi = 0, len(self.line_starts)
        while hi - lo > 1:
            mid = (lo + hi) // 2
            if self.line_starts[mid] <= offset:
                lo = mid
            else:
                hi = mid
        return lo + 1

    def scan(self, first, end, tainted):
        """The accesses of the statements [first, end), with `tainted` names at the start:
        (offset in the file, kind)."""
        tainted = list(tainted)
        found = []
        for start, stop, depth, opens in self.statements[first:end]:
            tainted = [(name, d) for name, d in tainted if d <= depth]
            statement = self.text[start:stop]
            scope = depth + 1 if opens else depth
            names = {name for name, _ in tainted}
            for name in self.new_taints(statement, names):
                tainted.append((name, scope))
                names.add(name)
            found.extend((start + offset, kind) for offset, kind in self.accesses(statement, names))
        return found

    def find_plain_readers(self):
        readers = {}
        for index, (start, stop, depth, opens) in enumerate(self.statements):
            head = FUNCTION_HEAD.search(self.text[start:stop].strip()) if opens else None
            if head is None or head.group(1) in CONTROL_WORDS:
                continue
            parameters = [POINTER_PARAMETER.search(p) for p in split_arguments(head.group(2))]
            pointers = {i: m.group(1) for i, m in enumerate(parameters) if m is not None}
            if not pointers:
                continue
            body_end = index + 1
            while body_end < len(self.statements) and self.statements[body_end][2] > depth:
                body_end += 1
            plain = len(self.scan(index + 1, body_end, []))
            positions = {i for i, name in pointers.items()
                         if len(self.scan(index + 1, body_end, [(name, depth + 1)])) > plain}
            if positions:
                readers[head.group(1)] = positions
        return readers

    @staticmethod
    def guest_expression(names):
        alternatives = list(SOURCE_PATTERNS)
        if names:
            alternatives.append(r"\b(?:" + "|".join(re.escape(n) for n in sorted(names)) + r")\b(?!\s*\()")
        return "(?:" + "|".join(alternatives) + ")"

    def new_taints(self, statement, names):
        found = []
        for pattern, groups in VISITORS:
            for match in pattern.finditer(statement):
                found.extend(match.group(g) for g in groups)
        guest = self.guest_expression(names | set(found))
        cast = r"(?:(?:reinterpret|static|const)_cast<[^;>]*\*\s*>\s*\(\s*)?"
        assignment = re.compile(r"(?:\*\s*|&\s*|\b)(" + IDENTIFIER + r")\s*=(?!=)\s*" + cast + MEMBER_PREFIX + guest)
        for match in assignment.finditer(statement):
            found.append(match.group(1))
        return [name for name in found if name != "base"]

    def accesses(self, statement, names):
        guest = self.guest_expression(names)
        hits = []
        seen = set()

        def hit(offset, kind):
            if offset not in seen:
                seen.add(offset)
                hits.append((offset, kind))

        for match in re.finditer(guest, statement):
            offset = match.start()
            tail = statement[match.end():]
            if re.match(r"(?:qz7::)?GuestToHost", match.group(0)):
                close = matching(statement, match.end() - 1)
                tail = statement[close + 1:] if close is not None else ""
            if match.group(0).rstrip().endswith("["):
                hit(offset, "indexes guest memory")
            elif re.match(r"\s*(?:\[|->)", tail) and not match.group(0).rstrip().endswith("+"):
                hit(offset, "indexes guest memory")
            elif unary_star_before(statement, offset) or star_on_parenthesis(statement, offset):
                hit(offset, "dereferences guest memory")
        for match in re.finditer(r"\b(" + PLAIN_FUNCTIONS + r")\s*\(", statement):
            close = matching(statement, match.end() - 1)
            arguments = statement[match.end():close] if close is not None else ""
            if re.search(guest, arguments):
                hit(match.start(), "plain " + match.group(1).split("::")[-1] + " of guest memory")
        for name, positions in self.plain_readers.items():
            for match in re.finditer(r"\b" + re.escape(name) + r"\s*\(", statement):
                close = matching(statement, match.end() - 1)
                arguments = split_arguments(statement[match.end():close] if close is not None else "")
                if any(i < len(arguments) and re.match(r"\s*" + guest, arguments[i]) for i in positions):
                    hit(match.start(), f"hands guest memory to {name}, which accesses it plainly")
        for match in re.finditer(r"reinterpret_cast<([^;>]*\*)\s*>\s*\(", statement):
            if re.fullmatch(r"\s*(?:const\s+)?void\s*\*", match.group(1)):
                continue
            close = matching(statement, match.end() - 1)
            argument = statement[match.end():close] if close is not None else ""
            if re.match(r"\s*" + guest, argument):
                hit(match.start(), "casts guest memory to a pointer")
        return hits


def matching(statement, index):
    """The index of the parenthesis that matches the one at `index` (searching forward
    from an opening one, backward from a closing one), or None."""
    step, inward = (1, "(") if statement[index] == "(" else (-1, ")")
    depth = 0
    i = index
    while 0 <= i < len(statement):
        if statement[i] in "()":
            depth += 1 if statement[i] == inward else -1
            if depth == 0:
                return i
        i += step
    return None


def split_arguments(text):
    """The top-level comma-separated parts of an argument or parameter list."""
    parts = []
    depth = 0
    current = ""
    for c in text:
        if c in "([{<" and not (c == "<" and current.rstrip().endswith("<")):
            depth += 1 if c != "<" else 0
        if c in ")]}":
            depth -= 1
        if c == "," and depth == 0:
            parts.append(current)
            current = ""
        else:
            current += c
    if current.strip():
        parts.append(current)
    return parts


def star_on_parenthesis(statement, offset):
    """*(base + x): the expression opens right after a '(' that a dereference precedes."""
    j = offset - 1
    while j >= 0 and statement[j].isspace():
        j -= 1
    return j >= 0 and statement[j] == "(" and unary_star_before(statement, j)


def files(root):
    main = root / MAIN_SOURCES
    for path in sorted(main.rglob("*")):
        relative = path.relative_to(main)
        if path.suffix in (".cpp", ".h") and relative.parts[0] not in LEFT_OUT:
            folder = relative.parts[0] if len(relative.parts) > 1 else "(module)"
            yield path, f"{MAIN_SOURCES}/{relative.as_posix()}", folder
    host = root / HOST_SOURCES
    for path in sorted(host.rglob("*")):
        if path.suffix in (".cpp", ".h"):
            yield path, f"{HOST_SOURCES}/{path.relative_to(host).as_posix()}", "rexglue-launcher"


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    root = pathlib.Path(sys.argv[1])
    per_folder = {}
    total = 0
    for path, display, folder in files(root):
        hits = FileCheck(path).hits()
        for line, kind, code in hits:
            print(f"{display}:{line}: {kind}: {code}")
        if hits:
            per_folder[folder] = per_folder.get(folder, 0) + len(hits)
            total += len(hits)
    if total == 0:
        print("no plain guest access in the hook files")
        return 0
    print(f"\n{total} plain guest accesses outside the toolkit:")
    for folder, count in sorted(per_folder.items()):
        print(f"  {folder}: {count}")
    return 1


if __name__ == "__main__":
    sys.exit(main())
