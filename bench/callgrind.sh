#!/usr/bin/env bash
# Instructions per I/O of the hot paths, counted by valgrind's callgrind while
# insn_count makes each case's I/Os (bench/README.md says how to read the table).
#
#   bench/callgrind.sh [BUILD_DIR]     # default: build/bench; about 20 s
#
# The callgrind files stay in $ZS_CALLGRIND_DIR (default: a new temporary directory)
# for callgrind_annotate or kcachegrind.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/bench}
prog=$build/bench/insn_count
out=${ZS_CALLGRIND_DIR:-$(mktemp -d /tmp/zs-callgrind.XXXXXX)}

command -v valgrind >/dev/null || { echo "callgrind.sh: valgrind is not installed" >&2; exit 1; }
[ -x "$prog" ] || { echo "callgrind.sh: $prog not built (cmake --preset bench && cmake --build --preset bench)" >&2; exit 1; }
mkdir -p "$out"
rm -f "$out"/callgrind.out*

valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.out" "$prog" >"$out/run.log" 2>&1 || {
	cat "$out/run.log" >&2
	echo "callgrind.sh: insn_count failed" >&2
	exit 1
}

# One callgrind file per case (its dump), named by the client request that made it.
# Self costs are summed per object; the line after a calls= line is the inclusive
# cost of that call, counted for the called function and not as self cost.
count() {
	awk -v ios="$1" '
	function name(kind, s,    id, rest) {
		if (match(s, /^\([0-9]+\)/)) {
			id = substr(s, 2, RLENGTH - 2)
			rest = substr(s, RLENGTH + 1)
			sub(/^ /, "", rest)
			if (rest != "")
				names[kind, id] = rest
			return names[kind, id]
		}
		return s
	}
	/^desc: Trigger: Client Request: / { case_name = $5 }
	/^ob=/ { ob = name("ob", substr($0, 4)); next }
	/^cob=/ { name("ob", substr($0, 5)); next }
	/^fn=/ { name("fn", substr($0, 4)); next }
	/^cfn=/ { cfn = name("fn", substr($0, 5)); next }
	/^calls=/ { split(substr($0, 7), c, " "); ncalls[cfn] += c[1]; skip = 1; next }
	/^[0-9+*-]/ {
		cost = $NF
		if (skip) { incl[cfn] += cost; skip = 0; next }
		self[ob] += cost
		total += cost
		next
	}
	END {
		mod = ks = 0
		for (o in self) {
			if (o ~ /zelsnap\.ko$/) mod += self[o]
			else if (o ~ /libksim[^\/]*$/) ks += self[o]
		}
		printf "%-22s %9.0f %9.0f %9.0f %9.0f", case_name, total / ios, mod / ios, ks / ios, (total - mod - ks) / ios
		split("qxs_make_request save_cow __track read_original qxsnap_map read_from_snapshot_2 read_from_original_2", fns, " ")
		sep = "  "
		for (i = 1; i in fns; i++)
			if (ncalls[fns[i]] > 0) {
				printf "%s%s %.0f x%.2f", sep, fns[i], incl[fns[i]] / ncalls[fns[i]], ncalls[fns[i]] / ios
				sep = ", "
			}
		printf "\n"
	}' "$2"
}

ios=$(sed -n 's/^raw_write *\([0-9]*\) I\/Os.*/\1/p' "$out/run.log")
printf "%-22s %9s %9s %9s %9s  %s\n" "case" "Ir/io" "module" "ksim" "other" \
	"module functions: Ir per call (inclusive) x calls per I/O"
for f in $(ls "$out"/callgrind.out.* | sort -t. -k3 -n); do
	count "$ios" "$f"
done
echo "callgrind files: $out"
