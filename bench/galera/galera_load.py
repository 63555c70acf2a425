#!/usr/bin/env python3
"""Load, fault and consistency runs against the multi-instance set-up of scripts/galera-cluster.sh.

  galera_load.py mixed  --dir DIR --seconds S --threads T [--fault node|instance] --out FILE
  galera_load.py ryw    --dir DIR --tries N
  galera_load.py ratio  --dir DIR --seconds S --threads T

mixed: T threads send conflicting GrantAccessToUser, RevokeAccessFromUser and SetAccessRights
through the HTTP balancer (all instances) for S seconds; every call is recorded with its start
and end time and whether it was acknowledged. At 30% of the run the fault (if any) kills node 2
of the cluster or instance 2 with kill -9, and starts it again at 50%. Afterwards the final table
is read from a database node and compared with the serial model of the acknowledged calls:
thread w owns access bit 1<<w of the shared rows (so grants and revokes of different threads
collide on the same rows, yet the order of one bit's grants and revokes is that thread's own),
and SetAccessRights, by any thread, replaces whole objects. For every (object, trustee, bit) the
stored value must be the value of an operation that no acknowledged operation on that bit
follows in real time (started after it ended): an acknowledged change is never lost, and an
unacknowledged one may or may not have happened but only whole. Every reply must be the
endpoint's own (a JSON result or a JSON error object); the balancer's own 502/503 replies are
counted apart. Prints the throughput of each second.
"""
import argparse
import http.client
import json
import random
import subprocess
import sys
import threading
import time

SESSION = "{5E55104A-0000-4000-8000-0000000000A1}"  # Ann of the example directory
TRUSTEES = ["{0F9E8D7C-6B5A-4938-8271-605F4E3D2C01}", "{0F9E8D7C-6B5A-4938-8271-605F4E3D2C02}"]
OBJECTS = ["{GALERA-OBJ-%02d}" % i for i in range(4)]
BITS = 8


def load_env(directory):
    env = {}
    with open(directory + "/env") as f:
        for line in f:
            key, _, value = line.strip().partition("=")
            env[key] = value
    return env


class Client:
    """One keep-alive connection; reconnects after a failure."""

    def __init__(self, port):
        self.port = port
        self.conn = None

    def call(self, method, params):
        body = dict(params)
        body["SessionID"] = SESSION
        data = json.dumps(body)
        try:
            if self.conn is None:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
            self.conn.request("POST", "/tessarin?cls=json&jsonmethod=" + method, data,
                              {"Content-Type": "application/json"})
            response = self.conn.getresponse()
            status, text = response.status, response.read().decode("utf-8", "replace")
            if response.getheader("Connection", "").lower() == "close":
                self.close()
        except (OSError, http.client.HTTPException) as e:
            self.close()
            return "transport", str(e)
        try:
            reply = json.loads(text)
        except ValueError:
            return ("balancer" if status in (502, 503, 504) else "unclear"), "%d %s" % (status, text[:200])
        if isinstance(reply, dict) and "__jsonerror__" in reply:
            return "error", "%s %s" % (reply.get("__errorcode__"), reply["__jsonerror__"][:200])
        return "ok", reply

    def close(self):
        if self.conn is not None:
            self.conn.close()
        self.conn = None


def cluster(directory, *args):
    subprocess.run(["bash", TOP + "/scripts/galera-cluster.sh", args[0], directory] + [str(a) for a in args[1:]],
                   check=True)


def one_operation(rng, worker):
    """A random operation of thread `worker`: (method, params, effects [(object, trustee, bit, value)])."""
    kind = rng.random()
    objects = rng.sample(OBJECTS, rng.choice([1, 2]))
    if kind < 0.8:
        trustee = rng.choice(TRUSTEES)
        bit = 1 << worker
        if kind < 0.4:
            params = {"Objects": objects, "ObjectType": "Doc", "UserGUID": trustee, "AccessRights": bit}
            return "GrantAccessToUser", params, [(o, trustee, worker, 1) for o in objects]
        params = {"Objects": objects, "UserGUID": trustee, "AccessRights": bit}
        return "RevokeAccessFromUser", params, [(o, trustee, worker, 0) for o in objects]
    rights = [rng.randrange(1, 1 << BITS) for _ in TRUSTEES]
    params = {"Rights": [{"TrusteeType": 1, "TrusteeGUID": t, "AccessRights": r} for t, r in zip(TRUSTEES, rights)],
              "Objects": [{"ObjectGUID": o, "ObjectType": "Doc"} for o in objects]}
    effects = [(o, t, b, (r >> b) & 1) for o in objects for t, r in zip(TRUSTEES, rights) for b in range(BITS)]
    return "SetAccessRights", params, effects


