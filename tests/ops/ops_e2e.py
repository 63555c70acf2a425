#!/usr/bin/python3
"""Operators' features end to end against the real programs: tessarind over an embedded Firebird
database with the development identity service. The metrics exposition (parsed by
prometheus_client's own parser), the readiness answer with the identity service stopped and back,
the access log (session identifiers removed, reopened on SIGHUP) and the command-line client; a
real Prometheus (Debian's package) scrapes the service and answers a per-operation p99 and an
error ratio through its query interface.

Usage: ops_e2e.py BUILD_DIR SOURCE_DIR [TEST ...]  (every test when none is named)"""
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

from prometheus_client.parser import text_string_to_metric_families

BUILD = os.path.abspath(sys.argv[1])
SOURCE = os.path.abspath(sys.argv[2])
ANN_SESSION = "{5E55104A-0000-4000-8000-0000000000A1}"
BOB = "{0F9E8D7C-6B5A-4938-8271-605F4E3D2C02}"
DOC = "{D0C00000-0000-4000-8000-0000000000E1}"
NOT_GRANTED_OWN = ("not granted by the trustee's own entry (the public's, groups' and organisations' entries are not "
                   "read: check-session counts them)\n")


class Identity:
    """The development identity service on a given port (0: a free one)."""

    def __init__(self, port=0):
        self.proc = subprocess.Popen(
            [BUILD + "/tools/dev_identity_service/tessarin-dev-identity", "--listen", "127.0.0.1:%d" % port,
             "--data", SOURCE + "/tools/dev_identity_service/example-identities.json"],
            stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("listening on 127.0.0.1:"), line
        self.port = int(line.strip().rsplit(":", 1)[1])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(30)
            self.proc.stdout.close()


class Service:
    """tessarind over a fresh root, configuration and embedded database."""

    def __init__(self, folder, identity_port, arguments=(), settings=""):
        self.folder = folder
        app = os.path.join(folder, "app")
        os.makedirs(app)
        os.makedirs(os.path.join(folder, "data"))
        subprocess.run(["cp", BUILD + "/Tessarin.Vqr", app], check=True)
        if settings:
            with open(os.path.join(app, "Tessarin.ini"), "w") as f:
                f.write(settings)
        database = os.path.join(folder, "data", "acl.fdb")
        subprocess.run([BUILD + "/tools/acl_database/tessarin_dbtool", "create-firebird", database], check=True,
                       stdout=subprocess.DEVNULL)
        with open(os.path.join(folder, "LocalDorrin.ini"), "w") as f:
            f.write("[General]\nServerMode=smPersonal\nDataPath=%s/data\n\n[Services]\n"
                    "IdentityServiceURL=http://127.0.0.1:%d/?cls=soap\n\n[DataSource]\nDataSourceType=Firebird\n"
                    "DatabaseFile=%s\nUser=SYSDBA\n" % (folder, identity_port, database))
        port_file = os.path.join(folder, "port")
        self.stdout = open(os.path.join(folder, "stdout.txt"), "w")
        self.stderr = open(os.path.join(folder, "stderr.txt"), "w")
        # In the sanitizer build LeakSanitizer's exit-time scan is off, as for the other tessarind tests.
        environment = dict(os.environ)
        environment["ASAN_OPTIONS"] = ":".join(filter(None, [environment.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        self.proc = subprocess.Popen([BUILD + "/tessarind", "--root", app, "--port", "0", "--port-file", port_file]
                                     + list(arguments), stdout=self.stdout, stderr=self.stderr, env=environment)
        for _ in range(1200):
            if os.path.exists(port_file):
                with open(port_file) as f:
                    text = f.read()
                if text.endswith("\n"):
                    self.port = int(text)
                    break
            assert self.proc.poll() is None, open(os.path.join(folder, "stderr.txt")).read()
            time.sleep(0.1)
        else:
            raise RuntimeError("tessarind did not listen")
        self.url = "http://127.0.0.1:%d/tessarin" % self.port

    def get(self, query, host="127.0.0.1"):
        try:
            with urllib.request.urlopen("http://%s:%d/tessarin?%s" % (host, self.port, query), timeout=60) as reply:
                return reply.status, reply.read().decode(), dict(reply.headers)
        except urllib.error.HTTPError as error:
            return error.code, error.read().decode(), dict(error.headers)

    def daily_log(self):
        """The text of every daily log file the library wrote under this service's folder."""
        text = ""
        for folder, _, files in os.walk(self.folder):
            for name in sorted(files):
                if name.startswith("Tessarin_") and name.endswith(".log"):
                    with open(os.path.join(folder, name), errors="replace") as f:
                        text += f.read()
        return text

    def call(self, operation, body):
        request = urllib.request.Request("%s?cls=json&jsonmethod=%s" % (self.url, operation),
                                         data=json.dumps(body).encode(), headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=60) as reply:
            return json.loads(reply.read().decode())

    def soap(self, operation, inner, session=ANN_SESSION):
        envelope = ('<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/"><soap:Header>'
                    '<SessionID>%s</SessionID></soap:Header><soap:Body><%s xmlns="http://tempuri.org/">%s</%s>'
                    '</soap:Body></soap:Envelope>' % (session, operation, inner, operation))
        request = urllib.request.Request(self.url + "?cls=soap", data=envelope.encode(),
                                         headers={"Content-Type": "text/xml"})
        with urllib.request.urlopen(request, timeout=60) as reply:
            return reply.read().decode()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(120)
        self.stdout.close()
        self.stderr.close()


def read(path):
    with open(path, errors="replace") as f:
        return f.read()


def samples(text):
    """{(name, frozenset(labels)): value} of every sample of the exposition."""
    out = {}
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            out[(sample.name, frozenset(sample.labels.items()))] = sample.value
    return out


def value(parsed, name, **labels):
    return parsed.get((name, frozenset(labels.items())), 0.0)


class OpsTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="tessarin-ops-")
        self.identity = Identity()
        self.service = None

    def tearDown(self):
        if self.service:
            self.service.stop()
        self.identity.stop()
        self.tmp.cleanup()

    def start(self, arguments=(), settings=""):
        self.service = Service(self.tmp.name, self.identity.port, arguments, settings)
        return self.service

    def test_metrics_count_real_calls_and_parse(self):
        service = self.start()
        status, text, headers = service.get("cls=metrics")
        self.assertEqual(status, 200)
        self.assertTrue(headers["Content-Type"].startswith("text/plain; version=0.0.4"), headers)
        before = samples(text)

        grant = service.call("GrantAccessToUser", {"SessionID": ANN_SESSION, "Objects": [DOC],
                                                   "ObjectType": "Document", "UserGUID": BOB, "AccessRights": 3})
        self.assertEqual(grant, {})
        # The operation's name in another letter case counts under its registered name.
        request = urllib.request.Request(service.url + "?cls=json&jsonmethod=checkaccessrights", data=json.dumps(
            {"SessionID": ANN_SESSION, "ObjectGUID": DOC, "TrusteeGUID": BOB, "AccessRights": 1}).encode())
        with urllib.request.urlopen(request, timeout=60) as reply:
            self.assertEqual(json.loads(reply.read()), {"CheckResult": 1})
        self.assertIn("<CheckResult>true</CheckResult>", service.soap(
            "CheckAccessRights", "<ObjectGUID>%s</ObjectGUID><TrusteeGUID>%s</TrusteeGUID><AccessRights>1</AccessRights>"
            % (DOC, BOB)))
        # An error with a code (an unknown session), and names no declaration publishes.
        refused = service.call("CheckAccessRights", {"SessionID": "{00000000-0000-4000-8000-000000000000}",
                                                     "ObjectGUID": DOC, "TrusteeGUID": BOB, "AccessRights": 1})
        self.assertIn("__errorcode__", refused)
        codes = [refused["__errorcode__"]]
        for name in ("NoSuchOperation1", "NoSuchOperation2"):
            codes.append(service.call(name, {})["__errorcode__"])

        after = samples(service.get("cls=metrics")[1])
        def moved(name, **labels):
            return value(after, name, **labels) - value(before, name, **labels)
        self.assertEqual(moved("tessarin_requests_total", endpoint="json", operation="GrantAccessToUser"), 1)
        self.assertEqual(moved("tessarin_requests_total", endpoint="json", operation="CheckAccessRights"), 2)
        self.assertEqual(moved("tessarin_requests_total", endpoint="soap", operation="CheckAccessRights"), 1)
        self.assertEqual(moved("tessarin_requests_total", endpoint="json", operation="other"), 2)
        # Errors by operation and code: the unknown session under CheckAccessRights, the unknown names
        # under "other".
        self.assertEqual(moved("tessarin_request_errors_total", endpoint="json", operation="CheckAccessRights",
                               code=codes[0]), 1)
        for code in set(codes[1:]):
            self.assertEqual(moved("tessarin_request_errors_total", endpoint="json", operation="other", code=code),
                             codes[1:].count(code), code)
        self.assertEqual(moved("tessarin_request_errors_total", endpoint="soap", operation="CheckAccessRights",
                               code=codes[0]), 0)
        self.assertEqual(moved("tessarin_request_errors_total", endpoint="json", operation="GrantAccessToUser",
                               code=codes[0]), 0)
        # The store's database work by store operation: the grant, and the two checks that reached
        # the store (the unknown session was refused before it).
        self.assertEqual(moved("tessarin_db_operation_duration_seconds_count", operation="GrantAccessTo"), 1)
        self.assertEqual(moved("tessarin_db_operation_duration_seconds_count", operation="CheckAccessRights"), 2)
        self.assertEqual(moved("tessarin_db_operation_errors_total", operation="CheckAccessRights", kind="failure"), 0)
        self.assertIn(("tessarin_db_operation_errors_total",
                       frozenset({"operation": "AssignAccessRights", "kind": "conflict"}.items())), after)
        # Buckets from 100 µs.
        self.assertIn(("tessarin_request_duration_seconds_bucket", frozenset(
            {"endpoint": "json", "operation": "CheckAccessRights", "le": "0.0001"}.items())), after)
        # The build, the process and tessarind itself.
        version = re.search(r"project\(Tessarin VERSION ([0-9.]+)", read(SOURCE + "/CMakeLists.txt")).group(1)
        self.assertEqual(value(after, "tessarin_build_info", version=version), 1)
        self.assertGreater(value(after, "process_resident_memory_bytes"), 1 << 20)
        self.assertGreater(value(after, "process_virtual_memory_bytes"), value(after, "process_resident_memory_bytes"))
        self.assertGreater(value(after, "process_open_fds"), 3)
        self.assertGreaterEqual(value(after, "process_max_fds"), value(after, "process_open_fds"))
        self.assertGreater(value(after, "process_cpu_seconds_total"), 0)
        self.assertAlmostEqual(value(after, "process_start_time_seconds"), time.time(), delta=600)
        self.assertGreaterEqual(value(after, "tessarind_connections_open"), 1)  # the scrape's own
        self.assertGreaterEqual(value(after, "tessarind_requests_in_flight"), 1)  # the scrape itself
        self.assertEqual(value(after, "tessarind_worker_queue_length"), 0)
        self.assertEqual(value(after, "tessarind_body_memory_bytes"), 0)
        self.assertEqual(value(after, "tessarind_body_memory_limit_bytes"), 268435456)
        for kind in ("workers", "body_memory", "connections", "descriptors"):
            self.assertEqual(value(after, "tessarind_refusals_total", kind=kind), 0, kind)
            self.assertIn(("tessarind_refusals_total", frozenset({"kind": kind}.items())), after)
        # No readiness gauge before the first probe (a scrape never runs a check); the last probe's after.
        self.assertFalse([key for key in after if key[0] == "tessarin_ready"])
        self.assertEqual(service.get("cls=ready")[0], 200)
        probed = samples(service.get("cls=metrics")[1])
        self.assertEqual(value(probed, "tessarin_ready", dependency="database"), 1)
        self.assertEqual(value(probed, "tessarin_ready", dependency="identity"), 1)
        self.assertAlmostEqual(value(probed, "tessarin_ready_last_probe_timestamp_seconds"), time.time(), delta=60)
        self.assertEqual(moved("tessarin_request_duration_seconds_count", endpoint="json",
                               operation="CheckAccessRights"), 2)
        self.assertEqual(moved("tessarin_request_duration_seconds_bucket", endpoint="json",
                               operation="GrantAccessToUser", le="+Inf"), 1)
        self.assertGreater(moved("tessarin_request_duration_seconds_sum", endpoint="json",
                                 operation="GrantAccessToUser"), 0)
        # No label set holds a name a caller made up.
        self.assertFalse([key for key in after if ("operation", "NoSuchOperation1") in key[1]])
        # The session checks went to the identity service (ann's once, the unknown session once).
        self.assertGreaterEqual(moved("tessarin_identity_calls_total", outcome="ok"), 1)
        self.assertGreaterEqual(moved("tessarin_identity_calls_total", outcome="fault"), 1)
        self.assertEqual(moved("tessarin_identity_calls_total", outcome="failed"), 0)
        self.assertGreaterEqual(moved("tessarin_identity_call_duration_seconds_count"), 2)
        self.assertGreaterEqual(value(after, "tessarin_db_pool_connections"), 1)
        self.assertEqual(value(after, "tessarin_db_pool_connections_in_use"), 0)
        self.assertEqual(value(after, "tessarin_db_pool_connections_max"), 100)
        self.assertIn(("tessarin_db_pool_wait_seconds_total", frozenset()), after)

    def test_metrics_are_refused_to_addresses_not_allowed(self):
        # Only a network the loopback address is not in: the request from 127.0.0.1 is refused.
        service = self.start(settings="[Metrics]\nAllowedAddresses=10.0.0.0/8, ::ffff:192.168.0.1\n")
        status, text, headers = service.get("cls=metrics")
        self.assertEqual(status, 403)
        self.assertEqual(text, "")
        self.assertNotIn("tessarin_", json.dumps(headers))
        # A client cannot name itself an allowed address.
        for header in ("REMOTE_ADDR", "X-Forwarded-For", "X-Real-IP"):
            request = urllib.request.Request(service.url + "?cls=metrics", headers={header: "10.0.0.1"})
            with self.assertRaises(urllib.error.HTTPError) as refused:
                urllib.request.urlopen(request, timeout=60)
            self.assertEqual(refused.exception.code, 403, header)

    def test_metrics_allow_an_ipv4_mapped_entry(self):
        service = self.start(settings="[Metrics]\nAllowedAddresses=::ffff:127.0.0.1/128\n")
        self.assertEqual(service.get("cls=metrics")[0], 200)

    def test_readiness_names_the_identity_service_while_it_is_down(self):
        service = self.start()
        status, text, _ = service.get("cls=ready")
        self.assertEqual((status, text), (200, "database: ok\nidentity service: ok\nready\n"))
        port = self.identity.port
        self.identity.stop()
        time.sleep(6)  # the cached answer expires
        status, text, _ = service.get("cls=ready")
        self.assertEqual((status, text), (503, "database: ok\nidentity service: failed\nnot ready\n"))
        failed = samples(service.get("cls=metrics")[1])
        self.assertGreaterEqual(value(failed, "tessarin_identity_calls_total", outcome="failed"), 1)
        self.assertEqual(value(failed, "tessarin_ready", dependency="identity"), 0)
        self.assertEqual(value(failed, "tessarin_ready", dependency="database"), 1)
        # Liveness is not readiness.
        self.assertEqual(service.get("cls=test")[0], 200)
        self.identity = Identity(port)
        deadline = time.time() + 15
        while time.time() < deadline and service.get("cls=ready")[0] != 200:
            time.sleep(0.5)
        self.assertEqual(service.get("cls=ready"), (200, "database: ok\nidentity service: ok\nready\n",
                                                    service.get("cls=ready")[2]))

    def test_readiness_answers_within_its_bound_while_the_identity_service_hangs(self):
        # An identity service that takes connections and never answers: the probe must not wait for
        # the outbound read time-out (two minutes), nor answer "ready" from an earlier round.
        hanging = socket.socket()
        hanging.bind(("127.0.0.1", 0))
        hanging.listen(16)
        hanging.settimeout(0.2)
        held, stop = [], threading.Event()

        def accept():
            while not stop.is_set():
                try:
                    held.append(hanging.accept()[0])
                except socket.timeout:
                    pass
        acceptor = threading.Thread(target=accept)
        acceptor.start()
        try:
            service = Service(self.tmp.name, hanging.getsockname()[1])
            self.service = service
            # The first probe starts a round; the second finds it still hanging.
            for _ in range(2):
                status, text, _ = service.get("cls=ready")
                self.assertEqual((status, text), (503, "database: ok\nidentity service: failed\nnot ready\n"))
            self.assertTrue(held)  # the identity check reached the service and is still waiting
            self.assertEqual(service.get("cls=test")[0], 200)
        finally:
            stop.set()
            acceptor.join()
            for connection in held:
                connection.close()
            hanging.close()
        self.assertIn("identity service does not answer: no answer within 4 s", service.daily_log())

    def test_prometheus_scrapes_and_answers_a_p99_and_an_error_ratio(self):
        service = self.start()
        folder = os.path.join(self.tmp.name, "prometheus")
        os.makedirs(os.path.join(folder, "data"))
        with open(os.path.join(folder, "prometheus.yml"), "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\nscrape_configs:\n"
                    "  - job_name: tessarin\n    metrics_path: /tessarin\n    params:\n      cls: [metrics]\n"
                    "    static_configs:\n      - targets: ['127.0.0.1:%d']\n" % service.port)
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        log = open(os.path.join(folder, "prometheus.log"), "w")
        prometheus = subprocess.Popen(
            ["prometheus", "--config.file=" + os.path.join(folder, "prometheus.yml"),
             "--storage.tsdb.path=" + os.path.join(folder, "data"), "--web.listen-address=127.0.0.1:%d" % port],
            stdout=log, stderr=log, cwd=folder)

        def query(expression):
            url = "http://127.0.0.1:%d/api/v1/query?%s" % (port, urllib.parse.urlencode({"query": expression}))
            with urllib.request.urlopen(url, timeout=10) as reply:
                answer = json.loads(reply.read().decode())
            self.assertEqual(answer["status"], "success", answer)
            return [float(item["value"][1]) for item in answer["data"]["result"]]

        check = {"SessionID": ANN_SESSION, "ObjectGUID": DOC, "TrusteeGUID": BOB, "AccessRights": 1}
        stranger = dict(check, SessionID="{00000000-0000-4000-8000-000000000000}")
        p99 = ('histogram_quantile(0.99, sum by (le) (rate(tessarin_request_duration_seconds_bucket'
               '{endpoint="json",operation="CheckAccessRights"}[20s])))')
        ratio = ('sum(rate(tessarin_request_errors_total{endpoint="json",operation="CheckAccessRights"}[20s]))'
                 ' / sum(rate(tessarin_requests_total{endpoint="json",operation="CheckAccessRights"}[20s]))')
        try:
            # Three checks that pass to one refused (an unknown session), until Prometheus has a rate.
            results = {}
            deadline = time.time() + 90
            while time.time() < deadline:
                for _ in range(3):
                    self.assertEqual(service.call("CheckAccessRights", check), {"CheckResult": 0})
                self.assertIn("__errorcode__", service.call("CheckAccessRights", stranger))
                time.sleep(0.1)
                try:
                    results = {"p99": query(p99), "ratio": query(ratio), "up": query('up{job="tessarin"}')}
                except (urllib.error.URLError, ConnectionError):
                    continue  # not listening yet
                if all(results.values()) and all(v == v for v in results["p99"] + results["ratio"]) \
                        and time.time() > deadline - 80:
                    break
            self.assertEqual(results.get("up"), [1.0], read(os.path.join(folder, "prometheus.log")))
            self.assertEqual(len(results["p99"]), 1, results)
            self.assertGreater(results["p99"][0], 0)
            self.assertLess(results["p99"][0], 30)
            self.assertEqual(len(results["ratio"]), 1, results)
            self.assertGreater(results["ratio"][0], 0.1)
            self.assertLess(results["ratio"][0], 0.45)
            # The other families are in Prometheus too.
            self.assertEqual(query('tessarin_build_info'), [1.0])
            self.assertTrue(query('tessarind_connections_open'))
            self.assertTrue(query('process_start_time_seconds'))
            self.assertTrue(query('tessarin_db_operation_duration_seconds_count{operation="CheckAccessRights"}'))
        finally:
            prometheus.send_signal(signal.SIGTERM)
            try:
                prometheus.wait(30)
            except subprocess.TimeoutExpired:
                prometheus.kill()
                prometheus.wait(10)
            log.close()

    def test_access_log_leaves_sessions_out_and_reopens_on_sighup(self):
        log = os.path.join(self.tmp.name, "access.log")
        service = self.start(arguments=["--access-log", log])
        # A session in the URL (as some clients send it) and one in the body.
        request = urllib.request.Request(
            service.url + "?cls=json&jsonmethod=CheckAccessRights&SessionID=" + urllib.parse.quote(ANN_SESSION)
            + "&mySessionGuid=" + urllib.parse.quote(ANN_SESSION) + "&x=1",
            data=json.dumps({"SessionID": ANN_SESSION, "ObjectGUID": DOC, "TrusteeGUID": BOB,
                             "AccessRights": 1}).encode())
        with urllib.request.urlopen(request, timeout=60) as reply:
            body = reply.read()
        refused = service.call("NoSuchOperation", {})
        self.assertIn("__errorcode__", refused)
        fault = service.soap("SetAccessRightsList", "<ObjectRights><item><ACLObject><ObjectGUID>%s</ObjectGUID>"
                             "<ObjectType>Document</ObjectType></ACLObject><ACLRight><TrusteeType>ttNoSuch"
                             "</TrusteeType><TrusteeGUID>%s</TrusteeGUID><AccessRights>1</AccessRights></ACLRight>"
                             "</item></ObjectRights>" % (DOC, BOB))
        # This fault carries its text only (no code on the wire): the log shows "-".
        self.assertIn("Invalid value for &quot;TrusteeType&quot;", fault.replace('"', "&quot;"))
        self.assertNotIn("<ErrorCode>", fault)
        with open(log) as f:
            lines = f.read().splitlines()
        self.assertEqual(len(lines), 3, lines)
        text = "\n".join(lines)
        for form in (ANN_SESSION, urllib.parse.quote(ANN_SESSION), "5E55104A"):
            self.assertNotIn(form, text)
        pattern = (r'^127\.0\.0\.1 - - \[\d{2}/\w{3}/\d{4}:\d{2}:\d{2}:\d{2} \+0000\] "(\S+) (\S+) HTTP/1\.1" '
                   r'(\d{3}) (\d+) (-|-?\d+) (\d+)$')
        fields = [re.match(pattern, line) for line in lines]
        self.assertTrue(all(fields), lines)
        self.assertEqual(fields[0].group(2), "/tessarin?cls=json&jsonmethod=CheckAccessRights&SessionID=[removed]"
                                             "&mySessionGuid=[removed]&x=1")
        self.assertEqual(fields[0].group(3, 4, 5), ("200", str(len(body)), "-"))
        self.assertEqual(fields[1].group(1, 5), ("POST", refused["__errorcode__"]))
        self.assertEqual(fields[2].group(2, 5), ("/tessarin?cls=soap", "-"))

        # Rotation: the file is renamed, SIGHUP, the next lines go to a new file by the old name.
        os.rename(log, log + ".1")
        service.proc.send_signal(signal.SIGHUP)
        deadline = time.time() + 10
        while time.time() < deadline and not os.path.exists(log):
            time.sleep(0.1)
        self.assertEqual(service.get("cls=test")[0], 200)
        with open(log) as f:
            rotated = f.read().splitlines()
        self.assertEqual(len(rotated), 1, rotated)
        self.assertIn('"GET /tessarin?cls=test HTTP/1.1" 200 0 - ', rotated[0])
        with open(log + ".1") as f:
            self.assertEqual(len(f.read().splitlines()), 3)
        self.assertIsNone(service.proc.poll())

    def cli(self, *arguments, session=ANN_SESSION, session_file=None, stdin="", home=None):
        environment = {key: value for key, value in os.environ.items()
                       if not key.startswith("TESSARIN_") and key != "XDG_CONFIG_HOME"}
        environment["TESSARIN_URL"] = self.service.url
        if session is not None:
            environment["TESSARIN_SESSION"] = session
        if session_file:
            environment["TESSARIN_SESSION_FILE"] = session_file
        # A home of the test's own: a session file the developer's login left is never read.
        environment["HOME"] = home or self.tmp.name
        done = subprocess.run([BUILD + "/tools/cli/tessarin"] + list(arguments), capture_output=True, text=True,
                              env=environment, timeout=120, input=stdin, start_new_session=True)
        return done.returncode, done.stdout, done.stderr

    def test_cli_grants_checks_lists_and_revokes(self):
        self.start()
        doc = "{D0C00000-0000-4000-8000-0000000000C1}"
        self.assertEqual(self.cli("check", "--object", doc, "--trustee", BOB, "--rights", "1"), (1, NOT_GRANTED_OWN, ""))
        self.assertEqual(self.cli("grant", "--object", doc, "--type", "Document", "--user", BOB, "--rights", "3"),
                         (0, "granted\n", ""))
        self.assertEqual(self.cli("check", "--object", doc, "--trustee", BOB, "--rights", "2")[:2],
                         (0, "granted by the trustee's own entry\n"))
        status, out, _ = self.cli("list", "--object", doc)
        self.assertEqual(status, 0)
        self.assertEqual(out.splitlines()[1].split(), ["user", BOB, "3", "Document", "(read,update)"])
        status, out, _ = self.cli("--json", "list", "--object", doc)
        records = json.loads(out)["QueryResult"]["Records"]
        self.assertEqual([(r["TrusteeGUID"], r["AccessRights"]) for r in records], [(BOB, 3)])
        self.assertEqual(self.cli("revoke", "--object", doc, "--user", BOB, "--rights", "2")[:2], (0, "revoked\n"))
        self.assertEqual(self.cli("check", "--object", doc, "--trustee", BOB, "--rights", "2")[0], 1)
        self.assertEqual(self.cli("revoke", "--object", doc, "--all")[:2], (0, "revoked\n"))
        self.assertEqual(self.cli("list", "--object", doc)[:2], (0, "no entries\n"))

    def test_cli_takes_the_session_from_a_file_never_an_argument(self):
        self.start()
        session_file = os.path.join(self.tmp.name, "session")
        with open(session_file, "w") as f:
            f.write(ANN_SESSION + "\n")
        self.assertEqual(self.cli("list", "--object", DOC, session=None, session_file=session_file)[0], 0)
        status, _, err = self.cli("list", "--object", DOC, "--session", ANN_SESSION, session=None)
        self.assertEqual(status, 2)
        self.assertIn("never an argument", err)
        status, _, err = self.cli("list", "--object", DOC, session=None)
        self.assertEqual(status, 2)
        self.assertIn("TESSARIN_SESSION", err)
        # The service's refusal: status 3 and its message.
        status, out, err = self.cli("list", "--object", DOC, session="{00000000-0000-4000-8000-000000000000}")
        self.assertEqual((status, out), (3, ""))
        self.assertIn("Invalid or expired session", err)

    def test_cli_login_check_session_set_copy_who_logout(self):
        self.start()
        home = os.path.join(self.tmp.name, "home")
        os.makedirs(home)
        stored = os.path.join(home, ".config", "tessarin", "session")
        ann = "{0F9E8D7C-6B5A-4938-8271-605F4E3D2C01}"
        editors = "{A3C1D2E4-5F60-4718-8293-A4B5C6D7E801}"  # one of ann's groups
        doc, copy = "{D0C00000-0000-4000-8000-0000000000F1}", "{D0C00000-0000-4000-8000-0000000000F2}"

        def cli(*arguments, **options):
            return self.cli(*arguments, session=None, home=home, **options)
        self.assertEqual(cli("login", "ann", "--password-stdin", stdin="wrong\n")[:2], (3, ""))
        self.assertFalse(os.path.exists(stored))
        status, out, err = cli("login", "ann", "--password-stdin", stdin="ann-dev-password\n")
        self.assertEqual((status, out, err), (0, "logged in; the session is in %s\n" % stored, ""))
        self.assertEqual(os.stat(stored).st_mode & 0o777, 0o600)
        with open(stored) as f:
            session = f.read().strip()
        self.assertNotEqual(session, ANN_SESSION)  # a session of its own
        self.assertEqual(self.service.call("ISGetSessionInfo", {"SessionID": session})["UserAccount"]["UserID"], ann)

        self.assertEqual(cli("check-session", "--object", doc, "--rights", "2"), (1, "not granted\n", ""))
        # Rights through a group and the public: the session's check counts them, the trustee
        # check reads ann's own entry only (there is none).
        self.assertEqual(cli("set", "--object", doc, "--type", "Document", "--entry", "group:%s:2" % editors,
                             "--entry", "public:1"), (0, "set\n", ""))
        self.assertEqual(cli("check-session", "--object", doc, "--rights", "2")[:2], (0, "granted\n"))
        self.assertEqual(cli("check-session", "--object", doc, "--rights", "12")[:2], (1, "not granted\n"))
        self.assertEqual(cli("check", "--object", doc, "--trustee", ann, "--rights", "2")[:2], (1, NOT_GRANTED_OWN))
        # Several bits: granted when any one is held.
        self.assertEqual(cli("check-session", "--object", doc, "--rights", "6")[:2], (0, "granted\n"))

        self.assertEqual(cli("copy", "--from", doc, "--object", copy, "--type", "Document"), (0, "copied\n", ""))
        status, out, _ = cli("who", "--object", copy)
        self.assertEqual(status, 0)
        self.assertEqual(sorted(line.split()[:3] for line in out.splitlines()[1:]),
                         [["group", editors, "2"], ["public", "044927FF-D489-11E1-A429-385E32E0CE67", "1"]])
        status, out, _ = cli("who", "--object", copy, "--rights", "2")
        self.assertEqual([line.split()[:3] for line in out.splitlines()[1:]], [["group", editors, "2"]])
        self.assertEqual(cli("check-session", "--object", copy, "--rights", "2")[:2], (0, "granted\n"))
        # set replaces: the copy keeps what it was given, the original now holds one entry.
        self.assertEqual(cli("set", "--object", doc, "--type", "Document", "--entry", "user:%s:8" % BOB)[0], 0)
        self.assertEqual(cli("who", "--object", doc)[1].splitlines()[1].split()[:3], ["user", BOB, "8"])
        self.assertEqual(len(cli("who", "--object", copy)[1].splitlines()), 3)

        self.assertEqual(cli("logout"), (0, "logged out\n", ""))
        self.assertFalse(os.path.exists(stored))
        # The session is over at the identity service: using it is a refusal.
        status, out, err = self.cli("list", "--object", doc, session=session)
        self.assertEqual((status, out), (3, ""), err)
        self.assertEqual(cli("logout")[0], 2)

    def test_cli_tells_an_unreachable_identity_service_from_a_refusal(self):
        service = self.start()
        refused = self.cli("check-session", "--object", DOC, "--rights", "1",
                           session="{00000000-0000-4000-8000-000000000000}")
        self.assertEqual(refused[:2], (3, ""))
        self.identity.stop()
        for arguments in (("check-session", "--object", DOC, "--rights", "1"), ("list", "--object", DOC),
                          ("login", "ann", "--password-stdin")):
            with self.subTest(arguments):
                status, out, err = self.cli(*arguments, stdin="ann-dev-password\n")
                self.assertEqual((status, out), (7, ""), err)
                self.assertTrue(err.startswith("tessarin: the service could not reach its identity service: "), err)
        # The service itself gone: 4.
        service.stop()
        self.assertEqual(self.cli("list", "--object", DOC)[:2], (4, ""))
        self.service = None


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
