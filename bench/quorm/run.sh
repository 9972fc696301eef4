#!/bin/sh
# Benchmarks of the interpreter against reference interpreters measured in
# the same run: fib(27), string building, an object/array churn loop
# (against lua5.4) and JSON parse/print of a 1 MiB document (against
# python3). Prints each time and the ratio quorm / reference.
#
# Times are the processor time (user + system) of the best of five runs,
# quorm and its reference taking turns, so that a loaded machine does not
# skew the ratios. String building runs
# twice: "str" appends with +=, which extends a string only one variable
# holds in place (Lua's loop gets no such help), and "str-copy" builds each
# new string from the old one as Lua's loop does.
#
# usage: run.sh path/to/quorm
set -eu
QUORM=${1:?usage: run.sh path/to/quorm}
LUA=$(command -v lua5.4 || true)
PY=/usr/bin/python3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# Processor times (user + system, from the resource usage: microsecond
# resolution) of two commands, taking turns for five rounds; prints the best
# of each, so that load on the machine in one moment weighs on both.
pair() {
    "$PY" - "$@" <<'P'
import resource, subprocess, sys
cmds, best = [], [None, None]
args = sys.argv[1:]
cut = args.index("--")
cmds = [args[:cut], args[cut + 1:]]
for _ in range(5):
    for i, c in enumerate(cmds):
        if not c:
            continue
        r0 = resource.getrusage(resource.RUSAGE_CHILDREN)
        subprocess.run(c, stdout=subprocess.DEVNULL, check=True)
        r1 = resource.getrusage(resource.RUSAGE_CHILDREN)
        t = (r1.ru_utime + r1.ru_stime) - (r0.ru_utime + r0.ru_stime)
        best[i] = t if best[i] is None or t < best[i] else best[i]
print("%.6f %s" % (best[0], "" if best[1] is None else "%.6f" % best[1]))
P
}

cat >"$dir/fib.qm" <<'Q'
function fib(n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }
print(fib(27), "\n");
Q
cat >"$dir/fib.lua" <<'Q'
local function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end
print(fib(27))
Q
cat >"$dir/str.qm" <<'Q'
let s = "";
for (let i = 0; i < 20000; i++) s += "x" + i;
print(length(s), "\n");
Q
cat >"$dir/str.lua" <<'Q'
local s = ""
for i = 0, 19999 do s = s .. "x" .. i end
print(#s)
Q
cat >"$dir/str-copy.qm" <<'Q'
let s = "";
for (let i = 0; i < 20000; i++) s = s + "x" + i;
print(length(s), "\n");
Q
cp "$dir/str.lua" "$dir/str-copy.lua"
cat >"$dir/churn.qm" <<'Q'
let total = 0;
for (let i = 0; i < 200000; i++) {
    let o = { a: i, b: [i, i + 1, i + 2], c: { d: "v" } };
    total += o.b[2] - o.a + length(o.c.d);
}
print(total, "\n");
Q
cat >"$dir/churn.lua" <<'Q'
local total = 0
for i = 0, 199999 do
    local o = { a = i, b = { i, i + 1, i + 2 }, c = { d = "v" } }
    total = total + o.b[3] - o.a + #o.c.d
end
print(total)
Q
# A JSON document of about 1 MiB.
$PY - "$dir/doc.json" <<'Q'
import json, sys
items = [{"id": i, "name": "item%d" % i, "tags": ["a", "b", "c"], "value": i * 1.5, "ok": i % 2 == 0}
         for i in range(11000)]
open(sys.argv[1], "w").write(json.dumps({"items": items}))
Q
cat >"$dir/json.qm" <<Q
let fs = require("fs");
let doc = json(fs.readfile("$dir/doc.json"));
let out = sprintf("%J", doc);
print(length(out), "\n");
Q
cat >"$dir/jsonbench.py" <<Q
import json
doc = json.load(open("$dir/doc.json"))
out = json.dumps(doc)
print(len(out))
Q

MODDIR=$(dirname "$QUORM")/modules
report() {
    name=$1 q=$2 ref=$3 refname=$4
    if [ -z "$ref" ]; then
        printf '%-8s quorm %6.3fs  (%s not installed)\n' "$name" "$q" "$refname"
    else
        printf '%-8s quorm %6.3fs  %s %6.3fs  ratio %5.2f\n' "$name" "$q" "$refname" "$ref" \
            "$(echo "$q / $ref" | bc -l)"
    fi
}
for b in fib str str-copy churn; do
    if [ -n "$LUA" ]; then
        set -- $(pair "$QUORM" -L "$MODDIR" "$dir/$b.qm" -- "$LUA" "$dir/$b.lua")
    else
        set -- $(pair "$QUORM" -L "$MODDIR" "$dir/$b.qm" --) ""
    fi
    report "$b" "$1" "$2" lua5.4
done
set -- $(pair "$QUORM" -L "$MODDIR" "$dir/json.qm" -- "$PY" "$dir/jsonbench.py")
report json "$1" "$2" python3