def run_mixed(a):
    env = load_env(a.dir)
    port = int(env["HTTP_PORT"])
    records = []  # (start, end, outcome, effects)
    errors = {}
    lock = threading.Lock()
    stop = threading.Event()
    t0 = time.monotonic()

    def worker(w):
        rng = random.Random(w * 7919 + int(t0))
        client = Client(port)
        while not stop.is_set():
            method, params, effects = one_operation(rng, w)
            start = time.monotonic()
            outcome, detail = client.call(method, params)
            end = time.monotonic()
            with lock:
                records.append((start - t0, end - t0, outcome, effects))
                if outcome != "ok":
                    key = (outcome, method, detail[:90])
                    errors[key] = errors.get(key, 0) + 1
        client.close()

    threads = [threading.Thread(target=worker, args=(w,)) for w in range(a.threads)]
    for t in threads:
        t.start()
    fault_log = []
    if a.fault:
        target = ("node", 2) if a.fault == "node" else ("instance", 2)
        time.sleep(a.seconds * 0.3)
        fault_log.append(("kill", time.monotonic() - t0))
        cluster(a.dir, "kill-" + target[0], target[1])
        time.sleep(a.seconds * 0.2)
        fault_log.append(("start", time.monotonic() - t0))
        cluster(a.dir, "start-" + target[0], target[1])
        fault_log.append(("started", time.monotonic() - t0))
    time.sleep(max(0.0, a.seconds - (time.monotonic() - t0)))
    stop.set()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - t0  # longer than asked when a restart took longer

    # Throughput per second (acknowledged calls ending in that second).
    per_second = {}
    for start, end, outcome, _ in records:
        if outcome == "ok":
            per_second[int(end)] = per_second.get(int(end), 0) + 1
    seconds = int(elapsed)
    line = " ".join(str(per_second.get(s, 0)) for s in range(seconds))
    acked = sum(1 for r in records if r[2] == "ok")
    print("fault=%s calls=%d acknowledged=%d throughput=%.1f/s" %
          (a.fault or "none", len(records), acked, acked / elapsed))
    print("per second: " + line)
    for event, at in fault_log:
        print("fault %s at %.1f s" % (event, at))
    if fault_log:
        # Recovery: from the restart (or the kill, for the survivors) to the first second at 80%
        # of the mean rate before the fault.
        kill_at = fault_log[0][1]
        before = [per_second.get(s, 0) for s in range(1, int(kill_at))]
        mean = sum(before) / max(1, len(before))
        low = [s for s in range(int(kill_at), seconds) if per_second.get(s, 0) < 0.8 * mean]
        print("rate before the fault %.0f/s; seconds below 80%% of it after the kill: %s" % (mean, low or "none"))
    for (outcome, method, detail), count in sorted(errors.items(), key=lambda i: -i[1]):
        print("  %6d %-9s %-22s %s" % (count, outcome, method, detail))
    unclear = sum(c for (o, _, _), c in errors.items() if o in ("unclear",))
    return check_model(env, records) + (1 if unclear else 0)


def stored_rights(env):
    """ObjectGUID, TrusteeGUID -> AccessRights, read from node 1 through its socket."""
    node = 1
    out = subprocess.run(["mariadb", "--no-defaults", "-uroot", "--socket=%s/n%d/mysqld.sock" % (ARGS.dir, node), "-N",
                          "-B", env["DB_NAME"], "-e",
                          "SET SESSION wsrep_sync_wait=1; SELECT ObjectGUID, TrusteeGUID, AccessRights FROM ACLData "
                          "WHERE ObjectGUID LIKE '{GALERA-OBJ-%'"], check=True, capture_output=True, text=True).stdout
    rows = {}
    for line in out.splitlines():
        o, t, r = line.split("\t")
        rows[(o, t)] = int(r)
    return rows


