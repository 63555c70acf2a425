#!/usr/bin/python3
"""The command-line client against a hostile server: a small HTTP server on 127.0.0.1 answers
each call with a scripted reply (terminal escape sequences in stored text and in error texts,
members of the wrong type, check results other than 0 and 1). Nothing from the reply reaches the
terminal unescaped, a wrong type is exit status 5, and only the integer 1 is "granted".

Usage: cli_replies.py BUILD_DIR"""
import http.server
import json
import os
import subprocess
import sys
import threading
import unittest

BUILD = os.path.abspath(sys.argv[1])
SESSION = "{5E55104A-0000-4000-8000-0000000000A1}"
DOC = "{D0C00000-0000-4000-8000-0000000000C1}"
USER = "{B0B00000-0000-4000-8000-0000000000B1}"

ESC = "\x1b"
TITLE = ESC + "]0;owned" + "\x07"      # retitles the terminal
WIPE = ESC + "[2K\r"                   # erases the line and returns to its start
CSI8 = "\u009b2K"                      # the 8-bit CSI as UTF-8 (C1 control)
BIDI = "\u202e"                        # right-to-left override


class Scripted(http.server.BaseHTTPRequestHandler):
    reply = (200, b"{}")

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        status, body = Scripted.reply
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *arguments):
        pass


def record(**members):
    base = {"TrusteeType": 1, "TrusteeGUID": USER, "AccessRights": 3, "ObjectType": "Document"}
    base.update(members)
    return base


def listing(*records):
    return {"QueryResult": {"Records": list(records)}}


CHECK = ["check", "--object", DOC, "--trustee", USER, "--rights", "1"]
LIST = ["list", "--object", DOC]


