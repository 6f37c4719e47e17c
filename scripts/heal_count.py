#!/usr/bin/env python3
# Reads the output of `gluster volume heal VOL info` on standard input and
# prints the entries summed over the bricks. Fails (exit 1, the reason on
# standard error) unless exactly COUNT bricks are listed, each "Connected"
# with a number of entries: a query that failed, or a brick that is not
# connected ("Number of entries: -"), is not 0.
#
#   gluster volume heal VOL info | python3 scripts/heal_count.py COUNT
import re
import sys

want = int(sys.argv[1])
bricks, cur = [], None
for line in sys.stdin:
    line = line.strip()
    if line.startswith("Brick "):
        cur = {"brick": line[6:], "status": None, "entries": None}
        bricks.append(cur)
    elif cur is not None and line.startswith("Status:"):
        cur["status"] = line.split(":", 1)[1].strip()
    elif cur is not None and line.startswith("Number of entries:"):
        cur["entries"] = line.split(":", 1)[1].strip()
bad = [b for b in bricks if b["status"] != "Connected" or not re.fullmatch(r"[0-9]+", b["entries"] or "")]
if len(bricks) != want or bad:
    print("heal info: %d brick(s) listed, %d expected; not usable: %s" % (len(bricks), want, bad), file=sys.stderr)
    sys.exit(1)
print(sum(int(b["entries"]) for b in bricks))
