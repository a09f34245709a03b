#!/usr/bin/env python3
"""HTTP benchmarks side by side: our server against nginx and against the direct backend path.

Every scenario alternates its two sides (A, B, A, B, ...) and prints the median with the minimum
and maximum of the rounds, and the ratio of the medians. Servers run on one core and the load
generator on another (taskset) the same way for both sides. Latency is measured at a fixed rate
of about half of a side's own maximum, never at saturation.

    bench/http.sh [--rounds N] [--seconds S] [--only small,large,pages,relay,proxy]
"""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SMALL = "css/github.min.css"
LARGE = "js/mermaid.min.js"
PING = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "system.ping", "params": {}})


def cores():
    allowed = sorted(os.sched_getaffinity(0))
    return (str(allowed[0]), str(allowed[1])) if len(allowed) >= 2 else (None, None)


SERVER_CORE, LOAD_CORE = cores()


def pinned(core, command):
    return (["taskset", "-c", core] if core else []) + command


def wait_for_socket(path, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.socket(socket.AF_UNIX) as probe:
                probe.connect(path)
                return
        except OSError:
            time.sleep(0.02)
    raise SystemExit(path + " never accepted a connection")


def wait_for_port(port, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.02)
    raise SystemExit("port %d never accepted a connection" % port)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def cpu_seconds(pids):
    ticks = os.sysconf("SC_CLK_TCK")
    total = 0
    for pid in pids:
        with open("/proc/%d/stat" % pid) as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / ticks


def process_tree(pid):
    children = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout.split()
    return [pid] + [int(child) for child in children]


def percentile(sorted_values, fraction):
    if not sorted_values:
        return float("nan")
    return sorted_values[min(len(sorted_values) - 1, int(len(sorted_values) * fraction))]


class Stack:
    """The Release builds of both programs, and nginx serving the same bytes from disk."""

    def __init__(self, build_dir):
        self.dir = tempfile.mkdtemp(prefix="orvo-http-bench-")
        self.processes = []
        sockets = os.path.join(self.dir, "sockets")
        env = dict(os.environ, ORVO_SOCKET_DIR=sockets, ORVO_LOG="error")
        base = os.path.join(sockets, "orvo_assistance")
        self.ui_sock = os.path.join(base, "ui.sock")
        self.rpc_sock = os.path.join(base, "rpc.sock")
        self.backend = self.start(pinned(SERVER_CORE, [os.path.join(build_dir, "backend", "orvo_assistance_server"),
                                                       "--db", os.path.join(self.dir, "collab.db"), "--seed",
                                                       "--trust-anonymous"]), env)
        wait_for_socket(self.rpc_sock)
        self.ui = self.start(pinned(SERVER_CORE, [os.path.join(build_dir, "orvo_assistance_ui")]), env)
        wait_for_socket(self.ui_sock)

        # nginx serves the very bytes our server embeds, from disk, on a Unix socket and on TCP;
        # on TCP it also fronts ui.sock the way the dev stack does.
        www = os.path.join(self.dir, "www")
        for name in (SMALL, LARGE):
            target = os.path.join(www, "static", name)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as out:
                out.write(self.fetch(name))
        self.nginx_sock = os.path.join(self.dir, "nginx.sock")
        self.nginx_port = free_port()
        prefix = os.path.join(self.dir, "nginx")
        os.makedirs(os.path.join(prefix, "logs"))
        with open(os.path.join(prefix, "nginx.conf"), "w") as conf:
            conf.write(NGINX_CONF.format(prefix=prefix, www=www, nginx_sock=self.nginx_sock, port=self.nginx_port,
                                         ui_sock=self.ui_sock, rpc_sock=self.rpc_sock,
                                         user="user root;" if os.geteuid() == 0 else ""))
        self.nginx = self.start(pinned(SERVER_CORE, ["nginx", "-p", prefix, "-c", os.path.join(prefix, "nginx.conf"),
                                                     "-g", "daemon off;"]), env)
        wait_for_socket(self.nginx_sock)
        wait_for_port(self.nginx_port)

        # The dev stack's own nginx, rendered from its template (the variant without sign-in).
        self.devstack_port = free_port()
        devstack_prefix = os.path.join(self.dir, "devstack-nginx")
        subprocess.run(["bash", os.path.join(ROOT, "devstack", "render-nginx-conf.sh"), "--variant", "dev",
                        "--port", str(self.devstack_port), "--prefix-dir", devstack_prefix, "--socket-dir", sockets],
                       check=True)
        self.start(pinned(SERVER_CORE, ["nginx", "-p", devstack_prefix, "-c",
                                        os.path.join(devstack_prefix, "nginx.conf"), "-e", "stderr",
                                        "-g", "daemon off;"]), env)
        wait_for_port(self.devstack_port)

    def start(self, command, env):
        process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL)
        self.processes.append(process)
        return process

    def fetch(self, name):
        with socket.socket(socket.AF_UNIX) as conn:
            conn.connect(self.ui_sock)
            conn.sendall(("GET /static/%s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % name).encode())
            data = b""
            while chunk := conn.recv(1 << 20):
                data += chunk
        head, body = data.split(b"\r\n\r\n", 1)
        assert head.startswith(b"HTTP/1.1 200"), head
        return body

    def close(self):
        for process in reversed(self.processes):
            process.send_signal(signal.SIGTERM)
        for process in self.processes:
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
        shutil.rmtree(self.dir, ignore_errors=True)


NGINX_CONF = """
{user}
worker_processes 1;
pid {prefix}/nginx.pid;
error_log {prefix}/logs/error.log error;
events {{ worker_connections 4096; }}
http {{
    access_log off;
    sendfile on;
    tcp_nopush on;
    open_file_cache max=1000 inactive=60s;
    open_file_cache_valid 60s;
    keepalive_requests 1000000;
    default_type application/octet-stream;
    client_body_temp_path {prefix}/client_body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
    upstream ui {{ server unix:{ui_sock}; keepalive 32; }}
    upstream rpc {{ server unix:{rpc_sock}; keepalive 32; }}
    server {{
        listen unix:{nginx_sock};
        root {www};
    }}
    server {{
        listen 127.0.0.1:{port};
        location /direct/ {{ alias {www}/; }}
        location /apps/collab/ui/ {{
            proxy_pass http://ui/;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_set_header X-Forwarded-Prefix /apps/collab/ui;
            proxy_set_header X-Orvo-User "";
        }}
        location /apps/collab/rpc/ {{
            proxy_pass http://rpc/;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
        }}
    }}
}}
"""


def h2load(sock, path, seconds, clients, rps=None, body_file=None, headers=(), log_file=None):
    command = ["h2load", "-B", "unix:" + sock, "--h1", "-c", str(clients), "-m", "1", "-D", str(seconds),
               "--warm-up-time", "1"]
    if rps:
        command += ["--rps", "%g" % rps]
    if body_file:
        command += ["-d", body_file, "-H", "Content-Type: application/json"]
    for header in headers:
        command += ["-H", header]
    if log_file:
        command += ["--log-file", log_file]
    command.append("http://localhost" + path)
    output = subprocess.run(pinned(LOAD_CORE, command), capture_output=True, text=True).stdout
    finished = re.search(r"finished in [\d.]+\w+, ([\d.]+) req/s, ([\d.]+)(\w+)/s", output)
    requests = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, (\d+) failed", output)
    traffic = re.search(r"traffic: [\d.]+\w+ \((\d+)\) total", output)
    if not finished or not requests:
        raise SystemExit("h2load failed:\n" + output)
    scale = {"B": 1e-6, "KB": 1e-3, "MB": 1, "GB": 1e3}[finished.group(3)]
    result = {"rps": float(finished.group(1)), "mbps": float(finished.group(2)) * scale,
              "bytes": int(traffic.group(1)) if traffic else 0,
              "succeeded": int(requests.group(4)), "failed": int(requests.group(5))}
    if result["failed"] or not result["succeeded"]:
        raise SystemExit("requests failed against %s %s:\n%s" % (sock, path, output))
    if log_file:
        with open(log_file) as log:
            result["latency_us"] = sorted(int(line.split("\t")[2]) for line in log if line.strip())
    return result


def wrk(url, seconds, connections, script=None):
    command = ["wrk", "-t1", "-c", str(connections), "-d", "%ds" % seconds, "--latency"]
    if script:
        command += ["-s", script]
    output = subprocess.run(pinned(LOAD_CORE, command + [url]), capture_output=True, text=True).stdout
    rate = re.search(r"Requests/sec:\s+([\d.]+)", output)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", output)
    if not rate or errors:
        raise SystemExit("wrk failed against %s:\n%s" % (url, output))

    def micros(label):
        match = re.search(r"\s%s%%\s+([\d.]+)(us|ms|s)" % label, output)
        return float(match.group(1)) * {"us": 1, "ms": 1e3, "s": 1e6}[match.group(2)]
    return {"rps": float(rate.group(1)), "p50": micros("50"), "p99": micros("99")}


def alternate(rounds, a, b):
    """Runs a and b in turn; returns the two lists of results."""
    results_a, results_b = [], []
    for _ in range(rounds):
        results_a.append(a())
        results_b.append(b())
    return results_a, results_b


def spread(values):
    return statistics.median(values), min(values), max(values)


def row(label, unit, values_a, values_b=None, digits=0):
    med_a, min_a, max_a = spread(values_a)
    text = "  %-34s A %s (%s..%s) %s" % (label, fmt(med_a, digits), fmt(min_a, digits), fmt(max_a, digits), unit)
    if values_b is not None:
        med_b, min_b, max_b = spread(values_b)
        text += "   B %s (%s..%s)   A/B %.2f" % (fmt(med_b, digits), fmt(min_b, digits), fmt(max_b, digits),
                                                 med_a / med_b if med_b else float("nan"))
    print(text, flush=True)


def fmt(value, digits):
    return ("{:,.%df}" % digits).format(value)


def latency_pair(stack_sock_a, path_a, stack_sock_b, path_b, rate_a, rate_b, seconds, rounds, clients, tmp, **options):
    p50_a, p99_a, p50_b, p99_b = [], [], [], []
    for index in range(rounds):
        for sock, path, rate, p50, p99, side in ((stack_sock_a, path_a, rate_a, p50_a, p99_a, "a"),
                                                  (stack_sock_b, path_b, rate_b, p50_b, p99_b, "b")):
            log_file = os.path.join(tmp, "latency-%s-%d.log" % (side, index))
            result = h2load(sock, path, seconds, clients, rps=rate / clients, log_file=log_file,
                            **options.get(side, {}))
            p50.append(percentile(result["latency_us"], 0.50))
            p99.append(percentile(result["latency_us"], 0.99))
    return p50_a, p99_a, p50_b, p99_b


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build-bench"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=int, default=3)
    parser.add_argument("--only", default="small,large,pages,relay,proxy")
    args = parser.parse_args()
    only = set(args.only.split(","))
    rounds, seconds = args.rounds, args.seconds

    stack = Stack(args.build_dir)
    tmp = stack.dir
    body_file = os.path.join(tmp, "ping.json")
    with open(body_file, "w") as body:
        body.write(PING)
    print("machine: %d cores, %s; servers on core %s, load on core %s; %d rounds of %d s, A and B in turn" %
          (os.cpu_count(), platform_text(), SERVER_CORE, LOAD_CORE, rounds, seconds), flush=True)
    try:
        if "small" in only:
            print("\n1. Small static file (%s, %d bytes, HTTP/1.1 keep-alive, 16 connections)" %
                  (SMALL, os.path.getsize(os.path.join(tmp, "www", "static", SMALL))))
            print("   A: orvo_assistance_ui on ui.sock; B: nginx from disk on a Unix socket")
            a, b = alternate(rounds, lambda: h2load(stack.ui_sock, "/static/" + SMALL, seconds, 16),
                             lambda: h2load(stack.nginx_sock, "/static/" + SMALL, seconds, 16))
            row("throughput", "req/s", [r["rps"] for r in a], [r["rps"] for r in b])
            rate_a = statistics.median(r["rps"] for r in a) / 2
            rate_b = statistics.median(r["rps"] for r in b) / 2
            p50_a, p99_a, p50_b, p99_b = latency_pair(stack.ui_sock, "/static/" + SMALL, stack.nginx_sock,
                                                      "/static/" + SMALL, rate_a, rate_b, seconds, rounds, 8, tmp)
            print("   latency at half of each side's own maximum (%.0f and %.0f req/s):" % (rate_a, rate_b))
            row("p50", "us", p50_a, p50_b)
            row("p99", "us", p99_a, p99_b)

        if "large" in only:
            print("\n2. Large static file (%s, %d bytes, 4 connections)" %
                  (LARGE, os.path.getsize(os.path.join(tmp, "www", "static", LARGE))))
            print("   A: orvo_assistance_ui; B: nginx (sendfile) from disk")
            cpu_a, cpu_b = [], []

            def measured(sock, pids, sink):
                before = cpu_seconds(pids)
                result = h2load(sock, "/static/" + LARGE, seconds, 4)
                sink.append((cpu_seconds(pids) - before) / (result["bytes"] / 1e9))
                return result
            a, b = alternate(rounds, lambda: measured(stack.ui_sock, [stack.ui.pid], cpu_a),
                             lambda: measured(stack.nginx_sock, process_tree(stack.nginx.pid), cpu_b))
            row("throughput", "MB/s", [r["mbps"] for r in a], [r["mbps"] for r in b])
            row("server CPU per GB sent", "s/GB", cpu_a, cpu_b, digits=2)

        if "pages" in only:
            print("\n3. Pages: the chat page rendered under a prefix (X-Forwarded-Prefix: /apps/collab/ui), "
                  "16 connections")
            print("   A: GET / (rendered per request); B: a static file of similar size for scale")
            a, b = alternate(rounds,
                             lambda: h2load(stack.ui_sock, "/", seconds, 16, headers=["X-Forwarded-Prefix: /apps/collab/ui"]),
                             lambda: h2load(stack.ui_sock, "/static/css/chat.css", seconds, 16))
            row("throughput", "req/s", [r["rps"] for r in a], [r["rps"] for r in b])

        if "relay" in only:
            print("\n4. RPC relay: POST /rpc system.ping, 16 connections")
            print("   A: through orvo_assistance_ui to the backend; B: straight to the backend's rpc.sock")
            a, b = alternate(rounds, lambda: h2load(stack.ui_sock, "/rpc", seconds, 16, body_file=body_file),
                             lambda: h2load(stack.rpc_sock, "/rpc", seconds, 16, body_file=body_file))
            row("throughput", "req/s", [r["rps"] for r in a], [r["rps"] for r in b])
            rate = min(statistics.median(r["rps"] for r in a), statistics.median(r["rps"] for r in b)) / 2
            options = {"a": {"body_file": body_file}, "b": {"body_file": body_file}}
            p50_a, p99_a, p50_b, p99_b = latency_pair(stack.ui_sock, "/rpc", stack.rpc_sock, "/rpc", rate, rate,
                                                      seconds, rounds, 8, tmp, **options)
            print("   latency, both at %.0f req/s (half of the relay's maximum):" % rate)
            row("p50", "us", p50_a, p50_b)
            row("p99", "us", p99_a, p99_b)
            # At a fixed rate h2load's own pacing adds to both sides alike; one request at a time
            # on one connection shows the round trip itself.
            quiet = {"a": [], "b": []}
            for index in range(rounds):
                for side, sock in (("a", stack.ui_sock), ("b", stack.rpc_sock)):
                    log_file = os.path.join(tmp, "quiet-%s-%d.log" % (side, index))
                    quiet[side].append(h2load(sock, "/rpc", seconds, 1, body_file=body_file,
                                              log_file=log_file)["latency_us"])
            print("   one request at a time on one connection:")
            row("p50", "us", [percentile(l, 0.5) for l in quiet["a"]], [percentile(l, 0.5) for l in quiet["b"]])
            row("p99", "us", [percentile(l, 0.99) for l in quiet["a"]], [percentile(l, 0.99) for l in quiet["b"]])
            for label, fraction, fixed_a, fixed_b in (("p50", 0.5, p50_a, p50_b), ("p99", 0.99, p99_a, p99_b)):
                quiet_a = statistics.median(percentile(l, fraction) for l in quiet["a"])
                quiet_b = statistics.median(percentile(l, fraction) for l in quiet["b"])
                print("   the relay adds %.0f us at %s at the fixed rate (%+.0f%%), %.0f us one at a time (%+.0f%%)" %
                      (statistics.median(fixed_a) - statistics.median(fixed_b), label,
                       100 * (statistics.median(fixed_a) / statistics.median(fixed_b) - 1),
                       quiet_a - quiet_b, 100 * (quiet_a / quiet_b - 1)))
            floor = os.path.join(args.build_dir, "bench", "connect_floor")
            if os.path.exists(floor):
                print("   floor: " + subprocess.run(pinned(SERVER_CORE, [floor]), capture_output=True,
                                                   text=True).stdout.strip())

        if "proxy" in only:
            port = stack.devstack_port
            print("\n5. The whole path through the dev stack's nginx on TCP (wrk, 16 connections)")
            print("   A: the dev stack's nginx -> orvo_assistance_ui; B: nginx serving the same file itself")
            a, b = alternate(rounds, lambda: wrk("http://127.0.0.1:%d/apps/collab/ui/static/%s" % (port, SMALL), seconds, 16),
                             lambda: wrk("http://127.0.0.1:%d/direct/static/%s" % (stack.nginx_port, SMALL), seconds, 16))
            row("static file", "req/s", [r["rps"] for r in a], [r["rps"] for r in b])
            row("static file p50 (saturated)", "us", [r["p50"] for r in a], [r["p50"] for r in b])
            script = os.path.join(tmp, "rpc.lua")
            with open(script, "w") as lua:
                lua.write('wrk.method = "POST"\nwrk.body = %s\nwrk.headers["Content-Type"] = "application/json"\n'
                          % json.dumps(PING))
            page = [wrk("http://127.0.0.1:%d/apps/collab/ui/" % port, seconds, 16)["rps"] for _ in range(rounds)]
            rpc = [wrk("http://127.0.0.1:%d/apps/collab/ui/rpc" % port, seconds, 16, script)["rps"] for _ in range(rounds)]
            row("chat page via nginx", "req/s", page)
            row("/rpc via nginx and the relay", "req/s", rpc)
    finally:
        stack.close()


def platform_text():
    try:
        with open("/proc/cpuinfo") as info:
            model = re.search(r"model name\s*:\s*(.*)", info.read())
            return model.group(1).strip() if model else "unknown CPU"
    except OSError:
        return "unknown CPU"


if __name__ == "__main__":
    main()
