# shellcheck shell=bash
# servers_lib.sh: real node_exporter and Prometheus servers for the metrics tests, on free ports
# of 127.0.0.1, with their data in the test's temporary directory. Sourced after script_lib.sh
# (or netns_lib.sh); not a test by itself.
#
#   servers_need                       skips the test when the Debian packages are missing
#   start_node_exporter DIR            node_exporter serving DIR's *.prom files; sets NE_PORT
#   start_prometheus ROUTER_PORT...    Prometheus scraping those node_exporters every second;
#                                      sets PROM_PORT
#   prom_query EXPR                    the instant query's result, one "labels value" a line
#   prom_value EXPR                    the value of a query with exactly one result
#   prom_wait EXPR SECONDS             waits until EXPR has a result
#   stop_servers                       stops them; the caller's EXIT trap must call it
#   served_estimates_match WHAT SEL ESTIM_FILE
#                                      checks the SMA and every method's estimate of the file's
#                                      last line against what Prometheus serves for SEL
#   served_errors_match WHAT SEL REPORT_FILE
#                                      checks trafcast-report's ten rows (count and mean)
#                                      against the error summaries Prometheus serves for SEL
# WHAT starts the name of every check.
#
# Every server is started in the background by this shell, recorded as its own (`own`), and
# stopped through that record, never by its PID alone.

SERVER_PIDS=()
SERVER_DIR=""

servers_need() {
    local tool
    for tool in prometheus prometheus-node-exporter promtool curl python3; do
        command -v "$tool" >/dev/null 2>&1 ||
            skip "$tool is not installed (scripts/deps installs prometheus, prometheus-node-exporter and curl)"
    done
}

