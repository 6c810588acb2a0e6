#!/usr/bin/python3
"""The two goals of `kedo <service> watch`, measured against the dev Consul.

Latency: a watch 50 ms away from Consul (through latency_proxy) follows a document while
another client, as far away and on a kept connection, writes it. For each write: the write's
own round trip (PUT sent to answer read) and the time until the watch has printed the change.
Goal: the change is shown within one round trip plus 50 ms.

Idle cost: two watches of a document nobody changes, straight to their own dev Consul with
--wait WAIT, one for SHORT seconds and one for LONG (run side by side), then ended with Ctrl-C.
The difference of their CPU time and of the requests their dev Consul served, over the
difference of their lengths, leaves start-up out. The CPU time is the scheduler's own count of
each process's threads (/proc/PID/task/*/schedstat, in nanoseconds) from just after start-up
(the watch's state line) to just before the end, so that the start-up, whose cost varies by
milliseconds from run to run, does not drown the idle part. Goals: below 1 ms of
CPU per minute, and one request per wait period. The anchor (watch_anchor: one kept socket, one
blocking read after another and nothing else) is measured the same way in the same run: the
least any client pays per wait on this machine.

usage: watch_bench.py KEDO DEVCONSUL LATENCY_PROXY ANCHOR   (see watch.sh for the settings)
"""
import http.client
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time

kedo, devconsul, proxy, anchor = sys.argv[1:5]
delay_ms = int(os.environ.get("DELAY_MS", "50"))
runs = int(os.environ.get("RUNS", "10"))
short_s = float(os.environ.get("SHORT_S", "60"))
long_s = float(os.environ.get("LONG_S", "300"))
wait = os.environ.get("WAIT", "10s")

tmp = tempfile.mkdtemp(prefix="kedo-watch-bench-")
children = []


def cleanup():
    for p in children:
        if p.poll() is None:
            p.kill()
            p.wait()


def start(args, **kw):
    p = subprocess.Popen(args, **kw)
    children.append(p)
    return p


def listening(p):
    """The address of a '... listening on HOST:PORT' line on the child's standard output."""
    line = p.stdout.readline().decode()
    m = re.search(r"listening on ([0-9.:]+)", line)
    if not m:
        raise SystemExit("did not start: " + line)
    return m.group(1)


