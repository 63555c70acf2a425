#!/usr/bin/env python3
"""Memory and CPU cost of hostile request bodies against a real tessarind (see run.sh).

Each shape is posted once to a fresh tessarind; its cost is the peak resident memory above the
one after a warm-up call (VmHWM - VmRSS from /proc), as a ratio to the body's length. Then 16
such posts at once, and the resident memory after them against the start. Then the CPU time of
JSON objects of 15k-120k members, each against the 15k one (linear: the ratio follows the size).
"""
import argparse
import http.client
import os
import shutil
import subprocess
import sys
import threading
import time

MIB = 1 << 20
ANN = "{5E55104A-0000-4000-8000-0000000000A1}"  # a session of the development identity service


def proc_kib(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


def post(port, target, content_type, body, timeout=600):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    connection.request("POST", target, body=body, headers={"Content-Type": content_type})
    reply = connection.getresponse()
    data = reply.read()
    connection.close()
    return reply.status, data


def fill(head, item, tail, size):
    count = max(1, (size - len(head) - len(tail)) // len(item))
    return head + item * count + tail


def soap(inner):
    return ('<?xml version="1.0" encoding="utf-8"?>\n<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/">'
            '<soap:Header><SessionID>' + ANN + '</SessionID></soap:Header><soap:Body>' + inner +
            '</soap:Body></soap:Envelope>')


def json_list(size):
    # CheckAccessRightsList with a valid session and a list of one-character object identifiers.
    head = '{"SessionID":"' + ANN + '","AccessRights":1,"TrusteeGUIDs":["U"],"ObjectGUIDs":['
    body = fill(head, '"0",', '"0"]}', size)
    return "/tessarin?cls=json&jsonmethod=CheckAccessRightsList", "application/json", body


def json_identifiers(size):
    # The same call with real identifiers (answered: parsed, checked, 26k results written).
    head = '{"SessionID":"' + ANN + '","AccessRights":1,"TrusteeGUIDs":["U"],"ObjectGUIDs":['
    body = fill(head, '"' + ANN + '",', '"0"]}', size)
    return "/tessarin?cls=json&jsonmethod=CheckAccessRightsList", "application/json", body


def soap_items(size, item="<item>0</item>"):
    head_end = soap('<CheckAccessRightsList xmlns="http://tempuri.org/"><AccessRights>1</AccessRights>'
                    '<TrusteeGUIDs><item>U</item></TrusteeGUIDs><ObjectGUIDs>@@</ObjectGUIDs></CheckAccessRightsList>')
    head, tail = head_end.split("@@")
    return "/tessarin?cls=soap", "text/xml", fill(head, item, tail, size)


def soap_identifiers(size):
    return soap_items(size, "\n  <item>" + ANN + "</item>")


def flat_a(size):
    return "/tessarin?cls=soap", "text/xml", fill("<r>", "<a/>", "</r>", size)


def json_empty_strings(size):
    body = fill('{"SessionID":"not-a-session","List":[', '"",', '""]}', size)
    return "/tessarin?cls=json&jsonmethod=CheckAccessRightsList", "application/json", body


SHAPES = [
    ("JSON CheckAccessRightsList of \"0\", 1 MiB", json_list, 1 * MIB),
    ("JSON CheckAccessRightsList of \"0\", 4 MiB", json_list, 4 * MIB),
    ("SOAP <item> list, 1 MiB", soap_items, 1 * MIB),
    ("flat <a/>, 1 MiB", flat_a, 1 * MIB),
    ("flat <a/>, 10 MiB", flat_a, 10 * MIB),
    ("JSON array of \"\" without a session, 10 MiB", json_empty_strings, 10 * MIB),
    ("(answered) JSON list of identifiers, 1 MiB", json_identifiers, 1 * MIB),
    ("(answered) SOAP list of identifiers, 1 MiB", soap_identifiers, 1 * MIB),
]


class Tessarind:
    def __init__(self, args, name):
        self.root = os.path.join(args.work, name)
        app = os.path.join(self.root, "app")
        os.makedirs(os.path.join(self.root, "data"), exist_ok=True)
        os.makedirs(app, exist_ok=True)
        shutil.copy(os.path.join(args.build, "Tessarin.Vqr"), app)
        with open(os.path.join(self.root, "LocalDorrin.ini"), "w") as ini:
            ini.write("[General]\nServerMode=smPersonal\n[Services]\nIdentityServiceURL=%s\n"
                      "[DataSource]\nDataSourceType=Firebird\nDatabaseFile=%s\nUser=SYSDBA\n"
                      % (args.identity, os.path.join(self.root, "data", "acl.fdb")))
        port_file = os.path.join(self.root, "port")
        self.log = open(os.path.join(self.root, "stderr.txt"), "w")
        self.process = subprocess.Popen([os.path.join(args.build, "tessarind"), "--root", app, "--port", "0",
                                         "--port-file", port_file], stdout=self.log, stderr=self.log)
        for _ in range(600):
            if os.path.exists(port_file) and os.path.getsize(port_file) > 0:
                break
            time.sleep(0.1)
        with open(port_file) as text:
            self.port = int(text.read().strip())
        # Warm-up: the database attachment, the identity client, the first list check.
        for _ in range(3):
            post(self.port, *json_list(200)[0:2], json_list(200)[2])
        time.sleep(0.5)
        self.start_kib = proc_kib(self.process.pid, "VmRSS")

    def peak_above_start(self):
        return (proc_kib(self.process.pid, "VmHWM") - self.start_kib) * 1024

    def rss_kib(self):
        return proc_kib(self.process.pid, "VmRSS")

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()


def shapes(args):
    print("%-48s %9s %10s %7s  %s" % ("shape", "body", "peak-start", "ratio", "reply"))
    for index, (name, make, size) in enumerate(SHAPES):
        server = Tessarind(args, "shape%d" % index)
        try:
            target, content_type, body = make(size)
            status, reply = post(server.port, target, content_type, body.encode())
            peak = server.peak_above_start()
            print("%-48s %9d %10d %6.2fx  %d %s" % (name, len(body), peak, peak / len(body), status,
                                                     reply[:110].decode(errors="replace").replace("\r\n", " ")))
        finally:
            server.stop()
        sys.stdout.flush()


def concurrent(args):
    server = Tessarind(args, "concurrent")
    try:
        target, content_type, body = json_list(1 * MIB)
        data = body.encode()
        replies = []

        def one():
            replies.append(post(server.port, target, content_type, data)[0])

        threads = [threading.Thread(target=one) for _ in range(16)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        peak = server.peak_above_start()
        time.sleep(2)
        after = server.rss_kib()
        print("16 concurrent JSON list posts of 1 MiB: statuses %s; peak above start %d bytes (%.2fx one body, "
              "%.2fx all 16); resident after/start %.3f (%d KiB / %d KiB)"
              % (sorted(set(replies)), peak, peak / len(data), peak / (16 * len(data)), after / server.start_kib,
                 after, server.start_kib))
    finally:
        server.stop()


def cpu_scaling(args):
    server = Tessarind(args, "members")
    try:
        for label, value in (("{\"<n>\":0,...} (refused at its budget)", "0"),
                             ("{\"<n>\":\"<40 chars>\",...} (parsed)", '"%s"' % ("v" * 40))):
            members_series(server, label, value)
    finally:
        server.stop()


def members_series(server, label, value):
    base = None
    print("%-40s %9s %10s %10s %10s  %s" % (label, "body", "seconds", "time x", "size x", "reply"))
    for members in (15000, 30000, 60000, 120000):
        body = '{"SessionID":"not-a-session",' + ",".join('"%d":%s' % (i, value) for i in range(members)) + "}"
        times = []
        for _ in range(5):
            start = time.perf_counter()
            reply = post(server.port, "/tessarin?cls=json&jsonmethod=CheckAccessRights", "application/json",
                         body.encode())[1]
            times.append(time.perf_counter() - start)
        seconds = min(times)
        if base is None:
            base = (seconds, members)
        print("%-40d %9d %10.4f %10.2f %10.2f  %s" % (members, len(body), seconds, seconds / base[0],
                                                     members / base[1], reply[:60].decode(errors="replace")))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--identity", required=True)
    parser.add_argument("--only", choices=["shapes", "concurrent", "members"])
    args = parser.parse_args()
    if args.only in (None, "shapes"):
        shapes(args)
    if args.only in (None, "concurrent"):
        concurrent(args)
    if args.only in (None, "members"):
        cpu_scaling(args)


if __name__ == "__main__":
    main()
