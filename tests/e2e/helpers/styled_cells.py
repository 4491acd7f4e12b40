# Reads `tmux capture-pane -e` output and writes it as cells: a marker where
# the attributes change along a line, trailing plain blanks dropped, so that
# where tmux put its sequences (a written blank, or none) does not count.
import re
import sys


def apply(slots, params):
    groups = [g.split(":") for g in params.split(";")] if params else [["0"]]
    i = 0
    while i < len(groups):
        g = groups[i]
        v = int(g[0] or 0)

        def colour(slot):
            nonlocal i
            if len(g) > 1:
                slots[slot] = ":".join(g[1:])
            elif i + 2 < len(groups) and groups[i + 1][0] == "5":
                slots[slot] = "5:" + groups[i + 2][0]
                i += 2
            elif i + 4 < len(groups) and groups[i + 1][0] == "2":
                slots[slot] = "2::" + ":".join(x[0] for x in groups[i + 2:i + 5])
                i += 4

        if v == 0:
            slots.clear()
        elif v == 4:
            slots["underline"] = g[1] if len(g) > 1 else "1"
        elif v == 53 or (v == 5 and g[1:] == ["3"]):  # tmux writes overline as 5:3
            slots["overline"] = "1"
        elif v in (38, 48, 58):
            colour({38: "fg", 48: "bg", 58: "ul"}[v])
        elif v in (39, 49, 59):
            slots.pop({39: "fg", 49: "bg", 59: "ul"}[v], None)
        elif 30 <= v <= 37 or 90 <= v <= 97:
            slots["fg"] = g[0]
        elif 40 <= v <= 47 or 100 <= v <= 107:
            slots["bg"] = g[0]
        else:
            slots[str(v)] = "1"
        i += 1


slots = {}
for line in sys.stdin.read().split("\n"):
    cells = []
    for token in re.findall(r"\x1b\[([0-9;:]*)m|(\x1b\[[^@-~]*[@-~])|(.)", line, re.S):
        if token[2]:
            cells.append((token[2], " ".join(f"{k}={v}" for k, v in sorted(slots.items()))))
        elif not token[1]:
            apply(slots, token[0])
    while cells and cells[-1] == (" ", ""):
        cells.pop()
    out, last = "", ""
    for text, key in cells:
        if key != last:
            out += "{" + key + "}"
        last = key
        out += text
    print(out)