def check_model(env, records):
    by_key = {}
    for start, end, outcome, effects in records:
        for o, t, b, v in effects:
            by_key.setdefault((o, t, b), []).append((start, end, outcome == "ok", v))
    rows = stored_rights(env)
    failures = 0
    for (o, t, b), ops in by_key.items():
        acked_starts = sorted(s for s, _, ok, _ in ops if ok)
        latest_acked_start = acked_starts[-1] if acked_starts else None
        candidates = set()
        for s, e, ok, v in ops:
            if latest_acked_start is None or latest_acked_start <= e:
                candidates.add(v)
        if not acked_starts:
            candidates.add(0)
        actual = (rows.get((o, t), 0) >> b) & 1
        if actual not in candidates:
            failures += 1
            if failures <= 10:
                print("MODEL MISMATCH %s %s bit %d: stored %d, allowed %s" % (o, t, b, actual, sorted(candidates)))
    print("model check: %d keys, %d mismatches" % (len(by_key), failures))
    return failures


def run_ryw(a):
    """Grant then revoke through instance 1, check through instance 2 right after each."""
    env = load_env(a.dir)
    first, second = Client(int(env["INSTANCE_PORT_1"])), Client(int(env["INSTANCE_PORT_2"]))
    stale = failed = 0
    # Changes through the balancer meanwhile, so that the nodes have writes to apply.
    stop = threading.Event()

    def background(w):
        rng, client = random.Random(w), Client(int(env["HTTP_PORT"]))
        while not stop.is_set():
            method, params, _ = one_operation(rng, w)
            client.call(method, params)
        client.close()

    writers = [threading.Thread(target=background, args=(w,)) for w in range(a.threads)]
    for t in writers:
        t.start()
    for i in range(a.tries):
        obj = "{GALERA-RYW-%d-%d}" % (int(time.time()), i)
        for method, params, expected in (
                ("GrantAccessToUser", {"Objects": [obj], "ObjectType": "Doc", "UserGUID": TRUSTEES[1], "AccessRights": 1}, True),
                ("RevokeAccessFromUser", {"Objects": [obj], "UserGUID": TRUSTEES[1], "AccessRights": 1}, False)):
            outcome, detail = first.call(method, params)
            if outcome != "ok":
                failed += 1
                continue
            outcome, reply = second.call("CheckAccessRights",
                                         {"ObjectGUID": obj, "TrusteeGUID": TRUSTEES[1], "AccessRights": 1})
            if outcome != "ok":
                failed += 1
            elif bool(reply.get("CheckResult")) != expected:
                stale += 1
    stop.set()
    for t in writers:
        t.join()
    print("read-your-writes across instances (%d writers meanwhile): %d tries (grant and revoke each), %d stale checks, %d failed calls" %
          (a.threads, a.tries, stale, failed))
    return stale + failed


def rate(port_list, seconds, threads):
    count = [0]
    lock = threading.Lock()
    stop = threading.Event()

    def worker(w):
        client = Client(port_list[w % len(port_list)])
        n = 0
        while not stop.is_set():
            outcome, _ = client.call("CheckAccessRights",
                                     {"ObjectGUID": OBJECTS[w % len(OBJECTS)], "TrusteeGUID": TRUSTEES[0], "AccessRights": 1})
            n += outcome == "ok"
        with lock:
            count[0] += n
        client.close()

    threads_list = [threading.Thread(target=worker, args=(w,)) for w in range(threads)]
    for t in threads_list:
        t.start()
    time.sleep(seconds)
    stop.set()
    for t in threads_list:
        t.join()
    return count[0] / seconds


def run_ratio(a):
    env = load_env(a.dir)
    # Direct to the instances (the client's threads split between them), then through the balancer.
    one = rate([int(env["INSTANCE_PORT_1"])], a.seconds, a.threads)
    two = rate([int(env["INSTANCE_PORT_1"]), int(env["INSTANCE_PORT_2"])], a.seconds, a.threads)
    balanced = rate([int(env["HTTP_PORT"])], a.seconds, a.threads)
    print("checks (%d client threads): one instance %.0f/s, two instances %.0f/s (ratio %.2f), "
          "two through the balancer %.0f/s (ratio %.2f)" % (a.threads, one, two, two / one, balanced, balanced / one))
    return 0


TOP = None
ARGS = None

if __name__ == "__main__":
    import os
    TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["mixed", "ryw", "ratio"])
    parser.add_argument("--dir", required=True)
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--threads", type=int, default=6)
    parser.add_argument("--tries", type=int, default=200)
    parser.add_argument("--fault", choices=["node", "instance"])
    ARGS = parser.parse_args()
    if ARGS.threads > BITS:
        sys.exit("at most %d threads (one access bit each)" % BITS)
    status = {"mixed": run_mixed, "ryw": run_ryw, "ratio": run_ratio}[ARGS.mode](ARGS)
    sys.exit(1 if status else 0)