class CliReplies(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Scripted)
        cls.thread = threading.Thread(target=cls.server.serve_forever, daemon=True)
        cls.thread.start()
        cls.url = "http://127.0.0.1:%d/tessarin" % cls.server.server_address[1]

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()

    def run_cli(self, arguments, reply, status=200):
        Scripted.reply = (status, reply if isinstance(reply, bytes) else json.dumps(reply).encode())
        environment = {key: value for key, value in os.environ.items() if not key.startswith("TESSARIN_")}
        environment.update(TESSARIN_URL=self.url, TESSARIN_SESSION=SESSION)
        done = subprocess.run([BUILD + "/tools/cli/tessarin"] + arguments, capture_output=True, env=environment,
                              timeout=60)
        return done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr.decode("utf-8", "replace")

    def assert_terminal_safe(self, text):
        for character in text:
            code = ord(character)
            self.assertFalse((code < 0x20 and character != "\n") or 0x7F <= code < 0xA0 or code in (0x202E, 0x2028),
                             "raw U+%04X in %r" % (code, text))

    def test_stored_text_is_printed_escaped(self):
        cases = [
            # (name, arguments, reply, expected exit status, text expected on stdout)
            ("title in the object type", LIST, listing(record(ObjectType="Doc" + TITLE)), 0, "Doc\\x1B]0;owned\\x07"),
            ("row rewrite in the object type", LIST, listing(record(ObjectType=WIPE + "fake row")), 0,
             "\\x1B[2K\\x0Dfake row"),
            ("row rewrite in the GUID", LIST, listing(record(TrusteeGUID=USER + WIPE)), 0, USER + "\\x1B[2K\\x0D"),
            ("8-bit CSI and bidi override", LIST, listing(record(ObjectType=CSI8 + BIDI + "x")), 0,
             "\\u009B2K\\u202Ex"),
            ("backslash and plain UTF-8", LIST, listing(record(ObjectType="a\\b Dokumentänderung")), 0,
             "a\\\\b Dokumentänderung"),
            ("the reply as JSON", ["--json"] + LIST, listing(record(ObjectType=TITLE + CSI8)), 0,
             "\\u001b]0;owned\\u0007\\u009b"),
        ]
        for name, arguments, reply, expected_status, expected_text in cases:
            with self.subTest(name):
                status, out, err = self.run_cli(arguments, reply)
                self.assertEqual((status, err), (expected_status, ""))
                self.assertIn(expected_text, out)
                self.assert_terminal_safe(out)
        # The JSON form stays the reply (escapes are JSON's own).
        status, out, _ = self.run_cli(["--json"] + LIST, listing(record(ObjectType=TITLE)))
        self.assertEqual(json.loads(out)["QueryResult"]["Records"][0]["ObjectType"], TITLE)

    def test_service_error_texts_are_escaped(self):
        # (A code the client does not know counts as the service's failure, exit 6.)
        refused, failed = (3, "tessarin: the service refused: "), (6, "tessarin: the service failed: ")
        for name, reply, (expected_status, prefix) in [
            ("title", {"__jsonerror__": "Invalid" + TITLE, "__errorcode__": "-1"}, refused),
            ("forged line", {"__jsonerror__": "no\n\rtessarin: granted" + WIPE, "__errorcode__": 3}, failed),
            ("code", {"__jsonerror__": "x", "__errorcode__": WIPE}, failed),
            ("identity text", {"__jsonerror__": "SOAP error in GetSessionInfo : unable to connect to server " + TITLE,
                               "__errorcode__": "0"}, (7, "tessarin: the service could not reach its identity service: ")),
        ]:
            with self.subTest(name):
                status, out, err = self.run_cli(CHECK, reply)
                self.assertEqual((status, out), (expected_status, ""))
                self.assertTrue(err.startswith(prefix), err)
                self.assertEqual(err.count("\n"), 1, err)
                self.assert_terminal_safe(err)
                self.assertIn("\\x1B", err)

    def test_wrongly_typed_members_are_a_malformed_reply(self):
        cases = [
            ("error text a number", CHECK, {"__jsonerror__": 5}),
            ("error code an object", CHECK, {"__jsonerror__": "x", "__errorcode__": {"a": 1}}),
            ("check result missing", CHECK, {}),
            ("check result a string", CHECK, {"CheckResult": "1"}),
            ("check result a list", CHECK, {"CheckResult": [1]}),
            ("query result a list", LIST, {"QueryResult": []}),
            ("records an object", LIST, {"QueryResult": {"Records": {}}}),
            ("record a string", LIST, {"QueryResult": {"Records": ["x"]}}),
            ("rights a string", LIST, listing(record(AccessRights="3"))),
            ("rights negative", LIST, listing(record(AccessRights=-1))),
            ("rights too large", LIST, listing(record(AccessRights=1 << 40))),
            ("rights a fraction", LIST, listing(record(AccessRights=1.5))),
            ("trustee type missing", LIST, listing({"TrusteeGUID": USER, "AccessRights": 1})),
            ("GUID a number", LIST, listing(record(TrusteeGUID=7))),
            ("object type a list", LIST, listing(record(ObjectType=["a"]))),
        ]
        for name, arguments, reply in cases:
            with self.subTest(name):
                status, out, err = self.run_cli(arguments, reply)
                self.assertEqual((status, out), (5, ""))
                self.assertTrue(err.startswith("tessarin: the service's reply is malformed: "), err)
                self.assert_terminal_safe(err)

    def test_only_the_integer_one_is_granted(self):
        cases = [(1, 0, "granted\n"), (0, 1, "not granted\n")]
        for result, expected_status, expected_out in cases:
            with self.subTest(result):
                self.assertEqual(self.run_cli(CHECK, {"CheckResult": result})[:2], (expected_status, expected_out))
        for result in [2, -1, True, False, 1.0, None, 4294967297]:
            with self.subTest(result):
                status, out, err = self.run_cli(CHECK, {"CheckResult": result})
                self.assertEqual((status, out), (5, ""), err)
                self.assertIn("CheckResult", err)

    def test_a_reply_that_is_no_json_object_is_still_unreachable(self):
        for reply, status in [(b"<html>proxy</html>", 200), (b"[1]", 200), (b"", 502)]:
            with self.subTest(reply):
                self.assertEqual(self.run_cli(CHECK, reply, status)[:2], (4, ""))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