def start_consul():
    seed = os.path.join(tmp, "seed.json")
    with open(seed, "w") as f:
        f.write('{"prefix": "config", "kv": {"config/kedo": {"enable": true},'
                ' "config/tesk/limits": {"a": 0}}}')
    p = start([devconsul, "--listen", "127.0.0.1:0", "--seed", seed],
              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return p, listening(p)


def served(consul):
    """Stops a dev Consul and returns the requests it served."""
    consul.send_signal(signal.SIGTERM)
    _, err = consul.communicate()
    m = re.search(r"served (\d+) requests", err.decode())
    return int(m.group(1)) if m else -1


def config_for(name, address):
    d = os.path.join(tmp, name)
    os.makedirs(os.path.join(d, "kedo"), exist_ok=True)
    with open(os.path.join(d, "kedo", "config.yaml"), "w") as f:
        f.write("current-cluster: bench\nclusters:\n- name: bench\n"
                "  address: %s\n  config-prefix: config\n" % address)
    env = dict(os.environ)
    env.update({"KEDO_CONFIG": d, "KEDO_CACHE": os.path.join(tmp, "cache"), "NO_COLOR": "1"})
    return env


def latency():
    consul, near = start_consul()
    far_proxy = start([proxy, str(delay_ms), near], stdout=subprocess.PIPE)
    far = listening(far_proxy)
    watch = start([kedo, "tesk", "watch", "limits"], stdout=subprocess.PIPE,
                  env=config_for("far", far))
    watch.stdout.readline()  # the state line
    host, port = far.split(":")
    writer = http.client.HTTPConnection(host, int(port))
    writer.request("GET", "/v1/kv/config/kedo")  # the writer's connection is made and kept
    writer.getresponse().read()
    trips, shown = [], []
    for i in range(runs):
        # The watch's reads start at least 1 s apart: by now it waits in a blocking read again.
        time.sleep(1.3)
        body = '{"a": %d}' % (i + 1)
        t0 = time.perf_counter()
        writer.request("PUT", "/v1/kv/config/tesk/limits", body=body)
        writer.getresponse().read()
        t1 = time.perf_counter()
        while True:
            line = watch.stdout.readline().decode()
            if not line:
                raise SystemExit("the watch ended")
            if " limits index " in line:
                break
        t2 = time.perf_counter()
        trips.append((t1 - t0) * 1000)
        shown.append((t2 - t0) * 1000)
        # The diff's lines follow at once; they belong to this change.
        for _ in range(4):
            watch.stdout.readline()
    watch.send_signal(signal.SIGINT)
    watch.wait()
    far_proxy.kill()
    served(consul)
    trip = statistics.median(trips)
    print("Latency, Consul %d ms away, %d writes by another client (medians):" % (delay_ms, runs))
    print("  the write's round trip   %7.1f ms" % trip)
    print("  shown by the watch after %7.1f ms (max %.1f)   goal: <= %.1f ms (%s)"
          % (statistics.median(shown), max(shown), trip + 50,
             "met" if max(shown) <= trip + 50 else "NOT met"))


def cpu_ms(pid):
    """The CPU time the threads of `pid` have run so far, in milliseconds."""
    total = 0
    task = "/proc/%d/task" % pid
    for tid in os.listdir(task):
        try:
            with open(os.path.join(task, tid, "schedstat")) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # a thread that just ended
    return total / 1e6


def idle_runs(commands):
    """For each of `commands`: CPU milliseconds and requests of `command(address, i)` run for
    SHORT_S and LONG_S seconds. All of them run side by side, each against a dev Consul of its
    own, so that they share the machine's conditions."""
    started = []
    for command in commands:
        for length in (short_s, long_s):
            consul, near = start_consul()
            args, env = command(near, len(started))
            p = start(args, stdout=subprocess.PIPE, env=env)
            if command is kedo_watch:
                p.stdout.readline()  # the state line: the watch is on
            else:
                time.sleep(0.2)  # connected and waiting
            started.append((command, length, consul, p, time.monotonic(), cpu_ms(p.pid)))
    results = {command: [] for command in commands}
    for command, length, consul, p, began, cpu0 in sorted(started, key=lambda s: s[4] + s[1]):
        time.sleep(max(0.0, began + length - time.monotonic()))
        cpu = cpu_ms(p.pid) - cpu0
        # Ctrl-C for the watch; the anchor may have inherited an ignored SIGINT (a background job).
        p.send_signal(signal.SIGINT if command is kedo_watch else signal.SIGTERM)
        p.wait()
        results[command].append((length, cpu, served(consul)))
    return results


def kedo_watch(address, i):
    return [kedo, "tesk", "watch", "limits", "--wait", wait], config_for("near-%d" % i, address)


def anchor_watch(address, _):
    return [anchor, address, "config/tesk/limits", wait], None


def idle():
    wait_s = float(re.match(r"([0-9.]+)", wait).group(1)) * (60 if wait.endswith("m") else 1)
    print("Idle watch, --wait %s: %.0f s and %.0f s side by side" % (wait, short_s, long_s))
    per = {}
    results = idle_runs((kedo_watch, anchor_watch))
    for name, command in (("kedo", kedo_watch), ("anchor", anchor_watch)):
        (l1, c1, r1), (l2, c2, r2) = sorted(results[command])
        minutes = (l2 - l1) / 60
        per[name] = (c2 - c1) / minutes
        print("  %-6s %5.0f s: %6.2f ms of CPU, %3d requests; %5.0f s: %6.2f ms, %3d requests"
              % (name, l1, c1, r1, l2, c2, r2))
        print("  %-6s difference: %.3f ms of CPU per minute, %.2f requests per wait period"
              % (name, per[name], (r2 - r1) / ((l2 - l1) / wait_s)))
    print("  goal: kedo below 1 ms of CPU per minute (%s); kedo / anchor %.2f"
          % ("met" if per["kedo"] < 1 else "NOT met", per["kedo"] / per["anchor"]))


try:
    which = os.environ.get("PARTS", "latency idle").split()
    if "latency" in which:
        latency()
    if "idle" in which:
        idle()
finally:
    cleanup()