stop_servers() {
    local pid
    [ ${#SERVER_PIDS[@]} -gt 0 ] || return 0
    own_stop "${SERVER_PIDS[@]}"
    for pid in "${SERVER_PIDS[@]}"; do wait "$pid" 2>/dev/null; done
    SERVER_PIDS=()
}

# A port nobody listens on now. Another program may take it before the server does; the
# servers then fail to start, which the callers report.
free_port() {
    python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

server_dir() {
    if [ -z "$SERVER_DIR" ]; then
        SERVER_DIR=$(mktemp -d "${TMPDIR:-/tmp}/trafcast-servers.XXXXXX") || exit 1
    fi
}

# Waits until URL answers 200, or fails the test naming the server and its last log lines.
wait_ready() {
    local url=$1 log=$2 pid=$3
    for _ in $(seq 150); do
        curl -fsS -o /dev/null "$url" 2>/dev/null && return 0
        own_alive "$pid" || break
        sleep 0.2
    done
    echo "FAILED: no answer from $url; its log ends:" >&2
    tail -n 5 "$log" >&2
    exit 1
}

start_node_exporter() {
    local dir=$1
    server_dir
    NE_PORT=$(free_port)
    local log=$SERVER_DIR/node-exporter-$NE_PORT.log
    prometheus-node-exporter --web.listen-address="127.0.0.1:$NE_PORT" \
        --collector.disable-defaults --collector.textfile \
        --collector.textfile.directory="$dir" >"$log" 2>&1 </dev/null &
    own $!
    SERVER_PIDS+=("$!")
    wait_ready "http://127.0.0.1:$NE_PORT/metrics" "$log" "$!"
}

start_prometheus() {
    server_dir
    PROM_PORT=$(free_port)
    local config=$SERVER_DIR/prometheus.yml log=$SERVER_DIR/prometheus.log port
    {
        echo "global:"
        echo "  scrape_interval: 1s"
        echo "  evaluation_interval: 1s"
        echo "scrape_configs:"
        echo "  - job_name: routers"
        echo "    static_configs:"
        echo "      - targets:"
        for port in "$@"; do echo "          - 127.0.0.1:$port"; done
    } >"$config"
    promtool check config "$config" >/dev/null || {
        echo "FAILED: promtool refuses $config" >&2
        exit 1
    }
    prometheus --config.file="$config" --storage.tsdb.path="$SERVER_DIR/tsdb" \
        --web.listen-address="127.0.0.1:$PROM_PORT" >"$log" 2>&1 </dev/null &
    own $!
    SERVER_PIDS+=("$!")
    wait_ready "http://127.0.0.1:$PROM_PORT/-/ready" "$log" "$!"
}

# Prints "labels value" per result of an instant query: the labels as name=value joined by
# commas in name order, without __name__.
prom_query() {
    curl -fsS "http://127.0.0.1:$PROM_PORT/api/v1/query" --data-urlencode "query=$1" |
        python3 -c 'import json, sys
reply = json.load(sys.stdin)
if reply.get("status") != "success":
    sys.exit("query failed: " + str(reply))
for r in reply["data"]["result"]:
    labels = ",".join(k + "=" + v for k, v in sorted(r["metric"].items()) if k != "__name__")
    print(labels, r["value"][1])'
}

prom_value() {
    local out
    out=$(prom_query "$1") || return 1
    if [ "$(printf '%s\n' "$out" | grep -c .)" -ne 1 ]; then
        echo "query $1 gave not one result: $out" >&2
        return 1
    fi
    echo "${out##* }"
}

prom_wait() {
    local expr=$1 limit=$2
    for _ in $(seq $((limit * 5))); do
        [ -n "$(prom_query "$expr" 2>/dev/null)" ] && return 0
        sleep 0.2
    done
    echo "FAILED: no result for $expr within $limit s" >&2
    return 1
}

cleanup_servers() {
    stop_servers
    [ -n "$SERVER_DIR" ] && rm -rf "$SERVER_DIR"
    SERVER_DIR=""
}

# near A B: A within one part in 100000 of B.
near() {
    awk -v a="$1" -v b="$2" 'BEGIN { d = a - b; if (d < 0) d = -d; exit !(b > 0 && d <= 1e-5 * b) }'
}

served_estimates_match() {
    local what=$1 sel=$2 d dir col method
    local -a last
    # The last line: the offset, the SMA up and down, then each method's four fields: its
    # estimate up and down and its errors.
    read -r -a last < <(tail -n 1 "$3")
    local -a dirs=(upload download)
    for d in 0 1; do
        dir=${dirs[d]}
        check "${what}SMA $dir = ${last[1 + d]}, the last line of estim.txt" \
            is "$(prom_value "trafcast_sma_bytes_per_second{$sel,direction=\"$dir\"}")" "${last[1 + d]}"
        col=3
        for method in extrapolation plain volatility final; do
            check "${what}$method estimate $dir = ${last[col + d]}" \
                is "$(prom_value "trafcast_estimate_bytes_per_second{$sel,direction=\"$dir\",method=\"$method\"}")" \
                "${last[col + d]}"
            col=$((col + 4))
        done
    done
}

# The naive errors come from whole SMAs, so the report forms them exactly and the six digits it
# prints must agree. The others it reads from estim.txt, six digits each: its mean may be off by
# as much in the last digit, against the metrics' unrounded errors.
served_errors_match() {
    local what=$1 sel=$2 rows=0 dir method count mean l got
    while read -r dir method count _ mean _; do
        [[ $dir == upload || $dir == download ]] || continue
        rows=$((rows + 1))
        l="$sel,direction=\"$dir\",method=\"$method\""
        check "${what}$dir $method count = $count" is "$(prom_value "trafcast_error_percent_count{$l}")" "$count"
        [[ $mean == - ]] && continue
        got=$(prom_value "trafcast_error_percent_sum{$l} / trafcast_error_percent_count{$l}")
        if [[ $method == naive ]]; then
            check "${what}$dir naive mean = $mean" is "$(printf '%.6g' "$got")" "$mean"
        else
            check "${what}$dir $method mean $got = $mean (to six digits)" near "$got" "$mean"
        fi
    done <"$3"
    check "${what}the report has ten rows" test "$rows" -eq 10
}
